/*
 * Checks the command line, the path check, the scheduled-task decisions, the registry cleanup and
 * the XDG entry. The task tests don't start schtasks.exe: RecordingRunner stores each call and
 * replies from a queue, so both the arguments and the order of commands can be compared. The XDG
 * test writes real files below a temporary folder, and the registry test calls the real platform
 * function.
 */
#include "autostart/autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/path.h"
#include "testutil/temp_dir.h"

namespace movra::autostart {
namespace {

using testing::ElementsAre;

// Records every command and answers from a script (success once the script runs out).
class RecordingRunner final : public winnet::Runner {
 public:
  struct Call {
    std::string name;
    std::vector<std::string> args;
  };
  // Takes one answer per call from the front of the queue. An empty queue yields a default
  // RunResult, which has no error and so reads as success.
  winnet::RunResult Run(const Context& /*ctx*/, std::string_view name,
                        const std::vector<std::string>& args) override {
    calls.push_back(Call{std::string(name), args});
    if (answers.empty()) {
      return {};
    }
    winnet::RunResult r = answers.front();
    answers.pop_front();
    return r;
  }
  std::vector<Call> calls;
  std::deque<winnet::RunResult> answers;
};

// The first field stays empty since the code under test looks only at error.
winnet::RunResult Failed(std::string text) { return winnet::RunResult{"", Error(std::move(text))}; }

TEST(CommandTest, Table) {
  EXPECT_EQ(Command(R"(C:\Program Files\MovraDNS\MovraDNS.exe)", {"--minimized"}),
            R"("C:\Program Files\MovraDNS\MovraDNS.exe" --minimized)");
  EXPECT_EQ(Command(R"(C:\MovraDNS\MovraDNS.exe)", {"--minimized"}),
            R"(C:\MovraDNS\MovraDNS.exe --minimized)");
  // Arguments go in as they are: one with a space becomes two when the task runs.
  EXPECT_EQ(Command(R"(C:\M.exe)", {"--data-dir", R"(C:\A B)"}), R"(C:\M.exe --data-dir C:\A B)");
  // An empty path still becomes a quoted pair, so the command line keeps its first item.
  EXPECT_EQ(Command("", {}), R"("")");
}

TEST(ValidateExePathTest, Table) {
  EXPECT_EQ(validateExePath(" ").error().Text(), "çalıştırılabilir dosya yolu boş olamaz");
  EXPECT_EQ(validateExePath("MovraDNS.exe").error().Text(),
            R"(geçersiz çalıştırılabilir dosya yolu: "MovraDNS.exe")");
  // Paths are judged as text alone; the files needn't exist.
  EXPECT_TRUE(validateExePath(R"(C:\MovraDNS.exe)"));
  EXPECT_TRUE(validateExePath("./movradns"));
}

TEST(EnableWithTest, CreatesTheTask) {
  RecordingRunner run;
  ASSERT_TRUE(enableWith(Context::Background(), run, true,
                         R"(C:\Program Files\MovraDNS\MovraDNS.exe)", {"--minimized"}));
  // Creating takes one command, with no query before it.
  ASSERT_EQ(run.calls.size(), 1u);
  EXPECT_EQ(run.calls[0].name, "schtasks.exe");
  EXPECT_THAT(run.calls[0].args,
              ElementsAre("/Create", "/TN", "MovraDNS", "/TR",
                          R"("C:\Program Files\MovraDNS\MovraDNS.exe" --minimized)", "/SC",
                          "ONLOGON", "/RL", "HIGHEST", "/F"));
}

TEST(EnableWithTest, Failures) {
  RecordingRunner run;
  const Status not_elevated = enableWith(Context::Background(), run, false, R"(C:\M.exe)", {});
  ASSERT_FALSE(not_elevated);
  EXPECT_TRUE(not_elevated.error().Is(ErrNeedsElevation()));
  // The elevation check comes before the first command, so nothing was run.
  EXPECT_TRUE(run.calls.empty());

  // The expected message is the fixed prefix followed by this text, carried over by %w.
  run.answers.push_back(Failed("schtasks.exe başarısız (exit status 1): ERROR: Access is denied."));
  const Status failed = enableWith(Context::Background(), run, true, R"(C:\M.exe)", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "zamanlanmış görev oluşturulamadı: schtasks.exe başarısız (exit status 1): ERROR: "
            "Access is denied.");
}

TEST(DisableWithTest, Table) {
  using Args = std::vector<std::string>;
  const Args query = {"/Query", "/TN", "MovraDNS"};
  const Args del = {"/Delete", "/TN", "MovraDNS", "/F"};
  struct Case {
    const char* name;
    bool elevated;
    // Used up in order: the first answers the query, the second the delete.
    std::vector<winnet::RunResult> answers;
    std::vector<Args> want_calls;
    const char* want_error;  // empty: success
  };
  // In the two failing deletes elevation decides which error comes out: the fixed rights message,
  // which drops "denied", or the prefix followed by the runner's text.
  const std::vector<Case> cases = {
      {"no task, not elevated",
       false,
       {Failed("schtasks.exe başarısız: exit status 1")},
       {query},
       ""},
      {"task deleted", true, {{}, {}}, {query, del}, ""},
      {"delete refused, not elevated",
       false,
       {{}, Failed("denied")},
       {query, del},
       "otomatik başlatma için yönetici izni gerekir"},
      {"delete failed, elevated",
       true,
       {{}, Failed("schtasks.exe başarısız (exit status 1): ERROR: busy")},
       {query, del},
       "zamanlanmış görev silinemedi: schtasks.exe başarısız (exit status 1): ERROR: busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner run;
    run.answers.assign(c.answers.begin(), c.answers.end());
    const Status s = disableWith(Context::Background(), run, c.elevated);
    std::vector<Args> calls;
    for (const auto& call : run.calls) {
      EXPECT_EQ(call.name, "schtasks.exe");
      calls.push_back(call.args);
    }
    // Compares number and order too: a delete after a failed query would show up here.
    EXPECT_EQ(calls, c.want_calls);
    // want_error is a C string, so an empty one is told by its first character.
    if (*c.want_error == '\0') {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.want_error);
    }
  }
}

TEST(LegacyRegistryTest, MissingValueIsSuccess) {
  // Run twice: whatever the first call found, the value is gone for the second.
  EXPECT_TRUE(disableLegacyRegistry());
  EXPECT_TRUE(disableLegacyRegistry());
}

class XdgTest : public testutil::TempDirTest {};

TEST_F(XdgTest, EnableWritesTheEntryDisableRemovesIt) {
  const std::string config = In("config");
  // The space in the path forces the quotes expected in the Exec line; the argument without one
  // stays bare.
  ASSERT_TRUE(enableXdg(config, "/opt/Movra DNS/movradns", {"--minimized"}));
  const std::string entry = xdgEntryPath(config);
  EXPECT_EQ(entry, path::Join(config, "autostart/movradns.desktop"));
  std::stringstream text;
  {
    std::ifstream in(path::ToFs(entry));  // closed before the removal below (Windows)
    text << in.rdbuf();
  }
  // The newlines on both sides pin a whole line, not a part of one.
  EXPECT_THAT(text.str(), testing::HasSubstr("\nExec=\"/opt/Movra DNS/movradns\" --minimized\n"));
  EXPECT_THAT(text.str(), testing::HasSubstr("\nName=MovraDNS\n"));
  // A single name in the listing also shows that no temporary file is left beside the entry.
  EXPECT_THAT(List(path::Join(config, "autostart")), ElementsAre("movradns.desktop"));

  ASSERT_TRUE(disableXdg(config));
  EXPECT_THAT(List(path::Join(config, "autostart")), testing::IsEmpty());
  // Nothing to remove is success.
  EXPECT_TRUE(disableXdg(config));
  // A bare name fails the path check before anything is written.
  EXPECT_EQ(enableXdg(config, "movradns", {}).error().Text(),
            R"(geçersiz çalıştırılabilir dosya yolu: "movradns")");
}

}  // namespace
}  // namespace movra::autostart
