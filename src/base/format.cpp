/*
 * Builds strings from a printf-style format and tagged arguments, following the conventions of
 * Go's fmt package. Printer::DoPrintf scans the format, resets the flags at each percent sign and
 * hands one argument per verb to PrintArg, which picks a formatter by the argument's kind. The
 * formatters append to one shared buffer and mostly leave the width to Pad. A wrong verb, a
 * missing argument or a surplus one shows up as a marker inside the text instead of failing the
 * call. VErrorf also collects the errors named by %w as causes.
 */
#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/unicode.h"

namespace movra {
namespace {

// Index 16 holds the letter of the 0x prefix, so one table gives digits and prefix in the same
// case.
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";
constexpr char32_t kMaxRune = 0x10FFFF;
// Go refuses widths and precisions above this; the rest of the format is then dropped.
constexpr int kMaxNumber = 1000000;

bool IsAsciiPrint(char32_t r) { return r >= 0x20 && r < 0x7F; }

bool ValidRune(char32_t r) { return r <= kMaxRune && (r < 0xD800 || r > 0xDFFF); }

// Writes a fixed number of hex digits, highest first, so 0xE9 with 4 digits gives 00e9.
void AppendHexDigits(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(v >> shift) & 0xF]);
  }
}

// strconv's appendEscapedRune.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? IsAsciiPrint(r) : unicode::IsPrint(r)) {
    unicode::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out.append("\\x");
    AppendHexDigits(out, r, 2);
  } else if (!ValidRune(r) || r < 0x10000) {
    out.append("\\u");
    AppendHexDigits(out, ValidRune(r) ? r : unicode::kReplacement, 4);
  } else {
    out.append("\\U");
    AppendHexDigits(out, r, 8);
  }
}

void AppendQuoted(std::string& out, std::string_view s, bool ascii_only) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      AppendEscapedRune(out, b, '"', ascii_only);
      ++i;
      continue;
    }
    size_t size;
    // The size tells a bad byte from a correctly encoded replacement character: the first has size
    // 1, the second takes several bytes. A bad byte is written by its value, 0xFF as \xff, so it
    // is not lost.
    const char32_t r = unicode::DecodeRune(s, i, &size);
    if (size == 1) {  // an invalid byte
      out.append("\\x");
      AppendHexDigits(out, b, 2);
    } else {
      AppendEscapedRune(out, r, '"', ascii_only);
    }
    i += size;
  }
  out.push_back('"');
}

// strconv.CanBackquote.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t size;
    const char32_t r = unicode::DecodeRune(s, i, &size);
    i += size;
    if (size > 1) {
      if (r == 0xFEFF) {
        return false;
      }
      continue;
    }
    // Nothing can be escaped inside backquotes, so control characters other than tab, DEL, the
    // backquote itself and invalid bytes rule this form out.
    if (r == unicode::kReplacement || (r < ' ' && r != '\t') || r == '`' || r == 0x7F) {
      return false;
    }
  }
  return true;
}

// Parses a decimal at format[*i]; like Go, a number past kMaxNumber consumes the rest.
bool ParseNumber(std::string_view format, size_t* i, int* num) {
  *num = 0;
  bool found = false;
  for (; *i < format.size() && format[*i] >= '0' && format[*i] <= '9'; ++*i) {
    // The limit is tested before the next digit is added, so the value can reach at most 1000000 *
    // 10 + 9 = 10000009, which is far within int.
    if (*num > kMaxNumber) {
      *num = 0;
      *i = format.size();
      return false;
    }
    *num = *num * 10 + (format[*i] - '0');
    found = true;
  }
  return found;
}

std::string_view TypeName(const FormatArg& arg) {
  switch (arg.kind()) {
    case FormatArg::Kind::kInt:
      return "int";
    case FormatArg::Kind::kUint:
      return "uint";
    case FormatArg::Kind::kFloat:
      return arg.IsFloat32() ? "float32" : "float64";
    case FormatArg::Kind::kBool:
      return "bool";
    case FormatArg::Kind::kString:
      return "string";
    case FormatArg::Kind::kError:
      return "error";
    case FormatArg::Kind::kDuration:
      return "time.Duration";
    case FormatArg::Kind::kPointer:
      return "unsafe.Pointer";
  }
  return "?";
}

