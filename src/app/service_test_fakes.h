// More for the service's tests: a start registration that can refuse, and a configuration file
// that cannot be replaced.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/service.h"
#include "config/config.h"
#include "platform/path.h"

namespace movra::app::testing_support {

// Records the registrations asked for ("enable TARGET ARGS..." or "disable"); each operation
// fails with its error when one is set.
class ScriptedStartup final : public startupController {
 public:
  Status Disable() override {
    std::lock_guard lock(mu_);
    calls_.emplace_back("disable");
    return disable_err_ ? Status(Fail(*disable_err_)) : Ok();
  }
  Status Enable(std::string_view exe_path, const std::vector<std::string>& args) override {
    std::lock_guard lock(mu_);
    std::string line = "enable " + std::string(exe_path);
    for (const std::string& a : args) {
      line += " " + a;
    }
    calls_.push_back(std::move(line));
    return enable_err_ ? Status(Fail(*enable_err_)) : Ok();
  }
  void FailEnable(std::string text) {
    std::lock_guard lock(mu_);
    enable_err_ = Error(std::move(text));
  }
  void FailDisable(std::string text) {
    std::lock_guard lock(mu_);
    disable_err_ = Error(std::move(text));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Forget() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::optional<Error> enable_err_;
  std::optional<Error> disable_err_;
};

// A non-empty directory where the configuration file was: nothing can replace it, whoever runs
// the test (root included).
inline void BlockConfig(const std::string& cfg_path) {
  namespace fs = std::filesystem;
  fs::rename(path::ToFs(cfg_path), path::ToFs(cfg_path + ".keep"));
  fs::create_directories(path::ToFs(path::Join(cfg_path, "x")));
  ASSERT_FALSE(config::Save(cfg_path, config::Defaults()).has_value())
      << "the configuration file can still be replaced";
}

inline void UnblockConfig(const std::string& cfg_path) {
  namespace fs = std::filesystem;
  fs::remove_all(path::ToFs(cfg_path));
  fs::rename(path::ToFs(cfg_path + ".keep"), path::ToFs(cfg_path));
}

}  // namespace movra::app::testing_support
