// Numbers of the DNS protocol and their IANA mnemonics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace movra::dns {

namespace type {
inline constexpr uint16_t kA = 1, kNS = 2, kCNAME = 5, kSOA = 6, kPTR = 12, kMX = 15, kTXT = 16,
                          kAAAA = 28, kSRV = 33, kDNAME = 39, kOPT = 41, kDS = 43, kRRSIG = 46,
                          kNSEC = 47, kDNSKEY = 48, kSVCB = 64, kHTTPS = 65, kANY = 255;
}  // namespace type

namespace cls {
inline constexpr uint16_t kIN = 1, kCH = 3, kHS = 4, kNONE = 254, kANY = 255;
}  // namespace cls

namespace rcode {
inline constexpr uint16_t kNoError = 0, kFormErr = 1, kServFail = 2, kNXDomain = 3, kNotImp = 4,
                          kRefused = 5, kBadVers = 16, kBadCookie = 23;
}  // namespace rcode

namespace opcode {
inline constexpr uint8_t kQuery = 0, kIQuery = 1, kStatus = 2, kNotify = 4, kUpdate = 5;
}  // namespace opcode

namespace edns {
inline constexpr uint16_t kClientSubnet = 8, kCookie = 10;
}  // namespace edns

// "A", "AAAA", ...; unknown numbers as "TYPE65280".
std::string TypeToString(uint16_t t);
// "IN", "CH", ...; unknown numbers as "CLASS300".
std::string ClassToString(uint16_t c);
// "NOERROR", "BADCOOKIE", ...; unknown numbers as "RCODE12".
std::string RcodeToString(uint16_t r);
// "QUERY", "NOTIFY", ...; unknown numbers as "OPCODE3".
std::string OpcodeToString(uint8_t o);

// The reverse lookups accept the mnemonics in any letter case and the generic forms.
std::optional<uint16_t> TypeFromString(std::string_view s);
std::optional<uint16_t> ClassFromString(std::string_view s);
std::optional<uint16_t> RcodeFromString(std::string_view s);
std::optional<uint8_t> OpcodeFromString(std::string_view s);

}  // namespace movra::dns
