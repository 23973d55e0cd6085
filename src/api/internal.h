// Pieces of the handler that the network side uses too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/server.h"

namespace movra::api {

// The headers every answer carries (Content-Security-Policy and the like).
void setSecurityHeaders(Response& w);

// s with every "%XX" decoded; in a query component "+" also stands for a blank. Empty when a
// "%" lacks its two hex digits.
std::optional<std::string> unescape(std::string_view s, bool query_component);

}  // namespace movra::api
