// The request handler: security headers, the Host and token checks, the page and the API
// routes. Nothing here knows about sockets.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "api/assets.h"
#include "api/internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/json_depth.h"
#include "base/sha256.h"
#include "base/unicode.h"
#include "platform/platform.h"

namespace movra::api {

namespace {

using Json = nlohmann::ordered_json;

// ---- Answers

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSecurityHeaders{{
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
     "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; "
     "form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
    {"Cache-Control", "no-store"},
}};

// Folds A to Z only; all other bytes must match exactly, which suits header names.
bool equalASCIIFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// Replaces a header of that name, or adds it.
void setHeader(Response& w, std::string_view name, std::string value) {
  // The replacement matters for Cache-Control: setSecurityHeaders puts it on the response and
  // writeBytes sets it again, and it must go out once.
  for (auto& [key, v] : w.headers) {
    if (equalASCIIFold(key, name)) {
      v = std::move(value);
      return;
    }
  }
  w.headers.emplace_back(std::string(name), std::move(value));
}

// JSON text with "<", ">" and "&" escaped, as well as U+2028 and U+2029, so that no answer can
// be read as markup or break a script; invalid UTF-8 becomes U+FFFD.
std::string encodeJSON(const Json& v) {
  // Compact output that leaves non-ASCII text as UTF-8. The replace handler is needed because dump
  // throws on invalid UTF-8 by default.
  const std::string raw = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // U+2028 is the byte sequence E2 80 A8 and U+2029 is E2 80 A9, so the third byte decides
      // which escape is written.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The loop steps over the first byte itself; the other two belong to the escape just
      // written.
      i += 2;
    } else {
      out += c;
    }
  }
  // appendLogString takes exactly this one character off again, so the two must change together.
  out += '\n';
  return out;
}

// One JSON string of the query log answer, escaped as encodeJSON escapes it. Text that is not
// valid UTF-8 (rare) goes the library's way, which replaces what it cannot read.
void appendLogString(std::string& out, std::string_view s) {
  if (!unicode::ValidUtf8(s)) {
    std::string enc = encodeJSON(Json(std::string(s)));
    enc.pop_back();  // the line end
    out += enc;
    return;
  }
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          constexpr std::string_view kHex = "0123456789abcdef";
          const auto b = static_cast<unsigned char>(c);
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
                   (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
          out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// A number as the library writes it: the shortest form that reads back the same, with ".0" on
// whole numbers. Durations are never beyond fixed notation's range; anything else goes its way.
void appendLogNumber(std::string& out, double v) {
  std::array<char, 64> buf{};
  // Zero and sizes from 0.0001 up to below 1e15 are written here. NaN and infinity fail all the
  // comparisons and take the library's path as well.
  const bool plain = v == 0 || (v >= 1e-4 && v < 1e15) || (v <= -1e-4 && v > -1e15);
  const auto [end, ec] =
      plain ? std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed)
            : std::to_chars_result{buf.data(), std::errc::value_too_large};
  if (ec != std::errc()) {
    out += Json(v).dump();
    return;
  }
  const std::string_view text(buf.data(), static_cast<size_t>(end - buf.data()));
  out += text;
  // 12 is formatted as "12" and becomes "12.0", while 0.5 already has its point and stays as it
  // is.
  if (text.find('.') == std::string_view::npos) {
    out += ".0";
  }
}

// The query log answer, written directly rather than through a JSON tree: under load it carries
// the whole ring (2000 entries) at every poll.
std::string encodeLogs(const std::vector<logstore::Entry>& entries, uint64_t last_seq) {
  std::string out;
  // An estimate of 192 bytes per entry that saves reallocations; longer entries still fit, since
  // the string grows.
  out.reserve(32 + entries.size() * 192);
  out += "{\"logs\":[";
  bool first = true;
  for (const logstore::Entry& e : entries) {
    out += first ? "{\"seq\":" : ",{\"seq\":";
    first = false;
    // Numbers and the fixed member names need no escaping; every text value goes through
    // appendLogString, because names in the log come from outside.
    out += std::to_string(e.seq);
    out += ",\"time\":";
    appendLogString(out, FormatRFC3339(e.time));
    out += ",\"domain\":";
    appendLogString(out, e.domain);
    out += ",\"qtype\":";
    appendLogString(out, e.qtype);
    out += ",\"server\":";
    appendLogString(out, e.server);
    out += ",\"duration_ms\":";
    appendLogNumber(out, e.duration_ms);
    out += ",\"cache\":";
    appendLogString(out, e.cache);
    out += ",\"rcode\":";
    appendLogString(out, e.rcode);
    // rule and detail appear only when they hold something, so a reader of the answer must accept
    // their absence.
    if (!e.rule.empty()) {
      out += ",\"rule\":";
      appendLogString(out, e.rule);
    }
    if (!e.detail.empty()) {
      out += ",\"detail\":";
      appendLogString(out, e.detail);
    }
    out += '}';
  }
  out += "],\"last_seq\":";
  out += std::to_string(last_seq);
  out += "}\n";
  return out;
}

// Sets no Content-Length, unlike writeBytes. Status, type and body are replaced together, so a
// later call overrides an earlier one completely.
void writeJSON(Response& w, int status, const Json& value) {
  setHeader(w, "Content-Type", "application/json; charset=utf-8");
  w.status = status;
  w.body = encodeJSON(value);
}

// The shape of every refusal made in the handler: an object with the single member "error", whose
// text is meant for the user.
void writeError(Response& w, int status, std::string_view message) {
  Json j = Json::object();
  j["error"] = message;
  writeJSON(w, status, j);
}

void writeOK(Response& w) {
  Json j = Json::object();
  j["ok"] = true;
  writeJSON(w, 200, j);
}

void writeBytes(Response& w, const Request& r, std::string_view content_type,
                std::string_view bytes) {
  setHeader(w, "Content-Type", std::string(content_type));
  setHeader(w, "Cache-Control", "no-store");
  // Given explicitly because a HEAD answer has an empty body but must announce the length that GET
  // would deliver.
  setHeader(w, "Content-Length", std::to_string(bytes.size()));
  w.status = 200;
  if (r.method != "HEAD") {
    w.body = std::string(bytes);
  }
}

// On false the 405 answer is already in w, and the caller has to return it unchanged.
bool allowReadMethod(Response& w, const Request& r) {
  if (r.method == "GET" || r.method == "HEAD") {
    return true;
  }
  setHeader(w, "Allow", "GET, HEAD");
  writeError(w, 405, "yalnızca GET desteklenir");
  return false;
}

void methodNotAllowed(Response& w, std::string_view allowed) {
  setHeader(w, "Allow", std::string(allowed));
  writeError(w, 405, "bu uç nokta için desteklenmeyen HTTP metodu");
}

// A refusal by the backend counts as a bad request and its text is passed on. The health check is
// the exception and answers 500.
void backendError(Response& w, const Error& err) { writeError(w, 400, err.Text()); }

// ---- Percent-encoding

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  // The negative value is what unescape tests for to reject a malformed escape.
  return -1;
}

}  // namespace

