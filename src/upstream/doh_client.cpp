#include "upstream/doh_client.h"

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/net.h"
#include "base/unicode.h"
#include "platform/socket.h"
#include "platform/trust_store.h"
#include "upstream/io.h"
#include "upstream/plumbing.h"
#include "upstream/target.h"

namespace movra::upstream {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kDialTimeout = 2500ms;
constexpr auto kKeepAlive = std::chrono::seconds(30);
constexpr auto kTLSHandshakeTimeout = 5s;
constexpr auto kIdleTimeout = 90s;
constexpr auto kExpectContinueTimeout = 1s;
constexpr long kMaxConnectionsPerHost = 16;
constexpr long kMaxConnectionsKept = 32;
constexpr size_t kMaxBody = 65536;
constexpr size_t kMaxErrorExcerpt = 160;
constexpr size_t kMaxIdleHandles = 128;  // handles kept for later requests

// libcurl's process-wide set-up, once, before the first handle.
CURLcode GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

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

// One TCP connection to target within the dial bound and the context, handed over as a
// descriptor of its own. Blocks the calling thread (the transport's) while it connects.
Result<uintptr_t> DialOne(const Context& ctx, const Target& target) {
  asio::io_context io(1);
  tcp::socket sock(io);
  Clock::time_point deadline = Clock::now() + kDialTimeout;
  if (std::optional<Clock::time_point> d = ctx.Deadline(); d && *d < deadline) {
    deadline = *d;
  }
  {
    OpWatch watch(ctx, deadline, io.get_executor());
    if (std::optional<Error> e = watch.Ended()) {
      return Fail(*e);
    }
    std::optional<boost::system::error_code> result;
    sock.async_connect(tcp::endpoint(target.address, target.port),
                       watch.Bind([&result](const boost::system::error_code& ec) { result = ec; }));
    while (!result) {
      io.run_one();
    }
    watch.Settle();
    if (*result) {
      return Fail(watch.Failure(*result));
    }
  }
  // Best effort: a system without the option still gets its answers.
  (void)platform::SetTcpKeepAlive(sock.native_handle(), kKeepAlive);
  return platform::DuplicateSocket(sock.native_handle());  // sock closes its own descriptor
}

class Transport;
struct Request;

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A libcurl handle with the options that never change set once, kept for the next request
// when its transfer is done: a fresh handle per request costs more than the exchange itself.
struct Easy {
  CURL* h = nullptr;
  Request* req = nullptr;  // the request it serves, while it serves one
  bool resolve_loaded = false;
  char errbuf[CURL_ERROR_SIZE] = {};
};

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

  const uint64_t id;
  const Context ctx;
  const std::string wire;
  DoneChannel done;
  asio::any_io_executor work;

  // The transport thread's own until done delivers.
  Transport* owner = nullptr;
  Easy* easy = nullptr;  // while libcurl runs it
  size_t slot = 0;       // its place among the running requests, while easy is set
  CURLcode result = CURLE_OK;
  long status = 0;
  bool http1 = false;       // the final response's protocol
  std::string status_line;  // the final response's, after the protocol version, unless 200
  bool headers_done = false;
  bool body_full = false;  // the body went past kMaxBody and was cut there
  std::string body;
  std::optional<Error> dial_error;
  std::optional<Error> ended;  // the context's error, when it ended the request
  char errbuf[CURL_ERROR_SIZE] = {};
};

struct TransportSettings {
  std::string endpoint;
  std::string host;
  std::string port;
  std::vector<Target> targets;
  std::shared_ptr<const TrustedRoots> roots;
};

