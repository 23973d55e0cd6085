#include "winnet/manager.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/json_depth.h"
#include "base/net.h"
#include "base/unicode.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace movra::winnet {
namespace {

using Json = nlohmann::ordered_json;

// One budget for a whole Apply or Restore: the adapter queries, every command and any rollback
// share it.
constexpr auto kOperationTimeout = std::chrono::seconds(30);
constexpr auto kFlushTimeout = std::chrono::seconds(5);

// Zero and empty fields are left out, and DecodeAdapter leaves the same defaults in place for
// them, so a round trip gives an equal Adapter. The JSON type keeps insertion order, so the order
// of the assignments is the order in the file.
Json EncodeAdapter(const Adapter& a) {
  Json j = Json::object();
  j["name"] = a.Name;
  if (a.InterfaceIndex != 0) {
    j["interface_index"] = a.InterfaceIndex;
  }
  if (!a.InterfaceGuid.empty()) {
    j["interface_guid"] = a.InterfaceGuid;
  }
  if (!a.Description.empty()) {
    j["description"] = a.Description;
  }
  j["was_automatic"] = a.WasAutomatic;
  if (!a.OriginalServers.empty()) {
    j["original_servers"] = a.OriginalServers;
  }
  if (!a.IPv4Addresses.empty()) {
    j["ipv4_addresses"] = a.IPv4Addresses;
  }
  if (a.RouteMetric != 0) {
    j["route_metric"] = a.RouteMetric;
  }
  return j;
}

// Reads key into out when present and not null; a value of another type is an error.
template <typename T>
Status Field(const Json& obj, const char* key, T& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return Ok();
  }
  try {
    // get throws before the assignment takes place, so out keeps its earlier value on a type
    // mismatch, just as it does when the key is absent.
    out = it->template get<T>();
  } catch (const Json::exception& e) {
    return Fail(Sprintf("json: cannot read %q: %s", key, e.what()));
  }
  return Ok();
}

Status TimeField(const Json& obj, const char* key, std::optional<WallTime>& out) {
  std::string text;
  if (auto st = Field(obj, key, text); !st) {
    return st;
  }
  // Field leaves text empty for a missing or null key, and without this check that empty text
  // would go to the time parser. contains must be asked first, because operator[] on a const
  // object requires the key to exist.
  if (!obj.contains(key) || obj[key].is_null()) {
    return Ok();
  }
  auto t = ParseRFC3339(text);
  if (!t) {
    return Fail(t.error());
  }
  out = *t;
  return Ok();
}

Result<Adapter> DecodeAdapter(const Json& j) {
  if (!j.is_object()) {
    return Fail(std::string("json: adapter is not an object"));
  }
  Adapter a;
  // The list is built in full before the loop starts, so every field is read even after a failure,
  // and the first error in list order is the one returned.
  for (Status st :
       {Field(j, "name", a.Name), Field(j, "interface_index", a.InterfaceIndex),
        Field(j, "interface_guid", a.InterfaceGuid), Field(j, "description", a.Description),
        Field(j, "was_automatic", a.WasAutomatic), Field(j, "original_servers", a.OriginalServers),
        Field(j, "ipv4_addresses", a.IPv4Addresses), Field(j, "route_metric", a.RouteMetric)}) {
    if (!st) {
      return Fail(st.error());
    }
  }
  return a;
}

// Runs the system's programs; errors carry the runner's text.
class netshCommands final : public DNSCommands {
 public:
  explicit netshCommands(Runner& runner) : runner_(runner) {}

