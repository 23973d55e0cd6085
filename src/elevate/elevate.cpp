/*
 * Builds the command that starts an elevated second copy of the program and turns the launch
 * result into a Status. Two routes carry the same parameters: relaunchCommandLine joins them into
 * one quoted string for ShellExecute, whose result goes through shellOutcome, while pkexecArgs
 * keeps them as separate arguments for relaunchWithPkexec. Both routes depend on validatePaths
 * passing before they launch. Relaunch is RelaunchArgs with no extra arguments.
 */
#include "elevate/elevate.h"

#include <chrono>
#include <string>

#include "base/format.h"
#include "base/unicode.h"
#include "platform/shell.h"

namespace movra::elevate {
namespace {

constexpr Duration kWait = std::chrono::seconds(10);

// The variables a graphical program run by root needs to reach the user's session.
constexpr std::string_view kDesktopVars[] = {
    "DISPLAY",
    "XAUTHORITY",
    "WAYLAND_DISPLAY",
    "XDG_RUNTIME_DIR",
    "DBUS_SESSION_BUS_ADDRESS",
    "XDG_CURRENT_DESKTOP",
    "LANG",
};

}  // namespace

const Error& ErrCancelled() {
  // Allocated once and never deleted, so the returned reference stays valid even while other
  // static objects are being destroyed.
  static const Error* const kErr = new Error("yönetici izni iptal edildi");
  return *kErr;
}

std::string relaunchCommandLine(std::string_view data_dir, Duration wait,
                                const std::vector<std::string>& extra) {
  // Zero and negative waits fall back too: Duration(0) yields "--wait-for-lock 10s".
  if (wait < Duration(1)) {
    wait = kWait;
  }
  std::string out = "--wait-for-lock " + platform::QuoteWindowsArg(FormatDuration(wait)) +
                    " --data-dir " + platform::QuoteWindowsArg(data_dir);
  for (const std::string& a : extra) {
    out.append(" ").append(platform::QuoteWindowsArg(a));
  }
  return out;
}

Status validatePaths(std::string_view exe_path, std::string_view data_dir) {
  if (unicode::TrimSpace(exe_path).empty()) {
    return Fail("çalıştırılabilir dosya yolu belirlenemedi");
  }
  if (unicode::TrimSpace(data_dir).empty()) {
    return Fail("veri dizini belirlenemedi");
  }
  return Ok();
}

Status shellOutcome(intptr_t code, uint32_t last_error, std::string_view error_text) {
  // The code alone decides success; a nonzero last_error beside code 42 is ignored.
  if (code > 32) {
    return Ok();
  }
  // Tested before the general branch so that callers can recognise a declined prompt with
  // Is(ErrCancelled()).
  if (last_error == 1223) {
    return Fail(ErrCancelled());
  }
  if (last_error != 0) {
    return Fail(Errorf("yönetici olarak yeniden başlatılamadı: %w",
                       Error(error_text.empty() ? Sprintf("Windows error %d", last_error)
                                                : std::string(error_text))));
  }
  return Fail(Sprintf("yönetici olarak yeniden başlatılamadı (ShellExecute kodu %d)", code));
}

std::vector<std::string> pkexecArgs(std::string_view exe_path, std::string_view data_dir,
                                    const std::vector<std::string>& extra, const Getenv& getenv) {
  // pkexec starts its program with a minimal environment, so env comes first to put the desktop
  // variables back. It reads NAME=value arguments up to the first one without "=", which makes the
  // executable path the command to run.
  std::vector<std::string> args = {"/usr/bin/env"};
  for (const std::string_view name : kDesktopVars) {
    // A variable that is set but empty is left out, just like an unset one.
    if (auto v = getenv(name); v && !v->empty()) {
      args.push_back(std::string(name) + "=" + *v);
    }
  }
  args.emplace_back(unicode::TrimSpace(exe_path));
  // These stay unquoted because each element reaches the program as one argument, spaces included.
  for (std::string a : {std::string("--wait-for-lock"), FormatDuration(kWait),
                        std::string("--data-dir"), std::string(unicode::TrimSpace(data_dir))}) {
    args.push_back(std::move(a));
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

Status relaunchWithPkexec(const std::optional<std::string>& pkexec, const Launcher& launch,
                          std::string_view exe_path, std::string_view data_dir,
                          const std::vector<std::string>& extra, const Getenv& getenv) {
  if (Status s = validatePaths(exe_path, data_dir); !s) {
    return s;
  }
  if (!pkexec) {
    return Fail(
        "yönetici olarak yeniden başlatılamadı: pkexec bulunamadı (policykit-1 paketini kurun "
        "veya uygulamayı root olarak başlatın)");
  }
  if (Status s = launch(*pkexec, pkexecArgs(exe_path, data_dir, extra, getenv)); !s) {
    return Fail(Errorf("yönetici olarak yeniden başlatılamadı: %w", s.error()));
  }
  return Ok();
}

Status Relaunch(std::string_view exe_path, std::string_view data_dir) {
  return RelaunchArgs(exe_path, data_dir, {});
}

}  // namespace movra::elevate
