// DNS over TLS (RFC 7858): a new TCP and TLS connection for every query, to the configured
// server's address or its bootstrap addresses, never through the system resolver.
#pragma once

#include <memory>

#include "config/config.h"
#include "upstream/client.h"

namespace movra::upstream {

// roots may be null: the system's trusted roots.
Result<ClientPtr> newDoTClient(const std::shared_ptr<const TrustedRoots>& roots,
                               const config::ServerConfig& server);

}  // namespace movra::upstream
