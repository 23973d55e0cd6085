#include "dnsio/server.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/intrusive/list.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/format.h"
#include "base/thread_scratch.h"
#include "platform/socket.h"

namespace movra::dnsio {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

const Error& ErrNotServing() {
  static const Error e("DNS sunucusu çalışmıyor");
  return e;
}
const Error& ErrAlreadyServing() {
  static const Error e("DNS sunucusu zaten çalışıyor");
  return e;
}

std::string Addr::String() const {
  std::string host = ip.to_string();
  if (ip.is_v6()) {
    host = "[" + host + "]";
  }
  return host + ":" + std::to_string(port);
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr Clock::duration kMinBackoff = std::chrono::milliseconds(5);
constexpr Clock::duration kMaxBackoff = std::chrono::seconds(1);
// Accepting retries sooner: a TCP client waits on it, and descriptors come back in bursts.
constexpr Clock::duration kMaxAcceptBackoff = std::chrono::milliseconds(100);
// How long the accept loop, at the bound with every connection busy, waits before looking
// again when no connection has told it of room (it is told; this only bounds a lost word).
constexpr Clock::duration kRoomRecheck = std::chrono::seconds(1);

enum class Kind : uint8_t { kUdp, kTcp };

// What the header check makes of a message.
enum class Verdict : uint8_t { kDrop, kAccept, kNotImp, kFormErr };

uint16_t Get16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) |
                               static_cast<uint8_t>(b[at + 1]));
}

constexpr uint16_t kFlagQR = 0x8000, kFlagAA = 0x0400, kFlagZ = 0x0040, kOpcodeMask = 0x7800,
                   kRcodeMask = 0x000f;

// Works on the raw header, so that counts the parser would refuse still get their answer.
Verdict Check(std::string_view wire) {
  if (wire.size() < dns::kHeaderSize) {
    return Verdict::kDrop;  // no id to answer with
  }
  const uint16_t flags = Get16(wire, 2);
  if ((flags & kFlagQR) != 0) {
    return Verdict::kDrop;
  }
  const auto opcode = static_cast<uint8_t>((flags & kOpcodeMask) >> 11);
  if (opcode != dns::opcode::kQuery && opcode != dns::opcode::kNotify) {
    return Verdict::kNotImp;
  }
  // NOTIFY may carry a SOA in the answer section, IXFR one in the authority section; the
  // additional section has room for OPT and TSIG.
  if (Get16(wire, 4) != 1 || Get16(wire, 6) > 1 || Get16(wire, 8) > 1 || Get16(wire, 10) > 2) {
    return Verdict::kFormErr;
  }
  return Verdict::kAccept;
}

// The request as a rejection: response flag set, AA and Z cleared, NOTIMP with the request's
// opcode or FORMERR with QUERY; id and the other flags kept; its questions as they came (when
// they can be read), and an OPT record of our own (version 0, the request's DO bit) exactly when
// the request had one, no other records.
std::string RejectReply(std::string_view wire, Verdict v) {
  uint16_t flags = Get16(wire, 2);
  const uint16_t opcode =
      v == Verdict::kNotImp ? static_cast<uint16_t>(flags & kOpcodeMask) : uint16_t{0};
  const uint16_t rcode = v == Verdict::kNotImp ? dns::rcode::kNotImp : dns::rcode::kFormErr;
  flags &= static_cast<uint16_t>(~(kOpcodeMask | kFlagAA | kFlagZ | kRcodeMask));
  flags |= static_cast<uint16_t>(kFlagQR | opcode | rcode);
  std::string out(dns::kHeaderSize, '\0');
  out[0] = wire[0];
  out[1] = wire[1];
  out[2] = static_cast<char>(flags >> 8);
  out[3] = static_cast<char>(flags & 0xff);
  if (const std::optional<size_t> end = dns::QuestionsEnd(wire); end && *end > dns::kHeaderSize) {
    out[4] = wire[4];
    out[5] = wire[5];
    out.append(wire.substr(dns::kHeaderSize, *end - dns::kHeaderSize));
  }
  if (const std::optional<bool> do_bit = dns::OptDoBit(wire)) {
    dns::AppendOwnOpt(out, *do_bit);
  }
  return out;
}

enum class Recovery : uint8_t { kRetry, kBackoff, kFatal };

// Failures of one datagram or one incoming connection go on at once; a lack of resources
// goes on after a pause; anything else ends serving.
Recovery Classify(const error_code& ec) {
  namespace err = asio::error;
  if (ec == err::connection_aborted || ec == err::connection_reset ||
      ec == err::connection_refused || ec == err::interrupted || ec == err::would_block ||
      ec == err::message_size || ec == err::network_unreachable || ec == err::host_unreachable ||
      ec == err::network_reset || ec == err::timed_out) {
    return Recovery::kRetry;
  }
  if (ec == err::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
      ec == err::no_buffer_space || ec == err::no_memory) {
    return Recovery::kBackoff;
  }
  return Recovery::kFatal;
}

bool OutOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system;
}

Addr MakeAddr(std::string network, const asio::ip::address& ip, uint16_t port) {
  return Addr{std::move(network), ip, port};
}

// Strands are kept by their own type: wrapped in an any_io_executor, a strand becomes a
// reference-counted object whose last release ThreadSanitizer cannot follow (it does not model
// the fence in Asio's count).
using Strand = asio::strand<asio::any_io_executor>;
using StrandSocket = tcp::socket::rebind_executor<Strand>::other;
using StrandTimer = asio::steady_timer::rebind_executor<Strand>::other;

