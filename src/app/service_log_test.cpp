/*
 * Runs the rotating writer, the masking writer and newServiceLogger against real files in a
 * temporary folder, and DefaultDataDir against the LOCALAPPDATA variable. The file tests write
 * through a writer and then read the log and its ".1" neighbour back from disk, so they check what
 * is stored rather than what the writer reports. In-memory and failing writers take the place of
 * the error stream. Tests that change LOCALAPPDATA keep its old value and put it back at the end,
 * because the environment is shared by the whole process.
 */
#include "app/service_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/path.h"
#include "platform/platform.h"
#include "testutil/temp_dir.h"

namespace movra::app {
namespace {

namespace fs = std::filesystem;

class TempDir : public testutil::TempDirTest {
 protected:
  // Binary mode keeps byte counts exact on Windows, where text mode would turn "\r\n" into "\n". A
  // file that cannot be opened reads as an empty string.
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void WriteBytes(const std::string& p, size_t n) {
    std::ofstream out(p, std::ios::binary);
    out << std::string(n, 'x');
  }
};

// Collects what reaches the error stream.
class MemoryWriter final : public logging::Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    text.append(bytes);
    return bytes.size();
  }
  std::mutex mu;
  std::string text;
};

// Shows that RedactingWriter hands on its destination's error instead of reporting the input
// length.
class FailingWriter final : public logging::Writer {
 public:
  Result<size_t> Write(std::string_view) override { return Fail("disk full"); }
};

using RotatingWriterTest = TempDir;

TEST_F(RotatingWriterTest, NearlyFullFileRotatesOnFirstLongLine) {
  const std::string log = In("movradns.log");
  // The limit is 5 * 1024 * 1024 = 5,242,880 bytes, so this leaves room for exactly 80 more.
  WriteBytes(log, 5'242'800);
  WriteBytes(log + ".1", 10);  // an older generation is replaced
  auto w = newRotatingWriter(log, kLogMaxBytes);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  // The count starts from the size of the file found on disk; starting from 0 would let the file
  // grow far past the limit.
  EXPECT_EQ((*w)->Size(), 5'242'800);

  const std::string short_line(80, 'a');  // exactly fills the file: no rotation
  ASSERT_TRUE((*w)->Write(short_line));
  EXPECT_EQ(fs::file_size(log), 5'242'880U);

  // 82 bytes with the line end: 5,242,880 + 82 is past the limit, so the full file moves away
  // first.
  const std::string line = std::string(81, 'b') + "\n";
  ASSERT_TRUE((*w)->Write(line));
  EXPECT_EQ(fs::file_size(log + ".1"), 5'242'880U);
  EXPECT_EQ(Read(log), line);
  EXPECT_EQ((*w)->Size(), static_cast<int64_t>(line.size()));
}

TEST_F(RotatingWriterTest, LineLongerThanLimitIsWrittenWholeAfterRotation) {
  const std::string log = In("l.log");
  auto w = newRotatingWriter(log, 100);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Write("first\n"));
  const std::string big(250, 'z');
  // 6 + 250 bytes exceed 100, so "first\n" is moved out. The long line is then written in one
  // piece, although it is larger than the limit by itself.
  auto n = (*w)->Write(big);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, big.size());
  EXPECT_EQ(Read(log + ".1"), "first\n");
  EXPECT_EQ(Read(log), big);
  // Still above the limit: the next line rotates again rather than growing the file.
  ASSERT_TRUE((*w)->Write("next\n"));
  EXPECT_EQ(Read(log + ".1"), big);
  EXPECT_EQ(Read(log), "next\n");
}

TEST_F(RotatingWriterTest, AppendsToExistingFileAndReopensAfterClose) {
  const std::string log = In("a.log");
  { std::ofstream(log, std::ios::binary) << "old\n"; }
  auto w = newRotatingWriter(log, kLogMaxBytes);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Write("one\n"));
  ASSERT_TRUE((*w)->Close());
  ASSERT_TRUE((*w)->Close());  // closing twice is harmless
  ASSERT_TRUE((*w)->Write("two\n"));
  // The writer still has the file open here, so "two\n" is found only if Write has passed its
  // bytes to the system before returning.
  EXPECT_EQ(Read(log), "old\none\ntwo\n");
}

TEST_F(RotatingWriterTest, OpenFailureIsReported) {
  // The writer does not create the parent folder, and opening at once brings the error out here
  // rather than at the first write.
  auto w = newRotatingWriter(In("missing-dir/x.log"), 100);
  EXPECT_FALSE(w.has_value());
}

