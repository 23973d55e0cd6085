#include <windows.h>

#include <array>
#include <climits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "platform/codepage.h"
#include "platform/process.h"
#include "platform/windows/command_line.h"
#include "platform/windows/wide.h"

namespace movra::platform {
namespace {

// Closes on destruction.
class Handle {
 public:
  Handle() = default;
  // CreateFileW reports failure as INVALID_HANDLE_VALUE and other calls as null; folding them into
  // null leaves one value to test.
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

// Appends until the pipe ends or fails, keeping what has arrived so far.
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
  // Both ends are created inheritable, but the read end belongs to the parent alone.
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  return p;
}

}  // namespace

Result<ProcessOutput> RunProcess(const Context& ctx, std::string_view name,
                                 const std::vector<std::string>& args, const RunOptions& options) {
  if (std::optional<Error> e = ctx.Err()) {
    return Fail(*e);
  }
  if (name.empty()) {
    return Fail("exec: no command");
  }
  auto wname = win::ToWide(name);
  if (!wname || wname->find(L'\0') != std::wstring::npos) {
    return Fail(win::StartError(name, "invalid program name"));
  }
  auto app = win::FindProgram(name, *wname);
  if (!app) {
    return Fail(app.error());
  }
  std::wstring cmdline;
  win::AppendProgram(cmdline, *wname);
  for (const std::string& a : args) {
    auto wa = win::ToWide(a);
    if (!wa || wa->find(L'\0') != std::wstring::npos) {
      return Fail(win::StartError(name, "argument is not valid UTF-8 text"));
    }
    cmdline += L' ';
    win::AppendArg(cmdline, *wa);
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
    return Fail(win::StartError(name, win::ErrorText(create_err)));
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
    return Fail(win::StartError(name, win::ErrorText(resume_err)));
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
  if (options.output_encoding == OutputEncoding::kConsole) {
    result.stdout_data = ConsoleOutputToUTF8(result.stdout_data);
    result.stderr_data = ConsoleOutputToUTF8(result.stderr_data);
  }
  return result;
}

// A hidden child's console has the OEM code page unless a program changes its own; the system
// programs do not.
unsigned ConsoleCodePage() { return GetOEMCP(); }

std::optional<std::string> CodePageToUTF8(std::string_view bytes, unsigned code_page) {
  if (bytes.empty()) {
    return std::string();
  }
  if (bytes.size() > static_cast<size_t>(INT_MAX / 2)) {
    return std::nullopt;
  }
  const int in_size = static_cast<int>(bytes.size());
  const int n = MultiByteToWideChar(code_page, 0, bytes.data(), in_size, nullptr, 0);
  if (n <= 0) {
    // Not installed or not known to this system: the built-in tables may know it.
    return DecodeCodePageTable(bytes, code_page);
  }
  std::wstring wide(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(code_page, 0, bytes.data(), in_size, wide.data(), n) != n) {
    return DecodeCodePageTable(bytes, code_page);
  }
  return win::FromWide(wide);
}

int CurrentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

}  // namespace movra::platform
