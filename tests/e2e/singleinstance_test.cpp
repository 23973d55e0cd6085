// One process per data folder: a second start hands over to the running one, waits for it, or
// takes over after it ended. Every process gets its own runtime folder, never the user's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "subprocess.h"
#include "testutil/temp_dir.h"

namespace movra::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kExe = MOVRADNS_EXE;
const std::string kAlreadyRunning =
    "MovraDNS bu veri dizini için zaten çalışıyor. Kontrol panelini açmak için sistem "
    "tepsisindeki MovraDNS simgesine tıklayın.\n";

std::string ReadText(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits up to limit for cond, checking every 25 ms.
template <typename F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

class SingleInstanceTest : public testutil::TempDirTest {
 protected:
  using Env = std::map<std::string, std::optional<std::string>>;

  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(::mkdir(In("runtime").c_str(), 0700), 0);
    // The first instance opens "windows" through this stand-in, which notes the address.
    ASSERT_EQ(::mkdir(In("bin").c_str(), 0755), 0);
    {
      std::ofstream script(In("bin/xdg-open"));
      script << "#!/bin/sh\necho \"$1\" >>'" << In("opened") << "'\n";
    }
    fs::permissions(In("bin/xdg-open"), fs::perms::owner_all);
  }

  // A run on free loopback ports.
  std::vector<std::string> Args(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"--data-dir", In("data")};
    for (const char* flag : {"--listen", "--fallback-listen"}) {
      args.insert(args.end(), {flag, "127.0.0.1:" + std::to_string(FreePort())});
    }
    args.insert(args.end(), {"--api-port", std::to_string(FreePort())});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Dialogs are allowed unless the caller says otherwise; no browser can be found.
  Env MakeEnv(bool no_dialog) const {
    return {{"XDG_RUNTIME_DIR", In("runtime")},
            {"MOVRADNS_NO_DIALOG", no_dialog ? std::optional<std::string>("1") : std::nullopt},
            {"MOVRADNS_DATA_DIR", std::nullopt},
            {"PATH", In("bin")}};
  }
  std::string HintFile() const {
    for (const auto& entry : fs::directory_iterator(In("runtime"))) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("MovraDNS-") && name.ends_with(".runtime.json")) {
        return entry.path().string();
      }
    }
    return "";
  }
  // Starts the first instance and waits until it has published its hint.
  std::unique_ptr<Process> StartFirst() {
    auto p =
        std::make_unique<Process>(kExe, Args({"--no-tray", "--run-seconds", "120"}), MakeEnv(true));
    EXPECT_TRUE(WaitFor([&] { return !HintFile().empty(); })) << "no hint appeared";
    return p;
  }
  std::string FirstLog() const { return ReadText(In("data/movradns.log")); }
};

TEST_F(SingleInstanceTest, SecondStartHandsOverToTheRunningInstance) {
  auto first = StartFirst();
  const std::string hint_file = HintFile();
  ASSERT_FALSE(hint_file.empty());
  const std::string hint = ReadText(hint_file);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(hint, m, std::regex(R"re(\{"pid":(\d+),"ui_url":"([^"]+)"\})re")))
      << hint;
  EXPECT_EQ(m[1].str(), std::to_string(first->pid()));
  const std::string url = m[2].str();

  // Without dialogs: the sentence, and nothing started.
  Exit e = RunProcess(kExe, Args({"--no-tray"}), MakeEnv(false));
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(e.err, kAlreadyRunning);
  EXPECT_EQ(e.out, "");

  // Minimized: silent, also where dialogs would be allowed.
  for (bool no_dialog : {false, true}) {
    e = RunProcess(kExe, Args({"--minimized"}), MakeEnv(no_dialog));
    EXPECT_EQ(e.code, 0) << e.err;
    EXPECT_EQ(e.err, "");
    EXPECT_EQ(e.out, "");
  }
  EXPECT_FALSE(fs::exists(In("opened")));

  // With dialogs: the running instance is asked to open its window.
  e = RunProcess(kExe, Args({}), MakeEnv(false));
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(e.err, "");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(In("opened")); }));
  EXPECT_EQ(ReadText(In("opened")), url + "\n");
  EXPECT_NE(FirstLog().find("Kontrol paneli penceresi açılıyor: " + url), std::string::npos)
      << FirstLog();

  // A hint that names anything but the loopback panel is not followed. (The refusal is shown
  // in a message box, which Linux does not have; its texts are checked by the unit tests.)
  const std::string port = url.substr(url.rfind(':') + 1);
  for (const std::string& bad :
       {std::string("http://127.0.0.1:80"), "https://127.0.0.1:" + port,
        "http://127.0.0.1:" + port + "/ui", "http://example.com:" + port}) {
    std::ofstream(hint_file, std::ios::trunc)
        << R"({"pid":)" << first->pid() << R"(,"ui_url":")" << bad << R"("})";
    e = RunProcess(kExe, Args({}), MakeEnv(false));
    EXPECT_EQ(e.code, 0) << bad << "\n" << e.err;
  }
  EXPECT_EQ(ReadText(In("opened")), url + "\n");

  // The owner removes its own hint when it stops.
  std::ofstream(hint_file, std::ios::trunc) << hint;
  first->Signal(SIGTERM);
  e = first->Wait(60s);
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(HintFile(), "");
}

TEST_F(SingleInstanceTest, WaitForLockStartsOnceTheOwnerEndsOrHandsOverAtTheDeadline) {
  auto first = StartFirst();

  // The owner stays: after the wait the second start hands over.
  Exit e = RunProcess(kExe, Args({"--no-tray", "--wait-for-lock", "1s"}), MakeEnv(true));
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(e.err, kAlreadyRunning);
  EXPECT_GE(e.elapsed, 900ms);

  // The owner ends while the second start waits: it starts.
  Process second(kExe, Args({"--no-tray", "--wait-for-lock", "10s", "--run-seconds", "1"}),
                 MakeEnv(true));
  // Let the second start find the lock taken before the owner lets go.
  std::this_thread::sleep_for(500ms);
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(60s).code, 0);
  e = second.Wait(60s);
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_NE(e.out.find("MovraDNS 1.0.0 çalışıyor. Kontrol paneli: "), std::string::npos) << e.out;
  EXPECT_EQ(e.err.find(kAlreadyRunning), std::string::npos) << e.err;
}

TEST_F(SingleInstanceTest, AKilledOwnerLeavesNoLockBehind) {
  auto first = StartFirst();
  const std::string stale = ReadText(HintFile());
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(60s).signal, SIGKILL);
  // Its hint stays, naming a process that is gone; the next owner replaces it.
  EXPECT_EQ(ReadText(HintFile()), stale);

  Process next(kExe, Args({"--no-tray", "--run-seconds", "120"}), MakeEnv(true));
  ASSERT_TRUE(WaitFor(
      [&] { return ReadText(HintFile()).find(std::to_string(next.pid())) != std::string::npos; }));
  next.Signal(SIGTERM);
  const Exit e = next.Wait(60s);
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_NE(e.out.find("MovraDNS 1.0.0 çalışıyor"), std::string::npos) << e.out;
}

}  // namespace
}  // namespace movra::e2e
