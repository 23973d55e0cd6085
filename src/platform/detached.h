// Starting a program that runs on by itself, such as a browser window.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace movra::platform {

// Starts program (a bare name is looked up on the search path, never in the working directory)
// with args passed separately, standard input and output on the null device, in a session of
// its own on POSIX, and returns at once. A background thread waits for the program to end, so
// it never lingers as a zombie, and then calls on_exit, when given, with its exit code (-1 when
// a signal ended it or the exit could not be observed). Fails only when the program could not
// be started: "exec: \"x\": executable file not found in $PATH" (or %PATH%), or the system's
// reason; on_exit is then never called. Safe to call from any number of threads.
//
// Unlike StartDetached (shell.h), meant for a process about to end, the child is reaped by this
// process.
Status SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                     std::function<void(int64_t exit_code)> on_exit = {});

}  // namespace movra::platform
