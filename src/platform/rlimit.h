// The process's limit on open descriptors.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"

namespace movra::platform {

// Raises the soft limit on open descriptors to the hard limit, so that a desktop's usual soft
// limit of 1,024 does not cap the connections the service may hold. Returns the soft limit in
// force afterwards. Windows has no such limit: returns 0 and changes nothing.
Result<uint64_t> RaiseOpenFileLimit();

// How many more descriptors the process may open under its soft limit; nullopt where there is
// no such limit (Windows) or it cannot be told.
std::optional<uint64_t> FreeDescriptors();

}  // namespace movra::platform
