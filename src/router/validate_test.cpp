/*
 * Exercises the check of a single rule and the repair of a whole list. The ValidateRule table
 * gives a rule and expects either the exact normalised rule or the exact error text. The
 * SanitizeRules tests build a configuration in memory, have it repaired in place, then look at
 * both the returned warnings and the list left behind, since each shows only part of the result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/test_matchers.h"
#include "router/router.h"

namespace movra::router {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ValidateRule looks at nothing but the ID of these entries; the disabled one is here to show that
// a rule may still point to it.
const std::vector<config::ServerConfig> kServers = {
    {"srv_on", "On", "udp", "9.9.9.9:53", {}, true},
    {"srv_off", "Off", "udp", "1.1.1.1:53", {}, false},
};

TEST(ValidateRuleTest, NormalisedRuleOrFirstError) {
  struct Case {
    const char* name;
    config::Rule in;
    config::Rule want;  // when error is empty
    std::string error;
  };
  // Rules are filled by position: ID, pattern, action, server ID, block mode, priority, enabled.
  // Several inputs carry a value their action has no use for, such as a server on a block rule, to
  // show that it is cleared. In "bad pattern first" the action "drop" is wrong too, yet the
  // pattern's error wins. The quoted "forward" and "drop" show that errors print the trimmed,
  // lower-cased value.
  const std::vector<Case> cases = {
      {"block trims and defaults to nxdomain",
       {" r1 ", " *.Ads.Example.COM. ", " BLOCK ", "srv_on", "  ", 7, true},
       {"r1", "*.ads.example.com", "block", "", "nxdomain", 7, true},
       ""},
      {"block empty",
       {"r1", "ads.test", "block", "", " Empty ", -3, false},
       {"r1", "ads.test", "block", "", "empty", -3, false},
       ""},
      {"server, even a disabled one",
       {"r1", "x.test", "Server", " srv_off ", "empty", 1, true},
       {"r1", "x.test", "server", "srv_off", "", 1, true},
       ""},
      {"auto clears the targets",
       {"r1", "x.test", "auto", "srv_on", "empty", 1, true},
       {"r1", "x.test", "auto", "", "", 1, true},
       ""},
      {"IDN pattern",
       {"r1", "Bücher.de", "auto", "", "", 1, true},
       {"r1", "xn--bcher-kva.de", "auto", "", "", 1, true},
       ""},
      {"bad pattern first", {"r1", "a..b", "drop", "", "", 1, true}, {}, "desende boş etiket var"},
      {"unknown action",
       {"r1", "x.test", " Forward ", "", "", 1, true},
       {},
       "geçersiz kural hedefi \"forward\" (auto, server veya block)"},
      {"unknown block mode",
       {"r1", "x.test", "block", "", " Drop", 1, true},
       {},
       "geçersiz blok modu \"drop\" (nxdomain veya empty)"},
      {"no server",
       {"r1", "x.test", "server", "  ", "", 1, true},
       {},
       "sunucu hedefi için bir sunucu seçmelisiniz"},
      {"unknown server",
       {"r1", "x.test", "server", "nosuch", "", 1, true},
       {},
       "hedef sunucu bulunamadı: nosuch"},
      {"server IDs compare exactly",
       {"r1", "x.test", "server", "SRV_ON", "", 1, true},
       {},
       "hedef sunucu bulunamadı: SRV_ON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<config::Rule> got = ValidateRule(c.in, kServers);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// Once "gone" is dropped, priorities 0, 5, -4 and 2 remain. The positive ones sort to 2 and 5; 0
// and -4 count as equal, so "zero" stays ahead of "negative" although its number is higher.
TEST(SanitizeRulesTest, DropsInvalidRulesAndRenumbersByPriority) {
  config::Config cfg;
  cfg.servers = kServers;
  cfg.rules = {
      {"zero", "zero.test", "auto", "", "", 0, true},
      {"gone", "gone.test", "server", "nosuch", "", 1, true},
      {"five", "five.test", "auto", "", "", 5, true},
      {"negative", "negative.test", "auto", "", "", -4, true},
      {"two", "two.test", "auto", "", "", 2, true},
  };
  // This call does the repair, so it has to come before cfg.rules is read.
  EXPECT_THAT(SanitizeRules(cfg), ElementsAre("rules[1] atlandı: hedef sunucu bulunamadı: nosuch"));
  // Pairs of ID and new priority check the order and the renumbering in one comparison.
  std::vector<std::pair<std::string, int64_t>> got;
  for (const config::Rule& r : cfg.rules) {
    got.emplace_back(r.id, r.priority);
  }
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, int64_t>{"two", 1},
                               std::pair<std::string, int64_t>{"five", 2},
                               std::pair<std::string, int64_t>{"zero", 3},
                               std::pair<std::string, int64_t>{"negative", 4}));
}

// No servers are set up because each rule is "auto", which needs none.
TEST(SanitizeRulesTest, ReplacesBlankAndRepeatedIDs) {
  config::Config cfg;
  cfg.rules = {
      {"dup", "bad..pattern", "auto", "", "", 1, true},  // dropped: its ID stays free
      {" dup ", "a.test", "auto", "", "", 2, true},
      {"dup", "b.test", "auto", "", "", 3, true},
      {"  ", "c.test", "auto", "", "", 4, true},
  };
  // Only the dropped rule is reported; giving the other two fresh IDs adds no warning.
  EXPECT_THAT(SanitizeRules(cfg), ElementsAre("rules[0] atlandı: desende boş etiket var"));
  // An ASSERT, because the lines below index the list.
  ASSERT_EQ(cfg.rules.size(), 3U);
  EXPECT_EQ(cfg.rules[0].id, "dup");
  EXPECT_THAT(cfg.rules[1].id, config::IsNewID("rule"));
  EXPECT_EQ(cfg.rules[1].pattern, "b.test");
  EXPECT_THAT(cfg.rules[2].id, config::IsNewID("rule"));
  // Two IDs made in the same run must differ from each other as well.
  EXPECT_NE(cfg.rules[1].id, cfg.rules[2].id);

  config::Config clean;
  clean.rules = {{"r1", "a.test", "auto", "", "", 1, true}};
  EXPECT_THAT(SanitizeRules(clean), IsEmpty());
}

}  // namespace
}  // namespace movra::router
