/*
 * Builds client-side TLS settings and ties them to one peer. NewTLSContext makes a context that
 * demands a verified certificate and takes its roots from the given PEM text or, without one, from
 * the system. SetTLSPeer then adds the host check to a single connection, so it has to run before
 * that connection's handshake. OpenSSLError turns a failure into text and empties the thread's
 * error queue, so a later failure does not report an old one.
 */
#include "upstream/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <vector>

#include "base/format.h"
#include "platform/trust_store.h"

namespace movra::upstream {

namespace {

namespace ssl = boost::asio::ssl;

Status AddPEMRoots(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    return Fail(OpenSSLError("BIO_new_mem_buf"));
  }
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    const int ok = X509_STORE_add_cert(store, cert);
    // The store holds its own reference to an added certificate, so ours is released whether or
    // not the add succeeded.
    X509_free(cert);
    if (ok != 1) {
      BIO_free(bio);
      return Fail(OpenSSLError("X509_STORE_add_cert"));
    }
    ++added;
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as a "no start line" error
  // Text without a certificate is an error here; an empty store would show up later as failed
  // handshakes.
  if (added == 0) {
    return Fail("PEM sertifikası bulunamadı");
  }
  return Ok();
}

Status AddSystemRoots(ssl::context& ctx) {
  if (!platform::RootsInSystemStore()) {
    boost::system::error_code ec;
    ctx.set_default_verify_paths(ec);
    if (ec) {
      return Fail(ec.message());
    }
    return Ok();
  }
  Result<std::vector<std::string>> certs = platform::SystemRootCertificates();
  if (!certs) {
    return Fail(certs.error());
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  for (const std::string& der : *certs) {
    // d2i_X509 moves the pointer it is given, hence the separate p. An entry that does not parse
    // yields null and is skipped.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert != nullptr) {
      X509_STORE_add_cert(store, cert);  // a duplicate is refused, which is fine
      X509_free(cert);
    }
  }
  ERR_clear_error();
  return Ok();
}

}  // namespace

std::string OpenSSLError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return std::string(fallback);
  }
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<std::shared_ptr<ssl::context>> NewTLSContext(
    const std::shared_ptr<const TrustedRoots>& roots, std::string_view alpn) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return Fail(OpenSSLError("SSL_CTX_set_min_proto_version"));
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  // Unlike the calls around it, SSL_CTX_set_alpn_protos returns 0 on success.
  if (!alpn.empty() &&
      SSL_CTX_set_alpn_protos(native, reinterpret_cast<const unsigned char*>(alpn.data()),
                              static_cast<unsigned>(alpn.size())) != 0) {
    return Fail(OpenSSLError("SSL_CTX_set_alpn_protos"));
  }
  Status st =
      roots ? AddPEMRoots(SSL_CTX_get_cert_store(native), roots->pem) : AddSystemRoots(*ctx);
  if (!st) {
    return Fail(Errorf("güvenilen kök sertifikalar yüklenemedi: %w", st.error()));
  }
  return ctx;
}

Status SetTLSPeer(SSL* ssl, const std::string& host, bool host_is_ip) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is matched against the certificate's IP entries, and no server name is sent.
  if (host_is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return Fail(OpenSSLError("X509_VERIFY_PARAM_set1_ip_asc"));
    }
    return Ok();
  }
  // With this flag a pattern such as f*.example.com matches nothing, while *.example.com still
  // covers one label.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
      SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return Fail(OpenSSLError("SSL_set_tlsext_host_name"));
  }
  return Ok();
}

}  // namespace movra::upstream
