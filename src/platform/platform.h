// The one seam to the operating system. Components call these functions and never include
// system headers themselves. Each function documents what it does where the system lacks the
// facility.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace movra::platform {

// Puts the standard streams in the state the program expects: byte streams (Windows would
// otherwise turn "\n" into "\r\n"). On Windows, output streams without a handle of their own
// (a GUI program started from cmd or PowerShell) go to the parent's console when it has one;
// redirected ones stay as they are. Call once at the start of main.
void InitStdStreams();

// Lets go of a console InitStdStreams attached to, so that closing that window or Ctrl+C in it
// does not end a program that runs on in the notification area. Nothing happens elsewhere.
void ReleaseParentConsole();

// The program's arguments without its name, as UTF-8 (Windows reads its own command line).
std::vector<std::string> ProcessArgs(int argc, char** argv);

// Environment variables (UTF-8). Unset and empty are told apart.
std::optional<std::string> Getenv(std::string_view name);
Status Setenv(std::string_view name, std::string_view value);
Status Unsetenv(std::string_view name);

// The user's home folder (USERPROFILE on Windows, HOME or the password database elsewhere).
std::optional<std::string> HomeDir();
// The per-user configuration folder: the roaming application-data folder on Windows,
// $XDG_CONFIG_HOME or ~/.config elsewhere.
std::optional<std::string> UserConfigDir();
// The folder for temporary files (never empty).
std::string TempDir();
Result<std::string> WorkingDir();
Result<std::string> ExecutablePath();

// Administrator rights on Windows; root elsewhere.
bool IsElevated();

// Blocks until an interrupt (Ctrl+C) or termination request arrives or ctx ends. Requests are
// queued from the moment the subscription exists (up to two are kept), so none is lost between
// subscribing and waiting. While a subscription exists the process's default reaction (ending
// at once) is replaced; destroying it restores the default.
class InterruptSubscription {
 public:
  InterruptSubscription();
  ~InterruptSubscription();
  InterruptSubscription(const InterruptSubscription&) = delete;
  InterruptSubscription& operator=(const InterruptSubscription&) = delete;

  // True when a request arrived; false when ctx ended first.
  bool Wait(const Context& ctx);
  // Delivers a request the way the system does (a real SIGINT on POSIX, the console control
  // handler on Windows), for tests.
  static void RaiseForTest();
};

// Fills out from the system's cryptographically secure random source.
Status RandomBytes(std::span<uint8_t> out);

// Hands memory that the allocator keeps after a burst (freed, but held in its arenas) back to
// the system; glibc's malloc_trim on Linux, a compaction of the process heap on Windows, nothing
// where the allocator has no such call. Takes a few milliseconds at most; call it now and then
// from a background task, never on the query path.
void ReleaseFreeMemory();

// A calendar reading of t in the system's local time zone.
struct LocalTime {
  int year, month, day, hour, minute, second, microsecond;
};
LocalTime ToLocalTime(WallTime t);

// Opens path for appending (write-only, created with permission 0644 when missing).
Result<std::FILE*> OpenForAppend(const std::string& path);

// A modal message box with no owner window; returns the dialog's result code. Systems without
// message boxes return 0.
int ShowMessageBox(std::string_view title, std::string_view text, unsigned style);

}  // namespace movra::platform
