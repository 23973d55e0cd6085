#include <windows.h>

#include <array>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "platform/process.h"
#include "platform/windows/wide.h"

namespace movra::platform {
namespace {

// Closes on destruction.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Close();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void Close() {
    if (h_ != nullptr) {
      CloseHandle(h_);
      h_ = nullptr;
    }
  }

 private:
  HANDLE h_ = nullptr;
};

Error StartError(std::string_view name, std::string_view what) {
  return Error(Sprintf("exec: %q: %s", name, what));
}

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

// Like the shell's lookup, but never in the working directory, where anyone may have left a
// program called netsh.exe.
Result<std::wstring> LookPath(std::string_view name, const std::wstring& wname) {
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

void ReadAll(HANDLE pipe, std::string& data) {
  std::array<char, 65536> buf{};
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(pipe, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) || n == 0) {
      return;  // ERROR_BROKEN_PIPE once every writer is gone
    }
    data.append(buf.data(), n);
  }
}

struct Pipe {
  Handle read;
  Handle write;
};

Result<Pipe> MakePipe() {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) {
    return Fail("exec: pipe: " + win::ErrorText(GetLastError()));
  }
  Pipe p{Handle(r), Handle(w)};
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  return p;
}

}  // namespace

Result<ProcessOutput> RunProcess(const Context& ctx, std::string_view name,
                                 const std::vector<std::string>& args) {
  if (std::optional<Error> e = ctx.Err()) {
    return Fail(*e);
  }
  if (name.empty()) {
    return Fail("exec: no command");
  }
  auto wname = win::ToWide(name);
  if (!wname || wname->find(L'\0') != std::wstring::npos) {
    return Fail(StartError(name, "invalid program name"));
  }
  auto app = LookPath(name, *wname);
  if (!app) {
    return Fail(app.error());
  }
  std::wstring cmdline;
  AppendProgram(cmdline, *wname);
  for (const std::string& a : args) {
    auto wa = win::ToWide(a);
    if (!wa || wa->find(L'\0') != std::wstring::npos) {
      return Fail(StartError(name, "argument is not valid UTF-8 text"));
    }
    cmdline += L' ';
    AppendArg(cmdline, *wa);
  }

  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nul) {
    return Fail("exec: open NUL: " + win::ErrorText(GetLastError()));
  }
  auto out = MakePipe();
  if (!out) {
    return Fail(out.error());
  }
  auto err = MakePipe();
  if (!err) {
    return Fail(err.error());
  }

  // Only these three handles reach the child, even while other threads start programs too.
  std::array<HANDLE, 3> inherited{nul.get(), out->write.get(), err->write.get()};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return Fail("exec: attributes: " + win::ErrorText(GetLastError()));
  }
  const bool listed =
      UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                sizeof(HANDLE) * inherited.size(), nullptr, nullptr) != 0;

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = out->write.get();
  si.StartupInfo.hStdError = err->write.get();
  si.lpAttributeList = listed ? attrs : nullptr;
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                      (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  PROCESS_INFORMATION pi{};
  const BOOL created = CreateProcessW(app->c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags,
                                      nullptr, nullptr, &si.StartupInfo, &pi);
  const DWORD create_err = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  nul.Close();
  out->write.Close();
  err->write.Close();
  if (!created) {
    return Fail(StartError(name, win::ErrorText(create_err)));
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);

  // The job holds the programs the child starts, so that ending the context ends them too.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job && !AssignProcessToJobObject(job.get(), process.get())) {
    job.Close();
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const DWORD resume_err = GetLastError();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return Fail(StartError(name, win::ErrorText(resume_err)));
  }
  thread.Close();

  DoneRegistration kill_on_done = ctx.OnDone([p = process.get(), j = job.get()] {
    if (j != nullptr) {
      TerminateJobObject(j, 1);
    }
    TerminateProcess(p, 1);
  });

  ProcessOutput result;
  {
    std::jthread err_reader([&] { ReadAll(err->read.get(), result.stderr_data); });
    ReadAll(out->read.get(), result.stdout_data);
  }
  WaitForSingleObject(process.get(), INFINITE);
  kill_on_done.Reset();
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  result.exit_code = code;
  if (code != 0) {
    result.exit_error = Error("exit status " + std::to_string(code));
  }
  return result;
}

int CurrentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

}  // namespace movra::platform
