#include <windows.h>
// After windows.h:
#include <bcrypt.h>
#include <shellapi.h>
#include <shlobj.h>
// The C runtime:
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/path.h"
#include "platform/platform.h"
#include "platform/windows/console_rules.h"
#include "platform/windows/wide.h"

namespace movra {
namespace path {

Style NativeStyle() { return Style::kWindows; }

Result<std::string> Abs(std::string_view p) {
  if (p.empty()) {
    return Abs(".");
  }
  auto w = platform::win::ToWide(p);
  if (!w) {
    return Fail("abs: invalid UTF-8 path");
  }
  // With no buffer the call returns the size including the NUL, and with one the length without
  // it. For "C:\a" that is 5 and then 4, hence the resize below.
  DWORD n = GetFullPathNameW(w->c_str(), 0, nullptr, nullptr);
  if (n == 0) {
    return Fail("abs " + std::string(p) + ": " + platform::win::ErrorText(GetLastError()));
  }
  std::wstring buf(n, L'\0');
  n = GetFullPathNameW(w->c_str(), n, buf.data(), nullptr);
  if (n == 0) {
    return Fail("abs " + std::string(p) + ": " + platform::win::ErrorText(GetLastError()));
  }
  buf.resize(n);
  return Clean(platform::win::FromWide(buf));
}

}  // namespace path

namespace platform {

std::optional<std::string> Getenv(std::string_view name) {
  auto wname = win::ToWide(name);
  if (!wname) {
    return std::nullopt;
  }
  // A result of 0 stands for both a missing and an empty variable. Clearing the last error first
  // keeps an old code from making an empty one look missing.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname->c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
      return std::nullopt;
    }
    return std::string();
  }
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname->c_str(), buf.data(), n);
  buf.resize(n);
  return win::FromWide(buf);
}

Status Setenv(std::string_view name, std::string_view value) {
  auto wname = win::ToWide(name);
  auto wvalue = win::ToWide(value);
  if (!wname || !wvalue) {
    return Fail("setenv: invalid UTF-8");
  }
  if (!SetEnvironmentVariableW(wname->c_str(), wvalue->c_str())) {
    return Fail("setenv: " + win::ErrorText(GetLastError()));
  }
  return Ok();
}

Status Unsetenv(std::string_view name) {
  auto wname = win::ToWide(name);
  if (!wname) {
    return Fail("unsetenv: invalid UTF-8");
  }
  // A null value deletes the variable. One that is already absent counts as success.
  if (!SetEnvironmentVariableW(wname->c_str(), nullptr) &&
      GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return Fail("unsetenv: " + win::ErrorText(GetLastError()));
  }
  return Ok();
}

namespace {

std::optional<std::string> KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  std::optional<std::string> result;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p)) && p != nullptr) {
    result = win::FromWide(p);
  }
  // The buffer has to be released whether or not the call succeeded; a null pointer is allowed.
  CoTaskMemFree(p);
  if (result && result->empty()) {
    result.reset();
  }
  return result;
}

}  // namespace

std::optional<std::string> HomeDir() {
  // The environment comes first here, so a changed USERPROFILE takes effect; UserConfigDir asks
  // the system first and the environment second.
  if (auto profile = Getenv("USERPROFILE"); profile && !profile->empty()) {
    return profile;
  }
  return KnownFolder(FOLDERID_Profile);
}

std::optional<std::string> UserConfigDir() {
  if (auto dir = KnownFolder(FOLDERID_RoamingAppData)) {
    return dir;
  }
  if (auto appdata = Getenv("APPDATA"); appdata && !appdata->empty()) {
    return appdata;
  }
  return std::nullopt;
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  // A result beyond the buffer is the size that would be needed, with no path written, so it is
  // treated like a failure.
  std::string dir = n > 0 && n <= MAX_PATH + 1 ? win::FromWide(std::wstring_view(buf, n)) : "";
  // Trailing separators go, but three characters stay so that "C:\" remains a root: "C:\Temp\"
  // becomes "C:\Temp".
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) {
    dir.pop_back();
  }
  return dir.empty() ? "C:\\Windows\\Temp" : dir;
}

Result<std::string> WorkingDir() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) {
    return Fail("getwd: " + win::ErrorText(GetLastError()));
  }
  std::wstring buf(n, L'\0');
  n = GetCurrentDirectoryW(n, buf.data());
  if (n == 0) {
    return Fail("getwd: " + win::ErrorText(GetLastError()));
  }
  buf.resize(n);
  return win::FromWide(buf);
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      return Fail("executable path: " + win::ErrorText(GetLastError()));
    }
    // A full buffer means that the path was cut off. The size doubles from 260 to 520, 1040 and so
    // on until there is room to spare.
    if (n < buf.size()) {
      buf.resize(n);
      return win::FromWide(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

bool IsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    // Failing to learn the answer counts as not elevated, here and below.
    return false;
  }
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool ok =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != 0;
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

// Console control events are queued in a semaphore whose count is capped at two.
namespace {

constexpr LONG kMaxQueued = 2;
// Guards the subscriber count and the installing and removing of the handler.
std::mutex g_sub_mu;
int g_subscribers = 0;
// Created once and kept after the last subscriber leaves, since the handler uses it without taking
// the mutex.
HANDLE g_queue = nullptr;

// The system calls this on a thread of its own. TRUE marks the event as handled, which for Ctrl+C
// keeps the default handler from ending the process.
BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ReleaseSemaphore(g_queue, 1, nullptr);  // fails harmlessly when two are queued
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

InterruptSubscription::InterruptSubscription() {
  std::lock_guard lock(g_sub_mu);
  if (g_subscribers++ > 0) {
    return;
  }
  if (g_queue == nullptr) {
    g_queue = CreateSemaphoreW(nullptr, 0, kMaxQueued, nullptr);
  }
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

InterruptSubscription::~InterruptSubscription() {
  std::lock_guard lock(g_sub_mu);
  if (--g_subscribers > 0) {
    return;
  }
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  // Takes out events nobody waited for, so that a later first subscriber does not wake for an old
  // one.
  while (WaitForSingleObject(g_queue, 0) == WAIT_OBJECT_0) {
  }
}

// Blocks until an event is queued, which gives true, or the context is done, which gives false. If
// both are ready the queue wins, as the lower index is reported. Each queued event wakes one
// waiter only.
bool InterruptSubscription::Wait(const Context& ctx) {
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (done == nullptr) {
    return false;
  }
  auto reg = ctx.OnDone([done] { SetEvent(done); });
  const HANDLE handles[2] = {g_queue, done};
  const DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  // The registration goes before the event is closed, because its callback uses that handle.
  reg.Reset();
  CloseHandle(done);
  return r == WAIT_OBJECT_0;
}

void InterruptSubscription::RaiseForTest() { OnConsoleEvent(CTRL_C_EVENT); }

Status RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) {
    return Ok();
  }
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return Fail("BCryptGenRandom failed");
  }
  return Ok();
}

