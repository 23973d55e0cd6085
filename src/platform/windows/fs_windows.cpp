/*
 * File system calls and the File methods for Windows, taking UTF-8 paths. Each path is widened and
 * checked by Wide before a system call sees it, and failures go through SysError, which keeps both
 * a readable text and the system code. File objects hold the native handle as an integer, with -1
 * meaning closed. Lstat describes the entry itself and Stat what it leads to, and MkdirAll relies
 * on both.
 */
#include <windows.h>

#include <string>
#include <utility>

#include "platform/fs.h"
#include "platform/fs_internal.h"
#include "platform/path.h"
#include "platform/windows/wide.h"

namespace movra::platform {
namespace {

ErrorCondition ConditionOf(DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
      return ErrorCondition::kPermission;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ErrorCondition::kNotExist;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
    case ERROR_DIR_NOT_EMPTY:
      return ErrorCondition::kExist;
    case ERROR_INVALID_PARAMETER:
      return ErrorCondition::kInvalid;
    default:
      return ErrorCondition::kOther;
  }
}

// The text reads "op path: message". The cause beneath it holds the condition and the raw code, so
// callers can test the reason without parsing text.
Error SysError(std::string_view op, std::string_view p, DWORD code) {
  const std::string message = win::ErrorText(code);
  std::string text(op);
  text.append(" ").append(p).append(": ").append(message);
  return ErrorBuilder::WithCauses(
      std::move(text), {Error::WithDetail(message, SystemErrorInfo{ConditionOf(code), code})});
}

// A NUL inside the path is refused because c_str() would end there: "a", NUL, "b" would silently
// name "a".
Result<std::wstring> Wide(std::string_view op, std::string_view p) {
  auto w = win::ToWide(p);
  if (!w || w->find(L'\0') != std::wstring::npos) {
    return Fail(SysError(op, p, ERROR_INVALID_NAME));
  }
  return *std::move(w);
}

EntryInfo InfoOf(DWORD attrs) {
  EntryInfo info;
  // The reparse bit is tested first, since a link to a directory carries the directory bit too.
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    info.type = EntryType::kLink;
  } else if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.type = EntryType::kDirectory;
  }
  return info;
}

HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Result<EntryInfo> Lstat(const std::string& p) {
  auto w = Wide("lstat", p);
  if (!w) {
    return Fail(w.error());
  }
  const DWORD attrs = GetFileAttributesW(w->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return Fail(SysError("lstat", p, GetLastError()));
  }
  return InfoOf(attrs);
}

