// Domain names. Inside a message a name is kept in uncompressed wire form: length-prefixed
// labels ending with the empty root label ("\x07example\x03com\x00"). That is the form unpack
// and pack work in, so the hot path never converts; presentation form ("example.com.", with
// "\." and "\DDD" escapes) is produced only when asked for. Letter case is kept as received;
// comparisons ignore ASCII case, as DNS does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace movra::dns {

inline constexpr size_t kMaxNameLength = 255;  // wire form, root label included
inline constexpr size_t kMaxLabelLength = 63;

// A well-formed wire-form name (not owned). Only the message, the parsers below and the
// record-data helpers create one, so its bytes are always valid labels.
class NameView {
 public:
  constexpr NameView() : wire_("\0", 1) {}  // the root name
  static NameView FromWireUnchecked(std::string_view wire) { return NameView(wire); }

  std::string_view Wire() const { return wire_; }
  bool IsRoot() const { return wire_.size() == 1; }
  size_t LabelCount() const;
  // Presentation form with its trailing dot ("." for the root).
  std::string ToString() const;
  // The same, appended to out.
  void AppendTo(std::string& out) const;
  // A lower-case copy of the wire form, for keys.
  std::string CanonicalWire() const;
  // True when this name equals or lies under zone (letter case ignored).
  bool IsSubdomainOf(NameView zone) const;

  friend bool operator==(NameView a, NameView b);

 private:
  explicit constexpr NameView(std::string_view wire) : wire_(wire) {}
  std::string_view wire_;
};

// Wire form of a presentation-form name; the trailing dot is optional (names are always
// absolute). Refuses empty labels, labels over 63 bytes and names over 255 bytes.
Result<std::string> ParseName(std::string_view presentation);

// Length of the well-formed wire name at the start of data, or an error.
Result<size_t> CheckWireName(std::string_view data);

// ASCII-only case folding, as DNS compares names.
constexpr uint8_t FoldCase(uint8_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Errors of the message facility, for Error::Is.
const Error& ErrNameTooLong();
const Error& ErrLabelTooLong();
const Error& ErrBadName();

}  // namespace movra::dns
