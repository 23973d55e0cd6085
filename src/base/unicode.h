// UTF-8 and Unicode helpers with Go's semantics (utf8.RuneCountInString, unicode.ToLower,
// unicode.IsPrint, strings.EqualFold). The tables are generated from Unicode 14.0 by
// scripts/gen_unicode_tables.py.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace movra::unicode {

constexpr char32_t kReplacement = U'\uFFFD';

// Decodes the rune at s[pos]; sets *size to the bytes consumed (1 for an invalid byte, which
// decodes as kReplacement). pos must be < s.size().
char32_t DecodeRune(std::string_view s, size_t pos, size_t* size);
void AppendRune(std::string& out, char32_t r);
bool ValidUtf8(std::string_view s);

// Code points; each invalid byte counts as one.
size_t RuneCount(std::string_view s);
// The first n code points of s (all of s when it has no more).
std::string_view FirstRunes(std::string_view s, size_t n);

// Simple (one rune to one rune) case mappings: ToLower(U'İ') == U'i', ToUpper(U'ı') == U'I'.
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);
// Rune by rune; unlike Go, which writes U+FFFD, invalid bytes are kept as they are.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Categories L, M, N, P, S and U+0020.
bool IsPrint(char32_t r);
bool IsSpace(char32_t r);
// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Equal under simple Unicode case folding ("Ö" == "ö", "K" (Kelvin) == "k"; "ı" != "i").
// An invalid byte equals only the same byte (Go compares every invalid byte as U+FFFD).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace movra::unicode
