#include "upstream/doh_client.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/net.h"
#include "base/unicode.h"
#include "platform/socket.h"
#include "upstream/doh_replay.h"
#include "upstream/io.h"
#include "upstream/plumbing.h"
#include "upstream/target.h"
#include "upstream/tls.h"

namespace movra::upstream {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kDialTimeout = 2500ms;
constexpr auto kKeepAlive = std::chrono::seconds(30);
constexpr auto kTLSHandshakeTimeout = 5s;
constexpr auto kIdleTimeout = 90s;
constexpr size_t kMaxConnections = 16;
constexpr size_t kMaxIdleConnections = 8;
constexpr size_t kMaxBody = 65536;
constexpr size_t kMaxErrorExcerpt = 160;
constexpr size_t kMaxHeaderBytes = 65536;  // an HTTP/1.1 response's status line and headers
constexpr size_t kReadBuffer = 16384;      // one TLS record
constexpr uint32_t kMaxStreams = 1024;     // a ceiling on the peer's MAX_CONCURRENT_STREAMS
constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnectionWindow = 1024 * 1024;
constexpr std::string_view kDnsMessage = "application/dns-message";
constexpr std::string_view kUserAgent = "MovraDNS/1.0";
// HTTP/2, else HTTP/1.1, in ALPN's wire form.
constexpr std::string_view kAlpn = "\x02h2\x08http/1.1";

// The standard reason phrases, for status lines that carry none (HTTP/2 and later).
std::string_view StatusText(long code) {
  static const std::unordered_map<long, std::string_view> texts = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = texts.find(code);
  return it == texts.end() ? std::string_view() : it->second;
}

std::string JoinTexts(const std::vector<Target>& targets) {
  std::string out;
  for (const Target& t : targets) {
    if (!out.empty()) {
      out += ", ";
    }
    out += t.text;
  }
  return out;
}

// now + span, or the context's deadline when that comes first.
Clock::time_point Bound(const Context& ctx, Clock::duration span) {
  Clock::time_point t = Clock::now() + span;
  if (std::optional<Clock::time_point> d = ctx.Deadline(); d && *d < t) {
    t = *d;
  }
  return t;
}

// The context's error once it has ended or its deadline has passed (the deadline's own timer may
// not have run yet).
std::optional<Error> ContextEnded(const Context& ctx) {
  if (std::optional<Error> e = ctx.Err()) {
    return e;
  }
  if (std::optional<Clock::time_point> d = ctx.Deadline(); d && Clock::now() >= *d) {
    return ErrDeadlineExceeded();
  }
  return std::nullopt;
}

// The handshake's error: the certificate check's own reason when that is what failed.
Error HandshakeError(const boost::system::error_code& ec, SSL* ssl, const OpWatch& watch,
                     const std::string& host) {
  if (ec.category() != asio::error::get_ssl_category()) {
    return watch.Failure(ec);
  }
  const long verify = SSL_get_verify_result(ssl);
  if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return Error(
        Sprintf("SSL certificate problem: %s: '%s'", X509_verify_cert_error_string(verify), host));
  }
  if (verify != X509_V_OK) {
    return Error(Sprintf("SSL certificate problem: %s", X509_verify_cert_error_string(verify)));
  }
  return Error(Sprintf("SSL: %s", ec.message()));
}

bool IsEOF(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

std::string_view TrimLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool ContainsFold(std::string_view text, std::string_view word) {
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (EqualFold(text.substr(i, word.size()), word)) {
      return true;
    }
  }
  return false;
}

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
struct Conn;

// One HTTP exchange. The transport's thread writes the results; Exchange reads them once done
// has delivered, which orders the two.
//
// done belongs to the exchange's I/O context, which must outlive it. work keeps that context
// running until the transport's thread has let go of the request, so that thread may hold the
// last reference without outliving the context.
struct Request {
  Request(uint64_t i, Context c, std::string w, const asio::any_io_executor& ex)
      : id(i),
        ctx(std::move(c)),
        wire(std::move(w)),
        done(ex, 1),
        work(asio::prefer(ex, asio::execution::outstanding_work.tracked)) {}

  // Forgets what an attempt on a connection left behind, for another attempt.
  void Reset() {
    sent = 0;
    got_bytes = false;
    status = 0;
    http1 = false;
    status_line.clear();
    headers_done = false;
    body_full = false;
    body.clear();
  }

  const uint64_t id;
  const Context ctx;
  const std::string wire;
  DoneChannel done;
  asio::any_io_executor work;

  // The transport thread's own until done delivers.
  Conn* conn = nullptr;  // while it runs on one
  int32_t stream = -1;   // its HTTP/2 stream
  size_t slot = 0;       // its place among the running requests, while conn is set
  size_t sent = 0;       // body bytes handed to nghttp2
  bool retried = false;
  bool got_bytes = false;  // of a response
  int status = 0;
  bool http1 = false;       // the final response's protocol
  std::string status_line;  // an HTTP/1.1 response's, after the version, unless 200
  bool headers_done = false;
  bool body_full = false;  // the body went past kMaxBody and was cut there
  std::string body;
  std::optional<Error> failure;  // why the transport could not complete it
  std::optional<Error> ended;    // the context's error, when it ended the request
};

// Where an HTTP/1.1 response stands.
struct H1Reader {
  enum class Phase {
    kStatus,
    kHeaders,
    kBody,
    kChunkSize,
    kChunkData,
    kChunkEnd,
    kTrailers,
    kUntilClose,
    kDone
  };
  Phase phase = Phase::kStatus;
  size_t left = 0;  // of the body or the chunk
  bool has_length = false;
  bool chunked = false;
  bool close = false;
  std::string buf;  // bytes not yet taken
};

class Transport;