void setSecurityHeaders(Response& w) {
  // Applied to each fresh response before a route writes to it, so early returns with an error
  // carry these headers too.
  for (const auto& [name, value] : kSecurityHeaders) {
    setHeader(w, name, std::string(value));
  }
}

// Decodes in a single pass and never looks at its own output: "%2541" becomes "%41", not "A". One
// malformed escape makes the whole text fail, with no partial result.
std::optional<std::string> unescape(std::string_view s, bool query_component) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two digits must follow the percent sign, so "%4" at the end fails. For "%41" the line
      // below computes 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        return std::nullopt;
      }
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && query_component) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

namespace {

// The first value of key in a URL query; pairs that do not decode are skipped.
std::string queryValue(std::string_view raw_query, std::string_view key) {
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    // Without another "&" the position is npos and the pair is all that remains; the next line
    // then empties the query, which ends the loop.
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // A pair that contains a semicolon is dropped as a whole, not split at it.
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    const size_t eq = pair.find('=');
    // A pair without "=" is a key with an empty value, since substr with npos yields the whole
    // pair.
    std::optional<std::string> k = unescape(pair.substr(0, eq), true);
    std::optional<std::string> v =
        unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (k && v && *k == key) {
      return *v;
    }
  }
  // A missing key and an empty value look the same to the caller; the log route treats both as
  // "from the start".
  return "";
}

// ---- Request bodies

std::string kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // The number itself goes into the message, for example "number 7.5", which tells a fraction
      // from a plain type mismatch.
      return "number " + v.dump();
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

Error typeError(const Json& v, std::string_view field, std::string_view type) {
  return Error(
      Sprintf("json: cannot unmarshal %s into field %s of type %s", kindOf(v), field, type));
}

// Decodes one member's value; field is its name for messages ("network.api_port").
using FieldDecoder = std::function<Status(const Json& v, const std::string& field)>;
// Links a member name to the code that stores its value. The decoders made by into() hold
// references, so the targets must live until decoding is over.
struct Field {
  std::string_view key;
  FieldDecoder decode;
};