// The HTTP transport of one client: a libcurl multi handle driven by a thread of its own, which
// owns the connection pool and the handles. Other threads only queue work and wake it.
class Transport {
 public:
  static Result<std::unique_ptr<Transport>> Make(TransportSettings settings) {
    if (CURLcode rc = GlobalInit(); rc != CURLE_OK) {
      return Fail(Errorf("libcurl başlatılamadı: %s", curl_easy_strerror(rc)));
    }
    std::unique_ptr<Transport> t(new Transport(std::move(settings)));
    if (t->multi_ == nullptr || t->headers_ == nullptr || t->share_ == nullptr) {
      return Fail("libcurl başlatılamadı");
    }
    t->thread_ = std::thread([p = t.get()] { p->Run(); });
    return t;
  }

  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  ~Transport() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      curl_multi_wakeup(multi_);
    }
    if (thread_.joinable()) {
      thread_.join();
    }
    for (Easy* e : idle_) {
      Destroy(e);
    }
    curl_multi_cleanup(multi_);
    curl_share_cleanup(share_);  // after the handles that use it
    curl_url_cleanup(url_);
    curl_slist_free_all(headers_);
    curl_slist_free_all(resolve_);
  }

  uint64_t NextId() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  void Submit(std::shared_ptr<Request> r) {
    std::lock_guard lock(mu_);
    submitted_.push_back(std::move(r));
    wakeLocked();
  }

  // Ends the request with this id if it is still running. An id, not a reference: the request
  // must not outlive its exchange's I/O context in this queue.
  void Cancel(uint64_t id) {
    std::lock_guard lock(mu_);
    cancelled_.push_back(id);
    wakeLocked();
  }

  // Closes the idle connections now when no request is running, otherwise once they are done.
  void CloseIdle() {
    std::lock_guard lock(mu_);
    close_idle_ = true;
    wakeLocked();
  }

 private:
  explicit Transport(TransportSettings settings) : s_(std::move(settings)) {
    multi_ = NewMulti();
    for (const char* h : {"Content-Type: application/dns-message",
                          "Accept: application/dns-message", "User-Agent: MovraDNS/1.0"}) {
      curl_slist* next = curl_slist_append(headers_, h);
      if (next == nullptr) {
        curl_slist_free_all(headers_);
        headers_ = nullptr;
        return;
      }
      headers_ = next;
    }
    // Parsed once; libcurl copies it for each transfer instead of parsing the text again. A text
    // that libcurl refuses goes to each request as before, which reports it.
    url_ = curl_url();
    if (url_ != nullptr && curl_url_set(url_, CURLUPART_URL, s_.endpoint.c_str(), 0) != CURLUE_OK) {
      curl_url_cleanup(url_);
      url_ = nullptr;
    }
    // Name resolution is the bootstrap list's: libcurl's cache gets a permanent entry for the
    // URL's host, and the socket callback connects to the targets whatever address it names.
    // The cache is shared by all the handles and outlives every multi handle, so each handle
    // loads the entry with its first transfer only.
    share_ = curl_share_init();
    if (share_ != nullptr &&
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
      curl_share_cleanup(share_);
      share_ = nullptr;
    }
    if (!net::ParseIP(s_.host) && !s_.targets.empty()) {
      const asio::ip::address& a = s_.targets.front().address;
      const std::string entry =
          Sprintf(a.is_v6() ? "%s:%s:[%s]" : "%s:%s:%s", s_.host, s_.port, a.to_string());
      resolve_ = curl_slist_append(nullptr, entry.c_str());
    }
  }

  static CURLM* NewMulti() {
    CURLM* m = curl_multi_init();
    if (m != nullptr) {
      curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
      curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
      curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, kMaxConnectionsKept);
    }
    return m;
  }

  // One wake-up until the thread has read the queues: it takes all that is queued at once.
  void wakeLocked() {
    if (!wake_sent_) {
      wake_sent_ = true;
      curl_multi_wakeup(multi_);
    }
  }

  void Run() {
    bool close_pending = false;
    bool used = false;  // connections may be open
    bool busy = false;
    Clock::time_point quiet_since = Clock::now();
    // Swapped with the shared queues, so that their storage is reused.
    std::vector<std::shared_ptr<Request>> submitted;
    std::vector<uint64_t> cancelled;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) {
          break;
        }
        submitted.swap(submitted_);
        cancelled.swap(cancelled_);
        wake_sent_ = false;
        close_pending = close_pending || std::exchange(close_idle_, false);
      }
      if (close_pending && active_.empty()) {
        // Before new requests start, so that none of them gets a connection asked to close.
        if (used) {
          ReplaceMulti();
        }
        used = false;
        close_pending = false;
      }
      const bool started = !submitted.empty();
      for (std::shared_ptr<Request>& r : submitted) {
        used = Start(std::move(r)) || used;
      }
      submitted.clear();
      for (uint64_t id : cancelled) {
        Abandon(id);
      }
      cancelled.clear();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg == CURLMSG_DONE) {
          Finish(m->easy_handle, m->data.result);
        }
      }
      if (busy || started || !active_.empty()) {
        quiet_since = Clock::now();  // connections are idle from the last request's end on
      }
      busy = !active_.empty();

      long wait_ms = -1;
      curl_multi_timeout(multi_, &wait_ms);
      if (active_.empty() && used) {
        const Clock::time_point close_at = quiet_since + kIdleTimeout;
        const Clock::time_point now = Clock::now();
        if (close_pending || now >= close_at) {
          ReplaceMulti();
          used = false;
          close_pending = false;
          continue;
        }
        const auto until = std::chrono::ceil<std::chrono::milliseconds>(close_at - now).count();
        wait_ms = wait_ms < 0 ? until : std::min<long>(wait_ms, until);
      }
      if (!used) {
        close_pending = false;
      }
      if (wait_ms < 0 || wait_ms > INT_MAX) {
        wait_ms = INT_MAX;
      }
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }

    // Only requests whose Exchange is gone can be left: complete them all the same.
    std::vector<std::shared_ptr<Request>> rest = std::move(active_);
    active_.clear();
    {
      std::lock_guard lock(mu_);
      std::move(submitted_.begin(), submitted_.end(), std::back_inserter(rest));
      submitted_.clear();
      cancelled_.clear();
    }
    for (std::shared_ptr<Request>& r : rest) {
      r->ended = Error("DoH istemcisi kapatıldı");
      Complete(std::move(r), false);
    }
  }

  // Closes every connection by starting over with an empty pool.
  void ReplaceMulti() {
    CURLM* fresh = NewMulti();
    if (fresh == nullptr) {
      return;
    }
    CURLM* old = nullptr;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(multi_, fresh);
    }
    curl_multi_cleanup(old);
    // A wake-up sent to the old handle after the queues were last read is gone with it: make
    // the next wait return at once so that they are read again.
    curl_multi_wakeup(fresh);
  }

  // Hands r to libcurl; false when it completed at once.
  bool Start(std::shared_ptr<Request> r) {
    if (std::optional<Error> e = r->ctx.Err()) {
      r->ended = *e;
      Complete(std::move(r), false);
      return false;
    }
    Easy* e = Acquire();
    if (e == nullptr) {
      r->result = CURLE_OUT_OF_MEMORY;
      Complete(std::move(r), false);
      return false;
    }
    e->req = r.get();
    r->owner = this;
    r->easy = e;
    CURLcode rc = curl_easy_setopt(e->h, CURLOPT_POSTFIELDS, r->wire.data());
    if (rc == CURLE_OK) {
      rc = curl_easy_setopt(e->h, CURLOPT_POSTFIELDSIZE_LARGE,
                            static_cast<curl_off_t>(r->wire.size()));
    }
    if (rc != CURLE_OK) {
      r->result = rc;
      Complete(std::move(r), false);
      return false;
    }
    if (curl_multi_add_handle(multi_, e->h) != CURLM_OK) {
      r->result = CURLE_FAILED_INIT;
      Complete(std::move(r), false);
      return false;
    }
    r->slot = active_.size();
    active_.push_back(std::move(r));
    return true;
  }

  // An idle handle, or a new one with the fixed options set; null when libcurl cannot make one.
  Easy* Acquire() {
    if (!idle_.empty()) {
      Easy* e = idle_.back();
      idle_.pop_back();
      return e;
    }
    auto e = std::make_unique<Easy>();
    e->h = curl_easy_init();
    if (e->h == nullptr) {
      return nullptr;
    }
    if (Configure(*e) != CURLE_OK) {
      curl_easy_cleanup(e->h);
      return nullptr;
    }
    return e.release();
  }

  // Keeps a handle whose transfer ended normally for the next request, up to a bound.
  void Release(Easy* e, bool keep) {
    e->req = nullptr;
    if (keep && !e->resolve_loaded) {
      // Its first transfer put the entry into the shared cache, where it stays.
      e->resolve_loaded = curl_easy_setopt(e->h, CURLOPT_RESOLVE, nullptr) == CURLE_OK;
      keep = e->resolve_loaded;
    }
    if (keep && idle_.size() < kMaxIdleHandles) {
      idle_.push_back(e);
    } else {
      Destroy(e);
    }
  }

  static void Destroy(Easy* e) {
    curl_easy_cleanup(e->h);
    delete e;  // NOLINT(cppcoreguidelines-owning-memory): the pool's own
  }

  CURLcode Configure(Easy& e) const {
    CURL* h = e.h;
    const auto handshake_ms = std::chrono::milliseconds(kTLSHandshakeTimeout).count();
    // The connect phase holds the dial (2.5 s for each target) and the TLS handshake.
    const auto connect_ms =
        handshake_ms + std::chrono::milliseconds(kDialTimeout).count() *
                           static_cast<long>(std::max<size_t>(s_.targets.size(), 1));
    CURLcode rc = CURLE_OK;
    auto set = [&rc, h](CURLoption opt, auto value) {
      if (rc == CURLE_OK) {
        rc = curl_easy_setopt(h, opt, value);
      }
    };
    if (url_ != nullptr) {
      set(CURLOPT_CURLU, url_);
    } else {
      set(CURLOPT_URL, s_.endpoint.c_str());
    }
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PRIVATE, static_cast<void*>(&e));
    set(CURLOPT_ERRORBUFFER, e.errbuf);
    set(CURLOPT_HTTPHEADER, headers_);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_PIPEWAIT, 1L);
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(kExpectContinueTimeout.count() * 1000));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
    set(CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleTimeout.count()));
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (s_.roots) {
      curl_blob blob{const_cast<char*>(s_.roots->pem.data()), s_.roots->pem.size(),
                     CURL_BLOB_NOCOPY};
      set(CURLOPT_CAINFO_BLOB, &blob);
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    } else if (platform::RootsInSystemStore()) {
      set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    set(CURLOPT_SHARE, share_);
    if (resolve_ != nullptr) {
      set(CURLOPT_RESOLVE, resolve_);
    } else {
      e.resolve_loaded = true;
    }
    set(CURLOPT_OPENSOCKETFUNCTION, &Transport::OnOpenSocket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&e));
    set(CURLOPT_SOCKOPTFUNCTION, &Transport::OnSockOpt);
    set(CURLOPT_WRITEFUNCTION, &Transport::OnBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&e));
    set(CURLOPT_HEADERFUNCTION, &Transport::OnHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&e));
    return rc;
  }

  void Finish(CURL* h, CURLcode result) {
    void* p = nullptr;
    curl_easy_getinfo(h, CURLINFO_PRIVATE, &p);
    Request* r = p == nullptr ? nullptr : static_cast<Easy*>(p)->req;
    if (r == nullptr || r->easy == nullptr) {
      return;
    }
    r->result = result;
    if (result != CURLE_OK) {
      std::memcpy(r->errbuf, r->easy->errbuf, sizeof r->errbuf);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r->status);
    Complete(Deactivate(*r), result == CURLE_OK);
  }

  // The request's context ended: take it out of libcurl at once. A walk over the running ones:
  // only ended contexts come here.
  void Abandon(uint64_t id) {
    for (const std::shared_ptr<Request>& r : active_) {
      if (r->id == id) {
        r->ended = r->ctx.Err().value_or(ErrCanceled());
        Complete(Deactivate(*r), false);
        return;
      }
    }
  }

  // Takes a running request out of the running ones.
  std::shared_ptr<Request> Deactivate(Request& r) {
    const size_t slot = r.slot;
    std::shared_ptr<Request> out = std::move(active_[slot]);
    if (slot + 1 != active_.size()) {
      active_[slot] = std::move(active_.back());
      active_[slot]->slot = slot;
    }
    active_.pop_back();
    return out;
  }

  // Hands the results over and lets go of r, then of the exchange's I/O context: whichever
  // reference goes last, the context is still there. keep: the handle may serve again.
  void Complete(std::shared_ptr<Request> r, bool keep) {
    if (Easy* e = std::exchange(r->easy, nullptr)) {
      curl_multi_remove_handle(multi_, e->h);
      Release(e, keep);
    }
    asio::any_io_executor work = std::move(r->work);
    r->done.try_send(boost::system::error_code());
    r.reset();
    work = asio::any_io_executor();
  }

  // libcurl asks for a connection: walk the targets in order, whatever address it names.
  static curl_socket_t OnOpenSocket(void* clientp, curlsocktype /*purpose*/,
                                    curl_sockaddr* /*address*/) {
    Request* r = static_cast<Easy*>(clientp)->req;
    const std::vector<Target>& targets = r->owner->s_.targets;
    std::optional<Error> last;
    for (const Target& target : targets) {
      if (std::optional<Error> e = r->ctx.Err()) {
        r->dial_error = *e;
        return CURL_SOCKET_BAD;
      }
      Result<uintptr_t> s = DialOne(r->ctx, target);
      if (s) {
        r->dial_error.reset();
        return static_cast<curl_socket_t>(*s);
      }
      last = s.error();
    }
    r->dial_error = Errorf("DoH TCP bağlantısı (%s): %w", JoinTexts(targets),
                           last.value_or(Error("hedef yok")));
    return CURL_SOCKET_BAD;
  }

  // libcurl 7.88 still calls connect() on a socket reported connected. Linux lets that pass
  // because DialOne connects without blocking (the second call completes it); Windows refuses
  // it (WSAEISCONN) unless libcurl carries the fix that scripts/windows-deps.sh applies.
  static int OnSockOpt(void* /*clientp*/, curl_socket_t /*fd*/, curlsocktype /*purpose*/) {
    return CURL_SOCKOPT_ALREADY_CONNECTED;
  }

  // Keeps at most kMaxBody bytes; past that the transfer is stopped.
  static size_t OnBody(char* data, size_t size, size_t count, void* p) {
    Request* r = static_cast<Easy*>(p)->req;
    const size_t len = size * count;
    const size_t room = kMaxBody - r->body.size();
    if (len > room) {
      r->body.append(data, room);
      r->body_full = true;
      return 0;
    }
    r->body.append(data, len);
    return len;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* p) {
    Request* r = static_cast<Easy*>(p)->req;
    const size_t len = size * count;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
      // A new response (after an interim 1xx one): "HTTP/1.1 503 Service Unavailable".
      const size_t sp = line.find(' ');
      const std::string_view version = line.substr(0, sp);
      std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
      while (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
      }
      long code = 0;
      std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), code);
      r->status = code;
      r->headers_done = false;
      r->http1 = version.starts_with("HTTP/1");
      // Only an error's text carries the status line.
      r->status_line.clear();
      if (r->http1 && code != 200) {
        r->status_line = rest;
      }
    } else if (line.empty() && r->status >= 200) {
      r->headers_done = true;
    }
    return len;
  }

  const TransportSettings s_;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  CURLU* url_ = nullptr;
  CURLSH* share_ = nullptr;  // the name cache of all the handles

  std::mutex mu_;
  CURLM* multi_ = nullptr;  // replaced by the transport's thread only, under mu_
  std::vector<std::shared_ptr<Request>> submitted_;
  std::vector<uint64_t> cancelled_;
  bool close_idle_ = false;
  bool stop_ = false;
  bool wake_sent_ = false;  // since the thread last read the queues

  // The thread's own.
  std::vector<std::shared_ptr<Request>> active_;  // each at its slot
  std::vector<Easy*> idle_;                       // owned
  std::atomic<uint64_t> next_id_{1};
  std::thread thread_;
};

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
    co_return answer(*r, q->message);
  }

  void CloseIdleConnections() override { transport_->CloseIdle(); }

 private:
  Result<dns::Message> answer(const Request& r, const dns::Message& sent) const {
    if (r.ended) {
      if (r.headers_done) {
        return Fail(Errorf("DoH yanıtı okunamadı: %w", *r.ended));
      }
      return Fail(Errorf("DoH isteği (%s): %w", host_, *r.ended));
    }
    const bool cut = r.result == CURLE_WRITE_ERROR && r.body_full;
    if (r.result != CURLE_OK && !cut) {
      if (r.dial_error) {
        return Fail(Errorf("DoH isteği (%s): %w", host_, *r.dial_error));
      }
      Error cause(r.errbuf[0] != '\0' ? std::string(r.errbuf)
                                      : std::string(curl_easy_strerror(r.result)));
      if (r.result == CURLE_FAILED_INIT || r.result == CURLE_OUT_OF_MEMORY) {
        return Fail(Errorf("DoH isteği oluşturulamadı: %w", cause));
      }
      if (r.headers_done) {
        return Fail(Errorf("DoH yanıtı okunamadı: %w", cause));
      }
      return Fail(Errorf("DoH isteği (%s): %w", host_, cause));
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
    if (Status st = validateResponse(&sent, &*msg); !st) {
      return Fail(Errorf("DoH: %w", st.error()));
    }
    return msg;
  }

  const std::string endpoint_;
  const std::string host_;
  const std::string port_;
  const std::shared_ptr<Transport> transport_;
};

}  // namespace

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
