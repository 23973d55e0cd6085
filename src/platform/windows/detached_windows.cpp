/*
 * Starts a program that keeps running on its own and can report its exit code later. The name and
 * arguments are checked and joined into one command line, the process is created, and a detached
 * thread then owns its handle and waits for the end. Failures up to the creation come back as the
 * Status, while on_exit is called from that background thread.
 */
#include <windows.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/detached.h"
#include "platform/windows/command_line.h"
#include "platform/windows/wide.h"

namespace movra::platform {

Status SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                     std::function<void(int64_t exit_code)> on_exit) {
  if (program.empty()) {
    return Fail("exec: no command");
  }
  auto wname = win::ToWide(program);
  if (!wname || wname->find(L'\0') != std::wstring::npos) {
    return Fail(win::StartError(program, "invalid program name"));
  }
  auto app = win::FindProgram(program, *wname);
  if (!app) {
    return Fail(app.error());
  }
  std::wstring cmdline;
  win::AppendProgram(cmdline, *wname);
  for (const std::string& a : args) {
    auto wa = win::ToWide(a);
    if (!wa || wa->find(L'\0') != std::wstring::npos) {
      return Fail(win::StartError(program, "argument is not valid UTF-8 text"));
    }
    cmdline += L' ';
    win::AppendArg(cmdline, *wa);
  }
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // No handles inherited; a console program gets no console window of its own.
  if (!CreateProcessW(app->c_str(), cmdline.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                      nullptr, nullptr, &si, &pi)) {
    return Fail(win::StartError(program, win::ErrorText(GetLastError())));
  }
  // Waiting needs the process handle alone; closing this one leaves the program's thread running.
  CloseHandle(pi.hThread);
  try {
    std::thread([process = pi.hProcess, on_exit = std::move(on_exit)] {
      WaitForSingleObject(process, INFINITE);
      DWORD code = 0;
      const bool known = GetExitCodeProcess(process, &code) != 0;
      CloseHandle(process);
      if (on_exit) {
        // Exit codes are unsigned 32-bit values, so 0xC0000005 arrives as 3221225477 and -1 can't
        // be mistaken for a real code.
        on_exit(known ? static_cast<int64_t>(code) : -1);
      }
    }).detach();
  } catch (const std::system_error&) {
    CloseHandle(pi.hProcess);  // the program runs all the same
  }
  return Ok();
}

}  // namespace movra::platform
