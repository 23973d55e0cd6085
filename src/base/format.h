// Go-style formatting: messages are written once, exactly as the system prints them
// ("UDP (%s): %w"), and filled in with Sprintf / Errorf.
//
// Verbs: %s %d %x %X %t %q %v %w %f %e %g (with precision, e.g. %.0f) %c %%, also %b %o %U,
// with the flags "-", "+", "0", " ", "#" and a width counted in runes. %v prints a float as
// Go does ("1e+06", "0.1") and a duration as Go's time.Duration ("1m30s"). A verb that does
// not fit its argument prints Go's "%!d(string=...)"-style marker rather than failing.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace movra {

namespace format_internal {
// Integers other than bool and char, which print as themselves.
template <typename T>
concept SignedInt = std::signed_integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;
template <typename T>
concept UnsignedInt = std::unsigned_integral<T> && !std::same_as<T, bool>;
}  // namespace format_internal

class FormatArg {
 public:
  enum class Kind { kInt, kUint, kFloat, kBool, kString, kError, kDuration, kPointer };

  template <format_internal::SignedInt T>
  FormatArg(T v) : kind_(Kind::kInt), i_(v) {}  // NOLINT(google-explicit-constructor)
  template <format_internal::UnsignedInt T>
  FormatArg(T v) : kind_(Kind::kUint), u_(v) {}  // NOLINT(google-explicit-constructor)
  template <std::floating_point T>
  FormatArg(T v)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::kFloat), f_(static_cast<double>(v)), float32_(std::same_as<T, float>) {}
  FormatArg(bool v) : kind_(Kind::kBool), b_(v) {}                               // NOLINT
  FormatArg(char v) : kind_(Kind::kInt), i_(static_cast<unsigned char>(v)) {}    // NOLINT
  FormatArg(std::string_view v) : kind_(Kind::kString), s_(v) {}                 // NOLINT
  FormatArg(const std::string& v) : kind_(Kind::kString), s_(v) {}               // NOLINT
  FormatArg(const char* v) : kind_(Kind::kString), s_(v == nullptr ? "" : v) {}  // NOLINT
  FormatArg(const Error& e) : kind_(Kind::kError), e_(&e) {}                     // NOLINT
  template <typename Rep, typename Period>
  FormatArg(std::chrono::duration<Rep, Period> d)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  FormatArg(const void* p) : kind_(Kind::kPointer), u_(reinterpret_cast<uintptr_t>(p)) {}  // NOLINT

  Kind kind() const { return kind_; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }
  double AsFloat() const { return f_; }
  // A float argument prints with the fewest digits that read back as a float, not a double.
  bool IsFloat32() const { return float32_; }
  bool AsBool() const { return b_; }
  std::string_view AsString() const { return s_; }
  const Error& AsError() const { return *e_; }
  // Nanoseconds, for kDuration.
  int64_t AsNanos() const { return i_; }

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    double f_;
    bool b_;
    const Error* e_;
  };
  std::string_view s_;
  bool float32_ = false;
};

std::string VSprintf(std::string_view format, std::initializer_list<FormatArg> args);
Error VErrorf(std::string_view format, std::initializer_list<FormatArg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return VSprintf(format, {FormatArg(args)...});
}

// Like Sprintf; each %w argument (an Error) stays reachable through Error::Is.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return VErrorf(format, {FormatArg(args)...});
}

// Double-quoted text with Go's escapes (strconv.Quote): printable Unicode is kept as is,
// \a \b \f \n \r \t \v \\ \" are escaped, other bytes and runes as \xHH, \uHHHH or \UHHHHHHHH.
std::string Quote(std::string_view s);

}  // namespace movra
