// Functions inside the configuration component, declared for its own files and tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace movra::config {

// The raw member named key: an exact match wins, else the first member whose name equals key
// without regard to case; nullptr when there is none. members must be a JSON object.
const nlohmann::ordered_json* lookupField(const nlohmann::ordered_json& members,
                                          std::string_view key);

// NewID with its sources given: random fills the bytes; on its failure now (nanoseconds since
// 1970) makes the identity.
std::string newIDFrom(std::string_view prefix,
                      const std::function<Status(std::span<uint8_t>)>& random,
                      std::chrono::system_clock::time_point now);

// Clamps each value into its range, with one warning per change.
std::vector<std::string> sanitizeSettings(Settings& settings);

// A loopback "host:port"; an empty or blank address means default_address.
Result<std::string> normalizeLoopbackEndpoint(std::string_view address,
                                              std::string_view default_address);
// The canonical https URL of a DoH server; a host name needs a bootstrap address.
Result<std::string> sanitizeDoHAddress(std::string_view address,
                                       const std::vector<std::string>& bootstrap);
// The canonical host:port of a DoT or UDP server; a host name needs a bootstrap address.
Result<std::string> sanitizeEndpoint(std::string_view address, std::string_view default_port,
                                     const std::vector<std::string>& bootstrap);
// Lower-case ASCII (IDNA lookup conversion) without a final dot.
Result<std::string> normalizeHostname(std::string_view host);

}  // namespace movra::config
