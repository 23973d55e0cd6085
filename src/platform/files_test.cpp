#include "platform/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/path.h"
#include "testutil/temp_dir.h"

namespace movra::files {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kPattern = ".movradns-test-*.tmp";

using FilesTest = testutil::TempDirTest;

TEST_F(FilesTest, WritesAndReplacesWholeContent) {
  const std::string target = In("config.json");
  // The length is given because the embedded NUL would otherwise end the literal after "a". The CR
  // LF pair and the 0xff byte would reveal newline or text conversion.
  const std::string binary("a\0b\r\n\xff", 6);
  const std::string large(1 << 20, 'x');
  // Each write must replace everything, including a longer earlier content.
  for (const std::string& data : {std::string("first version, fairly long"), std::string("v2"),
                                  std::string(), binary, large, std::string("last")}) {
    ASSERT_TRUE(WriteAtomic(target, data, kPattern).has_value());
    const Result<std::string> got = ReadFile(target);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, data);
    // The temporary file lives in this same directory, so the listing also proves that it is gone.
    EXPECT_THAT(List(), ElementsAre("config.json"));
  }
}

TEST_F(FilesTest, PatternWithoutStarAndPatternWithSeparator) {
  // Without a star the random number goes at the end, as in "plain.tmp123". The rename then hides
  // that name, so only the result can be checked.
  ASSERT_TRUE(WriteAtomic(In("a"), "one", "plain.tmp").has_value());
  EXPECT_EQ(ReadFile(In("a")).value_or(""), "one");
  EXPECT_THAT(List(), ElementsAre("a"));

  const Status bad = WriteAtomic(In("b"), "two", "sub/x-*.tmp");
  ASSERT_FALSE(bad.has_value());
  // The pattern is refused before any path is built, so the text names the pattern itself.
  EXPECT_EQ(bad.error().Text(), "createtemp sub/x-*.tmp: pattern contains path separator");
  EXPECT_TRUE(bad.error().Is(StepError(WriteStep::kCreate)));
  EXPECT_THAT(List(), ElementsAre("a"));
}

TEST_F(FilesTest, FailedRenameRemovesTemporaryFile) {
  // rename(2) cannot put a file over a directory, so the last step fails for real.
  const std::string target = In("target");
  std::error_code ec;
  ASSERT_TRUE(fs::create_directory(path::ToFs(target), ec)) << ec.message();
  // The inner file gives the test something to find unharmed after the failed rename.
  ASSERT_TRUE(WriteAtomic(path::Join(target, "inner"), "kept", kPattern).has_value());

  const Status st = WriteAtomic(target, "new content", kPattern);
  ASSERT_FALSE(st.has_value());
  // The message starts with the temporary file's path, whose random part is unknown here, so only
  // the directory is compared. The target follows as the second path.
  EXPECT_THAT(st.error().Text(), StartsWith("rename " + dir_));
  EXPECT_THAT(st.error().Text(), HasSubstr(" " + target + ": "));
  // Only the failing step's identity is wrapped.
  EXPECT_TRUE(st.error().Is(StepError(WriteStep::kReplace)));
  for (const WriteStep other :
       {WriteStep::kCreate, WriteStep::kWrite, WriteStep::kSync, WriteStep::kClose}) {
    EXPECT_FALSE(st.error().Is(StepError(other)));
  }
  EXPECT_THAT(List(), ElementsAre("target"));
  EXPECT_THAT(List(target), ElementsAre("inner"));
  EXPECT_EQ(ReadFile(path::Join(target, "inner")).value_or(""), "kept");
}

TEST_F(FilesTest, MissingDirectoryFailsCleanly) {
  const std::string missing = In("no-such-dir");
  const Status st = WriteAtomic(path::Join(missing, "file"), "data", kPattern);
  ASSERT_FALSE(st.has_value());
  // The path in the error is the temporary file's, not the target's, since creating it is the
  // first call to fail.
  EXPECT_THAT(st.error().Text(), StartsWith("open " + path::Join(missing, ".movradns-test-")));
  // One error answers to both identities: the system's reason and the step that met it.
  EXPECT_TRUE(st.error().Is(ErrNotExist()));
  EXPECT_TRUE(st.error().Is(StepError(WriteStep::kCreate)));
  EXPECT_TRUE(List().empty());
}

