/*
 * Offers whole-file operations on paths and raw descriptors, turning each reported errno into a
 * PathError that names the operation and the path. CreateNew hands out an open descriptor which
 * the caller passes to WriteAll and Sync and must release with Close. Followed by Replace and
 * SyncDir, these steps put new content in place of an old file without readers seeing a
 * half-written one.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/file_ops.h"

namespace movra::files::ops {
namespace {

ErrorKind KindOf(int err) {
  switch (err) {
    // POSIX lets rename report either code when the target is a directory that is not empty.
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::kExists;
    case ENOENT:
      return ErrorKind::kNotExist;
    default:
      return ErrorKind::kOther;
  }
}

Error SysError(std::string_view op, std::string_view path, int err) {
  return PathError(op, path, std::system_category().message(err), KindOf(err));
}

int Fd(NativeFile f) { return static_cast<int>(f.handle); }

}  // namespace

// With O_EXCL the call fails when the path is taken, even by a dangling link, so existing content
// is never touched. The process's umask may clear bits of perm.
Result<NativeFile> CreateNew(const std::string& path, int perm) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Fail(SysError("open", path, errno));
  }
  return NativeFile{fd};
}

Status WriteAll(NativeFile f, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(Fd(f), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(SysError("write", path, errno));
    }
    if (n == 0) {
      // No progress and no error: give up instead of spinning.
      return Fail(SysError("write", path, EIO));
    }
    // write may take less than it was offered: if 4 of 10 bytes go out, the next pass offers the
    // remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status Sync(NativeFile f, const std::string& path) {
  int rc = 0;
  do {
    rc = ::fsync(Fd(f));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Fail(SysError("sync", path, errno));
  }
  return Ok();
}

Status Close(NativeFile f, const std::string& path) {
  // The descriptor is released even when close reports EINTR, so it is never retried.
  if (::close(Fd(f)) != 0 && errno != EINTR) {
    return Fail(SysError("close", path, errno));
  }
  return Ok();
}

// rename swaps the target in one step, but only within one file system. The error text names both
// paths.
Status Replace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(SysError("rename", from + " " + to, errno));
  }
  return Ok();
}

// Flushes the folder's own entries, which is what makes a finished rename last through a power
// loss. This is best effort: nothing is reported to the caller.
void SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  (void)::fsync(fd);
  (void)::close(fd);
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    return Fail(SysError("remove", path, errno));
  }
  return Ok();
}

Result<std::string> ReadAll(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Fail(SysError("open", path, errno));
  }
  std::string out;
  struct stat st {};
  // The size is only a hint to save reallocations. The loop reads to the real end, so a file that
  // reports size 0 or grows meanwhile still works.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Saved first, because close may overwrite errno.
      const int err = errno;
      (void)::close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  (void)::close(fd);
  return out;
}

}  // namespace movra::files::ops
