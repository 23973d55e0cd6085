#include "platform/rlimit.h"

namespace movra::platform {

// Windows sets no per-process limit on sockets and handles that a program could raise.
Result<uint64_t> RaiseOpenFileLimit() { return uint64_t{0}; }

std::optional<uint64_t> FreeDescriptors() { return std::nullopt; }

}  // namespace movra::platform
