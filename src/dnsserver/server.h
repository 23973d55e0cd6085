// The DNS server: binds the loopback listeners (primary address, fallback, then a temporary
// port), serves them with the DNS server loop, bounds how many queries wait on an upstream at
// once, counts what happens, and answers each query (ServeDNS).
//
// Worker slots: only work that waits on an upstream (a miss, a background refresh) takes one.
// Answers that need no upstream (cache hits, stale hits, blocks, the AAAA filter, refusals)
// are given at once even when every slot is held, so a flood of misses to a hanging upstream
// cannot silence what the cache and the rules can answer.
//
// Threads: Start and Stop are blocking calls for ordinary threads; the listeners and ServeDNS
// run on the executor given in Options (the data plane), whose threads must not call them.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "cache/cache.h"
#include "config/config.h"
#include "dns/message.h"
#include "dnsio/server.h"
#include "dnsserver/runtime.h"
#include "logging/logging.h"
#include "logstore/logstore.h"
#include "router/router.h"
#include "upstream/pool.h"

namespace movra::dnsserver {

struct TaskCount;

struct Options {
  std::string primary_addr{};   // host:port; blank: "127.0.0.1:53"
  std::string fallback_addr{};  // blank: "127.0.0.1:5353"
  bool listen_ipv6 = false;
  // Queries and refreshes waiting on an upstream at once; 0 or less: 512.
  int64_t max_workers = 0;
  // How long a miss waits for a slot before it is refused; 0 or less: 750 ms. At most
  // max_workers misses wait at once; a miss finding that many already waiting is refused at once.
  std::chrono::nanoseconds acquire_timeout{0};
  // Collaborators of the query path; each may be absent.
  std::shared_ptr<upstream::Pool> pool{};
  std::shared_ptr<cache::Cache> cache{};
  std::shared_ptr<router::Engine> router{};
  std::shared_ptr<logstore::Store> logs{};
  std::function<config::Settings()> get_settings{};  // absent: the configuration defaults
  // The current settings without a copy; when given, used instead of get_settings.
  std::function<std::shared_ptr<const config::Settings>()> settings_snapshot{};
  // Optional, with settings_snapshot: changes whenever the snapshot does, to a value never used
  // before in the process. The reading threads then keep the snapshot until it changes instead
  // of fetching it for every query.
  const std::atomic<uint64_t>* settings_version = nullptr;
  logging::LoggerPtr logger{};  // absent: lines are discarded
  // The process holding a port ("udp" or "tcp"), empty when unknown; absent: the system lookup.
  std::function<std::string(int port, std::string_view network)> port_owner{};
  bool enforce_elevation = false;
  bool elevated = false;
  boost::asio::any_io_executor executor{};  // runs the listeners and the queries
  // Loops reading each UDP socket (the network threads); 0 or less: 1.
  int udp_readers = 0;
  // Optional: where the further reading loops run, and the queries they take (see
  // dnsio::ServerOptions::reader_executors); empty: all on executor.
  std::vector<boost::asio::any_io_executor> reader_executors{};
  // Each of those executors (and executor) is run by one thread only (see
  // dnsio::ServerOptions::single_threaded_executors).
  bool single_threaded_executors = false;
};

class Server {
 public:
  explicit Server(Options options);  // New
  ~Server();                         // stops serving first
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving; ctx is the parent of the run context.
  Status Start(const Context& ctx);
  // Stops serving; ctx bounds the wait (callers give it a deadline, 5 s by convention).
  Status Stop(const Context& ctx);
  RuntimeInfo Runtime() const;
  Metrics GetMetrics() const;  // Metrics

  // Answers one query (the handler of the server loop).
  boost::asio::awaitable<void> ServeDNS(dnsio::ResponseWriter& w, const dns::Message& request);

  const Options& options() const { return opts_; }

