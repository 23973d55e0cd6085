// Upstream servers and domain rules: the only way their lists change while the program runs.
#include <mutex>
#include <utility>

#include "app/service.h"
#include "app/service_internal.h"
#include "base/format.h"
#include "base/unicode.h"
#include "cache/cache.h"
#include "config/validate.h"
#include "router/router.h"
#include "upstream/pool.h"

namespace movra::app {

namespace {

using internal::JoinComma;
using internal::saveError;

// Names the rules in the message, so the user knows which ones to change first.
Error rulesInUse(const std::vector<std::string>& patterns) {
  return Error(
      Sprintf("bu sunucu şu kurallar tarafından kullanılıyor, önce kuralları güncelleyin: %s",
              JoinComma(patterns)));
}

// Priorities 1, 2, 3 ... in list order.
void Renumber(std::vector<config::Rule>& rules) {
  // Closes gaps and follows swaps: after a deletion, rules holding 1 and 3 become 1 and 2.
  int64_t priority = 0;
  for (config::Rule& r : rules) {
    r.priority = ++priority;
  }
}

}  // namespace

// Returns -1 when no server has the ID; callers must test for that before turning the result into
// a size_t index. Reads cfg_ without locking, so the caller holds mu_.
int Service::serverIndexByID(std::string_view id) const {
  for (size_t i = 0; i < cfg_.servers.size(); ++i) {
    if (cfg_.servers[i].id == id) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int Service::ruleIndexByID(std::string_view id) const {
  for (size_t i = 0; i < cfg_.rules.size(); ++i) {
    if (cfg_.rules[i].id == id) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Compares only the server ID, so disabled rules count too. The patterns come back in rule order,
// ready for the message of rulesInUse.
std::vector<std::string> Service::rulesUsingServer(std::string_view server_id) const {
  std::vector<std::string> patterns;
  for (const config::Rule& r : cfg_.rules) {
    if (r.server_id == server_id) {
      patterns.push_back(r.pattern);
    }
  }
  return patterns;
}

// Draws IDs until one is not taken by a current server. Nothing reserves the result, so the caller
// must keep mu_ until the record is in cfg_; otherwise two callers could settle on the same ID.
std::string Service::newServerIDLocked() const {
  for (;;) {
    std::string id = config::NewID("srv");
    if (serverIndexByID(id) < 0) {
      return id;
    }
  }
}

std::string Service::newRuleIDLocked() const {
  for (;;) {
    std::string id = config::NewID("rule");
    if (ruleIndexByID(id) < 0) {
      return id;
    }
  }
}

// With an empty except_id the name is compared with every server, as a new one needs. An update
// passes its own ID, so "Ünbound" may become "üNBOUND", while a name held by another server is
// still refused.
Status Service::uniqueServerNameLocked(std::string_view name, std::string_view except_id) const {
  for (const config::ServerConfig& s : cfg_.servers) {
    if (!except_id.empty() && s.id == except_id) {
      continue;
    }
    if (unicode::EqualFold(s.name, name)) {
      return Fail(Sprintf("bu adda bir sunucu zaten var: %q", name));
    }
  }
  return Ok();
}

// Adds to the router's own checks one that depends on the target's state: an enabled rule may not
// send queries to a disabled server. A disabled rule may name one.
Result<config::Rule> Service::validateRuleLocked(const std::vector<config::ServerConfig>& servers,
                                                 const config::Rule& rule) const {
  Result<config::Rule> valid = router::ValidateRule(rule, servers);
  if (!valid) {
    return Fail(valid.error());
  }
  if (valid->action == "server" && valid->enabled) {
    for (const config::ServerConfig& s : servers) {
      if (s.id == valid->server_id && !s.enabled) {
        return Fail(Sprintf("hedef sunucu %q pasif; önce etkinleştirin", s.name));
      }
    }
  }
  return valid;
}

Result<config::ServerConfig> Service::AddServer(const config::ServerConfig& server) {
  std::unique_lock lock(mu_);
  Result<config::ServerConfig> valid = config::SanitizeServer(server);
  if (!valid) {
    return Fail(valid.error());
  }
  config::ServerConfig rec = std::move(*valid);
  rec.id = newServerIDLocked();
  if (Status st = uniqueServerNameLocked(rec.name, ""); !st) {
    return Fail(st.error());
  }
  config::Config next = config::Clone(cfg_);
  next.servers.push_back(rec);
  if (Status st = pool_->SetServers(next.servers); !st) {
    return Fail(Errorf("sunucu istemcisi oluşturulamadı: %w", st.error()));
  }
  if (Status st = saveConfigLocked(next); !st) {
    (void)pool_->SetServers(cfg_.servers);
    return Fail(saveError(st.error()));
  }
  cfg_ = std::move(next);
  lock.unlock();
  logf("Upstream sunucu eklendi: %s (%s %s)", rec.name, rec.protocol.str(), rec.address);
  if (rec.enabled) {
    triggerHealthCheck();  // the new server is measured at once
  }
  return rec;
}

Result<config::ServerConfig> Service::UpdateServer(const std::string& id,
                                                   const config::ServerConfig& server) {
  std::unique_lock lock(mu_);
  const int index = serverIndexByID(id);
  if (index < 0) {
    return Fail("sunucu bulunamadı");
  }
  Result<config::ServerConfig> valid = config::SanitizeServer(server);
  if (!valid) {
    return Fail(valid.error());
  }
  config::ServerConfig rec = std::move(*valid);
  rec.id = id;
  if (Status st = uniqueServerNameLocked(rec.name, id); !st) {
    return Fail(st.error());
  }
  if (cfg_.servers[static_cast<size_t>(index)].enabled && !rec.enabled) {
    if (std::vector<std::string> users = rulesUsingServer(id); !users.empty()) {
      return Fail(rulesInUse(users));
    }
  }
  config::Config next = config::Clone(cfg_);
  next.servers[static_cast<size_t>(index)] = rec;
  if (Status st = pool_->SetServers(next.servers); !st) {
    return Fail(Errorf("sunucu istemcisi oluşturulamadı: %w", st.error()));
  }
  if (Status st = saveConfigLocked(next); !st) {
    (void)pool_->SetServers(cfg_.servers);
    return Fail(saveError(st.error()));
  }
  cfg_ = std::move(next);
  lock.unlock();
  logf("Upstream sunucu güncellendi: %s (%s %s, etkin: %v)", rec.name, rec.protocol.str(),
       rec.address, rec.enabled);
  if (rec.enabled) {
    triggerHealthCheck();
  } else {
    signalHealthReset();
  }
  return rec;
}

Status Service::DeleteServer(const std::string& id) {
  std::lock_guard lock(mu_);
  const int index = serverIndexByID(id);
  if (index < 0) {
    return Fail("sunucu bulunamadı");
  }
  // Any rule naming the server, enabled or not, of any action, keeps it.
  if (std::vector<std::string> users = rulesUsingServer(id); !users.empty()) {
    return Fail(rulesInUse(users));
  }
  config::Config next = config::Clone(cfg_);
  const std::string name = next.servers[static_cast<size_t>(index)].name;
  next.servers.erase(next.servers.begin() + index);
  if (Status st = pool_->SetServers(next.servers); !st) {
    return Fail(Errorf("upstream havuzu güncellenemedi: %w", st.error()));
  }
  if (Status st = saveConfigLocked(next); !st) {
    (void)pool_->SetServers(cfg_.servers);
    return Fail(saveError(st.error()));
  }
  cfg_ = std::move(next);
  signalHealthReset();
  logf("Upstream sunucu silindi: %s", name);
  return Ok();
}

Status Service::commitRulesLocked(config::Config next) {
  if (Status st = router_->SetRules(next.rules); !st) {
    return st;
  }
  // Cached answers may have been decided by the old rules.
  cache_->Flush();
  if (Status st = saveConfigLocked(next); !st) {
    (void)router_->SetRules(cfg_.rules);
    cache_->Flush();
    return Fail(saveError(st.error()));
  }
  cfg_ = std::move(next);
  return Ok();
}

Result<config::Rule> Service::AddRule(const config::Rule& rule) {
  std::unique_lock lock(mu_);
  Result<config::Rule> valid = validateRuleLocked(cfg_.servers, rule);
  if (!valid) {
    return Fail(valid.error());
  }
  config::Rule rec = std::move(*valid);
  rec.id = newRuleIDLocked();
  // New rules go last, whatever gaps the stored priorities have.
  rec.priority = static_cast<int64_t>(cfg_.rules.size()) + 1;
  config::Config next = config::Clone(cfg_);
  next.rules.push_back(rec);
  if (Status st = commitRulesLocked(std::move(next)); !st) {
    return Fail(st.error());
  }
  lock.unlock();
  logf("Kural eklendi: %s -> %s (öncelik %d)", rec.pattern, rec.action.str(), rec.priority);
  return rec;
}

Result<config::Rule> Service::UpdateRule(const std::string& id, const config::Rule& rule) {
  std::unique_lock lock(mu_);
  const int index = ruleIndexByID(id);
  if (index < 0) {
    return Fail("kural bulunamadı");
  }
  // Checked against the current servers, so switching on a rule whose target is disabled fails
  // here even if the rule was stored without trouble while off.
  Result<config::Rule> valid = validateRuleLocked(cfg_.servers, rule);
  if (!valid) {
    return Fail(valid.error());
  }
  config::Rule rec = std::move(*valid);
  rec.id = id;
  rec.priority = cfg_.rules[static_cast<size_t>(index)].priority;  // an update never moves it
  config::Config next = config::Clone(cfg_);
  next.rules[static_cast<size_t>(index)] = rec;
  if (Status st = commitRulesLocked(std::move(next)); !st) {
    return Fail(st.error());
  }
  lock.unlock();
  logf("Kural güncellendi: %s -> %s", rec.pattern, rec.action.str());
  return rec;
}

Status Service::DeleteRule(const std::string& id) {
  std::lock_guard lock(mu_);
  const int index = ruleIndexByID(id);
  if (index < 0) {
    return Fail("kural bulunamadı");
  }
  config::Config next = config::Clone(cfg_);
  next.rules.erase(next.rules.begin() + index);
  // Without this, deleting the second of three rules would leave priorities 1 and 3.
  Renumber(next.rules);
  if (Status st = commitRulesLocked(std::move(next)); !st) {
    return st;
  }
  logf("Kural silindi: %s", id);
  return Ok();
}

// Moves a rule one place: -1 towards the front, where rules are matched first, and 1 towards the
// end. The direction is checked before the ID, so a bad direction is reported even for an unknown
// rule.
Status Service::MoveRule(const std::string& id, int direction) {
  if (direction != -1 && direction != 1) {
    return Fail("geçersiz yön");
  }
  std::lock_guard lock(mu_);
  const int index = ruleIndexByID(id);
  if (index < 0) {
    return Fail("kural bulunamadı");
  }
  const int target = index + direction;
  if (target < 0 || target >= static_cast<int>(cfg_.rules.size())) {
    return Ok();  // already first or last: nothing changes, not even the file
  }
  config::Config next = config::Clone(cfg_);
  // The swap carries the old priorities along, so a list 1, 2, 3 with its last two exchanged reads
  // 1, 3, 2 until Renumber makes it 1, 2, 3 again.
  std::swap(next.rules[static_cast<size_t>(index)], next.rules[static_cast<size_t>(target)]);
  Renumber(next.rules);
  if (Status st = commitRulesLocked(std::move(next)); !st) {
    return st;
  }
  logf("Kural sırası değişti: %s yön %d", id, direction);
  return Ok();
}

}  // namespace movra::app