// A character buffer on the stack, or on the heap when the request is large.
class ScratchBuffer {
 public:
  explicit ScratchBuffer(size_t size) : size_(size) {
    if (size > sizeof(inline_)) {
      heap_ = std::make_unique<char[]>(size);
    }
  }
  char* data() { return heap_ ? heap_.get() : inline_; }
  size_t size() const { return size_; }

 private:
  char inline_[512];
  std::unique_ptr<char[]> heap_;
  size_t size_;
};

// strconv.AppendFloat for the formats e, E, f, g, G; prec < 0 asks for the fewest digits
// that read back as v (only used with g and G).
void AppendFloat(std::string& out, double v, char fmt, int prec, bool f32) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  const bool upper = fmt == 'E' || fmt == 'G';
  // 340 covers the longest fixed form of a double, 309 digits before the point plus sign and
  // point, and prec adds the digits after it, so to_chars cannot run out of room.
  ScratchBuffer buf(static_cast<size_t>(std::max(prec, 0)) + 340);
  char* const first = buf.data();
  char* const last = first + buf.size();
  std::to_chars_result res{};
  if (prec >= 0) {
    const std::chars_format cf = fmt == 'f'                   ? std::chars_format::fixed
                                 : (fmt == 'e' || fmt == 'E') ? std::chars_format::scientific
                                                              : std::chars_format::general;
    res = f32 ? std::to_chars(first, last, static_cast<float>(v), cf, prec)
              : std::to_chars(first, last, v, cf, prec);
  } else {
    // The shortest digits, laid out as Go does: %e when the exponent is < -4 or >= 6.
    res = f32 ? std::to_chars(first, last, static_cast<float>(v), std::chars_format::scientific)
              : std::to_chars(first, last, v, std::chars_format::scientific);
    std::string_view sci(first, static_cast<size_t>(res.ptr - first));
    const size_t e = sci.find('e');
    int exp = 0;
    // from_chars accepts a leading minus but not a plus, so a plus is stepped over.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    if (exp >= -4 && exp < 6) {
      std::string_view mantissa = sci.substr(0, e);
      if (mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
      }
      // The shortest form of a double needs at most 17 digits, so 24 is enough.
      char digits[24];
      size_t nd = 0;
      for (char c : mantissa) {
        if (c != '.') {
          digits[nd++] = c;
        }
      }
      const int dp = exp + 1;  // digits before the decimal point
      // Positions outside the known digits read as zero, which fills the gaps on both sides of the
      // point. 1234.5 has digits 12345 and dp 4; 100000 has the digit 1 and dp 6, so five zeros
      // follow it; 0.00012 has digits 12 and dp -3, so three zeros come after the point before 12.
      auto digit = [&](int k) { return k >= 0 && static_cast<size_t>(k) < nd ? digits[k] : '0'; };
      if (dp > 0) {
        for (int k = 0; k < dp; ++k) {
          out.push_back(digit(k));
        }
      } else {
        out.push_back('0');
      }
      const int frac = std::max(static_cast<int>(nd) - dp, 0);
      if (frac > 0) {
        out.push_back('.');
        for (int k = 0; k < frac; ++k) {
          out.push_back(digit(dp + k));
        }
      }
      return;
    }
  }
  std::string_view text(first, static_cast<size_t>(res.ptr - first));
  if (upper) {
    for (char c : text) {
      out.push_back(c == 'e' ? 'E' : c);
    }
  } else {
    out.append(text);
  }
}

// fmt's pp and fmt state for one call.
class Printer {
 public:
  explicit Printer(std::string& buf) : buf_(buf) {}

  void DoPrintf(std::string_view format, std::span<const FormatArg> args,
                std::vector<size_t>* wrapped);

 private:
  struct Flags {
    bool wid_present = false;
    bool prec_present = false;
    bool minus = false;
    bool plus = false;
    bool sharp = false;
    bool space = false;
    bool zero = false;
    // %#v: '#' moves here and stops meaning what it means elsewhere.
    bool sharp_v = false;
    int wid = 0;
    int prec = 0;
  };

