/*
 * Implements path operations and the File class on top of POSIX calls. OpenRead and CreateTemp
 * produce a File that keeps the descriptor in handle_ and the path in path_ for error texts; Read,
 * Write and Sync use it until Close gives it up. Failures pass through SysError, which attaches an
 * ErrorCondition so that callers can tell a missing file from a denied one without parsing text.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "platform/fs.h"
#include "platform/fs_internal.h"
#include "platform/path.h"

namespace movra::platform {
namespace {

ErrorCondition ConditionOf(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return ErrorCondition::kPermission;
    case ENOENT:
      return ErrorCondition::kNotExist;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorCondition::kExist;
    case EINVAL:
      return ErrorCondition::kInvalid;
    default:
      return ErrorCondition::kOther;
  }
}

// Builds a text such as "open /a/b: No such file or directory". The cause beneath it holds the
// bare system message, with the condition as its detail.
Error SysError(std::string_view op, std::string_view p, int err) {
  const std::string message = std::system_category().message(err);
  std::string text(op);
  text.append(" ").append(p).append(": ").append(message);
  return ErrorBuilder::WithCauses(
      std::move(text), {Error::WithDetail(message, SystemErrorInfo{ConditionOf(err), 0})});
}

// Anything that is neither a link nor a directory keeps the default type. Links show up only
// through Lstat, since stat follows them.
EntryInfo InfoOf(const struct stat& st) {
  EntryInfo info;
  if (S_ISLNK(st.st_mode)) {
    info.type = EntryType::kLink;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = EntryType::kDirectory;
  }
  // Private means owned by the effective user and writable by nobody else: mode 0755 passes, 0775
  // does not. Read access for others does not count.
  info.private_to_user = st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  // One execute bit for anyone is enough, so this does not promise that the current user may run
  // the file.
  info.executable = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  return info;
}

}  // namespace

Result<EntryInfo> Lstat(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    return Fail(SysError("lstat", p, errno));
  }
  return InfoOf(st);
}

Result<EntryInfo> Stat(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    return Fail(SysError("stat", p, errno));
  }
  return InfoOf(st);
}

// Creates missing parents first. For /a/b/c with only /a present, the recursion climbs to /a,
// finds it, then makes b and c on the way back. Each new level gets perm, less the umask.
Status MkdirAll(const std::string& p, int perm) {
  // Stat follows links, so a link to a directory counts as an existing directory.
  if (auto info = Stat(p)) {
    if (info->type == EntryType::kDirectory) {
      return Ok();
    }
    return Fail(SysError("mkdir", p, ENOTDIR));
  }
  const std::string parent = path::Dir(p);
  // The root is its own parent, which ends the recursion.
  if (parent != p) {
    if (Status s = MkdirAll(parent, perm); !s) {
      return s;
    }
  }
  if (::mkdir(p.c_str(), static_cast<mode_t>(perm)) != 0) {
    // Kept because the Lstat below may overwrite errno.
    const int err = errno;
    // Someone else may have created it meanwhile.
    if (auto info = Lstat(p); info && info->type == EntryType::kDirectory) {
      return Ok();
    }
    return Fail(SysError("mkdir", p, err));
  }
  return Ok();
}

Status Chmod(const std::string& p, int perm) {
  if (::chmod(p.c_str(), static_cast<mode_t>(perm)) != 0) {
    return Fail(SysError("chmod", p, errno));
  }
  return Ok();
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(SysError("rename", from + " " + to, errno));
  }
  return Ok();
}

Status Remove(const std::string& p) {
  if (::unlink(p.c_str()) != 0) {
    const int err = errno;
    // unlink refuses directories, with EISDIR on Linux and EPERM by POSIX. rmdir then removes the
    // directory only if it is empty.
    if (err == EISDIR || err == EPERM) {
      if (::rmdir(p.c_str()) == 0) {
        return Ok();
      }
    }
    return Fail(SysError("remove", p, err));
  }
  return Ok();
}

Result<File> File::OpenRead(const std::string& p) {
  int fd = -1;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Fail(SysError("open", p, errno));
  }
  return File(fd, p);
}

// O_EXCL makes sure the file is new. A name already taken leads to another random one, up to
// kTempAttempts times; any other error ends the search at once, as a new name would not cure it.
Result<File> File::CreateTemp(const std::string& dir, std::string_view pattern, int perm) {
  int err = 0;
  std::string p;
  for (int attempt = 0; attempt < fs_internal::kTempAttempts; ++attempt) {
    p = path::Join(dir, fs_internal::TempName(pattern));
    int fd = -1;
    do {
      fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(perm));
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      return File(fd, p);
    }
    err = errno;
    if (err != EEXIST) {
      break;
    }
  }
  return Fail(SysError("open", p, err));
}

// May return fewer bytes than buf holds; for a buffer that is not empty, 0 means the end of the
// file.
Result<size_t> File::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buf.data(), buf.size());
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return Fail(SysError("read", path_, errno));
    }
  }
}

Status File::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(SysError("write", path_, errno));
    }
    // Without this check a write that makes no progress would loop for ever.
    if (n == 0) {
      return Fail(SysError("write", path_, EIO));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status File::Sync() {
  int rc = 0;
  do {
    rc = ::fsync(static_cast<int>(handle_));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Fail(SysError("sync", path_, errno));
  }
  return Ok();
}

Status File::Close() {
  // The handle is given up before the close, so a second Close reports EBADF instead of closing a
  // number the system may have handed to another file.
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (fd < 0) {
    return Fail(SysError("close", path_, EBADF));
  }
  // On Linux the descriptor is gone even after EINTR, so that case counts as closed.
  if (::close(fd) != 0 && errno != EINTR) {
    return Fail(SysError("close", path_, errno));
  }
  return Ok();
}

}  // namespace movra::platform
