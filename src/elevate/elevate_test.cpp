/*
 * Tests the relaunch helpers by comparing exact strings and argument lists. The command line,
 * quoting and ShellExecute outcome are checked with plain values, and the pkexec route runs
 * against a fake environment and a fake launcher that records what it was given, so no elevated
 * process is started.
 */
#include "elevate/elevate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace movra::elevate {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RelaunchCommandLineTest, Table) {
  struct Case {
    std::string dir;
    Duration wait;
    std::vector<std::string> extra;
    std::string want;
  };
  // The rows cover a directory with spaces, an empty extra argument that must survive as "", a
  // zero wait that becomes 10s, and waits whose text has mixed or fractional units. In the last
  // row the directory ends in a backslash, which has to be doubled: a single one would escape the
  // closing quote and swallow the next argument.
  const std::vector<Case> cases = {
      {R"(C:\Users\A B\AppData\Local\MovraDNS)",
       seconds(10),
       {},
       R"(--wait-for-lock 10s --data-dir "C:\Users\A B\AppData\Local\MovraDNS")"},
      {R"(C:\Data)", seconds(10), {""}, R"(--wait-for-lock 10s --data-dir C:\Data "")"},
      {R"(C:\Data)",
       Duration(0),
       {"--minimized"},
       R"(--wait-for-lock 10s --data-dir C:\Data --minimized)"},
      {R"(C:\Data)", seconds(90), {}, R"(--wait-for-lock 1m30s --data-dir C:\Data)"},
      {R"(C:\Data)", milliseconds(1500), {}, R"(--wait-for-lock 1.5s --data-dir C:\Data)"},
      {R"(C:\A B\)",
       seconds(10),
       {R"(say "hi")"},
       R"(--wait-for-lock 10s --data-dir "C:\A B\\" "say \"hi\"")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(relaunchCommandLine(c.dir, c.wait, c.extra), c.want);
  }
}

TEST(QuoteWindowsArgTest, Table) {
  // Spaces, tabs and emptiness call for surrounding quotes; a quote character alone only gets a
  // backslash. Backslashes count as special just before a quote: in a\"b the one backslash is
  // doubled and another escapes the quote, giving three, while those inside C:\dir\x.exe stay
  // single.
  const std::map<std::string, std::string> cases = {
      {"", R"("")"},
      {"plain", "plain"},
      {R"(C:\dir\x.exe)", R"(C:\dir\x.exe)"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(platform::QuoteWindowsArg(in), want) << in;
  }
}

// Both calls go to the platform's real RelaunchArgs, which is harmless here because the blank path
// is rejected before anything is launched.
TEST(RelaunchTest, BlankPathsFailFirst) {
  EXPECT_EQ(RelaunchArgs("  ", "C:\\Data", {}).error().Text(),
            "çalıştırılabilir dosya yolu belirlenemedi");
  EXPECT_EQ(Relaunch("C:\\MovraDNS.exe", " \t ").error().Text(), "veri dizini belirlenemedi");
}

TEST(ShellOutcomeTest, Table) {
  EXPECT_TRUE(shellOutcome(42, 0, ""));
  // A leftover error value must not turn a successful code into a failure.
  EXPECT_TRUE(shellOutcome(42, 5, "x"));
  const Status cancelled = shellOutcome(5, 1223, "The operation was canceled by the user.");
  ASSERT_FALSE(cancelled);
  // Is checks the identity callers rely on, apart from the message text compared next.
  EXPECT_TRUE(cancelled.error().Is(ErrCancelled()));
  EXPECT_EQ(cancelled.error().Text(), "yönetici izni iptal edildi");
  EXPECT_EQ(shellOutcome(2, 2, "The system cannot find the file specified.").error().Text(),
            "yönetici olarak yeniden başlatılamadı: The system cannot find the file specified.");
  // With no last error there is no system text to show, so the message carries the code itself.
  EXPECT_EQ(shellOutcome(31, 0, "").error().Text(),
            "yönetici olarak yeniden başlatılamadı (ShellExecute kodu 31)");
}

TEST(PkexecTest, CarriesTheDesktopAndTheParameters) {
  // PATH is set but not among the forwarded variables, and LANG is forwarded only when non-empty,
  // so neither may appear in the arguments. std::less<> lets find take a string_view without
  // building a string.
  const std::map<std::string, std::string, std::less<>> env = {
      {"DISPLAY", ":0"}, {"XAUTHORITY", "/home/a/.Xauthority"}, {"PATH", "/bin"}, {"LANG", ""}};
  const Getenv getenv = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  std::string program;
  std::vector<std::string> args;
  int launches = 0;
  const Launcher launch = [&](const std::string& p, const std::vector<std::string>& a) {
    ++launches;
    program = p;
    args = a;
    return Ok();
  };

  // The spaces around the executable path must be trimmed, while the one inside "data dir" must
  // remain.
  ASSERT_TRUE(relaunchWithPkexec("/usr/bin/pkexec", launch, " /opt/MovraDNS/movradns ",
                                 "/home/a/data dir", {"--minimized"}, getenv));
  EXPECT_EQ(program, "/usr/bin/pkexec");
  EXPECT_THAT(args,
              testing::ElementsAre("/usr/bin/env", "DISPLAY=:0", "XAUTHORITY=/home/a/.Xauthority",
                                   "/opt/MovraDNS/movradns", "--wait-for-lock", "10s", "--data-dir",
                                   "/home/a/data dir", "--minimized"));

  // Without pkexec, or with blank paths, nothing is started.
  EXPECT_THAT(relaunchWithPkexec(std::nullopt, launch, "/x", "/d", {}, getenv).error().Text(),
              testing::HasSubstr("pkexec bulunamadı"));
  EXPECT_EQ(relaunchWithPkexec("/usr/bin/pkexec", launch, "/x", " ", {}, getenv).error().Text(),
            "veri dizini belirlenemedi");
  // Still one, from the first call: the two failing calls above never reached the launcher.
  EXPECT_EQ(launches, 1);

  const Launcher failing = [](const std::string&, const std::vector<std::string>&) {
    return Status(Fail("start /usr/bin/pkexec: Permission denied"));
  };
  EXPECT_EQ(relaunchWithPkexec("/usr/bin/pkexec", failing, "/x", "/d", {}, getenv).error().Text(),
            "yönetici olarak yeniden başlatılamadı: start /usr/bin/pkexec: Permission denied");
}

}  // namespace
}  // namespace movra::elevate
