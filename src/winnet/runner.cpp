#include "winnet/runner.h"

#include <utility>

#include "base/format.h"
#include "base/unicode.h"
#include "platform/process.h"

namespace movra::winnet {

RunResult execRunner::Run(const Context& ctx, std::string_view name,
                          const std::vector<std::string>& args) {
  // Every program run here is a console program of the system: its text is in the console code
  // page (the OEM code page on Windows) and reaches callers, logs and error texts as UTF-8.
  Result<platform::ProcessOutput> ran = platform::RunProcess(
      ctx, name, args, {.output_encoding = platform::OutputEncoding::kConsole});
  RunResult result;
  if (ran) {
    result.output = std::move(ran->stdout_data);
    if (!ran->exit_error) {
      return result;
    }
  }
  if (std::optional<Error> ended = ctx.Err()) {
    result.error = Errorf("%s: %w", name, *ended);
    return result;
  }
  const Error run_error = ran ? *ran->exit_error : ran.error();
  std::string_view detail;
  if (ran) {
    detail = unicode::TrimSpace(ran->stderr_data);
    if (detail.empty()) {
      detail = unicode::TrimSpace(result.output);
    }
  }
  result.error = detail.empty() ? Errorf("%s başarısız: %w", name, run_error)
                                : Errorf("%s başarısız (%v): %s", name, run_error, detail);
  return result;
}

}  // namespace movra::winnet
