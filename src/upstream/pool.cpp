/*
 * Keeps a set of upstream DNS servers with their health and latency, and answers queries through
 * them. With one enabled server a query goes straight to it. With several, they are ranked and
 * raced: attempts start one after another and report through a channel to a single loop, which
 * takes the first usable answer. Queries and probes both update a server's health, but only probes
 * feed the smoothed latency used for ranking. One lock guards the server table and timings, and
 * each server has its own for its status. Servers are shared pointers, so a running query outlives
 * a table change.
 */
#include "upstream/pool.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <set>

#include "base/format.h"
#include "base/unicode.h"

namespace movra::upstream {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The error is built on the first call and lives until the program ends, so the returned reference
// stays valid and does not depend on initialisation order between source files.
const Error& ErrNoQuery() {
  static const Error e("boş DNS isteği");
  return e;
}
const Error& ErrNoEnabledServer() {
  static const Error e("etkin upstream sunucu yok");
  return e;
}
const Error& ErrUnknownServer() {
  static const Error e("upstream sunucu bulunamadı");
  return e;
}
const Error& ErrServerDisabled() {
  static const Error e("upstream sunucu pasif");
  return e;
}

// The configuration and client are const and can be read without a lock; mu guards st alone. A
// changed configuration means a new object, never an edit of this one.
struct Pool::upstreamServer {
  upstreamServer(config::ServerConfig c, ClientPtr cl) : cfg(std::move(c)), client(std::move(cl)) {}
  const config::ServerConfig cfg;
  const ClientPtr client;
  mutable std::shared_mutex mu;
  ServerStatus st;
  std::atomic<bool> mismatch_logged{false};  // carried along with st
};

// The status is a copy taken when the ranking is made, so the sort compares fixed values even
// while other threads record results.
struct Pool::rankedServer {
  ServerPtr server;
  ServerStatus status;
};

// After an attempt exactly one of answer and err is set. A reply with a retryable rcode counts as
// err, and its message is dropped.
struct Pool::attemptResult {
  ServerPtr server;
  std::optional<dns::Message> answer;
  std::optional<Error> err;
  Duration duration{0};
};

namespace {

constexpr size_t kMaxConcurrentProbes = 8;
constexpr Duration kMaxProbeTimeout = 2s;

void closeIdle(const ClientPtr& c) {
  // Clients that do not implement the closer interface are left alone.
  if (auto* closer = dynamic_cast<IdleConnectionCloser*>(c.get())) {
    closer->CloseIdleConnections();
  }
}

bool sameWire(const config::ServerConfig& a, const config::ServerConfig& b) {
  // The name and the enabled flag are left out on purpose of this test: renaming or switching a
  // server does not change whom it talks to, so its history stays valid.
  return a.protocol == b.protocol && a.address == b.address && a.bootstrap == b.bootstrap;
}

// Rules shared by construction and SetTiming.
void normalizeTiming(Duration& hedge, Duration& timeout) {
  // Afterwards 0 < hedge < timeout holds. The defaults must come first, because the comparison
  // below needs two positive values: a hedge of 0 with a timeout of 200 ms becomes 300 ms and is
  // then cut to 100 ms.
  if (hedge <= Duration::zero()) {
    hedge = 300ms;
  }
  if (timeout <= Duration::zero()) {
    timeout = 4s;
  }
  if (hedge >= timeout) {
    hedge = timeout / 2;
    // Halving a timeout of one clock tick gives zero, so both values are replaced by the smallest
    // pair that keeps the order.
    if (hedge <= Duration::zero()) {
      hedge = 1ms;
      timeout = 2ms;
    }
  }
}

// A name ends in an unescaped dot when the dot is preceded by an even number of backslashes.
bool endsInUnescapedDot(std::string_view name) {
  if (name.empty() || name.back() != '.') {
    return false;
  }
  size_t backslashes = 0;
  // Counts back from the final dot and stops at the start of the name. In "a\." there is one
  // backslash, so the dot is part of the label and the result is false; in "a\\." there are two,
  // which escape each other, so the dot ends the name.
  for (size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) {
    ++backslashes;
  }
  return backslashes % 2 == 0;
}

double Millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A failure of this side (descriptors, buffers or memory ran out), which says nothing about the
// upstream: it leaves the upstream's health, counters and log as they were.
bool ourOwnFailure(const std::optional<Error>& err) { return err && err->Is(ErrLocalResource()); }

}  // namespace

Pool::Pool(PoolOptions o)
    : hedge_delay_(o.hedge_delay),
      query_timeout_(o.query_timeout),
      probe_timeout_(o.probe_timeout),
      failure_threshold_(o.failure_threshold),
      alpha_(o.alpha),
      probe_name_(std::move(o.probe_name)),
      factory_(std::move(o.factory)),
      logger_(std::move(o.logger)) {
  // Must run before the probe timeout is set below, since that default is derived from the
  // corrected query timeout.
  normalizeTiming(hedge_delay_, query_timeout_);
  if (probe_name_.empty()) {
    probe_name_ = kDefaultProbeName;
  }
  // The probe name has to be fully qualified: "example" becomes "example.", while a name that
  // already ends in a real dot is unchanged.
  if (!endsInUnescapedDot(probe_name_)) {
    probe_name_.push_back('.');
  }
  if (probe_timeout_ <= Duration::zero()) {
    // With a query timeout of 4 s this gives 2 s; with 1 s it gives 1 s.
    probe_timeout_ = std::min(query_timeout_, kMaxProbeTimeout);
  }
  if (failure_threshold_ <= 0) {
    failure_threshold_ = 3;
  }
  // Written as a negation so that NaN, for which every comparison is false, is replaced as well.
  if (!(alpha_ > 0 && alpha_ <= 1)) {
    alpha_ = 0.3;
  }
  if (!factory_) {
    factory_ = NewClient;
  }
}

Pool::~Pool() = default;

// Works in two phases: every client is built first, then the table is swapped in one step. If any
// entry is rejected, the servers in use stay exactly as they were.
movra::Status Pool::SetServers(const std::vector<config::ServerConfig>& servers) {
  std::vector<ClientPtr> built;
  built.reserve(servers.size());
  std::set<std::string, std::less<>> seen;
  // Clients built before the failing entry may already hold connections, so those are closed
  // before the error is returned.
  auto fail = [&built](Error e) -> movra::Status {
    for (const ClientPtr& c : built) {
      closeIdle(c);
    }
    return Fail(std::move(e));
  };
  for (const config::ServerConfig& cfg : servers) {
    const std::string_view id = unicode::TrimSpace(cfg.id);
    if (id.empty()) {
      return fail(Error("sunucu kimliği boş olamaz"));
    }
    // The set holds trimmed ids, so "a" and " a " count as duplicates.
    if (!seen.emplace(id).second) {
      return fail(Errorf("yinelenen sunucu kimliği: %s", id));
    }
    Result<ClientPtr> client = factory_(cfg);
    if (!client) {
      return fail(Errorf("sunucu %q istemcisi: %w", cfg.name, client.error()));
    }
    built.push_back(std::move(*client));
  }

  std::vector<ServerPtr> previous;
  {
    // The factory calls above run without this lock, so queries are held up only while statuses
    // are copied and the tables swapped.
    std::unique_lock lock(mu_);
    std::map<std::string, ServerPtr> table;
    std::vector<ServerPtr> order;
    order.reserve(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) {
      auto s = std::make_shared<upstreamServer>(servers[i], std::move(built[i]));
      // Status is carried over when the id is known and the protocol, address and bootstrap list
      // are unchanged. Otherwise the server starts afresh, because old measurements say nothing
      // about a new endpoint.
      if (auto it = servers_.find(s->cfg.id);
          it != servers_.end() && sameWire(it->second->cfg, s->cfg)) {
        // This takes the old server's lock while mu_ is held. Code holding a server's lock must
        // therefore not go on to take mu_, or the two could deadlock.
        s->st = status(*it->second);
        s->mismatch_logged = it->second->mismatch_logged.load();
      }
      table.emplace(s->cfg.id, s);
      order.push_back(std::move(s));
    }
    servers_.swap(table);
    order_.swap(order);
    // After the swap, order holds the old servers. Moving them out keeps them alive past this
    // block, so no client is closed or destroyed under the lock.
    previous = std::move(order);
  }
  for (const ServerPtr& s : previous) {
    closeIdle(s->client);
  }
  return Ok();
}

void Pool::SetTiming(Duration hedge_delay, Duration query_timeout) {
  // Corrects the local copies before locking. The probe timeout is derived again as well,
  // replacing one set through the options. Each query reads its timings at the start, so running
  // ones keep the old values.
  normalizeTiming(hedge_delay, query_timeout);
  std::unique_lock lock(mu_);
  hedge_delay_ = hedge_delay;
  query_timeout_ = query_timeout;
  probe_timeout_ = std::min(query_timeout, kMaxProbeTimeout);
}

Duration Pool::hedge_delay() const {
  std::shared_lock lock(mu_);
  return hedge_delay_;
}
Duration Pool::query_timeout() const {
  std::shared_lock lock(mu_);
  return query_timeout_;
}
Duration Pool::probe_timeout() const {
  std::shared_lock lock(mu_);
  return probe_timeout_;
}

ServerStatus Pool::status(const upstreamServer& s) {
  // Returns a copy, so callers can look at the status without holding the lock.
  std::shared_lock lock(s.mu);
  return s.st;
}

// The list is in configured order and includes disabled servers. Each status is read under its own
// lock, so entries may stem from slightly different moments.
std::vector<ServerSnapshot> Pool::Snapshot() const {
  std::vector<ServerPtr> order;
  {
    std::shared_lock lock(mu_);
    order = order_;
  }
  std::vector<ServerSnapshot> out;
  out.reserve(order.size());
  for (const ServerPtr& s : order) {
    out.push_back(ServerSnapshot{s->cfg, status(*s)});
  }
  return out;
}

std::optional<ServerSnapshot> Pool::Best() const {
  // Candidates are sorted with healthy servers first, so the first healthy one is also the fastest
  // measured. With none healthy the result is empty.
  for (const rankedServer& r : candidates()) {
    if (r.status.health == kHealthy) {
      return ServerSnapshot{r.server->cfg, r.status};
    }
  }
  return std::nullopt;
}

std::vector<Pool::rankedServer> Pool::candidates() const {
  std::vector<ServerPtr> order;
  {
    std::shared_lock lock(mu_);
    order = order_;
  }
  std::vector<rankedServer> out;
  out.reserve(order.size());
  for (ServerPtr& s : order) {
    if (s->cfg.enabled) {
      // The status must be read before the next line, which moves the pointer out of s.
      ServerStatus st = status(*s);
      out.push_back(rankedServer{std::move(s), std::move(st)});
    }
  }
  // Healthy servers come first, then those with a measured latency, then the faster ones. A
  // healthy server at 30 ms precedes a healthy one without a measurement, and both precede a down
  // server at 5 ms. The sort is stable, so ties, such as all servers before the first probe, keep
  // the configured order.
  std::stable_sort(out.begin(), out.end(), [](const rankedServer& a, const rankedServer& b) {
    const bool ha = a.status.health == kHealthy;
    const bool hb = b.status.health == kHealthy;
    if (ha != hb) {
      return ha;
    }
    if (a.status.has_rtt != b.status.has_rtt) {
      return a.status.has_rtt;
    }
    // Here both servers have a measurement or neither has. Without one they compare as equal, and
    // rtt_ms is not used.
    return a.status.has_rtt && a.status.rtt_ms < b.status.rtt_ms;
  });
  return out;
}

Pool::ServerPtr Pool::soleEnabledServer() const {
  std::shared_lock lock(mu_);
  ServerPtr found;
  for (const ServerPtr& s : order_) {
    if (s->cfg.enabled) {
      if (found) {
        // Null stands for several enabled servers as well as for none. Query tells the two apart
        // by building the candidate list.
        return nullptr;
      }
      found = s;
    }
  }
  return found;
}

std::vector<Pool::ServerPtr> Pool::enabledServers() const {
  std::shared_lock lock(mu_);
  std::vector<ServerPtr> out;
  for (const ServerPtr& s : order_) {
    if (s->cfg.enabled) {
      out.push_back(s);
    }
  }
  return out;
}

namespace {

// One outcome of a query or probe; the caller holds the server's write lock.
void applyOutcome(ServerStatus& st, Duration d, const std::optional<Error>& err,
                  int64_t failure_threshold) {
  if (err) {
    ++st.failures;
    ++st.consecutive_failures;
    st.last_error = err->Text();
    // With a threshold of 3, the first two failures in a row leave the health as it was and the
    // third sets it to down. A single success resets the count and makes the server healthy at
    // once.
    if (st.consecutive_failures >= failure_threshold) {
      st.health = kDown;
    }
    return;
  }
  ++st.successes;
  st.consecutive_failures = 0;
  st.last_error.clear();
  st.health = kHealthy;
  st.last_rtt_ms = Millis(d);
}

}  // namespace

// Leaves the smoothed latency alone, so query times do not affect the ranking. The threshold is
// read without mu_ because only the constructor sets it.
void Pool::recordQueryResult(upstreamServer& s, Duration d, const std::optional<Error>& err) {
  std::unique_lock lock(s.mu);
  applyOutcome(s.st, d, err, failure_threshold_);
}

void Pool::recordProbe(upstreamServer& s, Duration d, const std::optional<Error>& err,
                       WallTime at) {
  if (ourOwnFailure(err)) {
    return;  // nothing was asked of the upstream
  }
  std::unique_lock lock(s.mu);
  ++s.st.probe_count;
  s.st.last_checked_at = at;
  applyOutcome(s.st, d, err, failure_threshold_);
  // A failed probe is counted, but its duration says nothing about latency, so the average keeps
  // its value.
  if (err) {
    return;
  }
  const double sample = Millis(d);
  // The first sample is taken whole, as there is nothing to average it with. Later ones are
  // weighted: with alpha 0.3, a sample of 100 ms and an average of 50 ms, the result is 30 + 35 =
  // 65 ms.
  if (!s.st.has_rtt) {
    s.st.rtt_ms = sample;
    s.st.has_rtt = true;
  } else {
    s.st.rtt_ms = alpha_ * sample + (1 - alpha_) * s.st.rtt_ms;
  }
}

void Pool::recordLogged(upstreamServer& s, Duration d, const std::optional<Error>& err) {
  if (ourOwnFailure(err)) {
    return;
  }
  // Must be read before the result is recorded, since a transition is found by comparing the
  // health on both sides of that call.
  const std::string before = status(s).health;
  recordQueryResult(s, d, err);
  logMismatchOnce(s, err);
  logTransition(s, before, status(s).health, err, d, false);
}

void Pool::logMismatchOnce(upstreamServer& s, const std::optional<Error>& err) {
  // The order of the tests matters: the flag is set only once the error is known to be a mismatch,
  // so other failures do not use up the single warning.
  if (!err || !err->Is(ErrQuestionMismatch()) || s.mismatch_logged.exchange(true) || !logger_) {
    return;
  }
  logger_->Printf("UYARI: upstream %s sorulmayan bir soruya yanıt verdi, yanıt kullanılmadı: %v",
                  s.cfg.name, *err);
}

void Pool::logTransition(const upstreamServer& s, const std::string& before,
                         const std::string& after, const std::optional<Error>& err, Duration d,
                         bool probe) {
  if (before == after || !logger_) {
    return;
  }
  const std::string_view source = probe ? "sağlık testi" : "sorgu";
  if (after == kDown) {
    logger_->Printf("upstream %s çevrimdışı (%s): %v", s.cfg.name, source, err ? *err : Error(""));
  } else {
    logger_->Printf("upstream %s tekrar sağlıklı (%s, %.0f ms)", s.cfg.name, source, Millis(d));
  }
}

// The query is passed on by reference and copied for each attempt, so the caller must keep it
// alive until the awaited result is there.
asio::awaitable<Result<QueryAnswer>> Pool::Query(Context ctx, const dns::Message* query) {
  if (query == nullptr) {
    co_return Fail(ErrNoQuery());
  }
  // The usual set-up, one enabled server, needs no ranking.
  if (ServerPtr only = soleEnabledServer()) {
    co_return co_await exchangeOne(std::move(ctx), *query, std::move(only));
  }
  std::vector<rankedServer> cands = candidates();
  if (cands.empty()) {
    co_return Fail(ErrNoEnabledServer());
  }
  // Possible although the check above found no sole server: the lock is released in between, and
  // SetServers may have changed the table.
  if (cands.size() == 1) {
    co_return co_await exchangeOne(std::move(ctx), *query, std::move(cands.front().server));
  }
  co_return co_await exchangeCandidates(std::move(ctx), *query, std::move(cands));
}

asio::awaitable<Result<QueryAnswer>> Pool::exchangeOne(Context ctx, const dns::Message& query,
                                                       ServerPtr server) {
  Duration timeout{};
  {
    // The lock ends with this block. It must not be held across a co_await, where the coroutine
    // may resume on another thread.
    std::shared_lock lock(mu_);
    timeout = query_timeout_;
  }
  auto [attempt_ctx, cancel] = WithTimeout(ctx, timeout);
  // Cancels the attempt context on every co_return, so its timer does not linger until the
  // timeout.
  struct Cancel {
    CancelFunc& c;
    ~Cancel() { c(); }
  } cancel_on_exit{cancel};
  const Clock::time_point deadline = attempt_ctx.Deadline().value_or(Clock::time_point::max());
  // The fresh id goes into a copy; the caller's message keeps its own.
  dns::Message copy = query;
  copy.header.id = dns::NewId();
  const auto start = Clock::now();
  // The transports end their exchange when the context does, so awaiting it here ends no later
  // than the raced path would.
  Result<dns::Message> r = co_await server->client->Exchange(attempt_ctx, copy);
  const Duration took = Clock::now() - start;
  std::optional<Error> err;
  if (!r) {
    err = r.error();
  } else if (RetryableRcode(r->header.rcode)) {
    // A reply such as SERVFAIL counts as a failure of the server, whereas NXDOMAIN is not
    // retryable and is returned as an answer.
    err = MakeRcodeError(r->header.rcode);
  } else {
    recordQueryResult(*server, took, std::nullopt);
    co_return QueryAnswer{std::move(*r), server->cfg.id, server->cfg.name};
  }
  // The clock is checked as well because a transport can give up at the deadline shortly before
  // the context is marked as ended.
  if (attempt_ctx.Done() || Clock::now() >= deadline) {
    // As in the raced path: the caller gave up (nothing recorded) or time ran out.
    if (std::optional<Error> e = ctx.Err()) {
      co_return Fail(*e);
    }
    const Error aerr = attempt_ctx.Err().value_or(ErrDeadlineExceeded());
    recordLogged(*server, Duration{0}, aerr);
    co_return Fail(Errorf("upstream zaman aşımı: %w", aerr));
  }
  recordLogged(*server, took, err);
  co_return Fail(Errorf("tüm upstream sunucuları başarısız: %w", *err));
}

namespace {

enum class EventKind : uint8_t { kResult, kHedge, kContextDone };

}  // namespace

// Held through a shared pointer, because an attempt or timer callback can still send after the
// exchange has returned. The channel type is the thread-safe one, since attempts run on strands of
// their own.
struct Pool::attemptEvents {
  struct Event {
    EventKind kind = EventKind::kResult;
    uint64_t generation = 0;
    attemptResult result;
  };
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

