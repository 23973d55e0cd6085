#include "datadir/datadir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "privacy/privacy.h"
#include "testutil/temp_dir.h"

namespace movra::datadir {
namespace {

namespace fs = std::filesystem;

// The path style stands in for the platform: owner and group bits are checked just where paths are
// POSIX.
bool HasPosixPermissions() { return path::NativeStyle() == path::Style::kPosix; }

// Expected labels come from the same redactor that resolve uses, so comparisons hold even when the
// scratch directory lies under a root that gets replaced by a variable name.
std::string Label(const std::string& p) { return privacy::NewEnvironmentRedactor().PathLabel(p); }

// Puts the system error one level down, under "mkdir X: ". The lookups must therefore search the
// cause chain, and the fallback text must come from the inner error, not from the prefix.
movra::Error SystemError(std::string text, platform::ErrorCondition condition, uint32_t code) {
  return Errorf("mkdir X: %w", movra::Error::WithDetail(
                                   std::move(text), platform::SystemErrorInfo{condition, code}));
}

class DataDirTest : public testutil::TempDirTest {
 protected:
  // Puts a regular file where a directory is wanted. This makes a candidate fail in the same way
  // on each platform and for any user, which permission bits would not do for an administrator.
  void MakeFile(const std::string& p) { std::ofstream(path::ToFs(p)) << "x"; }
};

// The first candidate passes, so the loop in resolve ends before the sibling or the temporary
// folder is probed. That is why the listing shows a single entry.
TEST_F(DataDirTest, WritableRequestIsUsedAsIs) {
  const std::string req = In("data");
  auto res = resolve(req, In("tmp"), ensureWritableDirectory);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->dir, req);
  EXPECT_EQ(res->requested, req);
  EXPECT_FALSE(res->fallback);
  EXPECT_FALSE(res->temporary);
  EXPECT_EQ(res->reason, "");
  ASSERT_EQ(res->attempts.size(), 1u);
  EXPECT_TRUE(res->attempts[0].selected);
  EXPECT_EQ(res->attempts[0].error, "");
  // Nothing else was created, and the probe file is gone.
  EXPECT_THAT(List(), testing::ElementsAre("data"));
  EXPECT_THAT(List(req), testing::IsEmpty());
}

// Lstat finds the file, so nothing is created and the type check rejects the request. The sibling
// does not exist yet and is created by the next probe.
TEST_F(DataDirTest, RequestThatIsAFileFallsBackToSibling) {
  const std::string req = In("data");
  MakeFile(req);
  auto res = resolve(req, In("tmp"), ensureWritableDirectory);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->dir, In("data-fallback"));
  EXPECT_TRUE(res->fallback);
  EXPECT_FALSE(res->temporary);
  ASSERT_EQ(res->attempts.size(), 2u);
  EXPECT_EQ(res->attempts[0].error, "hedef bir dosya, dizin değil");
  EXPECT_FALSE(res->attempts[0].selected);
  EXPECT_TRUE(res->attempts[1].selected);
  // The reason names the failed candidate with its cause first, then the chosen one with its kind.
  // Both appear as labels, not as raw paths.
  EXPECT_EQ(res->reason, Label(req) + " (hedef bir dosya, dizin değil) kullanılamadı; " +
                             Label(In("data-fallback")) + " kullanılıyor (kalıcı alternatif)");
}

