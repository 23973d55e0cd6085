/*
 * Exercises cancellation and deadlines through the public handles, plus two counters in `detail`
 * that expose registered entries and queued deadlines. Most tests build a small tree of contexts,
 * end one node by a cancel or a short timeout, then check which nodes ended and with which error.
 * Tests that cross threads synchronise with promises, latches and barriers and bound most of their
 * waits with `kGenerous`, so a lost wakeup usually shows up as a failure, not a hang. `kLong`
 * marks deadlines that must not fire during a test. The timer thread and its queue are shared by
 * the whole process, so the tests that count threads or queue entries compare against a bound and
 * not an exact number.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace movra {
namespace {

using namespace std::chrono_literals;

// Far enough that no test waits for it, near enough to stay clear of overflow.
constexpr auto kLong = std::chrono::hours(1);
// Bound for waiting on an event that should come at once.
constexpr auto kGenerous = std::chrono::seconds(30);

// The first `Err()` guards the dereference, so a live context gives false instead of reading an
// empty optional. Calling it twice relies on an end being final: once set, the error does not go
// away between the two calls.
bool IsCanceled(const Context& ctx) { return ctx.Err() && ctx.Err()->Is(ErrCanceled()); }
bool IsDeadline(const Context& ctx) { return ctx.Err() && ctx.Err()->Is(ErrDeadlineExceeded()); }

// Linux lists one directory entry per thread of the process under this path. The
// default-constructed iterator is the end marker, so the distance is the number of live threads.
size_t ThreadCount() {
  auto it = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

TEST(ContextErrorsTest, TextsAndIdentities) {
  EXPECT_EQ(ErrCanceled().Text(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded().Text(), "context deadline exceeded");
  EXPECT_TRUE(ErrCanceled().Is(ErrCanceled()));
  EXPECT_FALSE(ErrCanceled().Is(ErrDeadlineExceeded()));
  // Identity decides here, not text: a fresh error with the same words must not pass for the real
  // cancellation.
  EXPECT_FALSE(ErrCanceled().Is(Error("context canceled")));
  // Wrapped, the end of a context stays recognisable.
  EXPECT_TRUE(ErrDeadlineExceeded().Wrap("query example.com").Is(ErrDeadlineExceeded()));
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline());
  // False means the timeout passed first; on a context that cannot end, that is the only way for
  // the call to return.
  EXPECT_FALSE(bg.WaitFor(1ms));
  bool ran = false;
  DoneRegistration reg = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancelEndsWithCanceledAndIsIdempotent) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.Deadline());
  cancel();
  // The second call must leave the error as it was and must not fail.
  cancel();
  EXPECT_TRUE(ctx.Done());
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(*ctx.Err(), ErrCanceled());
  // With a zero timeout this is a poll: it reports the ended state without waiting. The unbounded
  // `Wait` after it would hang the test if it missed an end that has already happened.
  EXPECT_TRUE(ctx.WaitFor(0s));
  ctx.Wait();
  CancelFunc empty;
  empty();  // does nothing
}

TEST(ContextTest, PropagatesDownButNeverUp) {
  Context root = Context::Background();
  auto [parent, cancel_parent] = WithCancel(root);
  auto [child, cancel_child] = WithCancel(parent);
  // The hour-long deadline lies far beyond the test, so the end seen below can only have come down
  // from `child`, and it must carry the cancel error.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, kLong);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(IsCanceled(child));
  EXPECT_TRUE(IsCanceled(grandchild));
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());

  // `child` has already ended by now; ending the parent must still reach the sibling that was
  // left.
  cancel_parent();
  EXPECT_TRUE(IsCanceled(parent));
  EXPECT_TRUE(IsCanceled(sibling));
}

TEST(ContextTest, ChildCreatedUnderEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [a, cancel_a] = WithCancel(parent);
  auto [b, cancel_b] = WithTimeout(parent, kLong);
  // Both reasons to end apply at birth: the parent is cancelled and the deadline is one second in
  // the past. The parent's error has to be checked before the deadline, or `c` would report a
  // deadline error.
  auto [c, cancel_c] = WithTimeout(parent, -1s);  // the parent's error comes first
  EXPECT_TRUE(IsCanceled(a));
  EXPECT_TRUE(IsCanceled(b));
  EXPECT_TRUE(IsCanceled(c));
}

TEST(ContextTest, IntermediateContextsStayAliveWhileDescendantsDo) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  Context leaf = Context::Background();
  {
    // Only the leaf is kept; the links between it and the root must survive.
    auto [mid, cancel_mid] = WithCancel(root);
    auto [mid2, cancel_mid2] = WithTimeout(mid, kLong);
    // Taking `first` drops the `CancelFunc` at once. Dropping one does not cancel its context, so
    // the leaf stays live until the root is cancelled.
    leaf = WithCancel(mid2).first;
  }
  // The handles to `mid` and `mid2` are gone by now, so the signal has to travel through links
  // that the leaf itself keeps alive.
  cancel_root();
  EXPECT_TRUE(IsCanceled(leaf));
}

TEST(ContextTest, WithoutCancelIgnoresParent) {
  auto [parent, cancel] = WithTimeout(Context::Background(), kLong);
  Context detached = WithoutCancel(parent);
  // A child of the detached context forms a tree of its own: the cancel of `parent` must not reach
  // it, while its own cancel works and does not climb to `detached`.
  auto [child, cancel_child] = WithCancel(detached);
  cancel();
  EXPECT_TRUE(IsCanceled(parent));
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(detached.Deadline());
  EXPECT_FALSE(child.Err());
  cancel_child();
  EXPECT_TRUE(IsCanceled(child));
  EXPECT_FALSE(detached.Err());
}

TEST(ContextDeadlineTest, Deadlines) {
  // The clock is read once and shared by all rows, so expected deadlines can be compared exactly.
  // It also makes the 0s row certain: any later reading of the steady clock is at or past `now`,
  // so that child is born ended.
  const Clock::time_point now = Clock::now();
  struct Case {
    std::string name;
    std::optional<Clock::duration> parent_timeout;  // none: Background parent
    Clock::duration child_timeout;
    bool born_ended;
    bool child_deadline_is_parents;
  };
  // In "parent earlier" the parent ends at now + 1h and the child asks for now + 2h, so the child
  // must report now + 1h. The last row is the reverse: the child's own past deadline is the
  // earlier one and wins over a live parent.
  const Case cases[] = {
      {"from background", std::nullopt, kLong, false, false},
      {"earlier than parent", kLong * 2, kLong, false, false},
      {"parent earlier", kLong, kLong * 2, false, true},
      {"already passed", std::nullopt, -1ms, true, false},
      {"exactly now", std::nullopt, 0s, true, false},
      {"already passed under a timed parent", kLong, -1h, true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Context parent = Context::Background();
    CancelFunc cancel_parent;
    if (tc.parent_timeout) {
      // The call on the right finishes before `tie` assigns, so the Background handle is still
      // intact when it is used as the parent and is only then replaced.
      std::tie(parent, cancel_parent) = WithDeadline(parent, now + *tc.parent_timeout);
    }
    auto [child, cancel] = WithDeadline(parent, now + tc.child_timeout);
    ASSERT_TRUE(child.Deadline());
    EXPECT_EQ(*child.Deadline(),
              tc.child_deadline_is_parents ? *parent.Deadline() : now + tc.child_timeout);
    EXPECT_EQ(IsDeadline(child), tc.born_ended);
    EXPECT_EQ(child.Done(), tc.born_ended);
    // A child made by WithCancel reports the deadline it inherits.
    EXPECT_EQ(WithCancel(child).first.Deadline(), child.Deadline());
    cancel();
    // A child born ended keeps its deadline error after the cancel. One that was live now reports
    // a cancel, so the same comparison with `born_ended` holds for both kinds.
    EXPECT_EQ(IsDeadline(child), tc.born_ended) << "the first way to end wins";
    EXPECT_FALSE(parent.Err());
  }
}

TEST(ContextDeadlineTest, FiresAndReachesDescendantsAndCallbacks) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto [child, cancel_child] = WithCancel(ctx);
  // Carries the id of the thread that ran the callback; the future also tells this thread when the
  // callback has run.
  std::promise<std::thread::id> fired;
  auto f = fired.get_future();
  DoneRegistration reg = child.OnDone([&] { fired.set_value(std::this_thread::get_id()); });
  // On a loaded machine the deadline may pass before the registration; the
  // callback then runs at once on this thread, which proves nothing here.
  const bool registered_in_time = !child.Done();
  // Descendants end after waiters on the context wake; their callbacks run last.
  ASSERT_EQ(f.wait_for(kGenerous), std::future_status::ready);
  // The child's callback has run, so the parent must have ended too and a zero timeout is enough.
  EXPECT_TRUE(ctx.WaitFor(0s));
  EXPECT_TRUE(IsDeadline(ctx));
  EXPECT_TRUE(IsDeadline(child));
  if (registered_in_time) {
    EXPECT_NE(f.get(), std::this_thread::get_id());  // the timer thread ran it
  }
  // A cancel after the deadline has fired must not replace the deadline error.
  cancel();
  EXPECT_TRUE(IsDeadline(ctx));
}

TEST(ContextDeadlineTest, ParentDeadlineEndsChildWithDeadlineError) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 10ms);
  auto [child, cancel_child] = WithTimeout(parent, kLong);
  // The child asked for an hour but inherits the 10 ms limit, so both report the same time point.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  ASSERT_TRUE(child.WaitFor(kGenerous));
  EXPECT_TRUE(IsDeadline(child));
}

TEST(ContextDeadlineTest, EarlierDeadlineFiresFirstWhenAddedLater) {
  // The timer thread is asleep until a far deadline; a nearer one must wake it.
  auto [far, cancel_far] = WithTimeout(Context::Background(), kLong);
  auto [near, cancel_near] = WithTimeout(Context::Background(), 5ms);
  ASSERT_TRUE(near.WaitFor(kGenerous));
  EXPECT_FALSE(far.Done());
}

TEST(ContextDeadlineTest, ExtremeTimeoutsDoNotOverflow) {
  // Adding the largest duration to the current time would overflow a signed count. The deadline is
  // expected to stop at `time_point::max()` instead; a wrapped sum would lie in the past and end
  // the context at once.
  auto [never, cancel_never] = WithTimeout(Context::Background(), Clock::duration::max());
  auto [past, cancel_past] = WithTimeout(Context::Background(), Clock::duration::min());
  EXPECT_FALSE(never.Done());
  EXPECT_EQ(never.Deadline(), Clock::time_point::max());
  EXPECT_TRUE(IsDeadline(past));
  EXPECT_FALSE(never.WaitFor(1ms));
  // The same overflow threatens the wait itself, where a timeout is added to the current time.
  // Both calls with the maximum timeout are made on ended contexts, so they must return true at
  // once.
  EXPECT_TRUE(past.WaitFor(Clock::duration::max()));
  cancel_never();
  EXPECT_TRUE(never.WaitFor(Clock::duration::max()));
}

TEST(ContextDeadlineTest, ManyDeadlinesShareOneThread) {
  // Start the timer thread first (and, under sanitizers, their own helper threads), so any
  // thread counted after this point would be one per context.
  // A deadline already passed when it is set ends the context at once without the timer
  // thread (a loaded machine can make 1 ms that short), so one far deadline starts it surely.
  auto [far, far_cancel] = WithTimeout(Context::Background(), kLong);
  auto [warm, warm_cancel] = WithTimeout(Context::Background(), 1ms);
  ASSERT_TRUE(warm.WaitFor(kGenerous));
  const size_t before = ThreadCount();
  std::vector<std::pair<Context, CancelFunc>> contexts;
  for (int i = 0; i < 1000; ++i) {
    // Odd indexes get an hour, even ones 0 to 18 ms in steps of 2 ms. That leaves 500 far
    // deadlines mixed with 500 near ones, some of which have already passed when they are set.
    contexts.push_back(WithTimeout(Context::Background(), i % 2 ? kLong : 1ms * (i % 20)));
  }
  EXPECT_LE(ThreadCount(), before);
  for (auto& [ctx, cancel] : contexts) {
    // Half an hour cleanly separates the two groups, as near deadlines are at most 18 ms after
    // creation and far ones a full hour. The near ones must all fire, the far ones must all still
    // be live.
    if (*ctx.Deadline() < Clock::now() + kLong / 2) {
      ASSERT_TRUE(ctx.WaitFor(kGenerous));
      EXPECT_TRUE(IsDeadline(ctx));
    } else {
      EXPECT_FALSE(ctx.Done());
    }
  }
  EXPECT_LE(ThreadCount(), before);
}

TEST(ContextDeadlineTest, FirstEndWinsUnderRace) {
  // The deadline and a cancel race; every observer sees the same single end.
  for (int i = 0; i < 200; ++i) {
    // The timeout is about as short as starting a thread, so over 200 rounds either side may come
    // first.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 50us);
    // The counter and promise are declared before `reg`, so they are destroyed after it and the
    // callback cannot outlive what it captures by reference.
    std::atomic<int> calls{0};
    std::promise<void> called;
    std::future<void> was_called = called.get_future();
    DoneRegistration reg = ctx.OnDone([&] {
      // A second `set_value` would throw from the callback. Counting first lets a duplicate call
      // show up as a count of 2 in the check below.
      if (calls.fetch_add(1) == 0) {
        called.set_value();
      }
    });
    std::thread t([cancel = cancel] { cancel(); });
    ASSERT_EQ(was_called.wait_for(kGenerous), std::future_status::ready);
    std::optional<Error> first = ctx.Err();
    ASSERT_TRUE(first);
    t.join();
    reg.Reset();  // waits if the timer thread is still in the callback
    EXPECT_EQ(calls.load(), 1);
    // By now both the cancel and the callback are over, so the loser has had its chance to
    // overwrite the error.
    EXPECT_EQ(ctx.Err(), first);
  }
}

TEST(ContextChildrenTest, EndedChildrenLeaveTheirParent) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), kLong * 2);
  constexpr int kChildren = 100'000;
  for (int i = 0; i < kChildren; ++i) {
    auto [child, cancel] = WithTimeout(parent, kLong);
    // Without the removal on cancel, the long-lived parent would gather 100,000 dead entries in
    // this loop.
    cancel();
  }
  EXPECT_EQ(detail::RegisteredCount(parent), 0u);
  // Their deadlines are dropped from the shared queue as it grows, not kept until they pass.
  EXPECT_LT(detail::DeadlineQueueSize(), static_cast<size_t>(kChildren / 10));

  std::vector<Context> kept;
  for (int i = 0; i < 100; ++i) {
    // Only the context handle is kept, and it alone must hold the child's entry in the parent
    // until `clear` drops it.
    kept.push_back(WithCancel(parent).first);  // never cancelled, still held
  }
  EXPECT_EQ(detail::RegisteredCount(parent), 100u);
  kept.clear();
  EXPECT_EQ(detail::RegisteredCount(parent), 0u) << "dropped children leave too";

  // A child ended by its own deadline leaves as well.
  auto [timed, cancel_timed] = WithTimeout(parent, 1ms);
  std::promise<void> ended;
  auto ended_future = ended.get_future();
  // Callbacks run after the child has left its parent.
  DoneRegistration reg = timed.OnDone([&] { ended.set_value(); });
  ASSERT_EQ(ended_future.wait_for(kGenerous), std::future_status::ready);
  EXPECT_TRUE(IsDeadline(timed));
  EXPECT_EQ(detail::RegisteredCount(parent), 0u);
  EXPECT_FALSE(parent.Err());
}

TEST(ContextOnDoneTest, RunsAtOnceWhenAlreadyEnded) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::thread::id ran_on;
  // The callback runs before `OnDone` returns, so the plain variable can be read on the next line
  // without synchronisation. The registration that comes back has nothing left to unregister.
  DoneRegistration reg = ctx.OnDone([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  reg.Reset();
  EXPECT_EQ(detail::RegisteredCount(ctx), 0u);
}

TEST(ContextOnDoneTest, RunsInRegistrationOrderAndWithoutTheLock) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<int> order;
  std::vector<DoneRegistration> regs;
  for (int i = 0; i < 3; ++i) {
    // `i` and `ctx` are copied into the callback because it runs after the loop variable is gone;
    // `order` is shared by reference, which is fine as all calls happen on this thread inside
    // `cancel()`.
    regs.push_back(ctx.OnDone([&, i, c = ctx] {
      order.push_back(i);
      // Would deadlock if the context's lock were held here.
      EXPECT_TRUE(c.Done());
      EXPECT_TRUE(c.Err());
      // The context has ended, so this nested callback runs at once, before the outer one returns.
      // Round 1 therefore adds 1 and then 11 before round 2 starts.
      DoneRegistration inner = c.OnDone([&] { order.push_back(10 + i); });
      auto child = WithCancel(c);
      EXPECT_TRUE(child.first.Done());
    }));
  }
  cancel();
  EXPECT_EQ(order, (std::vector<int>{0, 10, 1, 11, 2, 12}));
}

TEST(ContextOnDoneTest, ResetAndDestructionPreventTheCall) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  DoneRegistration reset = ctx.OnDone([&] { ++calls; });
  {
    DoneRegistration dropped = ctx.OnDone([&] { ++calls; });
  }
  DoneRegistration moved_over = ctx.OnDone([&] { ++calls; });
  // Move-assigning an empty registration over a live one must unregister the callback that was
  // held there.
  moved_over = DoneRegistration();
  DoneRegistration kept = ctx.OnDone([&] { calls += 100; });
  DoneRegistration moved_to = std::move(kept);
  reset.Reset();
  reset.Reset();
  // Of four registrations, one was reset, one went out of scope and one was overwritten. The
  // remaining one moved to a new handle, which must neither unregister nor duplicate it.
  EXPECT_EQ(detail::RegisteredCount(ctx), 1u);
  cancel();
  // Unwanted callbacks add 1 and the kept one adds 100, so exactly 100 means that the kept one ran
  // once and no other did.
  EXPECT_EQ(calls, 100);
}

TEST(ContextOnDoneTest, ResetFromInsideTheCallbackDoesNotDeadlock) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  DoneRegistration reg;
  int calls = 0;
  reg = ctx.OnDone([&] {
    ++calls;
    // `cancel()` runs the callback on this thread, so a `Reset` that waited for the running
    // callback here would wait for itself.
    reg.Reset();
  });
  cancel();
  EXPECT_EQ(calls, 1);
}

TEST(ContextOnDoneTest, ResetWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> started;
  std::promise<void> release;
  std::future<void> released = release.get_future();
  std::atomic<bool> finished{false};
  DoneRegistration reg = ctx.OnDone([&] {
    started.set_value();
    // Holds the callback open, against the usual rule not to block in one, so that `Reset` has
    // something to wait for.
    released.wait();
    finished = true;
  });
  std::future<void> has_started = started.get_future();
  std::thread canceller([cancel = cancel] { cancel(); });
  // The callback must be running before `Reset` starts. Otherwise `Reset` could simply unregister
  // it, and `finished` would stay false.
  has_started.wait();
  std::thread resetter([&] {
    reg.Reset();
    EXPECT_TRUE(finished.load()) << "Reset returned while the callback was running";
  });
  // Gives Reset time to block; the outcome is correct whatever the timing.
  std::this_thread::sleep_for(20ms);
  release.set_value();
  resetter.join();
  canceller.join();
}

TEST(ContextOnDoneTest, ExactlyOnceUnderConcurrentCancelAndRegistration) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> calls{0};
    std::atomic<int> registered{0};
    // Eight cancelling and eight registering threads meet here, 16 in all, so that cancels and
    // registrations overlap as much as possible.
    std::barrier sync(std::ptrdiff_t{kThreads} * 2);
    // Each registering thread writes only to its own inner vector, so no lock is needed. Keeping
    // the handles matters: dropping one early could unregister a callback that has not run, and
    // the counts would differ.
    std::vector<std::vector<DoneRegistration>> regs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, cancel = cancel] {
        sync.arrive_and_wait();
        cancel();
      });
      threads.emplace_back([&, t, ctx = ctx] {
        sync.arrive_and_wait();
        for (int i = 0; i < 50; ++i) {
          regs[t].push_back(ctx.OnDone([&] { calls.fetch_add(1); }));
          registered.fetch_add(1);
        }
      });
    }
    for (std::thread& th : threads) {
      th.join();
    }
    // Once all threads are joined, 8 × 50 = 400 registrations have been made per round. Callbacks
    // ran either on the cancelling thread or at once on the registering one, and a lost or
    // repeated call breaks the equality.
    EXPECT_EQ(calls.load(), registered.load());
  }
}

TEST(ContextWaitTest, WaitWakesOnEndFromAnotherThread) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  std::latch waiting(2);
  auto waiter = [&](const Context& c, bool timed) {
    // The context is copied into the task, so the waiting thread holds its own handle;
    // `launch::async` forces a real second thread instead of a call deferred until `get()`.
    return std::async(std::launch::async, [&waiting, c, timed] {
      waiting.count_down();
      if (timed) {
        return c.WaitFor(std::chrono::hours(1));
      }
      c.Wait();
      return true;
    });
  };
  auto a = waiter(parent, false);
  auto b = waiter(child, true);
  waiting.wait();
  // The latch only shows that both tasks are about to wait. This short wait gives them time to
  // block and checks that the parent is still live.
  EXPECT_FALSE(parent.WaitFor(1ms));
  cancel();
  ASSERT_EQ(a.wait_for(kGenerous), std::future_status::ready);
  // This task waits on the child, so it also proves that a parent's cancel wakes waiters further
  // down, well before their own hour has passed.
  ASSERT_EQ(b.wait_for(kGenerous), std::future_status::ready);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

}  // namespace
}  // namespace movra
