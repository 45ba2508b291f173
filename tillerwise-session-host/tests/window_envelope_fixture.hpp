#pragma once
// The header of a binary window envelope: its magic and the lengths of the metadata and the
// packed payload that follow it (alignment 1: no padding).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tillerwise::host::testing {

struct WindowEnvelopeHeader {
    std::string magic;
    uint32_t metadata_length = 0;
    uint32_t payload_length = 0;
};

// Empty for a buffer shorter than the 16-byte header.
inline WindowEnvelopeHeader window_envelope_header(const std::vector<uint8_t>& envelope) {
    WindowEnvelopeHeader h;
    if (envelope.size() < 16) return h;
    h.magic.assign(envelope.begin(), envelope.begin() + 8);
    std::memcpy(&h.metadata_length, envelope.data() + 8, 4);
    std::memcpy(&h.payload_length, envelope.data() + 12, 4);
    return h;
}

}  // namespace tillerwise::host::testing
