// Canonical forms of server and listen addresses.
#include <idn2.h>

#include <boost/url.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "base/net.h"
#include "base/unicode.h"
#include "config/internal.h"
#include "config/validate.h"

namespace movra::config {
namespace {

// Returned by both sanitizeDoHAddress and sanitizeEndpoint when the host is a name and the
// bootstrap list is empty.
constexpr std::string_view kNeedBootstrap =
    "alan adına bağlanmak için en az bir bootstrap IP gerekli (döngüsüz çözümleme)";

// s without any run of "[" and "]" at either end.
std::string_view TrimBrackets(std::string_view s) {
  // For "[::1]" the first kept index is 1 and the last is 3, giving "::1". Brackets inside the
  // text stay, and text made of brackets alone becomes empty.
  const size_t first = s.find_first_not_of("[]");
  if (first == std::string_view::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of("[]") - first + 1);
}

bool AllDigits(std::string_view s) {
  // Empty text has to be excluded explicitly, since find_first_not_of would also report npos for
  // it.
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The value of a decimal port from 1 to 65535 (leading zeros allowed), else nothing.
std::optional<int> ParsePort(std::string_view s) {
  if (!AllDigits(s)) {
    return std::nullopt;
  }
  int value = 0;
  for (const char c : s) {
    value = value * 10 + (c - '0');
    // Checking after every digit keeps a long digit string from overflowing int: value is at most
    // 65535 before the next step. "70000" is refused at its fifth digit.
    if (value > 65535) {
      return std::nullopt;
    }
  }
  // Zero is refused here, so "0" and "000" fail while "0443" yields 443.
  return value == 0 ? std::nullopt : std::optional<int>(value);
}

// Canonical IP text, in brackets when it is IPv6 (for use inside a URL).
std::string UrlHost(const net::IPAddress& ip) {
  std::string s = ip.ToString();
  return ip.Is6() ? "[" + s + "]" : s;
}

bool IsLdh(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// UTS #46 lookup conversion of one label through libidn2. libidn2 deletes disallowed ASCII
// (such as "_") instead of refusing it, so labels holding any are left as they are for the
// label check to refuse; so are labels the label check reports better itself (empty, too
// long, hyphen at either end).
Result<std::string> LabelToASCII(std::string_view label) {
  bool non_ascii = false;
  for (const char c : label) {
    // char may be signed, so the cast is needed for bytes of 0x80 and above to compare as large
    // values.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80 && !IsLdh(c)) {
      return std::string(label);
    }
    non_ascii = non_ascii || b >= 0x80;
  }
  // The length rule applies here to pure ASCII labels only. The UTF-8 byte count of other labels
  // says nothing about their encoded length, which CheckLabels measures after conversion.
  if (!non_ascii &&
      (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')) {
    return std::string(label);
  }
  // libidn2 reads up to a NUL, which a string_view does not guarantee, hence the copy. A NUL
  // inside the label cannot cut it short, because the loop above already returned for it.
  const std::string input(label);
  char* output = nullptr;
  // libidn2 allocates the output, so every path from here has to release it with idn2_free, after
  // copying what is needed.
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()),
                                reinterpret_cast<uint8_t**>(&output),
                                IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
  if (rc != IDN2_OK) {
    idn2_free(output);
    return Fail(idn2_strerror(rc));
  }
  std::string ascii(output == nullptr ? "" : output);
  idn2_free(output);
  return ascii;
}

Result<std::string> HostToASCII(std::string_view host) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    // For the last label dot is npos, and substr clamps the huge count to the end of the host.
    Result<std::string> label = LabelToASCII(host.substr(start, dot - start));
    if (!label.has_value()) {
      return label;
    }
    // A converted piece may itself contain dots, because U+3002 is not split here but mapped by
    // libidn2: "örnek。com" is one piece and becomes "xn--rnek-4qa.com". CheckLabels therefore
    // splits the finished name again.
    out.append(*label);
    if (dot == std::string_view::npos) {
      return out;
    }
    // Dots are copied even around empty labels, so "a..b" keeps its gap and CheckLabels can refuse
    // it.
    out.push_back('.');
    start = dot + 1;
  }
}

// The first offending label, checked left to right.
Status CheckLabels(std::string_view name) {
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot - start);
    // The empty test must come first, because front() and back() below need at least one
    // character.
    if (label.empty() || label.size() > 63) {
      return Fail(Sprintf("geçersiz alan adı etiketi %q", label));
    }
    if (label.front() == '-' || label.back() == '-') {
      return Fail(Sprintf("alan adı etiketi tire ile başlayamaz/bitemez: %q", label));
    }
    for (const char c : label) {
      // Capitals are refused as well, so the caller has to lower-case the name before this check.
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
        return Fail(Sprintf("alan adı etiketi geçersiz karakter içeriyor: %q", label));
      }
    }
    if (dot == std::string_view::npos) {
      return Ok();
    }
    start = dot + 1;
  }
}

