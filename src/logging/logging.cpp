/*
 * Turns a message into one time-stamped line and hands it to the logger's writer in a single call,
 * by default ending it with a line break.
 */
#include "logging/logging.h"

#include <cstdio>

#include "platform/platform.h"

namespace movra::logging {
namespace {

class StderrWriter final : public Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    size_t n = std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
    if (n != bytes.size()) {
      return Fail("write /dev/stderr: short write");
    }
    return n;
  }
};

}  // namespace

std::shared_ptr<Writer> Stderr() {
  static const auto writer = std::make_shared<StderrWriter>();
  return writer;
}

std::string FormatPrefix(WallTime t) {
  const platform::LocalTime lt = platform::ToLocalTime(t);
  // The usual prefix takes 27 characters and a terminating null, well within 40.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06d ", lt.year, lt.month, lt.day,
                lt.hour, lt.minute, lt.second, lt.microsecond);
  return buf;
}

void Logger::Print(std::string_view msg) {
  std::string line = FormatPrefix(Now());
  line.append(msg);
  if (line.empty() || line.back() != '\n') {
    line.push_back('\n');
  }
  // The line is built before locking, so threads wait for each other only during the write.
  std::lock_guard lock(mu_);
  (void)dst_->Write(line);
}

}  // namespace movra::logging
