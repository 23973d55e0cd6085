// The executable as a user runs it: exit codes, what it prints, how it stops.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <sstream>

#include "subprocess.h"

namespace movra::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kExe = MOVRADNS_EXE;
const std::string kPrlimit = "/usr/bin/prlimit";  // util-linux: sets the limits, then execs

// True once a DNS query to 127.0.0.1:port over UDP gets any answer with its ID, asking again
// every half second until limit has passed.
bool AnswersDns(uint16_t port, std::chrono::milliseconds limit) {
  // "example." A IN, ID 0x4d52.
  const std::array<uint8_t, 25> query = {0x4d, 0x52, 0x01, 0x00, 0,   1,   0,   0, 0, 0, 0, 0, 7,
                                         'e',  'x',  'a',  'm',  'p', 'l', 'e', 0, 0, 1, 0, 1};
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!answered && std::chrono::steady_clock::now() < end) {
    ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) > 0) {
      std::array<uint8_t, 512> buf{};
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      answered = n >= 12 && buf[0] == query[0] && buf[1] == query[1];
    }
  }
  ::close(fd);
  return answered;
}

// Skips a test of descriptor exhaustion in sanitizer builds: UBSan's vptr check probes memory
// through a pipe of its own, so once descriptors run out it reports every virtual call as a
// call on a bad object.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_WHEN_SANITIZED() GTEST_SKIP() << "the sanitizers need descriptors of their own"
#else
#define SKIP_WHEN_SANITIZED() (void)0
#endif

// Lines of text.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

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

// Started with few descriptors, the program either runs or says why it could not start; it never
// dies of an exception. Both limits are set, as the program raises its soft limit to the hard
// one. The limits run from the first descriptors of the process to where a whole run fits.
TEST_F(CliTest, FewDescriptorsEndInARunOrAStartFailure) {
  SKIP_WHEN_SANITIZED();
  if (!std::filesystem::exists(kPrlimit)) {
    GTEST_SKIP() << kPrlimit << " is missing";
  }
  const std::regex log_line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} .*)");
  constexpr int kFirst = 8;
  constexpr int kLast = 80;
  constexpr int kAtOnce = 6;
  int started = 0;
  int refused = 0;
  for (int batch = kFirst; batch <= kLast; batch += kAtOnce) {
    std::vector<std::pair<int, std::unique_ptr<Process>>> runs;
    for (int n = batch; n < batch + kAtOnce && n <= kLast; ++n) {
      const std::string dir = (data_ / std::to_string(n)).string();
      std::vector<std::string> args = {"--nofile=" + std::to_string(n) + ":" + std::to_string(n),
                                       kExe, "--data-dir", dir};
      for (const std::string& a : OnFreePorts({"--no-tray", "--run-seconds", "1"})) {
        args.push_back(a);
      }
      runs.emplace_back(n, std::make_unique<Process>(kPrlimit, args, env_));
    }
    for (auto& [n, p] : runs) {
      SCOPED_TRACE("limit " + std::to_string(n));
      const Exit e = p->Wait(30s);
      EXPECT_EQ(e.signal, 0) << e.err;
      EXPECT_TRUE(e.code == 0 || e.code == 1) << e.code << "\n" << e.err;
      bool reported = false;
      for (const std::string& line : Lines(e.err)) {
        reported = reported || line.starts_with("MovraDNS: ");
        EXPECT_TRUE(line.starts_with("MovraDNS: ") || std::regex_match(line, log_line)) << line;
      }
      EXPECT_EQ(reported, e.code == 1) << e.err;
      (e.code == 0 ? started : refused)++;
    }
  }
  // The table reaches both ends: limits too low to start and limits enough for a whole run.
  EXPECT_GT(started, 0);
  EXPECT_GT(refused, 0);
}

