// Socket operations of one exchange, bounded by its deadline and its context, and the two-byte
// length framing of DNS over a stream (RFC 1035 4.2.2, RFC 7766).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "dns/message.h"
#include "upstream/plumbing.h"

namespace movra::upstream {

// The error of a failed socket operation: the system's text, "EOF" for a connection closed by
// the peer (ErrEOF()). A shortage on this side (no descriptor, buffer space or memory for the
// socket, as socket() or connect() report it) keeps its text and wraps ErrLocalResource().
Error SocketError(const boost::system::error_code& ec);
bool LocalResourceShortage(const boost::system::error_code& ec);
const Error& ErrEOF();

inline constexpr auto kAwaitTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Ends the operations bound to it when the deadline passes or the context ends, whichever is
// first. It must be used on the exchange's serialising executor, which both endings are
// delivered to; checking Ended() and starting the next operation therefore cannot miss one.
class OpWatch {
 public:
  OpWatch(const Context& ctx, Clock::time_point deadline, const boost::asio::any_io_executor& ex)
      : ctx_(ctx), deadline_(deadline), state_(std::make_shared<State>()), timer_(ex) {
    timer_.expires_at(deadline);
    timer_.async_wait([s = state_](const boost::system::error_code& ec) {
      if (!ec) {
        s->signal.emit(boost::asio::cancellation_type::terminal);
      }
    });
    registration_ = ctx_.OnDone([ex, s = state_] {
      boost::asio::post(ex, [s] { s->signal.emit(boost::asio::cancellation_type::terminal); });
    });
  }
  OpWatch(const OpWatch&) = delete;
  OpWatch& operator=(const OpWatch&) = delete;
  ~OpWatch() {
    registration_.Reset();
    timer_.cancel();
    Settle();
  }

  // Why operations may no longer run ("i/o timeout", or the context's error), or nullopt.
  std::optional<Error> Ended() const {
    if (Clock::now() >= deadline_) {
      return ErrTimeout();
    }
    return ctx_.Err();
  }

  // The error for an operation that failed with ec.
  Error Failure(const boost::system::error_code& ec) const {
    if (ec == boost::asio::error::operation_aborted) {
      if (std::optional<Error> e = Ended()) {
        return *e;
      }
    }
    return SocketError(ec);
  }

  // Must follow every completed operation: an emission after the operation finished would
  // otherwise reach its stale cancellation handler, which refers to the socket's reactor state.
  void Settle() { state_->signal.slot().clear(); }

  // token, cancelled when the watch ends.
  template <typename Token>
  auto Bind(Token&& token) {
    return boost::asio::bind_cancellation_slot(state_->signal.slot(), std::forward<Token>(token));
  }

 private:
  struct State {
    boost::asio::cancellation_signal signal;
  };
  Context ctx_;
  Clock::time_point deadline_;
  std::shared_ptr<State> state_;  // shared with handlers that may run after the watch is gone
  boost::asio::steady_timer timer_;
  DoneRegistration registration_;
};

// Writes all of data; the error is the watch's or the socket's.
template <typename Stream>
boost::asio::awaitable<Status> WriteAll(Stream& conn, std::string_view data, OpWatch& watch) {
  if (std::optional<Error> e = watch.Ended()) {
    co_return Fail(*e);
  }
  auto [ec, n] =
      co_await boost::asio::async_write(conn, boost::asio::buffer(data), watch.Bind(kAwaitTuple));
  if (ec) {
    co_return Fail(watch.Failure(ec));
  }
  co_return Ok();
}

template <typename Stream>
boost::asio::awaitable<Status> ReadExactly(Stream& conn, boost::asio::mutable_buffer buf,
                                           OpWatch& watch) {
  if (std::optional<Error> e = watch.Ended()) {
    co_return Fail(*e);
  }
  auto [ec, n] = co_await boost::asio::async_read(conn, buf, watch.Bind(kAwaitTuple));
  watch.Settle();
  if (ec) {
    co_return Fail(watch.Failure(ec));
  }
  co_return Ok();
}

// The length as two bytes, most significant first, then the message, in one write.
template <typename Stream>
boost::asio::awaitable<Status> writeDNSFrame(Stream& conn, std::string_view msg, OpWatch& watch) {
  if (msg.size() > dns::kMaxMessageSize) {
    co_return Fail(Errorf("DNS mesajı çok büyük: %d bayt", msg.size()));
  }
  std::string frame;
  frame.reserve(2 + msg.size());
  frame.push_back(static_cast<char>(msg.size() >> 8));
  frame.push_back(static_cast<char>(msg.size() & 0xff));
  frame.append(msg);
  co_return co_await WriteAll(conn, frame, watch);
}

template <typename Stream>
boost::asio::awaitable<Result<std::string>> readDNSFrame(Stream& conn, OpWatch& watch) {
  uint8_t len[2] = {0, 0};
  if (Status st = co_await ReadExactly(conn, boost::asio::buffer(len), watch); !st) {
    co_return Fail(st.error());
  }
  const size_t size = (size_t{len[0]} << 8) | len[1];
  if (size < dns::kHeaderSize) {
    co_return Fail(Errorf("geçersiz DNS çerçeve uzunluğu: %d", size));
  }
  std::string msg(size, '\0');
  if (Status st = co_await ReadExactly(conn, boost::asio::buffer(msg), watch); !st) {
    co_return Fail(st.error());
  }
  co_return msg;
}

}  // namespace movra::upstream