// An object whose members must all be known. A member's name matches a key exactly or, failing
// that, without regard to case; JSON null leaves a target as it is.
Status decodeObject(const Json& v, const std::string& where, const std::vector<Field>& fields) {
  if (v.is_null()) {
    return Ok();
  }
  if (!v.is_object()) {
    return Fail(Sprintf("json: cannot unmarshal %s into %s of type object", kindOf(v),
                        where.empty() ? std::string("value") : "field " + where));
  }
  // Members are handled in document order. When two spellings lead to one key, such as "Name" and
  // "name", the later value wins.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.key == it.key()) {
        match = &f;
        break;
      }
      // Remembers only the first match that ignores case and keeps searching, because an exact
      // match further down the list takes precedence.
      if (match == nullptr && unicode::EqualFold(f.key, it.key())) {
        match = &f;
      }
    }
    if (match == nullptr) {
      return Fail(Sprintf("json: unknown field %q", it.key()));
    }
    // Nested names are joined with a dot, so a bad port inside network is reported as
    // "network.api_port".
    const std::string field =
        where.empty() ? std::string(match->key) : where + "." + std::string(match->key);
    // The first failure ends decoding, but members before it are already stored; after an error
    // the target holds a mixture and must not be used.
    if (Status st = match->decode(it.value(), field); !st) {
      return st;
    }
  }
  return Ok();
}

// These overloads return closures over the target. A null value is accepted and leaves a string, a
// plain bool or a number unchanged.
FieldDecoder into(std::string& out) {
  return [&out](const Json& v, const std::string& field) -> Status {
    if (v.is_string()) {
      out = v.get<std::string>();
    } else if (!v.is_null()) {
      return Fail(typeError(v, field, "string"));
    }
    return Ok();
  };
}

FieldDecoder into(bool& out) {
  return [&out](const Json& v, const std::string& field) -> Status {
    if (v.is_boolean()) {
      out = v.get<bool>();
    } else if (!v.is_null()) {
      return Fail(typeError(v, field, "bool"));
    }
    return Ok();
  };
}

// Absent and null leave it empty.
FieldDecoder into(std::optional<bool>& out) {
  // Clearing on null lets the caller tell "not given" from an explicit false.
  return [&out](const Json& v, const std::string& field) -> Status {
    if (v.is_null()) {
      out.reset();
    } else if (v.is_boolean()) {
      out = v.get<bool>();
    } else {
      return Fail(typeError(v, field, "bool"));
    }
    return Ok();
  };
}

// A JSON number written as an integer that fits 64 bits.
FieldDecoder into(int64_t& out) {
  return [&out](const Json& v, const std::string& field) -> Status {
    // The library stores integers without a minus sign as unsigned and negative ones as signed, so
    // both branches are needed. 9223372036854775807 passes, one more is refused and not wrapped,
    // and 5.0 is refused because it is stored as a floating-point number.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<int64_t>();
    } else if (v.is_number_unsigned() &&
               v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v.get<uint64_t>());
    } else if (!v.is_null()) {
      return Fail(typeError(v, field, "int64"));
    }
    return Ok();
  };
}

FieldDecoder into(std::vector<std::string>& out) {
  return [&out](const Json& v, const std::string& field) -> Status {
    if (v.is_null()) {
      // Null empties a list, whereas it leaves the plain string and number targets alone.
      out.clear();
      return Ok();
    }
    if (!v.is_array()) {
      return Fail(typeError(v, field, "[]string"));
    }
    // Collected apart from the target, so a bad item in the middle leaves the target as it was. A
    // null item becomes an empty string.
    std::vector<std::string> list;
    for (const Json& item : v) {
      if (item.is_string()) {
        list.push_back(item.get<std::string>());
      } else if (item.is_null()) {
        list.emplace_back();
      } else {
        return Fail(typeError(item, field, "string"));
      }
    }
    out = std::move(list);
    return Ok();
  };
}

FieldDecoder into(std::optional<config::Network>& out) {
  return [&out](const Json& v, const std::string& field) -> Status {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    // Starts from a default Network, so members left out of the object take the defaults of
    // config::Network and not the settings now in force.
    config::Network n;
    if (Status st = decodeObject(v, field,
                                 {{"listen_addr", into(n.listen_addr)},
                                  {"fallback_addr", into(n.fallback_addr)},
                                  {"listen_ipv6", into(n.listen_ipv6)},
                                  {"api_port", into(n.api_port)}});
        !st) {
      return st;
    }
    // Assigned only after all four members have decoded, so an error never leaves a half-filled
    // network behind.
    out = std::move(n);
    return Ok();
  };
}