TEST_F(FilesTest, NewFileGetsRequestedPermission) {
  if (path::NativeStyle() == path::Style::kWindows) {
    GTEST_SKIP() << "no POSIX permission bits";
  }
  const std::string target = In("secret");
  ASSERT_TRUE(WriteAtomic(target, "x", kPattern, 0644).has_value());
  // The replacement carries its own permission, not the old file's.
  ASSERT_TRUE(WriteAtomic(target, "y", kPattern, 0600).has_value());
  std::error_code ec;
  const fs::perms p = fs::status(path::ToFs(target), ec).permissions();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(p, fs::perms::owner_read | fs::perms::owner_write);

  // The umask may only take bits away.
  ASSERT_TRUE(WriteAtomic(target, "z", kPattern, 0640).has_value());
  const fs::perms q = fs::status(path::ToFs(target), ec).permissions();
  // With 0640 requested, any bit outside owner read, owner write and group read is an error. Group
  // read itself may be missing, as a umask such as 077 removes it.
  EXPECT_EQ(q & ~(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read),
            fs::perms::none);
  EXPECT_EQ(q & fs::perms::owner_all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FilesTest, ConcurrentWritersNeverTearTheFile) {
  const std::string target = In("shared");
  constexpr int kWriters = 8;
  constexpr int kRounds = 25;
  // Distinct, large contents so a mix of two writes, or a partial one, would show.
  auto content = [](int writer, int round) {
    return std::string(static_cast<size_t>(64 * 1024 + writer * 97 + round),
                       static_cast<char>('a' + writer)) +
           "/" + std::to_string(round);
  };
  std::set<std::string> written = {"initial"};
  for (int w = 0; w < kWriters; ++w) {
    for (int r = 0; r < kRounds; ++r) {
      written.insert(content(w, r));
    }
  }
  ASSERT_TRUE(WriteAtomic(target, "initial", kPattern).has_value());

  std::vector<int> failures(kWriters, 0);
  std::atomic<int> writers_left{kWriters};
  int bad_reads = 0;
  {
    // A reader running alongside must only ever see a whole earlier write.
    std::jthread reader([&] {
      do {
        const Result<std::string> got = ReadFile(target);
        if (!got.has_value() || !written.contains(*got)) {
          ++bad_reads;
        }
      } while (writers_left.load() > 0);
    });
    std::vector<std::jthread> writers;
    writers.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int r = 0; r < kRounds; ++r) {
          if (!WriteAtomic(target, content(w, r), kPattern).has_value()) {
            ++failures[static_cast<size_t>(w)];
          }
        }
        --writers_left;
      });
    }
  }
  if (path::NativeStyle() == path::Style::kPosix) {
    EXPECT_THAT(failures, ::testing::Each(0));
  } else {
    // Windows refuses to replace a file while it is open, and the reader above never lets go
    // for long: some writes may fail after their retries (on a loaded machine every write of
    // one writer may), but not all of them, and none may tear the file.
    EXPECT_LT(std::accumulate(failures.begin(), failures.end(), 0), kWriters * kRounds);
  }
  EXPECT_EQ(bad_reads, 0);
  const Result<std::string> got = ReadFile(target);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_NE(*got, "initial");
  EXPECT_TRUE(written.contains(*got)) << "torn file of " << got->size() << " bytes";
  EXPECT_THAT(List(), ElementsAre("shared"));
}

TEST_F(FilesTest, ReadFileErrors) {
  const std::string missing = In("missing");
  const Result<std::string> got = ReadFile(missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), StartsWith("open " + missing + ": "));
  EXPECT_TRUE(got.error().Is(ErrNotExist()));

  // Reading a directory has to fail too, but without claiming that nothing is there.
  const Result<std::string> dir = ReadFile(dir_);
  ASSERT_FALSE(dir.has_value());
  EXPECT_FALSE(dir.error().Is(ErrNotExist()));
}

}  // namespace
}  // namespace movra::files
