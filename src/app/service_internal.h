// Small helpers shared by the service's operations.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace movra::app::internal {

// With err reading "disk full", the message is "yapılandırma kaydedilemedi: disk full".
inline Error saveError(const Error& err) { return Errorf("yapılandırma kaydedilemedi: %w", err); }

// Puts the separator before an item once out holds text: {"a", "b"} gives "a, b", an empty list
// "".
inline std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) {
      out += ", ";
    }
    out += item;
  }
  return out;
}

}  // namespace movra::app::internal
