#include <string>

#include "platform/files.h"
#include "platform/shortcut.h"

namespace movra::platform {

Status CreateShortcut(const std::string& shortcut_path, const std::string& target,
                      const std::string& working_dir) {
  DesktopEntry entry;
  entry.name = "MovraDNS";
  entry.comment = "Yerel DNS vekil sunucusu";
  entry.exec = {target};
  entry.path = working_dir;
  // The icon theme's name: an executable is not an image here.
  entry.icon = "movradns";
  entry.extra = {{"Categories", "Network;"}};
  return files::WriteAtomic(shortcut_path, FormatDesktopEntry(entry), ".movradns-shortcut-*.tmp",
                            0644);
}

}  // namespace movra::platform
