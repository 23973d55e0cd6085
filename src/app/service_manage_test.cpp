// Server and rule management on a real data directory; rule changes are checked with real
// queries (dig) through the running listeners to a real unbound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/service.h"
#include "app/service_test_fixture.h"
#include "base/format.h"
#include "testutil/fake_upstream.h"
#include "testutil/unbound.h"

namespace movra::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::Answer;
using testing_support::Dig;
using testing_support::ReadAll;

// The ID stays empty because AddServer assigns one and UpdateServer takes it from its argument.
config::ServerConfig Server(const std::string& name, bool enabled,
                            const std::string& address = "127.0.0.1:5301") {
  return {"", name, "udp", address, {}, enabled};
}

// The empty ID and the priority 0 are placeholders that the service replaces. Rules are enabled
// unless a test says otherwise, which matters when the target server is disabled.
config::Rule Rule(const std::string& pattern, const std::string& action,
                  const std::string& server_id = "", bool enabled = true) {
  return {"", pattern, action, server_id, "", 0, enabled};
}

// Gives "priority:pattern" in list order, so one comparison covers both the position of a rule and
// its stored number.
std::vector<std::string> Patterns(const std::vector<config::Rule>& rules) {
  std::vector<std::string> out;
  for (const config::Rule& r : rules) {
    out.push_back(Sprintf("%d:%s", r.priority, r.pattern));
  }
  return out;
}

// Works on the pool's snapshots rather than the configuration, so it shows whether a change, or
// its undoing, reached the pool.
std::vector<std::string> ServerNames(const std::vector<upstream::ServerSnapshot>& servers) {
  std::vector<std::string> out;
  for (const upstream::ServerSnapshot& s : servers) {
    out.push_back(s.config.name);
  }
  return out;
}

// Adds to the service fixture short ways to unwrap results, to read the rules from disk or from
// memory, to make saving fail on purpose, and to run the service in front of a real unbound.
class ManageTest : public testing_support::ServiceFixture {
 protected:
  // Unwraps a result that should be a success. On an error it records a failure and returns an
  // empty T, so the test goes on; the error text is evaluated only in that case.
  template <typename T>
  T Must(Result<T> r) {
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.has_value() ? std::move(*r) : T{};
  }
  // Reads the file again on each call. Comparing it with Rules(), which reads the running service,
  // shows that memory and disk agree.
  std::vector<config::Rule> SavedRules() { return config::Load(ConfigPath()).config.rules; }
  std::vector<config::Rule> Rules() { return ServiceTestPeer::Config(*service_).rules; }

  // A non-empty directory where the configuration file was: nothing can replace it, whoever
  // runs the test (root included).
  void BlockConfig() {
    fs::rename(path::ToFs(ConfigPath()), path::ToFs(ConfigPath() + ".keep"));
    // Creates the configuration path itself as a directory with "x" inside, which makes it
    // non-empty.
    fs::create_directories(path::ToFs(path::Join(ConfigPath(), "x")));
    // Proves that saving really fails before a test relies on it.
    ASSERT_FALSE(config::Save(ConfigPath(), config::Defaults()).has_value())
        << "the configuration file can still be replaced";
  }
  void UnblockConfig() {
    // The directory has to go first, because the kept file cannot be renamed onto a non-empty
    // directory.
    fs::remove_all(path::ToFs(ConfigPath()));
    fs::rename(path::ToFs(ConfigPath() + ".keep"), path::ToFs(ConfigPath()));
  }

  // unbound on a free port, as the one enabled server of the configuration file.
  void StartWithUnbound() {
    if (!testutil::Unbound::Available()) {
      // The skip returns from this function only, so each test calling it must check IsSkipped()
      // before going on.
      GTEST_SKIP() << "unbound cannot run here";
    }
    ASSERT_TRUE(fs::create_directory(path::ToFs(In("unbound"))));
    Result<std::unique_ptr<testutil::Unbound>> u = testutil::Unbound::Start(In("unbound"));
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    unbound_ = std::move(*u);
    // The file is written before Start(), so the service comes up with unbound already as its
    // server.
    config::Config cfg = config::Defaults();
    cfg.servers = {{"srv_unbound", "unbound", "udp", unbound_->Address(), {}, true}};
    WriteConfig(cfg);
    Start();
  }

  // Kept in the fixture so that the process handle outlives StartWithUnbound and lasts for the
  // whole test.
  std::unique_ptr<testutil::Unbound> unbound_;
};