// nlohmann's message without its "[json.exception.parse_error.101] " tag.
std::string exceptionText(const std::exception& e) {
  // Falls back to the full message when the tag is absent or has no closing bracket.
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (const size_t end = text.find("] "); end != std::string_view::npos) {
      text.remove_prefix(end + 2);
    }
  }
  return std::string(text);
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One JSON value from the body (read up to kMaxBodyBytes) into the target; nothing but white
// space may follow it.
Status decodeJSON(const Request& r, const std::function<Status(const Json&)>& target) {
  if (!r.body) {
    return Fail("istek gövdesi boş");
  }
  std::string_view body = *r.body;
  if (body.size() > kMaxBodyBytes) {
    body = body.substr(0, kMaxBodyBytes);
  }
  size_t start = 0;
  while (start < body.size() && isJSONSpace(body[start])) {
    ++start;
  }
  if (start == body.size()) {
    return Fail("geçersiz JSON gövdesi: EOF");
  }
  // Bounded before parsing: the JSON library copies and destroys values recursively.
  if (Status st = CheckJSONDepth(body); !st) {
    return Fail(Errorf("geçersiz JSON gövdesi: %w", st.error()));
  }
  // A stream parse stops at the end of the first value.
  std::istringstream in{std::string(body)};
  Json value;
  try {
    in >> value;
  } catch (const std::exception& e) {
    return Fail(Sprintf("geçersiz JSON gövdesi: %v", exceptionText(e)));
  }
  if (Status st = target(value); !st) {
    return Fail(Errorf("geçersiz JSON gövdesi: %w", st.error()));
  }
  if (!in.eof()) {
    const std::streamoff pos = in.tellg();
    for (size_t i = pos < 0 ? body.size() : static_cast<size_t>(pos); i < body.size(); ++i) {
      if (!isJSONSpace(body[i])) {
        return Fail("JSON gövdesi tek bir nesne içermelidir");
      }
    }
  }
  return Ok();
}

// The members a client may send for a rule. enabled is optional because its absence means
// something different when adding than when updating.
struct rulePayload {
  std::string pattern, action, server_id, block_mode;
  std::optional<bool> enabled;
};

Status decodeRule(const Request& r, rulePayload& p) {
  // Every name not listed here is refused, id and priority included, so a client cannot send back
  // a rule exactly as it received it.
  return decodeJSON(r, [&p](const Json& v) {
    return decodeObject(v, "",
                        {{"pattern", into(p.pattern)},
                         {"action", into(p.action)},
                         {"server_id", into(p.server_id)},
                         {"block_mode", into(p.block_mode)},
                         {"enabled", into(p.enabled)}});
  });
}

// Leaves id and enabled for others to fill: the routes set enabled themselves, on for a new rule
// and the present value for an update.
config::Rule toRule(const rulePayload& p) {
  config::Rule rule;
  rule.pattern = p.pattern;
  rule.action = p.action;
  rule.server_id = p.server_id;
  rule.block_mode = p.block_mode;
  rule.priority = 0;
  return rule;
}

// The members a client may send for a server; enabled is optional for the same reason as in
// rulePayload.
struct serverPayload {
  std::string name, protocol, address;
  std::vector<std::string> bootstrap;
  std::optional<bool> enabled;
};

Status decodeServer(const Request& r, serverPayload& p) {
  return decodeJSON(r, [&p](const Json& v) {
    return decodeObject(v, "",
                        {{"name", into(p.name)},
                         {"protocol", into(p.protocol)},
                         {"address", into(p.address)},
                         {"bootstrap", into(p.bootstrap)},
                         {"enabled", into(p.enabled)}});
  });
}

// Copies the payload without validating it and leaves enabled to the route.
config::ServerConfig toServer(const serverPayload& p) {
  config::ServerConfig server;
  server.name = p.name;
  server.protocol = p.protocol;
  server.address = p.address;
  server.bootstrap = p.bootstrap;
  return server;
}

Status decodeSettings(const Request& r, SettingsUpdate& u) {
  // The target starts with zeros and false, so a setting left out of the request reaches the
  // backend as 0 or false and not as its current value. Only network can be recognised as not
  // given.
  return decodeJSON(r, [&u](const Json& v) {
    return decodeObject(v, "",
                        {{"filter_aaaa", into(u.filter_aaaa)},
                         {"rtt_interval_sec", into(u.rtt_interval_sec)},
                         {"cache_size", into(u.cache_size)},
                         {"min_ttl_sec", into(u.min_ttl_sec)},
                         {"max_ttl_sec", into(u.max_ttl_sec)},
                         {"serve_stale", into(u.serve_stale)},
                         {"stale_ttl_sec", into(u.stale_ttl_sec)},
                         {"hedge_ms", into(u.hedge_ms)},
                         {"query_timeout_ms", into(u.query_timeout_ms)},
                         {"network", into(u.network)}});
  });
}

