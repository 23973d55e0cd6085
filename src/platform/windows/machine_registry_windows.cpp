/*
 * Reads subkey names and string values below HKEY_LOCAL_MACHINE. Both public functions open the
 * key through OpenKey, collect UTF-8 strings and close the key again on each way out. Errors carry
 * the step that failed, but an unreadable single value only yields an empty string.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "platform/machine_registry.h"
#include "platform/windows/wide.h"

namespace movra::platform {
namespace {

Error RegError(MachineRegistryFailure::Step step, LSTATUS code) {
  return Error::WithDetail(win::ErrorText(static_cast<DWORD>(code)), MachineRegistryFailure{step});
}

// On success the caller owns the key and has to close it with RegCloseKey.
Result<HKEY> OpenKey(std::string_view path, uint32_t access) {
  auto wpath = win::ToWide(path);
  if (!wpath) {
    return Fail(RegError(MachineRegistryFailure::Step::kOpenKey, ERROR_INVALID_PARAMETER));
  }
  HKEY h = nullptr;
  if (LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wpath->c_str(), 0, access, &h);
      rc != ERROR_SUCCESS) {
    return Fail(RegError(MachineRegistryFailure::Step::kOpenKey, rc));
  }
  return h;
}

std::string ReadString(HKEY h, const std::string& name) {
  auto wname = win::ToWide(name);
  if (!wname) {
    return {};
  }
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(h, wname->c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return {};
  }
  // The size is in bytes and may include the ending NUL. "abc" stored with it reports 8 bytes, so
  // the buffer gets 5 characters; the second call sets the size to 8 again, leaving 4 characters
  // before the NUL is stripped.
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  if (RegQueryValueExW(h, wname->c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                       &size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return {};
  }
  buf.resize(size / sizeof(wchar_t));
  // Registry strings may be stored with no ending NUL, one or several.
  while (!buf.empty() && buf.back() == L'\0') {
    buf.pop_back();
  }
  return win::FromWide(buf);
}

}  // namespace

Result<std::vector<std::string>> MachineSubKeyNames(std::string_view path, uint32_t access) {
  auto h = OpenKey(path, access);
  if (!h) {
    return Fail(h.error());
  }
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    // Set anew each round, because the call replaces the capacity with the length of the name. Key
    // names have at most 255 characters, so 256 leaves room for the NUL.
    DWORD len = 256;
    const LSTATUS rc = RegEnumKeyExW(*h, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) {
      break;
    }
    if (rc != ERROR_SUCCESS) {
      RegCloseKey(*h);
      return Fail(RegError(MachineRegistryFailure::Step::kListSubKeys, rc));
    }
    names.push_back(win::FromWide(std::wstring_view(name, len)));
  }
  RegCloseKey(*h);
  return names;
}

Result<std::vector<std::string>> MachineStringValues(std::string_view path,
                                                     const std::vector<std::string>& names) {
  auto h = OpenKey(path, KEY_QUERY_VALUE);
  if (!h) {
    return Fail(h.error());
  }
  std::vector<std::string> values;
  values.reserve(names.size());
  for (const auto& n : names) {
    // One entry per name, in the same order, so callers can match them by index.
    values.push_back(ReadString(*h, n));
  }
  RegCloseKey(*h);
  return values;
}

}  // namespace movra::platform
