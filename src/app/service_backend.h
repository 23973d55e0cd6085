// The service as the control panel's backend.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/backend.h"
#include "app/service.h"

namespace movra::app {

// Forwards every operation to a Service, which must outlive it. The state is the snapshot's
// JSON document.
class ServiceBackend final : public api::Backend {
 public:
  // Binds to the caller's Service without copying it or sharing ownership, so destroying the
  // backend leaves the service running.
  explicit ServiceBackend(Service& service) : service_(service) {}

  Result<config::Rule> AddRule(config::Rule rule) override;
  Result<config::ServerConfig> AddServer(config::ServerConfig server) override;
  Status CheckAll(const Context& ctx) override;
  uint64_t ClearLogs() override;
  Status DeleteRule(const std::string& id) override;
  Status DeleteServer(const std::string& id) override;
  cache::Stats FlushCache() override;
  Status Install() override;
  uint64_t LastLogSeq() override;
  std::vector<logstore::Entry> Logs(uint64_t after) override;
  Status MoveRule(const std::string& id, int step) override;
  Status OpenUIWindow() override;
  Status RequestElevation() override;
  Status RestoreDNS() override;
  Status SetAutoDNS(bool on) override;
  Status SetStartWithWindows(bool on) override;
  nlohmann::ordered_json State() override;
  Result<config::Rule> UpdateRule(const std::string& id, config::Rule rule) override;
  Result<config::ServerConfig> UpdateServer(const std::string& id,
                                            config::ServerConfig server) override;
  Status UpdateSettings(const api::SettingsUpdate& update) override;
  Status Uninstall() override;

 private:
  // Cannot be rebound after construction. No lock sits beside it: concurrent calls rely on the
  // service's own locking.
  Service& service_;
};

}  // namespace movra::app