TEST_F(DataDirTest, BothPermanentCandidatesFailTemporaryIsChosen) {
  const std::string req = In("data");
  MakeFile(req);
  MakeFile(In("data-fallback"));
  std::vector<int> perms;
  // Wraps the real probe to capture the permission given to each candidate, since the strict
  // ownership check depends on that value.
  const Probe recording = [&](const std::string& dir, int perm) {
    perms.push_back(perm);
    return ensureWritableDirectory(dir, perm);
  };
  auto res = resolve(req, In("tmp"), recording);
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_EQ(res->attempts.size(), 3u);
  // The folder name contains a digest of the request, which varies with the scratch path. The test
  // therefore takes it from the result and checks the parent instead.
  const std::string temp = res->attempts[2].path;
  EXPECT_EQ(path::Dir(temp), In("tmp"));
  EXPECT_EQ(res->dir, temp);
  EXPECT_TRUE(res->temporary);
  EXPECT_TRUE(res->fallback);
  EXPECT_THAT(perms, testing::ElementsAre(0755, 0755, 0700));
  EXPECT_FALSE(res->attempts[0].selected || res->attempts[1].selected);
  EXPECT_TRUE(res->attempts[2].selected && res->attempts[2].temporary);
  EXPECT_EQ(res->reason, Label(req) + " (hedef bir dosya, dizin değil), " +
                             Label(In("data-fallback")) +
                             " (hedef bir dosya, dizin değil) kullanılamadı; " + Label(temp) +
                             " kullanılıyor (geçici)");
  if (HasPosixPermissions()) {
    // owner_all is 0700, so this shows that the folder was created with no access for group or
    // others.
    EXPECT_EQ(fs::status(path::ToFs(temp)).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST_F(DataDirTest, TemporaryCandidateMustBePrivate) {
  if (!HasPosixPermissions()) {
    GTEST_SKIP() << "no owner and permission bits here";
  }
  const auto temp_of = [&](const std::string& req) {
    // The temporary candidate is added last, so back() gives its path before resolve runs and lets
    // each case prepare what will be found there.
    return buildCandidates(req, In("tmp")).back().path;
  };
  // The parent must exist first, because the prepare steps create just the last path element.
  fs::create_directories(path::ToFs(In("tmp")));
  fs::create_directories(path::ToFs(In("elsewhere")));

  struct Case {
    const char* name;
    std::function<void(const std::string& temp)> prepare;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"group writable",
       [](const std::string& t) {
         fs::create_directory(path::ToFs(t));
         // This gives 0770: the current user owns the folder, yet the group may write to it, which
         // is enough for the ownership check to refuse it.
         fs::permissions(path::ToFs(t), fs::perms::owner_all | fs::perms::group_all);
       },
       "dizin başka bir kullanıcıya ait ya da başkaları yazabiliyor"},
      {"link to a directory",
       [&](const std::string& t) {
         // The link leads to a usable directory, so the probe would accept it if it followed
         // links. The expected cause shows that the link itself is judged.
         fs::create_directory_symlink(path::ToFs(In("elsewhere")), path::ToFs(t));
       },
       "hedef bir dosya, dizin değil"},
      {"private",
       [](const std::string& t) {
         fs::create_directory(path::ToFs(t));
         fs::permissions(path::ToFs(t), fs::perms::owner_all);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate request per case yields a separate digest and so a separate temporary folder,
    // which keeps one case's preparation from affecting the next.
    const std::string req = In(std::string("req-") + c.name);
    const std::string temp = temp_of(req);
    c.prepare(temp);
    // Permanent candidates arrive with 0755 and are refused at once, so the outcome depends on the
    // temporary candidate alone.
    const auto fail_permanent = [](const std::string& dir, int perm) -> Status {
      if (perm != 0700) {
        return Fail(ErrNotDirectory());
      }
      return ensureWritableDirectory(dir, perm);
    };
    auto res = resolve(req, In("tmp"), fail_permanent);
    // An empty cause marks the case that must succeed; the others must fail on their last attempt,
    // which is the temporary one.
    if (*c.cause == '\0') {
      ASSERT_TRUE(res) << res.error().Text();
      EXPECT_EQ(res->dir, temp);
    } else {
      ASSERT_FALSE(res);
      const Error* record = res.error().As<Error>();
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->attempts.back().error, c.cause);
    }
  }
}

TEST(BuildCandidatesTest, Shapes) {
  const bool win = path::NativeStyle() == path::Style::kWindows;
  const std::string root = win ? "C:\\" : "/";
  const std::string tmp = win ? "C:\\Temp" : "/tmp";
  const std::string dir =
      path::Clean(win ? "C:\\Users\\a\\AppData\\Local\\MovraDNS" : "/home/a/.local/share/MovraDNS");

  auto c = buildCandidates(dir, tmp);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].path, dir);
  EXPECT_EQ(c[1].path, dir + "-fallback");
  EXPECT_FALSE(c[0].temporary || c[1].temporary);
  EXPECT_TRUE(c[2].temporary);
  // The last 17 characters are the 9 of "MovraDNS-" plus 8 hex digits, so the search for a
  // character outside the hex set begins at index 9.
  const std::string name = c[2].path.substr(c[2].path.size() - 17);
  EXPECT_TRUE(name.starts_with("MovraDNS-") &&
              name.find_first_not_of("0123456789abcdef", 9) == std::string::npos)
      << c[2].path;
  EXPECT_EQ(path::Dir(c[2].path), tmp);

  // A root has no sibling.
  c = buildCandidates(root, tmp);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].path, root);
  EXPECT_TRUE(c[1].temporary);

  // No temporary root, no temporary candidate.
  c = buildCandidates(dir, "  \t");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_FALSE(c[1].temporary);

  // Letter case does not change the temporary name.
  const std::string upper = path::Clean(win ? "C:\\Data\\X" : "/Data/X");
  const std::string lower = path::Clean(win ? "c:\\data\\x" : "/data/x");
  EXPECT_EQ(buildCandidates(upper, tmp).back().path, buildCandidates(lower, tmp).back().path);
  // The counterpart of the check above: a path that differs by more than letter case must give
  // another name, or two installations would share a folder.
  EXPECT_NE(buildCandidates(upper, tmp).back().path,
            buildCandidates(path::Clean(win ? "C:\\Data\\Y" : "/Data/Y"), tmp).back().path);
}

