// Points the IPv4 DNS servers of every active adapter at given addresses and later puts each
// adapter back as it was. What is about to change is saved first, so that a crash leaves enough
// behind for Recover to put the adapters back at the next start.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "logging/logging.h"
#include "winnet/adapters.h"
#include "winnet/runner.h"

namespace movra::winnet {

// The content of the state file.
struct State {
  int Version = 1;
  bool Active = false;
  std::optional<WallTime> AppliedAt{};
  std::optional<WallTime> RestoredAt{};
  std::vector<std::string> AppliedServers{};
  std::vector<Adapter> Adapters{};

  State Clone() const { return *this; }  // value members only: a copy is deep
  friend bool operator==(const State&, const State&) = default;
};

// The state file's JSON: keys in a fixed order, empty fields omitted, two-space indentation and
// a final line feed.
std::string EncodeState(const State& s);
// Unknown keys are ignored, missing ones leave the field empty; version 0 reads as 1.
Result<State> DecodeState(std::string_view text);

// How an adapter's DNS servers are changed, by the system's programs run through a Runner.
class DNSCommands {
 public:
  virtual ~DNSCommands() = default;
  // servers is not empty; the first is the primary.
  virtual Status SetStatic(const Context& ctx, const std::string& adapter,
                           const std::vector<std::string>& servers) = 0;
  // Back to the servers DHCP gives.
  virtual Status SetAutomatic(const Context& ctx, const std::string& adapter) = 0;
  virtual Status FlushCache(const Context& ctx) = 0;
  // netsh changes one address family at a time; resolvectl sets a link's servers of both.
  virtual bool IPv4Only() const { return true; }
};

// netsh interface ipv4 set/add dnsservers and ipconfig /flushdns.
std::unique_ptr<DNSCommands> NetshCommands(Runner& runner);
// systemd-resolved: resolvectl dns LINK ADDR..., resolvectl revert LINK, resolvectl flush-caches.
std::unique_ptr<DNSCommands> ResolvectlCommands(Runner& runner);
// The commands of this system: netsh on Windows, resolvectl elsewhere.
std::unique_ptr<DNSCommands> SystemDNSCommands(Runner& runner);

// Validated, de-duplicated dotted quads (IPv4-mapped forms converted), in input order.
Result<std::vector<std::string>> NormalizeDNSServers(const std::vector<std::string>& servers);

class Manager {
 public:
  using Clock = std::function<WallTime()>;

  // logger may be null (lines are dropped), now empty (the system clock), commands null (the
  // system's commands through runner).
  Manager(std::string state_path, AdapterSource& source, Runner& runner,
          logging::LoggerPtr logger = nullptr, Clock now = {},
          std::unique_ptr<DNSCommands> commands = nullptr);

  const std::string& StatePath() const { return state_path_; }
  Result<State> Status();
  Result<State> Apply(const Context& ctx, const std::vector<std::string>& servers);

  struct RestoreResult {
    std::vector<std::string> restored;  // current names of the adapters put back
    std::vector<std::string> missing;   // saved names of adapters that no longer exist
    std::optional<Error> error;
  };
  RestoreResult Restore(const Context& ctx);

  struct RecoverResult {
    bool attempted = false;
    std::optional<Error> error;
  };
  RecoverResult Recover(const Context& ctx);

 private:
  struct RollbackResult {
    std::vector<Adapter> not_restored;
    std::optional<Error> error;
  };

  Result<State> loadState();
  movra::Status saveState(State s);
  movra::Status setAdapterDNS(const Context& ctx, const std::string& name,
                              const std::vector<std::string>& servers);
  movra::Status restoreAdapterDNS(const Context& ctx, const Adapter& saved, const Adapter& current);
  RollbackResult rollback(const Context& ctx, const std::vector<Adapter>& changed);
  void persistAfterFailedApply(std::vector<Adapter> not_restored,
                               const std::vector<std::string>& servers, WallTime applied_at);
  RestoreResult restoreLocked(const Context& ctx);
  Result<State> applyLocked(const Context& ctx, const std::vector<std::string>& servers);
  void flushDNSCache(const Context& ctx);
  WallTime nowUTC() const { return now_(); }
  void logf(const std::string& line);

  std::string state_path_;
  AdapterSource& source_;
  logging::LoggerPtr logger_;
  Clock now_;
  std::unique_ptr<DNSCommands> commands_;
  std::mutex mu_;
};

// The saved adapter's static servers (IPv4 only unless told), de-duplicated; unusable entries
// skipped.
std::vector<std::string> staticServersFromSnapshot(const Adapter& saved, bool ipv4_only = true);
// The first of current that is the saved adapter: by GUID, then by name, then by index.
const Adapter* matchAdapter(const std::vector<Adapter>& current, const Adapter& saved);
std::string adapterNames(const std::vector<Adapter>& adapters);

}  // namespace movra::winnet
