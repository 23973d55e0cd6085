#include "install/install.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include "base/format.h"
#include "base/unicode.h"
#include "platform/folder_removal.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/shortcut.h"

namespace movra::install {
namespace {

constexpr int kDirPerm = 0755;

// Unset, empty and blank variables all come back as "", so callers need a single test before
// falling back.
std::string TrimmedEnv(const Getenv& getenv, std::string_view name) {
  return std::string(unicode::TrimSpace(getenv(name).value_or("")));
}

std::string StartMenuEntry(const std::string& root) {
  // The style is fixed rather than native, so the result has Windows separators on whatever system
  // this runs.
  constexpr auto kStyle = path::Style::kWindows;
  std::string p = root;
  for (const char* part : {"Microsoft", "Windows", "Start Menu", "Programs", "MovraDNS.lnk"}) {
    p = path::Join(p, part, kStyle);
  }
  return p;
}

bool IsNotExist(const Error& err) {
  // An error that carries no system information counts as a different failure, not as a missing
  // file.
  const platform::SystemErrorInfo* sys = platform::SystemErrorOf(err);
  return sys != nullptr && sys->condition == platform::ErrorCondition::kNotExist;
}

}  // namespace

Paths windowsPaths(const Getenv& getenv, const std::optional<std::string>& user_config_dir) {
  constexpr auto kStyle = path::Style::kWindows;
  Paths p;
  std::string programs = TrimmedEnv(getenv, "ProgramFiles");
  if (programs.empty()) {
    programs = "C:\\Program Files";
  }
  p.install_dir = path::Join(programs, "MovraDNS", kStyle);
  p.exe_path = path::Join(p.install_dir, "MovraDNS.exe", kStyle);
  std::string data = TrimmedEnv(getenv, "ProgramData");
  if (data.empty()) {
    data = "C:\\ProgramData";
  }
  p.shortcut_path = StartMenuEntry(data);
  std::string appdata = TrimmedEnv(getenv, "APPDATA");
  if (appdata.empty() && user_config_dir) {
    appdata = std::string(unicode::TrimSpace(*user_config_dir));
  }
  if (!appdata.empty()) {
    p.user_shortcut_path = StartMenuEntry(appdata);
  }
  p.uninstall_key = std::string(kUninstallKey);
  return p;
}

Paths linuxPaths(const Getenv& getenv, const std::optional<std::string>& home) {
  constexpr auto kStyle = path::Style::kPosix;
  Paths p;
  p.install_dir = "/opt/MovraDNS";
  p.exe_path = "/opt/MovraDNS/movradns";
  p.shortcut_path = "/usr/share/applications/movradns.desktop";
  std::string data = TrimmedEnv(getenv, "XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as is an empty one. With "data" and home "/home/a", the
  // shortcut path becomes /home/a/.local/share/applications/movradns.desktop.
  if (!path::IsAbs(data, kStyle)) {
    data.clear();
    if (home && !unicode::TrimSpace(*home).empty()) {
      data = path::Join(std::string(unicode::TrimSpace(*home)), ".local/share", kStyle);
    }
  }
  if (!data.empty()) {
    p.user_shortcut_path = path::Join(data, "applications/movradns.desktop", kStyle);
  }
  return p;
}

bool SamePath(std::string_view a, std::string_view b) {
  a = unicode::TrimSpace(a);
  b = unicode::TrimSpace(b);
  // Blank or unresolvable paths match nothing, not even each other, so false can also mean that
  // the comparison was impossible.
  if (a.empty() || b.empty()) {
    return false;
  }
  auto abs_a = path::Abs(a);
  auto abs_b = path::Abs(b);
  if (!abs_a || !abs_b) {
    return false;
  }
  return unicode::EqualFold(path::Clean(*abs_a), path::Clean(*abs_b));
}

bool IsInstalled(const Paths& paths) {
  if (paths.exe_path.empty()) {
    return false;
  }
  auto info = platform::Stat(paths.exe_path);
  // A directory at the executable's path does not count as an installation, and neither does a
  // path that Stat fails on.
  return info && info->type != platform::EntryType::kDirectory;
}

// Writes the whole copy to a temporary file and renames it over the target at the end, so a
// failure on the way leaves an existing target untouched.
Status copyAtomic(const std::string& source, const std::string& target) {
  auto in = platform::File::OpenRead(source);
  if (!in) {
    return Fail(Errorf("kaynak uygulama açılamadı: %w", in.error()));
  }
  // The temporary file sits in the target's directory because a rename works as a single step only
  // within one file system.
  auto out = platform::File::CreateTemp(path::Dir(target), ".movradns-install-*.tmp");
  if (!out) {
    return Fail(Errorf("geçici kurulum dosyası oluşturulamadı: %w", out.error()));
  }
  const std::string temp = out->path();
  // Removes the temporary file on every way out but a successful rename.
  struct Cleanup {
    // Refers to temp, so the guard has to be declared after that string and be destroyed before
    // it.
    const std::string& path;
    bool keep = false;
    ~Cleanup() {
      if (!keep) {
        (void)platform::Remove(path);
      }
    }
  } cleanup{temp};

  std::array<char, size_t{64} * 1024> buf{};
  for (;;) {
    auto n = in->Read(buf);
    // The guard is declared after out and thus runs before out is destroyed. The explicit Close
    // keeps the file from still being open when it is removed, which Windows would normally
    // refuse.
    if (!n) {
      (void)out->Close();
      return Fail(Errorf("uygulama kopyalanamadı: %w", n.error()));
    }
    // A read of zero bytes marks the end of the source.
    if (*n == 0) {
      break;
    }
    if (Status s = out->Write(std::string_view(buf.data(), *n)); !s) {
      (void)out->Close();
      return Fail(Errorf("uygulama kopyalanamadı: %w", s.error()));
    }
  }
  // The data is flushed before the rename so that the target's name is not given to contents that
  // have yet to reach the disk.
  if (Status s = out->Sync(); !s) {
    (void)out->Close();
    return Fail(Errorf("kopya diske yazılamadı: %w", s.error()));
  }
  if (Status s = out->Close(); !s) {
    return Fail(Errorf("kopya kapatılamadı: %w", s.error()));
  }
  if (Status s = platform::Chmod(temp, 0755); !s) {
    return Fail(Errorf("kopya izinleri ayarlanamadı: %w", s.error()));
  }
  // Lstat examines the entry itself, so a symbolic link counts as existing even when it points
  // nowhere. Absence is fine, any other error stops the copy, and the result later selects the
  // message for a failed rename.
  auto existing = platform::Lstat(target);
  if (!existing && !IsNotExist(existing.error())) {
    return Fail(Errorf("hedef dosya denetlenemedi: %w", existing.error()));
  }
  if (Status s = platform::Rename(temp, target); !s) {
    if (!existing) {
      return Fail(Errorf("uygulama hedefe taşınamadı: %w", s.error()));
    }
    return Fail(
        Errorf("kurulu uygulama güncellenemedi (dosya çalışıyorsa kapatın): %w", s.error()));
  }
  // After the rename the temporary name is gone, so the guard has nothing left to remove.
  cleanup.keep = true;
  return Ok();
}

Status createShortcut(std::string_view shortcut_path, std::string_view target,
                      std::string_view working_dir) {
  auto link = path::Abs(shortcut_path);
  if (!link) {
    return Fail(Errorf("kısayol yolu çözümlenemedi: %w", link.error()));
  }
  auto abs_target = path::Abs(target);
  if (!abs_target) {
    return Fail(Errorf("hedef yol çözümlenemedi: %w", abs_target.error()));
  }
  auto dir = path::Abs(working_dir);
  if (!dir) {
    return Fail(Errorf("çalışma dizini çözümlenemedi: %w", dir.error()));
  }
  return platform::CreateShortcut(*link, *abs_target, *dir);
}

Status EnsureShortcut(std::string_view shortcut_path, std::string_view target) {
  shortcut_path = unicode::TrimSpace(shortcut_path);
  target = unicode::TrimSpace(target);
  if (shortcut_path.empty()) {
    return Fail("kısayol yolu boş olamaz");
  }
  if (target.empty()) {
    return Fail("kısayol hedefi boş olamaz");
  }
  auto abs_target = path::Abs(target);
  if (!abs_target) {
    return Fail(Errorf("kısayol hedefi çözümlenemedi: %w", abs_target.error()));
  }
  // The target is checked before any directory is created, so a bad target leaves nothing behind.
  auto info = platform::Stat(*abs_target);
  if (!info) {
    return Fail(Errorf("kısayol hedefi okunamadı: %w", info.error()));
  }
  if (info->type == platform::EntryType::kDirectory) {
    return Fail("kısayol hedefi bir dizin");
  }
  if (Status s = platform::MkdirAll(path::Dir(shortcut_path), kDirPerm); !s) {
    return Fail(Errorf("kısayol dizini oluşturulamadı: %w", s.error()));
  }
  // The shortcut's working directory is the one that holds the target.
  if (Status s = createShortcut(shortcut_path, *abs_target, path::Dir(*abs_target)); !s) {
    return Fail(Errorf("kısayol oluşturulamadı: %w", s.error()));
  }
  return Ok();
}

Status Install(std::string_view source_text, const Paths& paths) {
  const std::string source(unicode::TrimSpace(source_text));
  if (source.empty()) {
    return Fail("kaynak çalıştırılabilir dosya yolu boş");
  }
  if (unicode::TrimSpace(paths.install_dir).empty() || unicode::TrimSpace(paths.exe_path).empty()) {
    return Fail("kurulum dizini tanımlı değil");
  }
  auto info = platform::Stat(source);
  if (!info) {
    return Fail(Errorf("kaynak uygulama okunamadı: %w", info.error()));
  }
  if (info->type == platform::EntryType::kDirectory) {
    const std::string clean = path::Clean(source);
    const size_t cut =
        clean.find_last_of(path::NativeStyle() == path::Style::kWindows ? "\\/" : "/");
    return Fail(Sprintf("kaynak yol bir dizin: %s",
                        cut == std::string::npos ? clean : clean.substr(cut + 1)));
  }
  auto abs_source = path::Abs(source);
  if (!abs_source) {
    return Fail(Errorf("kaynak yol çözümlenemedi: %w", abs_source.error()));
  }
  auto target = path::Abs(unicode::TrimSpace(paths.exe_path));
  if (!target) {
    return Fail(Errorf("hedef yol çözümlenemedi: %w", target.error()));
  }
  if (Status s = platform::MkdirAll(std::string(unicode::TrimSpace(paths.install_dir)), kDirPerm);
      !s) {
    return Fail(Errorf("kurulum dizini oluşturulamadı: %w", s.error()));
  }
  if (!SamePath(*abs_source, *target)) {
    if (Status s = copyAtomic(*abs_source, *target); !s) {
      return s;
    }
  }
  if (!unicode::TrimSpace(paths.shortcut_path).empty()) {
    if (Status s = EnsureShortcut(paths.shortcut_path, *target); !s) {
      return Fail(Errorf("Başlat Menüsü kısayolu oluşturulamadı: %w", s.error()));
    }
  }
  if (!unicode::TrimSpace(paths.user_shortcut_path).empty()) {
    (void)platform::Remove(std::string(unicode::TrimSpace(paths.user_shortcut_path)));
  }
  if (const std::string key(unicode::TrimSpace(paths.uninstall_key)); !key.empty()) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path::ToFs(*target), ec);
    if (Status s = platform::SetMachineValues(key, uninstallEntry(paths, ec ? 0 : size)); !s) {
      return Fail(Errorf("Uygulamalar ve Özellikler kaydı yazılamadı: %w", s.error()));
    }
  }
  return Ok();
}

