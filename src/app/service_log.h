// The service's log: every line masked, written to "movradns.log" in the data folder (rotated
// at 5 MiB, one old generation kept as "movradns.log.1") and to the error stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "logging/logging.h"
#include "privacy/privacy.h"

namespace movra::app {

inline constexpr std::string_view kLogFileName = "movradns.log";
inline constexpr int64_t kLogMaxBytes = int64_t{5} * 1024 * 1024;

class RotatingWriter final : public logging::Writer {
 public:
  ~RotatingWriter() override;
  // A write that would take the file past the limit first moves it to path + ".1".
  Result<size_t> Write(std::string_view bytes) override;
  // Later writes open the file again.
  Status Close();
  int64_t Size();

 private:
  friend Result<std::shared_ptr<RotatingWriter>> newRotatingWriter(std::string path, int64_t limit);
  RotatingWriter(std::string path, int64_t limit) : path_(std::move(path)), max_bytes_(limit) {}
  Status OpenLocked();

  std::mutex mu_;
  std::string path_;
  std::FILE* file_ = nullptr;
  int64_t size_ = 0;
  int64_t max_bytes_;
};

// Opens the file at once.
Result<std::shared_ptr<RotatingWriter>> newRotatingWriter(std::string path, int64_t limit);

// Masks every write before passing it on; reports the caller's byte count as written.
class RedactingWriter final : public logging::Writer {
 public:
  RedactingWriter(std::shared_ptr<logging::Writer> dst, std::shared_ptr<const privacy::Redactor> r)
      : dst_(std::move(dst)), redactor_(std::move(r)) {}
  Result<size_t> Write(std::string_view bytes) override;

 private:
  std::shared_ptr<logging::Writer> dst_;
  std::shared_ptr<const privacy::Redactor> redactor_;
};

// The logger and the action that writes out its queued lines and closes its file. A given logger is
// returned as it is, with an action that does nothing. stderr_sink stands for the error stream
// (tests pass their own).
std::pair<logging::LoggerPtr, std::function<void()>> newServiceLogger(
    const std::string& dir, logging::LoggerPtr given,
    std::shared_ptr<logging::Writer> stderr_sink = logging::Stderr());

// %LOCALAPPDATA%\MovraDNS, else the user's configuration folder joined with "MovraDNS", else
// the relative "MovraDNS-data".
std::string DefaultDataDir();

}  // namespace movra::app
