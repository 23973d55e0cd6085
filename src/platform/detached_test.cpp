/*
 * Starts real programs in the background and checks what their exit callback reports. One test
 * runs a helper program and the system shell through a function that blocks until the callback has
 * delivered a code; the other checks that a program that can't start gives an exact error and no
 * callback. Expected texts and shell commands differ by system.
 */
#include "platform/detached.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace movra::platform {
namespace {

bool OnWindows() { return path::NativeStyle() == path::Style::kWindows; }

// The helper program must lie in the same folder as the test executable.
std::string Helper() {
  auto exe = ExecutablePath();
  EXPECT_TRUE(exe.has_value());
  return path::Join(path::Dir(exe.value_or("")), MOVRA_PROCESS_HELPER);
}

// Starts the program and waits for the reaper to report its exit code.
int64_t SpawnAndWait(const std::string& program, const std::vector<std::string>& args) {
  // std::function needs a copyable callable and a promise can only be moved, so the lambda holds
  // it through a shared pointer.
  auto exited = std::make_shared<std::promise<int64_t>>();
  std::future<int64_t> code = exited->get_future();
  const Status started =
      SpawnDetached(program, args, [exited](int64_t c) { exited->set_value(c); });
  EXPECT_TRUE(started) << started.error().Text();
  if (!started) {
    // Without a started program the callback doesn't run and the future would block forever. No
    // case expects -100, so the comparison fails too.
    return -100;
  }
  return code.get();
}

struct ExitCase {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  int64_t code;
};

TEST(SpawnDetachedTest, ReapsTheProgramAndReportsHowItEnded) {
  // The helper's "write" mode exits with its fourth argument only when it got exactly four,
  // so the code also shows that arguments with blanks and quotes arrived unsplit.
  std::vector<ExitCase> cases = {
      {"exit code", Helper(), {"write", "", "", "7"}, 7},
      {"arguments intact", Helper(), {"write", "two words", "a \"quoted\" \\ text", "5"}, 5},
  };
  if (OnWindows()) {
    cases.push_back({"bare name on the search path", "cmd", {"/c", "exit 3"}, 3});
  } else {
    cases.push_back({"bare name on the search path", "sh", {"-c", "exit 3"}, 3});
    // The shell kills itself; having no exit code of its own, it is reported as -1.
    cases.push_back({"ended by a signal", "sh", {"-c", "kill -KILL $$"}, -1});
    // Session leader: its session id (field 6 of /proc/PID/stat) is its own process id.
    cases.push_back({"session of its own",
                     "sh",
                     {"-c", "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] || exit 9"},
                     0});
  }
  for (const ExitCase& c : cases) {
    EXPECT_EQ(SpawnAndWait(c.program, c.args), c.code) << c.name;
  }
}

TEST(SpawnDetachedTest, StartFailuresAreReturned) {
  // The folder in this path doesn't exist. As the name has a directory part, the error gives the
  // system's reason instead of mentioning the search path.
  const std::string missing_dir = path::Join(Helper() + "-missing", "prog");
  struct Case {
    const char* name;
    std::string program;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not on the search path", "movra-no-such-program",
       OnWindows() ? "exec: \"movra-no-such-program\": executable file not found in %PATH%"
                   : "exec: \"movra-no-such-program\": executable file not found in $PATH"},
      {"no such file", missing_dir,
       Sprintf("exec: %q: %s", missing_dir,
               OnWindows() ? "file does not exist" : "No such file or directory")},
      {"empty name", "", "exec: no command"},
  };
  for (const Case& c : cases) {
    // Set by the callback, so it must still be false after the failed start.
    bool called = false;
    const Status st = SpawnDetached(c.program, {}, [&called](int64_t) { called = true; });
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.error) << c.name;
    EXPECT_FALSE(called) << c.name;
  }
}

}  // namespace
}  // namespace movra::platform
