/*
 * Exercises the option parser through its public calls. ParseArgs registers one option of each
 * kind, parses the given words and returns the values, status, leftovers and printed text
 * together, and the tests compare those with exact expectations for accepted forms, errors and
 * help.
 */
#include "cmd/movradns/flags.h"

#include <gtest/gtest.h>

namespace movra::cmd {
namespace {

struct Parsed {
  std::string s;
  int64_t n = 0;
  bool b = false;
  movra::Duration d{0};
  Status status;
  std::vector<std::string> rest;
  std::string output;
};

// The set holds pointers into p and its output callback appends to p, so all parsing must finish
// before p is returned. The set's name "T" reappears in the expected "Usage of T:" line.
Parsed ParseArgs(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet fs("T", [&p](std::string_view s) { p.output.append(s); });
  fs.String("listen", &p.s, "adres");
  fs.Int("api-port", &p.n, "port");
  fs.Bool("no-tray", &p.b, "tepsi");
  fs.Duration("wait-for-lock", &p.d, "bekle");
  p.status = fs.Parse(args);
  p.rest = fs.Args();
  return p;
}

TEST(FlagSetTest, AcceptedForms) {
  using namespace std::chrono_literals;
  auto p = ParseArgs({"-listen", "127.0.0.1:53", "--api-port=2000", "-no-tray", "--wait-for-lock",
                      "1m30s", "rest", "-no-tray=false"});
  ASSERT_TRUE(p.status) << p.status.error().Text();
  EXPECT_EQ(p.s, "127.0.0.1:53");
  EXPECT_EQ(p.n, 2000);
  EXPECT_TRUE(p.b);
  EXPECT_EQ(p.d, 90s);
  // Parsing stops at the first non-option; what follows is left over untouched.
  EXPECT_EQ(p.rest, (std::vector<std::string>{"rest", "-no-tray=false"}));

  EXPECT_FALSE(ParseArgs({"--no-tray=false"}).b);
  EXPECT_TRUE(ParseArgs({"--no-tray=1"}).b);
  EXPECT_EQ(ParseArgs({"-listen", "-x"}).s, "-x");  // a valued option takes the next word
  EXPECT_EQ(ParseArgs({"-listen="}).s, "");
  // "--" is consumed as the end marker, whereas a lone "-" is itself the first leftover word.
  EXPECT_EQ(ParseArgs({"--", "-no-tray"}).rest, std::vector<std::string>{"-no-tray"});
  EXPECT_EQ(ParseArgs({"-", "x"}).rest, (std::vector<std::string>{"-", "x"}));
  EXPECT_EQ(ParseArgs({"-api-port", "0x10"}).n, 16);
  EXPECT_EQ(ParseArgs({"-api-port", "-5"}).n, -5);
}

TEST(FlagSetTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Twenty nines exceed even an unsigned 64-bit integer, so they report a range error, not a parse
  // error. "10" fails as a duration because it has no unit.
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-api-port"}, "flag needs an argument: -api-port"},
      {{"-api-port", "abc"}, "invalid value \"abc\" for flag -api-port: parse error"},
      {{"-api-port", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -api-port: value out of range"},
      {{"-no-tray=maybe"}, "invalid boolean value \"maybe\" for -no-tray: parse error"},
      {{"-wait-for-lock", "10"}, "invalid value \"10\" for flag -wait-for-lock: parse error"},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    ASSERT_FALSE(p.status) << c.args[0];
    EXPECT_EQ(p.status.error().Text(), c.message);
    EXPECT_FALSE(p.status.error().Is(ErrHelp()));
    // The error and then the usage listing are printed.
    EXPECT_TRUE(p.output.starts_with(std::string(c.message) + "\nUsage of T:\n")) << p.output;
  }
}

TEST(FlagSetTest, HelpPrintsUsage) {
  // ParseArgs registers neither "h" nor "help", so all four spellings reach the built-in help
  // branch.
  for (const char* h : {"-h", "--help", "-help", "--h"}) {
    auto p = ParseArgs({h});
    ASSERT_FALSE(p.status);
    EXPECT_TRUE(p.status.error().Is(ErrHelp()));
    EXPECT_NE(p.output.find("  -api-port int\n    \tport\n"), std::string::npos) << p.output;
    // A switch is listed without a type word, and its false default adds no "(default ...)" text.
    EXPECT_NE(p.output.find("  -no-tray\n    \ttepsi\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace movra::cmd