// One TLS connection, HTTP/2 or HTTP/1.1 as ALPN chose. The transport's thread's own.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Transport& t, asio::io_context& io, ssl::context& tls) : owner(t), stream(io, tls) {}
  ~Conn() {
    if (session != nullptr) {
      nghttp2_session_del(session);
    }
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  enum class State { kOpening, kOpen, kClosed };

  Transport& owner;
  ssl::stream<tcp::socket> stream;
  State state = State::kOpening;
  uint64_t opener = 0;  // the request it is opened for
  bool h2 = false;
  bool draining = false;  // takes no more requests; closes once idle
  bool doomed = false;    // closing: its read ends and drops it
  bool reused = false;    // has answered a request
  bool dirty = false;     // has frames to send
  bool writing = false;
  bool replay = false;  // fed by ReplayDoHResponse: no socket is read or written
  size_t running = 0;
  Clock::time_point idle_since;
  std::optional<Error> fatal;  // why it was doomed
  nghttp2_session* session = nullptr;
  Request* h1 = nullptr;  // HTTP/1.1: the one request on it
  H1Reader reader;
  std::string out;      // to send next
  std::string sending;  // being written
  std::array<uint8_t, kReadBuffer> in{};
};

struct TransportSettings {
  std::string endpoint;
  std::string host;
  std::string port;
  std::vector<Target> targets;
  std::shared_ptr<const TrustedRoots> roots;
};

// The HTTP transport of one client: its connection pool, driven by a thread of its own running
// an I/O context, so nothing inside needs a lock. Other threads only queue work and wake it.
class Transport {
 public:
  static Result<std::unique_ptr<Transport>> Make(TransportSettings settings) {
    Result<std::shared_ptr<ssl::context>> tls = NewTLSContext(settings.roots, kAlpn);
    if (!tls) {
      return Fail(tls.error());
    }
    std::unique_ptr<Transport> t(new Transport(std::move(settings), std::move(*tls)));
    if (t->callbacks_ == nullptr) {
      return Fail("nghttp2 başlatılamadı");
    }
    t->thread_ = std::thread([p = t.get()] { p->io_.run(); });
    return t;
  }

  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  ~Transport() {
    asio::post(io_, [this] { Shutdown(); });
    if (thread_.joinable()) {
      thread_.join();
    }
    conns_.clear();
    nghttp2_session_callbacks_del(callbacks_);
  }

  uint64_t NextId() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // See ReplayDoHResponse.
  static Result<dns::Message> Replay(bool http2, std::string_view server_bytes, size_t piece,
                                     const dns::Message& query);

  void Submit(std::shared_ptr<Request> r) {
    std::lock_guard lock(mu_);
    submitted_.push_back(std::move(r));
    WakeLocked();
  }

  // Ends the request with this id if it is still running. An id, not a reference: the request
  // must not outlive its exchange's I/O context in this queue.
  void Cancel(uint64_t id) {
    std::lock_guard lock(mu_);
    cancelled_.push_back(id);
    WakeLocked();
  }

  // Closes the idle connections now, the busy ones once they are done.
  void CloseIdle() {
    std::lock_guard lock(mu_);
    close_idle_ = true;
    WakeLocked();
  }

 private:
  Transport(TransportSettings settings, std::shared_ptr<ssl::context> tls)
      : s_(std::move(settings)),
        tls_(std::move(tls)),
        guard_(io_.get_executor()),
        idle_timer_(io_),
        host_is_ip_(net::ParseIP(s_.host).has_value()) {
    // What every request carries, built once.
    boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri_reference(s_.endpoint);
    if (u) {
      path_ = u->encoded_path();
      if (u->has_query()) {
        path_ += "?";
        path_ += u->encoded_query();
      }
      authority_ = s_.host.find(':') != std::string::npos ? "[" + s_.host + "]" : s_.host;
      if (u->has_port() && !u->port().empty()) {
        authority_ += ":" + std::string(u->port());
      }
    }
    if (path_.empty()) {
      path_ = "/";
    }
    h1_prefix_ = Sprintf(
        "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: %s\r\nAccept: %s\r\nUser-Agent: %s\r\n"
        "Content-Length: ",
        path_, authority_, kDnsMessage, kDnsMessage, kUserAgent);
    auto nv = [](std::string_view name, std::string_view value) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                        value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
    };
    headers_ = {nv(":method", "POST"),           nv(":scheme", "https"),
                nv(":authority", authority_),    nv(":path", path_),
                nv("content-type", kDnsMessage), nv("accept", kDnsMessage),
                nv("user-agent", kUserAgent),    nv("content-length", "")};
    headers_.back().flags = NGHTTP2_NV_FLAG_NO_COPY_NAME;  // the value is the request's own

