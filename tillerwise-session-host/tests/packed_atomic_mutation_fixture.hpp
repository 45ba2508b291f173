#pragma once
// Packed atomic mutation envelopes made by test code: a directory and its data area framed as
// the page's writer frames them.

#include "base/le_bytes.hpp"
#include "json/portable_binary/portable_binary.hpp"
#include "json/record.hpp"
#include "packed_atomic_mutation/packed_atomic_mutation.hpp"

#include <cstdint>
#include <vector>

namespace tillerwise::host::testing {

// Header, the directory as portable binary, zero padding to an 8-byte data offset, the data.
inline std::vector<uint8_t> packed_atomic_mutation_envelope(const core::json::Value& directory,
                                                            const std::vector<uint8_t>& data) {
    const std::vector<uint8_t> dir = core::json::portable_binary::encode_value(directory).value();
    const uint64_t data_offset = (32 + dir.size() + 7) / 8 * 8;
    std::vector<uint8_t> out = {'T', 'W', 'A', 'M', 'B', '0', '0', '1', 1, 0, 32, 0};
    core::append_u32_le(out, static_cast<uint32_t>(dir.size()));
    core::append_u64_le(out, data_offset);
    core::append_u64_le(out, data_offset + data.size());
    out.insert(out.end(), dir.begin(), dir.end());
    out.resize(data_offset, 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline std::vector<uint8_t> packed_atomic_mutation_envelope(
    const packed_atomic_mutation::PackedAtomicMutationDirectory& directory, const std::vector<uint8_t>& data) {
    return packed_atomic_mutation_envelope(core::json::encode_value(directory), data);
}

}  // namespace tillerwise::host::testing