Result<EntryInfo> Stat(const std::string& p) {
  auto w = Wide("stat", p);
  if (!w) {
    return Fail(w.error());
  }
  // Opening follows links and junctions to what they name.
  HANDLE h = CreateFileW(w->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(SysError("stat", p, GetLastError()));
  }
  BY_HANDLE_FILE_INFORMATION fi{};
  const bool ok = GetFileInformationByHandle(h, &fi) != 0;
  // Saved before CloseHandle can change it; it has meaning only when ok is false.
  const DWORD code = GetLastError();
  CloseHandle(h);
  if (!ok) {
    return Fail(SysError("stat", p, code));
  }
  // The handle already refers to the target, so the reparse bit is masked and the directory bit
  // alone decides the type.
  return InfoOf(fi.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
}

// Creates missing parents first. For a\b\c with only a present, the calls go down to a, which Stat
// finds, and then b and c are created on the way back.
Status MkdirAll(const std::string& p, int perm) {
  if (auto info = Stat(p)) {
    if (info->type == EntryType::kDirectory) {
      return Ok();
    }
    return Fail(SysError("mkdir", p, ERROR_DIRECTORY));
  }
  const std::string parent = path::Dir(p);
  // A path that is its own parent is a root, and the recursion has to stop there.
  if (parent != p) {
    if (Status s = MkdirAll(parent, perm); !s) {
      return s;
    }
  }
  auto w = Wide("mkdir", p);
  if (!w) {
    return Fail(w.error());
  }
  if (!CreateDirectoryW(w->c_str(), nullptr)) {
    const DWORD code = GetLastError();
    // Another thread or process may have created the directory since the Stat above, which counts
    // as success.
    if (auto info = Lstat(p); info && info->type == EntryType::kDirectory) {
      return Ok();
    }
    return Fail(SysError("mkdir", p, code));
  }
  return Ok();
}

// Permission bits are not applied here, and callers get success.
Status Chmod(const std::string& /*path*/, int /*perm*/) { return Ok(); }

Status Rename(const std::string& from, const std::string& to) {
  auto wf = Wide("rename", from);
  auto wt = Wide("rename", to);
  if (!wf || !wt) {
    // Replaces the error from Wide so that the text names both paths.
    return Fail(SysError("rename", from + " " + to, ERROR_INVALID_NAME));
  }
  if (!MoveFileExW(wf->c_str(), wt->c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Fail(SysError("rename", from + " " + to, GetLastError()));
  }
  return Ok();
}

Status Remove(const std::string& p) {
  auto w = Wide("remove", p);
  if (!w) {
    return Fail(w.error());
  }
  // Files are tried first, then directories. If both fail, the code of the first attempt is
  // reported, so it is saved before RemoveDirectoryW overwrites it.
  if (!DeleteFileW(w->c_str())) {
    const DWORD code = GetLastError();
    if (RemoveDirectoryW(w->c_str())) {
      return Ok();
    }
    return Fail(SysError("remove", p, code));
  }
  return Ok();
}

Result<File> File::OpenRead(const std::string& p) {
  auto w = Wide("open", p);
  if (!w) {
    return Fail(w.error());
  }
  // Delete sharing is left out, so others can read and write the file but not delete or rename it
  // while this handle is open.
  HANDLE h = CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(SysError("open", p, GetLastError()));
  }
  return File(reinterpret_cast<intptr_t>(h), p);
}

Result<File> File::CreateTemp(const std::string& dir, std::string_view pattern, int /*perm*/) {
  DWORD code = 0;
  std::string p;
  // Each round tries a fresh name. CREATE_NEW guarantees that the file returned was created by
  // this call, and only a name collision leads to another round.
  for (int attempt = 0; attempt < fs_internal::kTempAttempts; ++attempt) {
    p = path::Join(dir, fs_internal::TempName(pattern));
    auto w = Wide("open", p);
    if (!w) {
      return Fail(w.error());
    }
    HANDLE h = CreateFileW(w->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      return File(reinterpret_cast<intptr_t>(h), p);
    }
    code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      break;
    }
  }
  return Fail(SysError("open", p, code));
}

// Reads at most 1 GiB per call and may return less than the buffer holds. Zero means the end,
// which includes a pipe whose writers are gone; an empty buffer gives zero as well.
Result<size_t> File::Read(std::span<char> buf) {
  DWORD n = 0;
  const DWORD want = buf.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(buf.size());
  if (!ReadFile(H(handle_), buf.data(), want, &n, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) {
      return size_t{0};
    }
    return Fail(SysError("read", path_, code));
  }
  return static_cast<size_t>(n);
}

Status File::Write(std::string_view data) {
  while (!data.empty()) {
    const DWORD want = data.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!WriteFile(H(handle_), data.data(), want, &n, nullptr)) {
      return Fail(SysError("write", path_, GetLastError()));
    }
    if (n == 0) {
      return Fail(SysError("write", path_, ERROR_WRITE_FAULT));
    }
    // A partial write just moves the start forward, and the rest goes out in the next round.
    data.remove_prefix(n);
  }
  return Ok();
}

Status File::Sync() {
  if (!FlushFileBuffers(H(handle_))) {
    return Fail(SysError("sync", path_, GetLastError()));
  }
  return Ok();
}

Status File::Close() {
  // The member is cleared before closing, so a second Close reports an invalid handle instead of
  // closing a value the system may have given to something else.
  const intptr_t h = std::exchange(handle_, -1);
  if (h == -1) {
    return Fail(SysError("close", path_, ERROR_INVALID_HANDLE));
  }
  if (!CloseHandle(H(h))) {
    return Fail(SysError("close", path_, GetLastError()));
  }
  return Ok();
}

}  // namespace movra::platform
