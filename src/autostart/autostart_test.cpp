#include "autostart/autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/path.h"
#include "platform/platform.h"
#include "platform/shell.h"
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

// Parses the definition with a real XML parser and lists it in document order: "path" for an
// element with children, "path=text" for a leaf, "path@name=value" for an attribute.
std::vector<std::string> Outline(const std::string& xml) {
  namespace pt = boost::property_tree;
  pt::ptree tree;
  std::istringstream in(xml);
  try {
    pt::read_xml(in, tree);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not well-formed: " << e.what();
    return {};
  }
  std::vector<std::string> out;
  const auto walk = [&out](const auto& self, const pt::ptree& node,
                           const std::string& path) -> void {
    bool leaf = true;
    for (const auto& [name, child] : node) {
      if (name == "<xmlattr>") {
        for (const auto& [attr, value] : child) {
          out.push_back(path);
          out.back().append("@").append(attr).append("=").append(value.data());
        }
      } else if (name != "<xmlcomment>") {
        leaf = false;
      }
    }
    if (leaf) {
      out.push_back(path + "=" + node.data());
      return;
    }
    for (const auto& [name, child] : node) {
      if (name != "<xmlattr>" && name != "<xmlcomment>") {
        std::string child_path = path;
        if (!child_path.empty()) {
          child_path.append("/");
        }
        self(self, child, child_path.append(name));
      }
    }
  };
  for (const auto& [name, child] : tree) {
    walk(walk, child, name);
  }
  return out;
}

// Element names and order as Task Scheduler's schema (version 1.2) has them; the sequences
// (trigger: Enabled before UserId; Exec: Command before Arguments) must keep this order.
TEST(TaskXmlTest, FollowsTheTaskSchedulerSchema) {
  const std::string xml =
      TaskXml("PC\\ayşe", R"(C:\Program Files\MovraDNS\MovraDNS.exe)", {"--minimized"});
  EXPECT_THAT(xml, testing::StartsWith("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"));
  EXPECT_THAT(
      Outline(xml),
      ElementsAre(
          "Task@version=1.2", "Task@xmlns=http://schemas.microsoft.com/windows/2004/02/mit/task",
          "Task/RegistrationInfo/Author=MovraDNS",
          "Task/RegistrationInfo/Description=MovraDNS'i oturum açılışında başlatır",
          "Task/Triggers/LogonTrigger/Enabled=true", "Task/Triggers/LogonTrigger/UserId=PC\\ayşe",
          "Task/Principals/Principal@id=Author", "Task/Principals/Principal/UserId=PC\\ayşe",
          "Task/Principals/Principal/LogonType=InteractiveToken",
          "Task/Principals/Principal/RunLevel=HighestAvailable",
          "Task/Settings/MultipleInstancesPolicy=IgnoreNew",
          "Task/Settings/DisallowStartIfOnBatteries=false",
          "Task/Settings/StopIfGoingOnBatteries=false", "Task/Settings/AllowHardTerminate=true",
          "Task/Settings/StartWhenAvailable=true", "Task/Settings/Enabled=true",
          "Task/Settings/ExecutionTimeLimit=PT0S", "Task/Settings/Priority=5",
          "Task/Actions@Context=Author",
          R"(Task/Actions/Exec/Command="C:\Program Files\MovraDNS\MovraDNS.exe")",
          "Task/Actions/Exec/Arguments=--minimized"));
  // Without arguments the element is left out (an empty one would be a blank argument list).
  EXPECT_THAT(Outline(TaskXml("PC\\u", R"(C:\M\MovraDNS.exe)", {})),
              testing::Not(testing::Contains(testing::StartsWith("Task/Actions/Exec/Arguments"))));
}

