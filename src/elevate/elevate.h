// Starting a second, elevated copy of the program that waits for this copy's single-instance
// lock and uses the same data directory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace movra::elevate {

// Success means the elevated copy was started; the caller then ends.
Status Relaunch(std::string_view exe_path, std::string_view data_dir);
Status RelaunchArgs(std::string_view exe_path, std::string_view data_dir,
                    const std::vector<std::string>& extra);

// "--wait-for-lock <wait> --data-dir <dir> <extra>...", each quoted for a Windows command
// line. A wait below 1ns means 10s.
std::string relaunchCommandLine(std::string_view data_dir, Duration wait,
                                const std::vector<std::string>& extra);

// "yönetici izni iptal edildi": the user declined the consent prompt.
const Error& ErrCancelled();

// The paths after trimming, or the first of "çalıştırılabilir dosya yolu belirlenemedi" and
// "veri dizini belirlenemedi".
Status validatePaths(std::string_view exe_path, std::string_view data_dir);

// The outcome of ShellExecuteW "runas": code above 32 is success; error 1223 ErrCancelled.
Status shellOutcome(intptr_t code, uint32_t last_error, std::string_view error_text);

// The relaunch where the desktop elevates through polkit: pkexec runs env, which sets the
// variables a desktop program needs (those of desktop_vars that getenv knows), then the
// executable with the parameters of relaunchCommandLine as separate arguments.
using Launcher =
    std::function<Status(const std::string& program, const std::vector<std::string>& args)>;
using Getenv = std::function<std::optional<std::string>(std::string_view)>;
std::vector<std::string> pkexecArgs(std::string_view exe_path, std::string_view data_dir,
                                    const std::vector<std::string>& extra, const Getenv& getenv);
Status relaunchWithPkexec(const std::optional<std::string>& pkexec, const Launcher& launch,
                          std::string_view exe_path, std::string_view data_dir,
                          const std::vector<std::string>& extra, const Getenv& getenv);

}  // namespace movra::elevate
