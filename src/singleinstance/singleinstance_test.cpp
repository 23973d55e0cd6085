#include "singleinstance/singleinstance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "base/context.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "testutil/temp_dir.h"

namespace movra::singleinstance {
namespace {

using namespace std::chrono_literals;

// The test program runs itself as the other process: with these variables set, the child test
// below takes the lock of that name and reports or holds it.
constexpr std::string_view kChildName = "MOVRA_SINGLEINSTANCE_CHILD_NAME";
constexpr std::string_view kChildMarker = "MOVRA_SINGLEINSTANCE_CHILD_MARKER";

bool OnWindows() { return path::NativeStyle() == path::Style::kWindows; }

std::string RandomName() {
  std::random_device rd;
  return "Local\\MovraDNS-test-" + std::to_string(rd()) + std::to_string(rd());
}

std::string Describe(const Result<AcquireResult>& r) {
  if (!r) {
    return "error: " + r.error().Text();
  }
  if (r->already_exists) {
    return r->lock.Held() ? "exists+held" : "exists";
  }
  return r->lock.Held() ? "held" : "none";
}

// Run only as the child. Prints what Acquire gave; with a marker path, keeps a taken lock,
// writes the marker and waits to be killed.
TEST(SingleInstanceChild, Acquire) {
  const auto name = platform::Getenv(kChildName);
  if (!name) {
    GTEST_SKIP() << "runs only as the child of the cross-process test";
  }
  auto got = Acquire(*name);
  std::printf("[%s]\n", Describe(got).c_str());
  std::fflush(stdout);
  if (const auto marker = platform::Getenv(kChildMarker); marker && got && got->lock.Held()) {
    std::ofstream(path::ToFs(*marker)) << "held";
    std::this_thread::sleep_for(120s);
  }
}

class SingleInstanceTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Lock files (where the lock is one) stay in this test's folder.
    saved_runtime_ = platform::Getenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(platform::Setenv("XDG_RUNTIME_DIR", dir_));
  }
  void TearDown() override {
    (void)platform::Unsetenv(kChildName);
    (void)platform::Unsetenv(kChildMarker);
    if (saved_runtime_) {
      (void)platform::Setenv("XDG_RUNTIME_DIR", *saved_runtime_);
    } else {
      (void)platform::Unsetenv("XDG_RUNTIME_DIR");
    }
    TempDirTest::TearDown();
  }

  // Runs the child test in a new process of this program until it ends or ctx ends.
  static Result<platform::ProcessOutput> RunChild(const Context& ctx, const std::string& name,
                                                  const std::string& marker = "") {
    auto exe = platform::ExecutablePath();
    if (!exe) {
      return Fail(exe.error());
    }
    (void)platform::Setenv(kChildName, name);
    if (marker.empty()) {
      (void)platform::Unsetenv(kChildMarker);
    } else {
      (void)platform::Setenv(kChildMarker, marker);
    }
    return platform::RunProcess(ctx, *exe, {"--gtest_filter=SingleInstanceChild.Acquire"});
  }

  std::optional<std::string> saved_runtime_;
};

TEST_F(SingleInstanceTest, AnotherProcessIsRefusedUntilTheHolderEnds) {
  const std::string name = RandomName();
  {
    auto mine = Acquire(name);
    ASSERT_EQ(Describe(mine), "held");
    auto probe = RunChild(Context::Background(), name);
    ASSERT_TRUE(probe) << probe.error().Text();
    EXPECT_NE(probe->stdout_data.find("[exists]"), std::string::npos) << probe->stdout_data;

    // Within the holding process too the name is taken.
    EXPECT_EQ(Describe(Acquire(name)), "exists");
    mine->lock.Release();
    mine->lock.Release();  // a second release does nothing
  }
  auto probe = RunChild(Context::Background(), name);
  ASSERT_TRUE(probe) << probe.error().Text();
  EXPECT_NE(probe->stdout_data.find("[held]"), std::string::npos) << probe->stdout_data;

  // The other process holds it until it is killed; the system then lets go.
  const std::string marker = In("child-holds");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread child([&, ctx = ctx] { (void)RunChild(ctx, name, marker); });
  for (int i = 0; i < 1200 && !std::filesystem::exists(path::ToFs(marker)); ++i) {
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(std::filesystem::exists(path::ToFs(marker)));
  EXPECT_EQ(Describe(Acquire(name)), "exists");
  cancel();
  child.join();
  EXPECT_EQ(Describe(Acquire(name)), "held");
}

TEST_F(SingleInstanceTest, LockPassesOnWhenMovedAndEndsWithItsOwner) {
  const std::string name = RandomName();
  Lock outer;
  EXPECT_FALSE(outer.Held());
  outer.Release();  // on none: nothing
  {
    auto got = Acquire(name);
    ASSERT_EQ(Describe(got), "held");
    outer = std::move(got->lock);
    EXPECT_FALSE(got->lock.Held());  // NOLINT(bugprone-use-after-move)
  }
  EXPECT_TRUE(outer.Held());
  EXPECT_EQ(Describe(Acquire(name)), "exists");
  { const Lock scoped = std::move(outer); }
  EXPECT_EQ(Describe(Acquire(name)), "held");
}

TEST_F(SingleInstanceTest, NamesTheSystemCannotTakeAndSystemFailures) {
  EXPECT_EQ(Describe(Acquire("Local\\bad\xff")).rfind("error: mutex adı: ", 0), 0U)
      << Describe(Acquire("Local\\bad\xff"));
  EXPECT_EQ(Describe(Acquire(std::string("Local\\a\0b", 9))).rfind("error: mutex adı: ", 0), 0U);
  if (!OnWindows()) {
    EXPECT_EQ(Describe(Acquire("Local\\a/b")).rfind("error: mutex adı: ", 0), 0U);
    // The lock file's folder is missing.
    ASSERT_TRUE(platform::Setenv("XDG_RUNTIME_DIR", In("missing")));
    EXPECT_EQ(Describe(Acquire(RandomName())).rfind("error: tek örnek kilidi: open ", 0), 0U)
        << Describe(Acquire(RandomName()));
  }
}

}  // namespace
}  // namespace movra::singleinstance
