// Path text in the system's own form, handled lexically (no file system access except Abs).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace movra::path {

enum class Style { kPosix, kWindows };

// The style of the system the program runs on.
Style NativeStyle();

// Shortest equivalent path: repeated separators and "." elements removed, ".." resolved
// lexically, no trailing separator (except a root). Windows style turns "/" into "\" and
// keeps the volume ("C:", "\\server\share"). An empty path cleans to ".".
std::string Clean(std::string_view p, Style style = NativeStyle());
std::string Join(std::string_view a, std::string_view b, Style style = NativeStyle());
bool IsAbs(std::string_view p, Style style = NativeStyle());
// Directory part (Clean of everything before the last separator).
std::string Dir(std::string_view p, Style style = NativeStyle());
// A file-system path from UTF-8 text (on Windows the text is not taken in the ANSI code page).
inline std::filesystem::path ToFs(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string FromFs(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The absolute, cleaned form of p, against the working directory.
Result<std::string> Abs(std::string_view p);

}  // namespace movra::path