// ---- Records in answers: members in field order, empty optional members left out.

Json encodeServer(const config::ServerConfig& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["protocol"] = s.protocol.str();
  j["address"] = s.address;
  // An absent "bootstrap" stands for an empty list.
  if (!s.bootstrap.empty()) {
    j["bootstrap"] = s.bootstrap;
  }
  j["enabled"] = s.enabled;
  return j;
}

Json encodeRule(const config::Rule& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["pattern"] = r.pattern;
  j["action"] = r.action.str();
  if (!r.server_id.empty()) {
    j["server_id"] = r.server_id;
  }
  if (!r.block_mode.empty()) {
    j["block_mode"] = r.block_mode;
  }
  j["priority"] = r.priority;
  j["enabled"] = r.enabled;
  return j;
}

// The "enabled" of the entry with this exact id in the state's list; true when there is none.
bool enabledIn(const Json& state, std::string_view list, const std::string& id) {
  // A state of unexpected shape counts like a missing entry and yields true.
  if (!state.is_object()) {
    return true;
  }
  const auto entries = state.find(list);
  if (entries == state.end() || !entries->is_array()) {
    return true;
  }
  for (const Json& e : *entries) {
    if (!e.is_object()) {
      continue;
    }
    const auto eid = e.find("id");
    if (eid == e.end() || !eid->is_string() || eid->get_ref<const std::string&>() != id) {
      continue;
    }
    const auto enabled = e.find("enabled");
    // For an entry that is found the default is the other way round: a missing or non-boolean
    // "enabled" counts as off.
    return enabled != e.end() && enabled->is_boolean() && enabled->get<bool>();
  }
  return true;
}

// The ID of "servers/{id}" and the like: one non-empty segment without "/", decoded once more.
enum class IDResult { kNone, kBad, kOK };
IDResult pathID(std::string_view segment, std::string& id) {
  // Tested before decoding, so a literal slash means that this is another route, while a segment
  // "a%2Fb" passes and gives the id "a/b".
  if (segment.empty() || segment.find('/') != std::string_view::npos) {
    return IDResult::kNone;
  }
  std::optional<std::string> decoded = unescape(segment, false);
  if (!decoded) {
    // kBad is answered with a 400, whereas kNone lets the caller go on to its final 404.
    return IDResult::kBad;
  }
  id = std::move(*decoded);
  return IDResult::kOK;
}

}  // namespace

// ---- Construction

namespace {
std::string withToken(std::string_view page, const std::string& token) {
  constexpr std::string_view kPlaceholder = "__MOVRA_TOKEN__";
  std::string out;
  out.reserve(page.size());
  // Fills in every occurrence of the placeholder. The search continues in the page behind it, so
  // the inserted token is never searched itself. A page without the placeholder is returned
  // unchanged.
  for (size_t pos = 0;;) {
    const size_t at = page.find(kPlaceholder, pos);
    if (at == std::string_view::npos) {
      out += page.substr(pos);
      return out;
    }
    out += page.substr(pos, at - pos);
    out += token;
    pos = at + kPlaceholder.size();
  }
}
}  // namespace

Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<Backend> backend, int64_t port,
                                            std::string_view token, logging::LoggerPtr logger,
                                            Limits limits) {
  if (!backend) {
    return Fail("API arka ucu gerekli");
  }
  if (port == 0) {
    port = kDefaultPort;
  }
  if (port < 1024 || port > 65535) {
    return Fail("arayüz portu 1024-65535 aralığında olmalıdır");
  }
  std::string tok(unicode::TrimSpace(token));
  if (tok.empty()) {
    std::array<uint8_t, 32> bytes{};
    if (Status st = platform::RandomBytes(bytes); !st) {
      return Fail(Errorf("oturum anahtarı üretilemedi: %w", st.error()));
    }
    tok = HexLower(bytes);
  }
  std::string page = withToken(IndexHTML(), tok);
  limits.workers = std::max<size_t>(limits.workers, 1);
  limits.max_connections = std::max<size_t>(limits.max_connections, 1);
  return std::unique_ptr<Server>(new Server(std::move(backend), std::move(logger), std::move(tok),
                                            static_cast<int>(port), std::move(page), limits));
}

// ---- Checks

bool Server::allowedHost(std::string_view host) const {
  // Compares with the port in use at this moment, read once so that all three forms are tested
  // against the same number. On port 19850 "LOCALHOST:19850" passes, while a host without a port
  // or any other name fails, even if it resolves to this machine.
  const int port = actual_port_.load();
  const std::string h = unicode::ToLower(unicode::TrimSpace(host));
  return h == Sprintf("127.0.0.1:%d", port) || h == Sprintf("localhost:%d", port) ||
         h == Sprintf("[::1]:%d", port);
}

