/*
 * File operations on raw Windows handles and UTF-8 paths, with failures reported as path errors
 * that carry a kind for "exists" and "does not exist". A caller creates a file, passes the handle
 * through writing, syncing and closing, and can then move the file over its final name. Handles
 * are not owned by an object here, so one from CreateNew stays open until Close.
 */
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/file_ops.h"
#include "platform/windows/wide.h"

namespace movra::files::ops {
namespace {

ErrorKind KindOf(DWORD err) {
  switch (err) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return ErrorKind::kExists;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ErrorKind::kNotExist;
    default:
      return ErrorKind::kOther;
  }
}

Error SysError(std::string_view op, std::string_view path, DWORD err) {
  return PathError(op, path, platform::win::ErrorText(err), KindOf(err));
}

HANDLE H(NativeFile f) { return reinterpret_cast<HANDLE>(f.handle); }

}  // namespace

// CREATE_NEW makes the existence check and the creation one step, and an existing file is reported
// as kExists. Share mode 0 keeps other opens out until the handle is closed.
Result<NativeFile> CreateNew(const std::string& path, int /*perm*/) {
  auto w = platform::win::ToWide(path);
  if (!w) {
    return Fail(PathError("open", path, "invalid UTF-8 path", ErrorKind::kOther));
  }
  HANDLE h = CreateFileW(w->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(SysError("open", path, GetLastError()));
  }
  return NativeFile{reinterpret_cast<intptr_t>(h)};
}

Status WriteAll(NativeFile f, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit length, so large data goes out in pieces: 2.5 GiB becomes 1, 1 and
    // 0.5 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1U << 30));
    DWORD written = 0;
    if (!WriteFile(H(f), data.data(), chunk, &written, nullptr)) {
      return Fail(SysError("write", path, GetLastError()));
    }
    // A successful call that wrote nothing would otherwise repeat this loop forever.
    if (written == 0) {
      return Fail(SysError("write", path, ERROR_WRITE_FAULT));
    }
    data.remove_prefix(written);
  }
  return Ok();
}

Status Sync(NativeFile f, const std::string& path) {
  if (!FlushFileBuffers(H(f))) {
    return Fail(SysError("sync", path, GetLastError()));
  }
  return Ok();
}

Status Close(NativeFile f, const std::string& path) {
  if (!CloseHandle(H(f))) {
    return Fail(SysError("close", path, GetLastError()));
  }
  return Ok();
}

Status Replace(const std::string& from, const std::string& to) {
  auto wfrom = platform::win::ToWide(from);
  auto wto = platform::win::ToWide(to);
  if (!wfrom || !wto) {
    return Fail(PathError("rename", from + " " + to, "invalid UTF-8 path", ErrorKind::kOther));
  }
  // A target held open for a moment (a reader, a virus scanner, another replace) refuses the
  // rename; such holds are brief, so try again a few times before giving up.
  DWORD err = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (MoveFileExW(wfrom->c_str(), wto->c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Ok();
    }
    err = GetLastError();
    if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) {
      break;
    }
    // The waits grow from 1 ms to 96 ms, about 970 ms in all over 20 attempts. Other errors leave
    // the loop at once.
    Sleep(static_cast<DWORD>(1 + attempt * 5));
  }
  return Fail(SysError("rename", from + " " + to, err));
}

// MOVEFILE_WRITE_THROUGH already made the rename durable.
void SyncDir(const std::string& /*dir*/) {}

Status Remove(const std::string& path) {
  auto w = platform::win::ToWide(path);
  if (!w) {
    return Fail(PathError("remove", path, "invalid UTF-8 path", ErrorKind::kOther));
  }
  if (!DeleteFileW(w->c_str())) {
    return Fail(SysError("remove", path, GetLastError()));
  }
  return Ok();
}

Result<std::string> ReadAll(const std::string& path) {
  auto w = platform::win::ToWide(path);
  if (!w) {
    return Fail(PathError("open", path, "invalid UTF-8 path", ErrorKind::kOther));
  }
  // The sharing flags let others write, rename or delete the file while it is being read.
  HANDLE h =
      CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(SysError("open", path, GetLastError()));
  }
  std::string out;
  LARGE_INTEGER size{};
  // The size only saves reallocations. The loop below reads until ReadFile returns zero bytes, so
  // a failed query or a changing file size does no harm to the result.
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0) {
    out.reserve(static_cast<size_t>(size.QuadPart));
  }
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      // Taken before CloseHandle, which may overwrite the last error.
      const DWORD err = GetLastError();
      CloseHandle(h);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) {
      break;
    }
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

}  // namespace movra::files::ops
