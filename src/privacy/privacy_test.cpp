/*
 * Pins down how pairs of folder and label turn into masked text. Most cases build a redactor from
 * a literal list and compare its output exactly. The last one sets real environment variables,
 * checks the roots read from them, then masks with a redactor built from the same environment.
 * Those variables are process-wide, so it unsets them at the end.
 */
#include "privacy/privacy.h"

#include <gtest/gtest.h>

#include "platform/path.h"
#include "platform/platform.h"

namespace movra::privacy {
namespace {

// Windows-style paths: the system's home, and plain text to the POSIX path cleaner.

TEST(RedactorTest, LongestFolderWinsWhateverTheInputOrder) {
  // The shortest root comes first, so replacing in input order would give
  // "%USERPROFILE%\AppData\Local\..." and fail.
  const Redactor r = NewRedactor({
      {"C:\\Users\\Ayşe", "%USERPROFILE%"},
      {"C:\\Users\\Ayşe\\AppData\\Local", "%LOCALAPPDATA%"},
      {"C:\\Users\\Ayşe\\AppData\\Roaming", "%APPDATA%"},
  });
  EXPECT_EQ(r.Apply("C:\\Users\\Ayşe\\AppData\\Local\\MovraDNS\\movradns.log"),
            "%LOCALAPPDATA%\\MovraDNS\\movradns.log");
  EXPECT_EQ(r.Apply("C:\\Users\\Ayşe\\Desktop and C:\\Users\\Ayşe\\AppData\\Roaming\\x"),
            "%USERPROFILE%\\Desktop and %APPDATA%\\x");
}

TEST(RedactorTest, SameFolderTwiceKeepsFirstLabel) {
  // TEMP and TMP usually name one folder; the home folder duplicates USERPROFILE.
  const Redactor r = NewRedactor({
      {"C:\\Users\\ali\\Temp", "%TEMP%"},
      {"C:\\USERS\\ALI\\TEMP\\", "%TMP%"},
      {"C:\\Users\\ali", "%USERPROFILE%"},
      {"C:\\Users\\ali", "%HOME%"},
  });
  // The %TMP% root differs only in letter case and a trailing backslash, so it counts as the same
  // folder.
  EXPECT_EQ(r.Apply("open C:\\Users\\ali\\Temp\\x.tmp: denied"), "open %TEMP%\\x.tmp: denied");
  EXPECT_EQ(r.Apply("C:\\Users\\ali\\.config"), "%USERPROFILE%\\.config");
}

TEST(RedactorTest, MatchesAnyLetterCaseIncludingNonAscii) {
  // Folding ASCII letters alone would still match "Özge" but leave "özge" unmasked.
  const Redactor r = NewRedactor({{"C:\\Users\\ÖZGE", "%USERPROFILE%"}});
  EXPECT_EQ(r.Apply("c:\\users\\özge\\a c:\\USERS\\Özge\\b"), "%USERPROFILE%\\a %USERPROFILE%\\b");
}

TEST(RedactorTest, RootsThatAreNeverMasked) {
  const Redactor r = NewRedactor({
      {"C:\\", "%SYSTEMDRIVE%"},       // a bare drive
      {"  \"C:\"  ", "%X%"},           // quoted bare drive
      {"D:\\tool", "   "},             // blank label
      {"\"D:\\data dir\"", "%DATA%"},  // quoted path is masked by its unquoted form
      {"D:\\a.b+c(d)", "%RE%"},        // regex metacharacters are literal
  });
  EXPECT_EQ(r.Apply("C:\\Windows D:\\tool\\x"), "C:\\Windows D:\\tool\\x");
  EXPECT_EQ(r.Apply("D:\\data dir\\f"), "%DATA%\\f");
  // The second path has X where the root has a dot, so an unescaped dot would mask it too.
  EXPECT_EQ(r.Apply("D:\\a.b+c(d)\\x D:\\aXb+c(d)"), "%RE%\\x D:\\aXb+c(d)");
}

TEST(RedactorTest, LabelIsNotTakenAsRewritePattern) {
  const Redactor r = NewRedactor({{"C:\\Users\\x", "\\1%A\\B%"}});
  // RE2 reads \1 in a rewrite string as a capture group; the label's backslashes must come out
  // literally.
  EXPECT_EQ(r.Apply("C:\\Users\\x\\y"), "\\1%A\\B%\\y");
}

TEST(RedactorTest, PathLabel) {
  const Redactor r = NewRedactor({{"C:\\Users\\x", "%USERPROFILE%"}});
  EXPECT_EQ(r.PathLabel(""), "\u2014");
  EXPECT_EQ(r.PathLabel(" \t\n"), "\u2014");
  EXPECT_EQ(r.PathLabel("  C:\\Users\\x\\d  "), "%USERPROFILE%\\d");
}

TEST(EnvironmentRootsTest, ReadsVariablesInOrderUnquoted) {
  const std::string local = path::Clean("/home/u/AppData/Local");
  const std::string temp = path::Clean("/tmp/u");
  ASSERT_TRUE(platform::Setenv("LOCALAPPDATA", " \"" + local + "\" "));
  ASSERT_TRUE(platform::Setenv("TEMP", temp));
  ASSERT_TRUE(platform::Setenv("TMP", temp));
  // A blank value counts as unset; otherwise %APPDATA% would come before %TEMP% and shift the
  // indices checked below.
  ASSERT_TRUE(platform::Setenv("APPDATA", "   "));
  const auto roots = EnvironmentRoots();
  ASSERT_GE(roots.size(), 3U);
  EXPECT_EQ(roots[0].path, local);
  EXPECT_EQ(roots[0].label, "%LOCALAPPDATA%");
  EXPECT_EQ(roots[1].label, "%TEMP%");
  EXPECT_EQ(roots[2].label, "%TMP%");
  EXPECT_EQ(roots.back().label, "%USERPROFILE%");  // the home folder comes last

  const Redactor r = NewEnvironmentRedactor();
  // TEMP and TMP name one folder here, so the earlier label wins.
  EXPECT_EQ(r.Apply(path::Join(temp, "x")), path::Join("%TEMP%", "x"));
  EXPECT_EQ(r.Apply(path::Join(local, "MovraDNS")), path::Join("%LOCALAPPDATA%", "MovraDNS"));
  for (const char* v : {"LOCALAPPDATA", "TEMP", "TMP", "APPDATA"}) {
    ASSERT_TRUE(platform::Unsetenv(v));
  }
}

}  // namespace
}  // namespace movra::privacy
