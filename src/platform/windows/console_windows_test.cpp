/*
 * Checks where a program's output goes when it starts with or without stream handles of its own.
 * The decision is tested as a pure function for the four combinations, then the real set-up runs
 * in this process, and last a helper started without handles must leave its text in this process's
 * console buffer. That last test replaces the test process's own console and skips where none can
 * be made or read.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/path.h"
#include "platform/platform.h"
#include "platform/windows/console_rules.h"
#include "platform/windows/wide.h"

namespace movra::platform {
namespace {

// With stdout piped and stderr missing, the plan attaches but reopens stderr alone, so the pipe
// still gets stdout.
TEST(ParentConsoleTest, AttachesOnlyForOutputStreamsWithoutAHandle) {
  struct Case {
    bool out, err;
    win::ConsolePlan want;
  };
  for (const Case& c : {
           Case{true, true, {}},  // piped or redirected by a script or test: kept
           Case{false, false, {.attach = true, .reopen_stdout = true, .reopen_stderr = true}},
           Case{true, false, {.attach = true, .reopen_stdout = false, .reopen_stderr = true}},
           Case{false, true, {.attach = true, .reopen_stdout = true, .reopen_stderr = false}},
       }) {
    SCOPED_TRACE(testing::Message() << "stdout " << c.out << ", stderr " << c.err);
    const win::ConsolePlan got = win::PlanParentConsole(c.out, c.err);
    EXPECT_EQ(got.attach, c.want.attach);
    EXPECT_EQ(got.reopen_stdout, c.want.reopen_stdout);
    EXPECT_EQ(got.reopen_stderr, c.want.reopen_stderr);
  }
}

TEST(ParentConsoleTest, RedirectedStreamsKeepTheirHandles) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  InitStdStreams();
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), out);
  EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), err);
}

// A child started without output handles and without a console of its own, as a GUI program
// started from cmd: what it prints appears in this process's console.
TEST(ParentConsoleTest, ProgramWithoutOutputHandlesWritesToTheParentsConsole) {
  // Wine's consoles differ from run to run (with or without a display, under load): only a
  // real Windows console shows this.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "Wine's console is not Windows'";
  }
  // A process can have one console at a time, so AllocConsole fails unless the inherited one is
  // let go first.
  FreeConsole();
  if (AllocConsole() == 0) {
    GTEST_SKIP() << "no console can be made here: " << GetLastError();
  }
  // CONOUT$ reaches the console's screen buffer even when this process's stdout is redirected.
  const HANDLE screen =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(screen, INVALID_HANDLE_VALUE);
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  const std::string helper = path::Join(path::Dir(*exe), MOVRA_PROCESS_HELPER);
  auto cmd = win::ToWide("\"" + helper + "\" write to-stdout to-stderr 0");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // This flag with the zeroed handle fields gives the child no standard handles, and
  // DETACHED_PROCESS below keeps it from inheriting the console, so it has to attach by itself.
  si.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION pi{};
  ASSERT_NE(CreateProcessW(nullptr, cmd->data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                           nullptr, &si, &pi),
            0)
      << GetLastError();
  // If the helper outlasts the 30 seconds, its exit code reads STILL_ACTIVE (259) and the check
  // for 0 fails.
  WaitForSingleObject(pi.hProcess, 30000);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(code, 0U);

  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(screen, &info) == 0) {
    GTEST_SKIP() << "this console cannot be read back: " << GetLastError();
  }
  // Room for the whole buffer, not just the visible window: 80 columns by 300 rows make 24000
  // characters, read as one run from the top left.
  std::wstring text(static_cast<size_t>(info.dwSize.X) * static_cast<size_t>(info.dwSize.Y), L' ');
  DWORD n = 0;
  ASSERT_NE(ReadConsoleOutputCharacterW(screen, text.data(), static_cast<DWORD>(text.size()),
                                        COORD{0, 0}, &n),
            0);
  CloseHandle(screen);
  FreeConsole();
  text.resize(n);
  EXPECT_NE(text.find(L"to-stdout"), std::wstring::npos) << win::FromWide(text);
  EXPECT_NE(text.find(L"to-stderr"), std::wstring::npos) << win::FromWide(text);
}

}  // namespace
}  // namespace movra::platform