// A request of blanks must not turn into the current directory. The counter proves that the
// failure comes before any probe could create something.
TEST(ResolveTest, BlankRequestFailsBeforeProbing) {
  int probed = 0;
  auto res = resolve(" \t", "/tmp", [&](const std::string&, int) {
    ++probed;
    return Ok();
  });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "veri dizini yolu belirtilmedi");
  EXPECT_EQ(probed, 0);
}

TEST(ResolveTest, AllFailedGivesTheExplanation) {
  const bool win = path::NativeStyle() == path::Style::kWindows;
  const std::string req = win ? "Q:\\movra-x\\Data" : "/movra-x/Data";
  auto res = resolve(req, win ? "Q:\\movra-t" : "/movra-t", [](const std::string& dir, int) {
    // Each location fails differently. The sibling has no code, no specific condition and no text,
    // so it ends at "bilinmeyen hata"; the temporary folder is explained through its condition,
    // and the request through the not-a-directory error.
    if (dir.ends_with("-fallback")) {
      return Status(Fail(SystemError("", platform::ErrorCondition::kOther, 0)));
    }
    if (dir.find("movra-t") != std::string::npos) {
      return Status(Fail(SystemError("", platform::ErrorCondition::kPermission, 0)));
    }
    return Status(Fail(ErrNotDirectory()));
  });
  ASSERT_FALSE(res);
  const Error* record = res.error().As<Error>();
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->attempts.size(), 3u);
  const std::string temp = record->attempts[2].path;
  EXPECT_EQ(record->requested_label, Label(path::Clean(req)));
  const std::string want =
      "MovraDNS veri dizinini açamadı.\n"
      "\n"
      "Denenen konumlar:\n"
      "  • " +
      Label(path::Clean(req)) +
      " — hedef bir dosya, dizin değil\n"
      "  • " +
      Label(path::Clean(req) + "-fallback") +
      " — bilinmeyen hata\n"
      "  • " +
      Label(temp) +
      " (geçici) — erişim engellendi\n"
      "\n"
      "Olası nedenler:\n"
      "  • Klasör izinleri veya sahipliği kullanıcı hesabına yazma izni vermiyor olabilir.\n"
      "  • Klasör salt okunur ya da başka bir işlem tarafından kilitlenmiş olabilir.\n"
      "  • Windows Defender Denetimli klasör erişimi veya antivirüs yazılımı engelliyor olabilir.\n"
      "  • Uygulama kısıtlı bir kullanıcı token'ı ile çalıştırılıyor olabilir.\n"
      "\n"
      "Yapabilecekleriniz:\n"
      "  1. MovraDNS.exe dosyasını sağ tık → Yönetici olarak çalıştır ile açın.\n"
      "  2. %LOCALAPPDATA%\\MovraDNS klasörünü kontrol edin; salt okunur veya kilitli ise yeniden "
      "adlandırıp uygulamayı tekrar başlatın.\n"
      "  3. Windows Defender Denetimli klasör erişimi ve antivirüs engellerini kontrol edin.\n"
      "  4. Yazılabilir bir dizin için MovraDNS.exe --data-dir <dizin> veya MOVRADNS_DATA_DIR "
      "ortam değişkenini kullanın.\n";
  EXPECT_EQ(res.error().Text(), want);
  // A record without attempts still gives a complete message, with a placeholder line in the list.
  EXPECT_THAT(Error{}.Text(),
              testing::StartsWith("MovraDNS veri dizinini açamadı.\n\nDenenen konumlar:\n  • "
                                  "(deneme kaydı yok)\n\nOlası nedenler:\n"));
}

