#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "platform/codepage.h"
#include "platform/process.h"

extern char** environ;

namespace movra::platform {
namespace {

std::string SysText(int err) { return std::system_category().message(err); }

// Closes on destruction; -1 means none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left with -1, so its destructor closes nothing.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this check a self-move would close the descriptor it is meant to keep.
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  // Resetting to -1 makes a second call harmless, and it is also how Drain marks a finished pipe.
  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

// A close-on-exec descriptor above the standard three, so that the child's dup2 onto 0..2
// never meets one of its own pipe ends.
Result<Fd> AboveStdio(int fd) {
  // Takes ownership of fd in every case. If the caller runs with its input closed, pipe2 may
  // return 0; the pipe end then moves to 3 or higher and 0 is closed again.
  if (fd > 2) {
    return Fd(fd);
  }
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  if (moved < 0) {
    return Fail("exec: pipe: " + SysText(err));
  }
  return Fd(moved);
}

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> MakePipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    return Fail("exec: pipe: " + SysText(errno));
  }
  // Both ends are wrapped before either result is checked, so if one fails, the other is closed by
  // its Fd.
  auto r = AboveStdio(fds[0]);
  auto w = AboveStdio(fds[1]);
  if (!r || !w) {
    return Fail(r ? w.error() : r.error());
  }
  return Pipe{std::move(*r), std::move(*w)};
}

// Releases the system object on every return path; copying is barred so that it is destroyed once.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&fa_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_{};
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
};

// Go's names for the signals that commonly end a program.
std::string SignalText(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGSEGV:
      return "segmentation fault";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    // Signals without a name here show their number, for example "signal 34".
    default:
      return "signal " + std::to_string(sig);
  }
}

// Reads both pipes until each reaches its end; neither can fill up while the other is read.
Status Drain(Fd& out, Fd& err, std::string& out_data, std::string& err_data) {
  std::array<char, 65536> buf{};
  while (out.get() >= 0 || err.get() >= 0) {
    // poll skips negative descriptors, so a finished pipe keeps its slot and index 0 always means
    // out.
    std::array<pollfd, 2> fds{{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail("exec: poll: " + SysText(errno));
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, not just POLLIN. At the end of a pipe poll may report POLLHUP
      // alone, and only the read returning 0 closes the descriptor and ends the loop.
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      Fd& fd = i == 0 ? out : err;
      std::string& data = i == 0 ? out_data : err_data;
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        data.append(buf.data(), static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd.Close();
      }
    }
  }
  return Ok();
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
  const std::string prog(name);
  if (prog.find('\0') != std::string::npos) {
    return Fail(Sprintf("exec: %q: invalid argument", prog));
  }
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(prog);
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) {
      return Fail(Sprintf("exec: %q: argument holds a NUL byte", prog));
    }
    argv_text.push_back(a);
  }
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (std::string& a : argv_text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  auto out = MakePipe();
  if (!out) {
    return Fail(out.error());
  }
  auto err = MakePipe();
  if (!err) {
    return Fail(err.error());
  }

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), 1);
  posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), 2);
  SpawnAttr attr;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // A fresh signal state (nothing blocked or ignored) and a process group of its own, which is
  // what gets killed when ctx ends.
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setpgroup(attr.get(), 0);
  posix_spawnattr_setflags(attr.get(),
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = 0;
  const int rc =
      ::posix_spawnp(&pid, prog.c_str(), actions.get(), attr.get(), argv.data(), environ);
  out->write.Close();
  err->write.Close();
  if (rc != 0) {
    if (rc == ENOENT && prog.find('/') == std::string::npos) {
      return Fail(Sprintf("exec: %q: executable file not found in $PATH", prog));
    }
    return Fail(Sprintf("exec: %q: %s", prog, SysText(rc)));
  }

  // The group stays valid until the child is reaped below, after the registration is gone.
  DoneRegistration kill_on_done = ctx.OnDone([pid] { ::kill(-pid, SIGKILL); });

  ProcessOutput result;
  const Status drained = Drain(out->read, err->read, result.stdout_data, result.stderr_data);
  if (!drained) {
    // Unreadable pipes: the child would block on them for ever.
    ::kill(-pid, SIGKILL);
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  kill_on_done.Reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!drained) {
    return Fail(drained.error());
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    if (result.exit_code != 0) {
      result.exit_error = Error("exit status " + std::to_string(result.exit_code));
    }
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    std::string text = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) {
      text += " (core dumped)";
    }
    result.exit_error = Error(std::move(text));
  }
  if (options.output_encoding == OutputEncoding::kConsole) {
    result.stdout_data = ConsoleOutputToUTF8(result.stdout_data);
    result.stderr_data = ConsoleOutputToUTF8(result.stderr_data);
  }
  return result;
}

// Console programs write in the locale's character set, UTF-8 on the systems served here.
unsigned ConsoleCodePage() { return kCodePageUTF8; }

std::optional<std::string> CodePageToUTF8(std::string_view bytes, unsigned code_page) {
  if (code_page == kCodePageUTF8) {
    return std::string(bytes);
  }
  return DecodeCodePageTable(bytes, code_page);
}

int CurrentProcessId() { return static_cast<int>(::getpid()); }

}  // namespace movra::platform
