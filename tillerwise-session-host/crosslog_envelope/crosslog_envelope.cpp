/*
 * Takes the incoming "TWCL" envelope apart and builds the outgoing one, which has the same layout.
 * Splitting checks magic and lengths before any directory or packed byte is touched, and leaves
 * the directory text itself unparsed. Encoding checks the sizes first, then fills one buffer from
 * front to back.
 */
#include "crosslog_envelope/crosslog_envelope.hpp"

#include "base/le_bytes.hpp"

#include <cstring>
#include <limits>

namespace tillerwise::host::crosslog_envelope {

Result<CrosslogRequestEnvelope, HostSessionError> split_crosslog_envelope(std::span<const uint8_t> envelope) {
    if (envelope.size() < kHeaderSize || std::memcmp(envelope.data(), kMagic.data(), kMagic.size()) != 0) {
        return core::Err{HostSessionError::new_error(kOperation, error_code::invalid_binary, kHeaderInvalidDetail)};
    }
    const uint64_t directory_length = core::load_u32_le(envelope.data() + 4);
    // The sum is done in 64 bits, so a length field near 2^32 cannot wrap past this test, even
    // where size_t has 32 bits.
    if (uint64_t{envelope.size()} < kHeaderSize + directory_length) {
        return core::Err{HostSessionError::new_error(kOperation, error_code::invalid_binary, kDirectoryInvalidDetail)};
    }
    const std::size_t end = kHeaderSize + static_cast<std::size_t>(directory_length);
    CrosslogRequestEnvelope parts;
    // The view borrows the caller's bytes and must not outlive them. In a 13-byte envelope with
    // length 3, the directory is bytes 8 to 10 and the packed part bytes 11 and 12.
    parts.directory = std::string_view(reinterpret_cast<const char*>(envelope.data()) + kHeaderSize,
                                       static_cast<std::size_t>(directory_length));
    parts.packed.assign(envelope.begin() + static_cast<std::ptrdiff_t>(end), envelope.end());
    return parts;
}

bool crosslog_directory_fits(uint64_t directory_length) { return directory_length < (uint64_t{1} << 32); }

Result<std::vector<uint8_t>, HostSessionError> encode_crosslog_envelope(std::string_view directory,
                                                                         std::span<const uint8_t> packed) {
    if (!crosslog_directory_fits(directory.size()) ||
        uint64_t{directory.size()} + packed.size() > std::numeric_limits<std::size_t>::max() - kHeaderSize) {
        return core::Err{
            HostSessionError::new_error(kOperation, error_code::serialization_failed, kDirectoryTooLargeDetail)};
    }
    std::vector<uint8_t> out(kHeaderSize + directory.size() + packed.size());
    std::memcpy(out.data(), kMagic.data(), kMagic.size());
    const uint32_t n = static_cast<uint32_t>(directory.size());
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
    // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!directory.empty()) std::memcpy(out.data() + kHeaderSize, directory.data(), directory.size());
    if (!packed.empty()) std::memcpy(out.data() + kHeaderSize + directory.size(), packed.data(), packed.size());
    return out;
}

}  // namespace tillerwise::host::crosslog_envelope
