// Any bytes as the body of each control-panel route that reads one (the first byte picks the
// route, the rest is the body): the handler never crashes and always answers with a status and
// a JSON body. The backend checks rules and servers as the service does.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/backend.h"
#include "api/server.h"
#include "config/config.h"
#include "config/validate.h"
#include "fuzz_support.h"
#include "router/router.h"

namespace {

using movra::fuzz::Check;
namespace api = movra::api;
namespace config = movra::config;

struct Route {
  std::string_view method;
  std::string_view path;
};
// The ids r1 and s1 are the ones FakeBackend knows, and "unknown" takes the same routes through
// its failure branch. The table's length is the divisor that picks a route, so adding or
// reordering entries gives stored inputs a different route.
constexpr Route kRoutes[] = {
    {"POST", "/api/rules"},           {"PUT", "/api/rules/r1"},
    {"PUT", "/api/rules/unknown"},    {"POST", "/api/rules/r1/move"},
    {"POST", "/api/servers"},         {"PUT", "/api/servers/s1"},
    {"PUT", "/api/servers/unknown"},  {"PUT", "/api/settings"},
    {"POST", "/api/system/auto-dns"}, {"POST", "/api/system/startup"},
    {"POST", "/api/system/open-ui"},  {"POST", "/api/system/restore-dns"},
    {"POST", "/api/cache/flush"},     {"POST", "/api/servers/check"},
    {"DELETE", "/api/logs"},          {"PATCH", "/api/rules/r1"},
};

// Holds no fields, so nothing one input sends changes the result of the next and a crashing input
// reproduces on its own.
class FakeBackend final : public api::Backend {
 public:
  movra::Result<config::Rule> AddRule(config::Rule rule) override {
    // The id is overwritten before validation, so an id in the body has no effect on the outcome.
    rule.id = "r2";
    return check(rule);
  }
  movra::Result<config::ServerConfig> AddServer(config::ServerConfig server) override {
    server.id = "s2";
    return config::SanitizeServer(server);
  }
  movra::Status CheckAll(const movra::Context& /*ctx*/) override { return movra::Ok(); }
  uint64_t ClearLogs() override { return 3; }
  movra::Status DeleteRule(const std::string& id) override { return known(id, "r1"); }
  movra::Status DeleteServer(const std::string& id) override { return known(id, "s1"); }
  movra::cache::Stats FlushCache() override { return {}; }
  movra::Status Install() override { return movra::Ok(); }
  movra::Status Uninstall() override { return movra::Ok(); }
  uint64_t LastLogSeq() override { return 3; }
  std::vector<movra::logstore::Entry> Logs(uint64_t /*after*/) override { return {}; }
  movra::Status MoveRule(const std::string& id, int /*step*/) override { return known(id, "r1"); }
  movra::Status OpenUIWindow() override { return movra::Ok(); }
  // Fails whatever the input, which gives the handlers an elevation error to answer.
  movra::Status RequestElevation() override { return movra::Fail("yükseltme reddedildi"); }
  movra::Status RestoreDNS() override { return movra::Ok(); }
  movra::Status SetAutoDNS(bool /*on*/) override { return movra::Ok(); }
  movra::Status SetStartWithWindows(bool /*on*/) override { return movra::Ok(); }
  nlohmann::ordered_json State() override {
    // This literal must stay valid JSON, as parse throws otherwise. Its ids match those that
    // known() accepts.
    return nlohmann::ordered_json::parse(
        R"({"servers":[{"id":"s1","enabled":true}],"rules":[{"id":"r1","enabled":false}]})");
  }
  movra::Result<config::Rule> UpdateRule(const std::string& id, config::Rule rule) override {
    // The id is checked before the rule, so an unknown id with an invalid rule is reported as not
    // found.
    if (movra::Status st = known(id, "r1"); !st) {
      return movra::Fail(st.error());
    }
    rule.id = id;
    return check(rule);
  }
  movra::Result<config::ServerConfig> UpdateServer(const std::string& id,
                                                   config::ServerConfig server) override {
    if (movra::Status st = known(id, "s1"); !st) {
      return movra::Fail(st.error());
    }
    server.id = id;
    return config::SanitizeServer(server);
  }
  movra::Status UpdateSettings(const api::SettingsUpdate& update) override {
    // Starting from the defaults leaves the settings the update does not carry at their default
    // values. The result is validated and dropped, not stored.
    config::Settings s = config::DefaultSettings();
    s.cache_size = update.cache_size;
    s.min_ttl_sec = update.min_ttl_sec;
    s.max_ttl_sec = update.max_ttl_sec;
    s.stale_ttl_sec = update.stale_ttl_sec;
    s.hedge_ms = update.hedge_ms;
    s.query_timeout_ms = update.query_timeout_ms;
    s.rtt_interval_sec = update.rtt_interval_sec;
    if (movra::Result<config::Settings> n = config::NormalizeSettings(s); !n) {
      return movra::Fail(n.error());
    }
    // The network part is optional and comes second, so a refused setting is reported even when
    // the network part is wrong too.
    if (update.network) {
      const config::Network& net = *update.network;
      if (auto n = config::NormalizeNetwork(net.listen_addr, net.fallback_addr, net.listen_ipv6,
                                            net.api_port);
          !n) {
        return movra::Fail(n.error());
      }
    }
    return movra::Ok();
  }

 private:
  static movra::Result<config::Rule> check(const config::Rule& rule) {
    config::ServerConfig s;
    s.id = "s1";
    // The server list passed has one entry with just its id set, so s1 is the one server a rule
    // can refer to here.
    return movra::router::ValidateRule(rule, {s});
  }
  static movra::Status known(const std::string& id, std::string_view want) {
    if (id != want) {
      return movra::Fail("bulunamadı");
    }
    return movra::Ok();
  }
};

api::Server& Server() {
  // Built on the first call and shared by the inputs after it. The Check stops the process before
  // a failed result could be dereferenced.
  static const std::unique_ptr<api::Server> server = [] {
    auto s = api::Server::New(std::make_shared<FakeBackend>(), 0, "", nullptr);
    Check(s.has_value());
    return std::move(*s);
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no route to pick, and size - 1 below would wrap around.
  if (size == 0) {
    return 0;
  }
  // With 16 routes the byte 0x12 is 18, and 18 % 16 = 2 picks PUT /api/rules/unknown.
  const Route& route = kRoutes[data[0] % std::size(kRoutes)];
  api::Server& server = Server();
  api::Request r;
  r.method = std::string(route.method);
  r.path = std::string(route.path);
  r.host = "127.0.0.1:0";  // the port of a server that never listened
  // The server's own token goes with the request, as the checks below allow neither 401 nor 403.
  r.token = server.Token();
  // An input of one byte gives an empty body, which the handler must also answer.
  r.body = std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
  const api::Response w = server.ServeHTTP(r);
  Check(w.status == 200 || (w.status >= 400 && w.status <= 599));
  // This holds for the unknown ids too: the backend's not-found error must come back with another
  // status than 404.
  Check(w.status != 401 && w.status != 403 && w.status != 404);  // every route exists
  // accept returns false on malformed text instead of throwing, and an empty body fails as well.
  Check(nlohmann::json::accept(w.body));
  bool typed = false;
  for (const auto& [name, value] : w.headers) {
    // The prefix match allows parameters after the media type, such as a charset.
    typed = typed || (name == "Content-Type" && value.starts_with("application/json"));
  }
  Check(typed);
  return 0;
}