// The "parse ..." error of a URL that Boost.URL refused, or accepted against RFC 3986.
Error UrlParseError(std::string_view address, std::string_view detail) {
  return Error(Sprintf("parse %q: %s", address, detail));
}

}  // namespace

// The order matters: space and one final dot go first, then labels are converted, and only the
// lower-cased ASCII form is measured and checked. Errors about labels therefore show the converted
// text, while conversion errors show the host as given, without outer space and final dot.
Result<std::string> normalizeHostname(std::string_view host_in) {
  std::string_view host = unicode::TrimSpace(host_in);
  // A single root dot is accepted. "example.." keeps one dot, which leaves an empty last label for
  // CheckLabels to refuse.
  if (host.ends_with('.')) {
    host.remove_suffix(1);
  }
  if (host.empty()) {
    return Fail("alan adı boş olamaz");
  }
  Result<std::string> ascii = HostToASCII(host);
  if (!ascii.has_value()) {
    return Fail(Sprintf("geçersiz alan adı %q: %v", host, ascii.error()));
  }
  std::string name = unicode::ToLower(*ascii);
  // The limit applies to the ASCII form without the root dot, so a Unicode name is judged by its
  // longer encoded length.
  if (name.size() > 253) {
    return Fail("alan adı çok uzun");
  }
  if (Status s = CheckLabels(name); !s) {
    return Fail(s.error());
  }
  return name;
}

Result<std::string> normalizeLoopbackEndpoint(std::string_view address,
                                              std::string_view default_address) {
  std::string_view value = unicode::TrimSpace(address);
  if (value.empty()) {
    value = default_address;
  }
  Result<net::HostPort> hp = net::SplitHostPort(value);
  if (!hp.has_value()) {
    return Fail(Sprintf("host:port biçiminde olmalı (%q)", value));
  }
  const std::optional<int> port = ParsePort(hp->port);
  if (!port.has_value()) {
    return Fail(Sprintf("geçersiz port (%q)", hp->port));
  }
  std::string_view host = hp->host;
  // The name is replaced by a fixed address rather than resolved; any other name fails ParseIP
  // below.
  if (unicode::EqualFold(host, "localhost")) {
    host = "127.0.0.1";
  }
  const std::optional<net::IPAddress> ip = net::ParseIP(host);
  if (!ip.has_value() || !ip->IsLoopback()) {
    return Fail("yalnızca loopback adresine bağlanabilir (127.0.0.1 veya [::1])");
  }
  return net::JoinHostPort(ip->ToString(), std::to_string(*port));
}

// Each element may hold several addresses. The output keeps the order of first appearance, and the
// first invalid item ends the whole call with an error.
Result<std::vector<std::string>> NormalizeBootstrap(const std::vector<std::string>& items) {
  constexpr std::string_view kSeparators = "\t\n\r ,;";
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& element : items) {
    const std::string_view text = element;
    size_t start = text.find_first_not_of(kSeparators);
    while (start != std::string_view::npos) {
      const size_t end = text.find_first_of(kSeparators, start);
      // The separators cover ASCII only, so this trim is what removes other space such as U+00A0.
      // An item made only of such space becomes empty and is skipped.
      const std::string_view item = unicode::TrimSpace(text.substr(start, end - start));
      // Advancing before the checks lets the continue below move on instead of looping. When end
      // is npos, this search also gives npos and the loop ends.
      start = text.find_first_not_of(kSeparators, end);
      if (item.empty()) {
        continue;
      }
      const std::optional<net::IPAddress> ip = net::ParseIP(TrimBrackets(item));
      if (!ip.has_value()) {
        return Fail(Sprintf("bootstrap IP geçersiz: %q", item));
      }
      if (std::string canonical = ip->ToString(); seen.insert(canonical).second) {
        out.push_back(std::move(canonical));
      }
    }
  }
  // The limit counts distinct addresses after all items have parsed: eight plus a repeat pass, and
  // a bad item is reported ahead of the count.
  if (out.size() > 8) {
    return Fail("en fazla 8 bootstrap IP girilebilir");
  }
  return out;
}

