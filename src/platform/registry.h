// The registry of Windows: a per-user value deletion and the machine-wide key of a program's
// Apps & Features entry. Other systems have none: there the changes succeed and do nothing, and
// reading a machine key fails with "not supported".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace movra::platform {

// Which step of DeleteCurrentUserValue failed, and whether because the key or value was
// missing (Windows error 2). Carried by its errors (Error::As).
struct RegistryFailure {
  enum class Step { kOpenKey, kDeleteValue } step = Step::kOpenKey;
  bool not_found = false;
};

// Deletes the value name of the key HKEY_CURRENT_USER\key (opened for setting values).
Status DeleteCurrentUserValue(std::string_view key, std::string_view name);

// A REG_SZ (text) or REG_DWORD (number) value.
struct RegistryValue {
  std::string name;
  std::variant<std::string, uint32_t> data;
  bool operator==(const RegistryValue&) const = default;
};

// Creates HKEY_LOCAL_MACHINE\key (and its parents) when missing and sets values in it, in order.
// Needs an elevated process on Windows.
Status SetMachineValues(std::string_view key, const std::vector<RegistryValue>& values);
// Deletes HKEY_LOCAL_MACHINE\key with everything below it; a missing key is success.
Status DeleteMachineKey(std::string_view key);
// The REG_SZ and REG_DWORD values of HKEY_LOCAL_MACHINE\key in the registry's order (values of
// other types are left out).
Result<std::vector<RegistryValue>> MachineValues(std::string_view key);

}  // namespace movra::platform