TEST(TaskXmlTest, EscapesMarkupInPathsArgumentsAndUser) {
  struct Case {
    const char* name;
    std::string user, exe;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"ampersand", "PC\\A&B", R"(C:\A&B\MovraDNS.exe)", {"--data-dir", R"(C:\R&D)"}},
      {"angle brackets", "PC\\<u>", R"(C:\<x>\MovraDNS.exe)", {"<a>"}},
      {"quotes", "PC\\o'neil", R"(C:\x"y\it's\MovraDNS.exe)", {"--name=\"q\""}},
      {"entity look-alike", "PC\\u", R"(C:\&amp;\MovraDNS.exe)", {"&lt;"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string xml = TaskXml(c.user, c.exe, c.args);
    const std::vector<std::string> outline = Outline(xml);
    EXPECT_THAT(outline, testing::Contains("Task/Triggers/LogonTrigger/UserId=" + c.user));
    EXPECT_THAT(outline,
                testing::Contains("Task/Actions/Exec/Command=" + platform::QuoteWindowsArg(c.exe)));
    std::string joined;
    for (const std::string& a : c.args) {
      joined += (joined.empty() ? "" : " ") + a;
    }
    EXPECT_THAT(outline, testing::Contains("Task/Actions/Exec/Arguments=" + joined));
  }
  EXPECT_EQ(XmlEscape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
}

TEST(Utf16LeWithBomTest, EncodesEveryPlane) {
  EXPECT_EQ(Utf16LeWithBom(""), std::string("\xFF\xFE", 2));
  EXPECT_EQ(Utf16LeWithBom("A"), std::string("\xFF\xFE"
                                             "A\0",
                                             4));
  // ş (U+015F) and a character outside the basic plane (U+1F600) as a surrogate pair.
  EXPECT_EQ(Utf16LeWithBom("ş\xF0\x9F\x98\x80"),
            std::string("\xFF\xFE\x5F\x01\x3D\xD8\x00\xDE", 8));
  // A stray byte becomes U+FFFD.
  EXPECT_EQ(Utf16LeWithBom("\x80"), std::string("\xFF\xFE\xFD\xFF", 4));
}

// A stand-in for the installed copy: Program Files\MovraDNS\MovraDNS.exe inside the test's folder.
class EnableWithTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    install_dir_ = In("Program Files/MovraDNS");
    std::filesystem::create_directories(path::ToFs(install_dir_));
    installed_ = path::Join(install_dir_, "MovraDNS.exe");
    std::ofstream(path::ToFs(installed_)) << "MZ";
    env_ = TaskEnv{.elevated = true, .user_id = "PC\\ayşe", .installed_exe = installed_};
  }
  std::string install_dir_;
  std::string installed_;
  TaskEnv env_;
};

std::string ReadAll(const std::string& file) {
  std::ifstream in(path::ToFs(file), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(EnableWithTest, RegistersTheDefinitionFromAFileRemovedAfterwards) {
  // The definition file exists only while schtasks runs: read it then.
  class CapturingRunner final : public winnet::Runner {
   public:
    winnet::RunResult Run(const Context& /*ctx*/, std::string_view name,
                          const std::vector<std::string>& args) override {
      names.emplace_back(name);
      given = args;
      if (args.size() == 6) {
        file_bytes = ReadAll(args[4]);
      }
      return {};
    }
    std::vector<std::string> names;
    std::vector<std::string> given;
    std::string file_bytes;
  } run;
  ASSERT_TRUE(enableWith(Context::Background(), run, env_, installed_, {"--minimized"}));
  EXPECT_THAT(run.names, ElementsAre("schtasks.exe"));
  ASSERT_EQ(run.given.size(), 6u);
  EXPECT_EQ(run.given[0], "/Create");
  EXPECT_EQ(run.given[1], "/TN");
  EXPECT_EQ(run.given[2], "MovraDNS");
  EXPECT_EQ(run.given[3], "/XML");
  EXPECT_EQ(run.given[5], "/F");
  // Beside the installed copy, where only administrators may write.
  EXPECT_EQ(path::Dir(run.given[4]), install_dir_);
  EXPECT_EQ(run.file_bytes, Utf16LeWithBom(TaskXml("PC\\ayşe", installed_, {"--minimized"})));
  EXPECT_THAT(List(install_dir_), ElementsAre("MovraDNS.exe"));
}

TEST_F(EnableWithTest, RefusesWhatCannotBeRegisteredSafely) {
  const std::string download = In("Downloads/MovraDNS.exe");
  std::filesystem::create_directories(path::ToFs(In("Downloads")));
  std::ofstream(path::ToFs(download)) << "MZ";
  struct Case {
    const char* name;
    bool elevated;
    std::string exe;
    std::string installed;
    std::string user;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"not elevated", false, installed_, installed_, "PC\\u",
       "otomatik başlatma için yönetici izni gerekir"},
      {"the downloaded copy", true, download, installed_, "PC\\u", ErrNotInstalled().Text()},
      {"nothing installed", true, download, In("Program Files/None/MovraDNS.exe"), "PC\\u",
       ErrNotInstalled().Text()},
      {"the installed path, missing", true, In("Program Files/None/MovraDNS.exe"),
       In("Program Files/None/MovraDNS.exe"), "PC\\u", ErrNotInstalled().Text()},
      {"no account", true, installed_, installed_, " ",
       "zamanlanmış görev oluşturulamadı: oturum kullanıcısı belirlenemedi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner run;
    const Status s =
        enableWith(Context::Background(), run,
                   TaskEnv{.elevated = c.elevated, .user_id = c.user, .installed_exe = c.installed},
                   c.exe, {"--minimized"});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.want_error);
    EXPECT_TRUE(run.calls.empty());
  }
  RecordingRunner run;
  EXPECT_TRUE(enableWith(Context::Background(), run,
                         TaskEnv{.elevated = false, .user_id = "", .installed_exe = ""}, installed_,
                         {})
                  .error()
                  .Is(ErrNeedsElevation()));
  EXPECT_THAT(ErrNotInstalled().Text(), testing::HasSubstr("Program Files"));
  EXPECT_THAT(ErrNotInstalled().Text(), testing::HasSubstr("\"Kur\""));
}

TEST_F(EnableWithTest, AFailedRegistrationLeavesNoFileBehind) {
  RecordingRunner run;
  run.answers.push_back(Failed("schtasks.exe başarısız (exit status 1): ERROR: Access is denied."));
  const Status failed = enableWith(Context::Background(), run, env_, installed_, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "zamanlanmış görev oluşturulamadı: schtasks.exe başarısız (exit status 1): ERROR: "
            "Access is denied.");
  EXPECT_THAT(List(install_dir_), ElementsAre("MovraDNS.exe"));
}

// The real runner against a schtasks that keeps what it was given.
TEST_F(EnableWithTest, AFakeSchtasksReceivesTheCommandLineAndTheFile) {
  if (path::NativeStyle() == path::Style::kWindows) {
    GTEST_SKIP() << "schtasks.exe is found in System32 before the search path";
  }
  const std::string bin = In("bin");
  std::filesystem::create_directories(path::ToFs(bin));
  const std::string fake = path::Join(bin, "schtasks.exe");
  std::ofstream(path::ToFs(fake)) << "#!/bin/sh\n"
                                     "printf '%s\\n' \"$@\" > '" +
                                         In("args.txt") +
                                         "'\n"
                                         "cp \"$5\" '" +
                                         In("task.xml") + "'\n";
  std::filesystem::permissions(path::ToFs(fake), std::filesystem::perms::owner_all);
  const std::optional<std::string> old_path = platform::Getenv("PATH");
  ASSERT_TRUE(platform::Setenv("PATH", bin + ":" + old_path.value_or("")));
  winnet::execRunner run;
  const Status s = enableWith(Context::Background(), run, env_, installed_, {"--minimized"});
  ASSERT_TRUE(platform::Setenv("PATH", old_path.value_or("")));
  ASSERT_TRUE(s) << s.error().Text();
  const std::string args = ReadAll(In("args.txt"));
  EXPECT_THAT(args, testing::StartsWith("/Create\n/TN\nMovraDNS\n/XML\n" +
                                        path::Join(install_dir_, ".movradns-task-")));
  EXPECT_THAT(args, testing::EndsWith(".xml\n/F\n"));
  EXPECT_EQ(ReadAll(In("task.xml")),
            Utf16LeWithBom(TaskXml("PC\\ayşe", installed_, {"--minimized"})));
  EXPECT_THAT(List(install_dir_), ElementsAre("MovraDNS.exe"));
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
