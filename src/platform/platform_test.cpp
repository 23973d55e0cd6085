#include "platform/platform.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/rlimit.h"

namespace movra::platform {
namespace {

TEST(PlatformTest, EnvironmentSetUnsetAndEmpty) {
  const std::string name = "MOVRA_PLATFORM_TEST_VAR";
  // The non-ASCII letter shows that UTF-8 bytes come back unchanged.
  ASSERT_TRUE(Setenv(name, "değer"));
  EXPECT_EQ(Getenv(name), "değer");
  ASSERT_TRUE(Setenv(name, ""));
  EXPECT_EQ(Getenv(name), "");  // set but empty is not unset
  ASSERT_TRUE(Unsetenv(name));
  EXPECT_EQ(Getenv(name), std::nullopt);
}

TEST(PlatformTest, Folders) {
  EXPECT_FALSE(TempDir().empty());
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  // The name of the test binary has to contain this text; its folder is left open.
  EXPECT_NE(exe->find("platform_test"), std::string::npos);
  auto wd = WorkingDir();
  ASSERT_TRUE(wd.has_value());
  EXPECT_FALSE(wd->empty());
  EXPECT_TRUE(HomeDir().has_value());
}

TEST(PlatformTest, RandomBytesDiffer) {
  std::array<uint8_t, 16> a{};
  std::array<uint8_t, 16> b{};
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  // Two honest 16-byte draws match with a chance of 1 in 2^128, so equality means a buffer was not
  // filled.
  EXPECT_NE(a, b);
  EXPECT_TRUE(RandomBytes(std::span<uint8_t>()));  // nothing asked, nothing drawn
}

TEST(PlatformTest, ReleasingFreeMemoryLeavesLiveAllocationsIntact) {
  // A burst of blocks, half of them freed, while another thread allocates and frees.
  std::vector<std::vector<uint8_t>> blocks;
  for (size_t i = 0; i < 2000; ++i) {
    blocks.emplace_back(4096 + i, static_cast<uint8_t>(i));
  }
  for (size_t i = 0; i < blocks.size(); i += 2) {
    blocks[i] = {};
  }
  std::thread churn([] {
    for (int i = 0; i < 2000; ++i) {
      std::vector<uint8_t> v(static_cast<size_t>(i) * 16 + 1, 0xab);
      ASSERT_EQ(v.back(), 0xab);
    }
  });
  for (int i = 0; i < 20; ++i) {
    ReleaseFreeMemory();
  }
  churn.join();
  for (size_t i = 1; i < blocks.size(); i += 2) {
    ASSERT_EQ(blocks[i].size(), 4096 + i);
    ASSERT_EQ(blocks[i].front(), static_cast<uint8_t>(i));
    ASSERT_EQ(blocks[i].back(), static_cast<uint8_t>(i));
  }
}

TEST(PlatformTest, FreeDescriptorsCountsWhatIsOpened) {
  const std::optional<uint64_t> before = FreeDescriptors();
  if (!before) {
    GTEST_SKIP() << "no descriptor limit here";
  }
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(FreeDescriptors(), *before - 1);
  std::fclose(f);
  EXPECT_EQ(FreeDescriptors(), before);
}

TEST(PlatformTest, LocalTimeReadsCalendarFields) {
  const auto t = Now();
  const LocalTime lt = ToLocalTime(t);
  EXPECT_GE(lt.year, 2020);
  EXPECT_TRUE(lt.month >= 1 && lt.month <= 12);
  EXPECT_TRUE(lt.microsecond >= 0 && lt.microsecond < 1000000);
}

TEST(InterruptTest, RequestsAreQueuedUpToTwo) {
  InterruptSubscription sub;
  // Three requests before anyone waits: two are kept, none ends the process.
  InterruptSubscription::RaiseForTest();
  InterruptSubscription::RaiseForTest();
  InterruptSubscription::RaiseForTest();
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(sub.Wait(ctx));
  EXPECT_TRUE(sub.Wait(ctx));
  // Both kept requests are used up by now, so only the cancelled context can end the next Wait.
  cancel();
  EXPECT_FALSE(sub.Wait(ctx));
}

TEST(InterruptTest, WaitEndsWithContext) {
  InterruptSubscription sub;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel may run before or during Wait; both orders must give false.
  std::thread t([c = cancel] { c(); });
  EXPECT_FALSE(sub.Wait(ctx));
  t.join();
}

TEST(InterruptTest, SignalFromAnotherThreadWakesWaiter) {
  InterruptSubscription sub;
  std::thread t([] { InterruptSubscription::RaiseForTest(); });
  EXPECT_TRUE(sub.Wait(Context::Background()));
  t.join();
}

TEST(PlatformTest, MessageBoxRefusesTextThatIsNotUtf8) {
  // The byte 0xff never occurs in UTF-8, and 0xc3 opens a two-byte sequence that is cut off here.
  EXPECT_EQ(ShowMessageBox("t", "bad \xff text", 0x10), 0);
  EXPECT_EQ(ShowMessageBox("bad \xc3", "x", 0x10), 0);
}

}  // namespace
}  // namespace movra::platform
