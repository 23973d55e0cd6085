// Throwaway TLS certificates for tests, made at test time and never kept: a certificate
// authority (P-256) and a server certificate it signed for dns.test, 127.0.0.1 and ::1, plus a
// second authority that signed nothing here (an untrusted chain).
#pragma once

#include <string>

#include "base/error.h"

namespace movra::testutil {

struct TestCertificates {
  std::string ca_pem;        // the authority's certificate
  std::string other_ca_pem;  // the unrelated authority's certificate
  std::string cert_pem;      // the server's certificate and key, as text and as files
  std::string key_pem;
  std::string cert_file;
  std::string key_file;
};

// False where the openssl command cannot run, as under Windows (tests that need certificates
// skip there).
bool CanMakeTestCertificates();
// Writes the keys and certificates into dir, which must exist.
Result<TestCertificates> MakeTestCertificates(const std::string& dir);

}  // namespace movra::testutil
