/*
 * Translates DNS type, class, response code and opcode numbers to text and back. Each kind has a
 * constant table, and the public functions only choose the table, the generic prefix and, for
 * parsing, the largest number allowed. ToName and FromName do the work by scanning the table and
 * falling back to the prefix plus a decimal number. There is no mutable state, so calls may come
 * in any order.
 */
#include "dns/types.h"

#include <array>
#include <charconv>
#include <utility>

#include "dns/name.h"

namespace movra::dns {
namespace {

using Entry = std::pair<uint16_t, std::string_view>;

// A number missing here, such as 54, prints as "TYPE54". Adding an entry changes what TypeToString
// prints for that number, while the generic form still parses. Keep numbers and names unique,
// because the scans stop at the first match.
constexpr std::array kTypes = {
    Entry{1, "A"},         Entry{2, "NS"},      Entry{3, "MD"},          Entry{4, "MF"},
    Entry{5, "CNAME"},     Entry{6, "SOA"},     Entry{7, "MB"},          Entry{8, "MG"},
    Entry{9, "MR"},        Entry{10, "NULL"},   Entry{11, "WKS"},        Entry{12, "PTR"},
    Entry{13, "HINFO"},    Entry{14, "MINFO"},  Entry{15, "MX"},         Entry{16, "TXT"},
    Entry{17, "RP"},       Entry{18, "AFSDB"},  Entry{19, "X25"},        Entry{20, "ISDN"},
    Entry{21, "RT"},       Entry{22, "NSAP"},   Entry{23, "NSAP-PTR"},   Entry{24, "SIG"},
    Entry{25, "KEY"},      Entry{26, "PX"},     Entry{27, "GPOS"},       Entry{28, "AAAA"},
    Entry{29, "LOC"},      Entry{30, "NXT"},    Entry{31, "EID"},        Entry{32, "NIMLOC"},
    Entry{33, "SRV"},      Entry{34, "ATMA"},   Entry{35, "NAPTR"},      Entry{36, "KX"},
    Entry{37, "CERT"},     Entry{38, "A6"},     Entry{39, "DNAME"},      Entry{40, "SINK"},
    Entry{41, "OPT"},      Entry{42, "APL"},    Entry{43, "DS"},         Entry{44, "SSHFP"},
    Entry{45, "IPSECKEY"}, Entry{46, "RRSIG"},  Entry{47, "NSEC"},       Entry{48, "DNSKEY"},
    Entry{49, "DHCID"},    Entry{50, "NSEC3"},  Entry{51, "NSEC3PARAM"}, Entry{52, "TLSA"},
    Entry{53, "SMIMEA"},   Entry{55, "HIP"},    Entry{56, "NINFO"},      Entry{57, "RKEY"},
    Entry{58, "TALINK"},   Entry{59, "CDS"},    Entry{60, "CDNSKEY"},    Entry{61, "OPENPGPKEY"},
    Entry{62, "CSYNC"},    Entry{63, "ZONEMD"}, Entry{64, "SVCB"},       Entry{65, "HTTPS"},
    Entry{99, "SPF"},      Entry{100, "UINFO"}, Entry{101, "UID"},       Entry{102, "GID"},
    Entry{103, "UNSPEC"},  Entry{104, "NID"},   Entry{105, "L32"},       Entry{106, "L64"},
    Entry{107, "LP"},      Entry{108, "EUI48"}, Entry{109, "EUI64"},     Entry{249, "TKEY"},
    Entry{250, "TSIG"},    Entry{251, "IXFR"},  Entry{252, "AXFR"},      Entry{253, "MAILB"},
    Entry{254, "MAILA"},   Entry{255, "ANY"},   Entry{256, "URI"},       Entry{257, "CAA"},
    Entry{258, "AVC"},     Entry{259, "DOA"},   Entry{260, "AMTRELAY"},  Entry{32768, "TA"},
    Entry{32769, "DLV"},
};

// Kept apart from the types because numbers overlap: 1 is "A" as a type but "IN" as a class.
constexpr std::array kClasses = {
    Entry{1, "IN"}, Entry{3, "CH"}, Entry{4, "HS"}, Entry{254, "NONE"}, Entry{255, "ANY"},
};

// 16 is both BADVERS and BADSIG; BADVERS is what EDNS uses and what dig shows.
constexpr std::array kRcodes = {
    Entry{0, "NOERROR"},  Entry{1, "FORMERR"}, Entry{2, "SERVFAIL"},  Entry{3, "NXDOMAIN"},
    Entry{4, "NOTIMP"},   Entry{5, "REFUSED"}, Entry{6, "YXDOMAIN"},  Entry{7, "YXRRSET"},
    Entry{8, "NXRRSET"},  Entry{9, "NOTAUTH"}, Entry{10, "NOTZONE"},  Entry{11, "DSOTYPENI"},
    Entry{16, "BADVERS"}, Entry{17, "BADKEY"}, Entry{18, "BADTIME"},  Entry{19, "BADMODE"},
    Entry{20, "BADNAME"}, Entry{21, "BADALG"}, Entry{22, "BADTRUNC"}, Entry{23, "BADCOOKIE"},
};

constexpr std::array kOpcodes = {
    Entry{0, "QUERY"},  Entry{1, "IQUERY"}, Entry{2, "STATUS"},
    Entry{4, "NOTIFY"}, Entry{5, "UPDATE"},
};

template <size_t N>
std::string ToName(const std::array<Entry, N>& table, uint16_t v, std::string_view generic) {
  for (const auto& [num, name] : table) {
    if (num == v) {
      return std::string(name);
    }
  }
  std::string out(generic);
  out += std::to_string(v);
  return out;
}

// Folds only A-Z through FoldCase, so the result does not depend on the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(static_cast<uint8_t>(a[i])) != FoldCase(static_cast<uint8_t>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Tries the mnemonics first, then the prefix followed by decimal digits. The generic form is
// accepted for listed numbers too, so "TYPE1" and "A" both give 1. No match gives nullopt.
template <size_t N>
std::optional<uint16_t> FromName(const std::array<Entry, N>& table, std::string_view s,
                                 std::string_view generic, unsigned max) {
  for (const auto& [num, name] : table) {
    if (EqualFold(name, s)) {
      return num;
    }
  }
  // The strict comparison requires at least one character after the prefix, so a bare "TYPE" is
  // refused.
  if (s.size() > generic.size() && EqualFold(s.substr(0, generic.size()), generic)) {
    const std::string_view digits = s.substr(generic.size());
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Three separate refusals: no digits or a value too big for unsigned sets ec, trailing text as
    // in "type1x" leaves end short, and "TYPE65536" exceeds max. A sign is refused as well, since
    // from_chars takes none for an unsigned value. The max test also keeps the cast below from
    // truncating.
    if (ec == std::errc() && end == digits.data() + digits.size() && v <= max) {
      return static_cast<uint16_t>(v);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string TypeToString(uint16_t t) { return ToName(kTypes, t, "TYPE"); }
std::string ClassToString(uint16_t c) { return ToName(kClasses, c, "CLASS"); }
std::string RcodeToString(uint16_t r) { return ToName(kRcodes, r, "RCODE"); }
std::string OpcodeToString(uint8_t o) { return ToName(kOpcodes, o, "OPCODE"); }

std::optional<uint16_t> TypeFromString(std::string_view s) {
  return FromName(kTypes, s, "TYPE", 0xffff);
}
std::optional<uint16_t> ClassFromString(std::string_view s) {
  return FromName(kClasses, s, "CLASS", 0xffff);
}
std::optional<uint16_t> RcodeFromString(std::string_view s) {
  // A response code has 12 bits once EDNS extends the header's four, hence 0xfff. RcodeToString
  // has no such limit: it prints 4096 as "RCODE4096", which is refused here.
  return FromName(kRcodes, s, "RCODE", 0xfff);
}
std::optional<uint8_t> OpcodeFromString(std::string_view s) {
  // The opcode field is four bits wide. With 15 as the limit and no larger number in the table,
  // narrowing to uint8_t loses nothing.
  auto v = FromName(kOpcodes, s, "OPCODE", 15);
  if (!v) {
    return std::nullopt;
  }
  return static_cast<uint8_t>(*v);
}

}  // namespace movra::dns