// Where a connection stands for the bound on connections.
enum class Standing : uint8_t {
  kIdle,     // waiting for its client: may be closed to make room
  kBusy,     // answering a message
  kEvicted,  // told to close to make room; counts no more
};

// One TCP connection. `hook` and `standing` are guarded by the server's mu; of the rest, all
// but `strand` is used on that strand only.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(StrandSocket s)
      : strand(s.get_executor()), socket(std::move(s)), read_timer(strand) {}
  const Strand strand;  // the connection's own
  StrandSocket socket;
  StrandTimer read_timer;  // the current read's time-out; Shutdown and eviction expire it
  bool closing = false;    // Shutdown or eviction began: no further message is read
  bool broken = false;     // a write failed: the stream is in an unknown state
  bool answering = false;  // standing is kBusy: the same, kept on the strand to read without mu
  boost::intrusive::list_member_hook<> hook;  // in the idle or the busy list of the server
  Standing standing = Standing::kIdle;
};

// Linked through the connections themselves: moving one between lists takes no allocation.
using ConnList = boost::intrusive::list<
    Conn, boost::intrusive::member_hook<Conn, boost::intrusive::list_member_hook<>, &Conn::hook>>;

}  // namespace

namespace detail {

// One reading loop (a UDP reader or the TCP accept loop). Apart from its creation, used on its
// strand only.
struct Loop {
  explicit Loop(Strand s) : strand(std::move(s)) {}
  const Strand strand;
  std::optional<udp::socket> own_socket;  // a further UDP reader's socket or descriptor
  bool stop_requested = false;
  std::optional<StrandTimer> backoff;
  std::optional<StrandTimer> room;      // TCP: the wait for room under the connection bound
  asio::cancellation_signal stop_read;  // ends the pending wait or receive
};

struct ServerState : std::enable_shared_from_this<ServerState> {
  Kind kind = Kind::kUdp;
  ServerOptions opts;
  Addr local;
  std::optional<udp::socket> udp_socket;
  std::optional<tcp::acceptor> listener;

  // Set by Serve before any task starts.
  asio::any_io_executor io;                  // where Serve was spawned; tasks get strands of it
  std::optional<Strand> serve_strand;        // runs the first read loop or the accept loop
  std::vector<std::unique_ptr<Loop>> loops;  // the first runs on serve_strand

  enum class Phase : uint8_t { kNew, kServing, kStopped };

  std::mutex mu;
  std::condition_variable idle;  // signalled when loop_running and tasks both reach zero
  Phase phase = Phase::kNew;     // guarded by mu
  bool loop_running = false;     // guarded by mu
  size_t tasks = 0;              // guarded by mu
  // The open TCP connections, guarded by mu. Idle ones in the order they fell idle, so that
  // the front is the one idle longest; evicted ones are in neither list.
  ConnList idle_conns;
  ConnList busy_conns;
  size_t evicting = 0;       // evicted connections not yet ended; guarded by mu
  bool room_wanted = false;  // the accept loop waits for room; guarded by mu

  bool IdleLocked() const { return !loop_running && tasks == 0; }

  // With mu held, once the loop or a task has ended. The UDP socket closes with the last.
  void FinishIfIdleLocked() {
    if (!IdleLocked()) {
      return;
    }
    if (udp_socket && udp_socket->is_open()) {
      // Nothing reads or writes it any more.
      error_code ec;
      udp_socket->close(ec);
    }
    idle.notify_all();
  }

  // With mu held: ends the loop and makes every connection stop reading, without waiting.
  void StopLocked(const std::shared_ptr<ServerState>& self) {
    phase = Phase::kStopped;
    for (const std::unique_ptr<Loop>& l : loops) {
      asio::post(l->strand, [self, loop = l.get()] {
        loop->stop_requested = true;
        if (loop->backoff) {
          loop->backoff->cancel();
        }
        if (loop->room) {
          loop->room->cancel();
        }
        loop->stop_read.emit(asio::cancellation_type::terminal);
        if (self->listener) {
          error_code ec;
          self->listener->close(ec);
        }
      });
    }
    for (ConnList* list : {&idle_conns, &busy_conns}) {
      for (Conn& c : *list) {
        asio::post(c.strand, [conn = c.shared_from_this()] { StopReading(*conn); });
      }
    }
  }

  // With mu held: whether one more connection fits the bound. At the bound the connection
  // idle longest is evicted for it; false when every connection is busy.
  bool TakeRoomLocked() {
    const int bound = opts.max_tcp_connections;
    if (bound <= 0 || idle_conns.size() + busy_conns.size() < static_cast<size_t>(bound)) {
      return true;
    }
    if (idle_conns.empty()) {
      return false;
    }
    EvictLocked(idle_conns.front());
    return true;
  }

  // With mu held: closes an idle connection without waiting. It is reading, so expiring its
  // read ends it; should it finish a message meanwhile, BeginMessage turns it away.
  void EvictLocked(Conn& c) {
    idle_conns.erase(idle_conns.iterator_to(c));
    c.standing = Standing::kEvicted;
    ++evicting;
    asio::post(c.strand, [conn = c.shared_from_this()] { StopReading(*conn); });
  }

  // With mu held: a connection ended or fell idle; the accept loop, if it waits, looks again.
  void OfferRoomLocked() {
    if (!room_wanted) {
      return;
    }
    room_wanted = false;
    Loop* loop = loops.front().get();
    asio::post(loop->strand, [self = shared_from_this(), loop] {
      if (loop->room) {
        loop->room->cancel();
      }
    });
  }

