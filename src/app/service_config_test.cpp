// The configuration file at start-up when it is damaged, kept or left half-saved: what is set
// aside, what is never written over, and what is cleaned up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "app/service.h"
#include "app/service_test_fixture.h"
#include "app/state.h"
#include "base/format.h"
#include "base/timefmt.h"
#include "platform/platform.h"
#include "privacy/privacy.h"

namespace movra::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::ReadAll;

// The local time at t as the backup names write it.
std::string StampAt(WallTime t) {
  const platform::LocalTime l = platform::ToLocalTime(t);
  return Sprintf("%04d%02d%02d-%02d%02d%02d", l.year, l.month, l.day, l.hour, l.minute, l.second);
}

class ServiceConfigFileTest : public testing_support::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    ASSERT_TRUE(fs::create_directory(path::ToFs(data_dir_)));
  }
  void WriteRaw(const std::string& name, const std::string& bytes) const {
    std::ofstream(path::ToFs(path::Join(data_dir_, name)), std::ios::binary) << bytes;
  }
  // Every file in the data directory whose name holds ".bozuk-", with its bytes.
  std::map<std::string, std::string> Backups() const {
    std::map<std::string, std::string> out;
    for (const std::string& n : List(data_dir_)) {
      if (n.find(".bozuk-") != std::string::npos) {
        out[n] = ReadAll(path::Join(data_dir_, n));
      }
    }
    return out;
  }
  void StopService() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    EXPECT_TRUE(service_->Shutdown(ctx));
    cancel();
    service_.reset();
  }
};

// Three damaged files set aside within the same few seconds each keep a backup of their own, and
// backups already there (made for every second the starts may fall in) keep their bytes.
TEST_F(ServiceConfigFileTest, DamagedFilesNeverReplaceAnEarlierBackup) {
  std::map<std::string, std::string> earlier;
  const WallTime now = Now();
  for (int s = 0; s < 5; ++s) {
    const std::string name = "movradns.config.json.bozuk-" + StampAt(now + std::chrono::seconds(s));
    earlier[name] = "earlier backup " + std::to_string(s);
    WriteRaw(name, earlier[name]);
  }
  const std::vector<std::string> damaged = {"{\"servers\": [", "[1, 2]", "{\"version\": \"x\"}"};
  for (const std::string& bytes : damaged) {
    WriteRaw("movradns.config.json", bytes);
    Build();
    StopService();
  }

  std::map<std::string, std::string> backups = Backups();
  for (const auto& [name, bytes] : earlier) {
    EXPECT_EQ(backups[name], bytes) << name;
    backups.erase(name);
  }
  std::vector<std::string> kept;
  for (const auto& [name, bytes] : backups) {
    // std::regex: GoogleTest's own regular expressions on Windows know no {n}.
    EXPECT_TRUE(std::regex_match(
        name, std::regex(R"(movradns\.config\.json\.bozuk-[0-9]{8}-[0-9]{6}-[0-9]+)")))
        << name;
    kept.push_back(bytes);
    // The log names the backup that really holds the file.
    EXPECT_THAT(Lines(), Contains(AllOf(StartsWith("Yapılandırma dosyası bozuk ("),
                                        HasSubstr("); yedek dosyası oluşturuldu: " + name))));
  }
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> want = damaged;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kept, want);
}

struct KeptCase {
  std::string name;
  bool directory;     // the configuration path is a directory, which cannot be read
  std::string bytes;  // otherwise the file's bytes, which do not parse
};

class KeptFileTest : public ServiceConfigFileTest,
                     public ::testing::WithParamInterface<KeptCase> {};

