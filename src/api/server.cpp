// The network side of the control panel: HTTP/1.1 with keep-alive on Boost.Beast, one thread
// for all connections, a small pool of worker threads for the API's Backend calls, and one
// thread for the health check that concurrent check requests share.
#include "api/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/internal.h"
#include "base/format.h"
#include "platform/listener.h"
#include "platform/socket.h"

namespace movra::api {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Counted from the connection, or on a kept-alive one from the first byte of the next request.
constexpr auto kReadHeaderTimeout = 5s;  // to the end of the headers
constexpr auto kReadTimeout = 15s;       // to the end of the body
constexpr auto kWriteTimeout = 90s;      // from the end of the headers to the end of the answer
constexpr auto kIdleTimeout = 90s;       // between requests on a kept-alive connection
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
// Header bytes are read in pieces of this size at most, each charged to the budget first.
constexpr size_t kHeaderRead = 4096;
constexpr size_t kMaxHeaderRead = 65536;
// A connection's buffer grows to the header limit at most; after a request it is shrunk back
// to this when it grew larger, so that a large request leaves nothing held on an idle connection.
constexpr size_t kMaxBufferBytes = kMaxHeaderBytes + kMaxHeaderRead;
constexpr size_t kIdleBufferBytes = kConnectionHeaderBytes;
// A body beyond kMaxBodyBytes is read and dropped up to this size; a larger one ends the
// connection with 413.
constexpr uint64_t kMaxBodyRead = uint64_t{64} << 20;
constexpr int kExtraPorts = 20;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The request parser: the request line, the header fields in order and the first
// kMaxBodyBytes bytes of the body (the rest is read and dropped). Beast's own message type
// throws on a field value over 64 KiB; a header of up to 1 MiB is fine here.
class RequestParser : public http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  // The first value of the field name (in any case), or nullptr.
  const std::string* Find(std::string_view name) const {
    for (const auto& [key, value] : fields) {
      if (beast::iequals(key, name)) {
        return &value;
      }
    }
    return nullptr;
  }
  // What the parsed request line and fields hold.
  size_t HeaderBytes() const {
    size_t n = method.size() + target.size();
    for (const auto& [key, value] : fields) {
      n += key.size() + value.size();
    }
    return n;
  }
  size_t Count(std::string_view name) const {
    return static_cast<size_t>(std::count_if(fields.begin(), fields.end(), [&](const auto& f) {
      return beast::iequals(f.first, name);
    }));
  }

 private:
  void on_request_impl(http::verb /*verb*/, beast::string_view method_text,
                       beast::string_view target_text, int v, beast::error_code& ec) override {
    ec = {};
    method = std::string(method_text);
    target = std::string(target_text);
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int /*code*/, beast::string_view /*reason*/, int /*v*/,
                        beast::error_code& ec) override {
    ec = http::error::bad_version;
  }
  void on_field_impl(http::field /*name*/, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    ec = {};
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    fields.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<uint64_t>& length, beast::error_code& ec) override {
    ec = {};
    if (length) {
      body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, kMaxBodyBytes)));
    }
  }
  size_t on_body_impl(beast::string_view data, beast::error_code& ec) override {
    ec = {};
    const size_t room = kMaxBodyBytes - std::min(kMaxBodyBytes, body.size());
    body.append(data.data(), std::min(room, data.size()));
    return data.size();
  }
  void on_chunk_header_impl(uint64_t /*size*/, beast::string_view /*extensions*/,
                            beast::error_code& ec) override {
    ec = {};
  }
  size_t on_chunk_body_impl(uint64_t /*remain*/, beast::string_view data,
                            beast::error_code& ec) override {
    return on_body_impl(data, ec);
  }
  void on_finish_impl(beast::error_code& ec) override { ec = {}; }
};

// The parts of a request target: origin form ("/path?query"), absolute form
// ("http://host:port/path?query") or "*".
struct Target {
  std::string host;  // of the absolute form
  std::string path;  // decoded
  std::string raw_query;
};

