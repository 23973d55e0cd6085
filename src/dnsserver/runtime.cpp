/*
 * Turns the runtime records into JSON objects whose keys keep the order written here, because
 * ordered_json preserves insertion order; each overload replaces whatever the target held before
 * the call.
 */
#include "dnsserver/runtime.h"

#include <nlohmann/json.hpp>

namespace movra::dnsserver {

void to_json(nlohmann::ordered_json& j, const Endpoint& e) {
  j = nlohmann::ordered_json{{"network", e.network}, {"address", e.address}};
}

void to_json(nlohmann::ordered_json& j, const Metrics& m) {
  j = nlohmann::ordered_json{
      {"queries", m.queries},       {"completed", m.completed},       {"errors", m.errors},
      {"dropped", m.dropped},       {"blocked", m.blocked},           {"filtered", m.filtered},
      {"cache_hits", m.cache_hits}, {"cache_misses", m.cache_misses}, {"stale_hits", m.stale_hits},
  };
}

}  // namespace movra::dnsserver
