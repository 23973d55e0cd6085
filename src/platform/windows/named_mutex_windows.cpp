/*
 * Creates and closes named system mutexes, and uses the temporary directory as the runtime
 * directory. The mutex is created without being owned, and the caller passes the handle to
 * CloseNamedMutex.
 */
#include <windows.h>

#include "platform/named_mutex.h"
#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace movra::platform {

std::string RuntimeDir() { return TempDir(); }

Result<NamedMutexHandle> CreateNamedMutex(std::string_view name) {
  const auto wide = win::ToWide(name);
  if (!wide || wide->find(L'\0') != std::wstring::npos) {
    return Fail(Error::WithDetail(win::ErrorText(ERROR_INVALID_NAME), InvalidMutexName{}));
  }
  HANDLE h = CreateMutexW(nullptr, FALSE, wide->c_str());
  // An existing mutex also gives a valid handle; only the last error, read at once, tells the two
  // cases apart.
  const DWORD code = GetLastError();
  if (h == nullptr) {
    return Fail(Error(win::ErrorText(code)));
  }
  return NamedMutexHandle{.handle = reinterpret_cast<intptr_t>(h),
                          .already_exists = code == ERROR_ALREADY_EXISTS};
}

void CloseNamedMutex(intptr_t handle) {
  if (handle != 0) {
    CloseHandle(reinterpret_cast<HANDLE>(handle));
  }
}

}  // namespace movra::platform
