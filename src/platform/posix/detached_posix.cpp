/*
 * Starts a program that runs on independently of its caller, with its standard streams on
 * /dev/null and in a session of its own. SpawnDetached checks the strings, builds the argument
 * list and spawns; a detached thread then blocks in WaitExit and passes the exit code to on_exit.
 * The callback therefore runs on that thread, possibly before SpawnDetached has returned. Status
 * reports only whether the program could be started, not how it ended.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "platform/detached.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace movra::platform {
namespace {

// Ties setup and release to a scope, so a return after a failed spawn releases the object too.
// Copying is barred because two copies would destroy the same system object.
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

// Blocks until the child ends and reaps it, repeating the call when a signal interrupts it. A
// program that ends with exit 3 gives 3; one ended by SIGTERM gives -1.
int64_t WaitExit(pid_t pid) {
  int status = 0;
  pid_t r = 0;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r == pid && WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return -1;  // a signal, or SIGCHLD ignored (the system reaped it)
}

}  // namespace

Status SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                     std::function<void(int64_t exit_code)> on_exit) {
  if (program.empty()) {
    return Fail("exec: no command");
  }
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // The system reads arguments as C strings, so one with a NUL inside would arrive cut short.
  for (const std::string& a : argv_text) {
    if (a.find('\0') != std::string::npos) {
      return Fail(Sprintf("exec: %q: invalid argument", program));
    }
  }
  // These pointers lead into argv_text, which must not change until the spawn is done. The closing
  // null marks the end: two args give four entries.
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (std::string& a : argv_text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  SpawnActions actions;
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                     0);
  }
  SpawnAttr attr;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // A fresh signal state (the caller's thread may block the signals it waits for), and a
  // session of its own so that a terminal's interrupt for this program leaves it running.
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setflags(attr.get(),
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno. It searches PATH only for
  // names without a slash, hence the separate message for that case below.
  const int rc =
      ::posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) {
    if (rc == ENOENT && program.find('/') == std::string::npos) {
      return Fail(Sprintf("exec: %q: executable file not found in $PATH", program));
    }
    return Fail(Sprintf("exec: %q: %s", program, std::system_category().message(rc)));
  }
  try {
    // The thread outlives this call, so it holds pid by value and owns on_exit.
    std::thread([pid, on_exit = std::move(on_exit)] {
      const int64_t code = WaitExit(pid);
      if (on_exit) {
        on_exit(code);
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the program runs all the same, and stays a zombie once it ends.
  }
  return Ok();
}

}  // namespace movra::platform
