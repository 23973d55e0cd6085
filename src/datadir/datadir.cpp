/*
 * Builds an ordered list of places for the data directory and takes the first one that passes a
 * probe. resolve makes the request absolute, asks buildCandidates for the list, and probes each
 * entry in turn, normally with ensureWritableDirectory. A failed probe goes through describeCause,
 * and the resulting text feeds both the recorded attempt and the final reason. The permission
 * value passed to the probe also selects its strictness, so candidate flags, permission constants
 * and the ownership check must stay in step. When no candidate passes, the recorded attempts
 * become the error's detail.
 */
#include "datadir/datadir.h"

#include <array>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/sha256.h"
#include "base/unicode.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "privacy/privacy.h"

namespace movra::datadir {
namespace {

// The low six bits matter beyond creation: 0755 & 077 is 055, so permanent directories skip the
// ownership check in ensureWritableDirectory, while 0700 & 077 is 0 and turns it on for temporary
// ones.
constexpr int kPermanentPerm = 0755;
constexpr int kTemporaryPerm = 0700;

// codes merely refers to an array stored elsewhere, so a row built at run time must not outlive
// the array behind it. The rows in WindowsCodeTexts live as long as the static table.
struct CodeText {
  std::initializer_list<uint32_t> codes;
  const char* text;
};

const std::array<CodeText, 7>& WindowsCodeTexts() {
  static const std::array<CodeText, 7> kTable = {{
      {{5}, "erişim engellendi"},
      {{1314}, "yönetici ayrıcalığı gerekiyor"},
      {{32, 33}, "dizin başka bir işlem tarafından kullanılıyor"},
      {{19}, "salt okunur ortam"},
      {{112, 39}, "disk dolu"},
      {{3}, "dizin yolu bulunamadı"},
      {{123, 161}, "geçersiz dizin adı"},
  }};
  return kTable;
}

}  // namespace

// The object is created on first use and not destroyed, so the reference stays valid until the
// process ends. describeCause recognises the error through Is(), even when it has been wrapped.
const movra::Error& ErrNotDirectory() {
  static const movra::Error* const kErr = new movra::Error("hedef bir dosya, dizin değil");
  return *kErr;
}

const movra::Error& ErrNotPrivate() {
  static const movra::Error* const kErr =
      new movra::Error("dizin başka bir kullanıcıya ait ya da başkaları yazabiliyor");
  return *kErr;
}

// Order is preference: the request, its "-fallback" sibling, then the temporary folder. The result
// can be shorter, because empty paths, duplicates, roots and a blank temp_root add nothing.
std::vector<candidate> buildCandidates(std::string_view requested, std::string_view temp_root) {
  std::vector<candidate> out;
  std::set<std::string> seen;
  const auto add = [&](const std::string& p, bool temporary) {
    // Duplicates are compared in lower case, but the path is stored with its original spelling.
    if (p.empty() || !seen.insert(unicode::ToLower(p)).second) {
      return;
    }
    out.push_back(candidate{p, temporary});
  };

  const std::string req = path::Clean(requested);
  add(req, false);

  // The sibling: a root (whose last element is empty, or which is its own parent) has none.
  const std::string parent = path::Dir(req);
  // Windows paths may use either separator, so both are searched there. For "/home/a/Data" the cut
  // leaves "Data", and the sibling becomes "/home/a/Data-fallback".
  const char* seps = path::NativeStyle() == path::Style::kWindows ? "\\/" : "/";
  const size_t cut = req.find_last_of(seps);
  const std::string base = cut == std::string::npos ? req : req.substr(cut + 1);
  if (!base.empty() && base != "." && !parent.empty() && parent != req) {
    add(path::Clean(path::Join(parent, base + "-fallback")), false);
  }

  const std::string_view root = unicode::TrimSpace(temp_root);
  if (!root.empty()) {
    // Hashing the lower-cased request gives the same folder name on each run and separate names
    // for different requests. Four digest bytes become eight hex digits.
    const std::array<uint8_t, 32> digest = Sha256(unicode::ToLower(req));
    const std::string name = "MovraDNS-" + HexLower(std::span<const uint8_t>(digest.data(), 4));
    add(path::Clean(path::Join(root, name)), true);
  }
  return out;
}

Status ensureWritableDirectory(const std::string& dir, int perm) {
  // Lstat looks at the entry itself, so an existing link reports its own type and fails the
  // directory check below.
  auto info = platform::Lstat(dir);
  if (!info) {
    const platform::SystemErrorInfo* sys = platform::SystemErrorOf(info.error());
    // Just a missing entry leads to creation. Other failures, such as denied access, are returned
    // unchanged so that describeCause can explain them.
    if (sys == nullptr || sys->condition != platform::ErrorCondition::kNotExist) {
      return Fail(info.error());
    }
    if (Status s = platform::MkdirAll(dir, perm); !s) {
      return s;
    }
    info = platform::Stat(dir);
    if (!info) {
      return Fail(info.error());
    }
  }
  if (info->type != platform::EntryType::kDirectory) {
    return Fail(ErrNotDirectory());
  }
  // A private folder in a place shared with other users (the temporary folder) must really be
  // ours: otherwise someone else could read or plant the configuration.
  if ((perm & 077) == 0) {
    // Looks again without following links, because after a creation the information above came
    // from Stat, which does follow them.
    auto own = platform::Lstat(dir);
    if (!own) {
      return Fail(own.error());
    }
    if (own->type != platform::EntryType::kDirectory) {
      return Fail(ErrNotDirectory());
    }
    if (!own->private_to_user) {
      return Fail(ErrNotPrivate());
    }
  }

  // Creating, writing, closing and removing a real file tests what permission bits alone cannot
  // show, such as a full disk or read-only media.
  auto file = platform::File::CreateTemp(dir, ".movradns-yazma-testi-*");
  if (!file) {
    return Fail(file.error());
  }
  const std::string name = file->path();
  // All three steps run before any result is examined, so a failed write still closes and removes
  // the probe file. Closing comes first because Windows can refuse to delete an open file. The
  // earliest failure is the one reported.
  const Status wrote = file->Write("movradns");
  const Status closed = file->Close();
  const Status removed = platform::Remove(name);
  if (!wrote) {
    return wrote;
  }
  if (!closed) {
    return closed;
  }
  return removed;
}

std::pair<std::string, bool> platformErrorText(const movra::Error& err) {
  const platform::SystemErrorInfo* sys = platform::SystemErrorOf(err);
  // A windows_code of 0 means there is no code to look up, as with errors from other systems.
  if (sys == nullptr || sys->windows_code == 0) {
    return {"", false};
  }
  for (const CodeText& row : WindowsCodeTexts()) {
    for (const uint32_t code : row.codes) {
      if (code == sys->windows_code) {
        return {row.text, true};
      }
    }
  }
  return {"", false};
}

// Goes from specific to general: the not-a-directory error, the Windows code table, the ownership
// error, the portable condition, and last the innermost message. A code of 112 with condition
// kOther therefore gives "disk dolu", while an unlisted code 2 with kNotExist falls through to the
// condition's text.
std::string describeCause(const movra::Error* err) {
  if (err == nullptr) {
    return "";
  }
  if (err->Is(ErrNotDirectory())) {
    return ErrNotDirectory().Text();
  }
  if (auto [text, ok] = platformErrorText(*err); ok) {
    return text;
  }
  if (err->Is(ErrNotPrivate())) {
    return ErrNotPrivate().Text();
  }
  if (const platform::SystemErrorInfo* sys = platform::SystemErrorOf(*err)) {
    switch (sys->condition) {
      case platform::ErrorCondition::kPermission:
        return "erişim engellendi";
      case platform::ErrorCondition::kNotExist:
        return "dizin yolu bulunamadı";
      case platform::ErrorCondition::kExist:
        return "hedef zaten mevcut veya çakışıyor";
      case platform::ErrorCondition::kInvalid:
        return "geçersiz dizin adı";
      case platform::ErrorCondition::kOther:
        break;
    }
  }
  const movra::Error* inner = err;
  // The innermost cause holds the original message without the context added by wrapping. It
  // passes through privacy::MaskText because such text can contain paths.
  while (inner->Cause() != nullptr) {
    inner = inner->Cause();
  }
  const std::string_view text = unicode::TrimSpace(inner->Text());
  if (text.empty()) {
    return "bilinmeyen hata";
  }
  return privacy::MaskText(text);
}

std::string Error::Text() const {
  std::string out =
      "MovraDNS veri dizinini açamadı.\n"
      "\n"
      "Denenen konumlar:\n";
  if (attempts.empty()) {
    out += "  \u2022 (deneme kaydı yok)\n";
  }
  for (const Attempt& a : attempts) {
    out += Sprintf("  \u2022 %s%s \u2014 %s\n", a.label, a.temporary ? " (geçici)" : "",
                   a.error.empty() ? "bilinmeyen hata" : a.error);
  }
  out +=
      "\n"
      "Olası nedenler:\n"
      "  \u2022 Klasör izinleri veya sahipliği kullanıcı hesabına yazma izni vermiyor olabilir.\n"
      "  \u2022 Klasör salt okunur ya da başka bir işlem tarafından kilitlenmiş olabilir.\n"
      "  \u2022 Windows Defender Denetimli klasör erişimi veya antivirüs yazılımı engelliyor "
      "olabilir.\n"
      "  \u2022 Uygulama kısıtlı bir kullanıcı token'ı ile çalıştırılıyor olabilir.\n"
      "\n"
      "Yapabilecekleriniz:\n"
      "  1. MovraDNS.exe dosyasını sağ tık → Yönetici olarak çalıştır ile açın.\n"
      "  2. %LOCALAPPDATA%\\MovraDNS klasörünü kontrol edin; salt okunur veya kilitli ise yeniden "
      "adlandırıp uygulamayı tekrar başlatın.\n"
      "  3. Windows Defender Denetimli klasör erişimi ve antivirüs engellerini kontrol edin.\n"
      "  4. Yazılabilir bir dizin için MovraDNS.exe --data-dir <dizin> veya MOVRADNS_DATA_DIR "
      "ortam değişkenini kullanın.\n";
  return out;
}

// The record is attached as detail next to its rendered text, so callers can show the message or
// inspect the attempts.
movra::Error Error::ErrorValue() const { return movra::Error::WithDetail(Text(), *this); }

Result<Resolution> resolve(std::string_view requested, std::string_view temp_root,
                           const Probe& probe) {
  const std::string_view trimmed = unicode::TrimSpace(requested);
  if (trimmed.empty()) {
    return Fail("veri dizini yolu belirtilmedi");
  }
  auto abs = path::Abs(trimmed);
  if (!abs) {
    return Fail(
        Sprintf("veri dizini yolu çözümlenemedi: %s", privacy::MaskText(abs.error().Text())));
  }
  Resolution res;
  res.requested = path::Clean(*abs);
  const privacy::Redactor redactor = privacy::NewEnvironmentRedactor();
  res.requested_label = redactor.PathLabel(res.requested);

  std::vector<std::string> failures;
  // Probing stops at the first success, so later candidates are neither created nor touched.
  for (const candidate& c : buildCandidates(res.requested, temp_root)) {
    Attempt attempt{c.path, redactor.PathLabel(c.path), "", false, c.temporary};
    const Status s = probe(c.path, c.temporary ? kTemporaryPerm : kPermanentPerm);
    if (s) {
      attempt.selected = true;
      res.dir = c.path;
      res.label = attempt.label;
      res.fallback = c.path != res.requested;
      res.temporary = c.temporary;
      res.attempts.push_back(std::move(attempt));
      // A fallback implies at least one earlier failure, so joined is not empty here. Two failures
      // read as "A (cause), B (cause) kullanılamadı; C kullanılıyor (geçici)".
      if (res.fallback) {
        std::string joined;
        for (const std::string& f : failures) {
          joined += joined.empty() ? f : ", " + f;
        }
        res.reason = Sprintf("%s kullanılamadı; %s kullanılıyor (%s)", joined, res.label,
                             c.temporary ? "geçici" : "kalıcı alternatif");
      }
      return res;
    }
    attempt.error = describeCause(&s.error());
    failures.push_back(Sprintf("%s (%s)", attempt.label, attempt.error));
    res.attempts.push_back(std::move(attempt));
  }
  // Error here is the record of this namespace, not movra::Error; ErrorValue converts it into the
  // type that Fail returns.
  Error err{res.requested_label, std::move(res.attempts)};
  return Fail(err.ErrorValue());
}

Result<Resolution> Resolve(std::string_view requested) {
  return resolve(requested, platform::TempDir(), ensureWritableDirectory);
}

}  // namespace movra::datadir
