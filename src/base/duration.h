// Spans of time written the way the system prints and reads them: "10s", "1m30s", "1h0m0s",
// "1.5s", "300ms", "-2µs", "0s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace movra {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);
// Decimal numbers, each with a unit (ns, us, µs, μs, ms, s, m, h), optionally signed:
// "1m30s", "250ms", "2h", "1.5h". Errors read "time: invalid duration \"x\"" and similar.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace movra
