// Shared by the fs.h implementations. Internal to the platform layer.
#pragma once

#include <string>
#include <string_view>

namespace movra::platform::fs_internal {

// pattern with its last "*" replaced by a random decimal number (appended when it has none).
std::string TempName(std::string_view pattern);
// How many names CreateTemp tries before giving up on clashes.
inline constexpr int kTempAttempts = 16;

}  // namespace movra::platform::fs_internal
