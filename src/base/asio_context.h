// Cancels Asio operations when a Context ends.
//
//   AsioCancellation c(ctx, co_await asio::this_coro::executor);
//   auto [ec] = co_await timer.async_wait(c.Bind(asio::as_tuple(asio::use_awaitable)));
//
// A cancellation signal may only be used on the thread (or strand) that runs the operation, so
// the end of the context is posted to the given executor, which must serialise with the
// operations bound to the slot (the coroutine's own executor: a strand, or an io_context run
// by one thread). The emission reaches the operation in flight when the handler runs; an
// operation bound after the context ended is cancelled as soon as it starts. Must not outlive
// the executor's execution context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <utility>

#include "base/context.h"

namespace movra {

class AsioCancellation {
 public:
  AsioCancellation(const Context& ctx, boost::asio::any_io_executor ex)
      : ctx_(ctx),
        executor_(std::move(ex)),
        signal_(std::make_shared<boost::asio::cancellation_signal>()),
        registration_(ctx_.OnDone([ex = executor_, signal = signal_] { Emit(ex, signal); })) {}

  AsioCancellation(AsioCancellation&&) noexcept = default;
  AsioCancellation& operator=(AsioCancellation&&) noexcept = default;
  AsioCancellation(const AsioCancellation&) = delete;
  AsioCancellation& operator=(const AsioCancellation&) = delete;
  ~AsioCancellation() = default;

  // The slot to bind to the next operation. Once the context has ended, every call posts a new
  // emission, so that each operation started after the end is cancelled too.
  boost::asio::cancellation_slot slot() {
    if (ctx_.Done()) {
      Emit(executor_, signal_);
    }
    return signal_->slot();
  }

  // token with slot() bound to it.
  template <typename CompletionToken>
  auto Bind(CompletionToken&& token) {
    return boost::asio::bind_cancellation_slot(slot(), std::forward<CompletionToken>(token));
  }

  const Context& context() const { return ctx_; }

 private:
  static void Emit(const boost::asio::any_io_executor& ex,
                   const std::shared_ptr<boost::asio::cancellation_signal>& signal) {
    // The handler owns the signal: the AsioCancellation may be gone when it runs.
    boost::asio::post(ex, [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
  }

  Context ctx_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
  // Last, so that it unregisters before the members its callback copied from go away.
  DoneRegistration registration_;
};

}  // namespace movra
