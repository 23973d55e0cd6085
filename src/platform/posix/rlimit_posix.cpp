#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "platform/rlimit.h"

namespace movra::platform {

Result<uint64_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Fail(std::string("getrlimit: ") +
                std::strerror(errno));  // NOLINT(concurrency-mt-unsafe)
  }
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      return Fail(std::string("setrlimit: ") +
                  std::strerror(errno));  // NOLINT(concurrency-mt-unsafe)
    }
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace movra::platform