std::optional<Target> parseTarget(std::string_view t) {
  for (const char c : t) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::nullopt;
    }
  }
  Target out;
  if (t == "*") {
    out.path = "*";
    return out;
  }
  std::string_view rest = t;
  if (!t.starts_with('/')) {
    const size_t sep = t.find("://");
    if (sep == std::string_view::npos || sep == 0) {
      return std::nullopt;
    }
    for (size_t i = 0; i < sep; ++i) {
      const char c = t[i];
      const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!alpha && (i == 0 || !other)) {
        return std::nullopt;
      }
    }
    rest = t.substr(sep + 3);
    const size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    out.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    out.raw_query = std::string(rest.substr(q + 1));
  }
  std::optional<std::string> path = unescape(rest.substr(0, q), false);
  if (!path) {
    return std::nullopt;
  }
  out.path = std::move(*path);
  return out;
}

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate() {
  using namespace std::chrono;
  constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss hms{now - day};
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[weekday{day}.c_encoding()],
                 static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                 static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                 hms.seconds().count());
}

// The capacity b has once b.prepare(n) returned (flat_buffer grows to twice its content).
size_t capacityAfterPrepare(const beast::flat_buffer& b, size_t n) {
  if (n <= b.capacity() - b.size()) {
    return b.capacity();
  }
  return std::min(b.max_size(), std::max(2 * b.size(), b.size() + n));
}

// Out of descriptors: closing a connection of our own lets the next accept succeed.
bool outOfDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// Accept errors that pass: the loop waits a little and accepts again.
bool temporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::would_block || ec == asio::error::try_again ||
         ec == asio::error::interrupted || ec == asio::error::connection_reset ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

