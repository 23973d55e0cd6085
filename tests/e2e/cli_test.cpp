// The executable as a user runs it: exit codes, what it prints, how it stops.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "subprocess.h"

namespace movra::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kExe = MOVRADNS_EXE;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = std::filesystem::temp_directory_path() /
            ("movra-cli-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    env_ = {{"MOVRADNS_DATA_DIR", data_.string()}, {"MOVRADNS_NO_DIALOG", "1"}};
  }
  // A run on free loopback ports, never the machine's own 53 and 19850.
  static std::vector<std::string> OnFreePorts(std::vector<std::string> args) {
    for (const char* flag : {"--listen", "--fallback-listen"}) {
      args.insert(args.end(), {flag, "127.0.0.1:" + std::to_string(FreePort())});
    }
    args.insert(args.end(), {"--api-port", std::to_string(FreePort())});
    return args;
  }
  void TearDown() override { std::filesystem::remove_all(data_); }
  std::filesystem::path data_;
  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(CliTest, QuickExits) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;  // the whole error stream, or its start when it ends with "..."
  };
  const std::string range = "MovraDNS: --api-port 1024-65535 aralığında olmalıdır\n";
  const Case cases[] = {
      {{"--version"}, 0, "MovraDNS 1.0.0\n", ""},
      {{"-version"}, 0, "MovraDNS 1.0.0\n", ""},
      {{"--version", "extra"}, 2, "", "MovraDNS: beklenmeyen argüman: extra\n"},
      {{"--api-port", "1023"}, 2, "", range},
      {{"--api-port", "65536"}, 2, "", range},
      {{"--bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of MovraDNS:\n..."},
      {{"--run-seconds", "x"},
       2,
       "",
       "invalid value \"x\" for flag -run-seconds: parse error\n..."},
      {{"-h"}, 0, "", "Usage of MovraDNS:\n..."},
  };
  for (const auto& c : cases) {
    const Exit e = RunProcess(kExe, c.args, env_);
    EXPECT_EQ(e.code, c.code) << c.args[0] << "\n" << e.err;
    EXPECT_EQ(e.out, c.out);
    if (c.err.ends_with("...")) {
      EXPECT_TRUE(e.err.starts_with(c.err.substr(0, c.err.size() - 3))) << e.err;
    } else {
      EXPECT_EQ(e.err, c.err);
    }
  }
}

TEST_F(CliTest, RunSecondsEndsCleanly) {
  const Exit e = RunProcess(kExe, OnFreePorts({"--no-tray", "--run-seconds", "2"}), env_);
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_GE(e.elapsed, 2s);
  EXPECT_NE(e.err.find(" --run-seconds süresi doldu; düzgün kapanış başlatılıyor\n"),
            std::string::npos)
      << e.err;
}

TEST_F(CliTest, InterruptAndTerminationEndWithZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    Process p(kExe, OnFreePorts({"--no-tray"}), env_);
    ASSERT_TRUE(p.WaitUntilCatches(sig, 20s));
    p.Signal(sig);
    const Exit e = p.Wait(20s);
    EXPECT_EQ(e.signal, 0) << "signal " << sig;
    EXPECT_EQ(e.code, 0) << e.err;
  }
}

// With the tray on, a system without a notification area keeps running until it is asked to
// stop, and then stops as cleanly as without it.
TEST_F(CliTest, TrayRunEndsCleanlyWithoutNotificationArea) {
  env_["XDG_DATA_HOME"] = (data_ / "xdg").string();  // the Start Menu entry stays in the test
  const std::vector<std::string> args = OnFreePorts({"--minimized", "--run-seconds", "2"});
  const Exit timed = RunProcess(kExe, args, env_);
  EXPECT_EQ(timed.code, 0) << timed.err;
  EXPECT_NE(timed.err.find(" --run-seconds süresi doldu; düzgün kapanış başlatılıyor\n"),
            std::string::npos)
      << timed.err;
  EXPECT_EQ(timed.err.find("zorunlu kapanış"), std::string::npos) << timed.err;

  Process p(kExe, OnFreePorts({"--minimized"}), env_);
  ASSERT_TRUE(p.WaitUntilCatches(SIGTERM, 20s));
  p.Signal(SIGTERM);
  const Exit e = p.Wait(20s);
  EXPECT_EQ(e.signal, 0);
  EXPECT_EQ(e.code, 0) << e.err;
}

TEST_F(CliTest, UnresolvableDataFolderIsAStartFailure) {
  // A relative folder cannot be made absolute once the working directory is gone.
  const auto here = std::filesystem::current_path();
  const auto gone = data_ / "gone";
  std::filesystem::create_directories(gone);
  std::filesystem::current_path(gone);
  std::filesystem::remove(gone);
  const Exit e = RunProcess(kExe, {"--data-dir", "rel"}, {{"MOVRADNS_NO_DIALOG", "1"}});
  std::filesystem::current_path(here);
  EXPECT_EQ(e.code, 1);
  EXPECT_TRUE(e.err.starts_with("MovraDNS: MovraDNS başlatılamadı: veri dizini çözümlenemedi: "))
      << e.err;
}

}  // namespace
}  // namespace movra::e2e
