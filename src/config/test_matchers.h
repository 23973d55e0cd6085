// Matchers shared by the configuration tests.
#pragma once

#include <gmock/gmock.h>

#include <string>
#include <string_view>

namespace movra::config {

// prefix + "_" + 12 lower-case hexadecimal digits, as NewID makes them. (GoogleTest's regular
// expressions on Windows have no character classes, so this is spelled out.)
MATCHER_P(IsNewID, prefix, "is " + std::string(prefix) + "_ and 12 lower-case hex digits") {
  const std::string_view id = arg;
  const std::string head = std::string(prefix) + "_";
  if (!id.starts_with(head) || id.size() != head.size() + 12) {
    return false;
  }
  return id.find_first_not_of("0123456789abcdef", head.size()) == std::string_view::npos;
}

}  // namespace movra::config
