/*
 * Converts domain names between presentation text and wire form, and compares wire-form names
 * without regard to ASCII case. ParseName builds and owns the wire bytes of a text name, while
 * CheckWireName only measures a name found at the start of raw data. A NameView borrows such
 * bytes, which must outlive it. Its methods step from length byte to length byte without bounds
 * checks, so the bytes must be well formed before they are wrapped.
 */
#include "dns/name.h"

#include <algorithm>

namespace movra::dns {

const Error& ErrNameTooLong() {
  static const Error e("dns: domain name exceeds 255 bytes");
  return e;
}
const Error& ErrLabelTooLong() {
  static const Error e("dns: label exceeds 63 bytes");
  return e;
}
const Error& ErrBadName() {
  static const Error e("dns: bad domain name");
  return e;
}

size_t NameView::LabelCount() const {
  size_t n = 0;
  for (size_t i = 0; i < wire_.size() && wire_[i] != 0; i += 1 + static_cast<uint8_t>(wire_[i])) {
    ++n;
  }
  return n;
}

std::string NameView::ToString() const {
  std::string out;
  out.reserve(wire_.size() + 4);
  AppendTo(out);
  return out;
}

void NameView::AppendTo(std::string& out) const {
  if (IsRoot()) {
    out.push_back('.');
    return;
  }
  size_t i = 0;
  while (i < wire_.size()) {
    const size_t len = static_cast<uint8_t>(wire_[i]);
    if (len == 0) {
      break;
    }
    for (size_t j = i + 1; j <= i + len; ++j) {
      const auto c = static_cast<uint8_t>(wire_[j]);
      switch (c) {
        case '.':
        case '\\':
        case '"':
        case '(':
        case ')':
        case ';':
        case '@':
        case '$':
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
          break;
        default:
          // Zero-padded to three digits, since ParseName reads back exactly three: a space becomes
          // \032 and byte 7 becomes \007.
          if (c <= 0x20 || c >= 0x7f) {
            out.push_back('\\');
            out.push_back(static_cast<char>('0' + c / 100));
            out.push_back(static_cast<char>('0' + c / 10 % 10));
            out.push_back(static_cast<char>('0' + c % 10));
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    }
    out.push_back('.');
    i += 1 + len;
  }
}

std::string NameView::CanonicalWire() const {
  std::string out(wire_);
  for (char& c : out) {
    c = static_cast<char>(FoldCase(static_cast<uint8_t>(c)));
  }
  return out;
}

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // Sizes must match first, because this form of std::equal reads as many bytes from b as a holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return FoldCase(static_cast<uint8_t>(x)) == FoldCase(static_cast<uint8_t>(y));
         });
}

}  // namespace

// Label length bytes are at most 63, below 'A', so folding the whole wire form is safe.
bool operator==(NameView a, NameView b) { return EqualFold(a.wire_, b.wire_); }

bool NameView::IsSubdomainOf(NameView zone) const {
  if (zone.wire_.size() > wire_.size()) {
    return false;
  }
  // Walk to the label boundary where the zone's length of bytes remains.
  size_t i = 0;
  while (wire_.size() - i > zone.wire_.size()) {
    i += 1 + static_cast<uint8_t>(wire_[i]);
  }
  return wire_.size() - i == zone.wire_.size() && EqualFold(wire_.substr(i), zone.wire_);
}

Result<std::string> ParseName(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  if (s == ".") {
    out.push_back('\0');
    return out;
  }
  if (s.empty()) {
    return Fail(ErrBadName());
  }
  size_t label_start = 0;
  // Holds the place of the first length byte; close_label overwrites it once the label's size is
  // known.
  out.push_back('\0');
  auto close_label = [&]() -> Status {
    // Counts bytes after unescaping, so "\065" adds one byte to the label, not four.
    const size_t len = out.size() - label_start - 1;
    if (len == 0) {
      return Fail(ErrBadName());
    }
    if (len > kMaxLabelLength) {
      return Fail(ErrLabelTooLong());
    }
    out[label_start] = static_cast<char>(len);
    return Ok();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.') {
      if (auto st = close_label(); !st) {
        return Fail(st.error());
      }
      if (i + 1 == s.size()) {
        break;  // the trailing dot
      }
      label_start = out.size();
      out.push_back('\0');
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= s.size()) {
        return Fail(ErrBadName());
      }
      const auto is_digit = [](char d) { return d >= '0' && d <= '9'; };
      if (is_digit(s[i + 1])) {
        if (i + 3 >= s.size() || !is_digit(s[i + 2]) || !is_digit(s[i + 3])) {
          return Fail(ErrBadName());
        }
        const int v = (s[i + 1] - '0') * 100 + (s[i + 2] - '0') * 10 + (s[i + 3] - '0');
        if (v > 255) {
          return Fail(ErrBadName());
        }
        out.push_back(static_cast<char>(v));
        i += 3;
      } else {
        out.push_back(s[i + 1]);
        i += 1;
      }
      continue;
    }
    out.push_back(c);
  }
  // Without a trailing dot the last label still has its zero placeholder and is closed here. After
  // a trailing dot its length is already set, so it is not closed twice.
  if (out[label_start] == '\0' && out.size() - label_start > 1) {
    if (auto st = close_label(); !st) {
      return Fail(st.error());
    }
  }
  out.push_back('\0');
  if (out.size() > kMaxNameLength) {
    return Fail(ErrNameTooLong());
  }
  return out;
}

Result<size_t> CheckWireName(std::string_view data) {
  size_t i = 0;
  while (true) {
    if (i >= data.size()) {
      return Fail(ErrBadName());
    }
    const auto len = static_cast<uint8_t>(data[i]);
    if (len == 0) {
      ++i;
      break;
    }
    // Bytes of 0x40 and above, compression pointers (0xc0 and up) among them, give ErrBadName:
    // only uncompressed names pass.
    if (len > kMaxLabelLength) {
      return Fail(len >= 0x40 ? ErrBadName() : ErrLabelTooLong());
    }
    // This may put i past the end of data; the test at the top of the loop catches that before the
    // next read.
    i += 1 + len;
    if (i > kMaxNameLength) {
      return Fail(ErrNameTooLong());
    }
  }
  if (i > kMaxNameLength) {
    return Fail(ErrNameTooLong());
  }
  return i;
}

}  // namespace movra::dns
