/*
 * Relaunches the program elevated through the shell's "runas" verb. RelaunchArgs validates and
 * trims the paths, builds the parameter string, rejects text that cannot be passed on, and lets
 * shellOutcome translate the result.
 */
#include <chrono>
#include <string>

#include "base/format.h"
#include "base/unicode.h"
#include "elevate/elevate.h"
#include "platform/path.h"
#include "platform/shell.h"

namespace movra::elevate {
namespace {

constexpr int kShowNormal = 1;

// The UTF-16 conversion of the system call fails only for text holding a zero character.
Status Convertible(std::string_view text, std::string_view message) {
  if (text.find('\0') != std::string_view::npos) {
    return Fail(Errorf(message, Error("invalid argument")));
  }
  return Ok();
}

}  // namespace

Status RelaunchArgs(std::string_view exe_path, std::string_view data_dir,
                    const std::vector<std::string>& extra) {
  if (Status s = validatePaths(exe_path, data_dir); !s) {
    return s;
  }
  const std::string exe(unicode::TrimSpace(exe_path));
  const std::string params =
      relaunchCommandLine(unicode::TrimSpace(data_dir), std::chrono::seconds(10), extra);
  // The new copy starts in the executable's own directory, not in the caller's current one.
  const std::string dir = path::Dir(exe);
  // The pairs only view exe, params and dir, which outlive the loop. Each has its own message, so
  // the error names the part that failed.
  for (const auto& [text, message] : {
           std::pair<std::string_view, std::string_view>{"runas",
                                                         "yükseltme fiili hazırlanamadı: %w"},
           {exe, "uygulama yolu hazırlanamadı: %w"},
           {params, "başlatma parametreleri hazırlanamadı: %w"},
           {dir, "çalışma dizini hazırlanamadı: %w"},
       }) {
    if (Status s = Convertible(text, message); !s) {
      return s;
    }
  }
  const platform::ShellExecuteResult r =
      platform::ShellExecuteVerb("runas", exe, params, dir, kShowNormal);
  return shellOutcome(r.code, r.last_error, r.error_text);
}

}  // namespace movra::elevate