TEST_F(ManageTest, ServerNamesAreUniqueIgnoringCase) {
  Build();
  const config::ServerConfig first = Must(service_->AddServer(Server("Ünbound", true)));
  EXPECT_THAT(first.id, StartsWith("srv_"));

  Result<config::ServerConfig> dup = service_->AddServer(Server("ÜNBOUND", true));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Text(), "bu adda bir sunucu zaten var: \"ÜNBOUND\"");

  const config::ServerConfig other = Must(service_->AddServer(Server("Other", false)));
  // Its own name in other case is no clash; another server's is.
  const config::ServerConfig renamed =
      Must(service_->UpdateServer(first.id, Server("üNBOUND", true)));
  EXPECT_EQ(renamed.id, first.id);
  // Clashes with the name given just above. The exception for a server's own name covers only
  // "Other" here, and the message quotes the name as it was entered.
  Result<config::ServerConfig> clash = service_->UpdateServer(other.id, Server("ünbound", false));
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().Text(), "bu adda bir sunucu zaten var: \"ünbound\"");

  // The renamed server keeps its first place, and the two refused calls have added nothing.
  EXPECT_THAT(ServerNames(ServiceTestPeer::PoolServers(*service_)),
              ElementsAre("üNBOUND", "Other"));
  const config::Config saved = config::Load(ConfigPath()).config;
  EXPECT_EQ(saved.servers, ServiceTestPeer::Config(*service_).servers);
  EXPECT_THAT(Lines(), Contains("Upstream sunucu güncellendi: üNBOUND (udp 127.0.0.1:5301, etkin: "
                                "true)"));
}

TEST_F(ManageTest, OnlyEnabledServersAreCheckedAtOnce) {
  // Port 0 lets the system pick a free port; the tests then take the real address from
  // upstream.Address().
  testutil::FakeUpstream upstream("127.0.0.1", 0, false, [](const testutil::FakeRequest& r) {
    return testutil::FakeReply{testutil::FakeUpstream::Answer(r.wire)};
  });
  Start();
  // The baseline is read after the first recorded wait, so that checks made at start are not
  // counted among those the changes below cause.
  ASSERT_EQ(waits_.WaitFor(1).size(), 1U);
  const uint64_t at_start = ServiceTestPeer::ChecksStarted(*service_);

  const config::ServerConfig off =
      Must(service_->AddServer(Server("kapalı", false, upstream.Address())));
  // A disabled server is stored and logged but starts no check.
  EXPECT_EQ(ServiceTestPeer::ChecksStarted(*service_), at_start);
  EXPECT_THAT(Lines(),
              Contains(Sprintf("Upstream sunucu eklendi: kapalı (udp %s)", upstream.Address())));

  Must(service_->AddServer(Server("açık", true, upstream.Address())));
  // Compared without waiting: the check is already counted when AddServer returns, though the
  // request itself arrives later.
  EXPECT_EQ(ServiceTestPeer::ChecksStarted(*service_), at_start + 1);
  // The new server is measured at once, and the health loop starts its interval afresh.
  EXPECT_TRUE(upstream.WaitForRequests(1, 60s));
  EXPECT_EQ(waits_.WaitFor(2).size(), 2U);

  // Switching a server on checks; switching one off only restarts the health timer.
  Must(service_->UpdateServer(off.id, Server("kapalı", true, upstream.Address())));
  EXPECT_EQ(ServiceTestPeer::ChecksStarted(*service_), at_start + 2);
  // The number of waits seen so far becomes the new baseline, so the last line looks for exactly
  // one more.
  const size_t waits = waits_.WaitFor(3).size();
  Must(service_->UpdateServer(off.id, Server("kapalı", false, upstream.Address())));
  // Still two checks: switching off takes the branch that only resets the timer, and the extra
  // wait below is its trace.
  EXPECT_EQ(ServiceTestPeer::ChecksStarted(*service_), at_start + 2);
  EXPECT_EQ(waits_.WaitFor(waits + 1).size(), waits + 1);
}

