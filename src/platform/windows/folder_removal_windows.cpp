/*
 * Starts a windowless cmd.exe that carries out the removal command for a folder, and returns
 * without waiting for it. Success therefore means that the command started, not that the folder is
 * gone.
 */
#include <windows.h>

#include <string>

#include "platform/folder_removal.h"
#include "platform/windows/wide.h"

namespace movra::platform {

Status RemoveFolderAfterExit(const std::string& folder) {
  // No Windows file name can hold a double quote, and inside a quoted command argument it would
  // end the quoting early.
  if (folder.empty() || folder.find('"') != std::string::npos) {
    return Fail("remove " + folder + ": " + win::ErrorText(ERROR_INVALID_NAME));
  }
  wchar_t sys[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(sys, MAX_PATH + 1);
  // When the buffer is too small the call returns the size it needs, which is above MAX_PATH here.
  if (n == 0 || n > MAX_PATH) {
    return Fail("remove " + folder + ": " + win::ErrorText(GetLastError()));
  }
  const std::wstring dir(sys, n);
  const std::wstring cmd = dir + L"\\cmd.exe";
  auto args = win::ToWide(folderRemovalCommand(folder));
  if (!args) {
    return Fail("remove " + folder + ": " + win::ErrorText(ERROR_NO_UNICODE_TRANSLATION));
  }
  std::wstring line = L"\"" + cmd + L"\" " + *args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The working directory is the system folder: a working directory inside the folder would
  // keep it from being removed.
  if (!CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr, dir.c_str(), &si,
                      &pi)) {
    return Fail("start cmd.exe: " + win::ErrorText(GetLastError()));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Ok();
}

}  // namespace movra::platform