// Under limits that leave a start few descriptors, a termination request stops every run, and
// a start that took too many refuses to run (waiting for the request needs no descriptor of its
// own); with a few more, it runs and stops as usual.
TEST_F(CliTest, TerminationStopsRunsThatTookTheLastDescriptors) {
  SKIP_WHEN_SANITIZED();
  if (!std::filesystem::exists(kPrlimit)) {
    GTEST_SKIP() << kPrlimit << " is missing";
  }
  struct Run {
    int limit;
    uint16_t dns;
    std::unique_ptr<Process> p;
  };
  std::vector<Run> runs;
  std::vector<int> limits;
  for (int n = 28; n <= 44; ++n) {
    limits.push_back(n);
  }
  limits.insert(limits.end(), {96, 128});
  for (const int n : limits) {
    const uint16_t dns = FreePort();
    const std::vector<std::string> args = {
        "--nofile=" + std::to_string(n) + ":" + std::to_string(n),
        kExe,
        "--no-tray",
        "--data-dir",
        (data_ / std::to_string(n)).string(),
        "--listen",
        "127.0.0.1:" + std::to_string(dns),
        "--fallback-listen",
        "127.0.0.1:" + std::to_string(FreePort()),
        "--api-port",
        std::to_string(FreePort())};
    runs.push_back({n, dns, std::make_unique<Process>(kPrlimit, args, env_)});
  }
  // A start that failed has ended by itself; one that worked answers. Asked all at once.
  std::vector<std::future<bool>> answers;
  for (const Run& r : runs) {
    answers.push_back(std::async(std::launch::async, AnswersDns, r.dns, 5s));
  }
  int answered = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    Run& r = runs[i];
    SCOPED_TRACE("limit " + std::to_string(r.limit));
    answered += answers[i].get() ? 1 : 0;
    r.p->Signal(SIGTERM);
    const Exit e = r.p->Wait(20s);
    EXPECT_EQ(e.signal, 0) << e.err;
    EXPECT_TRUE(e.code == 0 || e.code == 1) << e.code << "\n" << e.err;
  }
  EXPECT_GT(answered, 0);
}

TEST_F(CliTest, SoftDescriptorLimitIsRaisedToTheHardOne) {
  if (!std::filesystem::exists(kPrlimit)) {
    GTEST_SKIP() << kPrlimit << " is missing";
  }
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const uint64_t hard = std::min<uint64_t>(own.rlim_max, 4096);
  if (hard <= 256) {
    GTEST_SKIP() << "the hard limit is too low to tell";
  }
  std::vector<std::string> args = {"--nofile=256:" + std::to_string(hard), kExe};
  for (const std::string& a : OnFreePorts({"--no-tray"})) {
    args.push_back(a);
  }
  Process p(kPrlimit, args, env_);
  ASSERT_TRUE(p.WaitUntilCatches(SIGTERM, 20s));  // prlimit has become the program by then
  std::ifstream limits("/proc/" + std::to_string(p.pid()) + "/limits");
  std::string open_files;
  for (std::string line; std::getline(limits, line);) {
    if (line.starts_with("Max open files")) {
      open_files = line;
    }
  }
  p.Signal(SIGTERM);
  const Exit e = p.Wait(20s);
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_TRUE(std::regex_search(
      open_files, std::regex("\\s" + std::to_string(hard) + "\\s+" + std::to_string(hard) + "\\s")))
      << open_files;
}

// Standard error on a pipe nobody reads fills after a few hundred lines, and then every write to
// it waits for good. The program still starts, answers DNS, and stops on a termination request.
TEST_F(CliTest, UnreadErrorStreamHoldsUpNeitherQueriesNorTheStop) {
  std::filesystem::create_directories(data_);
  {
    // Each broken rule is a warning line at start: far more than a pipe holds.
    std::ofstream cfg(data_ / "movradns.config.json");
    cfg << R"({"rules": [)";
    for (int i = 0; i < 3000; ++i) {
      cfg << (i > 0 ? "," : "") << R"({"id": "r)" << i << R"(", "pattern": "r)" << i
          << R"(.example", "action": "bogus"})";
    }
    cfg << "]}";
  }
  const uint16_t dns = FreePort();
  const std::vector<std::string> args = {"--no-tray",
                                         "--listen",
                                         "127.0.0.1:" + std::to_string(dns),
                                         "--fallback-listen",
                                         "127.0.0.1:" + std::to_string(FreePort()),
                                         "--api-port",
                                         std::to_string(FreePort())};
  Process p(kExe, args, env_, SpawnOptions{.stderr_unread = true});
  EXPECT_TRUE(AnswersDns(dns, 20s));
  p.Signal(SIGTERM);
  const Exit e = p.Wait(20s);
  EXPECT_EQ(e.signal, 0);
  EXPECT_EQ(e.code, 0);
  EXPECT_NE(e.out.find("MovraDNS 1.0.0 çalışıyor."), std::string::npos) << e.out;
}

}  // namespace
}  // namespace movra::e2e