    if (nghttp2_session_callbacks_new(&callbacks_) != 0) {
      callbacks_ = nullptr;
      return;
    }
    nghttp2_session_callbacks_set_on_header_callback(callbacks_, &Transport::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks_, &Transport::OnFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks_, &Transport::OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks_, &Transport::OnStreamClose);
  }

  // One wake-up until the thread has read the queues: it takes all that is queued at once.
  void WakeLocked() {
    if (!wake_sent_) {
      wake_sent_ = true;
      asio::post(io_, [this] { Drain(); });
    }
  }

  void Drain() {
    bool close = false;
    {
      std::lock_guard lock(mu_);
      submitted_.swap(submitted_batch_);
      cancelled_.swap(cancelled_batch_);
      close = std::exchange(close_idle_, false);
      wake_sent_ = false;
    }
    if (stopped_) {
      for (std::shared_ptr<Request>& r : submitted_batch_) {
        r->ended = Error("DoH istemcisi kapatıldı");
        Complete(std::move(r));
      }
      submitted_batch_.clear();
      return;
    }
    // Before new requests start, so that none of them gets a connection asked to close.
    if (close) {
      CloseIdleNow();
    }
    for (std::shared_ptr<Request>& r : submitted_batch_) {
      if (std::optional<Error> e = r->ctx.Err()) {
        r->ended = *e;
        Complete(std::move(r));
      } else {
        pending_.push_back(std::move(r));
      }
    }
    submitted_batch_.clear();
    for (uint64_t id : cancelled_batch_) {
      Abandon(id);
    }
    cancelled_batch_.clear();
    Dispatch();
  }

  // Puts waiting requests on connections with room, opening one when none is being opened.
  void Dispatch() {
    size_t started = 0;
    while (started < pending_.size()) {
      Conn* c = Usable();
      if (c == nullptr) {
        if (!Opening() && conns_.size() < kMaxConnections) {
          Open(*pending_[started]);
        }
        break;
      }
      Start(std::move(pending_[started]), *c);
      ++started;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(started));
    for (size_t i = 0; i < conns_.size(); ++i) {
      if (conns_[i]->dirty) {
        Flush(*conns_[i]);
      }
    }
  }

  Conn* Usable() {
    for (const std::shared_ptr<Conn>& c : conns_) {
      if (c->state != Conn::State::kOpen || c->draining || c->doomed) {
        continue;
      }
      if (!c->h2) {
        if (c->running == 0) {
          return c.get();
        }
        continue;
      }
      const uint32_t limit = std::min(
          nghttp2_session_get_remote_settings(c->session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS),
          kMaxStreams);
      if (c->running < limit) {
        return c.get();
      }
    }
    return nullptr;
  }

  bool Opening() const {
    return std::any_of(conns_.begin(), conns_.end(), [](const std::shared_ptr<Conn>& c) {
      return c->state == Conn::State::kOpening;
    });
  }

  void Start(std::shared_ptr<Request> r, Conn& c) {
    Request& req = *r;
    req.conn = &c;
    req.slot = active_.size();
    active_.push_back(std::move(r));
    ++c.running;
    c.dirty = true;
    if (!c.h2) {
      c.h1 = &req;
      c.reader = H1Reader{};
      char len[24];
      const auto [end, ec] = std::to_chars(std::begin(len), std::end(len), req.wire.size());
      c.out += h1_prefix_;
      c.out.append(len, end);
      c.out += "\r\n\r\n";
      c.out += req.wire;
      return;
    }
    char len[24];
    const auto [end, ec] = std::to_chars(std::begin(len), std::end(len), req.wire.size());
    std::array<nghttp2_nv, 8> nva = headers_;
    nva.back().value = reinterpret_cast<uint8_t*>(len);
    nva.back().valuelen = static_cast<size_t>(end - len);
    nghttp2_data_provider body{};
    body.read_callback = &Transport::ReadBody;
    const int32_t id =
        nghttp2_submit_request(c.session, nullptr, nva.data(), nva.size(), &body, &req);
    if (id < 0) {
      // Stream ids used up, or no memory: this connection takes no more.
      c.draining = true;
      FailRequest(req, Error(nghttp2_strerror(id)));
      return;
    }
    req.stream = id;
  }

  // Opens a connection for r, bounded by r's context: when that ends first, the requests still
  // waiting open another.
  void Open(const Request& r) {
    auto c = std::make_shared<Conn>(*this, io_, *tls_);
    c->opener = r.id;
    conns_.push_back(c);
    asio::co_spawn(io_, Connect(std::move(c), r.ctx), asio::detached);
  }

  asio::awaitable<void> Connect(std::shared_ptr<Conn> c, Context ctx) {
    bool by_context = false;
    std::optional<Error> failed = co_await Establish(*c, ctx, by_context);
    if (c->state == Conn::State::kClosed) {
      co_return;  // shut down meanwhile
    }
    if (!failed && c->h2) {
      failed = NewSession(*c);
    }
    if (failed) {
      OpenFailed(*c, *failed, by_context);
      co_return;
    }
    c->state = Conn::State::kOpen;
    c->idle_since = Clock::now();
    StartRead(c);
    Dispatch();
    if (c->running == 0) {
      Idle(*c);
    }
  }

  // The TCP connection through the first target that takes it, then the TLS handshake.
  asio::awaitable<std::optional<Error>> Establish(Conn& c, const Context& ctx, bool& by_context) {
    const asio::any_io_executor ex = io_.get_executor();
    tcp::socket& sock = c.stream.next_layer();
    std::optional<Error> last;
    bool connected = false;
    for (const Target& target : s_.targets) {
      if (std::optional<Error> e = ContextEnded(ctx)) {
        by_context = true;
        co_return e;
      }
      OpWatch watch(ctx, Bound(ctx, kDialTimeout), ex);
      boost::system::error_code ignored;
      sock.close(ignored);
      auto [ec] = co_await sock.async_connect(tcp::endpoint(target.address, target.port),
                                              watch.Bind(kAwaitTuple));
      watch.Settle();
      if (c.state == Conn::State::kClosed) {
        co_return std::nullopt;
      }
      if (!ec) {
        connected = true;
        break;
      }
      if (std::optional<Error> e = ContextEnded(ctx)) {
        by_context = true;
        co_return e;
      }
      last = watch.Failure(ec);
    }
    if (!connected) {
      co_return Errorf("DoH TCP bağlantısı (%s): %w", JoinTexts(s_.targets),
                       last.value_or(Error("hedef yok")));
    }
    // Small records go out at once. Best effort, like keep-alive: a system without the options
    // still gets its answers.
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    (void)platform::SetTcpKeepAlive(sock.native_handle(), kKeepAlive);

    if (Status st = ConfigureTls(c.stream.native_handle()); !st) {
      co_return st.error();
    }
    OpWatch watch(ctx, Bound(ctx, kTLSHandshakeTimeout), ex);
    if (std::optional<Error> e = watch.Ended()) {
      by_context = ContextEnded(ctx).has_value();
      co_return e;
    }
    auto [ec] =
        co_await c.stream.async_handshake(ssl::stream_base::client, watch.Bind(kAwaitTuple));
    watch.Settle();
    if (c.state == Conn::State::kClosed) {
      co_return std::nullopt;
    }
    if (ec) {
      if (std::optional<Error> e = ContextEnded(ctx)) {
        by_context = true;
        co_return e;
      }
      co_return HandshakeError(ec, c.stream.native_handle(), watch, s_.host);
    }
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(c.stream.native_handle(), &proto, &len);
    c.h2 = len == 2 && proto[0] == 'h' && proto[1] == '2';
    co_return std::nullopt;
  }

  // The certificate must name the configured host: a DNS name, or the IP address itself. SNI
  // carries host names only (RFC 6066).
  Status ConfigureTls(SSL* ssl) const { return SetTLSPeer(ssl, s_.host, host_is_ip_); }

  std::optional<Error> NewSession(Conn& c) {
    int rv = nghttp2_session_client_new(&c.session, callbacks_, &c);
    if (rv != 0) {
      c.session = nullptr;
      return Error(nghttp2_strerror(rv));
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
    };
    rv = nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    if (rv == 0) {
      rv =
          nghttp2_session_set_local_window_size(c.session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    }
    if (rv != 0) {
      return Error(nghttp2_strerror(rv));
    }
    c.dirty = true;
    return std::nullopt;
  }

  void OpenFailed(Conn& c, const Error& err, bool by_context) {
    c.state = Conn::State::kClosed;
    boost::system::error_code ignored;
    c.stream.next_layer().close(ignored);
    std::erase_if(conns_, [&c](const std::shared_ptr<Conn>& p) { return p.get() == &c; });
    const bool others =
        std::any_of(conns_.begin(), conns_.end(), [](const std::shared_ptr<Conn>& p) {
          return p->state == Conn::State::kOpen && !p->draining && !p->doomed;
        });
    // A real failure ends every request waiting for a connection, unless another one may still
    // take them; a context that ended ends only its own request.
    for (size_t i = 0; i < pending_.size();) {
      Request& r = *pending_[i];
      if (r.id == c.opener || (!by_context && !others)) {
        std::shared_ptr<Request> p = std::move(pending_[i]);
        pending_.erase(pending_.begin() + static_cast<ptrdiff_t>(i));
        if (by_context) {
          p->ended = ContextEnded(p->ctx).value_or(err);
        } else {
          p->failure = err;
        }
        Complete(std::move(p));
      } else {
        ++i;
      }
    }
    Dispatch();
  }

  void StartRead(const std::shared_ptr<Conn>& c) {
    if (c->replay) {
      return;
    }
    c->stream.async_read_some(asio::buffer(c->in), [this, c](const boost::system::error_code& ec,
                                                             size_t n) { OnRead(c, ec, n); });
  }

  void OnRead(const std::shared_ptr<Conn>& cp, const boost::system::error_code& ec, size_t n) {
    Conn& c = *cp;
    if (c.state == Conn::State::kClosed) {
      return;
    }
    if (ec || c.doomed) {
      if (!c.doomed && IsEOF(ec) && c.h1 != nullptr &&
          c.reader.phase == H1Reader::Phase::kUntilClose) {
        Succeed(*c.h1);  // the body ran to the end of the connection
      }
      Drop(c, c.fatal.value_or(IsEOF(ec) ? ErrEOF() : SocketError(ec)));
      return;
    }
    if (c.h2) {
      const ssize_t rv = nghttp2_session_mem_recv(c.session, c.in.data(), n);
      if (rv < 0) {
        Doom(c, Error(nghttp2_strerror(static_cast<int>(rv))));
      } else if (nghttp2_session_want_read(c.session) == 0 &&
                 nghttp2_session_want_write(c.session) == 0) {
        Doom(c, ErrEOF());
      }
    } else {
      ReadH1(c, std::string_view(reinterpret_cast<const char*>(c.in.data()), n));
    }
    if (!c.doomed) {
      c.dirty = true;
      Dispatch();  // flushes this connection too
    }
    if (c.doomed) {
      Drop(c, c.fatal.value_or(ErrEOF()));
      return;
    }
    StartRead(cp);
  }

  void Flush(Conn& c) {
    c.dirty = false;
    if (c.state != Conn::State::kOpen || c.doomed) {
      return;
    }
    if (c.h2) {
      for (;;) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(c.session, &data);
        if (n < 0) {
          Doom(c, Error(nghttp2_strerror(static_cast<int>(n))));
          return;
        }
        if (n == 0) {
          break;
        }
        c.out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
    }
    if (c.replay) {
      c.out.clear();
      return;
    }
    if (c.writing || c.out.empty()) {
      return;
    }
    c.writing = true;
    c.sending.swap(c.out);
    c.out.clear();
    asio::async_write(
        c.stream, asio::buffer(c.sending),
        [this, cp = c.shared_from_this()](const boost::system::error_code& ec, size_t) {
          Conn& w = *cp;
          w.writing = false;
          w.sending.clear();
          if (w.state != Conn::State::kOpen || w.doomed) {
            return;
          }
          if (ec) {
            Doom(w, SocketError(ec));
            return;
          }
          Flush(w);
        });
  }

  // Closes c's socket: its pending read then ends and drops it, with why for its requests.
  void Doom(Conn& c, std::optional<Error> why) {
    if (c.doomed) {
      return;
    }
    c.doomed = true;
    c.fatal = std::move(why);
    boost::system::error_code ignored;
    c.stream.next_layer().close(ignored);
  }

  // Takes c out of the pool; its requests fail with cause, or start again elsewhere when no
  // response had begun on a connection that had answered before, or that the server refused.
  void Drop(Conn& c, const Error& cause) {
    c.state = Conn::State::kClosed;
    boost::system::error_code ignored;
    c.stream.next_layer().close(ignored);
    std::shared_ptr<Conn> keep = c.shared_from_this();
    std::erase_if(conns_, [&c](const std::shared_ptr<Conn>& p) { return p.get() == &c; });
    for (size_t i = active_.size(); i-- > 0;) {
      if (i < active_.size() && active_[i]->conn == &c) {
        Request& r = *active_[i];
        if (!r.got_bytes && c.reused && !r.retried) {
          Requeue(r);
        } else {
          FailRequest(r, cause);
        }
      }
    }
    Dispatch();
  }

  void CloseIdleNow() {
    for (const std::shared_ptr<Conn>& c : conns_) {
      if (c->state != Conn::State::kOpen) {
        continue;
      }
      if (c->running == 0) {
        Doom(*c, std::nullopt);
      } else {
        c->draining = true;
      }
    }
  }

  // c has no request left.
  void Idle(Conn& c) {
    c.idle_since = Clock::now();
    if (c.state != Conn::State::kOpen || c.doomed) {
      return;
    }
    const size_t idle = static_cast<size_t>(
        std::count_if(conns_.begin(), conns_.end(), [](const std::shared_ptr<Conn>& p) {
          return p->state == Conn::State::kOpen && !p->doomed && p->running == 0;
        }));
    if (c.draining || idle > kMaxIdleConnections) {
      Doom(c, std::nullopt);
      return;
    }
    ArmIdleTimer();
  }

  // One timer for the pool, set for the connection idle the longest.
  void ArmIdleTimer() {
    if (idle_armed_ || stopped_) {
      return;
    }
    std::optional<Clock::time_point> first;
    for (const std::shared_ptr<Conn>& c : conns_) {
      if (c->state == Conn::State::kOpen && !c->doomed && c->running == 0 &&
          (!first || c->idle_since < *first)) {
        first = c->idle_since;
      }
    }
    if (!first) {
      return;
    }
    idle_armed_ = true;
    idle_timer_.expires_at(*first + kIdleTimeout);
    idle_timer_.async_wait([this](const boost::system::error_code& ec) {
      idle_armed_ = false;
      if (ec || stopped_) {
        return;
      }
      const Clock::time_point now = Clock::now();
      for (const std::shared_ptr<Conn>& c : conns_) {
        if (c->state == Conn::State::kOpen && c->running == 0 &&
            now - c->idle_since >= kIdleTimeout) {
          Doom(*c, std::nullopt);
        }
      }
      ArmIdleTimer();
    });
  }

  // The request's context ended: it completes at once; its stream is reset, and an HTTP/1.1
  // connection, which cannot drop a response half read, is closed.
  void Abandon(uint64_t id) {
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i]->id == id) {
        std::shared_ptr<Request> r = std::move(pending_[i]);
        pending_.erase(pending_.begin() + static_cast<ptrdiff_t>(i));
        r->ended = r->ctx.Err().value_or(ErrCanceled());
        Complete(std::move(r));
        return;
      }
    }
    for (const std::shared_ptr<Request>& p : active_) {
      if (p->id != id) {
        continue;
      }
      Request& r = *p;
      Conn& c = *r.conn;
      r.ended = r.ctx.Err().value_or(ErrCanceled());
      if (c.h2) {
        nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, r.stream, NGHTTP2_CANCEL);
        c.dirty = true;
      } else {
        Doom(c, std::nullopt);
      }
      Complete(Detach(r));
      return;
    }
  }

  // Takes a running request off its connection and out of the running ones.
  std::shared_ptr<Request> Detach(Request& r) {
    Conn* c = std::exchange(r.conn, nullptr);
    const size_t slot = r.slot;
    std::shared_ptr<Request> out = std::move(active_[slot]);
    if (slot + 1 != active_.size()) {
      active_[slot] = std::move(active_.back());
      active_[slot]->slot = slot;
    }
    active_.pop_back();
    if (c != nullptr) {
      if (c->h2) {
        if (c->session != nullptr && r.stream > 0) {
          nghttp2_session_set_stream_user_data(c->session, r.stream, nullptr);
        }
      } else {
        c->h1 = nullptr;
      }
      r.stream = -1;
      if (--c->running == 0) {
        Idle(*c);
      }
    }
    return out;
  }

  void Succeed(Request& r) {
    r.conn->reused = true;
    Complete(Detach(r));
  }

  void FailRequest(Request& r, Error cause) {
    r.failure = std::move(cause);
    Complete(Detach(r));
  }

  // Back to the head of the queue, for one more attempt.
  void Requeue(Request& r) {
    std::shared_ptr<Request> p = Detach(r);
    p->Reset();
    p->retried = true;
    pending_.insert(pending_.begin(), std::move(p));
  }

  // Hands the results over and lets go of r, then of the exchange's I/O context: whichever
  // reference goes last, the context is still there.
  static void Complete(std::shared_ptr<Request> r) {
    asio::any_io_executor work = std::move(r->work);
    r->done.try_send(boost::system::error_code());
    r.reset();
    work = asio::any_io_executor();
  }

  void Shutdown() {
    stopped_ = true;
    for (const std::shared_ptr<Conn>& c : conns_) {
      c->state = Conn::State::kClosed;
      boost::system::error_code ignored;
      c->stream.next_layer().close(ignored);
    }
    {
      std::lock_guard lock(mu_);
      for (std::shared_ptr<Request>& r : submitted_) {
        pending_.push_back(std::move(r));
      }
      submitted_.clear();
      cancelled_.clear();
    }
    // Only requests whose Exchange is gone can be left: complete them all the same.
    const Error closed("DoH istemcisi kapatıldı");
    while (!active_.empty()) {
      Request& r = *active_.back();
      r.ended = closed;
      Complete(Detach(r));
    }
    for (std::shared_ptr<Request>& r : pending_) {
      r->ended = closed;
      Complete(std::move(r));
    }
    pending_.clear();
    idle_timer_.cancel();
    guard_.reset();
  }

  // HTTP/1.1: takes the bytes of the response to c's request.
  void ReadH1(Conn& c, std::string_view data) {
    Request* r = c.h1;
    if (r == nullptr) {
      Doom(c, Error("HTTP/1.1: istenmeyen yanıt"));  // nothing was asked
      return;
    }
    r->got_bytes = true;
    H1Reader& rd = c.reader;
    rd.buf.append(data);
    size_t pos = 0;
    std::optional<Error> bad;
    auto line = [&](std::string_view& out) {
      const size_t nl = rd.buf.find('\n', pos);
      if (nl == std::string::npos) {
        if (rd.buf.size() - pos > kMaxHeaderBytes) {
          bad = Error("HTTP/1.1 yanıt başlığı çok uzun");
        }
        return false;
      }
      out = TrimLine(std::string_view(rd.buf).substr(pos, nl - pos));
      pos = nl + 1;
      return true;
    };
    // The body's bytes, up to kMaxBody; false once it went past.
    auto take = [&](size_t n) {
      const size_t room = kMaxBody - r->body.size();
      const bool fits = n <= room;
      r->body.append(rd.buf, pos, fits ? n : room);
      pos += n;
      if (!fits) {
        r->body_full = true;
        rd.close = true;
        rd.phase = H1Reader::Phase::kDone;
      }
      return fits;
    };
    using Phase = H1Reader::Phase;
    std::string_view ln;
    while (!bad && rd.phase != Phase::kDone) {
      const size_t avail = rd.buf.size() - pos;
      if (rd.phase == Phase::kBody || rd.phase == Phase::kChunkData ||
          rd.phase == Phase::kUntilClose) {
        if (avail == 0) {
          break;
        }
        const size_t n = rd.phase == Phase::kUntilClose ? avail : std::min(avail, rd.left);
        if (!take(n)) {
          break;
        }
        if (rd.phase != Phase::kUntilClose) {
          rd.left -= n;
          if (rd.left == 0) {
            rd.phase = rd.phase == Phase::kBody ? Phase::kDone : Phase::kChunkEnd;
          }
        }
        continue;
      }
      if (!line(ln)) {
        break;
      }
      switch (rd.phase) {
        case Phase::kStatus: {
          // "HTTP/1.1 503 Service Unavailable"
          if (!ln.starts_with("HTTP/1.")) {
            bad = Errorf("HTTP/1.1: geçersiz durum satırı %q", std::string(ln));
            break;
          }
          const size_t sp = ln.find(' ');
          std::string_view rest = sp == std::string_view::npos ? "" : ln.substr(sp + 1);
          while (!rest.empty() && rest.front() == ' ') {
            rest.remove_prefix(1);
          }
          int code = 0;
          const auto [p, ec] =
              std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), code);
          if (ec != std::errc() || p != rest.data() + 3 || code < 100) {
            bad = Errorf("HTTP/1.1: geçersiz durum satırı %q", std::string(ln));
            break;
          }
          r->status = code;
          r->http1 = true;
          r->status_line.clear();
          if (code != 200) {
            r->status_line = rest;  // only an error's text carries it
          }
          rd.has_length = false;
          rd.chunked = false;
          rd.close = rd.close || ln.starts_with("HTTP/1.0");
          rd.phase = Phase::kHeaders;
          break;
        }
        case Phase::kHeaders: {
          if (!ln.empty()) {
            const size_t colon = ln.find(':');
            if (colon == std::string_view::npos) {
              continue;
            }
            const std::string_view name = ln.substr(0, colon);
            const std::string_view value = unicode::TrimSpace(ln.substr(colon + 1));
            if (EqualFold(name, "content-length")) {
              const auto [p, ec] =
                  std::from_chars(value.data(), value.data() + value.size(), rd.left);
              if (ec != std::errc() || p != value.data() + value.size()) {
                bad = Error("HTTP/1.1: geçersiz Content-Length");
              }
              rd.has_length = true;
            } else if (EqualFold(name, "transfer-encoding")) {
              rd.chunked = ContainsFold(value, "chunked");
            } else if (EqualFold(name, "connection")) {
              if (ContainsFold(value, "close")) {
                rd.close = true;
              } else if (ContainsFold(value, "keep-alive")) {
                rd.close = false;
              }
            }
            continue;
          }
          if (r->status < 200) {
            rd.phase = Phase::kStatus;  // an interim response: the final one follows
            continue;
          }
          r->headers_done = true;
          if (r->status == 204 || r->status == 304 ||
              (rd.has_length && !rd.chunked && rd.left == 0)) {
            rd.phase = Phase::kDone;
          } else if (rd.chunked) {
            rd.phase = Phase::kChunkSize;
          } else if (rd.has_length) {
            rd.phase = Phase::kBody;
          } else {
            rd.phase = Phase::kUntilClose;
            rd.close = true;
          }
          break;
        }
        case Phase::kChunkSize: {
          const std::string_view hex = ln.substr(0, ln.find(';'));
          const std::string_view digits = unicode::TrimSpace(hex);
          const auto [p, ec] =
              std::from_chars(digits.data(), digits.data() + digits.size(), rd.left, 16);
          if (ec != std::errc() || p != digits.data() + digits.size()) {
            bad = Error("HTTP/1.1: geçersiz parça uzunluğu");
            break;
          }
          rd.phase = rd.left == 0 ? Phase::kTrailers : Phase::kChunkData;
          break;
        }
        case Phase::kChunkEnd:
          if (!ln.empty()) {
            bad = Error("HTTP/1.1: geçersiz parça sonu");
            break;
          }
          rd.phase = Phase::kChunkSize;
          break;
        case Phase::kTrailers:
          if (ln.empty()) {
            rd.phase = Phase::kDone;
          }
          break;
        default:
          break;
      }
    }
    if (bad) {
      Doom(c, *bad);
      return;
    }
    if (rd.phase != Phase::kDone) {
      rd.buf.erase(0, pos);
      return;
    }
    // Bytes past the response were never asked for: the connection is out of step.
    const bool close = rd.close || pos < rd.buf.size();
    rd.buf.clear();
    if (close) {
      c.draining = true;  // closes as the request leaves it
    }
    Succeed(*r);
  }

  static Request* StreamRequest(nghttp2_session* session, int32_t stream) {
    return static_cast<Request*>(nghttp2_session_get_stream_user_data(session, stream));
  }

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t /*flags*/,
                      void* /*user_data*/) {
    if (frame->hd.type != NGHTTP2_HEADERS) {
      return 0;
    }
    Request* r = StreamRequest(session, frame->hd.stream_id);
    if (r == nullptr) {
      return 0;
    }
    r->got_bytes = true;
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      int code = 0;
      const char* v = reinterpret_cast<const char*>(value);
      std::from_chars(v, v + valuelen, code);
      r->status = code;
    }
    return 0;
  }

  static int OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      static_cast<Conn*>(user_data)->draining = true;  // no new streams on it
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS) {
      if (Request* r = StreamRequest(session, frame->hd.stream_id);
          r != nullptr && r->status >= 200) {
        r->headers_done = true;
      }
    }
    return 0;
  }

  static int OnData(nghttp2_session* session, uint8_t /*flags*/, int32_t stream,
                    const uint8_t* data, size_t len, void* user_data) {
    Request* r = StreamRequest(session, stream);
    if (r == nullptr) {
      return 0;
    }
    r->got_bytes = true;
    const size_t room = kMaxBody - r->body.size();
    if (len <= room) {
      r->body.append(reinterpret_cast<const char*>(data), len);
      return 0;
    }
    // Past the bound: the answer is judged on what came, the rest is refused.
    r->body.append(reinterpret_cast<const char*>(data), room);
    r->body_full = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
    static_cast<Conn*>(user_data)->owner.Succeed(*r);
    return 0;
  }

  static int OnStreamClose(nghttp2_session* session, int32_t stream, uint32_t error_code,
                           void* user_data) {
    Request* r = StreamRequest(session, stream);
    if (r == nullptr) {
      return 0;
    }
    Transport& t = static_cast<Conn*>(user_data)->owner;
    if (error_code == NGHTTP2_NO_ERROR && r->status >= 200) {
      t.Succeed(*r);
    } else if (error_code == NGHTTP2_REFUSED_STREAM && !r->got_bytes && !r->retried) {
      t.Requeue(*r);  // the server did not take it (GOAWAY): safe to send again
    } else if (error_code == NGHTTP2_NO_ERROR) {
      t.FailRequest(*r, Error("HTTP/2 akışı yanıtsız kapandı"));
    } else {
      t.FailRequest(*r, Errorf("HTTP/2 akışı sıfırlandı: %s", nghttp2_http2_strerror(error_code)));
    }
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session* session, int32_t stream, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* /*source*/, void* /*user_data*/) {
    Request* r = StreamRequest(session, stream);
    if (r == nullptr) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // abandoned: the stream is being reset
    }
    const size_t n = std::min(length, r->wire.size() - r->sent);
    std::copy_n(r->wire.data() + r->sent, n, buf);
    r->sent += n;
    if (r->sent == r->wire.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }

  const TransportSettings s_;
  std::shared_ptr<ssl::context> tls_;  // outlives the connections, which io_ may hold
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::steady_timer idle_timer_;
  const bool host_is_ip_;
  std::string path_;
  std::string authority_;
  std::string h1_prefix_;                // an HTTP/1.1 request up to its length
  std::array<nghttp2_nv, 8> headers_{};  // an HTTP/2 request's, the length's value left out
  nghttp2_session_callbacks* callbacks_ = nullptr;
  std::atomic<uint64_t> next_id_{1};

  std::mutex mu_;
  std::vector<std::shared_ptr<Request>> submitted_;
  std::vector<uint64_t> cancelled_;
  bool close_idle_ = false;
  bool wake_sent_ = false;  // since the thread last read the queues

  // The thread's own.
  std::vector<std::shared_ptr<Request>> submitted_batch_;  // swapped with the queues, so that
  std::vector<uint64_t> cancelled_batch_;                  // their storage is reused
  std::vector<std::shared_ptr<Request>> pending_;          // waiting for a connection or stream
  std::vector<std::shared_ptr<Request>> active_;           // on a connection, each at its slot
  std::vector<std::shared_ptr<Conn>> conns_;
  bool idle_armed_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

