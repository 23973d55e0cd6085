// A log sink that keeps the lines written to it, without their date and time, for tests. Get
// first flushes the loggers made by LoggerTo, so it sees every line printed before it.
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
    std::vector<std::weak_ptr<logging::Logger>> loggers;
    {
      std::lock_guard lock(mu_);
      loggers = loggers_;
    }
    for (const auto& weak : loggers) {
      if (auto logger = weak.lock()) {
        logger->Flush();
      }
    }
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Attach(const logging::LoggerPtr& logger) {
    std::lock_guard lock(mu_);
    loggers_.push_back(logger);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::weak_ptr<logging::Logger>> loggers_;
};

// A logger writing to lines.
inline logging::LoggerPtr LoggerTo(const std::shared_ptr<LogLines>& lines) {
  auto logger = std::make_shared<logging::Logger>(lines);
  lines->Attach(logger);
  return logger;
}

}  // namespace movra::testutil
