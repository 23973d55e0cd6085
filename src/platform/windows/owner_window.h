// The window that owns the program's system prompts (the elevation consent): the tray's hidden
// window while its message loop runs. Without a visible owner in the foreground, Windows shows
// such a prompt only as a flashing taskbar button. Internal to the Windows platform code.
#pragma once

#include <windows.h>

namespace movra::platform::win {

// The owner window, or nullptr while there is none. Any thread.
HWND OwnerWindow();

// Asks the owner window's thread to bring it to the foreground and waits (at most a second);
// false when there is no owner or Windows kept another window in front. Any thread but the
// owner's.
bool ForegroundOwner();

}  // namespace movra::platform::win
