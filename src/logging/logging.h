// Log lines: "2026/12/17 19:56:34.123456 message\n" in local time, one write per line.
//
// A Logger never makes its caller wait on a file or a stream: Print stamps the line and queues
// it, and one writer thread of the logger hands the lines to the Writer in the order they were
// queued. The queue is bounded; a line that finds it full is dropped and counted, and once the
// writer has caught up it writes one line saying how many were lost, where they were lost.
//
// Threading: Print, Printf and Flush may be called from any thread at once. The Writer is
// called from the writer thread only, one line at a time. A writer stuck for good (a pipe
// nobody reads) is left behind when the logger goes away, so it never holds up the end of the
// process.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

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

// The line written in place of lines that found the queue full; %d is how many.
inline constexpr std::string_view kDroppedLines =
    "UYARI: günlük kuyruğu dolduğu için %d satır atıldı";

struct LoggerOptions {
  // Lines and bytes waiting for the writer; a line beyond either is dropped. 4,096 lines hold
  // minutes of the busiest logging the service does (a line per listener or upstream event).
  size_t max_lines = 4096;
  size_t max_bytes = size_t{1} << 20;
  // How long the logger's end waits for queued lines to be written before it leaves the
  // writer behind.
  std::chrono::milliseconds stop_patience{1000};
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<Writer> dst, LoggerOptions opts = {});
  // Writes what is queued, waiting at most stop_patience.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Queues one line; a line break is added when msg lacks one. Never waits for the Writer;
  // write errors are dropped, as there is nowhere left to report them.
  void Print(std::string_view msg);
  template <typename... Args>
  void Printf(std::string_view format, const Args&... args) {
    Print(Sprintf(format, args...));
  }

  // Waits until every line queued before the call (and the report of any line dropped before
  // it) has reached the Writer; false when limit passed first.
  bool Flush(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  struct Queue;
  std::shared_ptr<Queue> q_;
  std::chrono::milliseconds stop_patience_;
  std::thread writer_;  // shares q_, so that it may outlive the logger
};

// Components hold a LoggerPtr; a null one discards their lines.
using LoggerPtr = std::shared_ptr<Logger>;

}  // namespace movra::logging
