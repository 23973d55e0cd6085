// Plain DNS: UDP, repeated over TCP when the answer comes back truncated.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "upstream/client.h"

namespace movra::upstream {

Result<ClientPtr> newUDPClient(const config::ServerConfig& server);

}  // namespace movra::upstream