  void PrintArg(const FormatArg& arg, char32_t verb);
  void BadVerb(const FormatArg& arg, char32_t verb);
  void FmtBool(const FormatArg& arg, bool v, char32_t verb);
  void FmtIntegerVerb(const FormatArg& arg, uint64_t v, bool is_signed, char32_t verb);
  void FmtFloatVerb(const FormatArg& arg, char32_t verb);
  void FmtStringVerb(const FormatArg& arg, std::string_view s, char32_t verb);
  void FmtPointerVerb(const FormatArg& arg, char32_t verb);

  void WritePadding(int n);
  void Pad(std::string_view s);
  void FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  void Fmt0x64(uint64_t v, bool leading0x);
  void FmtUnicode(uint64_t u);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtS(std::string_view s);
  void FmtSx(std::string_view s, const char* digits);
  void FmtQ(std::string_view s);
  void FmtFloat(double v, bool f32, char verb, int prec);
  std::string_view Truncate(std::string_view s) const;

  std::string& buf_;
  Flags f_;
  // True while BadVerb prints the value inside its marker; errors then print as plain text and
  // durations as a number of nanoseconds.
  bool erroring_ = false;
};

void Printer::WritePadding(int n) {
  if (n <= 0) {
    return;
  }
  // Zeros after a number would change its value, so the minus flag cancels the zero flag.
  buf_.append(static_cast<size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    buf_.append(s);
    return;
  }
  // Width counts characters, not bytes: şık takes 5 bytes but has 3 characters, so a width of 5
  // adds 2 spaces.
  const int width = f_.wid - static_cast<int>(unicode::RuneCount(s));
  if (!f_.minus) {
    WritePadding(width);
    buf_.append(s);
  } else {
    buf_.append(s);
    WritePadding(width);
  }
}

void Printer::FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) {
    // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude 2^63 fits
    // in uint64 but not in int64.
    u = 0 - u;
  }
  // 64 binary digits plus sign and prefix; zero padding can ask for more.
  ScratchBuffer scratch(
      static_cast<size_t>(68 + (f_.wid_present ? f_.wid : 0) + (f_.prec_present ? f_.prec : 0)));
  char* const buf = scratch.data();
  const int len = static_cast<int>(scratch.size());

  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    // Precision 0 and value 0 print nothing but the padding.
    if (prec == 0 && u == 0) {
      const bool old_zero = std::exchange(f_.zero, false);
      WritePadding(f_.wid);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {
    // Zero padding is done as a minimum digit count so that the zeros land between sign and
    // digits: %05d of -42 gives prec 4, digits 0042 and then -0042. A base prefix is not counted,
    // so %#06x of 255 gives 0x0000ff.
    prec = f_.wid;
    if (negative || f_.plus || f_.space) {
      --prec;  // room for the sign
    }
  }

  // Digits come out lowest first, so the buffer is filled from its end towards the front, with i
  // at the first character used. Zeros, prefix and sign must follow in that order.
  int i = len;
  const auto b = static_cast<uint64_t>(base);
  while (u >= b) {
    buf[--i] = digits[u % b];
    u /= b;
  }
  buf[--i] = digits[u];
  while (i > 0 && prec > len - i) {
    buf[--i] = '0';
  }

  if (f_.sharp) {
    switch (base) {
      case 2:
        buf[--i] = 'b';
        buf[--i] = '0';
        break;
      case 8:
        // A leading zero already marks octal, whether it comes from the value or from padding: %#o
        // gives 010 for 8 and plain 0 for 0.
        if (buf[i] != '0') {
          buf[--i] = '0';
        }
        break;
      case 16:
        buf[--i] = digits[16];
        buf[--i] = '0';
        break;
      default:
        break;
    }
  }
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (negative) {
    buf[--i] = '-';
  } else if (f_.plus) {
    buf[--i] = '+';
  } else if (f_.space) {
    buf[--i] = ' ';
  }

  // Zero padding was done above as precision, or is overridden by an explicit precision.
  const bool old_zero = std::exchange(f_.zero, false);
  Pad(std::string_view(buf + i, static_cast<size_t>(len - i)));
  f_.zero = old_zero;
}

