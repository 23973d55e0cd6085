/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into readable text. Both
 * conversions call the system function twice, first without a buffer to measure, then to fill a
 * string of exactly that size. Malformed UTF-8 is refused, whereas a failed conversion from UTF-16
 * gives an empty string.
 */
#include "platform/windows/wide.h"

#include <windows.h>

namespace movra::platform::win {

std::optional<std::wstring> ToWide(std::string_view s) {
  // The system function reports failure for a length of zero, so without this branch empty input
  // would come back as nullopt.
  if (s.empty()) {
    return std::wstring();
  }
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                    static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) {
    return std::nullopt;
  }
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(),
                      n);
  return w;
}

std::string FromWide(std::wstring_view w) {
  if (w.empty()) {
    return {};
  }
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) {
    return {};
  }
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::string ErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    text = FromWide(std::wstring_view(buf, n));
    LocalFree(buf);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  // A code without a system message still yields text, in the form "Windows error 12345".
  if (text.empty()) {
    text = "Windows error " + std::to_string(code);
  }
  return text;
}

}  // namespace movra::platform::win
