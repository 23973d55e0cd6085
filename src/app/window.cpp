#include "app/window.h"

#include <initializer_list>
#include <utility>

#include "base/format.h"
#include "platform/detached.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace movra::app {
namespace {

// A failed Stat counts as absent, so a candidate that cannot be examined is passed over like a
// missing one.
bool ExistsNotDir(const std::string& p) {
  Result<platform::EntryInfo> info = platform::Stat(p);
  return info && info->type != platform::EntryType::kDirectory;
}

std::string JoinAll(std::string base, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    base = path::Join(base, part);
  }
  return base;
}

}  // namespace

std::vector<std::string> appWindowArgs(std::string_view url, std::string_view profile_dir) {
  return {
      "--app=" + std::string(url),
      "--window-size=1440,920",
      "--user-data-dir=" + std::string(profile_dir),
      "--no-first-run",
      "--no-default-browser-check",
  };
}

std::string findChromiumBrowser(const Getenv& getenv) {
  // Folders form the outer loop, so Chrome under the first folder wins over Edge under the last.
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
    const std::optional<std::string> root = getenv(var);
    if (!root || root->empty()) {
      continue;
    }
    for (const std::string& candidate :
         {JoinAll(*root, {"Microsoft", "Edge", "Application", "msedge.exe"}),
          JoinAll(*root, {"Google", "Chrome", "Application", "chrome.exe"})}) {
      if (ExistsNotDir(candidate)) {
        return candidate;
      }
    }
  }
  return "";
}

std::string findChromiumOnPath(const PathLookup& look_path) {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "microsoft-edge"}) {
    // An empty path counts as not found, because the caller reads an empty result as no browser.
    if (std::optional<std::string> found = look_path(name); found && !found->empty()) {
      return *found;
    }
  }
  return "";
}

WindowSystem windowsWindowSystem(Getenv getenv) {
  // The lookup moves into the closure, which then owns it; the search runs at each find_browser
  // call, not here.
  return WindowSystem{
      [getenv = std::move(getenv)] { return findChromiumBrowser(getenv); },
      [](std::string_view url) {
        return Command{"rundll32", {"url.dll,FileProtocolHandler", std::string(url)}};
      },
  };
}

WindowSystem linuxWindowSystem(PathLookup look_path) {
  return WindowSystem{
      [look_path = std::move(look_path)] { return findChromiumOnPath(look_path); },
      [](std::string_view url) {
        return Command{"xdg-open", {std::string(url)}};
      },
  };
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  return platform::SpawnDetached(program, args);
}

Status openAppWindowWith(const WindowSystem& sys, const Starter& start, std::string_view url,
                         std::string_view data_dir, const LineLog& log) {
  const auto launch = [&](const std::string& program, const std::vector<std::string>& args) {
    if (sys.start_unelevated) {
      Status st = sys.start_unelevated(program, args);
      if (st) {
        return st;
      }
      if (log) {
        log(Sprintf("Kontrol paneli yükseltilmemiş başlatılamadı; doğrudan başlatılıyor: %v",
                    st.error()));
      }
    }
    return start(program, args);
  };
  if (const std::string browser = sys.find_browser(); !browser.empty()) {
    const std::string profile = path::Join(data_dir, kUIProfileDirName);
    (void)platform::MkdirAll(profile, 0755);  // the browser makes do without it
    if (launch(browser, appWindowArgs(url, profile))) {
      return Ok();
    }
  }
  const Command fallback = sys.default_open(url);
  return launch(fallback.program, fallback.args);
}

Status openAppWindow(std::string_view url, std::string_view data_dir) {
  return openAppWindowWith(systemWindowSystem(), startDetached, url, data_dir, {});
}

}  // namespace movra::app
