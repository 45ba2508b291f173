#pragma once
// Hexadecimal text for byte strings (digests, keys).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tillerwise::core::codec {

// Two lower-case digits per byte.
std::string to_hex(std::span<const uint8_t> bytes);

// The bits of a double as lower-case hexadecimal without leading zeros ("0" for +0.0).
std::string double_bits_hex(double value);

// Accepts upper- and lower-case digits; the text must have an even length and nothing else.
Result<std::vector<uint8_t>> from_hex(std::string_view text);

}  // namespace tillerwise::core::codec
