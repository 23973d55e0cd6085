/*
 * Names the account the process runs as, by reading the user SID from its token and having the
 * system translate that SID into domain and name. Both lookups run twice, first for the sizes and
 * then for the data.
 */
#include <windows.h>

#include <vector>

#include "platform/account.h"
#include "platform/windows/wide.h"

namespace movra::platform {

Result<std::string> CurrentAccountName() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Fail("hesap belirlenemedi: " + win::ErrorText(GetLastError()));
  }
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size == 0 ? sizeof(TOKEN_USER) : size);
  const bool ok = GetTokenInformation(token, TokenUser, buf.data(), size, &size) != 0;
  // Saved before CloseHandle, which may overwrite the thread's last error.
  const DWORD query_error = GetLastError();
  CloseHandle(token);
  if (!ok) {
    return Fail("hesap belirlenemedi: " + win::ErrorText(query_error));
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  DWORD name_len = 0;
  DWORD domain_len = 0;
  SID_NAME_USE use{};
  (void)LookupAccountSidW(nullptr, sid, nullptr, &name_len, nullptr, &domain_len, &use);
  std::wstring name(name_len, L'\0');
  std::wstring domain(domain_len, L'\0');
  if (name_len == 0 ||
      !LookupAccountSidW(nullptr, sid, name.data(), &name_len, domain.data(), &domain_len, &use)) {
    return Fail("hesap belirlenemedi: " + win::ErrorText(GetLastError()));
  }
  // On success the lengths no longer count the terminating nulls that the sizing call included, so
  // this trims them.
  name.resize(name_len);
  domain.resize(domain_len);
  return domain.empty() ? win::FromWide(name) : win::FromWide(domain) + "\\" + win::FromWide(name);
}

}  // namespace movra::platform
