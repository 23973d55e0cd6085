/*
 * Starts programs through the shell or directly, and resolves program names to paths. Each entry
 * point first turns its UTF-8 arguments into UTF-16 and stops there when one is malformed. The
 * shell route looks ShellExecuteW up at run time and hands back its raw result and error code,
 * while a detached start reports only success or an error text.
 */
#include <windows.h>

#include <mutex>
#include <string>

#include "platform/shell.h"
#include "platform/windows/wide.h"

namespace movra::platform {
namespace {

using ShellExecuteWFn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);

ShellExecuteWFn LoadShellExecute() {
  static ShellExecuteWFn fn = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    // Limiting the search to System32 keeps a shell32.dll in the program or working directory from
    // being loaded. The module is never freed, because fn points into it.
    HMODULE shell32 = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shell32 != nullptr) {
      fn = reinterpret_cast<ShellExecuteWFn>(
          reinterpret_cast<void*>(GetProcAddress(shell32, "ShellExecuteW")));
    }
  });
  return fn;
}

}  // namespace

ShellExecuteResult ShellExecuteVerb(std::string_view verb, std::string_view file,
                                    std::string_view params, std::string_view dir, int show) {
  auto wverb = win::ToWide(verb);
  auto wfile = win::ToWide(file);
  auto wparams = win::ToWide(params);
  auto wdir = win::ToWide(dir);
  if (!wverb || !wfile || !wparams || !wdir) {
    return ShellExecuteResult{0, ERROR_NO_UNICODE_TRANSLATION,
                              win::ErrorText(ERROR_NO_UNICODE_TRANSLATION)};
  }
  ShellExecuteWFn fn = LoadShellExecute();
  if (fn == nullptr) {
    const DWORD err = GetLastError();
    return ShellExecuteResult{0, err, win::ErrorText(err)};
  }
  // Clears what earlier calls left behind, so that a stale code is not reported as the outcome of
  // this call.
  SetLastError(0);
  HINSTANCE h = fn(nullptr, wverb->c_str(), wfile->c_str(), wparams->c_str(), wdir->c_str(), show);
  const DWORD err = GetLastError();
  return ShellExecuteResult{reinterpret_cast<intptr_t>(h), err,
                            err == 0 ? std::string() : win::ErrorText(err)};
}

std::optional<std::string> LookPath(std::string_view name) {
  auto w = win::ToWide(name);
  if (!w) {
    return std::nullopt;
  }
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = SearchPathW(nullptr, w->c_str(), L".exe", MAX_PATH + 1, buf, nullptr);
  // On success n excludes the terminator; a value above MAX_PATH is the size needed, and buf then
  // holds no usable path.
  if (n == 0 || n > MAX_PATH) {
    return std::nullopt;
  }
  return win::FromWide(std::wstring_view(buf, n));
}

Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  std::string line = QuoteWindowsArg(program);
  for (const std::string& a : args) {
    line.append(" ").append(QuoteWindowsArg(a));
  }
  auto wprogram = win::ToWide(program);
  auto wline = win::ToWide(line);
  if (!wprogram || !wline) {
    return Fail("start " + program + ": invalid UTF-8");
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to the command line, so it gets the mutable buffer of wline.
  if (!CreateProcessW(wprogram->c_str(), wline->data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi)) {
    return Fail("start " + program + ": " + win::ErrorText(GetLastError()));
  }
  // Closing the handles does not end the child; it only gives up this process's references.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Ok();
}

}  // namespace movra::platform
