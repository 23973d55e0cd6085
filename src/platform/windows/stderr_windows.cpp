/*
 * Writes the bytes to descriptor 2, resuming after a short write and failing on the first error.
 */
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/stderr.h"

namespace movra::platform {

Result<size_t> WriteStderr(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // _write takes an unsigned count, so the cap keeps the cast lossless.
    const auto chunk = static_cast<unsigned>(std::min<size_t>(bytes.size() - done, 1U << 20));
    const int n = _write(2, bytes.data() + done, chunk);
    if (n < 0) {
      return Fail(std::string("write stderr: ") +
                  std::strerror(errno));  // NOLINT(concurrency-mt-unsafe)
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace movra::platform