// The checks run in a fixed order that decides which message a doubly wrong address gets: syntax,
// scheme, host, user, fragment, path, port, then host conversion and the bootstrap rule. The
// result is rebuilt from the parsed pieces, with a canonical host but the path and query as they
// stand in the encoded text.
Result<std::string> sanitizeDoHAddress(std::string_view address,
                                       const std::vector<std::string>& bootstrap) {
  // A host name may be written in Unicode ("https://örnek.example/"); URI syntax wants such
  // bytes percent-encoded, and the host is decoded again before the IDNA conversion.
  std::string text;
  text.reserve(address.size());
  for (const char c : address) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      text.push_back(c);
    } else {
      // "ö" is the bytes C3 B6 and becomes "%C3%B6". ASCII is copied unchanged, so a space still
      // fails the parse.
      text.append(Sprintf("%%%02X", b));
    }
  }
  // The parsed view points into text, which must stay alive and unchanged until the result is
  // built. Parsing as a reference lets "dns.example/dns-query" through, so it gets the scheme
  // message below rather than a syntax error.
  const boost::system::result<boost::urls::url_view> parsed =
      boost::urls::parse_uri_reference(text);
  if (!parsed.has_value()) {
    return Fail(Errorf(
        "DoH adresi ayrıştırılamadı: %v",
        UrlParseError(address, Sprintf("invalid URL syntax (%s)", parsed.error().message()))));
  }
  const boost::urls::url_view& url = *parsed;
  const std::string_view path = url.encoded_path();
  // Boost.URL takes "https://h:abc/x" as port "" and path "abc/x"; after an authority the path
  // must be empty or begin with "/".
  if (url.has_authority() && !path.empty() && path.front() != '/') {
    const std::string_view port = url.has_port() ? std::string_view(url.port()) : "";
    return Fail(Errorf(
        "DoH adresi ayrıştırılamadı: %v",
        UrlParseError(address, Sprintf("invalid port %q after host",
                                       Sprintf(":%s%s", port, path.substr(0, path.find('/')))))));
  }
  if (!unicode::EqualFold(url.scheme(), "https")) {
    return Fail("DoH adresi https:// ile başlamalıdır");
  }
  if (!url.has_authority() || url.encoded_host().empty()) {
    return Fail("DoH adresinde alan adı eksik");
  }
  if (url.has_userinfo()) {
    return Fail("DoH adresinde kullanıcı bilgisi kullanılamaz");
  }
  if (url.has_fragment()) {
    return Fail("DoH adresinde # bölümü kullanılamaz");
  }
  if (path.empty()) {
    return Fail("DoH adresinde yol eksik (örn. /dns-query)");
  }
  // "https://h:/x" writes no port.
  const bool explicit_port = url.has_port() && !url.port().empty();
  const std::string_view port = explicit_port ? std::string_view(url.port()) : "443";
  // Only the range is checked. The port is written back as given, so ":0443" stays ":0443" in the
  // result.
  if (!ParsePort(port).has_value()) {
    return Fail(Sprintf("DoH portu geçersiz: %q", port));
  }

  std::string host;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      host = url.encoded_host_address();
      break;
    case boost::urls::host_type::name:
      host = url.host_name();  // percent-decoded
      break;
    default:
      host = url.encoded_host();  // "[v1.x]": refused as a host name below
      break;
  }
  // The host is in plain form here, without IPv6 brackets, and UrlHost puts them back where
  // needed.
  if (const std::optional<net::IPAddress> ip = net::ParseIP(host); ip.has_value()) {
    host = UrlHost(*ip);
  } else {
    Result<std::string> name = normalizeHostname(host);
    if (!name.has_value()) {
      return Fail(Errorf("DoH alan adı: %w", name.error()));
    }
    // This comes after the name check, so an invalid name is reported as such even when the
    // bootstrap list is empty.
    if (bootstrap.empty()) {
      return Fail(std::string(kNeedBootstrap));
    }
    host = std::move(*name);
  }

  std::string out = "https://" + host;
  if (explicit_port) {
    out.append(":").append(port);
  }
  out.append(path);
  // has_query is true for a bare "?" too, so "/q?" keeps its question mark.
  if (url.has_query()) {
    out.append("?").append(url.encoded_query());
  }
  return out;
}

