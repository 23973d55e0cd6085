/*
 * Runs a forwarding DNS server over UDP and TCP, from binding its sockets to logging the answers.
 * Start binds the primary address or a fallback and launches one Serve task per socket; Stop
 * cancels the run context and waits for those tasks. quickAnswer, handed to the UDP servers,
 * settles blocked, filtered and freshly cached queries without waiting. ServeDNS is the full way:
 * it screens the query, plans it, takes a worker slot, asks the upstream pool and replies. Both
 * ways must build equal cache keys, or they would not find each other's entries.
 */
#include "dnsserver/server.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "base/format.h"
#include "base/net.h"
#include "base/thread_scratch.h"
#include "base/unicode.h"
#include "dnsserver/quick.h"
#include "platform/listener.h"
#include "platform/socket.h"
#include "winnet/port_owner.h"

namespace movra::dnsserver {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// Bounds two waits: Start's for the listeners to report in, and the destructor's for Stop.
constexpr auto kStartWait = 5s;
constexpr size_t kUdpReadSize = 4096;

Error socketError(const boost::system::error_code& ec) { return Error(ec.message()); }

// The listen address as an endpoint: an IP literal (an empty host means every address) and a
// decimal port.
Result<std::pair<asio::ip::address, uint16_t>> parseListenAddress(std::string_view address) {
  Result<net::HostPort> hp = net::SplitHostPort(address);
  if (!hp) {
    return Fail(hp.error());
  }
  // An address such as ":53" has an empty host and keeps this default, so it binds all IPv4
  // addresses and no IPv6 one.
  asio::ip::address ip = asio::ip::address_v4::any();
  if (!hp->host.empty()) {
    std::optional<net::IPAddress> parsed = net::ParseIP(hp->host);
    if (!parsed) {
      return Fail(Errorf("geçersiz IP adresi: %q", hp->host));
    }
    boost::system::error_code ec;
    // The parsed address goes through its text form because the sockets need Asio's own address
    // type.
    ip = asio::ip::make_address(parsed->ToString(), ec);
    if (ec) {
      return Fail(socketError(ec));
    }
  }
  const int port = portOf(address);
  // portOf gives 0 both for a real zero and for text it cannot read, so zero is accepted only when
  // the text is exactly "0". "abc", "" and "00" fail here, and so does 70000, which portOf returns
  // as it is.
  if (port < 0 || port > 65535 || (port == 0 && hp->port != "0")) {
    return Fail(Errorf("geçersiz port %q", hp->port));
  }
  return std::pair{ip, static_cast<uint16_t>(port)};
}

template <typename Endpoint>
std::string endpointText(const Endpoint& ep) {
  return net::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// Ids start at 1, which leaves 0 for a quickSettingsCache that belongs to no server yet. Because a
// counter hands them out, a new server at a destroyed one's memory address still cannot match that
// one's cached settings.
uint64_t nextServerId() {
  static std::atomic<uint64_t> ids{0};
  return ids.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// Serve tasks still running: Stop waits for them.
struct TaskCount {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;

  void Add() {
    std::lock_guard lock(mu);
    ++running;
  }
  void Done() {
    {
      std::lock_guard lock(mu);
      --running;
    }
    cv.notify_all();
  }
  // True when none is left; false when ctx ended first.
  bool Wait(const Context& ctx) {
    // The callback takes and drops the mutex before notifying, so the end of ctx cannot slip in
    // between the waiter's test and its sleep and be missed. It is registered before the lock
    // below is taken, since a callback run on this thread would otherwise block on it, and being
    // declared first it is destroyed after that lock is let go.
    DoneRegistration reg = ctx.OnDone([this] {
      { std::lock_guard lock(mu); }
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 0 || ctx.Done(); });
    return running == 0;
  }
};

// Owns one worker slot, or none while owner is null. Moving hands the slot over and empties the
// source, so release runs once per slot; assignment is deleted because it could overwrite a held
// slot without giving it back.
struct Server::Slot {
  Slot() = default;
  Slot(Slot&& o) noexcept : owner(std::exchange(o.owner, nullptr)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (owner != nullptr) {
      owner->release();
    }
  }
  // The slot taken for s, to be released when this goes.
  void Hold(Server* s) { owner = s; }

 private:
  Server* owner = nullptr;
};

// The UDP socket and TCP listener of one listen address, kept together so that both can be closed
// when either fails. close ignores errors and may be called on sockets that were not opened.
struct Server::boundPair {
  explicit boundPair(const asio::any_io_executor& ex) : udp_socket(ex), tcp_listener(ex) {}
  std::string address;
  udp::socket udp_socket;
  tcp::acceptor tcp_listener;
  void close() {
    boost::system::error_code ec;
    udp_socket.close(ec);
    tcp_listener.close(ec);
  }
};

// Held by shared pointer: servers_ has one reference and the completion handler of the Serve task
// another, so the server outlives its own coroutine even after servers_ is cleared.
struct Server::launchedServer {
  std::unique_ptr<dnsio::Server> server;
  std::string kind;  // "UDP" or "TCP"
};

bool isIPv6Literal(std::string_view host) {
  while (!host.empty() && host.front() == '[') {
    host.remove_prefix(1);
  }
  while (!host.empty() && host.back() == ']') {
    host.remove_suffix(1);
  }
  std::optional<net::IPAddress> ip = net::ParseIP(host);
  return ip && !ip->Is4();
}

// Returns 0 for an address that cannot be split and for an empty, overlong or non-decimal port.
// The limit of nine digits keeps the sum within an int, as 999999999 still fits. The upper bound
// of 65535 is left to the caller.
int portOf(std::string_view address) {
  Result<net::HostPort> hp = net::SplitHostPort(address);
  if (!hp || hp->port.empty() || hp->port.size() > 9) {
    return 0;
  }
  int port = 0;
  for (const char c : hp->port) {
    if (c < '0' || c > '9') {
      return 0;
    }
    port = port * 10 + (c - '0');
  }
  return port;
}

// Gives a query one second more than the configured upstream timeout, and at least 1.5 seconds in
// total. A setting of 0 counts as 4000 and yields 5000 ms; 200 yields 1200, which is raised to
// 1500.
std::chrono::milliseconds handlerTimeout(const config::Settings& s) {
  const int64_t ms = s.query_timeout_ms <= 0 ? 4000 : s.query_timeout_ms;
  return std::max(std::chrono::milliseconds(ms) + 1000ms, 1500ms);
}

// Builds a reply without records: the request's id and opcode, its first question if it has one,
// and an OPT record only when the request carried one. RD and CD are copied for QUERY alone, since
// other opcodes need not give those bits the same meaning. The quick path's emptyAnswer writes the
// same reply directly as bytes, so a change here belongs there too.
dns::Message emptyResponse(const dns::Message& request, uint16_t rcode) {
  dns::Message m;
  m.header.id = request.header.id;
  m.header.response = true;
  m.header.opcode = request.header.opcode;
  if (request.header.opcode == dns::opcode::kQuery) {
    m.header.recursion_desired = request.header.recursion_desired;
    m.header.checking_disabled = request.header.checking_disabled;
  }
  m.header.recursion_available = true;
  if (!request.Questions().empty()) {
    const dns::Record& q = request.Questions()[0];
    m.CopyRecord(dns::Section::kQuestion, request, q);
  }
  if (std::optional<dns::Edns> e = request.Edns0()) {
    m.SetEdns0(kUdpPayloadSize, e->do_bit);
  }
  m.header.rcode = rcode;
  return m;
}

// Fits an answer, perhaps made for another client, to this request: question, RD and CD, and the
// OPT record are replaced. Returns true only when the rcode had to be changed, which tells reply
// to correct the code it logs.
bool answerAs(const dns::Message& request, dns::Message& answer) {
  answer.ReplaceQuestion(request);
  // RD and CD are the asker's, not those of whoever filled the cache.
  answer.header.recursion_desired = request.header.recursion_desired;
  answer.header.checking_disabled = request.header.checking_disabled;
  // Runs from the last record to the first, because a removal shifts the records behind it and a
  // rising index would skip one.
  for (size_t i = answer.Count(dns::Section::kAdditional); i-- > 0;) {
    if (answer.Additional()[i].type == dns::type::kOPT) {
      answer.RemoveRecord(dns::Section::kAdditional, i);
    }
  }
  if (std::optional<dns::Edns> e = request.Edns0()) {
    answer.SetEdns0(kUdpPayloadSize, e->do_bit);
    return false;
  }
  // The header has four bits for the code and the rest travels in the OPT record. Without one,
  // code 16 would arrive as 0 and read as success.
  if (answer.header.rcode > 0xf) {
    // An extended rcode cannot reach a client that sent no OPT record.
    answer.header.rcode = dns::rcode::kServFail;
    return true;
  }
  return false;
}

Server::Server(Options options)
    : id_(nextServerId()), opts_(std::move(options)), tasks_(std::make_shared<TaskCount>()) {
  if (unicode::TrimSpace(opts_.primary_addr).empty()) {
    opts_.primary_addr = "127.0.0.1:53";
  }
  if (unicode::TrimSpace(opts_.fallback_addr).empty()) {
    opts_.fallback_addr = "127.0.0.1:5353";
  }
  if (opts_.max_workers <= 0) {
    opts_.max_workers = 512;
  }
  if (opts_.acquire_timeout <= std::chrono::nanoseconds::zero()) {
    opts_.acquire_timeout = 750ms;
  }
  if (!opts_.get_settings) {
    opts_.get_settings = [] { return config::DefaultSettings(); };
    // With neither a getter nor a snapshot source the defaults cannot change, so one shared copy
    // serves currentSettings from then on instead of a new one per query.
    if (!opts_.settings_snapshot) {
      default_settings_ = std::make_shared<const config::Settings>(config::DefaultSettings());
    }
  }
  if (opts_.udp_readers <= 0) {
    opts_.udp_readers = 1;
  }
  if (!opts_.port_owner) {
    opts_.port_owner = [](int port, std::string_view network) {
      return winnet::LookupPortOwner(port, network);
    };
  }
  // Made last because its capacity is max_workers after the correction above. One pending ring per
  // slot is enough, as no more slots than that can be free.
  doorbell_ = std::make_unique<Doorbell>(opts_.executor, static_cast<size_t>(opts_.max_workers));
}

// A server that was not started, or was already stopped, returns from Stop at once; otherwise the
// wait is limited to kStartWait.
Server::~Server() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kStartWait);
  (void)Stop(ctx);
  cancel();
}

// Prefers the snapshot source and falls back to the defaults when that returns null, so the result
// is non-null and callers dereference it unchecked. With only a getter, each call makes a new
// shared copy.
std::shared_ptr<const config::Settings> Server::currentSettings() const {
  if (opts_.settings_snapshot) {
    if (std::shared_ptr<const config::Settings> s = opts_.settings_snapshot()) {
      return s;
    }
    return std::make_shared<const config::Settings>(config::DefaultSettings());
  }
  if (default_settings_) {
    return default_settings_;
  }
  return std::make_shared<const config::Settings>(opts_.get_settings());
}

namespace {

// A network thread's settings: whose (a Server's id, never reused), of which version. Kept in
// the thread's scratch, so that it holds the snapshot, not a thread_local.
struct quickSettingsCache {
  uint64_t owner = 0;
  uint64_t version = 0;
  std::shared_ptr<const config::Settings> settings;
};

}  // namespace

// On a hit the thread's cached snapshot is returned without asking the settings source. The
// reference stays good through hold when the cache cannot be used, and otherwise until the next
// call on this thread, which may replace the cached entry; callers must not keep it across
// queries.
const config::Settings& Server::quickSettings(std::shared_ptr<const config::Settings>& hold) const {
  quickSettingsCache* const c = ThreadScratch::Get<quickSettingsCache>();
  if (opts_.settings_version == nullptr || c == nullptr) {
    hold = currentSettings();
    return *hold;
  }
  // Read before the snapshot: a snapshot newer than the version read is only fetched again.
  const uint64_t version = opts_.settings_version->load(std::memory_order_acquire);
  if (c->owner != id_ || c->version != version || !c->settings) {
    *c = quickSettingsCache{id_, version, currentSettings()};
  }
  return *c->settings;
}

// Guarded by a mutex of its own rather than mu_: Start keeps mu_ while it waits for the listeners,
// and a query that arrives in that time would be stuck behind it. The context is returned by
// value, so the lock is not held while it is used.
Context Server::runContext() const {
  std::lock_guard lock(ctx_mu_);
  return run_ctx_;
}

// Joins the owners found for the two protocols, as in "UDP: a, TCP: b". The result is empty when
// neither lookup finds one or when the port is 0, which names no particular port.
std::string Server::describeOwner(int port) const {
  if (port == 0) {
    return {};
  }
  std::string out;
  for (const std::string_view network : {"udp", "tcp"}) {
    std::string owner = opts_.port_owner(port, network);
    if (owner.empty()) {
      continue;
    }
    if (!out.empty()) {
      out += ", ";
    }
    out += Sprintf("%s: %s", network == "udp" ? "UDP" : "TCP", owner);
  }
  return out;
}

// Binds UDP first and then TCP for the address, and succeeds only with both. A failure closes what
// was opened and names the protocol that failed. No query is read here; that starts with the Serve
// tasks.
Result<std::unique_ptr<Server::boundPair>> Server::bindPair(const std::string& address) {
  std::unique_ptr<boundPair> pair;
  try {
    // The executor's first sockets make its reactor, which needs descriptors of its own.
    pair = std::make_unique<boundPair>(opts_.executor);
  } catch (const boost::system::system_error& e) {
    return Fail(Errorf("UDP %s: %w", address, socketError(e.code())));
  }
  pair->address = address;
  Result<std::pair<asio::ip::address, uint16_t>> ep = parseListenAddress(address);
  if (!ep) {
    return Fail(Errorf("UDP %s: %w", address, ep.error()));
  }
  const auto [ip, port] = *ep;
  boost::system::error_code ec;
  pair->udp_socket.open(ip.is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec && ip.is_v6()) {
    // Keeps an IPv6 socket off IPv4 traffic, so an IPv6 wildcard address does not also claim the
    // port for IPv4.
    pair->udp_socket.set_option(asio::ip::v6_only(true), ec);
  }
  std::optional<Error> udp_err;
  if (!ec) {
    if (Status st = platform::PrepareUdpListener(pair->udp_socket.native_handle()); !st) {
      udp_err = st.error();
    }
  }
  // Each step runs only while no error is noted. Calling on would let a later operation overwrite
  // ec and hide the first cause.
  if (!ec && !udp_err) {
    pair->udp_socket.bind(udp::endpoint(ip, port), ec);
  }
  if (!ec && !udp_err && opts_.udp_readers > 1) {
    // The readers get sockets of their own on this port. Sharing is allowed only after a bind
    // without it: a port that any other socket holds, one allowing sharing too, stays taken.
    if (Status st = platform::AllowPortSharing(pair->udp_socket.native_handle()); !st) {
      udp_err = st.error();
    }
  }
  if (ec || udp_err) {
    pair->close();
    return Fail(Errorf("UDP %s: %w", address, udp_err ? *udp_err : socketError(ec)));
  }
  std::optional<Error> tcp_err;
  pair->tcp_listener.open(ip.is_v4() ? tcp::v4() : tcp::v6(), ec);
  if (!ec && ip.is_v6()) {
    pair->tcp_listener.set_option(asio::ip::v6_only(true), ec);
  }
  if (!ec) {
    if (Status st = platform::PrepareTcpListener(pair->tcp_listener.native_handle()); !st) {
      tcp_err = st.error();
    }
  }
  if (!ec && !tcp_err) {
    pair->tcp_listener.bind(tcp::endpoint(ip, port), ec);
  }
  if (!ec && !tcp_err) {
    pair->tcp_listener.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec || tcp_err) {
    pair->close();
    return Fail(Errorf("TCP %s: %w", address, tcp_err ? *tcp_err : socketError(ec)));
  }
  return pair;
}

// Tries the primary address, then the fallback, then a loopback port picked by the system, and
// adds [::1] when wanted. It then launches the servers and returns success only after the
// listeners have reported in. mu_ is held throughout, so a second Start, Stop or Runtime waits
// until this one is decided.
Status Server::Start(const Context& parent) {
  std::lock_guard lock(mu_);
  if (started_) {
    return Fail("DNS sunucusu zaten çalışıyor");
  }
  std::unique_ptr<boundPair> primary;
  std::optional<Error> primary_err;
  std::string owner;
  std::string reason;
  const int primary_port = portOf(opts_.primary_addr);
  // Without elevation a privileged port is not even tried; the error is made up here so that the
  // code below treats it like a failed bind.
  if (opts_.enforce_elevation && !opts_.elevated && primary_port < 1024) {
    primary_err = Error("ayrıcalıklı port için yönetici izni gerekli");
    logf("DNS birincil adresi %s yönetici izni olmadan kullanılamaz; yedek adres denenecek",
         opts_.primary_addr);
    reason = Sprintf("%d portu yönetici izni olmadan kullanılamaz", primary_port);
  } else if (Result<std::unique_ptr<boundPair>> bp = bindPair(opts_.primary_addr); bp) {
    primary = std::move(*bp);
  } else {
    primary_err = bp.error();
    owner = describeOwner(primary_port);
    if (!owner.empty()) {
      logf("DNS birincil adresi %s kullanılamıyor (%v). Port sahibi: %s", opts_.primary_addr,
           *primary_err, owner);
    } else {
      logf(
          "DNS birincil adresi %s kullanılamıyor (%v). Port sahibi tespit edilemedi; yönetici "
          "yetkisi gerekebilir.",
          opts_.primary_addr, *primary_err);
    }
  }

  std::unique_ptr<boundPair> bound = std::move(primary);
  if (primary_err) {
    // Trying the same address again would fail for the same reason, so the primary's error is
    // returned directly.
    if (opts_.fallback_addr.empty() || opts_.fallback_addr == opts_.primary_addr) {
      return Fail(Errorf("DNS birincil adresi bağlanamadı: %w", *primary_err));
    }
    if (Result<std::unique_ptr<boundPair>> fb = bindPair(opts_.fallback_addr); fb) {
      bound = std::move(*fb);
      logf("Yedek dinleme adresine geçildi: %s", opts_.fallback_addr);
    } else {
      logf("Yedek dinleme adresi %s kullanılamadı (%v); geçici loopback portu denenecek",
           opts_.fallback_addr, fb.error());
      // Last resort: port 0 lets the system choose, so the server can still run when both
      // configured ports are taken. If this fails too, the error returned carries the primary's
      // and the fallback's causes, which are the ones a user can act on.
      Result<std::unique_ptr<boundPair>> temp = bindPair("127.0.0.1:0");
      if (!temp) {
        return Fail(
            Errorf("DNS birincil adresi bağlanamadı (%v); yedek adres %s de bağlanamadı: %w",
                   *primary_err, opts_.fallback_addr, fb.error()));
      }
      bound = std::move(*temp);
      const std::string temp_reason =
          Sprintf("yapılandırılan yedek adres %s kullanılamadı; geçici loopback portu etkin",
                  opts_.fallback_addr);
      reason = reason.empty() ? temp_reason : reason + "; " + temp_reason;
      boost::system::error_code ec;
      logf("Geçici yedek dinleme adresi etkin: %s",
           endpointText(bound->udp_socket.local_endpoint(ec)));
    }
  }

  boost::system::error_code ec;
  // Read back from the socket, since the port may have been chosen by the system. The IPv6
  // listener, the runtime record and the ready message use this port.
  const udp::endpoint local = bound->udp_socket.local_endpoint(ec);
  if (ec) {
    bound->close();
    return Fail(Errorf("DNS bağlı adres çözümlenemedi: %w", socketError(ec)));
  }
  const std::string host = local.address().to_string();
  const std::string port = std::to_string(local.port());

  std::vector<std::unique_ptr<boundPair>> pairs;
  pairs.push_back(std::move(bound));
  bool ipv6_bound = false;
  // The IPv6 loopback follows the port really bound: after a fallback to 5353 it is [::1]:5353. It
  // is skipped when the main address is IPv6 already, and failing to bind it is logged but does
  // not fail Start.
  if (opts_.listen_ipv6 && !isIPv6Literal(host)) {
    const std::string v6 = "[::1]:" + port;
    if (Result<std::unique_ptr<boundPair>> p6 = bindPair(v6); p6) {
      pairs.push_back(std::move(*p6));
      ipv6_bound = true;
    } else {
      logf("IPv6 dinleyicisi %s başlatılamadı, atlanıyor: %v", v6, p6.error());
    }
  }

  auto [run_ctx, cancel] = WithCancel(parent);
  struct Started {
    std::mutex mu;
    std::condition_variable cv;
    size_t count = 0;
  };
  // Shared with the notify callbacks, because a listener may report after the wait below has timed
  // out and Start has returned.
  auto started = std::make_shared<Started>();
  auto notify = [started] {
    {
      std::lock_guard l(started->mu);
      ++started->count;
    }
    started->cv.notify_all();
  };

  std::vector<Endpoint> endpoints;
  std::vector<std::shared_ptr<launchedServer>> launched;
  auto handler = [this](dnsio::ResponseWriter& w, const dns::Message& req) {
    return ServeDNS(w, req);
  };
  for (std::unique_ptr<boundPair>& p : pairs) {
    // The address texts are taken before the sockets are moved into their servers further down; a
    // moved-from socket has no local endpoint to give.
    endpoints.push_back(Endpoint{"udp", endpointText(p->udp_socket.local_endpoint(ec))});
    endpoints.push_back(Endpoint{"tcp", endpointText(p->tcp_listener.local_endpoint(ec))});
    dnsio::ServerOptions uo;
    uo.net = "udp";
    uo.handler = handler;
    uo.udp_size = kUdpReadSize;
    uo.read_timeout = 5s;
    uo.write_timeout = 5s;
    uo.notify_started = notify;
    // Set for UDP alone, so TCP queries take the full way through handler.
    uo.quick_answer = [this](std::string_view wire, std::string& answer) {
      return quickAnswer(wire, answer);
    };
    uo.quick_send_failed = [this](const Error& err) { quickSendFailed(err); };
    uo.udp_readers = opts_.udp_readers;
    uo.reader_executors = opts_.reader_executors;
    uo.single_threaded_executors = opts_.single_threaded_executors;
    auto u = std::make_shared<launchedServer>();
    u->server = std::make_unique<dnsio::Server>(std::move(p->udp_socket), std::move(uo));
    u->kind = "UDP";
    dnsio::ServerOptions to;
    to.net = "tcp";
    to.handler = handler;
    to.read_timeout = 10s;
    to.write_timeout = 10s;
    to.idle_timeout = 30s;
    to.max_tcp_queries = 128;
    to.notify_started = notify;
    auto t = std::make_shared<launchedServer>();
    t->server = std::make_unique<dnsio::Server>(std::move(p->tcp_listener), std::move(to));
    t->kind = "TCP";
    launched.push_back(std::move(u));
    launched.push_back(std::move(t));
  }

  {
    // Set before any Serve task is spawned, because a query may arrive at once and derives its
    // deadline from this context.
    std::lock_guard l(ctx_mu_);
    run_ctx_ = run_ctx;
  }
  cancel_ = cancel;
  servers_ = launched;
  for (const std::shared_ptr<launchedServer>& ls : launched) {
    // Counted before the spawn. The task may end on another thread right away, and its Done must
    // not come before its Add, or a waiter could see zero while work is still going on.
    tasks_->Add();
    asio::co_spawn(
        opts_.executor, ls->server->Serve(),
        [this, ls, run = run_ctx, tasks = tasks_](const std::exception_ptr& e, Status st) {
          if (!run.Done() && (e || !st)) {
            logf("DNS %s sunucusu beklenmedik şekilde durdu: %v", ls->kind,
                 st ? Error("beklenmeyen hata") : st.error());
          }
          tasks->Done();
        });
  }

  {
    std::unique_lock l(started->mu);
    // Two listeners are expected per bound pair, so four with IPv6. A wake-up with fewer goes back
    // to waiting until the time is up.
    if (!started->cv.wait_for(l, kStartWait, [&] { return started->count >= launched.size(); })) {
      l.unlock();
      cancel();
      // This context has already ended when Shutdown gets it, so giving up here leaves no further
      // time for open work. The lock on started was dropped first, as late listeners still need it
      // to report.
      auto [done, stop] = WithCancel(Context::Background());
      stop();
      for (const std::shared_ptr<launchedServer>& ls : launched) {
        (void)ls->server->Shutdown(done);
      }
      servers_.clear();
      cancel_ = CancelFunc();
      return Fail("DNS dinleyicileri zamanında başlatılamadı");
    }
  }

  // Written only after the listeners are up, so a failed Start leaves the record of an earlier run
  // untouched.
  runtime_.endpoints = std::move(endpoints);
  runtime_.effective_addr = net::JoinHostPort(host, port);
  runtime_.effective_port = portOf(runtime_.effective_addr);
  runtime_.fallback_used = primary_err.has_value();
  runtime_.fallback_owner = owner;
  runtime_.fallback_reason = reason;
  runtime_.ipv6_bound = ipv6_bound;
  // Stop acts only when this is set. The failures above return with it false, so Start may be
  // tried again.
  started_ = true;

  std::string line = Sprintf("DNS dinleyicisi hazır: %s (UDP+TCP)", runtime_.effective_addr);
  if (ipv6_bound) {
    line += Sprintf(", [::1]:%s (UDP+TCP)", port);
  }
  if (runtime_.fallback_used) {
    line += " [YEDEK PORT]";
  }
  logf("%s", line);
  return Ok();
}

// Takes what it needs under mu_ and waits without it, so Runtime stays usable meanwhile. Clearing
// started_ in the same step makes a second Stop return success at once, even while the first is
// still waiting.
Status Server::Stop(const Context& ctx) {
  std::vector<std::shared_ptr<launchedServer>> servers;
  CancelFunc cancel;
  bool was_started = false;
  {
    std::lock_guard lock(mu_);
    servers = servers_;
    cancel = cancel_;
    was_started = started_;
    started_ = false;
    cancel_ = CancelFunc();
  }
  if (!was_started) {
    return Ok();
  }
  // Cancelled before the servers are shut down: running queries get their contexts ended, waiters
  // for a slot give up, and the Serve tasks see a wanted stop and log nothing.
  cancel();
  std::vector<Error> errors;
  for (const std::shared_ptr<launchedServer>& ls : servers) {
    // A shutdown that reports cancellation is not an error here. Other failures are collected, so
    // that one server's trouble does not keep the next from being shut down.
    if (Status st = ls->server->Shutdown(ctx); !st && !st.error().Is(ErrCanceled())) {
      errors.push_back(st.error());
    }
  }
  // If ctx ends first, tasks are still running, and that is reported with the context's own error.
  if (!tasks_->Wait(ctx)) {
    errors.push_back(ctx.Err().value_or(ErrDeadlineExceeded()));
  }
  if (!errors.empty()) {
    return Fail(Errorf("DNS sunucusu durdurulurken hata: %w", Error::Join(std::move(errors))));
  }
  return Ok();
}

// Returns a copy. After Stop it still describes the last successful start.
RuntimeInfo Server::Runtime() const {
  std::lock_guard lock(mu_);
  return runtime_;
}

// The counters are read one after another, not as one moment, so totals may disagree slightly
// while queries are running; a query is counted on arrival and completed later.
Metrics Server::GetMetrics() const {
  return Metrics{
      counters_.queries.load(),    counters_.completed.load(),    counters_.errors.load(),
      counters_.dropped.load(),    counters_.blocked.load(),      counters_.filtered.load(),
      counters_.cache_hits.load(), counters_.cache_misses.load(), counters_.stale_hits.load()};
}

// Takes a slot without waiting, and keeps slots_used_ from passing max_workers. A failed exchange
// reloads used, so the limit is tested again against the current value before the next try.
bool Server::tryAcquire() {
  int64_t used = slots_used_.load();
  while (used < opts_.max_workers) {
    if (slots_used_.compare_exchange_weak(used, used + 1)) {
      return true;
    }
  }
  return false;
}

asio::awaitable<bool> Server::acquire() {
  if (tryAcquire()) {
    co_return true;
  }
  // Counted as a waiter before the last look: a slot released after it rings the doorbell
  // (both sides use sequentially consistent steps, so one of them sees the other).
  struct Leave {
    std::atomic<int64_t>& waiters;
    ~Leave() { waiters.fetch_sub(1); }
  } leave{slot_waiters_};
  // The wait line is bounded: under a flood of misses that every upstream leaves hanging, an
  // unbounded line holds a timer and a frame per query, and each wait that times out is taken
  // off the doorbell's line by a walk through it, so the readers would fall behind and drop
  // even the queries the cache answers.
  if (slot_waiters_.fetch_add(1) >= opts_.max_workers) {
    co_return false;
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Set once, outside the loop, so acquire_timeout covers the whole wait. A waiter that is rung
  // but loses the slot gets no extra time.
  asio::steady_timer timer(ex, opts_.acquire_timeout);
  // Ends when the run context does; the cancellation is posted to this task's own executor.
  auto ended = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  DoneRegistration reg =
      runContext().OnDone([ex, ended] { asio::post(ex, [ended] { ended->cancel(); }); });
  for (;;) {
    if (tryAcquire()) {
      co_return true;
    }
    // Ends with whichever comes first and cancels the other two. Index 0 is the doorbell; 1 is the
    // timeout and 2 the end of the run context, and both of those mean no slot. A ring is only a
    // hint that a slot was freed, so the loop tries to take it again.
    auto result = co_await (doorbell_->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                            ended->async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() != 0) {
      co_return false;
    }
    if (auto [ec] = std::get<0>(result); ec) {
      co_return false;
    }
  }
}

void Server::release() {
  // The slot is given back before the waiters are read. In the other order a waiter could join in
  // between, find no slot and get no ring for this one.
  slots_used_.fetch_sub(1);
  if (slot_waiters_.load() > 0) {
    // A full doorbell already wakes as many waiters as there can be free slots; a waiter that
    // loses its slot to another task waits for the next ring.
    (void)doorbell_->try_send(boost::system::error_code{});
  }
}

std::string typeString(uint16_t type) { return dns::TypeToString(type); }

std::string rcodeString(uint16_t rcode) { return dns::RcodeToString(rcode); }

// Opcodes without a name of their own come back with an OPCODE prefix and are shown as the bare
// number instead.
std::string opcodeString(uint8_t opcode) {
  std::string s = dns::OpcodeToString(opcode);
  return s.starts_with("OPCODE") ? std::to_string(opcode) : s;
}

// An answer to a query with a client subnet or a cookie may be meant for that client alone, so it
// must not be shared. parseQuick flags the same two options for the quick path, and the two lists
// must stay alike.
bool hasNonCacheableEDNS(const dns::Message& m) {
  std::optional<dns::Edns> e = m.Edns0();
  return e && (dns::FindEdnsOption(e->options, dns::edns::kClientSubnet) ||
               dns::FindEdnsOption(e->options, dns::edns::kCookie));
}

namespace {

// Question types whose answers are never cached.
bool cacheableType(uint16_t type) {
  switch (type) {
    case dns::type::kOPT:
    case 249:  // TKEY
    case 250:  // TSIG
    case 251:  // IXFR
    case 252:  // AXFR
      return false;
    default:
      return true;
  }
}

}  // namespace

bool cacheableQuestion(const dns::Message& request) {
  // The count is tested before the first question is read below, so a request without questions is
  // simply not cacheable.
  if (request.header.opcode != dns::opcode::kQuery || request.Questions().size() != 1) {
    return false;
  }
  return cacheableType(request.Questions()[0].type) && !hasNonCacheableEDNS(request);
}

// Removes AAAA records, and the signatures that cover them, from the answer and additional
// sections; returns whether something was removed. The authority section is left alone. A null
// message counts as unchanged.
bool stripAAAA(dns::Message* m) {
  if (m == nullptr) {
    return false;
  }
  bool removed = false;
  for (const dns::Section s : {dns::Section::kAnswer, dns::Section::kAdditional}) {
    // Counts down so that a removal does not move records still to be looked at.
    for (size_t i = m->Count(s); i-- > 0;) {
      const dns::Record& r = m->Records(s)[i];
      const bool covers_aaaa =
          r.type == dns::type::kRRSIG && dns::RrsigTypeCovered(m->Rdata(r)) == dns::type::kAAAA;
      if (r.type == dns::type::kAAAA || covers_aaaa) {
        m->RemoveRecord(s, i);
        removed = true;
      }
    }
  }
  if (removed) {
    // The message no longer holds what the upstream vouched for, so the claim of authenticated
    // data is withdrawn.
    m->header.authenticated_data = false;
  }
  return removed;
}

namespace {

// A network thread's buffers for a query's log name and cache key, kept between queries.
struct queryBuffers {
  std::string domain, key, route, server;
};

// The question name for the log: lower case, one trailing dot removed, "." for the root; in
// name, whose text it is.
std::string_view logDomain(const dns::Message& m, const dns::Record& q, std::string& name) {
  name.clear();
  m.Owner(q).AppendTo(name);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  return name.empty() ? std::string_view(".") : std::string_view(name);
}

}  // namespace

void Server::logQuery(Clock::time_point start, WallTime wall_start, const dns::Message& request,
                      const LogFields& f) const {
  if (!opts_.logs) {
    return;
  }
  if (request.Questions().size() == 1) {
    const dns::Record& q = request.Questions()[0];
    // Used when the thread has no scratch of its own. It must live until logEntry returns, because
    // the domain passed there is a view into its text.
    queryBuffers fallback;
    logEntry(start, wall_start, logDomain(request, q, ThreadScratch::Or(fallback).domain),
             typeString(q.type), f.server, f.outcome, f.rcode, f.rule, f.detail);
  } else {
    logEntry(start, wall_start, "—", "—", f.server, f.outcome, f.rcode, f.rule, f.detail);
  }
}

// Callers check opts_.logs first, since it is dereferenced here. The duration runs from start to
// this call, in milliseconds with fractions: 1234 microseconds are logged as 1.234.
void Server::logEntry(Clock::time_point start, WallTime wall_start, std::string_view domain,
                      std::string_view qtype, std::string_view server, std::string_view outcome,
                      std::string_view rcode, std::string_view rule,
                      std::string_view detail) const {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  opts_.logs->AddFields(logstore::Store::Fields{
      .time = wall_start,
      .domain = domain,
      .qtype = qtype,
      .server = server.empty() ? std::string_view("—") : server,
      .duration_ms = static_cast<double>(micros) / 1000.0,
      .cache = outcome,
      .rcode = rcode,
      .rule = rule,
      .detail = detail,
  });
}

// Asks the rule's server when the action is "server", and otherwise lets the pool choose. A
// missing pool or a block rule gives an error in the result rather than an exception, so callers
// have one kind of failure to handle.
asio::awaitable<Server::Resolved> Server::resolve(const Context& ctx, const dns::Message& query,
                                                  const std::optional<config::Rule>& rule) {
  if (!opts_.pool) {
    co_return Resolved{std::nullopt, {}, Error("upstream havuzu yapılandırılmadı")};
  }
  if (rule && rule->action == "block") {
    co_return Resolved{std::nullopt, {}, Error("blok kuralı upstream'e gönderilemez")};
  }
  // (Two co_awaits in one conditional expression crash g++ 12.)
  if (rule && rule->action == "server") {
    Result<upstream::QueryAnswer> r =
        co_await opts_.pool->QueryServer(ctx, rule->server_id, &query);
    co_return resolved(std::move(r));
  }
  Result<upstream::QueryAnswer> r = co_await opts_.pool->Query(ctx, &query);
  co_return resolved(std::move(r));
}

// Keeps the rule that finish and launchRefresh rely on: either err is set, or answer holds a
// message and may be dereferenced.
Server::Resolved Server::resolved(Result<upstream::QueryAnswer> r) {
  if (!r) {
    return Resolved{std::nullopt, {}, r.error()};
  }
  return Resolved{std::move(r->answer), std::move(r->server_name), std::nullopt};
}

asio::awaitable<void> Server::writeResponse(dnsio::ResponseWriter& w, const dns::Message& request,
                                            dns::Message& answer) {
  answer.header.id = request.header.id;
  if (w.LocalAddr().network.starts_with("udp")) {
    // A UDP answer is cut to what the client offered, but an offer below the minimum is raised to
    // it. An offer of 1232 allows 1232 bytes, while no OPT record leaves kMinUdpSize. TCP answers
    // skip this.
    size_t limit = dns::kMinUdpSize;
    if (std::optional<dns::Edns> e = request.Edns0(); e && e->udp_size > limit) {
      limit = e->udp_size;
    }
    (void)answer.Truncate(limit);
  }
  if (Status st = co_await w.WriteMsg(answer); !st) {
    // The query was already counted as completed in reply, so a failed write shows in both
    // counters.
    counters_.errors.fetch_add(1, std::memory_order_relaxed);
    logf("DNS yanıtı yazılamadı: %v", st.error());
  }
}

asio::awaitable<void> Server::reply(dnsio::ResponseWriter& w, const dns::Message& request,
                                    Outcome& out, Clock::time_point start, WallTime wall_start) {
  // Done before logging, so the log shows the code the client gets when an extended one had to be
  // replaced. The log entry is made before the write, and its duration leaves out the time spent
  // sending.
  if (answerAs(request, out.answer)) {
    out.fields.rcode = rcodeString(out.answer.header.rcode);
  }
  out.answer.header.id = request.header.id;
  counters_.completed.fetch_add(1, std::memory_order_relaxed);
  logQuery(start, wall_start, request, out.fields);
  co_await writeResponse(w, request, out.answer);
}

// Renews a stale entry in the background. The arguments are taken by value because the query that
// triggered it may be answered and gone first. The caller has claimed the key with BeginRefresh,
// so the task must end in a successful Set or in EndRefresh; otherwise the claim would be left
// standing.
void Server::launchRefresh(Slot slot, std::string key, dns::Message request,
                           std::optional<config::Rule> rule, uint64_t generation,
                           std::shared_ptr<const config::Settings> settings) {
  asio::co_spawn(
      asio::make_strand(opts_.executor),
      // The slot is a parameter so that it is released even when the task never runs.
      [](Server* self, [[maybe_unused]] Slot held, std::string k, dns::Message req,
         std::optional<config::Rule> r, uint64_t gen,
         std::shared_ptr<const config::Settings> st) -> asio::awaitable<void> {
        auto [ctx, cancel] = WithTimeout(self->runContext(), handlerTimeout(*st));
        Resolved res = co_await self->resolve(ctx, req, r);
        cancel();
        if (res.err) {
          self->opts_.cache->EndRefresh(k, gen);
          self->logf("Önbellek arka plan yenilemesi başarısız: %v", *res.err);
          co_return;
        }
        if (st->filter_aaaa && req.Questions().size() == 1 &&
            req.Questions()[0].type == dns::type::kANY) {
          // Stripped before it is stored, as finish does, because the key already says that the
          // filter was on.
          stripAAAA(&*res.answer);
        }
        if (!self->opts_.cache->Set(k, &*res.answer, res.server, gen)) {
          self->opts_.cache->EndRefresh(k, gen);
        }
      }(this, std::move(slot), std::move(key), std::move(request), std::move(rule), generation,
                                                     std::move(settings)),
      [tasks = tasks_](const std::exception_ptr&) { tasks->Done(); });
  tasks_->Add();
}

// Counts an error and builds the matching empty reply together with its log fields, so that
// refusals look alike wherever they are decided.
Server::Outcome Server::refuse(const dns::Message& request, uint16_t rcode, std::string detail) {
  counters_.errors.fetch_add(1, std::memory_order_relaxed);
  return Outcome{emptyResponse(request, rcode),
                 LogFields{"", "ERROR", rcodeString(rcode), "", std::move(detail)}};
}

// Returns true when out already holds a refusal. Passing it guarantees a QUERY with exactly one
// question, which plan relies on when it reads the first one unchecked.
bool Server::screen(const dns::Message& request, Outcome& out) {
  if (request.header.opcode != dns::opcode::kQuery) {
    out = refuse(request, dns::rcode::kNotImp,
                 "desteklenmeyen opcode: " + opcodeString(request.header.opcode));
    return true;
  }
  if (request.Questions().size() != 1) {
    out = refuse(request, dns::rcode::kFormErr, "tam olarak bir soru bekleniyor");
    return true;
  }
  // The OPT records are counted in three sections, so a misplaced one counts too. This comes
  // before the version test, which looks at a single record.
  size_t opts = 0;
  for (const dns::Section s :
       {dns::Section::kAnswer, dns::Section::kAuthority, dns::Section::kAdditional}) {
    for (const dns::Record& r : request.Records(s)) {
      opts += r.type == dns::type::kOPT ? 1 : 0;
    }
  }
  if (opts > 1) {
    out = refuse(request, dns::rcode::kFormErr, "birden fazla OPT kaydı");
    return true;
  }
  if (std::optional<dns::Edns> e = request.Edns0(); e && e->version > 0) {
    out = refuse(request, dns::rcode::kBadVers,
                 Sprintf("desteklenmeyen EDNS sürümü: %d", int{e->version}));
    return true;
  }
  return false;
}

// The coroutines of a query keep only what lives across their waits; the rest is done in plain
// functions. Frames above 1 KB would each cost a large-block allocation per query.
asio::awaitable<void> Server::ServeDNS(dnsio::ResponseWriter& w, const dns::Message& request) {
  const Clock::time_point start = Clock::now();
  const WallTime wall_start = Now();
  counters_.queries.fetch_add(1, std::memory_order_relaxed);
  // A response gets no reply at all, since answering one could set two servers answering each
  // other without end. It still counts as a received query.
  if (request.header.response) {
    co_return;
  }
  Slot slot;  // released after the answer is written
  Outcome out;
  if (!screen(request, out)) {
    co_await decide(request, out, slot);
  }
  co_await reply(w, request, out, start, wall_start);
}

// What a query that goes upstream carries to its answer.
struct Server::Plan {
  Plan() = default;
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
  ~Plan() { cancel(); }  // an empty one does nothing

  // One snapshot for the whole query: the filter mark in the key and the later stripping then
  // agree even if the settings change while the upstream is being asked.
  std::shared_ptr<const config::Settings> settings;
  std::optional<config::Rule> rule;
  std::string pattern;
  bool cacheable = false;
  std::string key;
  uint64_t generation = 0;
  Context ctx = Context::Background();
  CancelFunc cancel;
};

// Returns true when out is complete without an upstream: a block rule, the AAAA filter or a cached
// answer, tried in that order. On false, p holds the rule, the key and the generation that decide
// and finish go on with.
bool Server::plan(const dns::Message& request, Plan& p, Outcome& out) {
  p.settings = currentSettings();
  const config::Settings& settings = *p.settings;
  const dns::Record& q = request.Questions()[0];
  const std::string name = request.Owner(q).ToString();
  if (opts_.router) {
    p.rule = opts_.router->Match(name);
  }
  const std::optional<config::Rule>& rule = p.rule;
  if (rule) {
    p.pattern = rule->pattern;
  }

  if (rule && rule->action == "block") {
    counters_.blocked.fetch_add(1, std::memory_order_relaxed);
    // Block mode "empty" says that the name exists but has no such records; other modes deny the
    // name itself.
    const uint16_t rc = rule->block_mode == "empty" ? dns::rcode::kNoError : dns::rcode::kNXDomain;
    out = Outcome{emptyResponse(request, rc),
                  LogFields{"Kural: Block", "BLOCK", rcodeString(rc), p.pattern, ""}};
    return true;
  }
  // Tested after the rule, so an AAAA query for a blocked name counts as blocked and not as
  // filtered.
  if (q.type == dns::type::kAAAA && settings.filter_aaaa) {
    counters_.filtered.fetch_add(1, std::memory_order_relaxed);
    out = Outcome{emptyResponse(request, dns::rcode::kNoError),
                  LogFields{"AAAA filtresi", "FILTER", "NOERROR", p.pattern, ""}};
    return true;
  }

  p.cacheable = opts_.cache && cacheableQuestion(request);
  if (p.cacheable) {
    // The key includes the route and the filter state, for example "server:x|f1" or "auto|f0",
    // because the same question can get different answers under each. quickAnswer puts the same
    // parts together in the same order.
    const std::string route =
        rule && rule->action == "server" ? "server:" + rule->server_id : std::string("auto");
    const std::optional<dns::Edns> edns = request.Edns0();
    const bool do_bit = edns && edns->do_bit;
    p.key =
        cache::Key(name, q.type, q.klass, do_bit, route + (settings.filter_aaaa ? "|f1" : "|f0"));
    // Taken before the lookup and passed to Set along with the answer, which lets the cache tell
    // that it has moved on while the upstream was being asked.
    p.generation = opts_.cache->Generation();
    cache::Lookup hit = opts_.cache->Get(p.key, request.Owner(q).Wire());
    if (hit.state == cache::State::kFresh) {
      counters_.cache_hits.fetch_add(1, std::memory_order_relaxed);
      std::string rc = rcodeString(hit.msg.header.rcode);
      out = Outcome{std::move(hit.msg),
                    LogFields{std::move(hit.server), "HIT", std::move(rc), p.pattern, ""}};
      return true;
    }
    if (hit.state == cache::State::kStale) {
      counters_.stale_hits.fetch_add(1, std::memory_order_relaxed);
      // The refresh waits on an upstream, so it needs a worker slot; when none is free it is
      // left to a later stale hit, and this answer does not wait.
      Slot refresh_slot;
      if (tryAcquire()) {
        refresh_slot.Hold(this);
        if (std::optional<uint64_t> gen = opts_.cache->BeginRefresh(p.key)) {
          // The slot moves into the task. If BeginRefresh gives nothing, refresh_slot still owns
          // it and returns it at the end of this block.
          launchRefresh(std::move(refresh_slot), p.key, request, rule, *gen, p.settings);
        }
      }
      std::string rc = rcodeString(hit.msg.header.rcode);
      out = Outcome{std::move(hit.msg),
                    LogFields{std::move(hit.server), "STALE", std::move(rc), p.pattern, ""}};
      return true;
    }
    counters_.cache_misses.fetch_add(1, std::memory_order_relaxed);
  }
  return false;
}

// The cancel function is kept in the plan, whose destructor calls it, so the timeout is released
// on whichever path decide is left.
void Server::startDeadline(Plan& p) const {
  auto [ctx, cancel] = WithTimeout(runContext(), handlerTimeout(*p.settings));
  p.ctx = std::move(ctx);
  p.cancel = std::move(cancel);
}

// Turns the upstream's result into the reply. An error becomes SERVFAIL with the error's text in
// the log; a success is filtered, then cached, then moved into out. It leaves p and res partly
// moved from, so it comes last.
void Server::finish(const dns::Message& request, Plan& p, Resolved& res, Outcome& out) {
  if (res.err) {
    counters_.errors.fetch_add(1, std::memory_order_relaxed);
    out = Outcome{emptyResponse(request, dns::rcode::kServFail),
                  LogFields{std::move(res.server), "ERROR", "SERVFAIL", std::move(p.pattern),
                            res.err->Text()}};
    return;
  }
  dns::Message& answer = *res.answer;
  // Only ANY needs this, as plain AAAA queries were answered by the filter in plan. The strip
  // comes before Set so that the entry fits its filter mark.
  if (p.settings->filter_aaaa && request.Questions()[0].type == dns::type::kANY &&
      stripAAAA(&answer)) {
    counters_.filtered.fetch_add(1, std::memory_order_relaxed);
  }
  if (p.cacheable) {
    (void)opts_.cache->Set(p.key, &answer, res.server, p.generation);
  }
  std::string rc = rcodeString(answer.header.rcode);
  out = Outcome{std::move(answer),
                LogFields{std::move(res.server), "MISS", std::move(rc), std::move(p.pattern), ""}};
}

// The slot belongs to the caller, so it stays taken until the reply is written and not just until
// the upstream has answered.
asio::awaitable<void> Server::decide(const dns::Message& request, Outcome& out, Slot& slot) {
  Plan p;
  if (plan(request, p, out)) {
    co_return;  // answered without an upstream: no slot needed
  }
  if (!co_await acquire()) {
    counters_.dropped.fetch_add(1, std::memory_order_relaxed);
    out = refuse(request, dns::rcode::kServFail, "sunucu yoğun (worker limiti aşıldı)");
    co_return;
  }
  slot.Hold(this);
  // The query's time runs from here, not from before the wait for a slot.
  startDeadline(p);
  // The pool gives every attempt a fresh ID of its own.
  Resolved res = co_await resolve(p.ctx, request, p.rule);
  finish(request, p, res, out);
}

// Returns true with a finished reply in answer, or false to send the query the full way. ServeDNS
// counts such a query itself, so counters are raised here only once a true return is certain;
// raising one earlier would count the query twice.
bool Server::quickAnswer(std::string_view wire, std::string& answer) {
  const Clock::time_point start = Clock::now();
  quickQuery q;
  if (!parseQuick(wire, q)) {
    return false;
  }
  // Everything answered here finishes at once and takes no worker slot; what needs an upstream
  // goes the full way, which waits for one.
  const WallTime wall_start = Now();
  const std::string_view name(q.name.data(), q.name_size);
  std::shared_ptr<const config::Settings> held;
  const config::Settings* const settings = &quickSettings(held);
  std::optional<config::Rule> rule;
  if (opts_.router) {
    rule = opts_.router->Match(name);
  }
  const std::string_view pattern = rule ? std::string_view(rule->pattern) : std::string_view();

  // The log's domain: lower case without the final dot ("." for the root).
  std::array<char, 256> domain_buf{};
  size_t domain_size = 0;
  // Stops before the last character, which parseQuick guarantees to be a dot: "Example.COM."
  // becomes "example.com". The root is that dot alone, so nothing is copied and domain_size stays
  // 0.
  for (size_t i = 0; i + 1 < q.name_size; ++i) {
    domain_buf[domain_size++] = static_cast<char>(dns::FoldCase(static_cast<uint8_t>(q.name[i])));
  }
  const std::string_view domain =
      domain_size == 0 ? std::string_view(".") : std::string_view(domain_buf.data(), domain_size);

  // Completes a reply made without the cache: writes it, counts it and logs it. The caller has
  // already raised the counter for its own reason, blocked or filtered.
  const auto local = [&](uint16_t rc, std::string_view server, std::string_view outcome) {
    emptyAnswer(q, rc, answer);
    counters_.queries.fetch_add(1, std::memory_order_relaxed);
    counters_.completed.fetch_add(1, std::memory_order_relaxed);
    if (opts_.logs) {
      logEntry(start, wall_start, domain, typeString(q.qtype), server, outcome, rcodeString(rc),
               pattern, "");
    }
    return true;
  };
  if (rule && rule->action == "block") {
    counters_.blocked.fetch_add(1, std::memory_order_relaxed);
    return local(rule->block_mode == "empty" ? dns::rcode::kNoError : dns::rcode::kNXDomain,
                 "Kural: Block", "BLOCK");
  }
  if (q.qtype == dns::type::kAAAA && settings->filter_aaaa) {
    counters_.filtered.fetch_add(1, std::memory_order_relaxed);
    return local(dns::rcode::kNoError, "AAAA filtresi", "FILTER");
  }
  if (!cacheableType(q.qtype)) {
    return false;
  }
  // These queries may still be resolved, but not from the cache, and waiting for an upstream is
  // left to the full way.
  if (!opts_.cache || q.uncacheable_option) {
    return false;
  }
  queryBuffers fallback;
  queryBuffers& buffers = ThreadScratch::Or(fallback);
  std::string& key = buffers.key;
  std::string& route = buffers.route;
  std::string& server = buffers.server;
  // Route and mark must come out as in plan, which joins them into one string. In the "auto" case
  // they are passed as two pieces, which avoids building that string per query.
  const std::string_view filter_mark = settings->filter_aaaa ? "|f1" : "|f0";
  if (rule && rule->action == "server") {
    route = "server:";
    route += rule->server_id;
    route += filter_mark;
    cache::KeyTo(key, name, q.qtype, q.qclass, q.do_bit, route, {});
  } else {
    cache::KeyTo(key, name, q.qtype, q.qclass, q.do_bit, "auto", filter_mark);
  }
  // The stored answer has no OPT record: the query's own goes after it.
  const size_t limit =
      std::max<size_t>(dns::kMinUdpSize, q.has_opt ? q.udp_size : 0) - (q.has_opt ? kOptSize : 0);
  // Cuts off the two bytes of type and two of class, which leaves the name in wire form as the
  // client spelled it.
  const std::string_view qname = q.question.substr(0, q.question.size() - 4);
  const std::optional<uint16_t> rc = opts_.cache->GetFreshWire(key, limit, answer, server, qname);
  // Without a fresh entry the full way takes over; that is where stale answers are served and
  // refreshes begin.
  if (!rc) {
    return false;
  }
  // The stored bytes carry no id of this client, so its own is written in, high byte first: 0x1234
  // becomes 0x12, 0x34.
  answer[0] = static_cast<char>(q.id >> 8);
  answer[1] = static_cast<char>(q.id & 0xff);
  // RD and CD are the asker's, not those of whoever filled the cache.
  constexpr uint8_t kRD = 0x01, kCD = 0x10;
  // RD is the lowest bit of the first flags byte, hence the shift by eight; CD lies in the second
  // byte and needs none. Query flags of 0x0110 set both, and the other bits stay as stored.
  answer[2] = static_cast<char>((answer[2] & ~kRD) | ((q.flags >> 8) & kRD));
  answer[3] = static_cast<char>((answer[3] & ~kCD) | (q.flags & kCD));
  if (q.has_opt) {
    appendOpt(q, answer);
  }
  counters_.queries.fetch_add(1, std::memory_order_relaxed);
  counters_.cache_hits.fetch_add(1, std::memory_order_relaxed);
  counters_.completed.fetch_add(1, std::memory_order_relaxed);
  if (opts_.logs) {
    logEntry(start, wall_start, domain, typeString(q.qtype), server, "HIT", rcodeString(*rc),
             pattern, "");
  }
  return true;
}

// Reports a reply that quickAnswer had already counted as completed, so the query appears under
// errors as well, just as a failed write does on the full way.
void Server::quickSendFailed(const Error& err) {
  counters_.errors.fetch_add(1, std::memory_order_relaxed);
  logf("DNS yanıtı yazılamadı: %v", err);
}

}  // namespace movra::dnsserver
