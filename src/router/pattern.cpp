// The pattern language: normalisation and translation into a regular expression.
#include <idn2.h>
#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/unicode.h"
#include "router/internal.h"
#include "router/router.h"

namespace movra::router {
namespace {

bool HasNonASCII(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return true;
    }
  }
  return false;
}

bool PatternChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '*';
}

struct idnaResult {
  std::string ascii;
  int rc = IDN2_OK;
};

idnaResult LookupConvert(const std::string& label, int flags) {
  char* output = nullptr;
  idnaResult r;
  r.rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()),
                        reinterpret_cast<uint8_t**>(&output), flags);
  if (r.rc == IDN2_OK && output != nullptr) {
    r.ascii = output;
  }
  idn2_free(output);
  return r;
}

// UTS #46 lookup conversion of one label holding non-ASCII letters (non-transitional, STD3
// rules, hyphen and joiner checks). libidn2 deletes characters the STD3 rules disallow ("_",
// " ", "=", and letters mapped to them such as a full-width "_") instead of refusing them: a
// label with disallowed ASCII is refused before the conversion, and one whose result differs
// without the STD3 rules had a disallowed letter deleted.
idnaResult ToASCII(const std::string& label) {
  for (const char c : label) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80 && !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return {{}, IDN2_DISALLOWED};
    }
  }
  idnaResult strict = LookupConvert(label, IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
  if (strict.rc != IDN2_OK) {
    return strict;
  }
  const idnaResult lax = LookupConvert(label, IDN2_NONTRANSITIONAL);
  if (lax.rc != IDN2_OK || lax.ascii != strict.ascii) {
    return {{}, IDN2_DISALLOWED};
  }
  return strict;
}

}  // namespace

Result<std::string> NormalizePattern(std::string_view text) {
  std::string_view trimmed = unicode::TrimSpace(text);
  if (trimmed.ends_with('.')) {
    trimmed.remove_suffix(1);
  }
  if (trimmed.empty()) {
    return Fail("desen boş olamaz");
  }
  if (trimmed.size() > 320) {
    return Fail("desen çok uzun");
  }
  const std::string lower = unicode::ToLower(trimmed);
  std::string out;
  out.reserve(lower.size());
  size_t start = 0;
  while (true) {
    const size_t dot = lower.find('.', start);
    std::string label = lower.substr(start, dot == std::string::npos ? dot : dot - start);
    if (label.empty()) {
      return Fail("desende boş etiket var");
    }
    if (label.find('*') != std::string::npos) {
      if (HasNonASCII(label)) {
        return Fail(Sprintf("joker karakter içeren etiketler ASCII olmalıdır: %q", label));
      }
    } else if (HasNonASCII(label)) {
      const idnaResult idna = ToASCII(label);
      if (idna.rc == IDN2_TOO_BIG_LABEL || idna.rc == IDN2_PUNYCODE_BIG_OUTPUT) {
        // libidn2 refuses a result longer than a label may be; that is the length check below.
        return Fail(Sprintf("etiket uzunluğu geçersiz: %q", label));
      }
      if (idna.rc != IDN2_OK) {
        return Fail(
            Sprintf("IDN etiketi geçersiz %q: %v", label, std::string(idn2_strerror(idna.rc))));
      }
      label = unicode::ToLower(idna.ascii);
    }
    if (label.empty() || label.size() > 63) {
      return Fail(Sprintf("etiket uzunluğu geçersiz: %q", label));
    }
    for (const char c : label) {
      if (!PatternChar(c)) {
        return Fail(Sprintf("desen geçersiz karakter içeriyor: %q", label));
      }
    }
    out.append(label);
    if (dot == std::string::npos) {
      break;
    }
    out.push_back('.');
    start = dot + 1;
  }
  if (out.size() > 253) {
    return Fail("desen 253 karakterden uzun olamaz");
  }
  return out;
}

patternKind kindOf(std::string_view pattern) {
  const std::string_view rest = pattern.starts_with("*.") ? pattern.substr(2) : pattern;
  if (rest.find('*') != std::string_view::npos) {
    return patternKind::kWildcard;
  }
  return rest.size() == pattern.size() ? patternKind::kExact : patternKind::kBelow;
}

Result<std::shared_ptr<const re2::RE2>> compileRegex(std::string_view pattern) {
  std::string expr;
  std::string_view rest = pattern;
  if (rest.starts_with("*.")) {
    expr = R"(^(?:.+\.)?)";
    rest.remove_prefix(2);
  } else {
    expr = "^";
  }
  size_t start = 0;
  while (start <= rest.size()) {
    const size_t star = rest.find('*', start);
    expr.append(RE2::QuoteMeta(rest.substr(start, star - start)));
    if (star == std::string_view::npos) {
      break;
    }
    expr.append(".*");
    start = star + 1;
  }
  expr.push_back('$');
  // Latin-1: a name is matched byte by byte, so "*" also spans bytes that are not UTF-8, as
  // it spans any character of a UTF-8 name.
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  auto regex = std::make_shared<const RE2>(expr, options);
  if (!regex->ok()) {
    return Fail(Errorf("desen derlenemedi: %w", Error(regex->error())));
  }
  return regex;
}

Result<CompiledPattern> CompilePattern(std::string_view text) {
  Result<std::string> pattern = NormalizePattern(text);
  if (!pattern.has_value()) {
    return Fail(pattern.error());
  }
  Result<std::shared_ptr<const re2::RE2>> regex = compileRegex(*pattern);
  if (!regex.has_value()) {
    return Fail(regex.error());
  }
  return CompiledPattern{std::move(*pattern), std::move(*regex)};
}

}  // namespace movra::router