class Server::HttpServer {
 public:
  explicit HttpServer(Server& owner)
      : owner_(owner),
        limits_(owner.limits_),
        workers_(limits_.workers),
        acceptor_(io_),
        backoff_(io_),
        room_(io_, asio::steady_timer::time_point::max()) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    base_ctx_ = ctx;
    cancel_base_ = cancel;
  }

  ~HttpServer() {
    asio::post(io_, [this] { closeAll(); });
    cancel_base_();
    // Backend calls in progress finish first; their connections then end on closed sockets.
    workers_.join();
    checker_.join();
    work_.reset();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1 at port or one of the next ports; the bound port.
  Result<int> Listen(int port) {
    const int last = std::min(port + kExtraPorts, 65535);
    std::optional<Error> err;
    for (int p = port; p <= last; ++p) {
      beast::error_code ec;
      acceptor_.open(tcp::v4(), ec);
      std::optional<Error> prepare_err;
      if (!ec) {
        if (Status st = platform::PrepareTcpListener(acceptor_.native_handle()); !st) {
          prepare_err = st.error();
        }
      }
      if (!ec && !prepare_err) {
        acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(p)),
                       ec);
      }
      if (!ec && !prepare_err) {
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
      }
      if (!ec && !prepare_err) {
        const tcp::endpoint local = acceptor_.local_endpoint(ec);
        if (!ec) {
          return local.port();
        }
      }
      err = prepare_err ? *prepare_err
                        : Error(Sprintf("listen tcp 127.0.0.1:%d: %s", p, ec.message()));
      beast::error_code close_ec;
      acceptor_.close(close_ec);
    }
    return Fail(
        Errorf("kontrol paneli portu bağlanamadı (%d-%d): %w", port, port + kExtraPorts, *err));
  }

  // Serves the bound listener on a thread of its own.
  void Run() {
    enter();
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  Status Shutdown(const Context& ctx) {
    asio::post(io_, [this] { drain(); });
    if (waitStopped(ctx)) {
      return Ok();
    }
    asio::post(io_, [this] { closeAll(); });
    cancel_base_();
    return Fail(ctx.Err().value_or(ErrCanceled()));
  }

  NetworkStats Stats() const {
    NetworkStats s;
    s.connections = connections_.load();
    s.evicted = evicted_.load();
    s.header_bytes = header_bytes_.load();
    s.header_bytes_peak = header_peak_.load();
    s.header_refused = header_refused_.load();
    s.check_waiters = check_waiters_.load();
    return s;
  }

 private:
  // Where a connection is: waiting for a request, reading one, or handling and answering it.
  enum class Phase { kIdle, kReading, kBusy };

  struct Conn {
    explicit Conn(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer{kMaxBufferBytes};
    Phase phase = Phase::kIdle;
    SteadyTime since = std::chrono::steady_clock::now();  // of the phase
    size_t header_charge = 0;  // header bytes counted for the request being read or served
  };

  // One health check and the requests waiting for it (network thread only, but for ctx).
  struct CheckFlight {
    explicit CheckFlight(asio::io_context& io) : done(io, asio::steady_timer::time_point::max()) {}
    Context ctx = Context::Background();
    CancelFunc cancel;
    asio::steady_timer done;  // cancelled when the check has ended: wakes every waiter
    bool finished = false;
    std::optional<Response> answer;  // nothing: the check was cancelled
    size_t waiters = 0;
  };

  // Connections and the accept loop still running.
  void enter() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void leave() {
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  }

  // True when everything stopped before ctx ended.
  bool waitStopped(const Context& ctx) {
    // Registered before the lock is taken (the callback takes it), and so released after it.
    DoneRegistration done = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0 || ctx.Done(); });
    return running_ == 0;
  }

  // Network thread: no new connections; the waiting ones close, the others after their answer.
  void drain() {
    draining_ = true;
    beast::error_code ec;
    acceptor_.close(ec);
    backoff_.cancel();
    room_.cancel();
    for (const std::shared_ptr<Conn>& c : conns_) {
      if (c->phase == Phase::kIdle) {
        c->stream.cancel();
      }
    }
  }

  // Network thread: every connection closes now.
  void closeAll() {
    draining_ = true;
    beast::error_code ec;
    acceptor_.close(ec);
    backoff_.cancel();
    room_.cancel();
    for (const std::shared_ptr<Conn>& c : conns_) {
      c->stream.close();
    }
  }

  // Network thread: closes the connection that gives way to a new one: the one idle longest,
  // else the one that has been sending its request longest (a slow or stuck client). Requests
  // being handled or answered are never cut. False when every connection is busy.
  bool evictOne() {
    std::shared_ptr<Conn> victim;
    for (const std::shared_ptr<Conn>& c : conns_) {
      if (c->phase == Phase::kBusy) {
        continue;
      }
      if (!victim || rank(*c) < rank(*victim)) {
        victim = c;
      }
    }
    if (!victim) {
      return false;
    }
    // The descriptor is freed now; the connection's task ends on the closed socket.
    victim->stream.close();
    conns_.erase(victim);
    connections_.store(conns_.size());
    evicted_.fetch_add(1);
    return true;
  }
  static std::pair<int, SteadyTime> rank(const Conn& c) {
    return {c.phase == Phase::kIdle ? 0 : 1, c.since};
  }

  asio::awaitable<void> acceptLoop() {
    auto delay = 0ms;
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) {
        if (draining_ || !acceptor_.is_open() || ec == asio::error::operation_aborted) {
          break;
        }
        if (temporaryAcceptError(ec)) {
          if (outOfDescriptors(ec)) {
            evictOne();
          }
          delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
          backoff_.expires_after(delay);
          co_await backoff_.async_wait(kTuple);
          continue;
        }
        owner_.logf("Kontrol paneli HTTP sunucusu durdu: %v", ec.message());
        break;
      }
      delay = 0ms;
      // At the bound a connection gives way; when all are busy, this one waits for one to end
      // (no further accepts meanwhile: new clients wait in the listen queue).
      while (!draining_ && conns_.size() >= limits_.max_connections && !evictOne()) {
        co_await room_.async_wait(kTuple);
      }
      if (draining_) {
        beast::error_code close_ec;
        socket.close(close_ec);
        continue;
      }
      (void)platform::SetTcpKeepAlive(socket.native_handle(), 15s);
      auto conn = std::make_shared<Conn>(std::move(socket));
      conns_.insert(conn);
      connections_.store(conns_.size());
      enter();
      asio::co_spawn(io_, serve(conn), asio::detached);
    }
    leave();
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
    try {
      co_await serveRequests(c);
    } catch (const std::exception&) {
      // The connection ends; the others go on.
    }
    releaseHeader(*c);
    beast::error_code ec;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    c->stream.close();
    conns_.erase(c);
    connections_.store(conns_.size());
    room_.cancel();  // an accept waiting for room goes on
    leave();
  }

  static void enterPhase(Conn& c, Phase phase, SteadyTime since) {
    c.phase = phase;
    c.since = since;
  }

  asio::awaitable<void> serveRequests(const std::shared_ptr<Conn>& c) {
    for (bool first = true;; first = false) {
      SteadyTime start = std::chrono::steady_clock::now();
      if (c->buffer.size() == 0) {
        enterPhase(*c, Phase::kIdle, start);
        if (draining_) {
          co_return;
        }
        c->stream.expires_at(start + (first ? kReadHeaderTimeout : kIdleTimeout));
        auto [ec, n] = co_await c->stream.async_read_some(c->buffer.prepare(kHeaderRead), kTuple);
        if (ec) {
          co_return;
        }
        c->buffer.commit(n);
        if (!first) {
          start = std::chrono::steady_clock::now();
        }
      }
      enterPhase(*c, Phase::kReading, start);

      RequestParser parser;
      parser.header_limit(kMaxHeaderBytes);
      parser.body_limit(kMaxBodyRead);
      c->stream.expires_at(start + kReadHeaderTimeout);
      const beast::error_code header_ec = co_await readHeader(*c, parser);
      if (header_ec) {
        co_await refuseBroken(*c, header_ec);
        co_return;
      }
      // The raw header is parsed: the buffer shrinks to what follows it, and the parsed copy is
      // what the request holds from now on (never more than the buffer held).
      c->buffer.shrink_to_fit();
      setHeaderCharge(*c, c->buffer.capacity() + parser.HeaderBytes());
      const SteadyTime write_deadline = std::chrono::steady_clock::now() + kWriteTimeout;
      if (!parser.is_done()) {
        const std::string* expect = parser.Find("Expect");
        if (parser.version >= 11 && expect != nullptr && beast::iequals(*expect, "100-continue")) {
          http::response<http::empty_body> go_on{http::status::continue_, 11};
          c->stream.expires_at(write_deadline);
          auto [cont_ec, cont_n] = co_await http::async_write(c->stream, go_on, kTuple);
          if (cont_ec) {
            co_return;
          }
        }
        c->stream.expires_at(start + kReadTimeout);
        auto [body_ec, body_n] = co_await http::async_read(c->stream, c->buffer, parser, kTuple);
        if (body_ec) {
          co_await refuseBroken(*c, body_ec);
          co_return;
        }
      }
      enterPhase(*c, Phase::kBusy, std::chrono::steady_clock::now());

      const unsigned version = parser.version;
      const bool head = parser.method == "HEAD";
      std::optional<Request> request = toRequest(parser);
      // (Arguments of awaited calls are named values or views: g++ 12 destroys temporaries of
      // a co_await expression twice.)
      if (!request) {
        co_await refuse(*c, 400, "400 Bad Request");
        co_return;
      }
      if (const std::string problem = hostProblem(parser); !problem.empty()) {
        const std::string text = "400 Bad Request: " + problem;
        co_await refuse(*c, 400, text);
        co_return;
      }
      const bool keep_alive = parser.keep_alive();
      std::optional<Response> res = co_await handle(c, *request);
      if (!res) {
        co_return;
      }
      const bool keep = keep_alive && !draining_;
      c->stream.expires_at(write_deadline);
      const bool written = co_await writeResponse(*c, version, head, keep, *res);
      if (!written || !keep) {
        co_return;
      }
      // The parsed header goes with the parser; a buffer grown by a large request shrinks back.
      releaseHeader(*c);
      if (c->buffer.capacity() > kIdleBufferBytes) {
        c->buffer.shrink_to_fit();
      }
    }
  }

  // Reads the request's header into parser, every growth of the buffer charged to the header
  // budget before it happens (Beast's async_read_header would grow it unchecked). Errors as
  // Beast's reads give them; header_limit also when the shared budget is spent.
  asio::awaitable<beast::error_code> readHeader(Conn& c, RequestParser& parser) {
    for (;;) {
      if (c.buffer.size() > 0) {
        beast::error_code ec;
        c.buffer.consume(parser.put(c.buffer.data(), ec));
        if (ec && ec != http::error::need_more) {
          co_return ec;
        }
        if (parser.is_header_done()) {
          co_return beast::error_code{};
        }
      }
      const size_t spare = c.buffer.capacity() - c.buffer.size();
      const size_t want = std::min(std::clamp(spare, kHeaderRead, kMaxHeaderRead),
                                   c.buffer.max_size() - c.buffer.size());
      if (!chargeHeader(c, capacityAfterPrepare(c.buffer, want))) {
        header_refused_.fetch_add(1);
        // What was read goes now, before the answer is written.
        c.buffer.clear();
        c.buffer.shrink_to_fit();
        releaseHeader(c);
        co_return http::error::header_limit;
      }
      auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(want), kTuple);
      c.buffer.commit(n);
      if (ec == asio::error::eof) {
        if (!parser.got_some() && c.buffer.size() == 0) {
          co_return http::error::end_of_stream;
        }
        co_return http::error::partial_message;
      }
      if (ec) {
        co_return ec;
      }
    }
  }

  // Network thread: c holds bytes of header memory from now on; false when the shared budget
  // cannot cover what lies beyond the connection's own share.
  bool chargeHeader(Conn& c, size_t bytes) {
    if (bytes <= c.header_charge) {
      return true;
    }
    const size_t shared = header_shared_ - sharedPart(c.header_charge) + sharedPart(bytes);
    if (shared > limits_.header_budget) {
      return false;
    }
    header_shared_ = shared;
    header_total_ += bytes - c.header_charge;
    c.header_charge = bytes;
    header_bytes_.store(header_total_);
    if (header_total_ > header_peak_.load()) {
      header_peak_.store(header_total_);
    }
    return true;
  }
  // Network thread: c holds bytes from now on, without a check (never more than it held).
  void setHeaderCharge(Conn& c, size_t bytes) {
    header_shared_ = header_shared_ - sharedPart(c.header_charge) + sharedPart(bytes);
    header_total_ = header_total_ - c.header_charge + bytes;
    c.header_charge = bytes;
    header_bytes_.store(header_total_);
  }
  void releaseHeader(Conn& c) { setHeaderCharge(c, 0); }
  static size_t sharedPart(size_t bytes) {
    return bytes > kConnectionHeaderBytes ? bytes - kConnectionHeaderBytes : 0;
  }

  static std::optional<Request> toRequest(RequestParser& p) {
    std::optional<Target> target = parseTarget(p.target);
    if (!target) {
      return std::nullopt;
    }
    Request r;
    r.method = p.method;
    r.path = std::move(target->path);
    r.raw_query = std::move(target->raw_query);
    if (!target->host.empty()) {
      r.host = std::move(target->host);
    } else if (const std::string* host = p.Find("Host")) {
      r.host = *host;
    }
    if (const std::string* token = p.Find("X-Movra-Token")) {
      r.token = *token;
    }
    r.body = std::move(p.body);
    return r;
  }

  // HTTP/1.1 needs exactly one Host header; HTTP/1.0 at most one.
  static std::string hostProblem(const RequestParser& p) {
    const size_t count = p.Count("Host");
    if (count > 1) {
      return "too many Host headers";
    }
    if (count == 0 && p.version >= 11) {
      return "missing required Host header";
    }
    return "";
  }

  // The answer to r; API routes run on a worker, which gets a context that ends when the client
  // goes away or the server closes. Empty when the handler failed: the connection closes.
  asio::awaitable<std::optional<Response>> handle(const std::shared_ptr<Conn>& c, Request& r) {
    std::optional<Response> direct = owner_.serveDirect(r);
    if (direct) {
      co_return direct;
    }
    if (isCheckRequest(r)) {
      co_return co_await sharedCheck(c);
    }
    auto [ctx, cancel] = WithCancel(base_ctx_);
    r.ctx = ctx;
    watchDisconnect(c, cancel);
    auto job = [this, req = std::move(r)]() -> std::optional<Response> {
      try {
        return owner_.handleAPI(req);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    std::optional<Response> res = co_await onWorkers(job);
    beast::error_code ec;
    c->stream.socket().cancel(ec);  // ends the watch
    cancel();
    co_return res;
  }

  // A health-check request joins the check running now, or starts one on the check thread, and
  // waits here without holding a worker. The check's context ends when the server closes, or
  // when every request waiting for it has gone (its clients closed their side).
  asio::awaitable<std::optional<Response>> sharedCheck(const std::shared_ptr<Conn>& c) {
    std::shared_ptr<CheckFlight> f = flight_;
    if (!f) {
      f = startCheck();
    }
    ++f->waiters;
    check_waiters_.fetch_add(1);
    bool gone = false;
    bool watch = true;  // for the client going away, until bytes of a next request arrive
    while (!f->finished && !gone) {
      if (!watch) {
        co_await f->done.async_wait(kTuple);
        continue;
      }
      auto which = co_await (f->done.async_wait(kTuple) ||
                             c->stream.socket().async_wait(tcp::socket::wait_read, kTuple));
      if (which.index() == 1) {
        const auto [wait_ec] = std::get<1>(which);
        beast::error_code available_ec;
        const size_t available = c->stream.socket().available(available_ec);
        gone = wait_ec || available_ec || available == 0;
        watch = false;
      }
    }
    --f->waiters;
    check_waiters_.fetch_sub(1);
    if (gone) {
      if (f->waiters == 0 && !f->finished) {
        f->cancel();
        if (flight_ == f) {
          flight_.reset();  // a later request starts a check of its own
        }
      }
      co_return std::nullopt;
    }
    co_return f->answer;
  }

  // Network thread: the check every request arriving from now on joins, until it ends.
  std::shared_ptr<CheckFlight> startCheck() {
    auto f = std::make_shared<CheckFlight>(io_);
    auto [ctx, cancel] = WithCancel(base_ctx_);
    f->ctx = ctx;
    f->cancel = cancel;
    flight_ = f;
    asio::post(checker_, [this, f] {
      std::optional<Response> answer;
      try {
        answer = checkAnswer(owner_.backend_->CheckAll(f->ctx), f->ctx);
      } catch (const std::exception&) {
        // No answer: the waiting connections close.
      }
      asio::post(io_, [this, f, answer = std::move(answer)]() mutable {
        f->answer = std::move(answer);
        f->finished = true;
        f->cancel();
        if (flight_ == f) {
          flight_.reset();
        }
        f->done.cancel();
      });
    });
    return f;
  }

  // Cancels the request when the client closes its side while its request is being handled;
  // bytes of a next request end the watch without harm.
  static void watchDisconnect(const std::shared_ptr<Conn>& c, const CancelFunc& cancel) {
    c->stream.socket().async_wait(tcp::socket::wait_read, [c, cancel](const beast::error_code& ec) {
      if (ec == asio::error::operation_aborted) {
        return;
      }
      beast::error_code available_ec;
      const size_t available = c->stream.socket().available(available_ec);
      if (ec || available_ec || available == 0) {
        cancel();
      }
    });
  }

  // Runs job on a worker thread; the coroutine resumes on its own executor with the result.
  template <typename Job>
  asio::awaitable<std::invoke_result_t<Job&>> onWorkers(Job& job) {
    using Result = std::invoke_result_t<Job&>;
    auto initiate = [this](auto handler, Job j) {
      asio::post(workers_, [handler = std::move(handler), j = std::move(j)]() mutable {
        Result result = j();
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
          std::move(handler)(std::move(result));
        });
      });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        initiate, asio::use_awaitable, std::move(job));
  }

  static asio::awaitable<bool> writeResponse(Conn& c, unsigned version, bool head, bool keep,
                                             Response& res) {
    http::response_header<> h;
    h.version(version);
    h.result(static_cast<unsigned>(res.status));
    for (const auto& [name, value] : res.headers) {
      h.insert(name, value);
    }
    h.set(http::field::date, httpDate());
    if (h.find(http::field::content_length) == h.end()) {
      h.set(http::field::content_length, std::to_string(res.body.size()));
    }
    // A HEAD answer has the headers of the full one and no body.
    if (head) {
      http::response<http::empty_body> m{std::move(h)};
      m.keep_alive(keep);
      auto [ec, n] = co_await http::async_write(c.stream, m, kTuple);
      co_return !ec;
    }
    http::response<http::string_body> m{std::move(h), std::move(res.body)};
    m.keep_alive(keep);
    auto [ec, n] = co_await http::async_write(c.stream, m, kTuple);
    co_return !ec;
  }

  // A request that could not be read: a parse error gets a short plain answer, a connection
  // that broke or timed out nothing.
  static asio::awaitable<void> refuseBroken(Conn& c, const beast::error_code& ec) {
    if (ec == http::error::header_limit) {
      co_await refuse(c, 431, "431 Request Header Fields Too Large");
    } else if (ec == http::error::body_limit) {
      co_await refuse(c, 413, "413 Request Entity Too Large");
    } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      co_await refuse(c, 400, "400 Bad Request");
    }
  }

  // A plain-text answer before the connection closes. The client may still be sending: what
  // it sends is read for a short while, so that closing does not reset the connection before
  // the answer arrives.
  static asio::awaitable<void> refuse(Conn& c, int status, std::string_view text) {
    Response res;
    setSecurityHeaders(res);
    res.status = status;
    res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    res.body = std::string(text);
    c.stream.expires_after(kReadHeaderTimeout);
    const bool written = co_await writeResponse(c, 11, false, false, res);
    if (!written) {
      co_return;
    }
    beast::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c.stream.expires_after(500ms);
    std::array<char, 4096> scratch{};
    for (;;) {
      auto [read_ec, n] = co_await c.stream.async_read_some(asio::buffer(scratch), kTuple);
      if (read_ec) {
        break;
      }
    }
  }

  Server& owner_;
  const Limits limits_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::thread_pool workers_;
  // The shared health check; a cancelled one still ending delays the next one a little.
  asio::thread_pool checker_{1};
  tcp::acceptor acceptor_;
  asio::steady_timer backoff_;
  asio::steady_timer room_;  // cancelled when a connection ends
  std::thread thread_;
  // Network thread only.
  std::set<std::shared_ptr<Conn>> conns_;
  bool draining_ = false;
  std::shared_ptr<CheckFlight> flight_;
  size_t header_total_ = 0;   // header bytes held by every connection
  size_t header_shared_ = 0;  // the part beyond each connection's own share
  // Copies for Stats, from any thread.
  std::atomic<size_t> connections_{0};
  std::atomic<uint64_t> evicted_{0};
  std::atomic<size_t> header_bytes_{0};
  std::atomic<size_t> header_peak_{0};
  std::atomic<uint64_t> header_refused_{0};
  std::atomic<size_t> check_waiters_{0};
  // Every request's context ends with this one (closing at once, destruction).
  Context base_ctx_ = Context::Background();
  CancelFunc cancel_base_;
  std::mutex mu_;  // running_
  std::condition_variable cv_;
  int running_ = 0;
};

