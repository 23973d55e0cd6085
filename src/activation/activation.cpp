/*
 * Lets a second start of the program find the instance already running and have it open its
 * window. Write publishes a small JSON hint with the process id and panel URL, in a file named
 * after the instance key, and Remove deletes it if it still carries the caller's process id.
 * Activate goes from Read through the loopback URL check to two HTTP exchanges: it fetches the
 * panel page, takes the per-run token from it and posts that token to the open-UI route. The hint
 * file is the state these calls share, so its content is checked again on reading.
 */
#include "activation/activation.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "activation/http_exchange.h"
#include "base/format.h"
#include "base/json_depth.h"
#include "base/unicode.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/named_mutex.h"
#include "platform/path.h"

namespace movra::activation {
namespace {

using namespace std::chrono_literals;

// Given to each exchange separately, so the two in Activate have 8 seconds between them.
constexpr auto kExchangeLimit = 4s;
// 2 << 20 is 2,097,152 bytes for the page, and 64 << 10 below is 65,536 for the answer to the open
// request.
constexpr size_t kPageLimit = size_t{2} << 20;
constexpr size_t kAnswerLimit = size_t{64} << 10;
constexpr std::string_view kTempPattern = ".movra-activation-*.tmp";
constexpr std::string_view kOpenUIRoute = "/api/system/open-ui";

bool Blank(std::string_view s) { return unicode::TrimSpace(s).empty(); }

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The per-run token in the running panel's page, matched whatever the letter case.
const RE2& TokenPattern() {
  // Compiled once, on first use. The name attribute must come directly before content and both
  // need double quotes, so a change to the page's markup has to keep that form.
  static const RE2 pattern(R"re((?i)<meta\s+name="movra-token"\s+content="([^"]+)")re");
  return pattern;
}

// An error with an exact text that keeps the cause reachable for whoever looks deeper.
Error WithCause(std::string text, const Error& cause) {
  return ErrorBuilder::WithCauses(std::move(text), {cause});
}

std::string Encode(const Hint& h) {
  nlohmann::ordered_json j;
  j["pid"] = h.pid;
  j["ui_url"] = h.ui_url;
  // Invalid UTF-8 is replaced rather than refused: the reader's URL check rejects it anyway.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// nullopt when the text is not a hint: not JSON, or a member of the wrong type. Member names
// are matched without regard to letter case; a later duplicate wins; other members are ignored.
std::optional<Hint> Decode(std::string_view text) {
  if (!CheckJSONDepth(text)) {
    return std::nullopt;  // too deep to be a hint, and too deep for the parser's recursion
  }
  const auto j = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return std::nullopt;
  }
  Hint h;
  // A bare null counts as a hint with nothing filled in, so Read reports it as incomplete rather
  // than invalid.
  if (j.is_null()) {
    return h;
  }
  if (!j.is_object()) {
    return std::nullopt;
  }
  for (const auto& [name, value] : j.items()) {
    // A null member leaves the field as it was: "PID":null after "pid":5 keeps 5.
    if (value.is_null()) {
      continue;
    }
    if (unicode::EqualFold(name, "pid")) {
      // The parser stores non-negative integers as unsigned, so this branch takes the negative
      // ones. The next accepts up to 9223372036854775807, beyond which the cast would change the
      // value. Fractions and numbers written like 1.0 are refused.
      if (value.is_number_integer() && !value.is_number_unsigned()) {
        h.pid = value.get<int64_t>();
      } else if (value.is_number_unsigned() &&
                 value.get<uint64_t>() <= uint64_t{std::numeric_limits<int64_t>::max()}) {
        h.pid = static_cast<int64_t>(value.get<uint64_t>());
      } else {
        return std::nullopt;
      }
    } else if (unicode::EqualFold(name, "ui_url")) {
      if (!value.is_string()) {
        return std::nullopt;
      }
      h.ui_url = value.get<std::string>();
    }
  }
  return h;
}

struct LoopbackURL {
  std::string base;       // "http://host:port"
  std::string address;    // the literal address to connect to
  std::string authority;  // host and port, as the Host header
  uint16_t port = 0;
};

Result<LoopbackURL> ParseLoopbackURL(std::string_view raw) {
  const Error invalid("kontrol paneli adresi geçersiz");
  const auto parsed = boost::urls::parse_uri_reference(unicode::TrimSpace(raw));
  if (!parsed) {
    return Fail(invalid);
  }
  const boost::urls::url_view& u = *parsed;
  // After an authority a path starts with "/"; Boost.URL reads "host:ab" as an empty port
  // followed by the path "ab", where the address is simply unreadable.
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
    return Fail(invalid);
  }
  // The parser also takes relative references, so the scheme has to be asked for explicitly.
  if (!u.has_scheme() || !unicode::EqualFold(u.scheme(), "http") || u.has_userinfo() ||
      u.has_query() || u.has_fragment()) {
    return Fail(invalid);
  }
  const std::string host = u.host_address();
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
    return Fail("kontrol paneli adresi loopback değil");
  }
  const std::string_view port_text = u.port();  // digits only
  unsigned port = 0;
  // Stopping once the value passes 65535 keeps it at 655359 or below, so a long run of digits
  // cannot overflow. A missing port stays 0 and fails the range check.
  for (size_t i = 0; i < port_text.size() && port <= 65535; ++i) {
    port = port * 10 + static_cast<unsigned>(port_text[i] - '0');
  }
  if (port < 1024 || port > 65535) {
    return Fail("kontrol paneli portu geçersiz");
  }
  if (const std::string_view p = u.encoded_path(); !p.empty() && p != "/") {
    return Fail(invalid);
  }
  LoopbackURL out;
  const bool v6 = u.host_type() == boost::urls::host_type::ipv6;
  // An IPv6 host needs its brackets back here, as in "[::1]:8080", or the port could not be told
  // from the address.
  out.authority = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  out.base = "http://" + out.authority;
  out.address = host == "::1" ? "::1" : "127.0.0.1";
  out.port = static_cast<uint16_t>(port);
  return out;
}

// A header value may not carry control characters other than a tab: they would end the header.
bool ValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

}  // namespace

Manager New(std::string_view dir) {
  if (Blank(dir)) {
    return Manager(platform::RuntimeDir());
  }
  return Manager(std::string(dir));
}

// Allowing hex digits alone keeps separators and dots out of the file name, so the key cannot lead
// outside dir_. The key "ab12" gives "MovraDNS-ab12.runtime.json".
Result<std::string> Manager::hintPath(std::string_view key) const {
  key = unicode::TrimSpace(key);
  if (key.empty()) {
    return Fail("örnek anahtarı boş olamaz");
  }
  if (!std::all_of(key.begin(), key.end(), IsHexDigit)) {
    return Fail("geçersiz örnek anahtarı");
  }
  return path::Join(dir_, "MovraDNS-" + std::string(key) + ".runtime.json");
}

// The arguments are checked before anything touches the disk, so a refused call leaves an earlier
// hint in place.
Status Manager::Write(std::string_view key, std::string_view ui_url, int64_t pid) const {
  if (Blank(ui_url)) {
    return Fail("kontrol paneli adresi boş olamaz");
  }
  if (pid <= 0) {
    return Fail("geçersiz süreç kimliği");
  }
  auto hint_path = hintPath(key);
  if (!hint_path) {
    return Fail(hint_path.error());
  }
  if (Status st = platform::MkdirAll(dir_, 0700); !st) {
    return Fail(Errorf("çalışma zamanı dizini hazırlanamadı: %w", st.error()));
  }
  std::string data;
  try {
    data = Encode(Hint{pid, std::string(unicode::TrimSpace(ui_url))});
  } catch (const std::exception& e) {
    return Fail(Errorf("etkinleştirme bilgisi hazırlanamadı: %w", Error(e.what())));
  }
  Status st = files::WriteAtomic(*hint_path, data, kTempPattern, 0600);
  if (st) {
    return Ok();
  }
  const Error& err = st.error();
  using files::StepError;
  using files::WriteStep;
  // The error carries the step that failed, which selects the message. Steps not named here end in
  // the general write error at the bottom.
  if (err.Is(StepError(WriteStep::kCreate))) {
    return Fail(Errorf("etkinleştirme bilgisi oluşturulamadı: %w", err));
  }
  if (err.Is(StepError(WriteStep::kClose))) {
    return Fail(Errorf("etkinleştirme bilgisi kapatılamadı: %w", err));
  }
  if (err.Is(StepError(WriteStep::kReplace))) {
    return Fail(Errorf("etkinleştirme bilgisi yayımlanamadı: %w", err));
  }
  return Fail(Errorf("etkinleştirme bilgisi yazılamadı: %w", err));
}

// Returns a hint with a positive pid and a non-blank URL, or an error. It does not check that the
// process still runs or that the URL is loopback; Activate finds that out.
Result<Hint> Manager::Read(std::string_view key) const {
  auto hint_path = hintPath(key);
  if (!hint_path) {
    return Fail(hint_path.error());
  }
  auto data = files::ReadFile(*hint_path);
  if (!data) {
    if (data.error().Is(files::ErrNotExist())) {
      return Fail(WithCause("çalışan MovraDNS örneği bulunamadı", data.error()));
    }
    return Fail(WithCause("çalışan MovraDNS örneği bilgisi okunamadı", data.error()));
  }
  std::optional<Hint> hint = Decode(*data);
  if (!hint) {
    return Fail("çalışan MovraDNS örneği bilgisi geçersiz");
  }
  // Decode lets members be absent, so completeness is settled here.
  if (hint->pid <= 0 || Blank(hint->ui_url)) {
    return Fail("çalışan MovraDNS örneği bilgisi eksik");
  }
  return *std::move(hint);
}

// Deletes the hint if it still belongs to pid. When process 200 has since published its own, a
// call with 100 leaves that file alone and succeeds. A missing file is success too, so repeating
// the call does no harm.
Status Manager::Remove(std::string_view key, int64_t pid) const {
  auto hint_path = hintPath(key);
  if (!hint_path) {
    return Fail(hint_path.error());
  }
  auto data = files::ReadFile(*hint_path);
  if (!data) {
    if (data.error().Is(files::ErrNotExist())) {
      return Ok();
    }
    return Fail(WithCause("etkinleştirme bilgisi okunamadı", data.error()));
  }
  if (std::optional<Hint> hint = Decode(*data); !hint || hint->pid != pid) {
    return Ok();  // another process's hint
  }
  if (Status st = platform::Remove(*hint_path); !st) {
    // The file may vanish between the read and the removal, and the wanted state is then already
    // reached.
    const platform::SystemErrorInfo* info = platform::SystemErrorOf(st.error());
    if (info != nullptr && info->condition == platform::ErrorCondition::kNotExist) {
      return Ok();
    }
    return Fail(WithCause("etkinleştirme bilgisi silinemedi", st.error()));
  }
  return Ok();
}

Status Manager::Activate(std::string_view key) const {
  auto hint = Read(key);
  if (!hint) {
    return Fail(hint.error());
  }
  auto url = ParseLoopbackURL(hint->ui_url);
  if (!url) {
    return Fail(url.error());
  }
  internal::Request page{.address = url->address,
                         .port = url->port,
                         .authority = url->authority,
                         .method = "GET",
                         .target = "/",
                         .headers = {},
                         .body_limit = kPageLimit};
  // The page comes first because it holds the token that the second request has to carry.
  auto got = internal::Exchange(page, kExchangeLimit);
  if (!got) {
    return Fail(WithCause("çalışan MovraDNS örneğine ulaşılamadı", got.error()));
  }
  // The exchange can succeed and still have failed while reading the body. Checking this before
  // the status means a broken page is reported as unreadable, whatever its status.
  if (got->body_error) {
    return Fail(WithCause("çalışan MovraDNS örneği yanıtı okunamadı", *got->body_error));
  }
  if (got->status != 200) {
    return Fail(Errorf("çalışan MovraDNS örneği yanıt vermedi (HTTP %d)", got->status));
  }
  std::string token;
  if (!RE2::PartialMatch(got->body, TokenPattern(), &token) || token.empty()) {
    return Fail("çalışan MovraDNS örneğinin oturum anahtarı bulunamadı");
  }
  // The pattern takes any character but a quote, line breaks included, so a token from the page
  // could otherwise add header lines to the request.
  if (!ValidHeaderValue(token)) {
    return Fail("arayüz açma isteği hazırlanamadı");
  }
  internal::Request open{.address = url->address,
                         .port = url->port,
                         .authority = url->authority,
                         .method = "POST",
                         .target = std::string(kOpenUIRoute),
                         .headers = {{"X-Movra-Token", token}},
                         .body_limit = kAnswerLimit};
  auto answer = internal::Exchange(open, kExchangeLimit);
  if (!answer) {
    return Fail(WithCause("çalışan MovraDNS örneğine ulaşılamadı", answer.error()));
  }
  // The status alone decides; the answer's body is not used.
  if (answer->status != 200) {
    return Fail(Errorf("çalışan MovraDNS örneği arayüzü açamadı (HTTP %d)", answer->status));
  }
  return Ok();
}

Result<std::string> loopbackBaseURL(std::string_view url) {
  auto parsed = ParseLoopbackURL(url);
  if (!parsed) {
    return Fail(parsed.error());
  }
  return std::move(parsed->base);
}

// Reads until the reader returns 0 or limit bytes are held. Reaching the limit is not an error, so
// a result of exactly limit bytes may be cut short. A failed read discards what was gathered
// before it.
Result<std::string> readLimited(const Reader& read, size_t limit) {
  std::string out;
  std::array<char, 16384> buf{};
  while (out.size() < limit) {
    // Never asks for more than still fits: with a limit of 20,000 and full reads, the requests are
    // 16,384 and then 3,616 bytes.
    const size_t want = std::min(buf.size(), limit - out.size());
    auto n = read(std::span(buf).first(want));
    if (!n) {
      return Fail(n.error());
    }
    if (*n == 0) {
      break;
    }
    out.append(buf.data(), *n);
  }
  return out;
}

}  // namespace movra::activation