std::vector<platform::RegistryValue> uninstallEntry(const Paths& paths, uint64_t size_bytes) {
  const std::string exe(unicode::TrimSpace(paths.exe_path));
  const std::string command = "\"" + exe + "\" --uninstall";
  // Apps & Features reads the size in KiB.
  const uint64_t kib =
      std::min<uint64_t>((size_bytes + 1023) / 1024, std::numeric_limits<uint32_t>::max());
  return {
      {"DisplayName", std::string("MovraDNS")},
      {"DisplayVersion", std::string(kDisplayVersion)},
      {"Publisher", std::string(kPublisher)},
      {"DisplayIcon", exe + ",0"},
      {"InstallLocation", std::string(unicode::TrimSpace(paths.install_dir))},
      {"EstimatedSize", static_cast<uint32_t>(kib)},
      {"UninstallString", command},
      // --no-tray is the headless run: no dialog at all.
      {"QuietUninstallString", command + " --no-tray"},
      {"NoModify", uint32_t{1}},
      {"NoRepair", uint32_t{1}},
  };
}

bool isInside(std::string_view exe, std::string_view dir) {
  auto abs_exe = path::Abs(unicode::TrimSpace(exe));
  auto abs_dir = path::Abs(unicode::TrimSpace(dir));
  if (unicode::TrimSpace(exe).empty() || unicode::TrimSpace(dir).empty() || !abs_exe || !abs_dir) {
    return false;
  }
  const std::string e = unicode::ToLower(path::Clean(*abs_exe));
  std::string d = unicode::ToLower(path::Clean(*abs_dir));
  const std::string_view seps = path::NativeStyle() == path::Style::kWindows ? "\\/" : "/";
  if (d.empty() || seps.find(d.back()) == std::string_view::npos) {
    d.push_back(seps.front());
  }
  return e.size() > d.size() && e.starts_with(d);
}

