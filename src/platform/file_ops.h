// The few system calls that WriteAtomic and ReadFile are built on, one implementation per
// system (posix/file_ops_posix.cpp, windows/file_ops_windows.cpp). Paths are UTF-8. Internal to
// the platform layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace movra::files::ops {

// A file open for writing: a descriptor on POSIX, a HANDLE on Windows.
struct NativeFile {
  intptr_t handle = -1;
};

// How a failure is classed, so callers can retry a name clash or tell a missing file apart.
enum class ErrorKind { kOther, kExists, kNotExist };

// "<op> <path>: <message>". Kinds kExists and kNotExist wrap ErrExist() and ErrNotExist(), so
// err.Is tests them; the text stays the system's own.
Error PathError(std::string_view op, std::string_view path, std::string_view message,
                ErrorKind kind);
// "file already exists".
const Error& ErrExist();

// Creates path for writing; fails with kExists when something is already there. perm is the
// permission (before the umask) where the system has them.
Result<NativeFile> CreateNew(const std::string& path, int perm);
// Writes all of data, however many calls that takes.
Status WriteAll(NativeFile f, std::string_view data, const std::string& path);
// Flushes the file's data and size to the disk.
Status Sync(NativeFile f, const std::string& path);
// Releases f, also when it fails.
Status Close(NativeFile f, const std::string& path);
// Renames from to to, replacing an existing file at to in one step.
Status Replace(const std::string& from, const std::string& to);
// Makes a completed rename in dir durable where the system needs it; best effort.
void SyncDir(const std::string& dir);
Status Remove(const std::string& path);
Result<std::string> ReadAll(const std::string& path);

}  // namespace movra::files::ops
