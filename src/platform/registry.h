// The per-user registry of Windows. Other systems have none: there every call succeeds and
// does nothing.
#pragma once

#include <string_view>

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

}  // namespace movra::platform