// A file that can be neither loaded nor set aside (locked by another program, no permission)
// stays as it is: the run uses the defaults in memory, says so in the log and in the panel's
// state, leaves the start registration alone and writes the file only when the user changes
// something.
TEST_P(KeptFileTest, IsNeverWrittenOverUntilTheUserChangesSomething) {
  const KeptCase& c = GetParam();
  const std::string cfg = ConfigPath();
  if (c.directory) {
    ASSERT_TRUE(fs::create_directory(path::ToFs(cfg)));
  } else {
    WriteRaw("movradns.config.json", c.bytes);
  }
  const config::LoadResult load = config::Load(cfg);
  ASSERT_TRUE(load.error);
  Options o = BaseOptions();
  int moves = 0;
  o.hooks.set_aside = [&moves](const std::string& from, const std::string&) -> Status {
    ++moves;
    return Fail("rename " + from + ": The process cannot access the file");
  };
  Start(std::move(o));
  EXPECT_EQ(moves, 1);

  EXPECT_EQ(ServiceTestPeer::Config(*service_), config::Defaults());
  if (c.directory) {
    EXPECT_TRUE(fs::is_directory(path::ToFs(cfg)));
    EXPECT_THAT(List(cfg), IsEmpty());
  } else {
    EXPECT_EQ(ReadAll(cfg), c.bytes);
  }
  EXPECT_THAT(Backups(), IsEmpty());
  const std::string why = "rename " + cfg + ": The process cannot access the file";
  EXPECT_THAT(Lines(),
              Contains(Sprintf("Yapılandırma dosyası bozuk (%v); yedeklenemedi", *load.error)));
  EXPECT_THAT(Lines(),
              Contains(Sprintf("Yapılandırma dosyasına dokunulmadı (%s); bu oturum varsayılan "
                               "ayarlarla çalışıyor ve dosya ilk değişiklik kaydedilene kadar "
                               "yazılmayacak",
                               why)));
  EXPECT_THAT(Lines(), Not(Contains(StartsWith("Yapılandırma kaydedilemedi"))));
  // The state masks the user's folders, as everything the program shows does.
  const std::string panel_text = privacy::MaskText(Sprintf(
      "Yapılandırma dosyası yüklenemedi ve yedeklenemedi (%v). Dosyaya dokunulmadı; MovraDNS bu "
      "oturumda varsayılan ayarlarla çalışıyor. İlk değişikliğinizi kaydettiğinizde dosyanın "
      "üzerine yazılacak.",
      *load.error));
  EXPECT_EQ(service_->State().runtime.config_error, panel_text);
  // The defaults say nothing about the start registration the lost file may hold.
  EXPECT_THAT(startup_->Calls(), IsEmpty());

  // The user's first change is saved; from then on the file is the one in use.
  Result<config::ServerConfig> added =
      service_->AddServer({"", "Yerel", "udp", "127.0.0.1:5300", {}, true});
  if (c.directory) {
    // A directory cannot be replaced by a file: the change fails, nothing is lost.
    ASSERT_FALSE(added);
    EXPECT_THAT(added.error().Text(), StartsWith("yapılandırma kaydedilemedi: "));
    EXPECT_TRUE(fs::is_directory(path::ToFs(cfg)));
    EXPECT_EQ(service_->State().runtime.config_error, panel_text);
    return;
  }
  ASSERT_TRUE(added) << added.error().Text();
  const config::LoadResult saved = config::Load(cfg);
  ASSERT_FALSE(saved.error) << saved.error->Text();
  ASSERT_EQ(saved.config.servers.size(), 1U);
  EXPECT_EQ(saved.config.servers[0].name, "Yerel");
  EXPECT_EQ(service_->State().runtime.config_error, "");
}

INSTANTIATE_TEST_SUITE_P(Files, KeptFileTest,
                         ::testing::Values(KeptCase{"Unparsable", false, "{\"servers\": [{"},
                                           KeptCase{"Unreadable", true, ""}),
                         [](const auto& p) { return p.param.name; });

// A file kept at one start is set aside normally at the next start that can move it.
TEST_F(ServiceConfigFileTest, KeptFileIsSetAsideOnceItCanBeMoved) {
  WriteRaw("movradns.config.json", "{\"servers\": [");
  Options o = BaseOptions();
  o.hooks.set_aside = [](const std::string&, const std::string&) -> Status {
    return Fail("rename: locked");
  };
  Build(std::move(o));
  StopService();
  EXPECT_EQ(ReadAll(ConfigPath()), "{\"servers\": [");

  Build();
  const std::map<std::string, std::string> backups = Backups();
  ASSERT_EQ(backups.size(), 1U);
  EXPECT_EQ(backups.begin()->second, "{\"servers\": [");
  EXPECT_EQ(service_->State().runtime.config_error, "");
  EXPECT_FALSE(config::Load(ConfigPath()).error);
}

// A save ended by kill -9 leaves its temporary copy; the next start removes exactly those.
TEST_F(ServiceConfigFileTest, TemporaryCopiesOfUnfinishedSavesAreRemovedAtStart) {
  const std::vector<std::string> stale = {".movradns-config-1.tmp", ".movradns-config-123456.tmp",
                                          ".movradns-config-4000000000.tmp"};
  const std::vector<std::string> others = {".movradns-state-5.tmp", ".movradns-config-x.tmp",
                                           "notes.movradns-config-5.tmp"};
  config::Config cfg = config::Defaults();
  cfg.servers = {{"srv_1", "Yerel", "udp", "127.0.0.1:5300", {}, true}};
  WriteConfig(cfg);
  for (const std::string& n : stale) {
    WriteRaw(n, "{\"version\": 1, \"servers\": [");  // half written
  }
  for (const std::string& n : others) {
    WriteRaw(n, "not ours");
  }
  Build();

  for (const std::string& n : stale) {
    EXPECT_FALSE(fs::exists(path::ToFs(path::Join(data_dir_, n)))) << n;
  }
  for (const std::string& n : others) {
    EXPECT_EQ(ReadAll(path::Join(data_dir_, n)), "not ours") << n;
  }
  EXPECT_THAT(Lines(), Contains("Yarım kalan kayıtlardan 3 geçici yapılandırma dosyası silindi"));
  EXPECT_EQ(ServiceTestPeer::Config(*service_).servers, cfg.servers);
}

}  // namespace
}  // namespace movra::app
