// Any bytes as a configuration file: Load must never crash and must always hand back a usable
// configuration (the defaults when the file is damaged, a repaired one otherwise), which Save
// can write and Load reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "config/validate.h"
#include "fuzz_support.h"

namespace {

using movra::fuzz::Check;

// Each process has a folder of its own (see ProcessTempDir).
const std::filesystem::path& Dir() { return movra::fuzz::ProcessTempDir(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = (Dir() / "movradns.config.json").string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const movra::config::LoadResult loaded = movra::config::Load(path);
  const movra::config::Config& c = loaded.config;
  Check(c.version == 1);
  if (loaded.error) {
    Check(c == movra::config::Defaults());
    Check(loaded.warnings.empty());
    return 0;
  }
  // A repaired configuration is valid as it stands: the checks accept every part of it.
  Check(movra::config::NormalizeSettings(c.settings).has_value());
  Check(movra::config::NormalizeNetwork(c.network.listen_addr, c.network.fallback_addr,
                                        c.network.listen_ipv6, c.network.api_port)
            .has_value());
  for (const auto& s : c.servers) {
    auto again = movra::config::SanitizeServer(s);
    Check(again.has_value() && *again == s);
  }
  // What was repaired survives a save and a reload unchanged.
  const std::string saved = (Dir() / "saved.json").string();
  Check(movra::config::Save(saved, c).has_value());
  const movra::config::LoadResult reloaded = movra::config::Load(saved);
  Check(!reloaded.error && reloaded.config == c && reloaded.warnings.empty());
  return 0;
}
