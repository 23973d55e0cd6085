#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/stderr.h"

namespace movra::platform {

Result<size_t> WriteStderr(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(std::string("write /dev/stderr: ") +
                  std::strerror(errno));  // NOLINT(concurrency-mt-unsafe)
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace movra::platform
