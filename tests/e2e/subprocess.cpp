/*
 * Runs a child program with a merged environment and collects its output, exit status and running
 * time. The constructor starts the child with its output going into pipes, and Wait drains those
 * pipes, kills the child at the deadline and reaps it. The process ID, the two read ends and the
 * reaped flag carry the state between them, and the destructor uses the same state to clean up a
 * child that was not waited for. The signal queries read /proc, so they work only on Linux.
 */
#include "subprocess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace movra::e2e {

Process::Process(const std::string& exe, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env, SpawnOptions opts)
    : stderr_unread_(opts.stderr_unread) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) {
      // The split is at the first equals sign, so "A=b=c" gives key A and value "b=c".
      merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : env) {
    if (v) {
      merged[k] = *v;
    } else {
      merged.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  env_strings.reserve(merged.size());
  for (const auto& [k, v] : merged) {
    env_strings.push_back(k);
    env_strings.back().append("=").append(v);
  }
  // envp holds pointers into env_strings, which must not grow or change from here until the spawn.
  // argv depends on argv_strings in the same way.
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (auto& s : env_strings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{exe};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_strings.size() + 1);
  for (auto& s : argv_strings) {
    argv.push_back(s.data());
  }
  argv.push_back(nullptr);

  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on descriptors 1 and 2, while the original pipe ends keep it and
  // vanish from the child at exec.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // A child that reads standard input gets end of file at once instead of waiting on the test's
  // terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  start_ = std::chrono::steady_clock::now();
  if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
    // With pid_ at -1, Wait returns a default Exit, whose code is -1 and signal 0, and the
    // destructor kills nothing.
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or the reads in Wait would never see end of file.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) {
    close(out_fd_);
  }
  if (err_fd_ >= 0) {
    close(err_fd_);
  }
}

bool Process::Catches(int sig) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:")) {
      // The mask is hexadecimal with signal n at bit n-1: SIGTERM is 15, so its bit is 14, or
      // 0x4000. stoull skips the tab after the colon.
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask & (1ULL << (sig - 1))) != 0;
    }
  }
  return false;
}

bool Process::WaitUntilCatches(int sig, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Catches(sig)) {
      return true;
    }
    // Polling /proc is the only way to observe another process install a handler.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void Process::Signal(int sig) const { kill(pid_, sig); }

Exit Process::Wait(std::chrono::milliseconds limit) {
  Exit result;
  if (pid_ <= 0) {
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  // Counts the streams that have not ended yet; an unread standard error is left out, or the loop
  // would wait for an end it never looks for.
  int open = stderr_unread_ ? 1 : 2;
  char buf[4096];
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      // The loop goes on after the kill, so output already in the pipes is still collected.
      kill(pid_, SIGKILL);
      killed = true;
    }
    // poll ignores negative descriptors and reports no events for them, which covers both an
    // unread standard error and a stream already closed below.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {stderr_unread_ ? -1 : err_fd_, POLLIN, 0}};
    poll(fds, 2, killed ? 1000 : static_cast<int>(std::max<int64_t>(left.count(), 1)));
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
        } else {
          close(fds[i].fd);
          (i == 0 ? out_fd_ : err_fd_) = -1;
          --open;
        }
      }
    }
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  // After reaping, the kernel may give the ID to another process, so the destructor must not
  // signal it.
  reaped_ = true;
  result.elapsed = std::chrono::steady_clock::now() - start_;
  if (WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

uint16_t FreePort() {
  for (;;) {
    const int t = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port starts as zero, so the kernel picks one; getsockname writes it back into a, and the
    // UDP bind then tries that same number.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool tcp_bound = ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                           ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    const bool udp_free = tcp_bound && ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(u);
    ::close(t);
    if (udp_free) {
      return ntohs(a.sin_port);
    }
  }
}

Exit RunProcess(const std::string& exe, const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& env,
                std::chrono::milliseconds limit) {
  // Default options mean that both output streams are read.
  Process p(exe, args, env);
  return p.Wait(limit);
}

}  // namespace movra::e2e
