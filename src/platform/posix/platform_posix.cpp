#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/path.h"
#include "platform/platform.h"

namespace movra {
namespace path {
Style NativeStyle() { return Style::kPosix; }

Result<std::string> Abs(std::string_view p) {
  // An absolute path needs no working folder, so it succeeds even where WorkingDir would fail.
  if (IsAbs(p)) {
    return Clean(p);
  }
  auto wd = platform::WorkingDir();
  if (!wd) {
    return Fail(wd.error());
  }
  return Join(*wd, p);
}
}  // namespace path

namespace platform {
namespace {

Error SysError(std::string_view op, int err) {
  std::string text(op);
  text.append(": ").append(std::system_category().message(err));
  return Error(std::move(text));
}

}  // namespace

void InitStdStreams() {}

void ReleaseParentConsole() {}

std::vector<std::string> ProcessArgs(int argc, char** argv) {
  // argc can be 0, and argv + 1 would then lie past the end of the range.
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

std::optional<std::string> Getenv(std::string_view name) {
  // A string_view need not end in NUL, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe)
  if (v == nullptr) {
    return std::nullopt;
  }
  return std::string(v);
}

// The 1 makes setenv overwrite an existing value. The system refuses a name that is empty or
// contains "=".
Status Setenv(std::string_view name, std::string_view value) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return Fail(SysError("setenv", errno));
  }
  return Ok();
}

Status Unsetenv(std::string_view name) {
  if (::unsetenv(std::string(name).c_str()) != 0) {  // NOLINT(concurrency-mt-unsafe)
    return Fail(SysError("unsetenv", errno));
  }
  return Ok();
}

// An empty HOME counts as unset; the password database is then asked for the effective user.
std::optional<std::string> HomeDir() {
  if (auto home = Getenv("HOME"); home && !home->empty()) {
    return home;
  }
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return std::string(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> UserConfigDir() {
  // A relative value is ignored and the home folder is used instead.
  if (auto xdg = Getenv("XDG_CONFIG_HOME"); xdg && path::IsAbs(*xdg)) {
    return xdg;
  }
  if (auto home = HomeDir()) {
    return path::Join(*home, ".config");
  }
  return std::nullopt;
}

std::string TempDir() {
  if (auto t = Getenv("TMPDIR"); t && !t->empty()) {
    return *t;
  }
  return "/tmp";
}

Result<std::string> WorkingDir() {
  std::vector<char> buf(4096);
  // ERANGE means the path did not fit, so the buffer doubles from 4096 to 8192 and so on. Other
  // errors, such as a deleted working folder, are final.
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      return Fail(SysError("getwd", errno));
    }
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

Result<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      return Fail(SysError("readlink /proc/self/exe", errno));
    }
    // readlink cuts long results silently and adds no NUL. A result of 4096 bytes in a 4096-byte
    // buffer may be cut, so it is read again with 8192.
    if (static_cast<size_t>(n) < buf.size()) {
      return std::string(buf.data(), static_cast<size_t>(n));
    }
    buf.resize(buf.size() * 2);
  }
}

bool IsElevated() { return geteuid() == 0; }

// Interrupts reach the waiting thread through a self-pipe, the only signal-safe hand-over.
namespace {

constexpr int kMaxQueued = 2;
// Requests accepted but not yet taken by Wait. It is atomic because the handler changes it without
// a lock.
std::atomic<int> g_queued{0};
int g_pipe[2] = {-1, -1};
// Guards the subscriber count and the switching of handlers. OnSignal must not take it, since it
// could interrupt the very thread that holds it.
std::mutex g_sub_mu;
int g_subscribers = 0;
struct sigaction g_old_int {};
struct sigaction g_old_term {};

// Limited to atomics and write, which are allowed in a signal handler. The loop reserves a place
// before writing: a count of 1 becomes 2 and a byte follows, while at 2 the request is dropped.
void OnSignal(int /*sig*/) {
  // The handler may run between a failed call and the check of its errno, so the value is put back
  // at the end.
  const int saved = errno;
  int q = g_queued.load();
  while (q < kMaxQueued && !g_queued.compare_exchange_weak(q, q + 1)) {
  }
  if (q < kMaxQueued) {
    const char c = 1;
    [[maybe_unused]] ssize_t n = write(g_pipe[1], &c, 1);
  }
  errno = saved;
}

// Call with g_sub_mu held. The pipe is made once and kept for later subscriptions; being
// non-blocking, it can neither hang the handler nor the draining in the destructor.
bool EnsurePipe() {
  if (g_pipe[0] >= 0) {
    return true;
  }
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_pipe[0] = g_pipe[1] = -1;
    return false;
  }
  return true;
}

}  // namespace