// Covers each stage of describeCause, in particular that a listed Windows code wins over the
// condition and that the last resort trims the innermost text. No error at all is passed as a null
// pointer.
TEST(DescribeCauseTest, Table) {
  using C = platform::ErrorCondition;
  struct Case {
    std::optional<movra::Error> err;
    const char* want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {ErrNotDirectory().Wrap("probe"), "hedef bir dosya, dizin değil"},
      {SystemError("x", C::kOther, 5), "erişim engellendi"},
      {SystemError("x", C::kOther, 1314), "yönetici ayrıcalığı gerekiyor"},
      {SystemError("x", C::kOther, 32), "dizin başka bir işlem tarafından kullanılıyor"},
      {SystemError("x", C::kOther, 33), "dizin başka bir işlem tarafından kullanılıyor"},
      {SystemError("x", C::kOther, 19), "salt okunur ortam"},
      {SystemError("x", C::kOther, 112), "disk dolu"},
      {SystemError("x", C::kOther, 39), "disk dolu"},
      {SystemError("x", C::kNotExist, 3), "dizin yolu bulunamadı"},
      {SystemError("x", C::kOther, 123), "geçersiz dizin adı"},
      {SystemError("x", C::kOther, 161), "geçersiz dizin adı"},
      // An unrecognised code falls through to the generic conditions.
      {SystemError("x", C::kNotExist, 2), "dizin yolu bulunamadı"},
      {SystemError("x", C::kPermission, 0), "erişim engellendi"},
      {SystemError("x", C::kExist, 0), "hedef zaten mevcut veya çakışıyor"},
      {SystemError("x", C::kInvalid, 0), "geçersiz dizin adı"},
      {SystemError("  No space left on device \n", C::kOther, 0), "No space left on device"},
      {SystemError(" ", C::kOther, 999), "bilinmeyen hata"},
      {movra::Error("bare"), "bare"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err ? c.err->Text() : "no error");
    EXPECT_EQ(describeCause(c.err ? &*c.err : nullptr), c.want);
  }
}

TEST_F(DataDirTest, ProbeOfRealFailures) {
  MakeFile(In("file"));
  // A file where a parent directory should be.
  auto s = ensureWritableDirectory(In("file") + "/sub", 0755);
  ASSERT_FALSE(s);
  // Which condition the system reports for a file in the middle of a path varies by platform, so
  // the test asks for some text and not a particular one.
  EXPECT_NE(describeCause(&s.error()), "");
  s = ensureWritableDirectory(In("file"), 0755);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrNotDirectory()));
  // A new nested directory is created and left empty.
  ASSERT_TRUE(ensureWritableDirectory(In("a/b/c"), 0755));
  EXPECT_THAT(List(In("a/b/c")), testing::IsEmpty());
}

}  // namespace
}  // namespace movra::datadir
