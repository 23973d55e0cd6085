// File-system operations whose errors say what kind of failure the system reported, so that
// callers can explain it in their own words. Paths are UTF-8.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace movra::platform {

// The generic meaning of a system error.
enum class ErrorCondition { kOther, kPermission, kNotExist, kExist, kInvalid };

// Carried (Error::As) by the innermost error of every failure below.
struct SystemErrorInfo {
  ErrorCondition condition = ErrorCondition::kOther;
  // The Windows system error code; 0 on other systems.
  uint32_t windows_code = 0;
};

// Errors read "<op> <path>: <system message>" and wrap the bare system message, which carries
// SystemErrorInfo.
inline const SystemErrorInfo* SystemErrorOf(const Error& err) { return err.As<SystemErrorInfo>(); }

// kLink is a symbolic link, a junction or any other reparse point.
enum class EntryType { kFile, kDirectory, kLink };

struct EntryInfo {
  EntryType type = EntryType::kFile;
  // Owned by the current user and writable by nobody else; always true where the system has
  // no such permissions (Windows).
  bool private_to_user = true;
  // Has an execute permission bit; always true for files where the system has none.
  bool executable = true;
};

// The entry itself, not following a final link.
Result<EntryInfo> Lstat(const std::string& path);
// The entry a final link leads to.
Result<EntryInfo> Stat(const std::string& path);
// Creates path and any missing parents with permission perm (before the umask). An existing
// directory is success.
Status MkdirAll(const std::string& path, int perm);
// Permission bits where the system has them; a no-op elsewhere.
Status Chmod(const std::string& path, int perm);
// Renames from over to, replacing an existing file in one step.
Status Rename(const std::string& from, const std::string& to);
Status Remove(const std::string& path);

// An open file, closed by the destructor if still open.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  static Result<File> OpenRead(const std::string& path);
  // A new file in dir named by pattern with its last "*" replaced by a random decimal number,
  // created exclusively with permission perm.
  static Result<File> CreateTemp(const std::string& dir, std::string_view pattern, int perm = 0600);

  const std::string& path() const { return path_; }
  // 0 at the end of the file.
  Result<size_t> Read(std::span<char> buf);
  Status Write(std::string_view data);
  Status Sync();
  // Releases the file, also when this fails.
  Status Close();

 private:
  File(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  intptr_t handle_ = -1;
  std::string path_;
};

}  // namespace movra::platform
