#include "autostart/autostart.h"
#include "platform/platform.h"

namespace movra::autostart {

// Log-on start belongs to the user's desktop session here: no administrator rights needed.
Status Enable(std::string_view exe_path, const std::vector<std::string>& args) {
  return enableXdg(platform::UserConfigDir().value_or(""), exe_path, args);
}

Status Disable() { return disableXdg(platform::UserConfigDir().value_or("")); }

}  // namespace movra::autostart