void Printer::Fmt0x64(uint64_t v, bool leading0x) {
  const bool sharp = std::exchange(f_.sharp, leading0x);
  FmtInteger(v, 16, false, 'v', kLowerHex);
  f_.sharp = sharp;
}

void Printer::FmtUnicode(uint64_t u) {
  // At least four digits are printed: 0xE9 gives U+00E9, and %#U appends the character itself, as
  // in U+00E9 'é'. A precision above 4 asks for more zeros.
  const size_t prec = f_.prec_present && f_.prec > 4 ? static_cast<size_t>(f_.prec) : 4;
  char hex[16];
  size_t n = 0;
  // Testing n first makes the value 0 yield one digit; 64 bits give at most 16, the size of hex.
  // The digits are stored lowest first and read back in reverse.
  for (uint64_t v = u; n == 0 || v != 0; v >>= 4) {
    hex[n++] = kUpperHex[v & 0xF];
  }
  std::string out = "U+";
  out.append(prec > n ? prec - n : 0, '0');
  while (n > 0) {
    out.push_back(hex[--n]);
  }
  if (f_.sharp && u <= kMaxRune && unicode::IsPrint(static_cast<char32_t>(u))) {
    out.append(" '");
    unicode::AppendRune(out, static_cast<char32_t>(u));
    out.push_back('\'');
  }
  const bool old_zero = std::exchange(f_.zero, false);
  Pad(out);
  f_.zero = old_zero;
}

void Printer::FmtC(uint64_t c) {
  // The range is tested on the full 64 bits before narrowing. A negative int arrives as a huge
  // unsigned value and so becomes the replacement character instead of some unrelated one.
  const char32_t r = c > kMaxRune ? unicode::kReplacement : static_cast<char32_t>(c);
  std::string out;
  unicode::AppendRune(out, r);
  Pad(out);
}

void Printer::FmtQc(uint64_t c) {
  char32_t r = static_cast<char32_t>(c);
  if (c > kMaxRune || !ValidRune(r)) {
    r = unicode::kReplacement;
  }
  std::string out = "'";
  // The plus flag asks for ASCII-only output here, not for a sign, and the single quote is the one
  // to escape.
  AppendEscapedRune(out, r, '\'', f_.plus);
  out.push_back('\'');
  Pad(out);
}

std::string_view Printer::Truncate(std::string_view s) const {
  return f_.prec_present ? unicode::FirstRunes(s, static_cast<size_t>(f_.prec)) : s;
}

void Printer::FmtS(std::string_view s) { Pad(Truncate(s)); }