TEST_F(ManageTest, ServersNamedByRulesStay) {
  Build();
  const std::string a = Must(service_->AddServer(Server("A", true))).id;
  const std::string b = Must(service_->AddServer(Server("B", true))).id;
  const std::string c = Must(service_->AddServer(Server("C", false))).id;
  // A is named by an enabled and a disabled rule, B and C by one disabled rule each. C itself is
  // disabled, which is allowed only because d.test is disabled too.
  Must(service_->AddRule(Rule("a.test", "server", a)));
  Must(service_->AddRule(Rule("b.test", "server", b, false)));
  Must(service_->AddRule(Rule("c.test", "server", a, false)));
  Must(service_->AddRule(Rule("d.test", "server", c, false)));
  const std::string in_use =
      "bu sunucu şu kurallar tarafından kullanılıyor, önce kuralları güncelleyin: ";

  struct Case {
    std::string name;
    std::function<Status()> op;
    std::string want;  // empty: success
  };
  // Drops the returned server and keeps the status, so that updates and deletions fit the same
  // table.
  const auto update = [this](const std::string& id, const config::ServerConfig& s) -> Status {
    Result<config::ServerConfig> r = service_->UpdateServer(id, s);
    return r.has_value() ? Ok() : Status(Fail(r.error()));
  };
  // The cases share one service and run in order. The refused ones change nothing, and the renames
  // come last, so the messages before them still speak of "C".
  const std::vector<Case> cases = {
      {"disable A", [&] { return update(a, Server("A", false)); }, in_use + "a.test, c.test"},
      {"disable B, named by a disabled rule", [&] { return update(b, Server("B", false)); },
       in_use + "b.test"},
      {"delete A", [&] { return service_->DeleteServer(a); }, in_use + "a.test, c.test"},
      {"delete C, disabled, named by a disabled rule", [&] { return service_->DeleteServer(c); },
       in_use + "d.test"},
      {"enabled rule to disabled C",
       [&] {
         // Rule() enables the rule by default, and that is what gets it refused; d.test was
         // accepted with the same target.
         Result<config::Rule> r = service_->AddRule(Rule("e.test", "server", c));
         return r.has_value() ? Ok() : Status(Fail(r.error()));
       },
       "hedef sunucu \"C\" pasif; önce etkinleştirin"},
      {"rename C, still disabled", [&] { return update(c, Server("C2", false)); }, ""},
      {"rename A, still enabled", [&] { return update(a, Server("A2", true)); }, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Taken anew for each case, since the successful renames do rewrite the file.
    const std::string before = ReadAll(ConfigPath());
    Status st = tc.op();
    if (tc.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), tc.want);
      EXPECT_EQ(ReadAll(ConfigPath()), before);
    }
  }
  EXPECT_THAT(ServerNames(ServiceTestPeer::PoolServers(*service_)), ElementsAre("A2", "B", "C2"));
  EXPECT_EQ(config::Load(ConfigPath()).config, ServiceTestPeer::Config(*service_));
}

TEST_F(ManageTest, PrioritiesAreListPositions) {
  Build();
  config::Rule first = Rule("one.test", "block");
  first.priority = 42;  // ignored: new rules go last
  Must(service_->AddRule(first));
  const std::string two = Must(service_->AddRule(Rule("two.test", "block"))).id;
  config::Rule third = Rule("three.test", "auto");
  third.priority = 7;
  Must(service_->AddRule(third));
  // The 42 and the 7 given above are gone: each new rule got the number of rules before it plus
  // one.
  EXPECT_THAT(Patterns(Rules()), ElementsAre("1:one.test", "2:two.test", "3:three.test"));

  ASSERT_TRUE(service_->DeleteRule(two));
  // "three.test" moves up from 3 to 2 when the rule before it is deleted.
  EXPECT_THAT(Patterns(Rules()), ElementsAre("1:one.test", "2:three.test"));
  EXPECT_THAT(Lines(), Contains("Kural silindi: " + two));

  const config::Rule added = Must(service_->AddRule(Rule("four.test", "block")));
  // Two rules are left, so the next one is 2 + 1 = 3.
  EXPECT_EQ(added.priority, 3);
  // An update keeps the stored place whatever the input says.
  config::Rule moved = Rule("uno.test", "auto");
  moved.priority = 99;
  // Rules() returns a copy, and the ID is passed by reference into it; the temporary lives until
  // the end of the whole expression and so outlasts the call.
  const config::Rule updated = Must(service_->UpdateRule(Rules()[0].id, moved));
  EXPECT_EQ(updated.priority, 1);
  EXPECT_THAT(Patterns(Rules()), ElementsAre("1:uno.test", "2:three.test", "3:four.test"));
  EXPECT_EQ(SavedRules(), Rules());
  EXPECT_THAT(Lines(), Contains("Kural eklendi: four.test -> block (öncelik 3)"));
  EXPECT_THAT(Lines(), Contains("Kural güncellendi: uno.test -> auto"));
}

