/*
 * Turns argument words into values written straight through pointers the caller registered.
 * Registration ends in Add, which keeps the raw pointer and snapshots the target's current value
 * as its default text, so targets must hold their defaults beforehand and outlive parsing. Parse
 * walks the words, splits name from value and hands the text to Set, which converts it by kind.
 * Syntax, unknown-name and value errors leave through Failf, which prints before returning.
 */
#include "cmd/movradns/flags.h"

#include <charconv>
#include <limits>

#include "base/format.h"

namespace movra::cmd {

// One shared object for the whole program, so a caller can tell a help request from a real error
// with Is; run exits with 0 on it and 2 otherwise.
const Error& ErrHelp() {
  static const Error err("flag: help requested");
  return err;
}

Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  // The sign goes before the prefix is looked at, so "-0x10" becomes base 16 with magnitude 16 and
  // yields -16.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // A bare "0x" is too short to count as a prefix; it stays decimal and fails later at the 'x'.
  // OR-ing 0x20 folds "0X" to "0x". A plain leading zero keeps base 10, so "010" is ten.
  if (digits.size() > 2 && digits[0] == '0') {
    const char p = static_cast<char>(digits[1] | 0x20);
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
    if (base != 10) {
      digits.remove_prefix(2);
    }
  }
  // Refuses empty text, a lone sign, and a second sign such as "+-5" or "0x-5".
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') {
    return Fail("parse error");
  }
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec == std::errc::result_out_of_range) {
    return Fail("value out of range");
  }
  // The whole text must be consumed: "12ab" converts 12 but stops at 'a', which is an error here.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return Fail("parse error");
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 passes only with a minus sign.
  if (magnitude > kMax + (negative ? 1 : 0)) {
    return Fail("value out of range");
  }
  // Negated while still unsigned, because the smallest int64_t has no positive counterpart to
  // negate.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// Matches whole words exactly; "tRUE", "yes" and empty text are errors, so "-switch=" fails.
Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) {
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) {
      return false;
    }
  }
  return Fail("parse error");
}

void FlagSet::Add(const std::string& name, Kind kind, void* target, std::string usage) {
  std::string def;
  switch (kind) {
    case Kind::kString:
      def = *static_cast<std::string*>(target);
      break;
    case Kind::kInt:
      def = std::to_string(*static_cast<int64_t*>(target));
      break;
    case Kind::kBool:
      def = *static_cast<bool*>(target) ? "true" : "false";
      break;
    case Kind::kDuration:
      def = FormatDuration(*static_cast<movra::Duration*>(target));
      break;
  }
  flags_[name] = Flag{kind, target, std::move(usage), std::move(def)};
}

// The typed wrappers pair each pointer type with its kind, which is what makes the later casts
// from void* correct.
void FlagSet::String(const std::string& name, std::string* target, std::string usage) {
  Add(name, Kind::kString, target, std::move(usage));
}
void FlagSet::Int(const std::string& name, int64_t* target, std::string usage) {
  Add(name, Kind::kInt, target, std::move(usage));
}
void FlagSet::Bool(const std::string& name, bool* target, std::string usage) {
  Add(name, Kind::kBool, target, std::move(usage));
}
void FlagSet::Duration(const std::string& name, movra::Duration* target, std::string usage) {
  Add(name, Kind::kDuration, target, std::move(usage));
}

// The target is written only after a successful conversion, so a refused value leaves the previous
// one in place.
Status FlagSet::Set(const Flag& flag, std::string_view value) const {
  switch (flag.kind) {
    case Kind::kString:
      *static_cast<std::string*>(flag.target) = std::string(value);
      return Ok();
    case Kind::kInt: {
      auto v = ParseInt(value);
      if (!v) {
        return Fail(v.error());
      }
      *static_cast<int64_t*>(flag.target) = *v;
      return Ok();
    }
    case Kind::kBool: {
      auto v = ParseBool(value);
      if (!v) {
        return Fail(v.error());
      }
      *static_cast<bool*>(flag.target) = *v;
      return Ok();
    }
    case Kind::kDuration: {
      auto v = ParseDuration(value);
      if (!v) {
        return Fail("parse error");
      }
      *static_cast<movra::Duration*>(flag.target) = *v;
      return Ok();
    }
  }
  return Ok();
}

std::string FlagSet::Usage() const {
  std::string out = Sprintf("Usage of %s:\n", name_);
  for (const auto& [name, flag] : flags_) {
    out.append("  -").append(name);
    switch (flag.kind) {
      case Kind::kString:
        out.append(" string");
        break;
      case Kind::kInt:
        out.append(" int");
        break;
      case Kind::kDuration:
        out.append(" duration");
        break;
      case Kind::kBool:
        break;
    }
    out.append("\n    \t").append(flag.usage);
    // A zero default is left out: an int registered at 8080 shows "(default 8080)", one at 0 shows
    // nothing.
    const bool zero = flag.default_text.empty() || flag.default_text == "0" ||
                      flag.default_text == "false" || flag.default_text == "0s";
    if (!zero) {
      out.append(flag.kind == Kind::kString ? Sprintf(" (default %q)", flag.default_text)
                                            : Sprintf(" (default %s)", flag.default_text));
    }
    out.push_back('\n');
  }
  return out;
}

Status FlagSet::Failf(std::string message) {
  out_(message + "\n");
  out_(Usage());
  return Fail(std::move(message));
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" and an empty word are ordinary arguments and end the options.
    if (s.size() < 2 || s[0] != '-') {
      break;
    }
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failf(Sprintf("bad flag syntax: %s", s));
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    // Splits at the first '=', so "-listen=a=b" gives "a=b", and "-listen=" counts as having an
    // empty value.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only for unregistered names, so a caller may define its own "h" or "help".
      if (name == "help" || name == "h") {
        out_(Usage());
        return Fail(ErrHelp());
      }
      return Failf(Sprintf("flag provided but not defined: -%s", name));
    }
    const Flag& flag = it->second;
    // A switch takes a value only through '='. In "-no-tray false" the second word is left over
    // and ends parsing.
    if (flag.kind == Kind::kBool) {
      if (auto st = Set(flag, has_value ? value : "true"); !st) {
        return Failf(Sprintf("invalid boolean value %q for -%s: %v", value, name, st.error()));
      }
      continue;
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) {
      return Failf(Sprintf("flag needs an argument: -%s", name));
    }
    if (auto st = Set(flag, value); !st) {
      return Failf(Sprintf("invalid value %q for flag -%s: %v", value, name, st.error()));
    }
  }
  // Assigned only on success; options already set before an error keep their new values.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

}  // namespace movra::cmd