  static void StopReading(Conn& c) {
    c.closing = true;
    // Ends a read in flight, and one about to start: an expired timer completes at once.
    c.read_timer.expires_at(StrandTimer::time_point::min());
  }
};

}  // namespace detail

namespace {

using detail::Loop;
using detail::ServerState;

// Sends a datagram from any task. Every operation on the UDP socket runs on the serve strand,
// the send too: a plain send_to from many strands on a non-blocking socket fails with "would
// block" under load on Windows. The task resumes on its own strand.
template <typename Token>
auto AsyncSendTo(ServerState& st, asio::const_buffer data, const udp::endpoint& to, Token&& token) {
  return asio::async_initiate<Token, void(error_code, size_t)>(
      [&st, data, to](auto handler) {
        asio::dispatch(*st.serve_strand, [&st, data, to, h = std::move(handler)]() mutable {
          // Without the task's cancellation slot, which is not to be used off its strand.
          st.udp_socket->async_send_to(
              data, to, asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(h)));
        });
      },
      token);
}

// UDP answers are packed here, kept by the network thread between answers.
struct packBuffer {
  std::string wire;
};

class UdpWriter final : public ResponseWriter {
 public:
  UdpWriter(ServerState& st, const udp::endpoint& remote)
      : st_(st), remote_(remote), remote_addr_(MakeAddr("udp", remote.address(), remote.port())) {}

  const Addr& LocalAddr() const override { return st_.local; }
  const Addr& RemoteAddr() const override { return remote_addr_; }

  asio::awaitable<Status> WriteMsg(const dns::Message& m) override {
    // Packed into this thread's buffer, which only a send that must wait leaves: it gets a
    // copy of its own, since other answers are packed here meanwhile.
    packBuffer fallback;
    std::string& wire = ThreadScratch::Or(fallback).wire;
    if (Status st = m.PackTo(wire); !st) {
      co_return Fail(Errorf("DNS yanıtı paketlenemedi: %w", st.error()));
    }
    if (TrySend(wire)) {
      co_return Ok();
    }
    const std::string own = wire;
    co_return co_await SendQueued(own);
  }

  asio::awaitable<Status> Send(std::string_view wire) {
    if (TrySend(wire)) {
      co_return Ok();
    }
    co_return co_await SendQueued(wire);
  }

  // A UDP send seldom has to wait: straight from this thread when the socket takes it at once,
  // which saves two hops between strands. False when it did not go (a full buffer, no batch
  // sends here): the queued way then sends it and reports a failure.
  bool TrySend(std::string_view wire) {
    if (!platform::HasDatagramBatches()) {
      return false;
    }
    const platform::Datagram d{const_cast<char*>(wire.data()), wire.size(), remote_.data(),
                               remote_.size()};
    std::error_code sec;
    return platform::SendDatagrams(st_.udp_socket->native_handle(), std::span(&d, 1), sec) == 1;
  }

  asio::awaitable<Status> SendQueued(std::string_view wire) {
    auto [ec, n] = co_await AsyncSendTo(st_, asio::buffer(wire), remote_, kTuple);
    if (ec) {
      co_return Fail(Errorf("UDP yazma hatası: %s", ec.message()));
    }
    co_return Ok();
  }

 private:
  ServerState& st_;
  udp::endpoint remote_;
  Addr remote_addr_;
};

// A whole message has arrived: the connection is busy until it is answered. False when it was
// evicted meanwhile (it then closes without answering, as if a moment sooner).
bool BeginMessage(ServerState& st, Conn& c) {
  const std::lock_guard lock(st.mu);
  if (c.standing == Standing::kEvicted) {
    return false;
  }
  st.idle_conns.erase(st.idle_conns.iterator_to(c));
  st.busy_conns.push_back(c);
  c.standing = Standing::kBusy;
  c.answering = true;
  return true;
}

// Its answer is on the way (or there is none): the connection waits for its client again, last
// in line for eviction. Closing it from now on loses nothing, since eviction ends only reads.
void EndMessage(ServerState& st, Conn& c) {
  if (!c.answering) {
    return;
  }
  c.answering = false;
  const std::lock_guard lock(st.mu);
  st.busy_conns.erase(st.busy_conns.iterator_to(c));
  st.idle_conns.push_back(c);
  c.standing = Standing::kIdle;
  st.OfferRoomLocked();
}

class TcpWriter final : public ResponseWriter {
 public:
  TcpWriter(ServerState& st, Conn& c) : st_(st), c_(c) {
    error_code ec;
    const tcp::endpoint local = c.socket.local_endpoint(ec);
    local_ = MakeAddr(st.local.network, local.address(), local.port());
    const tcp::endpoint remote = c.socket.remote_endpoint(ec);
    remote_ = MakeAddr("tcp", remote.address(), remote.port());
  }

  const Addr& LocalAddr() const override { return local_; }
  const Addr& RemoteAddr() const override { return remote_; }

  asio::awaitable<Status> WriteMsg(const dns::Message& m) override {
    Result<std::string> wire = m.Pack();
    if (!wire) {
      co_return Fail(Errorf("DNS yanıtı paketlenemedi: %w", wire.error()));
    }
    co_return co_await Send(std::move(*wire));
  }

