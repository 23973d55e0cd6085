#include "logging/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace movra::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

constexpr auto kPatience = 10s;

// Keeps each line without its time stamp. While closed, a write waits until it is opened, as a
// pipe nobody reads would.
class GateWriter final : public Writer {
 public:
  explicit GateWriter(bool open) : open_(open) {}
  Result<size_t> Write(std::string_view bytes) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    std::string line(bytes.substr(27));
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
    }
    lines_.push_back(std::move(line));
    raw_.append(bytes);
    cv_.notify_all();
    return bytes.size();
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return entered_ >= n; });
  }
  bool WaitWritten(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return lines_.size() >= n; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string Raw() {
    std::lock_guard lock(mu_);
    return raw_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_;
  int entered_ = 0;
  std::vector<std::string> lines_;
  std::string raw_;
};

std::string Dropped(int n) { return Sprintf(kDroppedLines, n); }

// Runs fn on another thread; true when it returned while w was still closed. When it did not
// return in time, w is opened so that fn can finish and the test fail rather than hang.
template <typename F>
bool ReturnsWhileWriterIsStuck(GateWriter& w, F fn) {
  auto done = std::async(std::launch::async, std::move(fn));
  if (done.wait_for(kPatience) == std::future_status::ready) {
    return true;
  }
  w.Open();
  return false;
}

TEST(LoggerTest, LinesAreStampedAndEndWithOneLineBreak) {
  auto w = std::make_shared<GateWriter>(true);
  Logger log(w);
  log.Print("bir");
  log.Print("iki\n");
  log.Printf("%s %d", "üç", 3);
  ASSERT_TRUE(log.Flush());
  EXPECT_THAT(w->Lines(), ElementsAre("bir", "iki", "üç 3"));
  const std::regex stamped(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} [^\n]+\n){3})");
  EXPECT_TRUE(std::regex_match(w->Raw(), stamped)) << w->Raw();
}

// A writer that blocks (a pipe nobody reads) holds up no caller: lines past the bound are
// dropped and counted, and once the writer moves again the count follows the lines kept.
TEST(LoggerTest, StuckWriterBlocksNoCallerAndDroppedLinesAreReportedAfterIt) {
  auto w = std::make_shared<GateWriter>(false);
  Logger log(w, LoggerOptions{.max_lines = 4});
  const auto print_all = [&] {
    log.Print("0");
    EXPECT_TRUE(w->WaitEntered(1));  // the writer holds line 0 and is stuck
    for (int i = 1; i <= 7; ++i) {   // 1 to 4 fill the queue, 5 to 7 find it full
      log.Print(std::to_string(i));
    }
  };
  ASSERT_TRUE(ReturnsWhileWriterIsStuck(*w, print_all));
  EXPECT_FALSE(log.Flush(20ms));
  EXPECT_THAT(w->Lines(), ElementsAre());

  w->Open();
  ASSERT_TRUE(log.Flush());
  log.Print("8");
  ASSERT_TRUE(log.Flush());
  EXPECT_THAT(w->Lines(), ElementsAre("0", "1", "2", "3", "4", Dropped(3), "8"));
}

// The count stands where the lines went missing: before the first line that fitted again.
TEST(LoggerTest, DroppedLinesAreReportedWhereTheyWereLost) {
  auto w = std::make_shared<GateWriter>(false);
  Logger log(w, LoggerOptions{.max_lines = 16, .max_bytes = 200});
  log.Print("a");
  ASSERT_TRUE(w->WaitEntered(1));
  log.Print("b");
  log.Print(std::string(300, 'x'));  // more bytes than the queue may hold beside "b"
  log.Print(std::string(300, 'y'));
  log.Print("c");
  w->Open();
  ASSERT_TRUE(log.Flush());
  EXPECT_THAT(w->Lines(), ElementsAre("a", "b", Dropped(2), "c"));
}

// A line longer than the byte bound still goes through when it is alone in the queue.
TEST(LoggerTest, LongLineAloneIsKept) {
  auto w = std::make_shared<GateWriter>(true);
  Logger log(w, LoggerOptions{.max_lines = 4, .max_bytes = 10});
  const std::string long_line(100, 'z');
  log.Print(long_line);
  ASSERT_TRUE(log.Flush());
  EXPECT_THAT(w->Lines(), ElementsAre(long_line));
}

// Each caller's lines reach the writer in the order it printed them; none is lost while the
// queue has room.
TEST(LoggerTest, ConcurrentCallersKeepTheirOrder) {
  constexpr int kThreads = 6;
  constexpr int kLines = 300;
  auto w = std::make_shared<GateWriter>(true);
  Logger log(w, LoggerOptions{.max_lines = size_t{kThreads} * kLines});
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) {
          log.Printf("%d %d", t, i);
        }
      });
    }
  }
  ASSERT_TRUE(log.Flush());
  const std::vector<std::string> lines = w->Lines();
  ASSERT_EQ(lines.size(), size_t{kThreads} * kLines);
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    const int t = std::stoi(line.substr(0, line.find(' ')));
    const int i = std::stoi(line.substr(line.find(' ') + 1));
    ASSERT_EQ(i, next[t]) << line;
    ++next[t];
  }
}

// The logger's end writes what is still queued.
TEST(LoggerTest, EndWritesWhatIsQueued) {
  auto w = std::make_shared<GateWriter>(false);
  auto log = std::make_unique<Logger>(w);
  log->Print("1");
  ASSERT_TRUE(w->WaitEntered(1));
  log->Print("2");
  log->Print("3");
  std::jthread end([&] { log.reset(); });
  w->Open();
  end.join();
  EXPECT_THAT(w->Lines(), ElementsAreArray({"1", "2", "3"}));
}

// A writer stuck for good does not keep the logger's end (and so the process) from finishing.
TEST(LoggerTest, EndLeavesAStuckWriterBehind) {
  auto w = std::make_shared<GateWriter>(false);
  auto log = std::make_unique<Logger>(w, LoggerOptions{.stop_patience = 50ms});
  log->Print("stuck");
  ASSERT_TRUE(w->WaitEntered(1));
  log->Print("queued");
  EXPECT_TRUE(ReturnsWhileWriterIsStuck(*w, [&] { log.reset(); }));
  // The abandoned writer still owns what it needs: once it moves, it finishes the queue.
  w->Open();
  ASSERT_TRUE(w->WaitWritten(2));
  EXPECT_THAT(w->Lines(), ElementsAre("stuck", "queued"));
}

}  // namespace
}  // namespace movra::logging
