// Running a program to completion with its output captured.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace movra::platform {

// The character set of a program's captured output.
enum class OutputEncoding {
  // Byte for byte as the program wrote it: for programs that write UTF-8 themselves (our own
  // helpers, openssl, unbound) or binary data.
  kBytes,
  // Converted from the console code page to UTF-8 (ConsoleOutputToUTF8 in platform/codepage.h):
  // for the system's console programs, which on Windows write in the OEM code page.
  kConsole,
};

struct RunOptions {
  OutputEncoding output_encoding = OutputEncoding::kBytes;
};

struct ProcessOutput {
  std::string stdout_data;  // standard output, in the requested encoding
  std::string stderr_data;  // standard error, in the requested encoding
  // Empty when the program ended with exit code 0; otherwise how it ended, in the system's
  // words: "exit status 3", or "signal: killed" for a POSIX program ended by a signal.
  std::optional<Error> exit_error;
  // The program's exit code; -1 when a signal ended it.
  int64_t exit_code = 0;
};

// Runs the program name (looked up on the search path unless it contains a directory part)
// with the arguments passed separately, standard input empty, and standard output and error
// each captured whole. The program starts without a console window, and in a group of its own
// (a process group on POSIX, a job object on Windows) so that the programs it starts share its
// fate. When ctx ends the whole group is killed; RunProcess then returns once the program has
// ended and every holder of its output pipes is gone.
//
// Returns the output and exit state of every program that ran, whatever its exit code; fails
// only when the program could not be started ("exec: \"x\": executable file not found in
// $PATH", or the system's reason) or ctx had already ended (ctx's error). Every started
// program is waited for, so none remains as a zombie. Safe to call from any number of threads.
Result<ProcessOutput> RunProcess(const Context& ctx, std::string_view name,
                                 const std::vector<std::string>& args,
                                 const RunOptions& options = {});

// The identifier of the calling process.
int CurrentProcessId();

}  // namespace movra::platform
