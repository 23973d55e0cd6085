/*
 * Quotes one argument for a Windows command line: a first pass finds out which characters occur,
 * and a second adds escapes only if needed.
 */
#include "platform/shell.h"

#include <string>

namespace movra::platform {

std::string QuoteWindowsArg(std::string_view s) {
  if (s.empty()) {
    return "\"\"";
  }
  bool needs_backslash = false;
  bool has_space = false;
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      needs_backslash = true;
    } else if (c == ' ' || c == '\t') {
      has_space = true;
    }
  }
  if (!needs_backslash && !has_space) {
    return std::string(s);
  }
  std::string out;
  if (!needs_backslash) {
    out.append("\"").append(s).append("\"");
    return out;
  }
  if (has_space) {
    out.push_back('"');
  }
  size_t slashes = 0;
  for (const char c : s) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // The run itself is already copied, so a\" gains two more backslashes and becomes a\\\".
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out.push_back(c);
  }
  if (has_space) {
    // Doubling a trailing run keeps it from escaping the closing quote.
    out.append(slashes, '\\');
    out.push_back('"');
  }
  return out;
}

}  // namespace movra::platform
