/*
 * Runs real child processes through execRunner and checks output, error text and wrapped cause.
 * Most scripts go through the system's shell, with a separate table for cmd and sh because their
 * quoting and line ends differ. The rest covers a program that does not exist, contexts that end,
 * and large output on both streams.
 */
#include "winnet/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/path.h"

namespace movra::winnet {
namespace {

using ::testing::StartsWith;

bool OnWindows() { return path::NativeStyle() == path::Style::kWindows; }

// A command of the system's shell.
struct Shell {
  std::string name;
  // The shell's name picks its flag, and the script stays one argument, so the shell alone splits
  // it.
  std::vector<std::string> Args(const std::string& script) const {
    return name == "cmd" ? std::vector<std::string>{"/c", script}
                         : std::vector<std::string>{"-c", script};
  }
};
Shell SystemShell() { return Shell{OnWindows() ? "cmd" : "sh"}; }

struct ScriptCase {
  std::string script;
  std::string want_output;
  std::string want_error;  // empty: success
};

// Expected outputs are written with "\n"; cmd ends its lines with "\r\n".
std::string Lines(std::string s) {
  if (!OnWindows()) {
    return s;
  }
  std::string out;
  for (const char c : s) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

// Scripts for the system's shell and what they give.
std::vector<ScriptCase> ScriptCases() {
  if (OnWindows()) {
    // cmd's echo swallows one space after the command, so three spaces in the script leave two in
    // the output. The error detail is trimmed, the output is not.
    return {
        {"echo ok", Lines("ok\n"), ""},
        {"echo   missing setting& exit /b 1", Lines("  missing setting\n"),
         "cmd başarısız (exit status 1): missing setting"},
        {"echo out& echo  bad  1>&2& exit /b 2", Lines("out\n"),
         "cmd başarısız (exit status 2): bad"},
        {"exit /b 3", "", "cmd başarısız: exit status 3"},
    };
  }
  // The first case has a byte that is not valid UTF-8 and a "\r\n", both of which must arrive
  // unchanged. Later ones take the detail from standard output when standard error is blank, leave
  // it out when both are blank, and let the shell end itself by a signal.
  return {
      {"printf 'ok\\n\\377\\r\\n'", "ok\n\xff\r\n", ""},
      {"printf '  eksik ayar\\n\\n'; exit 1", "  eksik ayar\n\n",
       "sh başarısız (exit status 1): eksik ayar"},
      {"echo out; echo '  hatalı  ' >&2; exit 2", "out\n", "sh başarısız (exit status 2): hatalı"},
      {"exit 3", "", "sh başarısız: exit status 3"},
      {"echo '   '; echo ' ' >&2; exit 4", "   \n", "sh başarısız: exit status 4"},
      {"kill -TERM $$", "", "sh başarısız: signal: terminated"},
  };
}

TEST(ExecRunnerTest, OutcomeAndErrorText) {
  const Shell sh = SystemShell();
  const std::vector<ScriptCase> cases = ScriptCases();
  execRunner runner;
  for (const ScriptCase& c : cases) {
    // Names the script in a failure message, since all cases share the same checks.
    SCOPED_TRACE(c.script);
    const RunResult r = runner.Run(Context::Background(), sh.name, sh.Args(c.script));
    EXPECT_EQ(r.output, c.want_output);
    EXPECT_EQ(r.error ? r.error->Text() : "", c.want_error);
  }
}

TEST(ExecRunnerTest, BareFailureWrapsTheRunError) {
  const Shell sh = SystemShell();
  const RunResult r = execRunner().Run(Context::Background(), sh.name,
                                       sh.Args(OnWindows() ? "exit /b 5" : "exit 5"));
  ASSERT_TRUE(r.error.has_value());
  // Asserted first because the next line dereferences the cause.
  ASSERT_NE(r.error->Cause(), nullptr);
  EXPECT_EQ(r.error->Cause()->Text(), "exit status 5");
}

TEST(ExecRunnerTest, MissingProgramGivesTheStartFailure) {
  const RunResult r = execRunner().Run(Context::Background(), "movra-no-such-program", {"x"});
  EXPECT_EQ(r.output, "");
  ASSERT_TRUE(r.error.has_value());
  // Only the start is compared; what follows "not found in" is left open.
  EXPECT_THAT(r.error->Text(),
              StartsWith("movra-no-such-program başarısız: exec: \"movra-no-such-program\": "
                         "executable file not found in "));
}

TEST(ExecRunnerTest, EndedContextKillsAndNamesTheContextError) {
  // The program is started directly, without a shell, and would run for about 30 seconds if
  // nothing stopped it.
  const std::string name = OnWindows() ? "ping" : "sleep";
  const std::vector<std::string> args = OnWindows()
                                            ? std::vector<std::string>{"-n", "30", "127.0.0.1"}
                                            : std::vector<std::string>{"30"};
  execRunner runner;
  {
    // The 200 ms deadline passes while the program runs, so this covers the kill. The 20 second
    // limit below leaves slow machines ample room.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = runner.Run(ctx, name, args);
    // Killed, not waited for: well below the program's own 30 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->Text(), name + ": context deadline exceeded");
    EXPECT_TRUE(r.error->Is(ErrDeadlineExceeded()));
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled before Run is called, so the context's error must be reported whatever becomes of
    // the program.
    cancel();
    const RunResult r = runner.Run(ctx, name, args);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->Text(), name + ": context canceled");
    EXPECT_TRUE(r.error->Is(ErrCanceled()));
  }
}

TEST(ExecRunnerTest, LargeOutputArrivesWhole) {
  if (OnWindows()) {
    GTEST_SKIP() << "covered by the platform's process tests";
  }
  // 5 << 20 is 5,242,880 bytes per stream, far more than a pipe usually holds. A runner that read
  // standard output to its end before touching standard error would hang, as the script would
  // block on the second write.
  constexpr size_t kSize = 5 << 20;
  const std::string script = "head -c " + std::to_string(kSize) + " /dev/zero; head -c " +
                             std::to_string(kSize) + " /dev/zero >&2; exit 1";
  const RunResult r = execRunner().Run(Context::Background(), "sh", {"-c", script});
  EXPECT_EQ(r.output.size(), kSize);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
  EXPECT_TRUE(r.output == std::string(kSize, '\0'));
  ASSERT_TRUE(r.error.has_value());
  // Standard error is all NUL bytes, which are no white space: it is the detail.
  EXPECT_THAT(r.error->Text(), StartsWith("sh başarısız (exit status 1): "));
  // The length shows that the detail was neither trimmed nor shortened: prefix plus kSize bytes.
  EXPECT_EQ(r.error->Text().size(), std::string("sh başarısız (exit status 1): ").size() + kSize);
}

}  // namespace
}  // namespace movra::winnet
