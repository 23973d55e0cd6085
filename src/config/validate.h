// Checking and repairing configuration records, and the canonical address forms: an IP in its
// standard text (IPv4-mapped IPv6 as IPv4), host:port with IPv6 in brackets, ports in decimal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net.h"
#include "config/config.h"

namespace movra::config {

// Repairs a loaded configuration and never fails: bad servers are dropped, clashing names are
// numbered, settings are clamped, a bad network block becomes DefaultNetwork. Returns the
// warnings in the order they arose.
std::vector<std::string> Sanitize(Config& config);

// Checking functions: the normalised record, or the first failure as a Turkish sentence.
Result<ServerConfig> SanitizeServer(const ServerConfig& server);
// Returns the settings unchanged when every value is within its range.
Result<Settings> NormalizeSettings(const Settings& settings);
// Both addresses as loopback host:port; the IPv6 switch and the port are returned unchanged.
Result<Network> NormalizeNetwork(std::string_view listen_addr, std::string_view fallback_addr,
                                 bool listen_ipv6, int64_t api_port);
// Items split at blanks, commas and semicolons; canonical, first occurrence kept, at most 8.
Result<std::vector<std::string>> NormalizeBootstrap(const std::vector<std::string>& items);

// Host (brackets stripped) and port text as written; default_port when none is written.
Result<net::HostPort> SplitHostPortDefault(std::string_view address, std::string_view default_port);

}  // namespace movra::config