TEST_F(ManageTest, MovingPastEitherEndChangesNothing) {
  Build();
  const std::string one = Must(service_->AddRule(Rule("one.test", "block"))).id;
  const std::string two = Must(service_->AddRule(Rule("two.test", "block"))).id;
  const std::string three = Must(service_->AddRule(Rule("three.test", "block"))).id;
  const std::string file = ReadAll(ConfigPath());
  // The time is compared as well as the content, because rewriting the file with the same bytes
  // would leave the content equal.
  const fs::file_time_type modified = fs::last_write_time(path::ToFs(ConfigPath()));
  const size_t lines = Lines().size();

  // Index 0 - 1 = -1 lies before the list, and for the next call 2 + 1 = 3 equals its size. Both
  // count as success, yet nothing is saved or logged.
  EXPECT_TRUE(service_->MoveRule(one, -1));
  EXPECT_TRUE(service_->MoveRule(three, +1));
  EXPECT_EQ(ReadAll(ConfigPath()), file);
  EXPECT_EQ(fs::last_write_time(path::ToFs(ConfigPath())), modified);
  EXPECT_EQ(Lines().size(), lines);
  EXPECT_THAT(Patterns(Rules()), ElementsAre("1:one.test", "2:two.test", "3:three.test"));

  // Index 2 goes to 1: "three.test" and "two.test" trade places and take each other's numbers.
  ASSERT_TRUE(service_->MoveRule(three, -1));
  EXPECT_THAT(Patterns(Rules()), ElementsAre("1:one.test", "2:three.test", "3:two.test"));
  EXPECT_THAT(Lines(), Contains(Sprintf("Kural sırası değişti: %s yön -1", three)));
  ASSERT_TRUE(service_->MoveRule(one, +1));
  // Index 0 went to 1, so "one.test" now stands behind "three.test".
  EXPECT_THAT(Patterns(Rules()), ElementsAre("1:three.test", "2:one.test", "3:two.test"));
  EXPECT_EQ(SavedRules(), Rules());
  (void)two;
}

TEST_F(ManageTest, UnknownIDsAndRejectedInput) {
  Build();
  // One real rule is needed so that the bad directions are also tried with a known ID.
  const std::string rule = Must(service_->AddRule(Rule("one.test", "block"))).id;
  const std::string file = ReadAll(ConfigPath());
  // Reduces a result of either type, server or rule, to its status for the table.
  const auto status = [](auto r) -> Status {
    return r.has_value() ? Ok() : Status(Fail(r.error()));
  };
  struct Case {
    std::string name;
    std::function<Status()> op;
    std::string want;
  };
  // The case with both an unknown rule and a step of 2 fixes the order of the checks: the
  // direction is reported, not the rule. The name " " shows that blanks alone count as an empty
  // name.
  const std::vector<Case> cases = {
      {"update server", [&] { return status(service_->UpdateServer("srv_x", Server("x", true))); },
       "sunucu bulunamadı"},
      {"delete server", [&] { return service_->DeleteServer("srv_x"); }, "sunucu bulunamadı"},
      {"update rule",
       [&] { return status(service_->UpdateRule("rule_x", Rule("a.test", "auto"))); },
       "kural bulunamadı"},
      {"delete rule", [&] { return service_->DeleteRule("rule_x"); }, "kural bulunamadı"},
      {"move rule", [&] { return service_->MoveRule("rule_x", 1); }, "kural bulunamadı"},
      {"move by 0", [&] { return service_->MoveRule(rule, 0); }, "geçersiz yön"},
      {"move by 2", [&] { return service_->MoveRule(rule, 2); }, "geçersiz yön"},
      {"move unknown by 2", [&] { return service_->MoveRule("rule_x", 2); }, "geçersiz yön"},
      {"server without name", [&] { return status(service_->AddServer(Server(" ", true))); },
       "sunucu adı boş olamaz"},
      {"rule to unknown server",
       [&] { return status(service_->AddRule(Rule("a.test", "server", "srv_x"))); },
       "hedef sunucu bulunamadı: srv_x"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Status st = tc.op();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), tc.want);
  }
  // Compared once after the loop, so none of the refused calls may have changed the file.
  EXPECT_EQ(ReadAll(ConfigPath()), file);
}

