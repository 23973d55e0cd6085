/*
 * Deletes one named value under HKEY_CURRENT_USER and reports which step failed, together with a
 * flag for "not found".
 */
#include <windows.h>

#include <string>

#include "platform/registry.h"
#include "platform/windows/wide.h"

namespace movra::platform {
namespace {

Error RegError(RegistryFailure::Step step, LSTATUS code) {
  // An absent key and an absent value both set the flag, so a caller can tell "nothing to delete"
  // from a real failure.
  return Error::WithDetail(win::ErrorText(static_cast<DWORD>(code)),
                           RegistryFailure{step, code == ERROR_FILE_NOT_FOUND});
}

}  // namespace

Status DeleteCurrentUserValue(std::string_view key, std::string_view name) {
  auto wkey = win::ToWide(key);
  auto wname = win::ToWide(name);
  if (!wkey || !wname) {
    return Fail(RegError(RegistryFailure::Step::kOpenKey, ERROR_INVALID_PARAMETER));
  }
  HKEY h = nullptr;
  if (LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, wkey->c_str(), 0, KEY_SET_VALUE, &h);
      rc != ERROR_SUCCESS) {
    return Fail(RegError(RegistryFailure::Step::kOpenKey, rc));
  }
  const LSTATUS rc = RegDeleteValueW(h, wname->c_str());
  // The handle is closed before rc is examined, so neither outcome leaks it.
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS) {
    return Fail(RegError(RegistryFailure::Step::kDeleteValue, rc));
  }
  return Ok();
}

}  // namespace movra::platform
