/*
 * Builds TLS client contexts and ties single connections to the peer they must reach.
 * NewTLSContext fills a context's trust from given PEM text or from the system; where the platform
 * judges chains itself, VerifyWithSystem takes over the certificate check during the handshake.
 * SetTLSPeer has to run on each SSL object before its handshake, because the name or address it
 * stores is what that check compares with the certificate. Setup calls that fail in OpenSSL are
 * worded by OpenSSLError from the calling thread's error queue.
 */
#include "upstream/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "platform/trust_store.h"

namespace movra::upstream {

namespace {

namespace ssl = boost::asio::ssl;

// Counts what it adds, so text without a certificate, an empty string included, is an error and
// not a store that trusts nobody. Certificates added before a failure stay in the store;
// NewTLSContext then drops the whole context.
Status AddPEMRoots(X509_STORE* store, const std::string& pem) {
  // The BIO reads pem in place without copying it, so the text must outlive the BIO.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    return Fail(OpenSSLError("BIO_new_mem_buf"));
  }
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    const int ok = X509_STORE_add_cert(store, cert);
    // The store keeps its own reference, so this one is released whether or not the add worked.
    X509_free(cert);
    if (ok != 1) {
      BIO_free(bio);
      return Fail(OpenSSLError("X509_STORE_add_cert"));
    }
    ++added;
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as a "no start line" error
  if (added == 0) {
    return Fail("PEM sertifikası bulunamadı");
  }
  return Ok();
}

// The system's verdict in OpenSSL's terms, so the transports word it as they always do.
int ToX509Error(platform::ChainVerdict v) {
  using platform::ChainVerdict;
  // Only kTrusted becomes X509_V_OK. kOther, or a value without a case here, ends as
  // X509_V_ERR_UNSPECIFIED and is therefore refused.
  switch (v) {
    case ChainVerdict::kTrusted:
      return X509_V_OK;
    case ChainVerdict::kUnknownIssuer:
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case ChainVerdict::kUntrustedRoot:
      return X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
    case ChainVerdict::kSelfSignedLeaf:
      return X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
    case ChainVerdict::kExpired:
      return X509_V_ERR_CERT_HAS_EXPIRED;
    case ChainVerdict::kNotYetValid:
      return X509_V_ERR_CERT_NOT_YET_VALID;
    case ChainVerdict::kBadSignature:
      return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    case ChainVerdict::kWrongPurpose:
      return X509_V_ERR_INVALID_PURPOSE;
    case ChainVerdict::kRevoked:
      return X509_V_ERR_CERT_REVOKED;
    case ChainVerdict::kNameMismatch:
      return X509_V_ERR_HOSTNAME_MISMATCH;
    case ChainVerdict::kOther:
      break;
  }
  return X509_V_ERR_UNSPECIFIED;
}

std::string ToDER(X509* cert) {
  // With a null output the call only measures; a certificate that cannot be encoded gives an empty
  // string.
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) {
    return {};
  }
  std::string der(static_cast<size_t>(n), '\0');
  // i2d_X509 moves the pointer it is given past the bytes written, so it gets a separate one.
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

// Replaces OpenSSL's chain check with the system's: the server's certificate and the
// intermediates it sent go to the system verifier, with the host name SetTLSPeer set; an IP
// address is matched here, as the system verifier knows host names only.
int VerifyWithSystem(X509_STORE_CTX* store_ctx, void* /*arg*/) {
  // Returning 0 makes the handshake fail under SSL_VERIFY_PEER; the stored code is what
  // SSL_get_verify_result reports afterwards.
  auto reject = [store_ctx](int error) {
    X509_STORE_CTX_set_error(store_ctx, error);
    return 0;
  };
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  if (leaf == nullptr) {
    return reject(X509_V_ERR_UNSPECIFIED);
  }
  // The leaf goes first. The list the server sent holds it too, so it is skipped below: a leaf
  // sent with one intermediate gives two entries, not three.
  std::vector<std::string> chain{ToDER(leaf)};
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx);
  for (int i = 0; i < sk_X509_num(sent); ++i) {
    X509* cert = sk_X509_value(sent, i);
    if (X509_cmp(cert, leaf) != 0) {
      chain.push_back(ToDER(cert));
    }
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store_ctx);
  const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
  // The get1 call hands over an allocated string, or null when no address was set. Copying and
  // freeing it at once leaves the returns below nothing to clean up.
  char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
  const std::string ip_text = ip != nullptr ? ip : "";
  OPENSSL_free(ip);
  if (host == nullptr && ip_text.empty()) {
    return reject(X509_V_ERR_HOSTNAME_MISMATCH);  // no name to check: nothing to trust
  }
  // For an IP peer host is null, so the system gets an empty name and judges the chain alone. The
  // address is compared only after the chain has passed, so an expired certificate for the wrong
  // address reports the expiry.
  const int error = ToX509Error(
      platform::VerifyServerChain(chain, host != nullptr ? std::string_view(host) : ""));
  if (error != X509_V_OK) {
    return reject(error);
  }
  if (!ip_text.empty() && X509_check_ip_asc(leaf, ip_text.c_str(), 0) != 1) {
    return reject(X509_V_ERR_IP_ADDRESS_MISMATCH);
  }
  X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
  return 1;
}

// The system's trust: its own verifier where it has one, else the libraries' default bundle.
Status UseSystemTrust(ssl::context& ctx) {
  if (platform::SystemVerifiesServerChains()) {
    // The callback replaces OpenSSL's whole chain verification, so no roots are loaded into the
    // context on this path.
    SSL_CTX_set_cert_verify_callback(ctx.native_handle(), VerifyWithSystem, nullptr);
    return Ok();
  }
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);
  if (ec) {
    return Fail(ec.message());
  }
  return Ok();
}

}  // namespace

std::string OpenSSLError(std::string_view fallback) {
  // Takes the oldest queued entry and drops the others, which could otherwise be read as the cause
  // of a later failure on this thread.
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
  // Without SSL_VERIFY_PEER a client completes the handshake even when the certificate check
  // fails.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  // SSL_CTX_set_alpn_protos returns 0 on success, unlike the other setters here, which return 1.
  if (!alpn.empty() &&
      SSL_CTX_set_alpn_protos(native, reinterpret_cast<const unsigned char*>(alpn.data()),
                              static_cast<unsigned>(alpn.size())) != 0) {
    return Fail(OpenSSLError("SSL_CTX_set_alpn_protos"));
  }
  // Given roots stand in place of the system's and are not added to them.
  Status st =
      roots ? AddPEMRoots(SSL_CTX_get_cert_store(native), roots->pem) : UseSystemTrust(*ctx);
  if (!st) {
    return Fail(Errorf("güvenilen kök sertifikalar yüklenemedi: %w", st.error()));
  }
  return ctx;
}

Status SetTLSPeer(SSL* ssl, const std::string& host, bool host_is_ip) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (host_is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return Fail(OpenSSLError("X509_VERIFY_PARAM_set1_ip_asc"));
    }
    return Ok();
  }
  // With this flag "*.example.com" can still match, but a pattern such as "www*.example.com"
  // cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
      SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return Fail(OpenSSLError("SSL_set_tlsext_host_name"));
  }
  return Ok();
}

}  // namespace movra::upstream
