// The upstream pool: the configured servers with their clients and health, ranking, hedged
// queries, and health probes.
//
// Threading: Query and QueryServer are coroutines to be awaited on a serialising executor;
// their attempts run in tasks of their own, each on a new strand of that executor. CheckAll
// blocks the calling thread (never call it on a data-plane thread) and runs its probes on that
// thread. No lock is held across network I/O or co_await.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "dns/message.h"
#include "logging/logging.h"
#include "upstream/client.h"

namespace movra::upstream {

using Duration = std::chrono::nanoseconds;

inline constexpr std::string_view kHealthy = "healthy";
inline constexpr std::string_view kDown = "down";

// The health of one server. (Named ServerStatus: Status is the error-or-nothing type.)
struct ServerStatus {
  std::string health{kHealthy};
  double rtt_ms = 0;  // smoothed probe round-trip time
  bool has_rtt = false;
  double last_rtt_ms = 0;
  uint64_t successes = 0;
  uint64_t failures = 0;
  int64_t consecutive_failures = 0;
  uint64_t probe_count = 0;
  WallTime last_checked_at = ZeroTime();
  std::string last_error;
  friend bool operator==(const ServerStatus&, const ServerStatus&) = default;
};

struct ServerSnapshot {
  config::ServerConfig config;
  ServerStatus status;
};

struct PoolOptions {
  Duration hedge_delay{0};
  Duration query_timeout{0};
  std::string probe_name{};
  Duration probe_timeout{0};
  int64_t failure_threshold = 0;
  double alpha = 0;
  ClientFactory factory{};      // NewClient when unset
  logging::LoggerPtr logger{};  // health transitions; none: discarded
};

struct QueryAnswer {
  dns::Message answer;
  std::string server_id;
  std::string server_name;
};

// The fixed errors, recognisable with Error::Is.
const Error& ErrNoQuery();          // "boş DNS isteği"
const Error& ErrNoEnabledServer();  // "etkin upstream sunucu yok"
const Error& ErrUnknownServer();    // "upstream sunucu bulunamadı"
const Error& ErrServerDisabled();   // "upstream sunucu pasif"

// The probe name used when none is given.
inline constexpr std::string_view kDefaultProbeName = "example.com.";

class Pool {
 public:
  explicit Pool(PoolOptions options);  // NewPool
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Replaces the server list; on error the pool is unchanged.
  movra::Status SetServers(const std::vector<config::ServerConfig>& servers);
  // New timing for queries started afterwards.
  void SetTiming(Duration hedge_delay, Duration query_timeout);

  // Every server in configured order, disabled ones included.
  std::vector<ServerSnapshot> Snapshot() const;
  // The first healthy server of the current ranking.
  std::optional<ServerSnapshot> Best() const;

  // query may be null (ErrNoQuery). query must stay alive until the awaitable completes.
  boost::asio::awaitable<Result<QueryAnswer>> Query(Context ctx, const dns::Message* query);
  boost::asio::awaitable<Result<QueryAnswer>> QueryServer(Context ctx, std::string id,
                                                          const dns::Message* query);

  // Probes every enabled server, at most 8 at a time; one check at a time. Returns the
  // context's error, if it ended.
  movra::Status CheckAll(const Context& ctx);

  // Closes idle connections of every client; the pool stays usable.
  void Close();

  // Timing in force (for tests and the state view).
  Duration hedge_delay() const;
  Duration query_timeout() const;
  Duration probe_timeout() const;
  const std::string& probe_name() const { return probe_name_; }

 private:
  struct upstreamServer;
  struct rankedServer;
  struct attemptResult;
  struct attemptEvents;  // what an exchange waits on: results, hedge ticks, its end
  using ServerPtr = std::shared_ptr<upstreamServer>;

  static boost::asio::awaitable<void> runAttempt(Context actx, ServerPtr server, dns::Message query,
                                                 std::shared_ptr<attemptEvents> events);

  std::vector<rankedServer> candidates() const;
  // The one enabled server, or null when there are none or several.
  ServerPtr soleEnabledServer() const;
  std::vector<ServerPtr> enabledServers() const;
  boost::asio::awaitable<Result<QueryAnswer>> exchangeCandidates(Context ctx,
                                                                 const dns::Message& query,
                                                                 std::vector<rankedServer> cands);
  // The same for a single candidate: nothing to race or hedge, so no task of its own.
  boost::asio::awaitable<Result<QueryAnswer>> exchangeOne(Context ctx, const dns::Message& query,
                                                          ServerPtr server);
  void recordQueryResult(upstreamServer& s, Duration d, const std::optional<Error>& err);
  // recordQueryResult, then the health change it made, if any, to the log. A failure of this
  // side (ErrLocalResource) is neither recorded nor logged; nor is it by recordProbe.
  void recordLogged(upstreamServer& s, Duration d, const std::optional<Error>& err);
  void recordProbe(upstreamServer& s, Duration d, const std::optional<Error>& err, WallTime at);
  // A warning for the first answer of s to another question (ErrQuestionMismatch) while its
  // wire settings stay the same; later ones only reach its status, so a server that keeps
  // answering wrongly cannot flood the log.
  void logMismatchOnce(upstreamServer& s, const std::optional<Error>& err);
  void logTransition(const upstreamServer& s, const std::string& before, const std::string& after,
                     const std::optional<Error>& err, Duration d, bool probe);
  boost::asio::awaitable<void> checkServer(Context ctx, ServerPtr s);
  static ServerStatus status(const upstreamServer& s);

  mutable std::shared_mutex mu_;
  std::map<std::string, ServerPtr> servers_;
  std::vector<ServerPtr> order_;
  Duration hedge_delay_;
  Duration query_timeout_;
  Duration probe_timeout_;
  int64_t failure_threshold_;
  double alpha_;
  std::string probe_name_;
  ClientFactory factory_;
  logging::LoggerPtr logger_;
  boost::asio::any_io_executor executor_;
  std::mutex check_mu_;
};

}  // namespace movra::upstream
