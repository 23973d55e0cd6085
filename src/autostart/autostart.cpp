/*
 * Registers and removes the program's log-on start in two independent ways: a Windows scheduled
 * task driven through schtasks.exe, and an XDG desktop entry in a config folder. The task
 * functions get their runner and elevation flag from the caller, so they decide without asking the
 * system themselves. Disabling something that isn't there counts as success on both routes, as
 * does a missing legacy Run value. Failures carry a Turkish message, with the underlying error
 * wrapped where one is passed on.
 */
#include "autostart/autostart.h"

#include <string>

#include "base/format.h"
#include "base/unicode.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/shortcut.h"

namespace movra::autostart {
namespace {

constexpr std::string_view kTaskName = "MovraDNS";

Status RunSchtasks(const Context& ctx, winnet::Runner& run, const std::vector<std::string>& args) {
  winnet::RunResult r = run.Run(ctx, "schtasks.exe", args);
  if (r.error) {
    return Fail(*r.error);
  }
  return Ok();
}

}  // namespace

const Error& ErrNeedsElevation() {
  // Allocated once and kept for the life of the process, so the reference stays valid during
  // static destruction.
  static const Error* const kErr = new Error("otomatik başlatma için yönetici izni gerekir");
  return *kErr;
}

std::string Command(std::string_view exe_path, const std::vector<std::string>& args) {
  std::string out = platform::QuoteWindowsArg(exe_path);
  for (const std::string& a : args) {
    out.append(" ").append(a);
  }
  return out;
}

Status validateExePath(std::string_view exe_path) {
  exe_path = unicode::TrimSpace(exe_path);
  if (exe_path.empty()) {
    return Fail("çalıştırılabilir dosya yolu boş olamaz");
  }
  // Either separator will do: "./movradns" passes, the bare name "MovraDNS.exe" doesn't.
  if (exe_path.find_first_of("\\/") == std::string_view::npos) {
    return Fail(Sprintf("geçersiz çalıştırılabilir dosya yolu: %q", exe_path));
  }
  return Ok();
}

Status enableWith(const Context& ctx, winnet::Runner& run, bool elevated, std::string_view exe_path,
                  const std::vector<std::string>& args) {
  if (!elevated) {
    return Fail(ErrNeedsElevation());
  }
  // /F replaces a task of the same name without asking, so enabling again updates the command
  // line.
  if (Status s = RunSchtasks(ctx, run,
                             {"/Create", "/TN", std::string(kTaskName), "/TR",
                              Command(exe_path, args), "/SC", "ONLOGON", "/RL", "HIGHEST", "/F"});
      !s) {
    return Fail(Errorf("zamanlanmış görev oluşturulamadı: %w", s.error()));
  }
  return Ok();
}

Status disableWith(const Context& ctx, winnet::Runner& run, bool elevated) {
  // The query goes first so that a user without elevation gets success, not an elevation error,
  // when no task exists.
  if (!RunSchtasks(ctx, run, {"/Query", "/TN", std::string(kTaskName)})) {
    return Ok();  // no task: nothing to delete
  }
  if (Status s = RunSchtasks(ctx, run, {"/Delete", "/TN", std::string(kTaskName), "/F"}); !s) {
    // Without elevation a failed delete is reported as missing rights; with it, the runner's own
    // error is kept.
    if (!elevated) {
      return Fail(ErrNeedsElevation());
    }
    return Fail(Errorf("zamanlanmış görev silinemedi: %w", s.error()));
  }
  return Ok();
}

Status disableLegacyRegistry() {
  const Status s = platform::DeleteCurrentUserValue(
      "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "MovraDNS");
  if (s) {
    return Ok();
  }
  const auto* failure = s.error().As<platform::RegistryFailure>();
  // not_found is tested before the step, so something missing at any step is success.
  if (failure != nullptr && failure->not_found) {
    return Ok();
  }
  if (failure != nullptr && failure->step == platform::RegistryFailure::Step::kDeleteValue) {
    return Fail(Errorf("eski başlangıç kaydı silinemedi: %w", s.error()));
  }
  return Fail(Errorf("eski başlangıç kayıt anahtarı açılamadı: %w", s.error()));
}

std::string xdgEntryPath(std::string_view config_dir) {
  return path::Join(path::Join(config_dir, "autostart"), "movradns.desktop");
}

Status enableXdg(std::string_view config_dir, std::string_view exe_path,
                 const std::vector<std::string>& args) {
  // Both checks come before the first disk write, so a rejected call leaves no folder behind.
  if (Status s = validateExePath(exe_path); !s) {
    return s;
  }
  if (unicode::TrimSpace(config_dir).empty()) {
    return Fail("otomatik başlatma dizini bulunamadı");
  }
  const std::string entry_path = xdgEntryPath(config_dir);
  if (Status s = platform::MkdirAll(path::Dir(entry_path), 0755); !s) {
    return Fail(Errorf("otomatik başlatma kaydı oluşturulamadı: %w", s.error()));
  }
  platform::DesktopEntry entry;
  entry.name = "MovraDNS";
  entry.comment = "Yerel DNS vekil sunucusu";
  // Path and arguments stay separate items here; FormatDesktopEntry does the quoting, so a path
  // with a space comes out quoted in the Exec line.
  entry.exec.emplace_back(unicode::TrimSpace(exe_path));
  entry.exec.insert(entry.exec.end(), args.begin(), args.end());
  entry.extra = {{"X-GNOME-Autostart-enabled", "true"}};
  if (Status s = files::WriteAtomic(entry_path, platform::FormatDesktopEntry(entry),
                                    ".movradns-autostart-*.tmp", 0644);
      !s) {
    return Fail(Errorf("otomatik başlatma kaydı oluşturulamadı: %w", s.error()));
  }
  return Ok();
}

Status disableXdg(std::string_view config_dir) {
  // Without a config folder enabling fails, but disabling has nothing to remove.
  if (unicode::TrimSpace(config_dir).empty()) {
    return Ok();
  }
  const Status s = platform::Remove(xdgEntryPath(config_dir));
  if (!s) {
    const platform::SystemErrorInfo* sys = platform::SystemErrorOf(s.error());
    if (sys != nullptr && sys->condition == platform::ErrorCondition::kNotExist) {
      return Ok();
    }
    return Fail(Errorf("otomatik başlatma kaydı silinemedi: %w", s.error()));
  }
  return Ok();
}

}  // namespace movra::autostart
