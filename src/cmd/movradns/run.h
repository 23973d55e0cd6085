// The process's run: command line, data folder, instance key, the main quit switch, the
// background tasks that pull it, and the one orderly stop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"

namespace movra::cmd {

inline constexpr std::string_view kVersion = "1.0.0";

struct RunIO {
  std::function<void(std::string_view)> out;  // the output stream
  std::function<void(std::string_view)> err;  // the error stream
  static RunIO Std();
};

// Exit code: 0 normal end, 1 start failure or failed stop, 2 command-line error.
int run(const std::vector<std::string>& args, const RunIO& io = RunIO::Std());

// 20 lower-case hex characters identifying the data folder, whatever its letter case,
// trailing separators or "." elements.
std::string instanceKey(std::string_view abs_dir);

// Runs its body at most once; a second caller waits for the first and gets the same code.
class StopGate {
 public:
  int Run(const std::function<int()>& body);
  // Raised as the body starts, so a watchdog never forces an exit during an orderly stop.
  bool Begun() const;
  // Waits up to timeout for the body to start; false when it has not started by then or stop
  // was requested first.
  bool WaitBegun(Clock::duration timeout, std::stop_token stop = {});

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool begun_ = false;
  bool done_ = false;
  int code_ = 0;
};

// The tray's watchdog: once ctx has ended, the orderly stop gets grace to begin; when it has not
// begun by then, logs that and calls force (which stops without dialogs and ends the process).
// Returns without forcing when stop is requested first.
void trayWatchdog(const Context& ctx, StopGate& gate, Clock::duration grace,
                  const logging::LoggerPtr& log, const std::function<void()>& force,
                  const std::stop_token& stop = {});

// The arguments an elevated relaunch repeats, each only when set: --listen, --fallback-listen,
// --api-port, --no-ipv6, --run-seconds.
std::vector<std::string> relaunchExtraArgs(std::string_view listen, std::string_view fallback,
                                           int64_t api_port, bool no_ipv6, int64_t run_seconds);

// Prints "MovraDNS: <title>: <masked error>", shows it in a dialog when allowed; returns 1.
int reportStartFailure(std::string_view title, const Error& err, bool dialogs, const RunIO& io);

}  // namespace movra::cmd
