#pragma once
// The version of an SW2 file of any version, from its first twelve bytes.

#include "base/result.hpp"

#include <cstdint>
#include <span>

namespace tillerwise::core::sw2 {

// 1 to 4 for bytes that begin with "TWLV2LE!" and a u32 version; "Unsupported SW2 file
// version {}." for another version, "Unsupported SW2 file header." for shorter bytes or
// another magic.
Result<uint32_t> sw2_file_version(std::span<const uint8_t> bytes);

}  // namespace tillerwise::core::sw2
