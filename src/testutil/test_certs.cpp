/*
 * Makes test certificates by running the openssl command and reading back the files it writes.
 * MakeTestCertificates creates two authorities, writes the extensions for the server's
 * certificate, has the first authority sign it, and loads the results as text. The steps run in
 * order because later ones read earlier ones' files, and the first failure ends the work with its
 * error. Files already written stay in dir, so the caller has to remove them.
 */
#include "testutil/test_certs.h"

#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "base/format.h"
#include "platform/process.h"

namespace movra::testutil {

namespace {

// Runs openssl with args; fails with its messages unless it exits with 0.
Status OpenSSL(const std::vector<std::string>& args) {
  // Two kinds of failure follow: no process result at all, or a run that ended with an exit error,
  // where stderr is added to the message. args must not be empty, as its first entry names the
  // subcommand there.
  Result<platform::ProcessOutput> out =
      platform::RunProcess(Context::Background(), "openssl", args);
  if (!out) {
    return Fail(out.error());
  }
  if (out->exit_error) {
    return Fail(Sprintf("openssl %s: %s\n%s", args[0], out->exit_error->Text(), out->stderr_data));
  }
  return Ok();
}

Result<std::string> ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  // A file that couldn't be opened shows up here too, since the failed open leaves f in an error
  // state.
  if (!f) {
    return Fail("cannot read " + path);
  }
  return s.str();
}

// A self-signed authority: dir/name.key and dir/name.pem.
Status MakeAuthority(const std::string& dir, const std::string& name, const std::string& cn) {
  // -nodes leaves the key unencrypted, so openssl doesn't ask for a passphrase. CA:TRUE and
  // keyCertSign let verifiers accept this certificate as an issuer.
  return OpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days",
                  "3650", "-subj", "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

}  // namespace

bool CanMakeTestCertificates() { return OpenSSL({"version"}).has_value(); }

Result<TestCertificates> MakeTestCertificates(const std::string& dir) {
  if (Status st = MakeAuthority(dir, "ca", "Test CA"); !st) {
    return Fail(st.error());
  }
  if (Status st = MakeAuthority(dir, "other-ca", "Other Test CA"); !st) {
    return Fail(st.error());
  }
  const std::string d = dir + "/";
  {
    // The block closes the file, and so flushes it, before openssl reads it below.
    std::ofstream ext(d + "server.ext", std::ios::binary | std::ios::trunc);
    // Clients check the name or address they dialled against subjectAltName. In the last entry
    // "IP:" is the prefix and "::1" the address.
    ext << "basicConstraints=critical,CA:FALSE\n"
           "keyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=serverAuth\n"
           "subjectAltName=DNS:dns.test,IP:127.0.0.1,IP:::1\n";
    if (!ext) {
      return Fail("cannot write " + d + "server.ext");
    }
  }
  // The first step makes the server's key and signing request; the second signs that request with
  // ca.key. other-ca takes no part, so a client trusting it alone rejects the server.
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       d + "server.key", "-out", d + "server.csr", "-subj", "/CN=dns.test"},
      {"x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
       "-set_serial", "2", "-days", "365", "-extfile", d + "server.ext", "-out", d + "server.pem"},
  };
  for (const std::vector<std::string>& args : steps) {
    if (Status st = OpenSSL(args); !st) {
      return Fail(st.error());
    }
  }
  TestCertificates c;
  c.cert_file = d + "server.pem";
  c.key_file = d + "server.key";
  // Each pair joins a file to the field of c that receives its text, through a pointer, so the
  // loop fills c directly.
  for (auto [path, text] :
       {std::pair{d + "ca.pem", &c.ca_pem}, std::pair{d + "other-ca.pem", &c.other_ca_pem},
        std::pair{c.cert_file, &c.cert_pem}, std::pair{c.key_file, &c.key_pem}}) {
    Result<std::string> t = ReadText(path);
    if (!t) {
      return Fail(t.error());
    }
    *text = std::move(*t);
  }
  return c;
}

}  // namespace movra::testutil