bool Server::authorized(const Request& r) const {
  const std::string& given = r.token;
  // An empty token never matches. Equal lengths are also a condition for the loop, which indexes
  // both texts with one counter.
  if (given.empty() || given.size() != token_.size()) {
    return false;
  }
  // Every byte takes part, so the time taken tells nothing about where a difference is.
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ token_[i]);
  }
  return diff == 0;
}

bool Server::existingServer(const std::string& id) {
  // Asks the backend for the complete state to obtain a single flag, so the update routes call it
  // only when the request leaves enabled out.
  return enabledIn(backend_->State(), "servers", id);
}

bool Server::existingRule(const std::string& id) {
  return enabledIn(backend_->State(), "rules", id);
}

// ---- Routing

Response Server::ServeHTTP(const Request& r) {
  // The Host and token checks are made in serveDirect alone. handleAPI repeats neither of them and
  // must be reached only after serveDirect has returned no answer.
  if (std::optional<Response> w = serveDirect(r)) {
    return std::move(*w);
  }
  return handleAPI(r);
}

std::optional<Response> Server::serveDirect(const Request& r) const {
  Response w;
  setSecurityHeaders(w);
  // The first test, so it covers the page, the static files and the health route as well.
  if (!allowedHost(r.host)) {
    writeError(w, 403, "geçersiz Host başlığı");
    return w;
  }
  struct Static {
    std::string_view path;
    std::string_view content_type;
    std::string_view bytes;
  };
  // These paths need no token, and the page cannot need one, since it is what delivers the token
  // to the browser. The paths must match exactly.
  const std::array<Static, 6> statics{{
      {"/", "text/html; charset=utf-8", index_html_},
      {"/index.html", "text/html; charset=utf-8", index_html_},
      {"/favicon.ico", "image/x-icon", FaviconICO()},
      {"/assets/app.js", "application/javascript; charset=utf-8", AppJS()},
      {"/assets/logo.png", "image/png", LogoPNG()},
      {"/assets/styles.css", "text/css; charset=utf-8", StylesCSS()},
  }};
  for (const Static& s : statics) {
    if (r.path == s.path) {
      if (allowReadMethod(w, r)) {
        writeBytes(w, r, s.content_type, s.bytes);
      }
      return w;
    }
  }
  if (r.path == "/api/health") {
    // Takes GET only; HEAD, which the static files accept, gets a 405 here.
    if (r.method != "GET") {
      writeError(w, 405, "yalnızca GET desteklenir");
      return w;
    }
    Json j = Json::object();
    j["status"] = "ok";
    j["version"] = kVersion;
    writeJSON(w, 200, j);
    return w;
  }
  // Unknown paths outside the API get their 404 without a token; below /api/ the token is required
  // before anything is said about a route.
  if (!r.path.starts_with("/api/")) {
    writeError(w, 404, "sayfa bulunamadı");
    return w;
  }
  if (!authorized(r)) {
    writeError(w, 401, "yetkisiz istek: geçerli X-Movra-Token gerekli");
    return w;
  }
  // No answer means that the request passed the checks and belongs to an API route.
  return std::nullopt;
}

namespace {

// The route of an API path: after "/api/", without leading and trailing "/".
std::string_view apiRoute(std::string_view path) {
  std::string_view route = path;
  route.remove_prefix(std::min(route.size(), std::string_view("/api/").size()));
  while (route.starts_with('/')) {
    route.remove_prefix(1);
  }
  while (route.ends_with('/')) {
    route.remove_suffix(1);
  }
  return route;
}

}  // namespace

bool Server::isCheckRequest(const Request& r) {
  return r.method == "POST" && r.path.starts_with("/api/") && apiRoute(r.path) == "servers/check";
}

std::optional<Response> Server::checkAnswer(const Status& st, const Context& ctx) {
  Response w;
  setSecurityHeaders(w);
  if (!st) {
    // A cancelled request gets nothing more: its client has gone or the server is closing.
    if (st.error().Is(ErrCanceled()) || ctx.Done()) {
      return std::nullopt;
    }
    writeError(w, 500, "sağlık testi tamamlanamadı: " + st.error().Text());
    return w;
  }
  writeOK(w);
  return w;
}

