/*
 * Tests the command-line entry point and the helpers behind a start, a relaunch and a stop. The
 * command-line tests call run in-process with string-backed streams and compare exit code and
 * text, so no child process is needed. The relaunch and key tests are pure input and output
 * checks. The stop tests use real threads around a StopGate, ordering them with atomics, joins and
 * a cancelled context, and read plain results only after the thread that wrote them has been
 * joined.
 */
#include "cmd/movradns/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "platform/path.h"
#include "singleinstance/singleinstance.h"

namespace movra::cmd {
namespace {

// Both callbacks capture this, so the object must stay alive and in place for as long as the RunIO
// it handed out is in use.
struct Captured {
  std::string out;
  std::string err;
  RunIO io() {
    return RunIO{[this](std::string_view s) { out.append(s); },
                 [this](std::string_view s) { err.append(s); }};
  }
};

TEST(RunTest, CommandLineOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;
    const char* err;  // expected start of the error stream
  };
  // 1023 and 65536 sit just outside the two ends of the accepted port range. The row with port
  // 70000 and --version expects 0, which pins the order of checks: printing the version wins over
  // a bad port, and likewise over --uninstall.
  const Case cases[] = {
      {{"--version"}, 0, "MovraDNS 1.0.0\n", ""},
      {{"-version=true"}, 0, "MovraDNS 1.0.0\n", ""},
      {{"--version", "extra"}, 2, "", "MovraDNS: beklenmeyen argüman: extra\n"},
      {{"--api-port", "1023"}, 2, "", "MovraDNS: --api-port 1024-65535 aralığında olmalıdır\n"},
      {{"--api-port", "65536"}, 2, "", "MovraDNS: --api-port 1024-65535 aralığında olmalıdır\n"},
      {{"--api-port=-1"}, 2, "", "MovraDNS: --api-port 1024-65535 aralığında olmalıdır\n"},
      {{"--api-port", "70000", "--version"}, 0, "MovraDNS 1.0.0\n", ""},
      {{"--nope"}, 2, "", "flag provided but not defined: -nope\nUsage of MovraDNS:\n"},
      {{"--help"}, 0, "", "Usage of MovraDNS:\n"},
      {{"--remove-data"}, 2, "", "MovraDNS: --remove-data yalnızca --uninstall ile kullanılır\n"},
      {{"-remove-data=true", "--uninstall=false"},
       2,
       "",
       "MovraDNS: --remove-data yalnızca --uninstall ile kullanılır\n"},
      {{"--uninstall", "now"}, 2, "", "MovraDNS: beklenmeyen argüman: now\n"},
      {{"--uninstall=maybe"}, 2, "", "invalid boolean value \"maybe\" for -uninstall"},
      {{"--uninstall", "--remove-data", "--version"}, 0, "MovraDNS 1.0.0\n", ""},
  };
  for (const auto& c : cases) {
    Captured cap;
    EXPECT_EQ(run(c.args, cap.io()), c.code) << c.args[0];
    EXPECT_EQ(cap.out, c.out);
    EXPECT_TRUE(cap.err.starts_with(c.err)) << cap.err;
    // Each string starts with the empty one, so the prefix check above would pass whatever was
    // printed; rows that expect silence need this exact comparison.
    if (std::string_view(c.err).empty()) {
      EXPECT_EQ(cap.err, "");
    }
  }
}

TEST(RunTest, EveryHelpTextIsListed) {
  Captured cap;
  // Help counts as a normal end, code 0, yet its text goes to the error stream. The texts are
  // searched for one by one, so their order and layout may change freely.
  ASSERT_EQ(run({"-h"}, cap.io()), 0);
  const char* data_dir_help =
      "yapılandırma, günlük ve durum dosyaları dizini (varsayılan %LOCALAPPDATA%\\MovraDNS; "
      "MOVRADNS_DATA_DIR ortam değişkeni de kullanılabilir)";
  const char* uninstall_help =
      "MovraDNS'i kaldır: sistem DNS'ini geri yükle, başlangıç görevini, Başlat Menüsü "
      "kısayolunu ve program klasörünü sil (veri dizini korunur)";
  for (const char* text : {
           "birincil DNS dinleme adresi (örn. 127.0.0.1:53); yalnızca bu çalıştırma için",
           "yedek DNS dinleme adresi (örn. 127.0.0.1:5353); yalnızca bu çalıştırma için",
           "kontrol paneli portu (varsayılan 19850); yalnızca bu çalıştırma için",
           data_dir_help,
           "sistem tepsisi ve otomatik pencere olmadan başlat (başlık/otomasyon)",
           "pencereyi açmadan sistem tepsisinde başlat",
           "IPv6 ([::1]) dinleyicisini bu çalıştırmada kapat",
           "belirtilen saniye sonra düzgün şekilde kapan (test/otomasyon; 0 = kapalı)",
           "tek örnek kilidi için en fazla bu süre bekle (UAC ile yeniden başlatma)",
           "sürümü yazdır ve çık",
           uninstall_help,
           "--uninstall ile birlikte veri dizinini de sil",
       }) {
    EXPECT_NE(cap.err.find(text), std::string::npos) << text;
  }
}

TEST(RunTest, UninstallRefusesWhileAnInstanceServesTheDataFolder) {
  // The random suffix gives each run its own folder and therefore its own key, so a real instance
  // or a parallel test run is unlikely to hold the same lock.
  auto dir = path::Abs(path::Join(path::FromFs(std::filesystem::temp_directory_path()),
                                  "movra-uninstall-" + std::to_string(std::random_device{}())));
  ASSERT_TRUE(dir);
  // The test plays the running instance by taking the lock itself. The name must be built just as
  // run builds it, and held has to stay in scope until run returns, or the refusal would not
  // occur.
  auto held = singleinstance::Acquire("Local\\MovraDNS-" + instanceKey(*dir));
  ASSERT_TRUE(held);
  ASSERT_FALSE(held->already_exists);
  Captured cap;
  EXPECT_EQ(run({"--no-tray", "--uninstall", "--data-dir", *dir}, cap.io()), 1);
  EXPECT_EQ(cap.out, "");
  EXPECT_EQ(cap.err,
            "MovraDNS: MovraDNS kaldırılamadı: MovraDNS bu veri dizini için çalışıyor. Önce "
            "kapatın (sistem tepsisindeki simge → Çıkış) ya da kontrol panelindeki \"MovraDNS'i "
            "kaldır\" düğmesini kullanın.\n");
  // Nothing was created for the folder.
  EXPECT_FALSE(std::filesystem::exists(path::ToFs(*dir)));
}

TEST(RelaunchExtraArgsTest, RepeatsOnlyWhatWasGiven) {
  struct Case {
    std::string listen, fallback;
    int64_t api_port;
    bool no_ipv6;
    int64_t run_seconds;
    std::vector<std::string> want;
  };
  // Zero, negative numbers and empty strings all count as not set: -1 for the port and -5 for the
  // seconds yield no arguments. The last row shows that a fallback address is passed on without a
  // main one.
  const Case cases[] = {
      {"", "", 0, false, 0, {}},
      {"", "", -1, false, -5, {}},
      {"127.0.0.1:53",
       "127.0.0.1:5353",
       19851,
       true,
       30,
       {"--listen", "127.0.0.1:53", "--fallback-listen", "127.0.0.1:5353", "--api-port", "19851",
        "--no-ipv6", "--run-seconds", "30"}},
      {"", "[::1]:53", 0, true, 0, {"--fallback-listen", "[::1]:53", "--no-ipv6"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relaunchExtraArgs(c.listen, c.fallback, c.api_port, c.no_ipv6, c.run_seconds),
              c.want);
  }
}

TEST(InstanceKeyTest, SameFolderSameKey) {
  const std::string base = instanceKey("/home/user/MovraDNS");
  EXPECT_EQ(base.size(), 20U);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (const char* same : {"/home/user/MovraDNS/", "/HOME/User/movradns", "/home/./user//MovraDNS",
                           "/home/user/x/../MovraDNS"}) {
    EXPECT_EQ(instanceKey(same), base) << same;
  }
  // Case folding has to reach beyond ASCII, as folder names may hold Turkish letters.
  EXPECT_EQ(instanceKey("/home/ÇAĞLA/Ö"), instanceKey("/home/çağla/ö"));
  EXPECT_NE(instanceKey("/home/user/MovraDNS2"), base);
}

TEST(StopGateTest, SecondCallerWaitsAndGetsSameCode) {
  StopGate gate;
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  int first = -1;
  int second = -1;
  std::thread a([&] {
    first = gate.Run([&] {
      entered = true;
      ++runs;
      while (!release) {
        std::this_thread::yield();
      }
      return 1;
    });
  });
  // Waits until the first body is running, so the second thread cannot win the gate and Begun has
  // a definite answer.
  while (!entered) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(gate.Begun());
  std::thread b([&] {
    second = gate.Run([&] {
      ++runs;
      return 0;
    });
  });
  // The second caller may reach the gate before or after the first body ends; either way it must
  // get 1 and leave its own body, which would return 0, unrun.
  release = true;
  a.join();
  b.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(gate.Run([] { return 0; }), 1);  // a late caller too
}

// Collects log output in memory. The lock lets one thread write while another reads, and returning
// the full size reports the write as complete.
class LogSink final : public logging::Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_ += bytes;
    return bytes.size();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The watchdog forces the stop only when the orderly one has not begun in time after the main
// context ended.
TEST(TrayWatchdogTest, ForcesTheStopOnlyWhenItDoesNotBegin) {
  using namespace std::chrono_literals;
  const std::string line = " Sistem tepsisi zamanında kapanmadı; zorunlu kapanış başlatılıyor\n";
  enum class Then { kNothing, kGateBegan, kGateBeginsLater };
  struct Case {
    const char* name;
    Then then;
    Clock::duration grace;
    bool forced;
  };
  // The 20 ms grace keeps the forced case quick. In the other rows the hour can't run out during a
  // test, so the watchdog can return promptly only by noticing that the gate has begun.
  const Case cases[] = {
      {"tray stuck", Then::kNothing, 20ms, true},
      {"stop already begun", Then::kGateBegan, 1h, false},
      {"stop begins within the grace", Then::kGateBeginsLater, 1h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<LogSink>();
    auto log = std::make_shared<logging::Logger>(sink);
    StopGate gate;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::promise<void> forced;
    auto forced_done = forced.get_future();
    std::thread watchdog([&] {
      trayWatchdog(ctx, gate, c.grace, log, [&] {
        // Forcing goes through the same gate, so here it is the first caller and its body runs. A
        // second call of this callback would make set_value throw and end the test process.
        gate.Run([] { return 1; });
        forced.set_value();
      });
    });
    std::thread stopper;
    // The gate must begin before cancel in this row, so that the watchdog finds it already begun
    // once the context ends.
    if (c.then == Then::kGateBegan) {
      gate.Run([] { return 0; });
    }
    cancel();
    if (c.then == Then::kGateBeginsLater) {
      stopper = std::thread([&] { gate.Run([] { return 0; }); });
    }
    watchdog.join();  // an hour's grace would show as a hang
    if (stopper.joinable()) {
      stopper.join();
    }
    // A zero wait only polls the future; after the join the answer is final. When nothing was
    // forced the promise is still unset and the poll reports a timeout.
    EXPECT_EQ(forced_done.wait_for(0s) == std::future_status::ready, c.forced);
    // Flushed first so that lines still held by the logger reach the sink before its text is
    // searched.
    ASSERT_TRUE(log->Flush());
    EXPECT_EQ(sink->Text().find(line) != std::string::npos, c.forced) << sink->Text();
  }
}

TEST(TrayWatchdogTest, WaitsForTheContextAndEndsOnStopRequest) {
  StopGate gate;
  bool forced = false;
  {
    // jthread passes its own stop token to the lambda, and its destructor requests a stop and then
    // joins. As the background context never ends, that request is the watchdog's only way out,
    // and forced can be read without a lock after the block.
    std::jthread watchdog([&](const std::stop_token& st) {
      trayWatchdog(
          Context::Background(), gate, std::chrono::milliseconds(1), nullptr,
          [&] { forced = true; }, st);
    });
  }  // the destructor asks it to stop while the context is live
  EXPECT_FALSE(forced);
  EXPECT_FALSE(gate.Begun());
}

}  // namespace
}  // namespace movra::cmd
