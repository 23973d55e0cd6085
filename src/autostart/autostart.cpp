#include "autostart/autostart.h"

#include <string>

#include "base/format.h"
#include "base/unicode.h"
#include "install/install.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/shortcut.h"

namespace movra::autostart {
namespace {

constexpr std::string_view kTaskName = "MovraDNS";

Status RunSchtasks(const Context& ctx, winnet::Runner& run, const std::vector<std::string>& args) {
  winnet::RunResult r = run.Run(ctx, "schtasks.exe", args);
  if (r.error) {
    return Fail(*r.error);
  }
  return Ok();
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) {
      out.push_back(' ');
    }
    out.append(a);
  }
  return out;
}

// Writes the definition into dir; the caller removes the file.
Result<std::string> WriteTaskFile(const std::string& dir, std::string_view xml) {
  Result<platform::File> f = platform::File::CreateTemp(dir, ".movradns-task-*.xml", 0600);
  if (!f) {
    return Fail(f.error());
  }
  const std::string file_path = f->path();
  Status s = f->Write(Utf16LeWithBom(xml));
  if (s) {
    s = f->Close();
  } else {
    (void)f->Close();
  }
  if (!s) {
    (void)platform::Remove(file_path);
    return Fail(s.error());
  }
  return file_path;
}

}  // namespace

const Error& ErrNeedsElevation() {
  // Allocated once and kept for the life of the process, so the reference stays valid during
  // static destruction.
  static const Error* const kErr = new Error("otomatik başlatma için yönetici izni gerekir");
  return *kErr;
}

const Error& ErrNotInstalled() {
  static const Error* const kErr = new Error(
      "Windows ile otomatik başlatma yalnızca Program Files'a kurulu MovraDNS için "
      "açılabilir: yönetici haklarıyla çalışan başlangıç görevi başka bir konumdaki "
      "dosyayı çalıştırmaz. Önce \"Kur\" ile MovraDNS'i kurun");
  return *kErr;
}

std::string Command(std::string_view exe_path, const std::vector<std::string>& args) {
  std::string out = platform::QuoteWindowsArg(exe_path);
  for (const std::string& a : args) {
    out.append(" ").append(a);
  }
  return out;
}

Status validateExePath(std::string_view exe_path) {
  exe_path = unicode::TrimSpace(exe_path);
  if (exe_path.empty()) {
    return Fail("çalıştırılabilir dosya yolu boş olamaz");
  }
  // Either separator will do: "./movradns" passes, the bare name "MovraDNS.exe" doesn't.
  if (exe_path.find_first_of("\\/") == std::string_view::npos) {
    return Fail(Sprintf("geçersiz çalıştırılabilir dosya yolu: %q", exe_path));
  }
  return Ok();
}