void Printer::FmtSx(std::string_view s, const char* digits) {
  size_t length = s.size();
  // Precision counts input bytes here, unlike in Truncate, which counts characters: %.2x of abc
  // gives 6162.
  if (f_.prec_present && static_cast<size_t>(f_.prec) < length) {
    length = static_cast<size_t>(f_.prec);
  }
  if (length == 0) {
    if (f_.wid_present) {
      WritePadding(f_.wid);
    }
    return;
  }
  // The width of the encoding with its 0x prefixes and separating spaces.
  size_t width = 2 * length;
  // For abc the width is 6 for 616263, 8 for 0x616263, 8 for 61 62 63 and 14 for 0x61 0x62 0x63.
  // It must be known beforehand because the bytes go straight into buf_ and not through Pad.
  if (f_.space) {
    if (f_.sharp) {
      width *= 2;
    }
    width += length - 1;
  } else if (f_.sharp) {
    width += 2;
  }
  const bool pad = f_.wid_present && static_cast<size_t>(f_.wid) > width;
  if (pad && !f_.minus) {
    WritePadding(f_.wid - static_cast<int>(width));
  }
  buf_.reserve(buf_.size() + width);
  if (f_.sharp) {
    buf_.push_back('0');
    buf_.push_back(digits[16]);
  }
  for (size_t i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_.push_back(' ');
      if (f_.sharp) {
        buf_.push_back('0');
        buf_.push_back(digits[16]);
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    buf_.push_back(digits[c >> 4]);
    buf_.push_back(digits[c & 0xF]);
  }
  if (pad && f_.minus) {
    WritePadding(f_.wid - static_cast<int>(width));
  }
}

void Printer::FmtQ(std::string_view s) {
  s = Truncate(s);
  const bool backquote = f_.sharp && CanBackquote(s);
  if (!f_.wid_present && !backquote) {
    AppendQuoted(buf_, s, f_.plus);  // the common case needs no copy
    return;
  }
  std::string quoted;
  if (backquote) {
    quoted.reserve(s.size() + 2);
    quoted.append("`").append(s).append("`");
  } else {
    AppendQuoted(quoted, s, f_.plus);
  }
  Pad(quoted);
}

// prec is the verb's default, replaced by a precision given in the format; -1 asks for the
// shortest digits that read back as the same value.
void Printer::FmtFloat(double v, bool f32, char verb, int prec) {
  if (f_.prec_present) {
    prec = f_.prec;
  }
  // num holds an explicit sign in front of the number.
  std::string num = "+";
  AppendFloat(num, v, verb, prec, f32);
  // A negative number or an infinity brings its own sign, leaving two in a row. The provisional
  // plus is dropped, so num[0] is the sign and num[1] the first character after it.
  if (num[1] == '-' || num[1] == '+') {
    num.erase(0, 1);
  }
  if (f_.space && num[0] == '+' && !f_.plus) {
    num[0] = ' ';
  }
  // Infinities and NaN are not numbers to pad with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool old_zero = std::exchange(f_.zero, false);
    if (num[1] == 'N' && !f_.space && !f_.plus) {
      num.erase(0, 1);
    }
    Pad(num);
    f_.zero = old_zero;
    return;
  }
  // '#' forces a decimal point and keeps the trailing zeros %g drops.
  if (f_.sharp) {
    // Counts the significant digits still missing, for g and G. %#g of 1.5 starts at 6, counts the
    // 1 and the 5, and appends four zeros for 1.50000. For the other verbs it never rises above
    // zero, so at most a point is added.
    int digits = 0;
    if (verb == 'g' || verb == 'G') {
      digits = prec == -1 ? 6 : prec;
    }
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'e' || c == 'E') {
        // The exponent is set aside so that point and zeros go before it: 1e+06 becomes
        // 1.00000e+06.
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        saw_nonzero = saw_nonzero || c != '0';
        if (saw_nonzero) {
          --digits;
        }
      }
    }
    if (!has_point) {
      if (num.size() == 2 && num[1] == '0') {
        --digits;  // a lone 0 counts once
      }
      num.push_back('.');
    }
    if (digits > 0) {
      num.append(static_cast<size_t>(digits), '0');
    }
    num.append(tail);
  }
  if (f_.plus || num[0] != '+') {
    // With zero padding the sign goes before the zeros.
    if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      // %+08.2f of 3.14159 has +3.14 in num, five characters, so three zeros go in between:
      // +0003.14. The append copies num from index 1, past the sign.
      buf_.push_back(num[0]);
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

// Writes the marker for a verb that does not fit, such as %!d(string=hi) for %d with a string. The
// value is printed with v, which PrintArg accepts for every kind, so the nested call cannot come
// back here. Flags and width of the failing verb still apply to the value.
void Printer::BadVerb(const FormatArg& arg, char32_t verb) {
  erroring_ = true;
  buf_.append("%!");
  unicode::AppendRune(buf_, verb);
  buf_.push_back('(');
  buf_.append(TypeName(arg));
  buf_.push_back('=');
  PrintArg(arg, 'v');
  buf_.push_back(')');
  erroring_ = false;
}

void Printer::FmtBool(const FormatArg& arg, bool v, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(v ? "true" : "false");
  } else {
    BadVerb(arg, verb);
  }
}

