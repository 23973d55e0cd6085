// A log sink that keeps the lines written to it, without their date and time, for tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

namespace movra::testutil {

class LogLines : public logging::Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    // "YYYY/MM/DD HH:MM:SS.uuuuuu " comes first.
    std::string line(bytes.size() > 27 ? bytes.substr(27) : bytes);
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
    }
    lines_.push_back(std::move(line));
    return bytes.size();
  }
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A logger writing to lines.
inline logging::LoggerPtr LoggerTo(const std::shared_ptr<LogLines>& lines) {
  return std::make_shared<logging::Logger>(lines);
}

}  // namespace movra::testutil