  Status SetStatic(const Context& ctx, const std::string& adapter,
                   const std::vector<std::string>& servers) override {
    // "set ... static" replaces the adapter's whole list with the first server, so it has to run
    // before any "add". at(0) throws on an empty list, which setAdapterDNS rules out. validate=no
    // keeps netsh from testing whether the server answers.
    if (auto st = Run(ctx, "netsh",
                      {"interface", "ipv4", "set", "dnsservers", adapter, "static", servers.at(0),
                       "primary", "validate=no"});
        !st) {
      return st;
    }
    // k is the one-based position netsh expects: with three servers the first is set above, then
    // servers[1] is added with index=2 and servers[2] with index=3. A failure midway leaves a
    // partial list on the adapter, which is why Apply also rolls back the adapter that failed.
    for (size_t k = 2; k <= servers.size(); ++k) {
      if (auto st = Run(ctx, "netsh",
                        {"interface", "ipv4", "add", "dnsservers", adapter, servers[k - 1],
                         Sprintf("index=%d", k), "validate=no"});
          !st) {
        return st;
      }
    }
    return Ok();
  }
  Status SetAutomatic(const Context& ctx, const std::string& adapter) override {
    return Run(ctx, "netsh", {"interface", "ipv4", "set", "dnsservers", adapter, "source=dhcp"});
  }
  Status FlushCache(const Context& ctx) override { return Run(ctx, "ipconfig", {"/flushdns"}); }

 private:
  Status Run(const Context& ctx, std::string_view name, const std::vector<std::string>& args) {
    RunResult r = runner_.Run(ctx, name, args);
    if (r.error) {
      return Fail(*r.error);
    }
    return Ok();
  }
  Runner& runner_;
};

class resolvectlCommands final : public DNSCommands {
 public:
  explicit resolvectlCommands(Runner& runner) : runner_(runner) {}

  Status SetStatic(const Context& ctx, const std::string& adapter,
                   const std::vector<std::string>& servers) override {
    // resolvectl takes the whole list in one command, so no server has to be added afterwards.
    std::vector<std::string> args = {"dns", adapter};
    args.insert(args.end(), servers.begin(), servers.end());
    return Run(ctx, args);
  }
  Status SetAutomatic(const Context& ctx, const std::string& adapter) override {
    // revert drops all of the link's DNS settings in systemd-resolved, not just its servers.
    return Run(ctx, {"revert", adapter});
  }
  Status FlushCache(const Context& ctx) override { return Run(ctx, {"flush-caches"}); }
  // Makes a restore keep the IPv6 servers of a snapshot, which staticServersFromSnapshot drops
  // when this is true.
  bool IPv4Only() const override { return false; }

 private:
  Status Run(const Context& ctx, const std::vector<std::string>& args) {
    RunResult r = runner_.Run(ctx, "resolvectl", args);
    if (r.error) {
      return Fail(*r.error);
    }
    return Ok();
  }
  Runner& runner_;
};

std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) {
      out += ", ";
    }
    out += s;
  }
  return out;
}

}  // namespace

// version and active are written in every case; unset times and empty lists are left out, and
// DecodeState reads their absence as unset.
std::string EncodeState(const State& s) {
  Json j = Json::object();
  j["version"] = s.Version;
  j["active"] = s.Active;
  if (s.AppliedAt) {
    j["applied_at"] = FormatRFC3339(*s.AppliedAt);
  }
  if (s.RestoredAt) {
    j["restored_at"] = FormatRFC3339(*s.RestoredAt);
  }
  if (!s.AppliedServers.empty()) {
    j["applied_servers"] = s.AppliedServers;
  }
  if (!s.Adapters.empty()) {
    Json list = Json::array();
    for (const auto& a : s.Adapters) {
      list.push_back(EncodeAdapter(a));
    }
    j["adapters"] = std::move(list);
  }
  // Names come from the system; bytes that are not UTF-8 must not stop the save.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<State> DecodeState(std::string_view text) {
  if (Status deep = CheckJSONDepth(text); !deep) {
    return Fail(deep.error());
  }
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return Fail(std::string("invalid JSON"));
  }
  if (!j.is_object()) {
    return Fail(std::string("json: state is not an object"));
  }
  State s;
  s.Version = 0;
  for (Status st :
       {Field(j, "version", s.Version), Field(j, "active", s.Active),
        TimeField(j, "applied_at", s.AppliedAt), TimeField(j, "restored_at", s.RestoredAt),
        Field(j, "applied_servers", s.AppliedServers)}) {
    if (!st) {
      return Fail(st.error());
    }
  }
  if (const auto it = j.find("adapters"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) {
      return Fail(std::string("json: adapters is not an array"));
    }
    for (const auto& aj : *it) {
      auto a = DecodeAdapter(aj);
      if (!a) {
        return Fail(a.error());
      }
      s.Adapters.push_back(std::move(*a));
    }
  }
  if (s.Version == 0) {
    s.Version = 1;
  }
  return s;
}