void Printer::FmtIntegerVerb(const FormatArg& arg, uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v && !is_signed) {
        Fmt0x64(v, true);
      } else {
        FmtInteger(v, 10, is_signed, verb, kLowerHex);
      }
      break;
    case 'd':
      FmtInteger(v, 10, is_signed, verb, kLowerHex);
      break;
    case 'b':
      FmtInteger(v, 2, is_signed, verb, kLowerHex);
      break;
    case 'o':
    case 'O':
      FmtInteger(v, 8, is_signed, verb, kLowerHex);
      break;
    case 'x':
      FmtInteger(v, 16, is_signed, verb, kLowerHex);
      break;
    case 'X':
      FmtInteger(v, 16, is_signed, verb, kUpperHex);
      break;
    case 'c':
      FmtC(v);
      break;
    case 'q':
      FmtQc(v);
      break;
    case 'U':
      FmtUnicode(v);
      break;
    default:
      BadVerb(arg, verb);
  }
}

void Printer::FmtFloatVerb(const FormatArg& arg, char32_t verb) {
  const double v = arg.AsFloat();
  const bool f32 = arg.IsFloat32();
  switch (verb) {
    case 'v':
      FmtFloat(v, f32, 'g', -1);
      break;
    case 'g':
    case 'G':
      FmtFloat(v, f32, static_cast<char>(verb), -1);
      break;
    case 'f':
    case 'e':
    case 'E':
      FmtFloat(v, f32, static_cast<char>(verb), 6);
      break;
    case 'F':
      FmtFloat(v, f32, 'f', 6);
      break;
    default:
      BadVerb(arg, verb);
  }
}

void Printer::FmtStringVerb(const FormatArg& arg, std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      // DoPrintf clears sharp when it sets sharp_v, so FmtQ uses double quotes here, while %#q
      // prefers backquotes.
      if (f_.sharp_v) {
        FmtQ(s);
      } else {
        FmtS(s);
      }
      break;
    case 's':
      FmtS(s);
      break;
    case 'x':
      FmtSx(s, kLowerHex);
      break;
    case 'X':
      FmtSx(s, kUpperHex);
      break;
    case 'q':
      FmtQ(s);
      break;
    default:
      BadVerb(arg, verb);
  }
}

void Printer::FmtPointerVerb(const FormatArg& arg, char32_t verb) {
  const uint64_t u = arg.AsUint();
  switch (verb) {
    case 'v':
      // A null pointer prints as a word with v, but as 0x0 with a plain p.
      if (u == 0) {
        Pad("<nil>");
      } else {
        Fmt0x64(u, !f_.sharp);
      }
      break;
    case 'p':
      // The flag works in reverse here: 0x is written by default and '#' removes it.
      Fmt0x64(u, !f_.sharp);
      break;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X':
      FmtIntegerVerb(arg, u, false, verb);
      break;
    default:
      BadVerb(arg, verb);
  }
}

void Printer::PrintArg(const FormatArg& arg, char32_t verb) {
  // These verbs take a value's text. With others a duration is formatted as its number, and an
  // error, w aside, gets a bad-verb marker.
  const bool stringer = verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
  switch (arg.kind()) {
    case FormatArg::Kind::kBool:
      FmtBool(arg, arg.AsBool(), verb);
      return;
    case FormatArg::Kind::kInt:
      FmtIntegerVerb(arg, static_cast<uint64_t>(arg.AsInt()), true, verb);
      return;
    case FormatArg::Kind::kUint:
      FmtIntegerVerb(arg, arg.AsUint(), false, verb);
      return;
    case FormatArg::Kind::kFloat:
      FmtFloatVerb(arg, verb);
      return;
    case FormatArg::Kind::kString:
      FmtStringVerb(arg, arg.AsString(), verb);
      return;
    case FormatArg::Kind::kError:
      // An error prints its text; inside a marker it is shown plainly.
      if (erroring_) {
        FmtS(arg.AsError().Text());
      } else if (stringer || verb == 'w') {
        FmtStringVerb(arg, arg.AsError().Text(), verb == 'w' ? 'v' : verb);
      } else {
        BadVerb(arg, verb);
      }
      return;
    case FormatArg::Kind::kDuration:
      // Like Go's time.Duration: a Stringer for the string verbs, an int64 otherwise.
      if (verb == 'w') {
        BadVerb(arg, verb);
      } else if (stringer && !erroring_ && !f_.sharp_v) {
        FmtStringVerb(arg, FormatDuration(Duration(arg.AsNanos())), verb);
      } else {
        // Reached by verbs such as d, by %#v and inside a bad-verb marker: 1.5 seconds prints as
        // 1500000000.
        FmtIntegerVerb(arg, static_cast<uint64_t>(arg.AsNanos()), true, verb);
      }
      return;
    case FormatArg::Kind::kPointer:
      FmtPointerVerb(arg, verb);
      return;
  }
}

