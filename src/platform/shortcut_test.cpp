/*
 * Creates a shortcut on the running system and inspects the bytes of the file, then checks how a
 * desktop entry is escaped in memory. Where the result is a .desktop file, the text also goes to
 * desktop-file-validate, which must have nothing to say. Without that tool the first test reports
 * itself skipped, while the second simply leaves out the step.
 */
#include "platform/shortcut.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/context.h"
#include "platform/path.h"
#include "platform/process.h"
#include "testutil/temp_dir.h"

namespace movra::platform {
namespace {

class ShortcutTest : public testutil::TempDirTest {
 protected:
  std::string Read(const std::string& p) {
    std::ifstream in(path::ToFs(p), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // desktop-file-validate's complaints about the file; nullopt when the tool is missing.
  std::optional<std::string> Validate(const std::string& p) {
    // A run that ends with an error exit still yields text, since the exit error is appended, so
    // an empty string means the tool accepted the file.
    auto out = RunProcess(Context::Background(), "desktop-file-validate", {p});
    if (!out) {
      return std::nullopt;
    }
    return out->stdout_data + out->stderr_data + (out->exit_error ? out->exit_error->Text() : "");
  }
};

TEST_F(ShortcutTest, CreatesARealShortcut) {
  const std::string target = In("app dir/MovraDNS.exe");
  std::filesystem::create_directories(path::ToFs(In("app dir")));
  // The stream is a temporary, so the target is written and closed before the shortcut is made.
  std::ofstream(path::ToFs(target)) << "x";
  const bool windows = path::NativeStyle() == path::Style::kWindows;
  const std::string link = In(windows ? "MovraDNS.lnk" : "movradns.desktop");
  ASSERT_TRUE(CreateShortcut(link, target, In("app dir")));
  // Overwriting works too.
  ASSERT_TRUE(CreateShortcut(link, target, In("app dir")));
  const std::string data = Read(link);
  if (windows) {
    // A shell link: header size 0x4C, then the class identifier 00021401-0000-0000-C000-...
    ASSERT_GE(data.size(), 20u);
    // The explicit length keeps the NUL bytes, at which a string built from the literal alone
    // would end.
    EXPECT_EQ(data.substr(0, 4), std::string("\x4C\0\0\0", 4));
    EXPECT_EQ(data.substr(4, 4), std::string("\x01\x14\x02\x00", 4));
    return;
  }
  EXPECT_THAT(data, testing::HasSubstr("\nName=MovraDNS\n"));
  EXPECT_THAT(data, testing::HasSubstr("\nExec=\"" + target + "\"\n"));
  EXPECT_THAT(data, testing::HasSubstr("\nPath=" + In("app dir") + "\n"));
  auto complaints = Validate(link);
  if (!complaints) {
    GTEST_SKIP() << "desktop-file-validate is not installed";
  }
  EXPECT_EQ(*complaints, "");
}

TEST_F(ShortcutTest, DesktopEntryEscapesValues) {
  DesktopEntry entry;
  entry.name = "MovraDNS";
  entry.exec = {"/opt/a b/movra$dns", "--data-dir", R"(/tmp/x\y "q")", "100%", ""};
  entry.path = "/lead\\ing";
  entry.extra = {{"X-GNOME-Autostart-enabled", "true"}};
  const std::string text = FormatDesktopEntry(entry);
  // Two layers of escaping add up here: quoting turns $ into \$, and the escaping of string values
  // then doubles that backslash, giving \\$. The single backslash in x\y becomes two, then four.
  // Path below has only the second layer, so its one backslash becomes two.
  EXPECT_THAT(text, testing::HasSubstr(
                        R"(Exec="/opt/a b/movra\\$dns" --data-dir "/tmp/x\\\\y \\"q\\"" 100%% "")"
                        "\n"));
  EXPECT_THAT(text, testing::HasSubstr("\nPath=/lead\\\\ing\n"));
  const std::string file = In("escaped.desktop");
  std::ofstream(path::ToFs(file)) << text;
  if (path::NativeStyle() == path::Style::kPosix) {
    if (auto complaints = Validate(file)) {
      EXPECT_EQ(*complaints, "");
    }
  }
}

}  // namespace
}  // namespace movra::platform