  // Writes wire (at most 65535 bytes) behind its length, as one buffer.
  asio::awaitable<Status> Send(std::string wire) {
    const auto size = static_cast<uint16_t>(wire.size());
    wire.insert(0, {static_cast<char>(size >> 8), static_cast<char>(size & 0xff)});
    EndMessage(st_, c_);  // so that the client, answered, never finds it still busy
    StrandTimer timer(c_.strand, st_.opts.write_timeout);
    auto r = co_await (asio::async_write(c_.socket, asio::buffer(wire), kTuple) ||
                       timer.async_wait(kTuple));
    if (r.index() != 0) {
      c_.broken = true;
      co_return Fail(Errorf("TCP yazma zaman aşımı (%v)", st_.opts.write_timeout));
    }
    if (auto [ec, n] = std::get<0>(r); ec) {
      c_.broken = true;
      co_return Fail(Errorf("TCP yazma hatası: %s", ec.message()));
    }
    co_return Ok();
  }

 private:
  ServerState& st_;
  Conn& c_;
  Addr local_;
  Addr remote_;
};

// Fills buf within timeout. False on a time-out, Shutdown, end of stream or error.
asio::awaitable<bool> ReadWithin(Conn& c, asio::mutable_buffer buf, Clock::duration timeout) {
  c.read_timer.expires_after(timeout);
  auto r = co_await (asio::async_read(c.socket, buf, kTuple) || c.read_timer.async_wait(kTuple));
  if (r.index() != 0) {
    co_return false;
  }
  auto [ec, n] = std::get<0>(r);
  co_return !ec;
}

