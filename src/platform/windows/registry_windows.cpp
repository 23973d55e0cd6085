#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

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

Status SetMachineValues(std::string_view key, const std::vector<RegistryValue>& values) {
  auto wkey = win::ToWide(key);
  if (!wkey) {
    return Fail(win::ErrorText(ERROR_INVALID_PARAMETER));
  }
  HKEY h = nullptr;
  if (LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, wkey->c_str(), 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &h, nullptr);
      rc != ERROR_SUCCESS) {
    return Fail(win::ErrorText(static_cast<DWORD>(rc)));
  }
  for (const RegistryValue& v : values) {
    auto wname = win::ToWide(v.name);
    if (!wname) {
      RegCloseKey(h);
      return Fail(v.name + ": " + win::ErrorText(ERROR_INVALID_PARAMETER));
    }
    LSTATUS rc = ERROR_SUCCESS;
    if (const auto* text = std::get_if<std::string>(&v.data)) {
      auto wtext = win::ToWide(*text);
      if (!wtext) {
        RegCloseKey(h);
        return Fail(v.name + ": " + win::ErrorText(ERROR_INVALID_PARAMETER));
      }
      rc = RegSetValueExW(h, wname->c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(wtext->c_str()),
                          static_cast<DWORD>((wtext->size() + 1) * sizeof(wchar_t)));
    } else {
      const DWORD number = std::get<uint32_t>(v.data);
      rc = RegSetValueExW(h, wname->c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                          sizeof number);
    }
    if (rc != ERROR_SUCCESS) {
      RegCloseKey(h);
      return Fail(v.name + ": " + win::ErrorText(static_cast<DWORD>(rc)));
    }
  }
  RegCloseKey(h);
  return Ok();
}

Status DeleteMachineKey(std::string_view key) {
  auto wkey = win::ToWide(key);
  if (!wkey || wkey->empty()) {
    return Fail(win::ErrorText(ERROR_INVALID_PARAMETER));
  }
  const LSTATUS rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, wkey->c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    return Fail(win::ErrorText(static_cast<DWORD>(rc)));
  }
  // RegDeleteTree empties the key; the key itself goes with RegDeleteKey.
  const LSTATUS del = RegDeleteKeyW(HKEY_LOCAL_MACHINE, wkey->c_str());
  if (del != ERROR_SUCCESS && del != ERROR_FILE_NOT_FOUND) {
    return Fail(win::ErrorText(static_cast<DWORD>(del)));
  }
  return Ok();
}

Result<std::vector<RegistryValue>> MachineValues(std::string_view key) {
  auto wkey = win::ToWide(key);
  if (!wkey) {
    return Fail(win::ErrorText(ERROR_INVALID_PARAMETER));
  }
  HKEY h = nullptr;
  if (LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wkey->c_str(), 0, KEY_QUERY_VALUE, &h);
      rc != ERROR_SUCCESS) {
    return Fail(win::ErrorText(static_cast<DWORD>(rc)));
  }
  std::vector<RegistryValue> out;
  for (DWORD i = 0;; ++i) {
    std::wstring name(16384, L'\0');
    DWORD name_len = static_cast<DWORD>(name.size());
    DWORD type = 0;
    std::vector<BYTE> data(65536);
    DWORD size = static_cast<DWORD>(data.size());
    const LSTATUS rc =
        RegEnumValueW(h, i, name.data(), &name_len, nullptr, &type, data.data(), &size);
    if (rc == ERROR_NO_MORE_ITEMS) {
      break;
    }
    if (rc != ERROR_SUCCESS) {
      RegCloseKey(h);
      return Fail(win::ErrorText(static_cast<DWORD>(rc)));
    }
    name.resize(name_len);
    if (type == REG_DWORD && size == sizeof(DWORD)) {
      DWORD number = 0;
      std::memcpy(&number, data.data(), sizeof number);
      out.push_back({win::FromWide(name), static_cast<uint32_t>(number)});
    } else if (type == REG_SZ) {
      std::wstring text(size / sizeof(wchar_t), L'\0');
      std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') {
        text.pop_back();
      }
      out.push_back({win::FromWide(name), win::FromWide(text)});
    }
  }
  RegCloseKey(h);
  return out;
}

}  // namespace movra::platform
