// Checking and repairing of configuration records.
#include "config/validate.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "config/internal.h"

namespace movra::config {
namespace {

// Counted in runes, not bytes: a name of 80 "ş" is accepted although it takes 160 bytes in UTF-8.
// The error text in SanitizeServer spells the number out, so both must change together.
constexpr size_t kMaxNameRunes = 80;

// The limits of one integer setting, both ends included. The pointer to member lets one Clamp
// serve every such field, and key is the name printed in the warning.
struct Range {
  std::string_view key;
  int64_t Settings::*field;
  int64_t min;
  int64_t max;
};

// Clamps one setting, with its warning when it changes.
void Clamp(Settings& s, const Range& r, std::vector<std::string>& warnings) {
  int64_t& v = s.*r.field;
  if (v < r.min) {
    // The warning is built before v is overwritten because it prints the old value: cache_size=99
    // reports 99 and then 100.
    warnings.push_back(Sprintf("%s=%d çok küçük, %d yapıldı", r.key, v, r.min));
    v = r.min;
  } else if (v > r.max) {
    warnings.push_back(Sprintf("%s=%d çok büyük, %d yapıldı", r.key, v, r.max));
    v = r.max;
  }
}

bool InRange(int64_t v, int64_t min, int64_t max) { return v >= min && v <= max; }

// "name (n)" for the first n from 2 whose lower-case form is free. The name is shortened when
// the suffix would take it past the length limit, so the entry stays valid on the next load.
std::string UniqueName(const std::string& name, const std::unordered_set<std::string>& taken) {
  // The loop ends because taken is finite and each n gives a different suffix, so a free candidate
  // must turn up.
  for (int64_t n = 2;; ++n) {
    const std::string suffix = Sprintf(" (%d)", n);
    std::string candidate = name + suffix;
    // The base is cut from the full name again on each round, since the suffix grows with n. For
    // an 80-rune name, " (2)" leaves 76 runes and " (10)" leaves 75.
    if (unicode::RuneCount(candidate) > kMaxNameRunes) {
      const std::string_view base =
          unicode::FirstRunes(name, kMaxNameRunes - unicode::RuneCount(suffix));
      // Trimming again keeps a cut that ends at a blank from leaving two blanks before the number.
      candidate = std::string(unicode::TrimSpace(base)) + suffix;
    }
    // taken holds lower-case names, so the candidate is folded for the lookup but returned with
    // its own spelling.
    if (!taken.contains(unicode::ToLower(candidate))) {
      return candidate;
    }
  }
}

}  // namespace

// The order of the calls matters: each pair of related values is compared only after both have
// been clamped, so a repair cannot push a value out of its range.
std::vector<std::string> sanitizeSettings(Settings& s) {
  std::vector<std::string> warnings;
  Clamp(s, {"rtt_interval_sec", &Settings::rtt_interval_sec, 3, 3600}, warnings);
  Clamp(s, {"cache_size", &Settings::cache_size, 100, 200000}, warnings);
  Clamp(s, {"min_ttl_sec", &Settings::min_ttl_sec, 0, 86400}, warnings);
  Clamp(s, {"max_ttl_sec", &Settings::max_ttl_sec, 1, 604800}, warnings);
  // min_ttl_sec is at most 86400 here, which max_ttl_sec may also hold. With min 100000 and max
  // 3600, min becomes 86400 and max is then raised to 86400.
  if (s.max_ttl_sec < s.min_ttl_sec) {
    warnings.emplace_back("max_ttl_sec < min_ttl_sec, max_ttl_sec yükseltildi");
    s.max_ttl_sec = s.min_ttl_sec;
  }
  Clamp(s, {"stale_ttl_sec", &Settings::stale_ttl_sec, 60, 604800}, warnings);
  Clamp(s, {"query_timeout_ms", &Settings::query_timeout_ms, 500, 15000}, warnings);
  Clamp(s, {"hedge_ms", &Settings::hedge_ms, 50, 5000}, warnings);
  // Changed without a warning. The timeout is at least 500 by now, so the result is at least 450
  // and stays above the lower limit of 50; 5000 against a timeout of 4000 becomes 3950.
  if (s.hedge_ms >= s.query_timeout_ms) {
    s.hedge_ms = s.query_timeout_ms - 50;
  }
  return warnings;
}

// Uses the same limits as sanitizeSettings but refuses instead of repairing. The numbers are
// written out in both functions and in the messages, so a new limit has to be changed in all of
// them, or repaired settings could be refused here.
Result<Settings> NormalizeSettings(const Settings& s) {
  if (!InRange(s.rtt_interval_sec, 3, 3600)) {
    return Fail("RTT kontrol sıklığı 3-3600 saniye aralığında olmalıdır");
  }
  if (!InRange(s.cache_size, 100, 200000)) {
    return Fail("önbellek boyutu 100-200000 kayıt aralığında olmalıdır");
  }
  if (!InRange(s.min_ttl_sec, 0, 86400)) {
    return Fail("minimum TTL 0-86400 saniye aralığında olmalıdır");
  }
  if (!InRange(s.max_ttl_sec, 1, 604800)) {
    return Fail("maksimum TTL 1-604800 saniye aralığında olmalıdır");
  }
  if (s.max_ttl_sec < s.min_ttl_sec) {
    return Fail("maksimum TTL, minimum TTL'den küçük olamaz");
  }
  if (!InRange(s.stale_ttl_sec, 60, 604800)) {
    return Fail("bayat kayıt ömrü 60-604800 saniye aralığında olmalıdır");
  }
  if (!InRange(s.query_timeout_ms, 500, 15000)) {
    return Fail("sorgu zaman aşımı 500-15000 ms aralığında olmalıdır");
  }
  if (!InRange(s.hedge_ms, 50, 5000)) {
    return Fail("hedge eşiği 50-5000 ms aralığında olmalıdır");
  }
  if (s.hedge_ms >= s.query_timeout_ms) {
    return Fail("hedge eşiği sorgu zaman aşımından küçük olmalıdır");
  }
  return s;
}

Result<Network> NormalizeNetwork(std::string_view listen_addr, std::string_view fallback_addr,
                                 bool listen_ipv6, int64_t api_port) {
  Result<std::string> listen = normalizeLoopbackEndpoint(listen_addr, "127.0.0.1:53");
  if (!listen.has_value()) {
    return Fail(Errorf("dinleme adresi: %w", listen.error()));
  }
  Result<std::string> fallback = normalizeLoopbackEndpoint(fallback_addr, "127.0.0.1:5353");
  if (!fallback.has_value()) {
    return Fail(Errorf("yedek dinleme adresi: %w", fallback.error()));
  }
  if (*listen == *fallback) {
    return Fail("birincil ve yedek dinleme adresleri aynı olamaz");
  }
  if (!InRange(api_port, 1024, 65535)) {
    return Fail("arayüz portu 1024-65535 aralığında olmalıdır");
  }
  Network n;
  n.listen_addr = std::move(*listen);
  n.fallback_addr = std::move(*fallback);
  n.listen_ipv6 = listen_ipv6;
  n.api_port = api_port;
  return n;
}

Result<ServerConfig> SanitizeServer(const ServerConfig& in) {
  ServerConfig out;
  out.id = unicode::TrimSpace(in.id);
  if (out.id.empty()) {
    // A blank id is replaced, not refused, so a caller can pass a new entry without one.
    out.id = NewID("srv");
  }
  out.name = unicode::TrimSpace(in.name);
  if (out.name.empty()) {
    return Fail("sunucu adı boş olamaz");
  }
  if (unicode::RuneCount(out.name) > kMaxNameRunes) {
    return Fail("sunucu adı en fazla 80 karakter olabilir");
  }
  const std::string protocol = unicode::ToLower(unicode::TrimSpace(in.protocol.str()));
  out.protocol = protocol;
  if (!out.protocol.Valid()) {
    return Fail(Sprintf("desteklenmeyen protokol %q (doh, dot veya udp)", protocol));
  }
  // The bootstrap list has to be ready before the address, because the address checks below take
  // it to decide whether a host name is acceptable.
  Result<std::vector<std::string>> bootstrap = NormalizeBootstrap(in.bootstrap);
  if (!bootstrap.has_value()) {
    return Fail(bootstrap.error());
  }
  out.bootstrap = std::move(*bootstrap);
  const std::string_view address = unicode::TrimSpace(in.address);
  if (address.empty()) {
    return Fail("sunucu adresi boş olamaz");
  }
  // Only the DoH form is a URL. The others become host:port, with 853 filled in for DoT and 53 for
  // UDP when no port is written.
  Result<std::string> canonical =
      protocol == "doh"
          ? sanitizeDoHAddress(address, out.bootstrap)
          : sanitizeEndpoint(address, protocol == "dot" ? "853" : "53", out.bootstrap);
  if (!canonical.has_value()) {
    return Fail(canonical.error());
  }
  out.address = std::move(*canonical);
  out.enabled = in.enabled;
  return out;
}

std::vector<std::string> Sanitize(Config& config) {
  std::vector<std::string> warnings;
  config.version = 1;

  std::vector<ServerConfig> kept;
  std::unordered_set<std::string> kept_ids;
  for (size_t i = 0; i < config.servers.size(); ++i) {
    ServerConfig& entry = config.servers[i];
    const std::string_view id = unicode::TrimSpace(entry.id);
    // Only ids of accepted servers count as taken, so the first usable entry keeps a shared id and
    // later ones get a new id without a warning. This must come before SanitizeServer, which sees
    // one entry and cannot notice duplicates.
    if (id.empty() || kept_ids.contains(std::string(id))) {
      entry.id = NewID("srv");
    }
    Result<ServerConfig> server = SanitizeServer(entry);
    if (!server.has_value()) {
      // i is the position in the list as loaded, not in kept.
      warnings.push_back(Sprintf("servers[%d] (%q) atlandı: %v", i, entry.name, server.error()));
      continue;
    }
    kept_ids.insert(server->id);
    kept.push_back(std::move(*server));
  }

  // A second pass over the accepted servers, so a dropped entry does not reserve its name either.
  // The first holder of a name keeps it.
  std::unordered_set<std::string> names;
  for (ServerConfig& server : kept) {
    if (names.contains(unicode::ToLower(server.name))) {
      std::string renamed = UniqueName(server.name, names);
      warnings.push_back(Sprintf("sunucu adı tekilleştirildi: %q -> %q", server.name, renamed));
      server.name = std::move(renamed);
    }
    // The final name is recorded, so a number just given out is taken for later entries: "A", "a",
    // "a (2)" end as "A", "a (2)", "a (2) (2)".
    names.insert(unicode::ToLower(server.name));
  }
  config.servers = std::move(kept);

  for (std::string& w : sanitizeSettings(config.settings)) {
    warnings.push_back(std::move(w));
  }

  const Network& n = config.network;
  Result<Network> network =
      NormalizeNetwork(n.listen_addr, n.fallback_addr, n.listen_ipv6, n.api_port);
  if (network.has_value()) {
    config.network = std::move(*network);
  } else {
    // The block is replaced as a whole: a bad port alone also resets both addresses and the IPv6
    // switch.
    warnings.push_back("ağ ayarları geçersiz, varsayılanlara dönüldü: " + network.error().Text());
    config.network = DefaultNetwork();
  }
  return warnings;
}

}  // namespace movra::config
