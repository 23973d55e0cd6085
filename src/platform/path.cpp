/*
 * Cleans, joins and splits paths purely as text, for either style on any system. VolumeLen first
 * separates a Windows volume from the rest, so that ".." can never eat into it. Clean does the
 * main work in one pass over the input, and Join and Dir build their text and hand it to Clean.
 */
#include "platform/path.h"

namespace movra::path {
namespace {

bool IsSep(char c, Style style) { return c == '/' || (style == Style::kWindows && c == '\\'); }

// Length of the leading volume name: "C:" or "\\server\share" (Windows only).
size_t VolumeLen(std::string_view p, Style style) {
  if (style != Style::kWindows) {
    return 0;
  }
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  // The shortest share is "\\a\b", five characters. A dot in third place is refused, which keeps
  // device paths such as "\\.\pipe" from counting as a share.
  if (p.size() >= 5 && IsSep(p[0], style) && IsSep(p[1], style) && !IsSep(p[2], style) &&
      p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !IsSep(p[n], style)) {
      ++n;
    }
    // The share name needs at least one character, so "\\server\" alone has no volume.
    if (n + 1 < p.size() && !IsSep(p[n + 1], style)) {
      ++n;
      while (n < p.size() && !IsSep(p[n], style)) {
        ++n;
      }
      return n;
    }
  }
  return 0;
}

char SepOf(Style style) { return style == Style::kWindows ? '\\' : '/'; }

}  // namespace

std::string Clean(std::string_view original, Style style) {
  const char sep = SepOf(style);
  const size_t vol_len = VolumeLen(original, style);
  std::string vol(original.substr(0, vol_len));
  std::string_view p = original.substr(vol_len);
  if (p.empty()) {
    // A bare share is complete as it stands, while a bare "C:" falls through and becomes "C:.".
    if (vol_len > 1 && IsSep(original[0], style) && IsSep(original[1], style)) {
      std::string out(original);
      for (char& c : out) {
        if (c == '/') {
          c = sep;
        }
      }
      return out;
    }
    vol.push_back('.');
    return vol;
  }
  const bool rooted = IsSep(p[0], style);
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // The length of out that ".." may not cut below. For "../../a/.." it grows to 2 and then 5; "a"
  // makes out 7 long, and the last ".." cuts it back to 5, leaving "../..".
  size_t dotdot = 0;
  if (rooted) {
    out.push_back(sep);
    r = 1;
    // A floor of 1 protects the root, so "/../a" gives "/a".
    dotdot = 1;
  }
  while (r < n) {
    if (IsSep(p[r], style) || (p[r] == '.' && (r + 1 == n || IsSep(p[r + 1], style)))) {
      ++r;  // empty or "." element
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || IsSep(p[r + 2], style))) {
      // Reading p[r + 1] in the condition is in range, because a final "." was taken by the branch
      // before.
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the separator before the last element (or to the floor).
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != sep) {
          --w;
        }
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) {
          out.push_back(sep);
        }
        out.append("..");
        dotdot = out.size();
      }
    } else {
      // A rooted out already begins with a separator, so its first element needs no other.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back(sep);
      }
      for (; r < n && !IsSep(p[r], style); ++r) {
        out.push_back(p[r]);
      }
    }
  }
  if (out.empty()) {
    out = ".";
  }
  for (char& c : vol) {
    if (c == '/') {
      c = sep;
    }
  }
  vol.append(out);
  return vol;
}

std::string Join(std::string_view a, std::string_view b, Style style) {
  // Empty parts are skipped; otherwise joining "" and "b" would give the rooted "/b".
  if (a.empty()) {
    return b.empty() ? std::string() : Clean(b, style);
  }
  if (b.empty()) {
    return Clean(a, style);
  }
  std::string joined(a);
  joined.push_back(SepOf(style));
  joined.append(b);
  return Clean(joined, style);
}

bool IsAbs(std::string_view p, Style style) {
  if (style == Style::kPosix) {
    return !p.empty() && p[0] == '/';
  }
  const size_t vol = VolumeLen(p, style);
  if (vol > 2) {
    return true;  // UNC
  }
  // "C:x" depends on the drive's current directory, so a separator must follow the colon.
  return vol == 2 && p.size() > 2 && IsSep(p[2], style);
}

std::string Dir(std::string_view p, Style style) {
  const size_t vol_len = VolumeLen(p, style);
  size_t i = p.size();
  while (i > vol_len && !IsSep(p[i - 1], style)) {
    --i;
  }
  std::string dir = Clean(p.substr(vol_len, i - vol_len), style);
  // For a bare share the rest cleans to ".", which must not be glued to the share name.
  if (dir == "." && vol_len > 2) {
    return std::string(p.substr(0, vol_len));
  }
  return std::string(p.substr(0, vol_len)) + dir;
}

}  // namespace movra::path
