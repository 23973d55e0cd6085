/*
 * Tests that ending a Context aborts the Asio timer waits bound to it, whether it is cancelled,
 * loses an ancestor, passes its deadline or had ended beforehand. A coroutine runs on an
 * io_context served by its own thread and hands its error codes back through a promise, while the
 * test thread waits on the future. The one-hour timers mean that a wait finishing within the test
 * was aborted. The last test covers the opposite: a live context leaves a short timer alone.
 */
#include "base/asio_context.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace movra {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

// Bounds a test that hangs; a passing one goes on as soon as the future is ready.
constexpr auto kGenerous = std::chrono::seconds(30);

// An io_context run by one thread for the length of a test.
class IoThread {
 public:
  // The work guard keeps run() from returning while no coroutine is queued yet.
  IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    // The work guard is still held here, so run() needs stop() to return; without it join() would
    // block.
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  // Order matters: the thread starts last, when the context and guard it relies on exist.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Waits on one-hour timers bound to ctx, one after another; reports each wait's outcome.
// on_started runs once the first wait is in flight.
asio::awaitable<void> WaitHours(Context ctx, int waits, std::function<void()> on_started,
                                std::promise<std::vector<error_code>>* result) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  AsioCancellation cancellation(ctx, ex);
  // Runs after this coroutine suspends on the first wait, so the wait is bound by then.
  asio::post(ex, std::move(on_started));
  std::vector<error_code> outcomes;
  for (int i = 0; i < waits; ++i) {
    asio::steady_timer timer(ex, std::chrono::hours(1));
    // Bind is called anew for each wait, because an ended context posts one emission per slot()
    // call: three waits get three emissions.
    auto [ec] = co_await timer.async_wait(cancellation.Bind(asio::as_tuple(asio::use_awaitable)));
    outcomes.push_back(ec);
  }
  result->set_value(std::move(outcomes));
}

TEST(AsioCancellationTest, EndingContextCancelsWaits) {
  struct Setup {
    Context ctx;
    CancelFunc end_once_started;  // empty when the context ends by itself
    std::optional<CancelFunc> keep;
  };
  struct Case {
    std::string name;
    std::function<Setup()> make;
    int waits;
  };
  const std::vector<Case> cases = {
      {"cancelled from another thread",
       [] {
         auto [ctx, cancel] = WithCancel(Context::Background());
         return Setup{ctx, cancel, std::nullopt};
       },
       1},
      {"ancestor cancelled from another thread",
       [] {
         auto [parent, cancel] = WithCancel(Context::Background());
         auto [ctx, cancel_ctx] = WithTimeout(parent, std::chrono::hours(2));
         return Setup{ctx, cancel, cancel_ctx};
       },
       1},
      {"deadline passes",
       [] {
         auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
         return Setup{ctx, {}, cancel};
       },
       1},
      {"already ended: every later wait too",
       [] {
         auto [ctx, cancel] = WithCancel(Context::Background());
         cancel();
         return Setup{ctx, {}, cancel};
       },
       3},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Setup setup = tc.make();
    std::promise<void> started;
    std::future<void> has_started = started.get_future();
    std::promise<std::vector<error_code>> result;
    std::future<std::vector<error_code>> outcome = result.get_future();
    // Declared after the promises, so the thread is joined before they are destroyed.
    IoThread io;
    asio::co_spawn(io.io(),
                   WaitHours(
                       setup.ctx, tc.waits, [&started] { started.set_value(); }, &result),
                   asio::detached);
    ASSERT_EQ(has_started.wait_for(kGenerous), std::future_status::ready);
    // Does nothing in the last two cases, whose CancelFunc is empty: operator() acts only when it
    // holds a state.
    setup.end_once_started();
    ASSERT_EQ(outcome.wait_for(kGenerous), std::future_status::ready);
    // One aborted code is expected for each wait, so the last case wants three.
    EXPECT_EQ(outcome.get(), std::vector<error_code>(tc.waits, asio::error::operation_aborted));
  }
}

TEST(AsioCancellationTest, CreatedBeforeTheOperationStarts) {
  // The emission posted at construction finds no operation; the one bound next must still be
  // cancelled.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // OnDone runs its callback at once on an ended context, so the constructor below posts the first
  // emission itself.
  cancel();
  std::promise<error_code> result;
  std::future<error_code> outcome = result.get_future();
  IoThread io;
  AsioCancellation cancellation(ctx, io.io().get_executor());
  // Queued behind that first emission, so the timer is bound only after it has run.
  asio::post(io.io(), [&] {
    asio::co_spawn(
        io.io(),
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(io.io(), std::chrono::hours(1));
          auto [ec] =
              co_await timer.async_wait(cancellation.Bind(asio::as_tuple(asio::use_awaitable)));
          result.set_value(ec);
        },
        asio::detached);
  });
  ASSERT_EQ(outcome.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(outcome.get(), asio::error::operation_aborted);
}

TEST(AsioCancellationTest, LiveContextLeavesOperationsAloneAndDestructionUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<error_code> result;
  std::future<error_code> outcome = result.get_future();
  IoThread io;
  asio::co_spawn(
      io.io(),
      [&, c = ctx]() -> asio::awaitable<void> {
        // Declared outside the block, as the outcome must survive the cancellation's destructor.
        error_code ec;
        {
          AsioCancellation cancellation(c, co_await asio::this_coro::executor);
          asio::steady_timer timer(io.io(), 1ms);
          std::tie(ec) =
              co_await timer.async_wait(cancellation.Bind(asio::as_tuple(asio::use_awaitable)));
        }
        // Set after the inner block, so the registration is gone before the test thread counts it.
        result.set_value(ec);
      },
      asio::detached);
  ASSERT_EQ(outcome.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(outcome.get(), error_code());
  EXPECT_EQ(detail::RegisteredCount(ctx), 0u);
  // With nothing registered, this runs no callback.
  cancel();
}

}  // namespace
}  // namespace movra
