// A test fixture that gives each test a fresh, empty folder of its own, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/path.h"

namespace movra::testutil {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    ASSERT_FALSE(ec) << ec.message();
    std::random_device rd;
    dir_ = path::FromFs(base / ("movra-test-" + std::to_string(rd()) + "-" + std::to_string(rd())));
    ASSERT_TRUE(std::filesystem::create_directory(path::ToFs(dir_), ec))
        << dir_ << ": " << ec.message();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(path::ToFs(dir_), ec);
  }

  // name inside the test's folder.
  std::string In(std::string_view name) const { return path::Join(dir_, name); }

  // The names in dir (the test's folder by default), sorted.
  std::vector<std::string> List(const std::string& dir) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path::ToFs(dir), ec)) {
      names.push_back(path::FromFs(entry.path().filename()));
    }
    EXPECT_FALSE(ec) << dir << ": " << ec.message();
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> List() const { return List(dir_); }

  std::string dir_;
};

}  // namespace movra::testutil