Result<std::string> sanitizeEndpoint(std::string_view address, std::string_view default_port,
                                     const std::vector<std::string>& bootstrap) {
  std::string_view text = unicode::TrimSpace(address);
  for (const std::string_view scheme : {"tls://", "dot://", "udp://", "dns://"}) {
    if (text.size() >= scheme.size() && unicode::EqualFold(text.substr(0, scheme.size()), scheme)) {
      text.remove_prefix(scheme.size());
      break;
    }
  }
  while (text.ends_with('/')) {
    text.remove_suffix(1);
  }
  if (text.empty()) {
    return Fail("sunucu adresi boş olamaz");
  }

  std::string host;
  std::string port(default_port);
  // A bare IP must be recognised before splitting, because the colons of "2620:fe::fe" would make
  // SplitHostPort fail.
  if (net::ParseIP(TrimBrackets(text)).has_value()) {
    host = TrimBrackets(text);
  } else if (Result<net::HostPort> hp = net::SplitHostPort(text); hp.has_value()) {
    host = std::move(hp->host);
    port = std::move(hp->port);
  } else if (hp.error().Is(net::ErrMissingPort())) {
    host = text;
  } else {
    return Fail(Errorf("adres host:port biçiminde olmalı: %v", hp.error()));
  }
  // A port written as empty, as in "dns.example:", replaces the default and is refused here.
  const std::optional<int> port_value = ParsePort(port);
  if (!port_value.has_value()) {
    return Fail(Sprintf("port geçersiz: %q", port));
  }

  // Trimming again covers bracketed names, such as "[dns.example]", that took the missing-port
  // path with their brackets on.
  const std::string_view bare = TrimBrackets(host);
  if (const std::optional<net::IPAddress> ip = net::ParseIP(bare); ip.has_value()) {
    return net::JoinHostPort(ip->ToString(), std::to_string(*port_value));
  }
  Result<std::string> name = normalizeHostname(bare);
  if (!name.has_value()) {
    return Fail(name.error());
  }
  if (bootstrap.empty()) {
    return Fail(std::string(kNeedBootstrap));
  }
  return net::JoinHostPort(*name, std::to_string(*port_value));
}

// Looser than sanitizeEndpoint: names are not validated, no bootstrap is needed, and a port only
// has to consist of digits, so "99999" passes and "0053" keeps its zeros.
Result<net::HostPort> SplitHostPortDefault(std::string_view address,
                                           std::string_view default_port) {
  const std::string_view text = unicode::TrimSpace(address);
  if (text.empty()) {
    return Fail("boş adres");
  }
  if (const std::optional<net::IPAddress> ip = net::ParseIP(TrimBrackets(text)); ip.has_value()) {
    return net::HostPort{ip->ToString(), std::string(default_port)};
  }
  Result<net::HostPort> hp = net::SplitHostPort(text);
  if (!hp.has_value()) {
    if (hp.error().Is(net::ErrMissingPort())) {
      return net::HostPort{std::string(TrimBrackets(text)), std::string(default_port)};
    }
    return Fail(hp.error());
  }
  // An empty port falls back to the default here, whereas sanitizeEndpoint refuses it.
  if (hp->port.empty()) {
    hp->port = default_port;
  } else if (!AllDigits(hp->port)) {
    return Fail(Sprintf("geçersiz port %q", hp->port));
  }
  // An IP written with a port keeps its spelling: "[2001:DB8::1]:53" gives "2001:DB8::1", while
  // the path without a port returns canonical text.
  return net::HostPort{std::string(TrimBrackets(hp->host)), std::move(hp->port)};
}

}  // namespace movra::config