std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      case '\'':
        out.append("&apos;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string Utf16LeWithBom(std::string_view utf8) {
  std::string out = "\xFF\xFE";
  out.reserve(2 + 2 * utf8.size());
  const auto unit = [&out](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (size_t pos = 0; pos < utf8.size();) {
    size_t size = 0;
    const auto r = static_cast<uint32_t>(unicode::DecodeRune(utf8, pos, &size));
    pos += size == 0 ? 1 : size;
    if (r < 0x10000) {
      unit(r);
    } else {
      unit(0xD800 + ((r - 0x10000) >> 10));
      unit(0xDC00 + ((r - 0x10000) & 0x3FF));
    }
  }
  return out;
}

// Task Scheduler's defaults would keep a laptop on battery from starting the task, stop it when
// unplugged and after 72 hours, and run it at below-normal priority; a stopped task leaves the
// adapters pointed at a listener that is gone.
std::string TaskXml(std::string_view user_id, std::string_view exe_path,
                    const std::vector<std::string>& args) {
  const std::string user = XmlEscape(user_id);
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
      "  <RegistrationInfo>\r\n"
      "    <Author>MovraDNS</Author>\r\n"
      "    <Description>MovraDNS'i oturum açılışında başlatır</Description>\r\n"
      "  </RegistrationInfo>\r\n"
      "  <Triggers>\r\n"
      "    <LogonTrigger>\r\n"
      "      <Enabled>true</Enabled>\r\n"
      "      <UserId>" +
      user +
      "</UserId>\r\n"
      "    </LogonTrigger>\r\n"
      "  </Triggers>\r\n"
      "  <Principals>\r\n"
      "    <Principal id=\"Author\">\r\n"
      "      <UserId>" +
      user +
      "</UserId>\r\n"
      "      <LogonType>InteractiveToken</LogonType>\r\n"
      "      <RunLevel>HighestAvailable</RunLevel>\r\n"
      "    </Principal>\r\n"
      "  </Principals>\r\n"
      "  <Settings>\r\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
      "    <AllowHardTerminate>true</AllowHardTerminate>\r\n"
      "    <StartWhenAvailable>true</StartWhenAvailable>\r\n"
      "    <Enabled>true</Enabled>\r\n"
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\r\n"
      "    <Priority>5</Priority>\r\n"
      "  </Settings>\r\n"
      "  <Actions Context=\"Author\">\r\n"
      "    <Exec>\r\n"
      "      <Command>" +
      XmlEscape(platform::QuoteWindowsArg(exe_path)) + "</Command>\r\n";
  if (!args.empty()) {
    xml += "      <Arguments>" + XmlEscape(JoinArgs(args)) + "</Arguments>\r\n";
  }
  xml +=
      "    </Exec>\r\n"
      "  </Actions>\r\n"
      "</Task>\r\n";
  return xml;
}

Status enableWith(const Context& ctx, winnet::Runner& run, const TaskEnv& env,
                  std::string_view exe_path, const std::vector<std::string>& args) {
  if (!env.elevated) {
    return Fail(ErrNeedsElevation());
  }
  // Anyone may write to a download folder: an elevated task there hands out administrator
  // rights to whoever replaces the file or drops a DLL beside it.
  install::Paths installed;
  installed.exe_path = env.installed_exe;
  if (!install::SamePath(exe_path, env.installed_exe) || !install::IsInstalled(installed)) {
    return Fail(ErrNotInstalled());
  }
  if (unicode::TrimSpace(env.user_id).empty()) {
    return Fail("zamanlanmış görev oluşturulamadı: oturum kullanıcısı belirlenemedi");
  }
  Result<std::string> file =
      WriteTaskFile(path::Dir(env.installed_exe), TaskXml(env.user_id, exe_path, args));
  if (!file) {
    return Fail(Errorf("zamanlanmış görev tanımı yazılamadı: %w", file.error()));
  }
  const Status s =
      RunSchtasks(ctx, run, {"/Create", "/TN", std::string(kTaskName), "/XML", *file, "/F"});
  (void)platform::Remove(*file);
  if (!s) {
    return Fail(Errorf("zamanlanmış görev oluşturulamadı: %w", s.error()));
  }
  return Ok();
}

Status disableWith(const Context& ctx, winnet::Runner& run, bool elevated) {
  // The query goes first so that a user without elevation gets success, not an elevation error,
  // when no task exists.
  if (!RunSchtasks(ctx, run, {"/Query", "/TN", std::string(kTaskName)})) {
    return Ok();  // no task: nothing to delete
  }
  if (Status s = RunSchtasks(ctx, run, {"/Delete", "/TN", std::string(kTaskName), "/F"}); !s) {
    // Without elevation a failed delete is reported as missing rights; with it, the runner's own
    // error is kept.
    if (!elevated) {
      return Fail(ErrNeedsElevation());
    }
    return Fail(Errorf("zamanlanmış görev silinemedi: %w", s.error()));
  }
  return Ok();
}

Status disableLegacyRegistry() {
  const Status s = platform::DeleteCurrentUserValue(
      "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "MovraDNS");
  if (s) {
    return Ok();
  }
  const auto* failure = s.error().As<platform::RegistryFailure>();
  // not_found is tested before the step, so something missing at any step is success.
  if (failure != nullptr && failure->not_found) {
    return Ok();
  }
  if (failure != nullptr && failure->step == platform::RegistryFailure::Step::kDeleteValue) {
    return Fail(Errorf("eski başlangıç kaydı silinemedi: %w", s.error()));
  }
  return Fail(Errorf("eski başlangıç kayıt anahtarı açılamadı: %w", s.error()));
}

std::string xdgEntryPath(std::string_view config_dir) {
  return path::Join(path::Join(config_dir, "autostart"), "movradns.desktop");
}

Status enableXdg(std::string_view config_dir, std::string_view exe_path,
                 const std::vector<std::string>& args) {
  // Both checks come before the first disk write, so a rejected call leaves no folder behind.
  if (Status s = validateExePath(exe_path); !s) {
    return s;
  }
  if (unicode::TrimSpace(config_dir).empty()) {
    return Fail("otomatik başlatma dizini bulunamadı");
  }
  const std::string entry_path = xdgEntryPath(config_dir);
  if (Status s = platform::MkdirAll(path::Dir(entry_path), 0755); !s) {
    return Fail(Errorf("otomatik başlatma kaydı oluşturulamadı: %w", s.error()));
  }
  platform::DesktopEntry entry;
  entry.name = "MovraDNS";
  entry.comment = "Yerel DNS vekil sunucusu";
  // Path and arguments stay separate items here; FormatDesktopEntry does the quoting, so a path
  // with a space comes out quoted in the Exec line.
  entry.exec.emplace_back(unicode::TrimSpace(exe_path));
  entry.exec.insert(entry.exec.end(), args.begin(), args.end());
  entry.extra = {{"X-GNOME-Autostart-enabled", "true"}};
  if (Status s = files::WriteAtomic(entry_path, platform::FormatDesktopEntry(entry),
                                    ".movradns-autostart-*.tmp", 0644);
      !s) {
    return Fail(Errorf("otomatik başlatma kaydı oluşturulamadı: %w", s.error()));
  }
  return Ok();
}

Status disableXdg(std::string_view config_dir) {
  // Without a config folder enabling fails, but disabling has nothing to remove.
  if (unicode::TrimSpace(config_dir).empty()) {
    return Ok();
  }
  const Status s = platform::Remove(xdgEntryPath(config_dir));
  if (!s) {
    const platform::SystemErrorInfo* sys = platform::SystemErrorOf(s.error());
    if (sys != nullptr && sys->condition == platform::ErrorCondition::kNotExist) {
      return Ok();
    }
    return Fail(Errorf("otomatik başlatma kaydı silinemedi: %w", s.error()));
  }
  return Ok();
}

}  // namespace movra::autostart
