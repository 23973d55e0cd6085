#include "platform/windows/command_line.h"

#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"

namespace movra::platform::win {
namespace {

bool IsFile(const std::wstring& p) {
  const DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::vector<std::wstring> SplitList(std::wstring_view list) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(L';', start);
    if (end == std::wstring_view::npos) {
      end = list.size();
    }
    std::wstring part(list.substr(start, end - start));
    if (part.size() >= 2 && part.front() == L'"' && part.back() == L'"') {
      part = part.substr(1, part.size() - 2);
    }
    if (!part.empty()) {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  return parts;
}

std::wstring EnvW(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) {
    return {};
  }
  std::wstring buf(n, L'\0');
  buf.resize(GetEnvironmentVariableW(name, buf.data(), n));
  return buf;
}

std::vector<std::wstring> Extensions() {
  std::vector<std::wstring> exts;
  for (std::wstring& e : SplitList(EnvW(L"PATHEXT"))) {
    exts.push_back(e.front() == L'.' ? e : L"." + e);
  }
  if (exts.empty()) {
    exts = {L".com", L".exe", L".bat", L".cmd"};
  }
  return exts;
}

bool HasExtension(const std::wstring& file) {
  const size_t dot = file.rfind(L'.');
  return dot != std::wstring::npos && file.find_first_of(L"\\/:", dot) == std::wstring::npos;
}

// The file as given when it has an extension, else with the first extension that exists.
std::optional<std::wstring> FindExecutable(const std::wstring& file,
                                           const std::vector<std::wstring>& exts) {
  if (HasExtension(file) && IsFile(file)) {
    return file;
  }
  for (const std::wstring& e : exts) {
    if (IsFile(file + e)) {
      return file + e;
    }
  }
  return std::nullopt;
}

}  // namespace

Error StartError(std::string_view name, std::string_view what) {
  return Error(Sprintf("exec: %q: %s", name, what));
}

// Like the shell's lookup, but never in the working directory, where anyone may have left a
// program called netsh.exe.
Result<std::wstring> FindProgram(std::string_view name, const std::wstring& wname) {
  const std::vector<std::wstring> exts = Extensions();
  if (wname.find_first_of(L"\\/:") != std::wstring::npos) {
    if (auto found = FindExecutable(wname, exts)) {
      return *found;
    }
    return Fail(StartError(name, "file does not exist"));
  }
  for (const std::wstring& dir : SplitList(EnvW(L"PATH"))) {
    std::wstring candidate = dir;
    if (candidate.back() != L'\\' && candidate.back() != L'/') {
      candidate += L'\\';
    }
    if (auto found = FindExecutable(candidate + wname, exts)) {
      return *found;
    }
  }
  return Fail(StartError(name, "executable file not found in %PATH%"));
}

// One argument as CommandLineToArgvW and the C runtime read it back: quoted when it is empty or
// holds blanks or quotes; backslashes doubled only where they precede a quote.
void AppendArg(std::wstring& cmd, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
    } else {
      cmd.append(backslashes, L'\\');
    }
    backslashes = 0;
    cmd += c;
  }
  cmd.append(backslashes * 2, L'\\');
  cmd += L'"';
}

// The program name is read up to the first blank, or between quotes without escapes.
void AppendProgram(std::wstring& cmd, std::wstring_view prog) {
  if (prog.find_first_of(L" \t") == std::wstring_view::npos) {
    cmd += prog;
  } else {
    cmd += L'"';
    cmd += prog;
    cmd += L'"';
  }
}

}  // namespace movra::platform::win
