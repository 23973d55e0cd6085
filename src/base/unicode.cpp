/*
 * Handles UTF-8 text: decoding, encoding, counting, case mapping, caseless comparison and
 * trimming. Everything that reads a non-ASCII rune goes through Decode, which takes an invalid
 * byte as a step of one byte, so the loops move on whatever the input holds. Case mapping and the
 * printable test answer ASCII directly and search the sorted range tables only from 0x80 up.
 */
#include "base/unicode.h"

#include <algorithm>
#include <cstdint>
#include <span>

namespace movra::unicode {
namespace {

// Both ends are included. FindRange relies on the ranges being in ascending order and not
// overlapping.
struct RuneRange {
  char32_t lo;
  char32_t hi;
};

// lo, lo + stride, ... up to hi map to r + delta.
struct CaseRange {
  char32_t lo;
  char32_t hi;
  int32_t delta;
  uint32_t stride;
};

#include "base/unicode_tables.inc"

constexpr char32_t kMaxRune = 0x10FFFF;
constexpr char32_t kSurrogateMin = 0xD800;
constexpr char32_t kSurrogateMax = 0xDFFF;

// A binary search finds the first range whose hi is not below r; if that range starts above r,
// then r lies in a gap. With ranges 10-20 and 30-40, 25 lands on the second, whose lo is too high,
// so the result is null.
template <typename Range>
const Range* FindRange(std::span<const Range> table, char32_t r) {
  auto it = std::partition_point(table.begin(), table.end(),
                                 [r](const Range& range) { return range.hi < r; });
  if (it == table.end() || it->lo > r) {
    return nullptr;
  }
  return &*it;
}

char32_t MapRune(std::span<const CaseRange> table, char32_t r) {
  const CaseRange* range = FindRange(table, r);
  // The stride lets one range cover alternating letters: with lo 0x100, stride 2 and delta 1,
  // 0x102 becomes 0x103 while 0x101 is returned unchanged. A stride of 0 would divide by zero.
  if (range == nullptr || (r - range->lo) % range->stride != 0) {
    return r;
  }
  return static_cast<char32_t>(static_cast<int32_t>(r) + range->delta);
}

// The representative of r's class under simple case folding.
char32_t Fold(char32_t r) {
  if (r < 0x80) {
    return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  }
  return MapRune(kFold, r);
}

// Decodes like DecodeRune, but tells an invalid byte apart from an encoded U+FFFD.
char32_t Decode(std::string_view s, size_t pos, size_t* size, bool* valid) {
  // pos must be below s.size(). The size stays 1 until the whole sequence has been checked, so a
  // caller resumes at the byte right after a bad one.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  *size = 1;
  *valid = true;
  if (b0 < 0x80) {
    return b0;
  }
  *valid = false;
  const size_t left = s.size() - pos;
  auto cont = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  // The second byte's range depends on the first: this rejects overlong forms,
  // surrogates and runes above U+10FFFF.
  unsigned char lo2 = 0x80;
  unsigned char hi2 = 0xBF;
  size_t need;
  char32_t r;
  // 0xC0 and 0xC1 are left out because they could only encode runes below 0x80, which belong in
  // one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) {
      // E0 followed by 80 to 9F would encode a rune below 0x800, which fits in two bytes.
      lo2 = 0xA0;
    } else if (b0 == 0xED) {
      // ED A0 would already be U+D800, the first surrogate.
      hi2 = 0x9F;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) {
      lo2 = 0x90;
    } else if (b0 == 0xF4) {
      // F4 90 would start at 0x110000, past the last rune.
      hi2 = 0x8F;
    }
  } else {
    return kReplacement;
  }
  // The length is tested first, so that a sequence cut off by the end of the text is never read
  // beyond it.
  if (left < need || cont(1) < lo2 || cont(1) > hi2) {
    return kReplacement;
  }
  // Each further byte adds six bits: E2 82 AC starts with 0x2, grows to 0x82 and ends as 0x20AC.
  r = (r << 6) | (cont(1) & 0x3F);
  for (size_t i = 2; i < need; ++i) {
    if (cont(i) < 0x80 || cont(i) > 0xBF) {
      return kReplacement;
    }
    r = (r << 6) | (cont(i) & 0x3F);
  }
  *size = need;
  *valid = true;
  return r;
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

template <typename RuneMap, typename AsciiMap>
std::string MapString(std::string_view s, RuneMap map_rune, AsciiMap map_ascii) {
  std::string out;
  // Only a starting size, since a mapped rune may take more or fewer bytes than the original.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(map_ascii(s[i]));
      ++i;
      continue;
    }
    size_t size;
    bool valid;
    const char32_t r = Decode(s, i, &size, &valid);
    if (valid) {
      AppendRune(out, map_rune(r));
    } else {
      // Go's strings.ToLower writes U+FFFD here; the byte is kept so that
      // mapping never loses information.
      out.push_back(s[i]);
    }
    i += size;
  }
  return out;
}

}  // namespace

