#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <future>
#include <memory>

#include "platform/detached.h"

namespace movra::platform {
namespace {

// The caller's blocked signals are not passed on: a thread that waits for SIGTERM (and so
// blocks it) must not start a program that cannot be stopped with it.
TEST(SpawnDetachedPosixTest, ProgramStartsWithSignalsUnblocked) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  auto exited = std::make_shared<std::promise<int64_t>>();
  std::future<int64_t> code = exited->get_future();
  const Status started = SpawnDetached("sh", {"-c", "kill -TERM $$; exit 0"},
                                       [exited](int64_t c) { exited->set_value(c); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_EQ(code.get(), -1) << "SIGTERM stayed blocked in the program";
}

}  // namespace
}  // namespace movra::platform