Response Server::handleAPI(const Request& r) {
  Response w;
  setSecurityHeaders(w);
  const std::string_view route = apiRoute(r.path);
  const std::string& m = r.method;

  if (route == "logs") {
    if (m == "GET") {
      uint64_t after = 0;
      const std::string text = queryValue(r.raw_query, "after");
      if (!text.empty()) {
        const char* end = text.data() + text.size();
        const auto [ptr, ec] = std::from_chars(text.data(), end, after);
        if (ec != std::errc() || ptr != end || text.front() < '0' || text.front() > '9') {
          writeError(w, 400, "after parametresi geçersiz");
          return w;
        }
      }
      uint64_t last = backend_->LastLogSeq();
      const std::vector<logstore::Entry> entries = backend_->Logs(after);
      if (!entries.empty() && entries.back().seq > last) {
        last = entries.back().seq;
      }
      setHeader(w, "Content-Type", "application/json; charset=utf-8");
      w.status = 200;
      w.body = encodeLogs(entries, last);
    } else if (m == "DELETE") {
      const uint64_t last = backend_->ClearLogs();
      Json j = Json::object();
      j["ok"] = true;
      j["last_seq"] = last;
      j["logs"] = Json::array();
      writeJSON(w, 200, j);
    } else {
      methodNotAllowed(w, "GET, DELETE");
    }
    return w;
  }
  if (route == "state") {
    if (m != "GET") {
      methodNotAllowed(w, "GET");
      return w;
    }
    writeJSON(w, 200, backend_->State());
    return w;
  }
  if (route == "rules") {
    if (m != "POST") {
      methodNotAllowed(w, "POST");
      return w;
    }
    rulePayload p;
    if (Status st = decodeRule(r, p); !st) {
      writeError(w, 400, st.error().Text());
      return w;
    }
    config::Rule rule = toRule(p);
    rule.enabled = p.enabled.value_or(true);
    Result<config::Rule> added = backend_->AddRule(std::move(rule));
    if (!added) {
      backendError(w, added.error());
      return w;
    }
    Json j = Json::object();
    j["ok"] = true;
    j["rule"] = encodeRule(*added);
    writeJSON(w, 200, j);
    return w;
  }
  if (route == "servers") {
    if (m != "POST") {
      methodNotAllowed(w, "POST");
      return w;
    }
    serverPayload p;
    if (Status st = decodeServer(r, p); !st) {
      writeError(w, 400, st.error().Text());
      return w;
    }
    config::ServerConfig server = toServer(p);
    server.enabled = p.enabled.value_or(true);
    Result<config::ServerConfig> added = backend_->AddServer(std::move(server));
    if (!added) {
      backendError(w, added.error());
      return w;
    }
    Json j = Json::object();
    j["ok"] = true;
    j["server"] = encodeServer(*added);
    writeJSON(w, 200, j);
    return w;
  }
  if (route == "settings") {
    if (m != "PUT") {
      methodNotAllowed(w, "PUT");
      return w;
    }
    SettingsUpdate update;
    if (Status st = decodeSettings(r, update); !st) {
      writeError(w, 400, st.error().Text());
      return w;
    }
    if (Status st = backend_->UpdateSettings(update); !st) {
      backendError(w, st.error());
      return w;
    }
    writeOK(w);
    return w;
  }
  if (route == "cache/flush") {
    if (m != "POST") {
      methodNotAllowed(w, "POST");
      return w;
    }
    const cache::Stats stats = backend_->FlushCache();
    Json j = Json::object();
    j["ok"] = true;
    j["cache"] = stats;
    writeJSON(w, 200, j);
    return w;
  }
  if (route == "servers/check") {
    if (m != "POST") {
      methodNotAllowed(w, "POST");
      return w;
    }
    std::optional<Response> answer = checkAnswer(backend_->CheckAll(r.ctx), r.ctx);
    return answer ? std::move(*answer) : w;
  }
  if (std::optional<Response> sw = handleSystem(r, route)) {
    return std::move(*sw);
  }

  std::string id;
  if (route.starts_with("servers/")) {
    switch (pathID(route.substr(std::string_view("servers/").size()), id)) {
      case IDResult::kNone:
        break;
      case IDResult::kBad:
        writeError(w, 400, "geçersiz sunucu kimliği");
        return w;
      case IDResult::kOK:
        if (m == "PUT") {
          serverPayload p;
          if (Status st = decodeServer(r, p); !st) {
            writeError(w, 400, st.error().Text());
            return w;
          }
          config::ServerConfig server = toServer(p);
          server.enabled = p.enabled ? *p.enabled : existingServer(id);
          Result<config::ServerConfig> updated = backend_->UpdateServer(id, std::move(server));
          if (!updated) {
            backendError(w, updated.error());
            return w;
          }
          Json j = Json::object();
          j["ok"] = true;
          j["server"] = encodeServer(*updated);
          writeJSON(w, 200, j);
        } else if (m == "DELETE") {
          if (Status st = backend_->DeleteServer(id); !st) {
            backendError(w, st.error());
            return w;
          }
          writeOK(w);
        } else {
          methodNotAllowed(w, "PUT, DELETE");
        }
        return w;
    }
  }
  if (route.starts_with("rules/")) {
    std::string_view rest = route.substr(std::string_view("rules/").size());
    constexpr std::string_view kMove = "/move";
    if (rest.ends_with(kMove)) {
      switch (pathID(rest.substr(0, rest.size() - kMove.size()), id)) {
        case IDResult::kNone:
          break;
        case IDResult::kBad:
          writeError(w, 400, "geçersiz kural kimliği");
          return w;
        case IDResult::kOK: {
          if (m != "POST") {
            methodNotAllowed(w, "POST");
            return w;
          }
          std::string direction;
          if (Status st = decodeJSON(r,
                                     [&direction](const Json& v) {
                                       return decodeObject(v, "", {{"direction", into(direction)}});
                                     });
              !st) {
            writeError(w, 400, st.error().Text());
            return w;
          }
          direction = unicode::ToLower(unicode::TrimSpace(direction));
          int step = 0;
          if (direction == "up") {
            step = -1;
          } else if (direction == "down") {
            step = 1;
          } else {
            writeError(w, 400, "direction alanı up veya down olmalıdır");
            return w;
          }
          if (Status st = backend_->MoveRule(id, step); !st) {
            backendError(w, st.error());
            return w;
          }
          writeOK(w);
          return w;
        }
      }
    }
    switch (pathID(rest, id)) {
      case IDResult::kNone:
        break;
      case IDResult::kBad:
        writeError(w, 400, "geçersiz kural kimliği");
        return w;
      case IDResult::kOK:
        if (m == "PUT") {
          rulePayload p;
          if (Status st = decodeRule(r, p); !st) {
            writeError(w, 400, st.error().Text());
            return w;
          }
          config::Rule rule = toRule(p);
          rule.enabled = p.enabled ? *p.enabled : existingRule(id);
          Result<config::Rule> updated = backend_->UpdateRule(id, std::move(rule));
          if (!updated) {
            backendError(w, updated.error());
            return w;
          }
          Json j = Json::object();
          j["ok"] = true;
          j["rule"] = encodeRule(*updated);
          writeJSON(w, 200, j);
        } else if (m == "DELETE") {
          if (Status st = backend_->DeleteRule(id); !st) {
            backendError(w, st.error());
            return w;
          }
          writeOK(w);
        } else {
          methodNotAllowed(w, "PUT, DELETE");
        }
        return w;
    }
  }
  writeError(w, 404, "API uç noktası bulunamadı");
  return w;
}