TEST_F(RotatingWriterTest, ConcurrentWritersNeverTearLines) {
  const std::string log = In("c.log");
  // A line is 39 bytes, so 105 of them (4,095 bytes) fit in one file. The 2,000 lines therefore
  // force 19 rotations while the threads compete.
  auto w = newRotatingWriter(log, 4096);
  ASSERT_TRUE(w.has_value());
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it; the writer can be captured by reference
    // because the threads are joined before it goes away.
    threads.emplace_back([&, t] {
      const std::string line = "thread-" + std::to_string(t) + std::string(30, '.') + "\n";
      for (int i = 0; i < kLines; ++i) {
        ASSERT_TRUE((*w)->Write(line));
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  // Older generations are gone by now, so the test checks that the surviving lines are whole, not
  // how many there are.
  for (const std::string& f : {log, log + ".1"}) {
    const std::string text = Read(f);
    EXPECT_LE(text.size(), 4096U);
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      EXPECT_TRUE(std::regex_match(l, std::regex("thread-[0-3]\\.{30}"))) << l;
    }
  }
}

TEST(RedactingWriterTest, MasksAndReportsInputLength) {
  auto mem = std::make_shared<MemoryWriter>();
  auto r = std::make_shared<const privacy::Redactor>(
      privacy::NewRedactor({{"C:\\Users\\verylongusername", "%U%"}}));
  RedactingWriter w(mem, r);
  const std::string line = "x C:\\Users\\verylongusername\\y\n";
  auto n = w.Write(line);
  ASSERT_TRUE(n.has_value());
  // 30 bytes go in and 8 come out after masking. Returning 8 would look like a short write to the
  // caller.
  EXPECT_EQ(*n, line.size());
  EXPECT_EQ(mem->text, "x %U%\\y\n");

  RedactingWriter failing(std::make_shared<FailingWriter>(), r);
  EXPECT_FALSE(failing.Write("a").has_value());
  RedactingWriter empty(nullptr, r);
  auto e = empty.Write("a");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "günlük yazıcısı hazır değil");
}

using ServiceLoggerTest = TempDir;

TEST_F(ServiceLoggerTest, WritesMaskedLinesToFileAndErrorStream) {
  const auto saved = platform::Getenv("LOCALAPPDATA");
  // The data folder lies below this value, which is why its path appears as %LOCALAPPDATA% in the
  // log.
  ASSERT_TRUE(platform::Setenv("LOCALAPPDATA", dir_));
  const std::string data = In("nested/MovraDNS");
  auto mem = std::make_shared<MemoryWriter>();
  auto [log, close] = newServiceLogger(data, nullptr, mem);
  ASSERT_TRUE(log);
  log->Printf("yapılandırma: %s", path::Join(data, "movradns.config.json"));
  close();
  ASSERT_TRUE(saved ? platform::Setenv("LOCALAPPDATA", *saved)
                    : platform::Unsetenv("LOCALAPPDATA"));

  const std::string file = Read(path::Join(data, "movradns.log"));
  EXPECT_EQ(file, mem->text);
  // The pattern must match the whole file: the opening line, then the message, with either kind of
  // path separator.
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} MovraDNS günlüğü açıldı\n)"
                        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} yapılandırma: )"
                        R"(%LOCALAPPDATA%[/\\]nested[/\\]MovraDNS[/\\]movradns\.config\.json\n)");
  EXPECT_TRUE(std::regex_match(file, line)) << file;
}

TEST_F(ServiceLoggerTest, UnusableFolderLogsToErrorStreamOnly) {
  // A plain file stands where the folder should be, so no log file can be created inside it.
  const std::string blocker = In("not-a-dir");
  { std::ofstream(blocker) << "x"; }
  auto mem = std::make_shared<MemoryWriter>();
  auto [log, close] = newServiceLogger(blocker, nullptr, mem);
  ASSERT_TRUE(log);
  log->Print("satır");
  close();
  EXPECT_TRUE(mem->text.ends_with(" satır\n")) << mem->text;
  // The opening message belongs to a successfully opened file, so it must be missing here.
  EXPECT_EQ(mem->text.find("günlüğü açıldı"), std::string::npos);
}

TEST_F(ServiceLoggerTest, GivenLoggerIsUsedAndNoFileOpened) {
  auto mem = std::make_shared<MemoryWriter>();
  auto given = std::make_shared<logging::Logger>(mem);
  auto [log, close] = newServiceLogger(In("d"), given, mem);
  EXPECT_EQ(log, given);
  close();
  EXPECT_FALSE(fs::exists(path::ToFs(In("d"))));
}

TEST(DefaultDataDirTest, Choice) {
  const auto saved = platform::Getenv("LOCALAPPDATA");
  ASSERT_TRUE(platform::Setenv("LOCALAPPDATA", path::Clean("/x/Local")));
  EXPECT_EQ(DefaultDataDir(), path::Join(path::Clean("/x/Local"), "MovraDNS"));
  // An empty value counts as unset and leads to the user's configuration folder.
  ASSERT_TRUE(platform::Setenv("LOCALAPPDATA", ""));
  ASSERT_TRUE(platform::UserConfigDir().has_value());
  EXPECT_EQ(DefaultDataDir(), path::Join(*platform::UserConfigDir(), "MovraDNS"));
  if (saved) {
    ASSERT_TRUE(platform::Setenv("LOCALAPPDATA", *saved));
  } else {
    ASSERT_TRUE(platform::Unsetenv("LOCALAPPDATA"));
  }
}

}  // namespace
}  // namespace movra::app