  attemptEvents(const asio::any_io_executor& ex, size_t capacity) : channel(ex, capacity) {}
  // Never waits: the channel has room for everything an exchange can be sent.
  void Send(EventKind kind, uint64_t generation = 0, attemptResult result = {}) {
    channel.try_send(boost::system::error_code{}, Event{kind, generation, std::move(result)});
  }
  Channel channel;
};

// All parameters are taken by value: the coroutine is detached and can outlive the exchange that
// started it. It sends exactly one result, which stays unread if the race is already decided.
asio::awaitable<void> Pool::runAttempt(Context actx, ServerPtr server, dns::Message query,
                                       std::shared_ptr<attemptEvents> events) {
  const auto start = Clock::now();
  Result<dns::Message> r = co_await server->client->Exchange(actx, query);
  attemptResult res{server, std::nullopt, std::nullopt, Duration{0}};
  if (!r) {
    res.err = r.error();
  } else if (RetryableRcode(r->header.rcode)) {
    res.err = MakeRcodeError(r->header.rcode);
  } else {
    res.answer = std::move(*r);
  }
  res.duration = Clock::now() - start;
  events->Send(EventKind::kResult, 0, std::move(res));
}

// Races the candidates in ranked order. With a hedge delay of 300 ms and three silent servers,
// they start at 0, 300 and 600 ms. If the first fails at 100 ms, the second starts right then and
// the timer begins anew, so the third is due at 400 ms. One timeout covers the whole race.
asio::awaitable<Result<QueryAnswer>> Pool::exchangeCandidates(Context ctx,
                                                              const dns::Message& query,
                                                              std::vector<rankedServer> cands) {
  Duration hedge{};
  Duration timeout{};
  {
    std::shared_lock lock(mu_);
    hedge = hedge_delay_;
    timeout = query_timeout_;
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto [attempt_ctx, cancel_attempts] = WithTimeout(ctx, timeout);
  const Clock::time_point attempt_deadline =
      attempt_ctx.Deadline().value_or(Clock::time_point::max());
  // Room for every result, the end of the context and hedge ticks.
  auto events = std::make_shared<attemptEvents>(ex, cands.size() + 4);
  DoneRegistration on_done =
      attempt_ctx.OnDone([events] { events->Send(EventKind::kContextDone); });
  asio::steady_timer hedge_timer(ex);
  uint64_t generation = 0;  // hedge ticks of an earlier arming are ignored
  size_t next = 0;
  std::vector<ServerPtr> in_flight;
  std::optional<Error> last;

  // Runs on every way out and also ends the attempts that lost the race; their results are never
  // read, so they count neither as success nor as failure. The registration is reset before the
  // cancel so that our own cancel does not queue a context event.
  struct Cleanup {
    asio::steady_timer& timer;
    CancelFunc& cancel;
    DoneRegistration& reg;
    ~Cleanup() {
      timer.cancel();
      reg.Reset();
      cancel();
    }
  } cleanup{hedge_timer, cancel_attempts, on_done};

  auto launch = [&] {
    // Needs next < cands.size(). The first call relies on Query passing at least two candidates;
    // the later ones check it.
    ServerPtr server = cands[next++].server;
    in_flight.push_back(server);
    dns::Message copy = query;
    copy.header.id = dns::NewId();
    // Each attempt gets its own strand, so its steps never overlap while separate attempts can run
    // in parallel.
    asio::co_spawn(asio::make_strand(ex),
                   runAttempt(attempt_ctx, std::move(server), std::move(copy), events),
                   asio::detached);
  };
  auto arm = [&] {
    // Cancelling cannot take back a tick that has already been queued. Raising the generation lets
    // the loop recognise and skip it.
    hedge_timer.cancel();
    const uint64_t g = ++generation;
    if (next >= cands.size()) {
      return;
    }
    hedge_timer.expires_after(hedge);
    hedge_timer.async_wait([events, g](const boost::system::error_code& ec) {
      if (!ec) {
        events->Send(EventKind::kHedge, g);
      }
    });
  };
  // The attempt context ended: the caller gave up (nothing recorded) or time ran out (every
  // server still in flight failed).
  auto ended = [&]() -> Result<QueryAnswer> {
    if (std::optional<Error> e = ctx.Err()) {
      return Fail(*e);
    }
    const Error aerr = attempt_ctx.Err().value_or(ErrDeadlineExceeded());
    // Servers that failed earlier have been erased from in_flight, so none is charged twice for
    // the same query.
    for (const ServerPtr& s : in_flight) {
      recordLogged(*s, Duration{0}, aerr);
    }
    if (last) {
      // Only the last server error is wrapped; the timeout appears as text. Callers that examine
      // the cause therefore find why a server failed.
      return Fail(Errorf("upstream zaman aşımı (%v); son hata: %w", aerr, *last));
    }
    return Fail(Errorf("upstream zaman aşımı: %w", aerr));
  };

  launch();
  arm();
  for (;;) {
    auto [ec, ev] = co_await events->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return Fail(Errorf("upstream sorgusu kesildi: %s", ec.message()));
    }
    switch (ev.kind) {
      case EventKind::kContextDone:
        co_return ended();
      case EventKind::kHedge:
        if (ev.generation != generation) {
          break;
        }
        if (!in_flight.empty() && next < cands.size()) {
          launch();
        }
        arm();
        break;
      case EventKind::kResult: {
        attemptResult& res = ev.result;
        if (res.answer) {
          recordQueryResult(*res.server, res.duration, std::nullopt);
          // The first usable answer wins. Returning runs the cleanup, which cancels the other
          // attempts.
          co_return QueryAnswer{std::move(*res.answer), res.server->cfg.id, res.server->cfg.name};
        }
        if (attempt_ctx.Done() || Clock::now() >= attempt_deadline) {
          // Failed because time ran out (the transport may notice before the context does)
          // or the caller gave up: settled as the end of the context.
          co_return ended();
        }
        // Erased before the loop goes on, so that a later timeout does not record a second failure
        // for this server.
        std::erase(in_flight, res.server);
        recordLogged(*res.server, res.duration, res.err);
        last = res.err;
        // Every candidate has been started. While others are still running the loop waits for
        // them; when this was the last one, its error is reported.
        if (next >= cands.size()) {
          if (!in_flight.empty()) {
            break;
          }
          co_return Fail(Errorf("tüm upstream sunucuları başarısız: %w", *last));
        }
        // A failure starts the next server at once instead of waiting for the hedge delay, and the
        // timer is restarted for the one after it.
        launch();
        arm();
        break;
      }
    }
  }
}

// Asks exactly the named server, even when it is marked down, with no hedging or fallback. The id
// is taken by value because the coroutine still needs it after it has been suspended.
asio::awaitable<Result<QueryAnswer>> Pool::QueryServer(Context ctx, std::string id,
                                                       const dns::Message* query) {
  if (query == nullptr) {
    co_return Fail(ErrNoQuery());
  }
  ServerPtr s;
  Duration timeout{};
  {
    std::shared_lock lock(mu_);
    if (auto it = servers_.find(id); it != servers_.end()) {
      // Copying the pointer keeps the server alive if SetServers replaces the table during the
      // exchange.
      s = it->second;
    }
    timeout = query_timeout_;
  }
  if (!s) {
    co_return Fail(Errorf("%w: %s", ErrUnknownServer(), id));
  }
  if (!s->cfg.enabled) {
    co_return Fail(Errorf("%w: %s", ErrServerDisabled(), s->cfg.name));
  }
  auto [qctx, cancel] = WithTimeout(ctx, timeout);
  dns::Message copy = *query;
  copy.header.id = dns::NewId();
  const auto start = Clock::now();
  Result<dns::Message> r = co_await s->client->Exchange(qctx, copy);
  const Duration d = Clock::now() - start;
  cancel();
  std::optional<Error> err;
  if (!r) {
    err = r.error();
  } else if (RetryableRcode(r->header.rcode)) {
    err = MakeRcodeError(r->header.rcode);
  }
  recordLogged(*s, d, err);
  if (err) {
    co_return Fail(Errorf("sunucu %q: %w", s->cfg.name, *err));
  }
  co_return QueryAnswer{std::move(*r), s->cfg.id, s->cfg.name};
}

asio::awaitable<void> Pool::checkServer(Context ctx, ServerPtr s) {
  dns::Message q;
  std::optional<Error> err;
  if (Status st = q.SetQuestion(probe_name_, dns::type::kA); !st) {
    err = st.error();
  }
  Duration timeout = probe_timeout();
  auto [pctx, cancel] = WithTimeout(ctx, timeout);
  const auto start = Clock::now();
  if (!err) {
    Result<dns::Message> r = co_await s->client->Exchange(pctx, q);
    if (!r) {
      err = r.error();
    } else if (RetryableRcode(r->header.rcode)) {
      // A probe is judged like a query: an NXDOMAIN reply for the probe name still proves that the
      // server works.
      err = MakeRcodeError(r->header.rcode);
    }
  }
  const Duration d = Clock::now() - start;
  cancel();
  // Read before recordProbe for the same reason as in recordLogged: the log compares the health
  // before and after.
  const std::string before = status(*s).health;
  recordProbe(*s, d, err, Now());
  logMismatchOnce(*s, err);
  logTransition(*s, before, status(*s).health, err, d, true);
}

movra::Status Pool::CheckAll(const Context& ctx) {
  // Only one check runs at a time. The lock is polled every 10 ms instead of waited for, so that a
  // caller whose context ends can leave.
  while (!check_mu_.try_lock()) {
    if (ctx.WaitFor(10ms)) {
      return Fail(*ctx.Err());
    }
  }
  // The loop above already holds the mutex; adopting it releases it on every return below.
  std::lock_guard guard(check_mu_, std::adopt_lock);
  if (std::optional<Error> e = ctx.Err()) {
    return Fail(*e);
  }
  const std::vector<ServerPtr> servers = enabledServers();
  if (servers.empty()) {
    return Ok();
  }
  // The probes run here, on the calling thread, at most kMaxConcurrentProbes at a time; a
  // probe not yet started when the context ends never starts.
  try {
    asio::io_context io;
    size_t next = 0;
    size_t running = 0;
    // Fills the free slots, and each finished probe calls it again. With 10 servers, 8 start at
    // once and the other two as slots become free. The counters need no lock because one thread
    // runs every handler.
    std::function<void()> fill = [&] {
      while (running < kMaxConcurrentProbes && next < servers.size() && !ctx.Done()) {
        ++running;
        asio::co_spawn(io, checkServer(ctx, servers[next++]), [&](const std::exception_ptr&) {
          --running;
          fill();
        });
      }
    };
    // The first probes must be started before run(), which returns immediately when there is no
    // work.
    fill();
    io.run();
  } catch (const std::exception& e) {
    // Asio makes its reactor on first use and throws when this process is out of descriptors;
    // the check is skipped, and no server's health changes for a shortage of ours.
    return Fail(Errorf("sağlık denetimi başlatılamadı: %w", Error(e.what())));
  }
  // Some servers may not have been probed if the context ended midway, so the check reports that
  // instead of success.
  if (std::optional<Error> e = ctx.Err()) {
    return Fail(*e);
  }
  return Ok();
}

// Closes idle connections only. The servers stay in the table, and the pointers are copied first
// so that mu_ is not held while clients close.
void Pool::Close() {
  std::vector<ServerPtr> order;
  {
    std::shared_lock lock(mu_);
    order = order_;
  }
  for (const ServerPtr& s : order) {
    closeIdle(s->client);
  }
}

}  // namespace movra::upstream
