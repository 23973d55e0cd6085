/*
 * Builds a named mutex from an flock on a file in the runtime folder. CreateNamedMutex derives the
 * file name, opens the file and tries the lock without waiting; the lock belongs to the open
 * descriptor and lasts until CloseNamedMutex or the end of the process. The file stays behind on
 * purpose of the scheme: were it deleted, two processes could lock different files under one name.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/unicode.h"
#include "platform/named_mutex.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace movra::platform {
namespace {

Error SysError(std::string_view op, std::string_view p, int err) {
  return Error(std::string(op) + " " + std::string(p) + ": " + std::system_category().message(err));
}

// The file name the mutex name stands for; empty when there is none.
std::string LockFileName(std::string_view name) {
  // Local\app and Global\app both become app.lock. Only one prefix is taken off, so a second one
  // leaves a backslash and the name is refused.
  for (std::string_view prefix : {"Local\\", "Global\\"}) {
    if (name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  // The explicit length 3 keeps the NUL in the set of refused characters; a plain literal would
  // stop before it.
  if (name.empty() || name == "." || name == ".." || !unicode::ValidUtf8(name) ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return "";
  }
  return std::string(name) + ".lock";
}

}  // namespace

std::string RuntimeDir() {
  // A relative value is passed over, since the lock's place would then depend on the working
  // folder.
  if (auto dir = Getenv("XDG_RUNTIME_DIR"); dir && path::IsAbs(*dir)) {
    return *dir;
  }
  return TempDir();
}

Result<NamedMutexHandle> CreateNamedMutex(std::string_view name) {
  const std::string file = LockFileName(name);
  if (file.empty()) {
    return Fail(Error::WithDetail(std::system_category().message(EINVAL), InvalidMutexName{}));
  }
  const std::string p = path::Join(RuntimeDir(), file);
  int fd = -1;
  // O_NOFOLLOW refuses a link in the file's place, and O_CLOEXEC keeps started programs from
  // inheriting the descriptor and, with it, the lock.
  do {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-vararg)
    fd = ::open(p.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Fail(SysError("open", p, errno));
  }
  // Never one of the standard streams: a process started with them closed would otherwise
  // write its output into the lock file's descriptor.
  if (fd <= STDERR_FILENO) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-vararg)
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int err = errno;
    ::close(fd);
    if (moved < 0) {
      return Fail(SysError("open", p, err));
    }
    fd = moved;
  }
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Another holder is not an error: the caller gets an open descriptor without the lock, and has
    // to close it as well.
    if (errno == EWOULDBLOCK) {
      return NamedMutexHandle{.handle = fd, .already_exists = true};
    }
    const int err = errno;
    ::close(fd);
    return Fail(SysError("flock", p, err));
  }
  return NamedMutexHandle{.handle = fd, .already_exists = false};
}

void CloseNamedMutex(intptr_t handle) {
  // 0 can stand for "no handle" because CreateNamedMutex moves its descriptors above the standard
  // streams.
  if (handle != 0) {
    ::close(static_cast<int>(handle));
  }
}

}  // namespace movra::platform