std::unique_ptr<DNSCommands> NetshCommands(Runner& runner) {
  return std::make_unique<netshCommands>(runner);
}

std::unique_ptr<DNSCommands> ResolvectlCommands(Runner& runner) {
  return std::make_unique<resolvectlCommands>(runner);
}

Result<std::vector<std::string>> NormalizeDNSServers(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& entry : servers) {
    const std::string_view trimmed = unicode::TrimSpace(entry);
    if (trimmed.empty()) {
      continue;
    }
    const auto ip = net::ParseIP(trimmed);
    if (!ip || !ip->Is4()) {
      return Fail(Errorf("geçersiz IPv4 DNS adresi: %q", trimmed));
    }
    std::string text = ip->ToString();
    // Duplicates are compared in canonical form. The first occurrence keeps its place, because the
    // first server becomes the primary one under netsh.
    if (seen.insert(text).second) {
      out.push_back(std::move(text));
    }
  }
  if (out.empty()) {
    return Fail(std::string("en az bir DNS sunucusu gerekli"));
  }
  return out;
}

std::vector<std::string> staticServersFromSnapshot(const Adapter& saved, bool ipv4_only) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& entry : saved.OriginalServers) {
    const auto ip = net::ParseIP(unicode::TrimSpace(entry));
    if (!ip || (ipv4_only && !ip->Is4())) {
      continue;
    }
    std::string text = ip->ToString();
    if (seen.insert(text).second) {
      out.push_back(std::move(text));
    }
  }
  return out;
}

// Tries the GUID first, since it survives a renamed connection, then the name, then the index. The
// result points into current, so it is valid only as long as that vector lives and is not changed.
const Adapter* matchAdapter(const std::vector<Adapter>& current, const Adapter& saved) {
  const std::string_view guid = unicode::TrimSpace(saved.InterfaceGuid);
  if (!guid.empty()) {
    for (const auto& a : current) {
      if (unicode::EqualFold(unicode::TrimSpace(a.InterfaceGuid), guid)) {
        return &a;
      }
    }
  }
  // Also reached when a saved GUID matches nothing, so an adapter that came back under a new GUID
  // can still be found by name.
  const std::string_view name = unicode::TrimSpace(saved.Name);
  for (const auto& a : current) {
    if (unicode::EqualFold(unicode::TrimSpace(a.Name), name)) {
      return &a;
    }
  }
  // Index 0 means unknown; without this test it would match any adapter that has no current
  // interface.
  if (saved.InterfaceIndex > 0) {
    for (const auto& a : current) {
      if (a.InterfaceIndex == saved.InterfaceIndex) {
        return &a;
      }
    }
  }
  return nullptr;
}

std::string adapterNames(const std::vector<Adapter>& adapters) {
  std::vector<std::string> names;
  names.reserve(adapters.size());
  for (const auto& a : adapters) {
    names.push_back(a.Name);
  }
  return JoinComma(names);
}

