#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/named_mutex.h"
#include "platform/platform.h"
#include "platform/windows/named_mutex_rules.h"
#include "platform/windows/wide.h"

namespace movra::platform {
namespace win {

MutexCreation ClassifyMutexCreation(bool got_handle, uint32_t last_error) {
  if (got_handle) {
    return last_error == ERROR_ALREADY_EXISTS ? MutexCreation::kHeldElsewhere
                                              : MutexCreation::kCreated;
  }
  return last_error == ERROR_ACCESS_DENIED ? MutexCreation::kHeldElsewhere : MutexCreation::kFailed;
}

std::wstring MutexSddl(std::wstring_view user_sid) {
  std::wstring rights = L"0x";
  for (int shift = 28; shift >= 0; shift -= 4) {
    rights += L"0123456789abcdef"[(kMutexAccess >> shift) & 0xFU];
  }
  return L"D:(A;;" + rights + L";;;" + std::wstring(user_sid) + L")S:(ML;;NW;;;ME)";
}

}  // namespace win

namespace {

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// The current user's SID as text; nullopt when the token cannot be read.
std::optional<std::wstring> UserSid() {
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) {
    return std::nullopt;
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  const BOOL ok = size != 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size) != 0;
  CloseHandle(token);
  if (!ok) {
    return std::nullopt;
  }
  LPWSTR text = nullptr;
  if (ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buf.data())->User.Sid, &text) ==
      0) {
    return std::nullopt;
  }
  const std::unique_ptr<wchar_t, LocalFreer> owned(text);
  return std::wstring(text);
}

// The instance mutex's descriptor, or none (then the system's default one) when it cannot be
// built: a lock that an unelevated start cannot open is still a lock.
std::unique_ptr<void, LocalFreer> MutexDescriptor() {
  const auto sid = UserSid();
  if (!sid) {
    return nullptr;
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(win::MutexSddl(*sid).c_str(),
                                                           SDDL_REVISION_1, &sd, nullptr) == 0) {
    return nullptr;
  }
  return std::unique_ptr<void, LocalFreer>(sd);
}

}  // namespace

std::string RuntimeDir() { return TempDir(); }

Result<NamedMutexHandle> CreateNamedMutex(std::string_view name) {
  const auto wide = win::ToWide(name);
  if (!wide || wide->find(L'\0') != std::wstring::npos) {
    return Fail(Error::WithDetail(win::ErrorText(ERROR_INVALID_NAME), InvalidMutexName{}));
  }
  const auto sd = MutexDescriptor();
  SECURITY_ATTRIBUTES sa{.nLength = sizeof(SECURITY_ATTRIBUTES),
                         .lpSecurityDescriptor = sd.get(),
                         .bInheritHandle = FALSE};
  // Opening an existing mutex asks only for the rights the descriptor grants (CreateMutexW would
  // ask for all of them and be refused).
  HANDLE h = CreateMutexExW(sd ? &sa : nullptr, wide->c_str(), 0, win::kMutexAccess);
  const DWORD code = GetLastError();
  switch (win::ClassifyMutexCreation(h != nullptr, code)) {
    case win::MutexCreation::kCreated:
      return NamedMutexHandle{.handle = reinterpret_cast<intptr_t>(h), .already_exists = false};
    case win::MutexCreation::kHeldElsewhere:
      return NamedMutexHandle{.handle = reinterpret_cast<intptr_t>(h), .already_exists = true};
    case win::MutexCreation::kFailed:
      break;
  }
  if (h != nullptr) {
    CloseHandle(h);
  }
  return Fail(Error(win::ErrorText(code)));
}

void CloseNamedMutex(intptr_t handle) {
  if (handle != 0) {
    CloseHandle(reinterpret_cast<HANDLE>(handle));
  }
}

}  // namespace movra::platform