void Printer::DoPrintf(std::string_view format, std::span<const FormatArg> args,
                       std::vector<size_t>* wrapped) {
  const size_t end = format.size();
  // Advances for each verb that is given an argument, even one that does not fit it, so later
  // verbs keep their own arguments.
  size_t arg_num = 0;
  for (size_t i = 0; i < end;) {
    const size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      buf_.append(format.substr(i));
      break;
    }
    buf_.append(format.substr(i, percent - i));
    i = percent + 1;

    f_ = Flags{};
    // Flags may come in any order and repeat. A zero met here is a flag and not the first digit of
    // the width: %05d sets zero and leaves 5 as the width.
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = true;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }
    f_.wid_present = ParseNumber(format, &i, &f_.wid);
    // A '.' that ends the format is the verb, not a precision.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      f_.prec_present = ParseNumber(format, &i, &f_.prec);
      // A point without digits means precision 0, so %.f prints like %.0f.
      if (!f_.prec_present) {
        f_.prec = 0;
        f_.prec_present = true;
      }
    }
    // Besides a format that ends in a bare percent sign, this catches an oversized number, for
    // which ParseNumber moves i to the end.
    if (i >= end) {
      buf_.append("%!(NOVERB)");
      break;
    }

    size_t size = 1;
    const char32_t verb = static_cast<unsigned char>(format[i]) < 0x80
                              ? static_cast<char32_t>(format[i])
                              : unicode::DecodeRune(format, i, &size);
    i += size;

    if (verb == '%') {  // takes no argument and ignores width and precision
      buf_.push_back('%');
      continue;
    }
    if (arg_num >= args.size()) {
      buf_.append("%!");
      unicode::AppendRune(buf_, verb);
      buf_.append("(MISSING)");
      continue;
    }
    if (verb == 'w' || verb == 'v') {
      // The index is recorded whatever the argument's kind; VErrorf skips those that are not
      // errors. VSprintf passes null, and w then just formats.
      if (verb == 'w' && wrapped != nullptr) {
        wrapped->push_back(arg_num);
      }
      // %+v and %#v are formats of their own: '+' adds no sign there and '#' no prefix.
      f_.sharp_v = std::exchange(f_.sharp, false);
      f_.plus = false;
    }
    PrintArg(args[arg_num], verb);
    ++arg_num;
  }

  // %d with 1 and the string x gives 1%!(EXTRA string=x). The flags are reset so that the last
  // verb's width or sign does not carry over.
  if (arg_num < args.size()) {
    f_ = Flags{};
    buf_.append("%!(EXTRA ");
    for (size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) {
        buf_.append(", ");
      }
      buf_.append(TypeName(args[k]));
      buf_.push_back('=');
      PrintArg(args[k], 'v');
    }
    buf_.push_back(')');
  }
}

}  // namespace

std::string VSprintf(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  Printer(out).DoPrintf(format, std::span<const FormatArg>(args.begin(), args.size()), nullptr);
  return out;
}

// Formats like VSprintf and wraps the error arguments named by w, in the order of the format.
// Several w verbs give several causes; without one the new error has no cause. The recorded
// indexes refer to span, which views args and so must be read before the call returns.
Error VErrorf(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string text;
  text.reserve(format.size() + 16 * args.size());
  std::vector<size_t> wrapped;
  const std::span<const FormatArg> span(args.begin(), args.size());
  Printer(text).DoPrintf(format, span, &wrapped);
  std::vector<Error> causes;
  for (size_t index : wrapped) {
    if (span[index].kind() == FormatArg::Kind::kError) {
      causes.push_back(span[index].AsError());
    }
  }
  return ErrorBuilder::WithCauses(std::move(text), std::move(causes));
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s, false);
  return out;
}

}  // namespace movra