// What the exchange of r, sent as sent to host, hands back.
Result<dns::Message> responseAnswer(const Request& r, const PreparedQuestion& sent,
                                    std::string_view host) {
  if (r.ended) {
    if (r.headers_done) {
      return Fail(Errorf("DoH yanıtı okunamadı: %w", *r.ended));
    }
    return Fail(Errorf("DoH isteği (%s): %w", host, *r.ended));
  }
  if (r.failure) {
    if (r.headers_done) {
      return Fail(Errorf("DoH yanıtı okunamadı: %w", *r.failure));
    }
    return Fail(Errorf("DoH isteği (%s): %w", host, *r.failure));
  }
  if (r.status != 200) {
    std::string_view text = unicode::TrimSpace(r.body);
    std::string excerpt;
    if (text.size() > kMaxErrorExcerpt) {
      excerpt = std::string(text.substr(0, kMaxErrorExcerpt)) + "…";
    } else if (text.empty()) {
      // HTTP/2 and later carry no reason phrase.
      excerpt = r.http1 ? r.status_line : Sprintf("%d %s", r.status, StatusText(r.status));
    } else {
      excerpt = std::string(text);
    }
    return Fail(Errorf("DoH HTTP %d: %s", r.status, excerpt));
  }
  if (r.body.size() > dns::kMaxMessageSize) {
    return Fail(Errorf("DoH yanıtı çok büyük (%d bayt)", r.body.size()));
  }
  if (r.body.size() < dns::kHeaderSize) {
    return Fail(Errorf("DoH yanıtı çok kısa (%d bayt)", r.body.size()));
  }
  Result<dns::Message> msg = dns::Message::Unpack(r.body);
  if (!msg) {
    return Fail(Errorf("DoH yanıtı ayrıştırılamadı: %w", msg.error()));
  }
  if (Status st = validateResponse(sent, &*msg); !st) {
    return Fail(Errorf("DoH: %w", st.error()));
  }
  return msg;
}

