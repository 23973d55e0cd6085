/*
 * Shows message boxes through the platform layer; the named helpers pass a fixed style to show and
 * drop its result, except WarnConfirm.
 */
#include "winmsg/winmsg.h"

#include "platform/platform.h"

namespace movra::winmsg {

int show(std::string_view title, std::string_view text, unsigned style) {
  return platform::ShowMessageBox(title, text, style);
}

void Error(std::string_view title, std::string_view text) { show(title, text, kStyleError); }
void Warning(std::string_view title, std::string_view text) { show(title, text, kStyleWarning); }
void Info(std::string_view title, std::string_view text) { show(title, text, kStyleInfo); }
bool WarnConfirm(std::string_view title, std::string_view text) {
  // A box that could not be shown gives 0, which counts as "No".
  return show(title, text, kStyleWarnYesNo) == kResultYes;
}

}  // namespace movra::winmsg
