// Shortcuts in the desktop's start menu: shell links (.lnk) through the "WScript.Shell"
// automation object on Windows, freedesktop .desktop entries elsewhere.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace movra::platform {

// Creates or overwrites the shortcut at shortcut_path that starts target in working_dir, with
// the target's first icon and the description "MovraDNS". All paths absolute; the shortcut's
// folder must exist. Windows errors are the Turkish sentences of each COM step ("COM
// başlatılamadı: ...", "kısayol kaydedilemedi: ...").
Status CreateShortcut(const std::string& shortcut_path, const std::string& target,
                      const std::string& working_dir);

// A freedesktop desktop entry of type Application.
struct DesktopEntry {
  std::string name;
  std::string comment;
  std::vector<std::string> exec;  // the program and its arguments, each quoted as needed
  std::string path;               // working directory; left out when empty
  std::string icon;               // left out when empty
  std::vector<std::pair<std::string, std::string>> extra;  // further keys, written as given
};

// The entry's text, with every value escaped as the desktop entry format requires.
std::string FormatDesktopEntry(const DesktopEntry& entry);

}  // namespace movra::platform