Result<dns::Message> Transport::Replay(bool http2, std::string_view server_bytes, size_t piece,
                                       const dns::Message& query) {
  Result<PreparedQuestion> q = prepareQuestion(&query);
  if (!q) {
    return Fail(q.error());
  }
  static const Result<std::shared_ptr<ssl::context>> made = NewTLSContext(nullptr, kAlpn);
  if (!made) {
    return Fail(made.error());
  }
  const std::shared_ptr<ssl::context>& tls = *made;
  asio::io_context exchange{1};  // the exchange's, outliving the transport
  Transport t(TransportSettings{"https://dns.test/dns-query", "dns.test", "443", {}, nullptr}, tls);
  if (t.callbacks_ == nullptr) {
    return Fail("nghttp2 başlatılamadı");
  }
  // An open connection, as Connect leaves it, whose reads come from server_bytes.
  auto c = std::make_shared<Conn>(t, t.io_, *tls);
  c->replay = true;
  c->h2 = http2;
  c->state = Conn::State::kOpen;
  c->idle_since = Clock::now();
  t.conns_.push_back(c);
  if (http2) {
    if (std::optional<Error> e = t.NewSession(*c)) {
      return Fail(*e);
    }
  }
  auto r = std::make_shared<Request>(t.NextId(), Context::Background(), std::move(q->wire),
                                     exchange.get_executor());
  t.pending_.push_back(r);
  t.Dispatch();
  if (piece == 0) {
    piece = server_bytes.size();
  }
  for (size_t at = 0; at < server_bytes.size() && c->state == Conn::State::kOpen;) {
    const size_t n = std::min({piece, server_bytes.size() - at, c->in.size()});
    std::copy_n(server_bytes.data() + at, n, c->in.data());
    at += n;
    t.OnRead(c, {}, n);
  }
  if (c->state == Conn::State::kOpen) {
    t.OnRead(c, asio::error::eof, 0);  // the server closes
  }
  t.Shutdown();  // completes whatever is still waiting
  return responseAnswer(*r, *q, t.s_.host);
}

