// The TLS client settings of the encrypted transports: TLS 1.2 or later, the peer's certificate
// always checked, against the given roots or the system's.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "upstream/client.h"

namespace movra::upstream {

// The OpenSSL error queue's last entry (the queue is cleared), or fallback when it is empty.
std::string OpenSSLError(std::string_view fallback);

// roots may be null: the system's trusted roots. alpn: the protocols offered, in ALPN's wire
// form (length-prefixed names); empty offers none.
Result<std::shared_ptr<boost::asio::ssl::context>> NewTLSContext(
    const std::shared_ptr<const TrustedRoots>& roots, std::string_view alpn = {});

// Checks the peer's certificate against host on this connection, an IP literal as an address;
// a host name also goes out as the server name (SNI carries host names only, RFC 6066).
Status SetTLSPeer(SSL* ssl, const std::string& host, bool host_is_ip);

}  // namespace movra::upstream