// runner is used here only to build the system's default commands when none are passed in; an
// empty clock falls back to the real one.
Manager::Manager(std::string state_path, AdapterSource& source, Runner& runner,
                 logging::LoggerPtr logger, Clock now, std::unique_ptr<DNSCommands> commands)
    : state_path_(std::move(state_path)),
      source_(source),
      logger_(std::move(logger)),
      now_(now ? std::move(now) : Clock(&movra::Now)),
      commands_(commands ? std::move(commands) : SystemDNSCommands(runner)) {}

void Manager::logf(const std::string& line) {
  if (logger_) {
    logger_->Print(line);
  }
}

// A missing file is the normal case before the first Apply and gives a default State. Other read
// failures and damaged content are errors, so callers stop instead of acting as if no settings had
// been saved.
Result<State> Manager::loadState() {
  auto data = files::ReadFile(state_path_);
  if (!data) {
    if (data.error().Is(files::ErrNotExist())) {
      return State{};
    }
    return Fail(data.error());
  }
  auto s = DecodeState(*data);
  if (!s) {
    return Fail(Errorf("durum dosyası bozuk (%s): %w", state_path_, s.error()));
  }
  return s;
}

Status Manager::saveState(State s) {
  s.Version = 1;
  // The directory may not exist yet at the first save.
  if (auto st = platform::MkdirAll(path::Dir(state_path_), 0755); !st) {
    return st;
  }
  return files::WriteAtomic(state_path_, EncodeState(s), ".movradns-state-*.tmp");
}

Status Manager::setAdapterDNS(const Context& ctx, const std::string& name,
                              const std::vector<std::string>& servers) {
  if (servers.empty()) {
    return Fail(std::string("DNS sunucusu yok"));
  }
  return commands_->SetStatic(ctx, name, servers);
}

// The servers come from the snapshot but the command goes to current.Name, because the connection
// may have been renamed in between.
Status Manager::restoreAdapterDNS(const Context& ctx, const Adapter& saved,
                                  const Adapter& current) {
  if (!saved.WasAutomatic) {
    const auto servers = staticServersFromSnapshot(saved, commands_->IPv4Only());
    // A static snapshot with no usable server left falls through to automatic.
    if (!servers.empty()) {
      return setAdapterDNS(ctx, current.Name, servers);
    }
  }
  return commands_->SetAutomatic(ctx, current.Name);
}

void Manager::flushDNSCache(const Context& ctx) {
  auto [fctx, cancel] = WithTimeout(ctx, kFlushTimeout);
  // A failed flush is only logged, as the adapter settings are already in place by then.
  if (auto st = commands_->FlushCache(fctx); !st) {
    logf(Sprintf("DNS önbelleği temizlenemedi: %v", st.error()));
  }
  cancel();
}

Manager::RollbackResult Manager::rollback(const Context& ctx, const std::vector<Adapter>& changed) {
  auto all = source_.All(ctx);
  if (!all) {
    // Without the adapter list nothing can be undone, so every changed adapter is returned as not
    // restored.
    return {changed, Errorf("geri alma için bağdaştırıcılar listelenemedi: %w", all.error())};
  }
  RollbackResult out;
  std::vector<Error> errs;
  for (const auto& a : changed) {
    const Adapter* cur = matchAdapter(*all, a);
    // An adapter that no longer exists has nothing to undo; it counts neither as an error nor as
    // not restored.
    if (cur == nullptr) {
      continue;
    }
    // One failure does not stop the loop; the remaining adapters still get their settings back.
    if (auto st = restoreAdapterDNS(ctx, a, *cur); !st) {
      out.not_restored.push_back(a);
      errs.push_back(Errorf("%s: %w", cur->Name, st.error()));
    }
  }
  if (!errs.empty()) {
    out.error = Error::Join(std::move(errs));
  }
  return out;
}