// Calls the handler; false when it threw.
asio::awaitable<bool> CallHandler(const ServerState& st, ResponseWriter& w,
                                  const dns::Message& request) {
  try {
    co_await st.opts.handler(w, request);
  } catch (...) {  // NOLINT(bugprone-empty-catch): the message is dropped, serving goes on
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> HandleDatagram(std::shared_ptr<ServerState> st, std::string wire,
                                     udp::endpoint remote) {
  UdpWriter w(*st, remote);
  const Result<dns::Message> request = dns::Message::Unpack(wire);
  if (!request) {
    (void)co_await w.Send(RejectReply(wire, Verdict::kFormErr));
    co_return;
  }
  co_await CallHandler(*st, w, *request);
}

void TaskDone(ServerState& st, const std::shared_ptr<Conn>& conn) {
  const std::lock_guard lock(st.mu);
  if (conn) {
    switch (conn->standing) {
      case Standing::kIdle:
        st.idle_conns.erase(st.idle_conns.iterator_to(*conn));
        st.OfferRoomLocked();
        break;
      case Standing::kBusy:
        st.busy_conns.erase(st.busy_conns.iterator_to(*conn));
        st.OfferRoomLocked();
        break;
      case Standing::kEvicted:
        --st.evicting;
        break;
    }
  }
  --st.tasks;
  st.FinishIfIdleLocked();
}

// Waits a pause (each one longer, up to most) that Shutdown cuts short.
asio::awaitable<void> Pause(Loop& loop, Clock::duration& delay,
                            Clock::duration most = kMaxBackoff) {
  loop.backoff.emplace(loop.strand, delay);
  co_await loop.backoff->async_wait(kTuple);
  delay = std::min(delay * 2, most);
}

// Hands an accepted datagram to the handler in a task of its own.
void Spawn(const std::shared_ptr<ServerState>& st, const asio::any_io_executor& ex,
           std::string_view wire, const udp::endpoint& remote) {
  asio::awaitable<void> task = HandleDatagram(st, std::string(wire), remote);
  {
    const std::lock_guard lock(st->mu);
    ++st->tasks;
  }
  if (st->opts.single_threaded_executors) {
    asio::co_spawn(ex, std::move(task),
                   [st](const std::exception_ptr&) { TaskDone(*st, nullptr); });
    return;
  }
  asio::co_spawn(asio::make_strand(ex), std::move(task),
                 [st](const std::exception_ptr&) { TaskDone(*st, nullptr); });
}

enum class Taken : uint8_t { kNothing, kReply, kQuick, kHandler };

// What becomes of one datagram: nothing (dropped), a rejection or a quick answer (written to
// out), or the handler (for the caller to Spawn once the answers before it have gone).
Taken Take(const std::shared_ptr<ServerState>& st, std::string_view wire, std::string& out) {
  const Verdict v = Check(wire);
  if (v == Verdict::kDrop) {
    return Taken::kNothing;
  }
  if (v != Verdict::kAccept) {
    out = RejectReply(wire, v);
    return Taken::kReply;
  }
  if (st->opts.quick_answer) {
    try {
      if (st->opts.quick_answer(wire, out)) {
        return Taken::kQuick;
      }
    } catch (...) {  // NOLINT(bugprone-empty-catch): the message is dropped, serving goes on
      return Taken::kNothing;
    }
  }
  return Taken::kHandler;
}

void QuickSendFailed(const ServerState& st, const error_code& ec) {
  if (st.opts.quick_send_failed) {
    st.opts.quick_send_failed(Errorf("UDP yazma hatası: %s", ec.message()));
  }
}

// Datagrams per batch, and batches read before the loop lets others run.
constexpr size_t kBatch = 32;
constexpr int kBatchesPerTurn = 16;

// The buffers of one reader.
struct Batch {
  explicit Batch(size_t udp_size) : bytes(kBatch * udp_size), size(udp_size) {}
  std::vector<char> bytes;
  size_t size;
  std::array<udp::endpoint, kBatch> from;
  std::array<platform::Datagram, kBatch> in;
  std::array<std::string, kBatch> answers;
  std::array<platform::Datagram, kBatch> out;
  std::array<size_t, kBatch> out_from{};  // the index in `from` of each answer
  std::array<bool, kBatch> out_quick{};
  std::array<size_t, kBatch> for_handler{};  // indexes in `in`
};

// Sends the first n answers of b, in order. What the socket cannot take at once is sent one
// by one as room appears.
asio::awaitable<void> SendBatch(const ServerState& st, udp::socket& sock, Batch& b, size_t n) {
  size_t k = 0;
  while (k < n) {
    std::error_code sent_ec;
    k += platform::SendDatagrams(sock.native_handle(), std::span(b.out).subspan(k, n - k), sent_ec);
    if (k == n) {
      break;
    }
    const error_code ec(sent_ec.value(), boost::system::system_category());
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      for (; k < n; ++k) {
        auto [wec, unused] =
            co_await sock.async_send_to(asio::buffer(b.answers[k]), b.from[b.out_from[k]], kTuple);
        if (wec && b.out_quick[k]) {
          QuickSendFailed(st, wec);
        }
      }
      break;
    }
    if (b.out_quick[k]) {
      QuickSendFailed(st, ec);
    }
    ++k;
  }
}

// Reads what is waiting on sock in batches, answering what can be answered at once. False when
// the socket failed for good (err set); true when drained or when others should run first
// (more is then set).
asio::awaitable<bool> Drain(const std::shared_ptr<ServerState>& st, Loop& loop, udp::socket& sock,
                            Batch& b, Clock::duration& delay, bool& more,
                            std::optional<Error>& err) {
  more = false;
  for (int turn = 0; turn < kBatchesPerTurn; ++turn) {
    for (size_t i = 0; i < kBatch; ++i) {
      b.in[i] = platform::Datagram{b.bytes.data() + i * b.size, b.size, b.from[i].data(),
                                   b.from[i].capacity()};
    }
    std::error_code rec_ec;
    const size_t n = platform::ReceiveDatagrams(sock.native_handle(), b.in, rec_ec);
    if (rec_ec) {
      const error_code rec(rec_ec.value(), boost::system::system_category());
      if (rec == asio::error::would_block || rec == asio::error::try_again) {
        co_return true;
      }
      const Recovery how = Classify(rec);
      if (how == Recovery::kFatal) {
        err = Errorf("UDP okuma hatası: %s", rec.message());
        co_return false;
      }
      if (how == Recovery::kBackoff) {
        co_await Pause(loop, delay);
        more = true;
        co_return true;
      }
      continue;
    }
    delay = kMinBackoff;
    size_t answers = 0;
    size_t handled = 0;
    for (size_t i = 0; i < n; ++i) {
      b.from[i].resize(b.in[i].addr_size);
      const std::string_view wire(b.in[i].data, b.in[i].size);
      const Taken t = Take(st, wire, b.answers[answers]);
      if (t == Taken::kNothing) {
        continue;
      }
      if (t == Taken::kHandler) {
        b.for_handler[handled++] = i;
        continue;
      }
      const std::string& a = b.answers[answers];
      b.out[answers] = platform::Datagram{const_cast<char*>(a.data()), a.size(), b.from[i].data(),
                                          b.from[i].size()};
      b.out_from[answers] = i;
      b.out_quick[answers] = t == Taken::kQuick;
      ++answers;
    }
    if (answers > 0) {
      co_await SendBatch(*st, sock, b, answers);
    }
    // As when read one by one, the answers given at once leave before the later tasks begin.
    for (size_t h = 0; h < handled; ++h) {
      const size_t i = b.for_handler[h];
      Spawn(st, loop.strand.get_inner_executor(), std::string_view(b.in[i].data, b.in[i].size),
            b.from[i]);
    }
    // A batch that was not full emptied the queue: wait for readiness again rather than pay a
    // read that finds nothing. (The wait re-arms the descriptor, which reports what arrived
    // since.)
    if (n < kBatch) {
      co_return true;
    }
  }
  more = true;
  co_return true;
}

// A reader where the system takes a batch per call: waits until the socket is readable, then
// drains it.
asio::awaitable<Status> ReadBatches(std::shared_ptr<ServerState> st, Loop& loop,
                                    udp::socket& sock) {
  Batch b(st->opts.udp_size);
  Clock::duration delay = kMinBackoff;
  bool more = false;
  while (!loop.stop_requested) {
    if (more) {
      // Lets Shutdown and the other tasks of this strand in, then goes on reading.
      co_await asio::post(loop.strand, asio::use_awaitable);
    } else {
      auto [ec] = co_await sock.async_wait(
          udp::socket::wait_read, asio::bind_cancellation_slot(loop.stop_read.slot(), kTuple));
      if (loop.stop_requested) {
        break;
      }
      if (ec) {
        const Recovery how = Classify(ec);
        if (how == Recovery::kFatal) {
          co_return Fail(Errorf("UDP okuma hatası: %s", ec.message()));
        }
        if (how == Recovery::kBackoff) {
          co_await Pause(loop, delay);
        }
        continue;
      }
    }
    if (loop.stop_requested) {
      break;
    }
    std::optional<Error> err;
    if (!co_await Drain(st, loop, sock, b, delay, more, err)) {
      co_return Fail(*err);
    }
  }
  co_return Ok();
}

// A reader taking one datagram per call.
asio::awaitable<Status> ReadOneByOne(std::shared_ptr<ServerState> st, Loop& loop,
                                     udp::socket& sock) {
  std::string buf(st->opts.udp_size, '\0');
  std::string answer;
  udp::endpoint remote;
  Clock::duration delay = kMinBackoff;
  // The stop request arrives while the loop waits: it is checked after every wait.
  while (!loop.stop_requested) {
    // Cancelled alone, so that Shutdown leaves answers on their way alone.
    auto [rec, n] = co_await sock.async_receive_from(
        asio::buffer(buf), remote, asio::bind_cancellation_slot(loop.stop_read.slot(), kTuple));
    if (loop.stop_requested) {
      break;
    }
    if (rec) {
      const Recovery how = Classify(rec);
      if (how == Recovery::kFatal) {
        co_return Fail(Errorf("UDP okuma hatası: %s", rec.message()));
      }
      if (how == Recovery::kBackoff) {
        co_await Pause(loop, delay);
      }
      continue;
    }
    delay = kMinBackoff;
    const std::string_view wire(buf.data(), n);
    const Taken t = Take(st, wire, answer);
    if (t == Taken::kHandler) {
      Spawn(st, loop.strand.get_inner_executor(), wire, remote);
    } else if (t != Taken::kNothing) {
      auto [wec, unused] = co_await sock.async_send_to(asio::buffer(answer), remote, kTuple);
      if (wec && t == Taken::kQuick) {
        QuickSendFailed(*st, wec);
      }
    }
  }
  co_return Ok();
}

asio::awaitable<Status> ReadLoop(std::shared_ptr<ServerState> st, Loop& loop, udp::socket& sock) {
  if (platform::HasDatagramBatches()) {
    return ReadBatches(std::move(st), loop, sock);
  }
  return ReadOneByOne(std::move(st), loop, sock);
}

// A further reader: ends quietly (the first reader reports a failure of the socket) and closes
// its own socket or descriptor.
asio::awaitable<void> ExtraReader(std::shared_ptr<ServerState> st, Loop& loop) {
  (void)co_await ReadLoop(st, loop, *loop.own_socket);
  error_code ec;
  loop.own_socket->close(ec);
}

asio::awaitable<Status> ServeUdp(std::shared_ptr<ServerState> st) {
  Loop& first = *st->loops.front();
  for (size_t i = 1; i < st->loops.size(); ++i) {
    Loop& extra = *st->loops[i];
    {
      const std::lock_guard lock(st->mu);
      ++st->tasks;
    }
    asio::co_spawn(extra.strand, ExtraReader(st, extra),
                   [st](const std::exception_ptr&) { TaskDone(*st, nullptr); });
  }
  if (!first.stop_requested && st->opts.notify_started) {
    st->opts.notify_started();
  }
  co_return co_await ReadLoop(st, first, *st->udp_socket);
}

// Answers one message of a connection; false when the connection is to end.
asio::awaitable<bool> AnswerMessage(const ServerState& st, Conn& c, TcpWriter& w,
                                    const std::string& body) {
  Verdict v = Check(body);
  std::optional<dns::Message> request;
  if (v == Verdict::kAccept) {
    Result<dns::Message> parsed = dns::Message::Unpack(body);
    if (parsed) {
      request = std::move(*parsed);
    } else {
      v = Verdict::kFormErr;
    }
  }
  if (v == Verdict::kDrop) {
    co_return true;
  }
  if (v != Verdict::kAccept) {
    co_return static_cast<bool>(co_await w.Send(RejectReply(body, v)));
  }
  co_return co_await CallHandler(st, w, *request) && !c.broken;
}

// The messages of one connection, in turn. It counts as idle while it reads (a client that
// stalls in the middle of a message is not busy), as busy while it answers. True when it ended
// at the query limit with every message read answered.
asio::awaitable<bool> ConnLoop(ServerState& st, Conn& c) {
  TcpWriter w(st, c);
  std::string body;
  const int limit = st.opts.max_tcp_queries;
  for (int n = 0; limit <= 0 || n < limit; ++n) {
    if (c.closing) {
      co_return false;
    }
    std::array<uint8_t, 2> len{};
    const Clock::duration wait = n == 0 ? st.opts.read_timeout : st.opts.idle_timeout;
    if (!co_await ReadWithin(c, asio::buffer(len), wait)) {
      co_return false;
    }
    body.resize(static_cast<size_t>(len[0] << 8 | len[1]));
    if (!co_await ReadWithin(c, asio::buffer(body), st.opts.read_timeout) || c.closing ||
        !BeginMessage(st, c)) {
      co_return false;
    }
    if (!co_await AnswerMessage(st, c, w, body)) {
      co_return false;
    }
    EndMessage(st, c);
  }
  co_return true;
}

// Ends a connection whose client may have sent further queries: closing with them unread would
// reset it, which throws away the answers still queued for the client. The end of the stream
// goes after the answers instead, and what arrives meanwhile is read only to be discarded,
// until the client closes, Shutdown or eviction, or the write time-out (the time the client has
// to take the answers).
asio::awaitable<void> EndAfterAnswers(const ServerState& st, Conn& c) {
  error_code ec;
  c.socket.shutdown(StrandSocket::shutdown_send, ec);
  if (ec) {
    co_return;
  }
  c.read_timer.expires_after(st.opts.write_timeout);
  std::array<char, 4096> discard{};
  while (!c.closing) {
    auto r = co_await (c.socket.async_read_some(asio::buffer(discard), kTuple) ||
                       c.read_timer.async_wait(kTuple));
    if (r.index() != 0) {
      co_return;
    }
    if (auto [rec, n] = std::get<0>(r); rec) {
      co_return;  // the client's end of the stream, or a failure
    }
  }
}

asio::awaitable<void> ServeConn(std::shared_ptr<ServerState> st, std::shared_ptr<Conn> c) {
  try {
    if (co_await ConnLoop(*st, *c)) {
      co_await EndAfterAnswers(*st, *c);
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): only this connection ends
  }
  error_code ec;
  c->socket.shutdown(StrandSocket::shutdown_both, ec);
  c->socket.close(ec);
}

void StartConn(const std::shared_ptr<ServerState>& st, StrandSocket sock) {
  auto conn = std::make_shared<Conn>(std::move(sock));
  {
    const std::lock_guard lock(st->mu);
    ++st->tasks;
    st->idle_conns.push_back(*conn);
    // Shutdown may have listed the connections before this one joined.
    conn->closing = st->phase == ServerState::Phase::kStopped;
  }
  asio::co_spawn(conn->strand, ServeConn(st, conn),
                 [st, conn](const std::exception_ptr&) { TaskDone(*st, conn); });
}

// Makes room under the bound for a connection just accepted; while every connection is busy,
// waits (not accepting) until one ends or falls idle. False when Shutdown came first.
asio::awaitable<bool> WaitForRoom(ServerState& st, Loop& loop) {
  while (!loop.stop_requested) {
    {
      const std::lock_guard lock(st.mu);
      if (st.TakeRoomLocked()) {
        co_return true;
      }
      st.room_wanted = true;
    }
    // Nothing else runs on this strand before the wait begins, so the word that room was
    // made (posted here) cancels it rather than passing unheard.
    loop.room.emplace(loop.strand, kRoomRecheck);
    co_await loop.room->async_wait(kTuple);
  }
  co_return false;
}

// Whether a client waits to be accepted, found without waiting (a poll of no time).
bool ClientWaiting(tcp::acceptor& listener) {
  error_code ec;
  listener.non_blocking(true, ec);
  listener.wait(tcp::acceptor::wait_read, ec);
  error_code ignored;
  listener.non_blocking(false, ignored);
  return !ec;
}

// Accepting failed for want of descriptors (which it does with no client waiting too): when a
// client waits, the connection idle longest closes, giving it its descriptor. One at a time,
// so that a slow close costs one connection only.
void FreeADescriptor(ServerState& st, tcp::acceptor& listener) {
  {
    const std::lock_guard lock(st.mu);
    if (st.evicting != 0 || st.idle_conns.empty()) {
      return;
    }
  }
  if (!ClientWaiting(listener)) {
    return;
  }
  const std::lock_guard lock(st.mu);
  if (st.evicting == 0 && !st.idle_conns.empty()) {
    st.EvictLocked(st.idle_conns.front());
  }
}

asio::awaitable<Status> ServeTcp(std::shared_ptr<ServerState> st) {
  tcp::acceptor& listener = *st->listener;
  Loop& loop = *st->loops.front();
  if (!loop.stop_requested && st->opts.notify_started) {
    st->opts.notify_started();
  }
  Status result;
  Clock::duration delay = kMinBackoff;
  while (!loop.stop_requested) {
    auto [ec, sock] = co_await listener.async_accept(asio::make_strand(st->io), kTuple);
    if (loop.stop_requested) {
      break;
    }
    if (ec) {
      const Recovery how = Classify(ec);
      if (how == Recovery::kFatal) {
        result = Fail(Errorf("TCP kabul hatası: %s", ec.message()));
        break;
      }
      if (how == Recovery::kBackoff) {
        if (OutOfDescriptors(ec)) {
          FreeADescriptor(*st, listener);
        }
        co_await Pause(loop, delay, kMaxAcceptBackoff);
      }
      continue;
    }
    delay = kMinBackoff;
    if (!co_await WaitForRoom(*st, loop)) {
      break;  // Shutdown: the new connection closes unanswered
    }
    StartConn(st, std::move(sock));
  }
  error_code ec;
  listener.close(ec);
  co_return result;
}

asio::awaitable<Status> ServeLoop(const std::shared_ptr<ServerState>& st) {
  return st->kind == Kind::kUdp ? ServeUdp(st) : ServeTcp(st);
}

std::optional<Error> CheckBeforeServing(const ServerState& st) {
  switch (st.phase) {
    case ServerState::Phase::kServing:
      return ErrAlreadyServing();
    case ServerState::Phase::kStopped:
      return Error("DNS sunucusu kapatıldı");
    case ServerState::Phase::kNew:
      break;
  }
  if (!st.opts.handler) {
    return Error("DNS sunucusu için işleyici tanımlanmadı");
  }
  const std::string_view want = st.kind == Kind::kUdp ? "udp" : "tcp";
  if (!st.opts.net.starts_with(want)) {
    return Errorf("DNS sunucusu: ağ adı %q soket türüyle uyuşmuyor", st.opts.net);
  }
  if (st.kind == Kind::kUdp ? !st.udp_socket->is_open() : !st.listener->is_open()) {
    return Error("DNS sunucusu soketi açık değil");
  }
  return std::nullopt;
}

// The reading loops: one, or for UDP where the system reads in batches, up to udp_readers.
// The further ones get sockets of their own on the same port when the socket was bound to
// share it, so that the system spreads the datagrams and a datagram wakes one reader only;
// otherwise descriptors of their own for the same socket.
std::vector<std::unique_ptr<Loop>> MakeLoops(ServerState& st) {
  std::vector<std::unique_ptr<Loop>> loops;
  loops.push_back(std::make_unique<Loop>(*st.serve_strand));
  if (st.kind != Kind::kUdp || !platform::HasDatagramBatches()) {
    return loops;
  }
  const auto native = static_cast<uintptr_t>(st.udp_socket->native_handle());
  bool sharing = true;
  for (int i = 1; i < st.opts.udp_readers; ++i) {
    Result<uintptr_t> fd = Fail("");
    if (sharing) {
      fd = platform::OpenPortSharer(native);
      sharing = fd.has_value();
    }
    if (!fd) {
      fd = platform::DuplicateSocket(native);
    }
    if (!fd) {
      break;
    }
    const std::vector<asio::any_io_executor>& spread = st.opts.reader_executors;
    const asio::any_io_executor ex =
        spread.empty() ? st.io : spread[static_cast<size_t>(i - 1) % spread.size()];
    auto loop = std::make_unique<Loop>(asio::make_strand(ex));
    error_code ec;
    loop->own_socket.emplace(ex);
    loop->own_socket->assign(st.local.ip.is_v4() ? udp::v4() : udp::v6(),
                             static_cast<udp::socket::native_handle_type>(*fd), ec);
    if (ec) {
      platform::CloseSocket(*fd);
      break;
    }
    loops.push_back(std::move(loop));
  }
  return loops;
}

asio::awaitable<Status> Run(std::shared_ptr<ServerState> st) {
  asio::any_io_executor io = co_await asio::this_coro::executor;
  std::optional<Error> refused;
  {
    const std::lock_guard lock(st->mu);
    refused = CheckBeforeServing(*st);
    if (!refused) {
      st->io = io;
      st->serve_strand.emplace(asio::make_strand(io));
      st->loops = MakeLoops(*st);
      st->phase = ServerState::Phase::kServing;
      st->loop_running = true;
    }
  }
  if (refused) {
    co_return Fail(*refused);
  }
  Status result;
  try {
    result = co_await asio::co_spawn(*st->serve_strand, ServeLoop(st), asio::use_awaitable);
  } catch (const std::exception& e) {
    result = Fail(Errorf("DNS sunucusu durdu: %s", e.what()));
  }
  {
    const std::lock_guard lock(st->mu);
    st->loop_running = false;
    st->FinishIfIdleLocked();
  }
  co_return result;
}

ServerOptions Normalised(ServerOptions o, std::string_view default_net) {
  if (o.net.empty()) {
    o.net = default_net;
  }
  o.udp_size = std::clamp(o.udp_size, dns::kMinUdpSize, dns::kMaxMessageSize);
  const ServerOptions defaults;
  for (auto [value, fallback] : {std::pair{&o.read_timeout, defaults.read_timeout},
                                 std::pair{&o.write_timeout, defaults.write_timeout},
                                 std::pair{&o.idle_timeout, defaults.idle_timeout}}) {
    if (*value <= Clock::duration::zero()) {
      *value = fallback;
    }
  }
  return o;
}

}  // namespace

