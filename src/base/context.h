// Cancellation and deadlines, shared by every long operation (Go's context.Context, without
// values). A Context is a cheap copyable handle; children end when their parent ends.
//
// Deadlines are served by one process-wide timer thread, never a thread per context.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace movra {

using Clock = std::chrono::steady_clock;

// The texts and identities of the two ways a context ends.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context;

namespace detail {
struct ContextState;
// For tests: callbacks and children registered with ctx that have not run yet.
size_t RegisteredCount(const Context& ctx);
// For tests: entries in the process-wide deadline queue, including dead ones not yet dropped.
size_t DeadlineQueueSize();
}  // namespace detail

// Keeps an OnDone callback registered; destroying it (or Reset) unregisters. After Reset
// returns, the callback is not running and will not run.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();
  void Reset();

 private:
  friend class Context;
  DoneRegistration(std::shared_ptr<detail::ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // Never ends, has no deadline.
  static Context Background();

  // Empty while the context is live; then ErrCanceled() or ErrDeadlineExceeded().
  std::optional<Error> Err() const;
  bool Done() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn once when the context ends (at once, on this thread, when it already has). fn runs
  // on the thread that ends the context (the canceller or the timer thread): keep it short and
  // never block in it.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  // Blocks until the context ends or the timeout passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;

  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend Context WithoutCancel(const Context&);
  friend size_t detail::RegisteredCount(const Context&);
};

// Ends its context with ErrCanceled(); calling it again, or after the context ended, does
// nothing. Copyable; an empty CancelFunc does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Ends with ErrDeadlineExceeded() at the deadline (or the parent's, if earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
// A context that never ends and has no deadline, whatever the parent does.
Context WithoutCancel(const Context& parent);

}  // namespace movra