 private:
  friend struct QuickAnswerProbe;  // the fuzz target's view of quickAnswer
  struct boundPair;
  struct launchedServer;
  struct Counters {
    std::atomic<uint64_t> queries{0}, completed{0}, errors{0}, dropped{0}, blocked{0}, filtered{0},
        cache_hits{0}, cache_misses{0}, stale_hits{0};
  };
  // Wakes tasks waiting for a worker slot; holds at most one token per waiter.
  using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // A held worker slot, released when it goes; movable, so a refresh task can take it over.
  struct Slot;
  // A worker slot without waiting, or false.
  bool tryAcquire();
  boost::asio::awaitable<bool> acquire();
  void release();
  std::shared_ptr<const config::Settings> currentSettings() const;
  // The same for the fast path: a network thread's copy of the snapshot while settings_version
  // says it is current, valid until this thread's next call; elsewhere the snapshot, kept in
  // hold.
  const config::Settings& quickSettings(std::shared_ptr<const config::Settings>& hold) const;
  // The quick path of UDP queries: answers a plain query from the cache or by a block rule or the
  // AAAA filter on the reading thread, as ServeDNS would; false leaves it to ServeDNS.
  bool quickAnswer(std::string_view wire, std::string& answer);
  void quickSendFailed(const Error& err);
  template <typename... Args>
  void logf(std::string_view format, const Args&... args) const {
    if (opts_.logger) {
      opts_.logger->Printf(format, args...);
    }
  }
  Result<std::unique_ptr<boundPair>> bindPair(const std::string& address);
  std::string describeOwner(int port) const;
  Context runContext() const;
  // Sets the request's ID on answer and fits it to a UDP client's size before sending it.
  boost::asio::awaitable<void> writeResponse(dnsio::ResponseWriter& w, const dns::Message& request,
                                             dns::Message& answer);
  // The upstream answer and the label of the server that gave it (also with an error).
  struct Resolved {
    std::optional<dns::Message> answer;
    std::string server;
    std::optional<Error> err;
  };
  boost::asio::awaitable<Resolved> resolve(const Context& ctx, const dns::Message& query,
                                           const std::optional<config::Rule>& rule);
  static Resolved resolved(Result<upstream::QueryAnswer> r);
  // What one answered query leaves in the log.
  struct LogFields {
    std::string server;
    std::string outcome;
    std::string rcode;
    std::string rule;
    std::string detail;
  };
  void logQuery(Clock::time_point start, WallTime wall_start, const dns::Message& request,
                const LogFields& f) const;
  void logEntry(Clock::time_point start, WallTime wall_start, std::string_view domain,
                std::string_view qtype, std::string_view server, std::string_view outcome,
                std::string_view rcode, std::string_view rule, std::string_view detail) const;
  struct Outcome {
    dns::Message answer;
    LogFields fields;
  };
  boost::asio::awaitable<void> reply(dnsio::ResponseWriter& w, const dns::Message& request,
                                     Outcome& out, Clock::time_point start, WallTime wall_start);
  Outcome refuse(const dns::Message& request, uint16_t rcode, std::string detail);
  // A query that is not one question of the QUERY opcode: its refusal goes to out (true).
  bool screen(const dns::Message& request, Outcome& out);
  // Runs with the slot it is given, which it releases when done.
  void launchRefresh(Slot slot, std::string key, dns::Message request,
                     std::optional<config::Rule> rule, uint64_t generation,
                     std::shared_ptr<const config::Settings> settings);
  // Rules, filter, cache and upstream: the answer to a query. Only a query that goes upstream
  // takes a worker slot (into slot, held until the answer is written).
  boost::asio::awaitable<void> decide(const dns::Message& request, Outcome& out, Slot& slot);
  struct Plan;
  // decide up to the upstream: an answer that needs none goes to out (true); otherwise p holds
  // what the exchange needs.
  bool plan(const dns::Message& request, Plan& p, Outcome& out);
  // The query context of p, with its deadline, once the query holds a slot.
  void startDeadline(Plan& p) const;
  void finish(const dns::Message& request, Plan& p, Resolved& res, Outcome& out);

  const uint64_t id_;  // never reused in the process: names this server in thread caches
  Options opts_;
  mutable std::mutex mu_;      // start and stop, runtime record
  mutable std::mutex ctx_mu_;  // the run context, read by every query
  Context run_ctx_ = Context::Background();
  CancelFunc cancel_;
  bool started_ = false;
  std::vector<std::shared_ptr<launchedServer>> servers_;
  RuntimeInfo runtime_;
  // Serve tasks still running (the wait group).
  std::shared_ptr<TaskCount> tasks_;
  // Worker slots: a count, so that taking one is a single atomic step on the fast path; waiters
  // count themselves and are woken through the doorbell.
  std::atomic<int64_t> slots_used_{0};
  std::atomic<int64_t> slot_waiters_{0};
  std::unique_ptr<Doorbell> doorbell_;
  Counters counters_;
  std::shared_ptr<const config::Settings> default_settings_;
};

bool isIPv6Literal(std::string_view host);
// The facility's mnemonics, else "TYPE12345" / "RCODE12" / the bare opcode number.
std::string typeString(uint16_t type);
std::string rcodeString(uint16_t rcode);
std::string opcodeString(uint8_t opcode);
// One question of class-independent type other than OPT, TKEY, TSIG, IXFR, AXFR, in a QUERY
// without a client-subnet or cookie option.
bool cacheableQuestion(const dns::Message& request);
bool hasNonCacheableEDNS(const dns::Message& m);
// Removes AAAA records and the RRSIGs covering them from the answer and additional sections
// (AD cleared when anything went); true when something was removed.
bool stripAAAA(dns::Message* m);
int portOf(std::string_view address);
// handlerTimeout: QueryTimeoutMs (4000 when not positive) plus one second, at least 1.5 s.
std::chrono::milliseconds handlerTimeout(const config::Settings& s);
// An answer of the given rcode for request, without records (a fresh OPT when it had one).
dns::Message emptyResponse(const dns::Message& request, uint16_t rcode);
// Makes answer the answer to request as every client expects (RFC 6891 section 7, and the
// letter-case checks of resolvers that randomise it): the request's question, letter case
// included, and an OPT record of our own (our UDP size, the request's DO bit, no options)
// exactly when the request had one, in place of any other. True when an extended rcode that a
// request without OPT cannot receive became SERVFAIL.
bool answerAs(const dns::Message& request, dns::Message& answer);

}  // namespace movra::dnsserver