Server::Server(std::shared_ptr<Backend> backend, logging::LoggerPtr logger, std::string token,
               int port, std::string index_html, Limits limits)
    : backend_(std::move(backend)),
      logger_(std::move(logger)),
      token_(std::move(token)),
      port_(port),
      index_html_(std::move(index_html)),
      limits_(limits) {}

Server::~Server() {
  std::unique_ptr<HttpServer> http_server;
  {
    std::lock_guard lock(mu_);
    http_server = std::move(http_server_);
  }
  http_server.reset();
}

Status Server::Start() {
  std::lock_guard lock(mu_);
  if (started_) {
    return Fail("kontrol paneli zaten çalışıyor");
  }
  std::unique_ptr<HttpServer> http_server;
  Result<int> bound = 0;
  try {
    // Its context, reactor, workers and thread need descriptors and threads that may be out.
    http_server = std::make_unique<HttpServer>(*this);
    bound = http_server->Listen(port_);
    if (bound) {
      http_server->Run();
    }
  } catch (const boost::system::system_error& e) {
    return Fail(Errorf("kontrol paneli hazırlanamadı: %s", e.code().message()));
  } catch (const std::system_error& e) {
    return Fail(Errorf("kontrol paneli hazırlanamadı: %s", e.code().message()));
  }
  if (!bound) {
    return Fail(bound.error());
  }
  actual_port_.store(*bound);
  url_ = Sprintf("http://127.0.0.1:%d", *bound);
  started_ = true;
  http_server_ = std::move(http_server);
  if (*bound != port_) {
    logf("Kontrol paneli portu %d kullanımda; %d portu kullanılıyor", port_, *bound);
  }
  logf("Kontrol paneli hazır: %s", url_);
  return Ok();
}

std::string Server::URL() const {
  std::lock_guard lock(mu_);
  return url_;
}

int Server::Port() const { return actual_port_.load(); }

NetworkStats Server::Network() const {
  std::lock_guard lock(mu_);
  return http_server_ ? http_server_->Stats() : NetworkStats{};
}

Status Server::Shutdown(const Context& ctx) {
  HttpServer* http_server = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!started_ || !http_server_) {
      return Ok();
    }
    http_server = http_server_.get();
  }
  return http_server->Shutdown(ctx);
}

Status Server::Shutdown() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  Status st = Shutdown(ctx);
  cancel();
  return st;
}

}  // namespace movra::api
