// Log lines: "2026/12/17 19:56:34.123456 message\n" in local time, one write per line.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/timefmt.h"

namespace movra::logging {

// A byte sink. Write reports how many of the given bytes it took.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

// The standard error stream.
std::shared_ptr<Writer> Stderr();

// "YYYY/MM/DD HH:MM:SS.uuuuuu " in local time.
std::string FormatPrefix(WallTime t);

class Logger {
 public:
  explicit Logger(std::shared_ptr<Writer> dst) : dst_(std::move(dst)) {}

  // Writes one line; a line break is added when msg lacks one. Write errors are dropped, as
  // there is nowhere left to report them.
  void Print(std::string_view msg);
  template <typename... Args>
  void Printf(std::string_view format, const Args&... args) {
    Print(Sprintf(format, args...));
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Writer> dst_;
};

// Components hold a LoggerPtr; a null one discards their lines.
using LoggerPtr = std::shared_ptr<Logger>;

}  // namespace movra::logging
