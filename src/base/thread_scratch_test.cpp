#include "base/thread_scratch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace movra {
namespace {

struct buffers {
  std::string text;
  int uses = 0;
};
struct others {
  int value = 7;
};

TEST(ThreadScratchTest, ThreadWithoutScratchUsesTheFallback) {
  buffers fallback;
  EXPECT_EQ(ThreadScratch::Get<buffers>(), nullptr);
  EXPECT_EQ(&ThreadScratch::Or(fallback), &fallback);
}

TEST(ThreadScratchTest, StateLastsAsLongAsTheScratchAndStaysWithItsThread) {
  buffers* kept = nullptr;
  {
    const ThreadScratch scratch;
    buffers fallback;
    buffers& b = ThreadScratch::Or(fallback);
    EXPECT_NE(&b, &fallback);
    b.text.assign(1000, 'x');  // heap memory: LeakSanitizer sees it if it were never freed
    ++b.uses;
    kept = &b;
    EXPECT_EQ(ThreadScratch::Get<buffers>(), kept);
    EXPECT_EQ(ThreadScratch::Get<buffers>()->uses, 1);
    ASSERT_NE(ThreadScratch::Get<others>(), nullptr);
    EXPECT_EQ(ThreadScratch::Get<others>()->value, 7);
    std::thread([] { EXPECT_EQ(ThreadScratch::Get<buffers>(), nullptr); }).join();
    {
      const ThreadScratch inner;
      EXPECT_NE(ThreadScratch::Get<buffers>(), kept);
    }
    EXPECT_EQ(ThreadScratch::Get<buffers>(), kept);
  }
  EXPECT_EQ(ThreadScratch::Get<buffers>(), nullptr);
}

}  // namespace
}  // namespace movra