TEST_F(ManageTest, RuleChangesReachQueriesAtOnce) {
  StartWithUnbound();
  // The skip ended only StartWithUnbound; without this return the test would query a service that
  // was not started.
  if (IsSkipped()) {
    return;
  }
  const uint16_t port = DnsPort();
  EXPECT_EQ(Answer(Dig(port, "www.test.")), "NOERROR 192.0.2.1");  // now cached

  ASSERT_EQ(ServiceTestPeer::CacheEntries(*service_), 1U);
  // Answers cached under the old rules are dropped.
  const std::string block = Must(service_->AddRule(Rule("www.test", "block"))).id;
  // Checked before the next query, so the NXDOMAIN below must come from the new rule and not from
  // an old entry.
  EXPECT_EQ(ServiceTestPeer::CacheEntries(*service_), 0U);
  EXPECT_EQ(Answer(Dig(port, "www.test.")), "NXDOMAIN");
  const std::string pass = Must(service_->AddRule(Rule("*.test", "auto"))).id;
  EXPECT_EQ(Answer(Dig(port, "www.test.")), "NXDOMAIN");  // the first match decides
  // "*.test" now stands first and lets the query through, although the block is still in the list.
  ASSERT_TRUE(service_->MoveRule(pass, -1));
  EXPECT_EQ(Answer(Dig(port, "www.test.")), "NOERROR 192.0.2.1");
  ASSERT_TRUE(service_->DeleteRule(pass));
  EXPECT_EQ(Answer(Dig(port, "www.test.")), "NXDOMAIN");
  // The rule stays in the list but is disabled, so it no longer decides and the query reaches
  // unbound again.
  Must(service_->UpdateRule(block, Rule("www.test", "block", "", false)));
  EXPECT_EQ(Answer(Dig(port, "www.test.")), "NOERROR 192.0.2.1");
}

TEST_F(ManageTest, UnsavableConfigurationKeepsTheOldLists) {
  StartWithUnbound();
  if (IsSkipped()) {
    return;
  }
  const uint16_t port = DnsPort();
  Must(service_->AddRule(Rule("www.test", "block")));
  // Holds the one blocking rule and the unbound server, the state to which each failed change
  // below must return.
  const config::Config before = ServiceTestPeer::Config(*service_);
  const std::string file = ReadAll(ConfigPath());

  BlockConfig();
  // This would block v4only.test if it stayed in the router after the failed save, so the query
  // for that name further down tests the way back.
  Result<config::Rule> rule = service_->AddRule(Rule("*.test", "block"));
  ASSERT_FALSE(rule.has_value());
  EXPECT_THAT(rule.error().Text(), StartsWith("yapılandırma kaydedilemedi: "));
  // Here the pool already has the new server when saving fails, so the old list must be put back
  // there.
  Result<config::ServerConfig> server = service_->AddServer(Server("yeni", true));
  ASSERT_FALSE(server.has_value());
  EXPECT_THAT(server.error().Text(), StartsWith("yapılandırma kaydedilemedi: "));
  const std::vector<config::Rule> rules = Rules();
  Status deleted = service_->DeleteRule(rules[0].id);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_THAT(deleted.error().Text(), StartsWith("yapılandırma kaydedilemedi: "));

  // Queries still follow the old rules, and the pool holds the old servers.
  EXPECT_EQ(Answer(Dig(port, "v4only.test.")), "NOERROR 192.0.2.4");
  EXPECT_EQ(Answer(Dig(port, "www.test.")), "NXDOMAIN");
  EXPECT_THAT(ServerNames(ServiceTestPeer::PoolServers(*service_)), ElementsAre("unbound"));
  EXPECT_EQ(ServiceTestPeer::Config(*service_), before);
  UnblockConfig();
  EXPECT_EQ(ReadAll(ConfigPath()), file);
  // A failed save must not leave its temporary file behind in the data folder.
  EXPECT_THAT(List(data_dir_), Not(Contains(HasSubstr(".tmp"))));

  // Once the file can be written again the same change takes effect.
  Must(service_->AddRule(Rule("*.test", "block")));
  // The same rule that failed above now blocks the name, so the earlier failures left nothing in
  // the way.
  EXPECT_EQ(Answer(Dig(port, "v4only.test.")), "NXDOMAIN");
}

}  // namespace
}  // namespace movra::app