void Manager::persistAfterFailedApply(std::vector<Adapter> not_restored,
                                      const std::vector<std::string>& servers,
                                      WallTime applied_at) {
  State s;
  // Adapters still on the new servers keep the file active, so that a later Restore or Recover
  // tries them again. If none are left, the file records only the time of the rollback.
  if (!not_restored.empty()) {
    s.Active = true;
    s.AppliedAt = applied_at;
    s.AppliedServers = servers;
    s.Adapters = std::move(not_restored);
  } else {
    s.RestoredAt = nowUTC();
  }
  if (auto st = saveState(std::move(s)); !st) {
    logf(Sprintf("Geri alma sonrası durum dosyası güncellenemedi: %v", st.error()));
  }
}

Result<State> Manager::Status() {
  std::lock_guard lock(mu_);
  return loadState();
}

Result<State> Manager::Apply(const Context& ctx, const std::vector<std::string>& requested) {
  std::lock_guard lock(mu_);
  // Checked before the state file or the system is touched, so a bad address changes nothing.
  auto servers = NormalizeDNSServers(requested);
  if (!servers) {
    return Fail(servers.error());
  }
  auto [octx, cancel] = WithTimeout(ctx, kOperationTimeout);
  auto out = applyLocked(octx, *servers);
  cancel();
  return out;
}

Result<State> Manager::applyLocked(const Context& octx, const std::vector<std::string>& servers) {
  auto loaded = loadState();
  if (!loaded) {
    return Fail(Errorf("mevcut ağ durumu okunamadı: %w", loaded.error()));
  }
  if (loaded->Active && !loaded->Adapters.empty()) {
    return loaded;
  }
  auto adapters = source_.Active(octx);
  if (!adapters) {
    return Fail(Errorf("etkin ağ bağdaştırıcıları listelenemedi: %w", adapters.error()));
  }
  if (adapters->empty()) {
    return Fail(
        std::string("etkin bir ağ bağdaştırıcısı bulunamadı; internet bağlantınızı kontrol edin"));
  }
  const WallTime applied_at = nowUTC();
  State next;
  next.Active = true;
  next.AppliedAt = applied_at;
  next.AppliedServers = servers;
  next.Adapters = *adapters;
  // The snapshot must be on disk before the first adapter changes. If it cannot be saved, Apply
  // ends with the system untouched.
  if (auto st = saveState(next); !st) {
    return Fail(Errorf("ağ durumu kaydedilemedi: %w", st.error()));
  }
  for (size_t i = 0; i < adapters->size(); ++i) {
    const Adapter& a = (*adapters)[i];
    auto st = setAdapterDNS(octx, a.Name, servers);
    if (st) {
      continue;
    }
    logf(Sprintf("DNS uygulanamadı (%s): %v; geri alma başlatılıyor", a.Name, st.error()));
    // Includes adapter i itself, since its commands may have been carried out in part. With three
    // adapters and a failure at i = 1, adapters 0 and 1 are rolled back and adapter 2 was never
    // touched.
    const std::vector<Adapter> changed(adapters->begin(),
                                       adapters->begin() + static_cast<std::ptrdiff_t>(i + 1));
    RollbackResult rb = rollback(octx, changed);
    persistAfterFailedApply(std::move(rb.not_restored), servers, applied_at);
    flushDNSCache(octx);
    // Tells a complete rollback from an incomplete one; in the incomplete case the rollback's
    // error is the wrapped one and the cause appears as text.
    if (rb.error) {
      return Fail(Errorf("%q için DNS uygulanamadı (%v); geri alma tamamlanamadı: %w", a.Name,
                         st.error(), *rb.error));
    }
    return Fail(
        Errorf("%q için DNS uygulanamadı; değişiklikler geri alındı: %w", a.Name, st.error()));
  }
  // Flushed after the last adapter is set, so that names cached from the old servers are looked up
  // again.
  flushDNSCache(octx);
  logf(Sprintf("Sistem DNS'i şu adreslere yönlendirildi: %s (bağdaştırıcılar: %s)",
               JoinComma(servers), adapterNames(*adapters)));
  return next;
}