LocalTime ToLocalTime(WallTime t) {
  using namespace std::chrono;
  // Rounding down keeps the fraction positive before 1970 too: -0.25 s becomes second -1 and
  // 750000 microseconds.
  const auto secs = floor<seconds>(t);
  const __time64_t tt = secs.time_since_epoch().count();
  tm parts{};
  _localtime64_s(&parts, &tt);
  const auto micros = duration_cast<microseconds>(t - secs).count();
  // The C runtime counts years from 1900 and months from 0.
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,           parts.tm_hour,
                   parts.tm_min,         parts.tm_sec,     static_cast<int>(micros)};
}

Result<std::FILE*> OpenForAppend(const std::string& p) {
  auto w = win::ToWide(p);
  if (!w) {
    return Fail("open " + p + ": invalid UTF-8 path");
  }
  // Binary append mode creates a missing file and leaves line ends as written. The caller closes
  // the stream.
  std::FILE* f = _wfopen(w->c_str(), L"ab");
  if (f == nullptr) {
    return Fail("open " + p + ": " + std::generic_category().message(errno));
  }
  return f;
}

int ShowMessageBox(std::string_view title, std::string_view text, unsigned style) {
  using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  // Looked up on the first call and kept, so user32.dll is loaded only when a box is wanted and
  // stays loaded for the pointer's sake. If it can't be found, the function returns 0.
  static const MessageBoxFn message_box = [] {
    HMODULE user32 = LoadLibraryW(L"user32.dll");
    return user32 == nullptr ? nullptr
                             : reinterpret_cast<MessageBoxFn>(
                                   reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxW")));
  }();
  auto wtitle = win::ToWide(title);
  auto wtext = win::ToWide(text);
  if (message_box == nullptr || !wtitle || !wtext) {
    return 0;
  }
  return message_box(nullptr, wtext->c_str(), wtitle->c_str(), style);
}

namespace win {

ConsolePlan PlanParentConsole(bool stdout_has_handle, bool stderr_has_handle) {
  return ConsolePlan{.attach = !stdout_has_handle || !stderr_has_handle,
                     .reopen_stdout = !stdout_has_handle,
                     .reopen_stderr = !stderr_has_handle};
}

}  // namespace win

namespace {

// A standard handle that names something open (a GUI program started from a console has none,
// or a stale value).
bool HasHandle(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    return false;
  }
  SetLastError(NO_ERROR);
  return GetFileType(h) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

// Points the standard handle, the C runtime's descriptor fd and its stream at the console.
void ReopenOnConsole(DWORD which, int fd, FILE* stream) {
  HANDLE h = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return;
  }
  const int opened = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (opened < 0) {
    CloseHandle(h);
    return;
  }
  if (opened != fd) {
    const int rc = _dup2(opened, fd);
    _close(opened);
    if (rc != 0) {
      return;
    }
  }
  SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
  // A runtime that unbound the stream from its descriptor at start binds it anew.
  if (_fileno(stream) != fd) {
    (void)std::freopen("CONOUT$", "w", stream);
  }
  std::clearerr(stream);
}

}  // namespace

namespace {
bool attached_console = false;  // main thread only, at start
}  // namespace

void ReleaseParentConsole() {
  if (attached_console) {
    attached_console = false;
    FreeConsole();
  }
}

void InitStdStreams() {
  const win::ConsolePlan plan =
      win::PlanParentConsole(HasHandle(STD_OUTPUT_HANDLE), HasHandle(STD_ERROR_HANDLE));
  // Fails without a parent console (started from Explorer, the log-on task) and for a program
  // that has a console of its own: then there is nothing to reopen.
  if (plan.attach && AttachConsole(ATTACH_PARENT_PROCESS) != 0) {
    attached_console = true;
    if (plan.reopen_stdout) {
      ReopenOnConsole(STD_OUTPUT_HANDLE, 1, stdout);
    }
    if (plan.reopen_stderr) {
      ReopenOnConsole(STD_ERROR_HANDLE, 2, stderr);
    }
  }
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> ProcessArgs(int /*argc*/, char** /*argv*/) {
  int n = 0;
  // The wide command line is used because argv has been converted to the ANSI code page and may
  // have lost characters.
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  // Starts at 1 to leave out the program name.
  for (int i = 1; wargv != nullptr && i < n; ++i) {
    args.push_back(win::FromWide(wargv[i]));
  }
  LocalFree(wargv);
  return args;
}

}  // namespace platform
}  // namespace movra
