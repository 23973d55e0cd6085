#include "install/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "platform/path.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "testutil/temp_dir.h"

namespace movra::install {
namespace {

namespace fs = std::filesystem;

}  // namespace
}  // namespace movra::install

namespace movra::platform {
// Readable failures of the registry checks.
void PrintTo(const RegistryValue& v, std::ostream* os) {
  *os << v.name << "=";
  if (const auto* text = std::get_if<std::string>(&v.data)) {
    *os << '"' << *text << '"';
  } else {
    *os << std::get<uint32_t>(v.data);
  }
}
}  // namespace movra::platform

namespace movra::install {
namespace {

bool OnWindows() { return path::NativeStyle() == path::Style::kWindows; }

// The returned lookup owns its map, so it can outlive this call. An absent name gives nullopt,
// while a blank value such as " " is passed on unchanged, which keeps the two cases apart. The
// transparent std::less<> lets find take a string_view without building a string.
Getenv Env(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

class InstallTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    source_ = In("download/movradns-new");
    fs::create_directories(path::ToFs(In("download")));
    Write(source_, "new build");
    paths_.install_dir = In("programs/MovraDNS");
    paths_.exe_path = In("programs/MovraDNS/MovraDNS.exe");
    paths_.shortcut_path = In("menu/all/MovraDNS.lnk");
    paths_.user_shortcut_path = In("menu/user/MovraDNS.lnk");
  }
  // The parent folder must exist already: ofstream doesn't create it, and a failed open goes
  // unreported.
  static void Write(const std::string& p, std::string_view text) {
    std::ofstream(path::ToFs(p), std::ios::binary) << text;
  }
  // A file that can't be opened reads as an empty string.
  static std::string Read(const std::string& p) {
    std::ifstream in(path::ToFs(p), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string source_;
  Paths paths_;
};

TEST_F(InstallTest, FreshInstallCopiesAndCreatesShortcut) {
  // Only the current user's menu folder is made here, so the checks below pass only if Install
  // itself creates the program folder and menu/all.
  fs::create_directories(path::ToFs(In("menu/user")));
  Write(paths_.user_shortcut_path, "old");
  ASSERT_TRUE(Install(source_, paths_)) << Install(source_, paths_).error().Text();
  EXPECT_EQ(Read(paths_.exe_path), "new build");
  // copyAtomic puts its temporary file in this folder, so a leftover would show up as a second
  // name.
  EXPECT_THAT(List(paths_.install_dir), testing::ElementsAre("MovraDNS.exe"));
  EXPECT_TRUE(IsInstalled(paths_));
  EXPECT_TRUE(fs::is_regular_file(path::ToFs(paths_.shortcut_path)));
  EXPECT_FALSE(fs::exists(path::ToFs(paths_.user_shortcut_path)));
  if (!OnWindows()) {
    // The expected mode is 0755. The source was written without execute bits, so a copy that
    // merely kept its mode would fail here.
    EXPECT_EQ(fs::status(path::ToFs(paths_.exe_path)).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
  }
}

TEST_F(InstallTest, InstallOverAnExistingCopyReplacesIt) {
  fs::create_directories(path::ToFs(paths_.install_dir));
  // These 34 bytes give way to 9; writing over them without truncating would leave the old tail
  // behind.
  Write(paths_.exe_path, "old build, longer than the new one");
  ASSERT_TRUE(Install(source_, paths_));
  EXPECT_EQ(Read(paths_.exe_path), "new build");
  EXPECT_THAT(List(paths_.install_dir), testing::ElementsAre("MovraDNS.exe"));
}

TEST_F(InstallTest, InstallFromTheInstalledPathCopiesNothing) {
  fs::create_directories(path::ToFs(paths_.install_dir));
  Write(paths_.exe_path, "installed");
  // The same file named in another letter case.
  std::string self = paths_.exe_path;
  // "MovraDNS.exe" is 12 characters long, so this swaps exactly the file name and leaves the
  // folders alone.
  self.replace(self.size() - 12, 12, "movradns.EXE");
  // Outside Windows a name in another letter case can be a different file, so the exact path is
  // used there. The copy is skipped, yet the shortcut is still created.
  ASSERT_TRUE(Install(OnWindows() ? self : paths_.exe_path, paths_));
  EXPECT_EQ(Read(paths_.exe_path), "installed");
  EXPECT_THAT(List(paths_.install_dir), testing::ElementsAre("MovraDNS.exe"));
  EXPECT_TRUE(fs::exists(path::ToFs(paths_.shortcut_path)));
}

TEST_F(InstallTest, FailingRenameLeavesNoTemporaryFile) {
  // A non-empty directory where the executable should go cannot be replaced by a file.
  fs::create_directories(path::ToFs(paths_.exe_path + "/inside"));
  // The folder exists, so the temporary file can be written; it is the rename over the directory
  // that fails, as the message prefix confirms.
  const Status s = copyAtomic(source_, paths_.exe_path);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(),
              testing::StartsWith("kurulu uygulama güncellenemedi (dosya çalışıyorsa kapatın): "));
  // The one name left is the blocking directory itself.
  EXPECT_THAT(List(paths_.install_dir), testing::ElementsAre("MovraDNS.exe"));
  EXPECT_FALSE(IsInstalled(paths_));  // a directory is not an installation

  // A target whose folder is missing: the temporary file cannot even be created.
  const Status missing = copyAtomic(source_, In("nowhere/MovraDNS.exe"));
  ASSERT_FALSE(missing);
  // The prefix differs from that of the failed rename, so the text tells which step went wrong.
  EXPECT_THAT(missing.error().Text(),
              testing::StartsWith("geçici kurulum dosyası oluşturulamadı: "));
}

TEST_F(InstallTest, InputErrors) {
  struct Case {
    std::string source;
    Paths paths;
    std::string want_prefix;
  };
  Paths no_dir = paths_;
  // A blank counts as undefined, just as it does for the source path in the first case.
  no_dir.install_dir = " ";
  const std::vector<Case> cases = {
      {" ", paths_, "kaynak çalıştırılabilir dosya yolu boş"},
      {source_, no_dir, "kurulum dizini tanımlı değil"},
      {In("missing.exe"), paths_, "kaynak uygulama okunamadı: "},
      {In("download"), paths_, "kaynak yol bir dizin: download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const Status s = Install(c.source, c.paths);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Text(), testing::StartsWith(c.want_prefix));
  }
  // None of the refused calls got as far as creating the program folder.
  EXPECT_FALSE(fs::exists(path::ToFs(paths_.install_dir)));
}

TEST_F(InstallTest, EnsureShortcutChecksItsTarget) {
  // Each call gets one check further than the one before: shortcut path, target text, target
  // existence, and last the kind of target.
  EXPECT_EQ(EnsureShortcut(" ", source_).error().Text(), "kısayol yolu boş olamaz");
  EXPECT_EQ(EnsureShortcut(In("a.lnk"), "").error().Text(), "kısayol hedefi boş olamaz");
  EXPECT_THAT(EnsureShortcut(In("a.lnk"), In("missing")).error().Text(),
              testing::StartsWith("kısayol hedefi okunamadı: "));
  EXPECT_EQ(EnsureShortcut(In("a.lnk"), In("download")).error().Text(), "kısayol hedefi bir dizin");
  // An existing shortcut is overwritten.
  fs::create_directories(path::ToFs(In("menu")));
  Write(In("menu/MovraDNS.lnk"), "stale");
  ASSERT_TRUE(EnsureShortcut(In("menu/MovraDNS.lnk"), source_));
  // Shortcut formats differ by system, so the test only asks that the stale text is gone.
  EXPECT_NE(Read(In("menu/MovraDNS.lnk")), "stale");
}

TEST_F(InstallTest, IsInstalledNeedsAFile) {
  EXPECT_FALSE(IsInstalled(Paths{}));
  EXPECT_FALSE(IsInstalled(paths_));
  // The same path is in turn absent, a directory and a file. The directory has to be removed
  // before ofstream can create a file of that name.
  fs::create_directories(path::ToFs(paths_.exe_path));
  EXPECT_FALSE(IsInstalled(paths_));
  fs::remove(path::ToFs(paths_.exe_path));
  Write(paths_.exe_path, "x");
  EXPECT_TRUE(IsInstalled(paths_));
}

// Install and uninstall against a registry key of the test's own (real under Wine, where the
// process is an administrator; the registry calls do nothing elsewhere).
class UninstallTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    std::random_device rd;
    test_root_ = "Software\\MovraDNS-test-" + std::to_string(rd());
    paths_.uninstall_key = test_root_ + "\\Uninstall\\MovraDNS";
    fs::create_directories(path::ToFs(In("data")));
    Write(In("data/config.json"), "{}");
  }
  void TearDown() override {
    (void)platform::DeleteMachineKey(test_root_);
    InstallTest::TearDown();
  }
  // The entry's values on Windows; nullopt when the key is missing or the system has no registry.
  std::optional<std::vector<platform::RegistryValue>> Entry() const {
    auto v = platform::MachineValues(paths_.uninstall_key);
    if (!v) {
      return std::nullopt;
    }
    // The registry keeps no order of values.
    std::sort(v->begin(), v->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return *v;
  }
  std::string test_root_;
};

TEST_F(UninstallTest, InstallWritesTheAppsAndFeaturesEntryAndUninstallRemovesEverything) {
  ASSERT_TRUE(Install(source_, paths_));
  if (OnWindows()) {
    auto entry = Entry();
    ASSERT_TRUE(entry);
    auto want = uninstallEntry(paths_, std::string_view("new build").size());
    std::sort(want.begin(), want.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    EXPECT_EQ(*entry, want);
  }
  Write(In("programs/MovraDNS/extra.log"), "left by a run");

  // The running test program lies outside the folder: it goes at once.
  const Status s = Uninstall(paths_, *platform::ExecutablePath());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(fs::exists(path::ToFs(paths_.install_dir)));
  EXPECT_TRUE(fs::exists(path::ToFs(In("programs"))));
  EXPECT_FALSE(fs::exists(path::ToFs(paths_.shortcut_path)));
  EXPECT_FALSE(IsInstalled(paths_));
  EXPECT_FALSE(Entry());
  // The user's data stays.
  EXPECT_EQ(Read(In("data/config.json")), "{}");

  // A second uninstall finds nothing to do.
  EXPECT_TRUE(Uninstall(paths_, *platform::ExecutablePath()));
}

TEST_F(UninstallTest, TheEntryNamesTheProgramAndItsUninstallCommands) {
  Paths p = windowsPaths(Env({{"ProgramFiles", "C:\\Program Files"}}), std::nullopt);
  EXPECT_EQ(p.uninstall_key, R"(Software\Microsoft\Windows\CurrentVersion\Uninstall\MovraDNS)");
  EXPECT_EQ(linuxPaths(Env({}), "/home/a").uninstall_key, "");
  using V = platform::RegistryValue;
  const std::vector<V> want = {
      {"DisplayName", std::string("MovraDNS")},
      {"DisplayVersion", std::string("1.0.0")},
      {"Publisher", std::string("Ternwick")},
      {"DisplayIcon", std::string(R"(C:\Program Files\MovraDNS\MovraDNS.exe,0)")},
      {"InstallLocation", std::string(R"(C:\Program Files\MovraDNS)")},
      {"EstimatedSize", uint32_t{3}},
      {"UninstallString", std::string(R"("C:\Program Files\MovraDNS\MovraDNS.exe" --uninstall)")},
      {"QuietUninstallString",
       std::string(R"("C:\Program Files\MovraDNS\MovraDNS.exe" --uninstall --no-tray)")},
      {"NoModify", uint32_t{1}},
      {"NoRepair", uint32_t{1}},
  };
  EXPECT_EQ(uninstallEntry(p, 2049), want);
  // Sizes round up to whole KiB and never overflow the DWORD.
  EXPECT_EQ(std::get<uint32_t>(uninstallEntry(p, 0)[5].data), 0u);
  EXPECT_EQ(std::get<uint32_t>(uninstallEntry(p, 1)[5].data), 1u);
  EXPECT_EQ(std::get<uint32_t>(uninstallEntry(p, uint64_t{1} << 50)[5].data), 0xffffffffu);
}

// Waits up to a minute for done.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(UninstallTest, UninstallOfTheRunningCopyRemovesItsFolderOnceItIsFree) {
  ASSERT_TRUE(Install(source_, paths_));
  Write(In("programs/MovraDNS/extra.log"), "left by a run");
  {
    // The open executable stands in for the running one: Windows cannot delete it until it is
    // closed, so a command interpreter keeps trying after Uninstall returned.
    std::ifstream running(path::ToFs(paths_.exe_path), std::ios::binary);
    ASSERT_TRUE(running);
    const Status s = Uninstall(paths_, paths_.exe_path);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_FALSE(Entry());
    EXPECT_FALSE(fs::exists(path::ToFs(paths_.shortcut_path)));
    if (OnWindows()) {
      // The first attempt took what was free and left the open file.
      ASSERT_TRUE(
          Eventually([&] { return !fs::exists(path::ToFs(In("programs/MovraDNS/extra.log"))); }));
      EXPECT_TRUE(fs::exists(path::ToFs(paths_.exe_path)));
    } else {
      // Elsewhere a running executable is unlinked at once.
      EXPECT_FALSE(fs::exists(path::ToFs(paths_.install_dir)));
    }
  }
  EXPECT_TRUE(Eventually([&] { return !fs::exists(path::ToFs(paths_.install_dir)); }));
}

TEST_F(UninstallTest, UninstallGoesOnPastAFailedStepAndReportsIt) {
  ASSERT_TRUE(Install(source_, paths_));
  // A non-empty folder where the user's shortcut should be cannot be removed as a file.
  fs::create_directories(path::ToFs(paths_.user_shortcut_path + "/inside"));
  const Status s = Uninstall(paths_, "");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), testing::StartsWith("Başlat Menüsü kısayolu silinemedi: "));
  EXPECT_FALSE(fs::exists(path::ToFs(paths_.install_dir)));
  EXPECT_FALSE(fs::exists(path::ToFs(paths_.shortcut_path)));
  EXPECT_FALSE(Entry());
}

TEST_F(UninstallTest, UninstallRemovesOnlyAFolderOfItsOwnName) {
  struct Case {
    std::string dir;
    std::string want;
  };
  const std::vector<Case> cases = {
      {" ", "kurulum dizini tanımlı değil"},
      {In("programs"), "kurulum dizini MovraDNS klasörü değil: " + path::Clean(In("programs"))},
  };
  fs::create_directories(path::ToFs(In("programs/other")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Paths p = paths_;
    p.install_dir = c.dir;
    const Status s = Uninstall(p, "");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.want);
  }
  EXPECT_TRUE(fs::exists(path::ToFs(In("programs/other"))));
  // Letter case does not matter.
  Paths lower = paths_;
  lower.install_dir = In("programs/movradns");
  EXPECT_TRUE(Uninstall(lower, ""));
}

TEST(IsInsideTest, Table) {
  const std::string dir = OnWindows() ? R"(C:\Program Files\MovraDNS)" : "/opt/MovraDNS";
  const std::string sep = OnWindows() ? "\\" : "/";
  struct Case {
    std::string exe;
    bool want;
  };
  const std::vector<Case> cases = {
      {dir + sep + "MovraDNS.exe", true},
      {dir + sep + "sub" + sep + "x.exe", true},
      {dir + sep + ".." + sep + "MovraDNS-old" + sep + "MovraDNS.exe", false},
      {dir + "-old" + sep + "MovraDNS.exe", false},
      {dir, false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(isInside(c.exe, dir), c.want);
  }
  EXPECT_TRUE(isInside(dir + sep + "a", dir + sep));
  if (OnWindows()) {
    EXPECT_TRUE(isInside(R"(c:\program files\movradns\movradns.exe)", dir));
  }
}

TEST(SamePathTest, Table) {
  const std::string a =
      OnWindows() ? R"(C:\PROGRAM FILES\MovraDNS\MovraDNS.exe)" : "/OPT/MovraDNS/MovraDNS";
  const std::string b =
      OnWindows() ? R"(c:\program files\movradns\movradns.exe)" : "/opt/movradns/movradns";
  EXPECT_TRUE(SamePath(a, b));
  // To match, the "x" and ".." steps must cancel out and the blank appended to a must be trimmed.
  const std::string dotted = OnWindows() ? R"(c:\program files\x\..\movradns\MOVRADNS.exe)"
                                         : "/opt/x/../movradns/movradns";
  EXPECT_TRUE(SamePath(a + " ", dotted));
  EXPECT_FALSE(SamePath(a, path::Dir(a)));
  EXPECT_FALSE(SamePath("", a));
  EXPECT_FALSE(SamePath(a, " "));
}

TEST(DefaultPathsTest, Windows) {
  // The blanks around D:\Apps must be trimmed before the folder name is appended.
  Paths p = windowsPaths(Env({{"ProgramFiles", " D:\\Apps "},
                              {"ProgramData", "D:\\Data"},
                              {"APPDATA", "D:\\Users\\a\\Roaming"}}),
                         std::nullopt);
  EXPECT_EQ(p.install_dir, R"(D:\Apps\MovraDNS)");
  EXPECT_EQ(p.exe_path, R"(D:\Apps\MovraDNS\MovraDNS.exe)");
  EXPECT_EQ(p.shortcut_path, R"(D:\Data\Microsoft\Windows\Start Menu\Programs\MovraDNS.lnk)");
  EXPECT_EQ(p.user_shortcut_path,
            R"(D:\Users\a\Roaming\Microsoft\Windows\Start Menu\Programs\MovraDNS.lnk)");

  // With no variables set, the machine-wide paths fall back to drive C, while the user's shortcut
  // has no default and stays empty.
  p = windowsPaths(Env({}), std::nullopt);
  EXPECT_EQ(p.install_dir, R"(C:\Program Files\MovraDNS)");
  EXPECT_EQ(p.shortcut_path,
            R"(C:\ProgramData\Microsoft\Windows\Start Menu\Programs\MovraDNS.lnk)");
  EXPECT_EQ(p.user_shortcut_path, "");

  // A blank APPDATA counts as unset, so the given config folder takes its place.
  p = windowsPaths(Env({{"APPDATA", " "}}), "E:\\Roam");
  EXPECT_EQ(p.user_shortcut_path, R"(E:\Roam\Microsoft\Windows\Start Menu\Programs\MovraDNS.lnk)");
}

TEST(DefaultPathsTest, Linux) {
  Paths p = linuxPaths(Env({{"XDG_DATA_HOME", "/home/a/data"}}), "/home/a");
  EXPECT_EQ(p.install_dir, "/opt/MovraDNS");
  EXPECT_EQ(p.exe_path, "/opt/MovraDNS/movradns");
  EXPECT_EQ(p.shortcut_path, "/usr/share/applications/movradns.desktop");
  EXPECT_EQ(p.user_shortcut_path, "/home/a/data/applications/movradns.desktop");
  // A relative XDG_DATA_HOME is ignored and the path is built from the home folder; with neither
  // of them it is empty.
  EXPECT_EQ(linuxPaths(Env({{"XDG_DATA_HOME", "relative"}}), "/home/a").user_shortcut_path,
            "/home/a/.local/share/applications/movradns.desktop");
  EXPECT_EQ(linuxPaths(Env({}), std::nullopt).user_shortcut_path, "");
}

}  // namespace
}  // namespace movra::install
