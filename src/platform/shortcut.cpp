/*
 * Builds the text of a desktop entry in memory. Each Exec argument is quoted by ExecArg, the
 * results are joined with blanks, and the joined line then passes through EscapeValue like the
 * other string values.
 */
#include "platform/shortcut.h"

#include <string>
#include <string_view>

namespace movra::platform {
namespace {

// The escapes of a string value.
std::string EscapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Only a leading blank needs the escape, since readers drop blanks after the equals sign:
        // " a b" becomes "\sa b".
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One argument of Exec: quoted when it holds a reserved character, "%" doubled (field codes).
std::string ExecArg(std::string_view a) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  // An empty argument is quoted too, or it would vanish from the line.
  const bool quote = a.empty() || a.find_first_of(kReserved) != std::string_view::npos;
  if (quote) {
    out += '"';
  }
  for (const char c : a) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      out += '\\';
    }
    if (c == '%') {
      out += '%';
    }
    out += c;
  }
  if (quote) {
    out += '"';
  }
  return out;
}

}  // namespace

std::string FormatDesktopEntry(const DesktopEntry& entry) {
  std::string exec;
  for (const std::string& a : entry.exec) {
    if (!exec.empty()) {
      exec += ' ';
    }
    exec += ExecArg(a);
  }
  std::string out = "[Desktop Entry]\nType=Application\nVersion=1.4\n";
  out += "Name=" + EscapeValue(entry.name) + "\n";
  if (!entry.comment.empty()) {
    out += "Comment=" + EscapeValue(entry.comment) + "\n";
  }
  // Backslashes are escaped twice, once for each layer: a\b is "a\\b" after ExecArg and "a\\\\b"
  // in the file.
  out += "Exec=" + EscapeValue(exec) + "\n";
  if (!entry.path.empty()) {
    out += "Path=" + EscapeValue(entry.path) + "\n";
  }
  if (!entry.icon.empty()) {
    out += "Icon=" + EscapeValue(entry.icon) + "\n";
  }
  out += "Terminal=false\n";
  // These skip EscapeValue, so the caller must pass values already escaped; a raw newline would
  // start another line of the entry.
  for (const auto& [key, value] : entry.extra) {
    out.append(key).append("=").append(value).append("\n");
  }
  return out;
}

}  // namespace movra::platform
