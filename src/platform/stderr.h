// The process's error stream, written without the C library's stream lock.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace movra::platform {

// Writes bytes to the error stream's descriptor (2 on POSIX, the C runtime's 2 on Windows)
// directly. A write that blocks for good (a pipe nobody reads) then holds no lock that the
// end of the process needs: the exit code's flush of the standard streams does not wait for it.
Result<size_t> WriteStderr(std::string_view bytes);

}  // namespace movra::platform