class dohClient final : public Client, public IdleConnectionCloser {
 public:
  dohClient(std::string endpoint, std::string host, std::string port,
            std::shared_ptr<Transport> transport)
      : endpoint_(std::move(endpoint)),
        host_(std::move(host)),
        port_(std::move(port)),
        transport_(std::move(transport)) {}

  asio::awaitable<Result<dns::Message>> Exchange(Context ctx, const dns::Message& query) override {
    Result<PreparedQuestion> q = prepareQuestion(&query);
    if (!q) {
      co_return Fail(q.error());
    }
    // Kept by the exchange: a client dropped meanwhile lets its running requests complete.
    const std::shared_ptr<Transport> transport = transport_;
    auto r = std::make_shared<Request>(transport->NextId(), ctx, std::move(q->wire),
                                       co_await asio::this_coro::executor);
    transport->Submit(r);
    DoneRegistration cancel = ctx.OnDone([t = transport.get(), id = r->id] { t->Cancel(id); });
    auto [ec] = co_await r->done.async_receive(kAwaitTuple);
    cancel.Reset();
    if (ec) {
      transport->Cancel(r->id);  // the wait itself was cancelled: let the request go too
      co_return Fail(Errorf("DoH isteği (%s): %w", host_, Error(ec.message())));
    }
    co_return answer(*r, *q);
  }

