// Runs the real executable with its own environment and captures what it prints.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace movra::e2e {

struct Exit {
  int code = -1;    // exit code, or -1 when ended by a signal
  int signal = 0;   // the ending signal, if any
  std::string out;  // standard output
  std::string err;  // standard error
  std::chrono::steady_clock::duration elapsed{};
};

struct SpawnOptions {
  // Standard error goes to a pipe nobody reads: once it is full, every write to it blocks.
  bool stderr_unread = false;
};

class Process {
 public:
  // env entries replace or add to the test's own environment; an empty optional removes one.
  Process(const std::string& exe, const std::vector<std::string>& args,
          const std::map<std::string, std::optional<std::string>>& env = {},
          SpawnOptions opts = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // True once the process has installed a handler for sig (it is read from /proc).
  bool Catches(int sig) const;
  // Waits up to limit for a handler for sig to be installed.
  bool WaitUntilCatches(int sig, std::chrono::milliseconds limit) const;
  void Signal(int sig) const;
  // Waits for the end, killing the process after limit.
  Exit Wait(std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool stderr_unread_ = false;
  std::chrono::steady_clock::time_point start_;
  bool reaped_ = false;
};

// A loopback port free for both UDP and TCP at the time of asking.
uint16_t FreePort();

Exit RunProcess(const std::string& exe, const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& env = {},
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace movra::e2e
