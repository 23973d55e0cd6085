/*
 * Checks the path functions with fixed inputs for both styles, which works on any system because
 * the style is passed in. Only the Abs test and the conversion to and from std::filesystem depend
 * on the system the tests run on.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

namespace movra::path {
namespace {

struct CleanCase {
  Style style;
  const char* in;
  const char* want;
};

TEST(PathTest, Clean) {
  // The cases cover roots that ".." cannot leave, leading ".." elements that must stay, and
  // volumes. In the last one, two of the three ".." cancel "b" and "a", and the third remains.
  const CleanCase cases[] = {
      {Style::kPosix, "", "."},
      {Style::kPosix, "/", "/"},
      {Style::kPosix, "//a///b/", "/a/b"},
      {Style::kPosix, "a/./b/.", "a/b"},
      {Style::kPosix, "/a/b/../c", "/a/c"},
      {Style::kPosix, "/../a", "/a"},
      {Style::kPosix, "../../a/..", "../.."},
      {Style::kPosix, "a/..", "."},
      {Style::kPosix, "/home/ÖZGÜR/./x//", "/home/ÖZGÜR/x"},
      {Style::kWindows, "C:\\Users\\a\\", "C:\\Users\\a"},
      {Style::kWindows, "C:/Users//a/./b/..", "C:\\Users\\a"},
      {Style::kWindows, "C:", "C:."},
      {Style::kWindows, "C:\\", "C:\\"},
      {Style::kWindows, "c:\\..\\x", "c:\\x"},
      {Style::kWindows, "\\\\server\\share\\dir\\..\\f", "\\\\server\\share\\f"},
      {Style::kWindows, "\\\\server\\share", "\\\\server\\share"},
      {Style::kWindows, "a\\b\\..\\..\\..", ".."},
  };
  for (const auto& c : cases) {
    // The input is printed on failure, since all cases share this one line.
    EXPECT_EQ(Clean(c.in, c.style), c.want) << c.in;
  }
}

TEST(PathTest, JoinAbsDir) {
  EXPECT_EQ(Join("/a/", "b/c/", Style::kPosix), "/a/b/c");
  EXPECT_EQ(Join("", "b", Style::kPosix), "b");
  EXPECT_EQ(Join("C:\\Users", "x", Style::kWindows), "C:\\Users\\x");

  EXPECT_TRUE(IsAbs("/x", Style::kPosix));
  EXPECT_FALSE(IsAbs("x/y", Style::kPosix));
  EXPECT_TRUE(IsAbs("C:\\x", Style::kWindows));
  EXPECT_TRUE(IsAbs("\\\\srv\\share\\x", Style::kWindows));
  // A drive without a root and a root without a drive both still depend on the current state of
  // the process.
  EXPECT_FALSE(IsAbs("C:x", Style::kWindows));
  EXPECT_FALSE(IsAbs("\\x", Style::kWindows));

  EXPECT_EQ(Dir("/a/b/c.txt", Style::kPosix), "/a/b");
  EXPECT_EQ(Dir("c.txt", Style::kPosix), ".");
  EXPECT_EQ(Dir("/c.txt", Style::kPosix), "/");
  EXPECT_EQ(Dir("C:\\a\\b.json", Style::kWindows), "C:\\a");
}

TEST(PathTest, AbsIsCleanAndAbsolute) {
  auto a = Abs("x/./y/..");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_TRUE(IsAbs(*a));
  EXPECT_EQ(*a, Clean(*a));
  // The working directory is unknown here, so only the end is compared: "y" and ".." cancel out
  // and leave "x".
  EXPECT_TRUE(a->ends_with("x"));
  auto rooted = Abs("/a//b/");
  ASSERT_TRUE(rooted.has_value());
  EXPECT_TRUE(IsAbs(*rooted));
  // On Windows a drive may come first, and Clean gives the expected text the native separators.
  EXPECT_TRUE(rooted->ends_with(Clean("/a/b"))) << *rooted;
}

TEST(PathTest, FsRoundTripKeepsUtf8) {
  // The letters outside ASCII take several bytes each in UTF-8, so a detour through a narrower
  // code page would change them.
  const std::string p = "/tmp/çalışma/ğüşöı";
  EXPECT_EQ(FromFs(ToFs(p)), p);
}

}  // namespace
}  // namespace movra::path