  void CloseIdleConnections() override { transport_->CloseIdle(); }

 private:
  Result<dns::Message> answer(const Request& r, const PreparedQuestion& sent) const {
    return responseAnswer(r, sent, host_);
  }

  const std::string endpoint_;
  const std::string host_;
  const std::string port_;
  const std::shared_ptr<Transport> transport_;
};

}  // namespace

Result<dns::Message> ReplayDoHResponse(bool http2, std::string_view server_bytes, size_t piece,
                                       const dns::Message& query) {
  return Transport::Replay(http2, server_bytes, piece, query);
}

Result<DoHAddress> parseDoHURL(std::string_view url) {
  boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri_reference(url);
  if (!u) {
    return Fail(Errorf("DoH adresi: %w", Error(u.error().message())));
  }
  std::string scheme(u->scheme());
  for (char& c : scheme) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string host = u->host_address();
  if (scheme != "https" || host.empty()) {
    return Fail(Error("DoH adresi https://host/yol biçiminde olmalı"));
  }
  std::string port = u->port().empty() ? std::string("443") : std::string(u->port());
  unsigned value = 0;
  const char* end = port.data() + port.size();
  auto [ptr, ec] = std::from_chars(port.data(), end, value);
  if (ec != std::errc() || ptr != end || value < 1 || value > 65535) {
    return Fail(Errorf("geçersiz DoH portu %q", port));
  }
  return DoHAddress{std::move(host), std::move(port)};
}

Result<ClientPtr> newDoHClient(const std::shared_ptr<const TrustedRoots>& roots,
                               const config::ServerConfig& server) {
  Result<DoHAddress> addr = parseDoHURL(server.address);
  if (!addr) {
    return Fail(addr.error());
  }
  Result<std::vector<std::string>> texts =
      endpointTargets(addr->host, addr->port, server.bootstrap);
  if (!texts) {
    return Fail(Errorf("DoH %q: %w", server.name, texts.error()));
  }
  Result<std::vector<Target>> targets = parseTargets(std::move(*texts));
  if (!targets) {
    return Fail(Errorf("DoH %q: %w", server.name, targets.error()));
  }
  Result<std::unique_ptr<Transport>> transport = Transport::Make(
      TransportSettings{server.address, addr->host, addr->port, std::move(*targets), roots});
  if (!transport) {
    return Fail(Errorf("DoH %q: %w", server.name, transport.error()));
  }
  return std::make_shared<dohClient>(server.address, std::move(addr->host), std::move(addr->port),
                                     std::shared_ptr<Transport>(std::move(*transport)));
}

}  // namespace movra::upstream
