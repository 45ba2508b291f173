/*
 * Accepts bytes as an SW2 file only when the magic and the version both pass, testing the length
 * first so that neither read leaves the span.
 */
#include "sw2/file_version.hpp"

#include <cstring>
#include <string>

namespace tillerwise::core::sw2 {

Result<uint32_t> sw2_file_version(std::span<const uint8_t> bytes) {
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "TWLV2LE!", 8) != 0) return err("Unsupported SW2 file header.");
    uint32_t version;
    std::memcpy(&version, bytes.data() + 8, 4);
    if (version < 1 || version > 4) return err("Unsupported SW2 file version " + std::to_string(version) + ".");
    return version;
}

}  // namespace tillerwise::core::sw2
