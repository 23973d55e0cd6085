// Points in time as RFC 3339 text in UTC: "2026-12-16T13:05:12.5Z" (fractional seconds
// without trailing zeros), the zero time as "0001-01-01T00:00:00Z".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace movra {

using WallClock = std::chrono::system_clock;
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// 0001-01-01T00:00:00Z, the "unset" time. WallTime counts 64-bit nanoseconds, which reach only
// from 1677 to 2262, so the zero time is WallTime::min() and formats and parses as that text.
// It is earlier than every other time; test it with IsZero before doing arithmetic with it.
WallTime ZeroTime();
bool IsZero(WallTime t);
WallTime Now();

std::string FormatRFC3339(WallTime t);
// Accepts "Z" or a numeric offset and any number of fractional digits (up to 9 kept). Times
// that WallTime cannot hold (before 1677, after 2262) other than the zero time are an error.
Result<WallTime> ParseRFC3339(std::string_view text);

}  // namespace movra
