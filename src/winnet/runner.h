// The single way external programs (netsh, ipconfig, route, netstat, tasklist) are started:
// hidden, without a console window, with both output streams captured, bounded by a context,
// and with one uniform error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace movra::winnet {

struct RunResult {
  // Standard output as UTF-8, converted from the console code page (the OEM code page on
  // Windows: 857 on a Turkish system, 850 on a German one); kept on failure too.
  std::string output;
  // Empty on success (exit code 0). Otherwise one of:
  //   "NAME: context canceled" / "NAME: context deadline exceeded" when ctx ended (wraps ctx's
  //   error, so Is(ErrDeadlineExceeded()) holds);
  //   "NAME başarısız (RUN ERROR): DETAIL" with the trimmed standard error, or the trimmed
  //   standard output when standard error is blank (both converted as output is);
  //   "NAME başarısız: RUN ERROR" when both are blank (wraps the run error).
  // RUN ERROR reads "exit status N", or the reason the program could not be started.
  std::optional<Error> error;
};

// Runs a program to completion. Implementations may be used from any number of threads.
class Runner {
 public:
  virtual ~Runner() = default;
  // name is looked up on the search path; each argument is passed separately. Callers without
  // a context pass Context::Background().
  virtual RunResult Run(const Context& ctx, std::string_view name,
                        const std::vector<std::string>& args) = 0;
};

// The real runner, for the system's console programs (their output is converted from the
// console code page; a program that writes UTF-8 itself is run with platform::RunProcess).
// Stateless: one value serves everyone. When ctx ends the program (and what it started) is
// killed.
class execRunner final : public Runner {
 public:
  RunResult Run(const Context& ctx, std::string_view name,
                const std::vector<std::string>& args) override;
};

}  // namespace movra::winnet
