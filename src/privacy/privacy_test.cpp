#include "privacy/privacy.h"

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace movra::privacy {
namespace {

TEST(RedactorTest, LongestFolderWinsWhateverTheInputOrder) {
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
      {"/home/ali/tmp", "%TEMP%"},
      {"/HOME/ALI/TMP/", "%TMP%"},
      {"/home/ali", "%USERPROFILE%"},
      {"/home/ali", "%HOME%"},
  });
  EXPECT_EQ(r.Apply("open /home/ali/tmp/x.tmp: denied"), "open %TEMP%/x.tmp: denied");
  EXPECT_EQ(r.Apply("/home/ali/.config"), "%USERPROFILE%/.config");
}

TEST(RedactorTest, MatchesAnyLetterCaseIncludingNonAscii) {
  const Redactor r = NewRedactor({{"C:\\Users\\ÖZGE", "%USERPROFILE%"}});
  EXPECT_EQ(r.Apply("c:\\users\\özge\\a c:\\USERS\\Özge\\b"), "%USERPROFILE%\\a %USERPROFILE%\\b");
}

TEST(RedactorTest, RootsThatAreNeverMasked) {
  const Redactor r = NewRedactor({
      {"C:\\", "%SYSTEMDRIVE%"},        // a bare drive
      {"  \"C:\"  ", "%X%"},            // quoted bare drive
      {"/opt/tool", "   "},             // blank label
      {"\"/srv/data dir\"", "%DATA%"},  // quoted path is masked by its unquoted form
      {"/a.b+c(d)", "%RE%"},            // regex metacharacters are literal
  });
  EXPECT_EQ(r.Apply("C:\\Windows /opt/tool/x"), "C:\\Windows /opt/tool/x");
  EXPECT_EQ(r.Apply("/srv/data dir/f"), "%DATA%/f");
  EXPECT_EQ(r.Apply("/a.b+c(d)/x /aXb+c(d)"), "%RE%/x /aXb+c(d)");
}

TEST(RedactorTest, LabelIsNotTakenAsRewritePattern) {
  const Redactor r = NewRedactor({{"/home/x", "\\1%A\\B%"}});
  EXPECT_EQ(r.Apply("/home/x/y"), "\\1%A\\B%/y");
}

TEST(RedactorTest, PathLabel) {
  const Redactor r = NewRedactor({{"/home/x", "%USERPROFILE%"}});
  EXPECT_EQ(r.PathLabel(""), "\u2014");
  EXPECT_EQ(r.PathLabel(" \t\n"), "\u2014");
  EXPECT_EQ(r.PathLabel("  /home/x/d  "), "%USERPROFILE%/d");
}

TEST(EnvironmentRootsTest, ReadsVariablesInOrderUnquoted) {
  ASSERT_TRUE(platform::Setenv("LOCALAPPDATA", " \"/home/u/AppData/Local\" "));
  ASSERT_TRUE(platform::Setenv("TEMP", "/tmp/u"));
  ASSERT_TRUE(platform::Setenv("TMP", "/tmp/u"));
  ASSERT_TRUE(platform::Setenv("APPDATA", "   "));
  const auto roots = EnvironmentRoots();
  ASSERT_GE(roots.size(), 3U);
  EXPECT_EQ(roots[0].path, "/home/u/AppData/Local");
  EXPECT_EQ(roots[0].label, "%LOCALAPPDATA%");
  EXPECT_EQ(roots[1].label, "%TEMP%");
  EXPECT_EQ(roots[2].label, "%TMP%");
  EXPECT_EQ(roots.back().label, "%USERPROFILE%");  // the home folder comes last

  const Redactor r = NewEnvironmentRedactor();
  EXPECT_EQ(r.Apply("/tmp/u/x"), "%TEMP%/x");
  EXPECT_EQ(r.Apply("/home/u/AppData/Local/MovraDNS"), "%LOCALAPPDATA%/MovraDNS");
  for (const char* v : {"LOCALAPPDATA", "TEMP", "TMP", "APPDATA"}) {
    ASSERT_TRUE(platform::Unsetenv(v));
  }
}

}  // namespace
}  // namespace movra::privacy
