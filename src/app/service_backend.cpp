#include "app/service_backend.h"

#include "app/state.h"

namespace movra::app {

Result<config::Rule> ServiceBackend::AddRule(config::Rule rule) { return service_.AddRule(rule); }

Result<config::ServerConfig> ServiceBackend::AddServer(config::ServerConfig server) {
  return service_.AddServer(server);
}

Status ServiceBackend::CheckAll(const Context& ctx) { return service_.CheckAll(ctx); }

uint64_t ServiceBackend::ClearLogs() { return service_.ClearLogs(); }

Status ServiceBackend::DeleteRule(const std::string& id) { return service_.DeleteRule(id); }

Status ServiceBackend::DeleteServer(const std::string& id) { return service_.DeleteServer(id); }

cache::Stats ServiceBackend::FlushCache() { return service_.FlushCache(); }

Status ServiceBackend::Install() { return service_.Install(); }
Status ServiceBackend::Uninstall() { return service_.Uninstall(); }

uint64_t ServiceBackend::LastLogSeq() { return service_.LastLogSeq(); }

std::vector<logstore::Entry> ServiceBackend::Logs(uint64_t after) { return service_.Logs(after); }

// step goes on unchecked: -1 moves the rule one place earlier and 1 one place later.
Status ServiceBackend::MoveRule(const std::string& id, int step) {
  return service_.MoveRule(id, step);
}

Status ServiceBackend::OpenUIWindow() { return service_.OpenUIWindow(); }

Status ServiceBackend::RequestElevation() { return service_.RequestElevation(); }

Status ServiceBackend::RestoreDNS() { return service_.RestoreDNS(); }

Status ServiceBackend::SetAutoDNS(bool on) { return service_.SetAutoDNS(on); }

Status ServiceBackend::SetStartWithWindows(bool on) { return service_.SetStartWithWindows(on); }

nlohmann::ordered_json ServiceBackend::State() { return nlohmann::ordered_json(service_.State()); }

Result<config::Rule> ServiceBackend::UpdateRule(const std::string& id, config::Rule rule) {
  return service_.UpdateRule(id, rule);
}

Result<config::ServerConfig> ServiceBackend::UpdateServer(const std::string& id,
                                                          config::ServerConfig server) {
  return service_.UpdateServer(id, server);
}

Status ServiceBackend::UpdateSettings(const api::SettingsUpdate& update) {
  return service_.UpdateSettings(update);
}

}  // namespace movra::app
