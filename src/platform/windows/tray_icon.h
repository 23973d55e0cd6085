// Turning .ico file bytes into an icon handle. Internal to the Windows platform code.
#pragma once

#include <windows.h>

#include <string_view>

namespace movra::platform::win {

// The image of ico that suits an icon of cx by cy pixels, as the shell would pick it from a
// resource; nullptr when ico is not a well-formed .ico file. The caller destroys the icon.
HICON IconFromIco(std::string_view ico, int cx, int cy);

}  // namespace movra::platform::win
