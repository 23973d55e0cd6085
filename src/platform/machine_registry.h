// Reads of the machine-wide registry of Windows (HKEY_LOCAL_MACHINE). Other systems have none:
// there every call fails with "not supported".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace movra::platform {

// Access masks of RegOpenKeyEx.
inline constexpr uint32_t kRegQueryValue = 1;
inline constexpr uint32_t kRegEnumerateSubKeys = 8;

// Why a machine registry read failed. Carried by its errors (Error::As).
struct MachineRegistryFailure {
  enum class Step { kOpenKey, kListSubKeys } step = Step::kOpenKey;
};

// The names of every sub-key of HKEY_LOCAL_MACHINE\path, opened with access.
Result<std::vector<std::string>> MachineSubKeyNames(std::string_view path, uint32_t access);

// The REG_SZ values names of HKEY_LOCAL_MACHINE\path (opened for querying values), in the order
// asked. A value that is missing or of another type reads as empty text; only a key that cannot
// be opened is an error.
Result<std::vector<std::string>> MachineStringValues(std::string_view path,
                                                     const std::vector<std::string>& names);

}  // namespace movra::platform