InterruptSubscription::InterruptSubscription() {
  std::lock_guard lock(g_sub_mu);
  // Only the first subscriber installs handlers. A second installation would save OnSignal itself
  // as the old action and lose the real one.
  if (g_subscribers++ > 0 || !EnsurePipe()) {
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // Lets many interrupted system calls resume by themselves. poll is not one of them, so Wait
  // handles EINTR.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &g_old_int);
  sigaction(SIGTERM, &sa, &g_old_term);
}

InterruptSubscription::~InterruptSubscription() {
  std::lock_guard lock(g_sub_mu);
  if (--g_subscribers > 0) {
    return;
  }
  // The old actions return before the queue is emptied, so later signals no longer go to OnSignal.
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
  // Forget requests nobody waited for, so a later subscription starts clean.
  char buf[16];
  while (g_pipe[0] >= 0 && read(g_pipe[0], buf, sizeof buf) > 0) {
  }
  g_queued.store(0);
}

bool InterruptSubscription::Wait(const Context& ctx) {
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Out of descriptors: a request must still be seen, so look for the end of ctx now and then.
    while (g_pipe[0] >= 0 && !ctx.Done()) {
      pollfd fd{g_pipe[0], POLLIN, 0};
      char c;
      if (poll(&fd, 1, 100) > 0 && read(g_pipe[0], &c, 1) == 1) {
        g_queued.fetch_sub(1);
        return true;
      }
    }
    return false;
  }
  auto reg = ctx.OnDone([fd = wake[1]] {
    const char c = 1;
    [[maybe_unused]] ssize_t n = write(fd, &c, 1);
  });
  bool signalled = false;
  for (;;) {
    pollfd fds[2] = {{g_pipe[0], POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      char c;
      if (read(g_pipe[0], &c, 1) == 1) {
        g_queued.fetch_sub(1);
        signalled = true;
        break;
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      break;
    }
  }
  reg.Reset();
  close(wake[0]);
  close(wake[1]);
  return signalled;
}

void InterruptSubscription::RaiseForTest() { raise(SIGINT); }

Status RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver less than asked, so the loop continues behind the bytes already
    // filled. An empty span never gets here.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(SysError("getrandom", errno));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

LocalTime ToLocalTime(WallTime t) {
  using namespace std::chrono;
  // Rounding down keeps the microseconds positive before 1970 too: -0.25 s becomes -1 s plus
  // 750000 microseconds.
  const auto secs = floor<seconds>(t);
  const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  tm parts{};
  localtime_r(&tt, &parts);
  const auto micros = duration_cast<microseconds>(t - secs).count();
  // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,           parts.tm_hour,
                   parts.tm_min,         parts.tm_sec,     static_cast<int>(micros)};
}

// O_APPEND sends each write to the current end of the file, even with several writers. The caller
// owns the stream and closes it with fclose.
Result<std::FILE*> OpenForAppend(const std::string& p) {
  const int fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Fail(SysError("open " + p, errno));
  }
  std::FILE* f = fdopen(fd, "a");
  // No stream has taken over the descriptor, so it is closed here.
  if (f == nullptr) {
    const int err = errno;
    close(fd);
    return Fail(SysError("open " + p, err));
  }
  return f;
}

int ShowMessageBox(std::string_view /*title*/, std::string_view /*text*/, unsigned /*style*/) {
  return 0;
}

}  // namespace platform
}  // namespace movra
