/*
 * Tests RunProcess against a helper program that sits beside the test binary and echoes, writes,
 * floods or sleeps on request. They cover exact arguments and output, exit states, start failures,
 * ending by context and parallel runs. Several finish by looking through /proc for child
 * processes, which shows whether a started program was left running or not waited for.
 */
#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace movra::platform {
namespace {

using ::testing::StartsWith;

bool OnWindows() { return path::NativeStyle() == path::Style::kWindows; }

// The helper is found relative to the test binary, so the working directory doesn't matter.
std::string Helper() {
  auto exe = ExecutablePath();
  EXPECT_TRUE(exe.has_value());
  return path::Join(path::Dir(exe.value_or("")), MOVRA_PROCESS_HELPER);
}

// The 23 letters start at "b" for stream 1 and at "c" for stream 2, so swapped streams differ from
// the first byte. As 23 divides no power of two, a lost block shows too: dropping 4096 bytes
// shifts the letters by 2.
std::string SpewExpected(size_t n, int stream) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(static_cast<char>('a' + (i + static_cast<size_t>(stream)) % 23));
  }
  return s;
}

// The processes whose parent is this one, read from /proc; nullopt where there is no /proc.
std::optional<std::vector<int>> Children() {
  std::error_code ec;
  if (!std::filesystem::exists("/proc/self/stat", ec)) {
    return std::nullopt;
  }
  const std::string self = std::to_string(CurrentProcessId());
  std::vector<int> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    // Entries that are not processes, and processes that ended since the listing, give no line.
    if (!std::getline(in, line)) {
      continue;
    }
    // pid (comm) state ppid ...; comm may hold blanks and parentheses.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    // Reading starts after the last parenthesis: "12 (a) b) S 7" leaves "S 7", so the parent is 7.
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    std::string ppid;
    rest >> state >> ppid;
    if (ppid == self) {
      // stoi stops at the first blank, which leaves the pid at the start of the line.
      children.push_back(std::stoi(line));
    }
  }
  return children;
}

// A program that ended but was not waited for still has its /proc entry and is found as well. Any
// child of the test process counts, so call this only when every run has returned. Without /proc
// nothing is checked.
void ExpectNoChildren() {
  if (auto children = Children()) {
    EXPECT_THAT(*children, ::testing::IsEmpty()) << "children left behind";
  }
}

TEST(RunProcessTest, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "plain",         "",       " ",         "two words", "tab\there", "new\nline",
      "quote\"inside", "\"",     "\\",        "a\\b",      "trail\\",   "trail\\\\",
      "bs\\\"quote",   "\\\\\"", "ünïcödé ş", "%PATH%",    "a&b|c<d>",  "{x}",
  };
  // The first argument picks the helper's action; the rest are the texts under test.
  std::vector<std::string> call = {"echo-args"};
  call.insert(call.end(), args.begin(), args.end());
  auto r = RunProcess(Context::Background(), Helper(), call);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE(r->exit_error.has_value());
  std::vector<std::string> got;
  std::string_view rest = r->stdout_data;
  // Each echoed argument ends with a NUL, the one byte an argument can't contain, so empty texts
  // and newlines remain distinguishable.
  for (size_t nul = rest.find('\0'); nul != std::string_view::npos; nul = rest.find('\0')) {
    got.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  // Anything left here would be an argument without its closing NUL.
  EXPECT_EQ(rest, "");
  EXPECT_EQ(got, args);
}

TEST(RunProcessTest, ExitCodeAndStreamsApart) {
  struct Case {
    std::string out, err, code;
    std::optional<std::string> exit_error;
  };
  // The line ends and control bytes would reveal any text conversion of the streams.
  const std::vector<Case> cases = {
      {"çıktı\r\n", "", "0", std::nullopt},
      {"", "hata\n", "3", "exit status 3"},
      {"\x01\x7f bytes", "\x01", "1", "exit status 1"},
  };
  for (const Case& c : cases) {
    auto r = RunProcess(Context::Background(), Helper(), {"write", c.out, c.err, c.code});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->stdout_data, c.out);
    EXPECT_EQ(r->stderr_data, c.err);
    EXPECT_EQ(r->exit_code, std::stoi(c.code));
    EXPECT_EQ(r->exit_error.has_value(), c.exit_error.has_value());
    if (r->exit_error && c.exit_error) {
      EXPECT_EQ(r->exit_error->Text(), *c.exit_error);
    }
  }
  ExpectNoChildren();
}

