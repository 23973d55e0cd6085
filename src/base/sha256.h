#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace movra {

std::array<uint8_t, 32> Sha256(std::string_view data);
// Lower-case hexadecimal text of the bytes.
std::string HexLower(std::span<const uint8_t> bytes);

}  // namespace movra