Manager::RestoreResult Manager::restoreLocked(const Context& ctx) {
  RestoreResult out;
  auto loaded = loadState();
  if (!loaded) {
    out.error = Errorf("ağ durumu dosyası okunamadı: %w", loaded.error());
    return out;
  }
  if (!loaded->Active) {
    return out;
  }
  const WallTime restored_at = nowUTC();
  // Active without adapters leaves nothing to put back, so only the file is reset.
  if (loaded->Adapters.empty()) {
    State s;
    s.RestoredAt = restored_at;
    if (auto st = saveState(std::move(s)); !st) {
      out.error = Errorf("durum dosyası güncellenemedi: %w", st.error());
    }
    return out;
  }
  // All and not Active, because a saved adapter may be down or without a default route by now and
  // must still be restored.
  auto all = source_.All(ctx);
  if (!all) {
    out.error = Errorf("bağdaştırıcılar listelenemedi: %w", all.error());
    return out;
  }
  std::vector<Adapter> pending;
  std::vector<Error> errs;
  for (const auto& saved : loaded->Adapters) {
    const Adapter* cur = matchAdapter(*all, saved);
    if (cur == nullptr) {
      // Missing adapters are reported by name but not kept as pending, so a removed device does
      // not hold the state active for good.
      out.missing.push_back(saved.Name);
      continue;
    }
    if (auto st = restoreAdapterDNS(ctx, saved, *cur); !st) {
      // The saved record is kept, not *cur, because only it holds the original servers for the
      // next attempt.
      pending.push_back(saved);
      errs.push_back(Errorf("%s: %w", cur->Name, st.error()));
      continue;
    }
    out.restored.push_back(cur->Name);
  }
  State next;
  // Of three saved adapters, one gone, one failing and one restored, the file keeps just the
  // failing one and stays active. Cloning preserves the time and servers of the Apply.
  if (!pending.empty()) {
    errs.push_back(Errorf("%d bağdaştırıcı geri yüklenemedi ve durum dosyasında bekletiliyor",
                          pending.size()));
    next = loaded->Clone();
    next.Version = 1;
    next.Active = true;
    next.Adapters = std::move(pending);
  } else {
    // With nothing pending, a default State with the restore time replaces the snapshot.
    next.RestoredAt = restored_at;
  }
  if (auto st = saveState(std::move(next)); !st) {
    errs.push_back(Errorf("durum dosyası güncellenemedi: %w", st.error()));
  }
  // Flushed even after a partial failure, as some adapters may already be back on their old
  // servers.
  flushDNSCache(ctx);
  if (!errs.empty()) {
    out.error = Error::Join(std::move(errs));
    return out;
  }
  if (!out.restored.empty()) {
    logf(Sprintf("Sistem DNS ayarları geri yüklendi: %s", JoinComma(out.restored)));
  }
  return out;
}

Manager::RestoreResult Manager::Restore(const Context& ctx) {
  std::lock_guard lock(mu_);
  auto [octx, cancel] = WithTimeout(ctx, kOperationTimeout);
  RestoreResult out = restoreLocked(octx);
  cancel();
  return out;
}

// The first result tells whether an active state was found, and it stays true when restoring it
// failed; an unreadable file gives false with an error.
Manager::RecoverResult Manager::Recover(const Context& ctx) {
  std::lock_guard lock(mu_);
  auto loaded = loadState();
  if (!loaded) {
    return {false, Errorf("ağ durumu dosyası okunamadı: %w", loaded.error())};
  }
  if (!loaded->Active) {
    return {false, std::nullopt};
  }
  auto [octx, cancel] = WithTimeout(ctx, kOperationTimeout);
  // Calls restoreLocked rather than Restore because mu_ is already held here. It loads the file
  // again, which cannot have been changed through this manager in the meantime.
  RestoreResult r = restoreLocked(octx);
  cancel();
  return {true, std::move(r.error)};
}

}  // namespace movra::winnet
