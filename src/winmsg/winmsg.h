// Message boxes for the process's own start-up and stop dialogs.
#pragma once

#include <string_view>

namespace movra::winmsg {

inline constexpr unsigned kStyleError = 0x10;
inline constexpr unsigned kStyleWarning = 0x30;
inline constexpr unsigned kStyleInfo = 0x40;
inline constexpr unsigned kStyleWarnYesNo = 0x34;
inline constexpr int kResultYes = 6;

// The dialog's result code; 0 when no box could be shown.
int show(std::string_view title, std::string_view text, unsigned style);
void Error(std::string_view title, std::string_view text);
void Warning(std::string_view title, std::string_view text);
void Info(std::string_view title, std::string_view text);
// True when the user answered "Yes".
bool WarnConfirm(std::string_view title, std::string_view text);

}  // namespace movra::winmsg