Server::Server(udp::socket socket, ServerOptions options)
    : state_(std::make_shared<ServerState>()) {
  state_->kind = Kind::kUdp;
  state_->opts = Normalised(std::move(options), "udp");
  error_code ec;
  const udp::endpoint local = socket.local_endpoint(ec);
  state_->local = MakeAddr(state_->opts.net, local.address(), local.port());
  state_->udp_socket.emplace(std::move(socket));
}

Server::Server(tcp::acceptor listener, ServerOptions options)
    : state_(std::make_shared<ServerState>()) {
  state_->kind = Kind::kTcp;
  state_->opts = Normalised(std::move(options), "tcp");
  error_code ec;
  const tcp::endpoint local = listener.local_endpoint(ec);
  state_->local = MakeAddr(state_->opts.net, local.address(), local.port());
  state_->listener.emplace(std::move(listener));
}

Server::~Server() {
  const std::lock_guard lock(state_->mu);
  if (state_->phase == ServerState::Phase::kServing) {
    state_->StopLocked(state_);
  }
  // A Serve spawned but not yet begun must not begin.
  state_->phase = ServerState::Phase::kStopped;
}

const Addr& Server::LocalAddr() const { return state_->local; }

asio::awaitable<Status> Server::Serve() { return Run(state_); }

Status Server::Shutdown(const Context& ctx) {
  const std::shared_ptr<ServerState> st = state_;
  {
    const std::lock_guard lock(st->mu);
    if (st->phase != ServerState::Phase::kServing) {
      return Fail(ErrNotServing());
    }
    st->StopLocked(st);
  }
  // Registered without mu held: when ctx has ended, the callback runs here and now.
  DoneRegistration wake = ctx.OnDone([st] {
    const std::lock_guard lock(st->mu);
    st->idle.notify_all();
  });
  bool finished = false;
  {
    std::unique_lock lock(st->mu);
    st->idle.wait(lock, [&] { return st->IdleLocked() || ctx.Done(); });
    finished = st->IdleLocked();
  }
  // Outside mu: Reset waits for a callback in progress, which takes mu.
  wake.Reset();
  if (finished) {
    return Ok();
  }
  return Fail(ctx.Err().value_or(ErrCanceled()));
}

}  // namespace movra::dnsio
