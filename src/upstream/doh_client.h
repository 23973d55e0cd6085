// DNS over HTTPS (RFC 8484, POST): HTTP/2 when the server offers it, warm connections shared by
// concurrent queries, made only to the configured server's address or its bootstrap addresses.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "upstream/client.h"

namespace movra::upstream {

struct DoHAddress {
  std::string host;  // without brackets
  std::string port;  // "443" when the URL names none
};
Result<DoHAddress> parseDoHURL(std::string_view url);

// roots may be null: the system's trusted roots. The client offers CloseIdleConnections.
Result<ClientPtr> newDoHClient(const std::shared_ptr<const TrustedRoots>& roots,
                               const config::ServerConfig& server);

}  // namespace movra::upstream