// An invalid byte gives kReplacement with size 1, whereas an encoded U+FFFD has size 3, so the
// size tells them apart.
char32_t DecodeRune(std::string_view s, size_t pos, size_t* size) {
  bool valid;
  return Decode(s, pos, size, &valid);
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  // Surrogates and values above the last rune have no valid encoding, so the replacement is
  // written in their place.
  if (r > kMaxRune || (r >= kSurrogateMin && r <= kSurrogateMax)) {
    r = kReplacement;
  }
  char buf[4];
  size_t n;
  if (r < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (r >> 6));
    n = 2;
  } else if (r < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (r >> 12));
    buf[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (r >> 18));
    buf[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    n = 4;
  }
  // The low six bits go last in each of the multi-byte forms, so the branches above only fill what
  // comes before: 0x20AC gets E2 82 there and AC here.
  buf[n - 1] = static_cast<char>(0x80 | (r & 0x3F));
  out.append(buf, n);
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t size;
    bool valid;
    Decode(s, i, &size, &valid);
    if (!valid) {
      return false;
    }
    i += size;
  }
  return true;
}

// Each invalid byte counts as one rune. FirstRunes steps in the same way, so the two agree on
// where a rune ends.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      size_t size;
      DecodeRune(s, i, &size);
      i += size;
    }
  }
  return n;
}

// The cut falls between runes, never inside a valid one. If n exceeds the count the whole text is
// returned. The result is a view into s and lives no longer than its data.
std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (; i < s.size() && n > 0; --n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      size_t size;
      DecodeRune(s, i, &size);
      i += size;
    }
  }
  return s.substr(0, i);
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) {
    return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  }
  return MapRune(kToLower, r);
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) {
    return r >= 'a' && r <= 'z' ? r - ('a' - 'A') : r;
  }
  return MapRune(kToUpper, r);
}

std::string ToLower(std::string_view s) {
  auto ascii = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  // Pure ASCII keeps its length, so it can be copied once and changed in place without decoding.
  if (IsAscii(s)) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii);
    return out;
  }
  return MapString(
      s, [](char32_t r) { return ToLower(r); }, ascii);
}

std::string ToUpper(std::string_view s) {
  auto ascii = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; };
  if (IsAscii(s)) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii);
    return out;
  }
  return MapString(
      s, [](char32_t r) { return ToUpper(r); }, ascii);
}

bool IsPrint(char32_t r) {
  if (r < 0x80) {
    // The plain space is printable; control characters and 0x7F are not.
    return r >= 0x20 && r < 0x7F;
  }
  return FindRange<RuneRange>(kPrint, r) != nullptr;
}

bool IsSpace(char32_t r) {
  // Unicode's White_Space property; stable since Unicode 6.3.
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t size = 1;
    const char32_t r = static_cast<unsigned char>(s[start]) < 0x80 ? static_cast<char32_t>(s[start])
                                                                   : DecodeRune(s, start, &size);
    if (!IsSpace(r)) {
      break;
    }
    start += size;
  }
  size_t end = s.size();
  while (end > start) {
    const auto last = static_cast<unsigned char>(s[end - 1]);
    if (last < 0x80) {
      if (!IsSpace(last)) {
        break;
      }
      --end;
      continue;
    }
    // Step back over continuation bytes to the start of the last rune.
    size_t begin = end - 1;
    // The step back is limited to four bytes, the longest encoding, and does not cross start.
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    size_t size;
    const char32_t r = DecodeRune(s, begin, &size);
    // The decoded rune must end exactly at end. In C2 85 85 the first two bytes are a space, but
    // the stray third byte makes the sizes disagree, so trimming stops and keeps them all.
    if (begin + size != end || !IsSpace(r)) {
      break;  // an invalid byte, or a rune that is not space
    }
    end = begin;
  }
  return s.substr(start, end - start);
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    // The OR has its high bit set if either byte does, so one test shows that both are ASCII.
    if ((ca | cb) < 0x80) {
      if (ca != cb && Fold(ca) != Fold(cb)) {
        return false;
      }
      ++i;
      ++j;
      continue;
    }
    size_t size_a;
    size_t size_b;
    bool valid_a;
    bool valid_b;
    const char32_t ra = Decode(a, i, &size_a, &valid_a);
    const char32_t rb = Decode(b, j, &size_b, &valid_b);
    if (!valid_a || !valid_b) {
      // Go compares invalid bytes as U+FFFD; here they must match exactly.
      if (valid_a != valid_b || ca != cb) {
        return false;
      }
    } else if (ra != rb && Fold(ra) != Fold(rb)) {
      return false;
    }
    // Each side moves by its own size, since runes that fold alike may differ in encoded length.
    i += size_a;
    j += size_b;
  }
  // Both texts must be used up, or a mere prefix would count as equal.
  return i == a.size() && j == b.size();
}

}  // namespace movra::unicode
