// UTF-8 <-> UTF-16 for the Windows API. Internal to the Windows platform code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace movra::platform::win {

// nullopt when s is not valid UTF-8.
std::optional<std::wstring> ToWide(std::string_view s);
// Unpaired surrogates become U+FFFD.
std::string FromWide(std::wstring_view w);
// The system's text for a Windows error code, without the trailing line break.
std::string ErrorText(unsigned long code);

}  // namespace movra::platform::win