std::optional<Response> Server::handleSystem(const Request& r, std::string_view route) {
  struct Action {
    std::string_view route;
    std::function<Status()> call;     // routes without a body
    std::function<Status(bool)> set;  // switch routes: {"enabled": flag}
  };
  Backend& b = *backend_;
  const std::array<Action, 7> actions{{
      {"system/open-ui", [&b] { return b.OpenUIWindow(); }, {}},
      {"system/elevate", [&b] { return b.RequestElevation(); }, {}},
      {"system/install", [&b] { return b.Install(); }, {}},
      {"system/uninstall", [&b] { return b.Uninstall(); }, {}},
      {"system/restore-dns", [&b] { return b.RestoreDNS(); }, {}},
      {"system/auto-dns", {}, [&b](bool on) { return b.SetAutoDNS(on); }},
      {"system/startup", {}, [&b](bool on) { return b.SetStartWithWindows(on); }},
  }};
  for (const Action& a : actions) {
    if (route != a.route) {
      continue;
    }
    Response w;
    setSecurityHeaders(w);
    if (r.method != "POST") {
      methodNotAllowed(w, "POST");
      return w;
    }
    Status st = Ok();
    if (a.set) {
      std::optional<bool> enabled;
      if (Status d = decodeJSON(r,
                                [&enabled](const Json& v) {
                                  return decodeObject(v, "", {{"enabled", into(enabled)}});
                                });
          !d) {
        writeError(w, 400, d.error().Text());
        return w;
      }
      if (!enabled) {
        writeError(w, 400, "enabled alanı gerekli");
        return w;
      }
      st = a.set(*enabled);
    } else {
      st = a.call();
    }
    if (!st) {
      backendError(w, st.error());
      return w;
    }
    writeOK(w);
    return w;
  }
  return std::nullopt;
}

}  // namespace movra::api
