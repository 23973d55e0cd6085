/*
 * Tests the two-byte length framing and the endings of OpWatch over a real loopback connection.
 * The code under test runs as a coroutine on io_ through RunOn, while the test plays the peer with
 * blocking calls, from a second thread where both sides must move at once. The cases cover the
 * length limits at both ends, split and cut-off frames, the deadline and cancellation.
 */
#include "upstream/io.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "upstream/test_run.h"

namespace movra::upstream {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::RunOn;

// A connected loopback TCP pair: client_ is what the code under test uses, peer_ is the test's
// side, driven with plain blocking calls.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which local_endpoint then reports.
    tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // A blocking connect can finish before accept is called, because the listening socket queues
    // the connection. One thread is therefore enough.
    client_.connect(acc.local_endpoint());
    acc.accept(peer_);
  }

  // The lambda is called on the spot, and its closure lives until the full expression ends. Its
  // captures therefore stay valid while RunOn drives the coroutine.
  Result<std::string> Read(const Context& ctx, Clock::time_point deadline) {
    return RunOn(io_, [&]() -> asio::awaitable<Result<std::string>> {
      OpWatch watch(ctx, deadline, co_await asio::this_coro::executor);
      co_return co_await readDNSFrame(client_, watch);
    }());
  }
  Result<std::string> Read() {
    return Read(Context::Background(), Clock::now() + std::chrono::seconds(30));
  }
  Status Write(std::string_view msg) {
    return RunOn(io_, [&]() -> asio::awaitable<Status> {
      OpWatch watch(Context::Background(), Clock::now() + std::chrono::seconds(30),
                    co_await asio::this_coro::executor);
      co_return co_await writeDNSFrame(client_, msg, watch);
    }());
  }
  void PeerSend(std::string_view bytes) { asio::write(peer_, asio::buffer(bytes)); }

  // Declared before the sockets, which are built on it and must be destroyed before it.
  asio::io_context io_;
  tcp::socket client_{io_};
  tcp::socket peer_{io_};
};

// The announced length and the real body size are separate, so that a test can make a frame lie.
// Frame(300, 300) starts with the bytes 1 and 44, as 300 = 1 * 256 + 44.
std::string Frame(size_t announced, size_t actual) {
  std::string f;
  f.push_back(static_cast<char>(announced >> 8));
  f.push_back(static_cast<char>(announced & 0xff));
  f.append(actual, 'x');
  return f;
}

TEST_F(FrameTest, LengthBelowAHeaderIsRefused) {
  // One byte less than a DNS header's 12.
  PeerSend(Frame(11, 11));
  Result<std::string> got = Read();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "geçersiz DNS çerçeve uzunluğu: 11");
}

TEST_F(FrameTest, TwelveBytesAreRead) {
  // Both frames are sent together, so a read that took more than its own 14 bytes would spoil the
  // second one.
  PeerSend(Frame(12, 12) + Frame(13, 13));
  Result<std::string> got = Read();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, std::string(12, 'x'));
  got = Read();  // nothing of the second frame was eaten
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->size(), 13u);
}

TEST_F(FrameTest, FrameSplitAcrossWritesIsJoined) {
  // The length is split too, so both the prefix and the body have to be gathered from several
  // reads.
  std::thread t([&] {
    const std::string f = Frame(300, 300);
    for (char c : f) {  // one byte per segment
      PeerSend(std::string_view(&c, 1));
    }
  });
  Result<std::string> got = Read();
  t.join();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->size(), 300u);
}

TEST_F(FrameTest, ConnectionClosedMidFrameIsEOF) {
  // 100 bytes are announced but only 40 follow, so the stream ends inside the body.
  PeerSend(Frame(100, 40));
  peer_.close();
  Result<std::string> got = Read();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrEOF())) << got.error().Text();
}

TEST_F(FrameTest, LargestMessageIsFramedAndOneMoreIsRefused) {
  // 65536 is the first size that two bytes cannot express.
  const std::string too_big(65536, 'y');
  Status st = Write(too_big);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "DNS mesajı çok büyük: 65536 bayt");

  const std::string largest(65535, 'z');
  std::string received(2 + largest.size(), '\0');
  // Reads alongside the write, which could otherwise block once the socket buffers are full. As
  // the received bytes start with the largest message's prefix, the refused message must have sent
  // nothing.
  std::thread t([&] { asio::read(peer_, asio::buffer(received)); });
  st = Write(largest);
  t.join();
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(received.substr(0, 2), "\xff\xff");
  EXPECT_EQ(received.substr(2), largest);
}

// The peer stays silent, so only the watch's timer can end the read.
TEST_F(FrameTest, DeadlineEndsABlockedReadWithATimeout) {
  Result<std::string> got =
      Read(Context::Background(), Clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrTimeout()));
  EXPECT_EQ(got.error().Text(), "i/o timeout");
}

TEST_F(FrameTest, CancellationEndsABlockedReadAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  const auto socket_deadline = std::chrono::seconds(30);
  const auto start = Clock::now();
  Result<std::string> got = RunOn(io_, [&, c = cancel]() -> asio::awaitable<Result<std::string>> {
    const auto ex = co_await asio::this_coro::executor;
    OpWatch watch(ctx, Clock::now() + socket_deadline, ex);
    // Starts after this coroutine has suspended in the read, which is then blocked: the peer
    // sends nothing.
    asio::co_spawn(
        ex,
        [c]() -> asio::awaitable<void> {
          // Runs on the same executor as the read, as OpWatch requires.
          c();
          co_return;
        },
        asio::detached);
    co_return co_await readDNSFrame(client_, watch);
  }());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrCanceled())) << got.error().Text();
  // A tenth of the deadline is 3 seconds: ample for a slow machine, yet far too early for the
  // timer to have ended the read.
  EXPECT_LT(Clock::now() - start, socket_deadline / 10);
}

TEST_F(FrameTest, AlreadyEndedContextStartsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Result<std::string> got = Read(ctx, Clock::now() + std::chrono::seconds(30));
  ASSERT_FALSE(got.has_value());
  // The context had ended before the watch was made, so the error comes from the check made ahead
  // of the first read.
  EXPECT_TRUE(got.error().Is(ErrCanceled()));
}

}  // namespace
}  // namespace movra::upstream