Status Uninstall(const Paths& paths, std::string_view running_exe) {
  const std::string dir = path::Clean(unicode::TrimSpace(paths.install_dir));
  if (unicode::TrimSpace(paths.install_dir).empty()) {
    return Fail("kurulum dizini tanımlı değil");
  }
  // Whatever the environment said, only a folder of our own name is ever removed whole.
  const size_t cut = dir.find_last_of(path::NativeStyle() == path::Style::kWindows ? "\\/" : "/");
  if (!unicode::EqualFold(cut == std::string::npos ? dir : dir.substr(cut + 1), "MovraDNS")) {
    return Fail(Sprintf("kurulum dizini MovraDNS klasörü değil: %s", dir));
  }
  std::vector<Error> errs;
  for (const std::string& shortcut : {paths.shortcut_path, paths.user_shortcut_path}) {
    const std::string p(unicode::TrimSpace(shortcut));
    if (p.empty()) {
      continue;
    }
    if (Status s = platform::Remove(p); !s && !IsNotExist(s.error())) {
      errs.push_back(Errorf("Başlat Menüsü kısayolu silinemedi: %w", s.error()));
    }
  }
  if (const std::string key(unicode::TrimSpace(paths.uninstall_key)); !key.empty()) {
    if (Status s = platform::DeleteMachineKey(key); !s) {
      errs.push_back(Errorf("Uygulamalar ve Özellikler kaydı silinemedi: %w", s.error()));
    }
  }
  if (auto info = platform::Lstat(dir); info) {
    const Status s = isInside(running_exe, dir) ? platform::RemoveFolderAfterExit(dir)
                                                : platform::RemoveAll(dir);
    if (!s) {
      errs.push_back(Errorf("program dizini silinemedi: %w", s.error()));
    }
  } else if (!IsNotExist(info.error())) {
    errs.push_back(Errorf("program dizini denetlenemedi: %w", info.error()));
  }
  if (!errs.empty()) {
    return Fail(Error::Join(std::move(errs)));
  }
  return Ok();
}

}  // namespace movra::install
