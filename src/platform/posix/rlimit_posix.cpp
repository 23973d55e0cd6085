#include <dirent.h>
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

std::optional<uint64_t> FreeDescriptors() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    // Listing the descriptors takes one: none left is an answer too.
    return errno == EMFILE ? std::optional<uint64_t>(0) : std::nullopt;
  }
  uint64_t open = 0;
  while (const dirent* e = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): a private stream
    open += e->d_name[0] == '.' ? 0 : 1;
  }
  closedir(dir);
  open -= open > 0 ? 1 : 0;  // the listing's own
  return lim.rlim_cur > open ? lim.rlim_cur - open : 0;
}

}  // namespace movra::platform