TEST(RunProcessTest, LargeOutputOnBothStreamsArrivesWhole) {
  // 6291456 bytes for each stream, far more than a pipe holds: reading one stream to its end
  // before the other would leave both programs stuck.
  constexpr size_t kSize = 6 << 20;
  auto r = RunProcess(Context::Background(), Helper(), {"spew", std::to_string(kSize)});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE(r->exit_error.has_value());
  ASSERT_EQ(r->stdout_data.size(), kSize);
  ASSERT_EQ(r->stderr_data.size(), kSize);
  // Compared as a bool so that a mismatch doesn't print megabytes.
  EXPECT_TRUE(r->stdout_data == SpewExpected(kSize, 1));
  EXPECT_TRUE(r->stderr_data == SpewExpected(kSize, 2));
}

TEST(RunProcessTest, StartFailures) {
  auto missing = RunProcess(Context::Background(), "movra-no-such-program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(),
              StartsWith("exec: \"movra-no-such-program\": executable file not found in "));

  // With a directory part there is no search, and the reason is the system's own, so only the
  // prefix is fixed.
  auto no_file = RunProcess(Context::Background(),
                            path::Join(path::Dir(Helper()), "movra-no-such-program"), {});
  ASSERT_FALSE(no_file.has_value());
  EXPECT_THAT(no_file.error().Text(), StartsWith("exec: \""));

  // A context that ended before the start is an error, unlike one that ends during the run, which
  // still yields an output.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto ended = RunProcess(ctx, Helper(), {"write", "x", "", "0"});
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().Is(ErrCanceled()));
  ExpectNoChildren();
}

TEST(RunProcessTest, EndedContextKillsTheProgramAndWhatItStarted) {
  // A shell that leaves a second program holding the output pipes: both must go.
  const std::string helper = Helper();
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands =
      OnWindows()
          ? std::vector<std::pair<
                std::string,
                std::vector<std::string>>>{{helper, {"sleep", "30000"}},
                                           {"cmd",
                                            {"/c",
                                             Sprintf("start /b %s sleep 30000 & %s sleep 30000",
                                                     helper, helper)}}}
          : std::vector<std::pair<std::string, std::vector<std::string>>>{
                {helper, {"sleep", "30000"}}, {"sh", {"-c", "echo started; sleep 30 & sleep 30"}}};
  for (const auto& [name, args] : commands) {
    // The shell's sleeps last 30 seconds, so a run that waited for a surviving pipe holder would
    // miss the 20 second limit below.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    auto r = RunProcess(ctx, name, args);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(r->exit_error.has_value()) << name;
    EXPECT_TRUE(ctx.Done());
    EXPECT_LT(took, std::chrono::seconds(20)) << name;
    if (!OnWindows()) {
      EXPECT_EQ(r->exit_error->Text(), "signal: killed");
    }
  }
  ExpectNoChildren();
}

TEST(RunProcessTest, ConcurrentRunsKeepTheirOwnOutput) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  std::vector<std::string> outs(kThreads);
  {
    // The threads are joined at the end of this block, so outs is read only after the last write.
    // Each thread touches just its own element, which is why no lock is needed.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The helper path is worked out while the capture is made, on the test's own thread, not
      // inside the new one.
      threads.emplace_back([&outs, i, helper = Helper()] {
        for (int round = 0; round < kRounds; ++round) {
          auto r = RunProcess(Context::Background(), helper,
                              {"write", "out" + std::to_string(i), "", std::to_string(i)});
          // A failed run or a foreign exit code adds nothing and shows up below as missing text:
          // thread 2 must end with "out2out2out2".
          if (r.has_value() && r->exit_code == i) {
            outs[static_cast<size_t>(i)] += r->stdout_data;
          }
        }
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    std::string want;
    for (int round = 0; round < kRounds; ++round) {
      want += "out" + std::to_string(i);
    }
    EXPECT_EQ(outs[static_cast<size_t>(i)], want);
  }
  ExpectNoChildren();
}

}  // namespace
}  // namespace movra::platform
