/*
 * Frames a window's metadata text and packed payload as one binary envelope, either in a single
 * buffer or as pieces. Both encoders first have plan_prepared_payload_envelope settle the padding
 * and lengths; a limit it reports becomes a session_unavailable error before anything is written.
 * The header then goes in front of the metadata, the padding spaces and the payload. The functions
 * named after a window only choose a fixed kind and pass through encode_window_envelope to the
 * general encoder. Payloads are taken by value and used up.
 */
#include "track_geometry_binary/track_geometry_binary.hpp"

#include <cstring>
#include <limits>

namespace tillerwise::host::track_geometry_binary {

namespace {

// The first length that no longer fits a u32. Comparing with >= is what makes the narrowing casts
// in the plan lossless.
constexpr uint64_t kU32Limit = uint64_t{1} << 32;

// Writes the low byte first whatever the host's byte order: 300 becomes 2C 01 00 00.
void store_u32_le(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The envelope's header: the magic (zero-padded to 8 bytes), then the two lengths.
void write_envelope_header(uint8_t (&header)[kEnvelopeHeaderSize], std::string_view magic, const EnvelopeLayout& layout) {
    // A magic longer than 8 characters is cut, so it cannot run into the length fields.
    for (std::size_t i = 0; i < 8; ++i) header[i] = i < magic.size() ? static_cast<uint8_t>(magic[i]) : 0;
    store_u32_le(header + 8, layout.metadata_length);
    store_u32_le(header + 12, layout.payload_length);
}

}  // namespace

Result<EnvelopeLayout, std::string_view> plan_prepared_payload_envelope(uint64_t metadata_length, uint64_t payload_length,
                                                                        uint32_t alignment) {
    // Avoids a remainder by zero; with 1 the padding is always 0.
    const uint64_t a = alignment == 0 ? 1 : alignment;
    // 16 + L cannot overflow where it matters: an L near 2^64 fails the limit below anyway.
    const uint64_t padding = metadata_length >= kU32Limit ? 0 : (a - (kEnvelopeHeaderSize + metadata_length) % a) % a;
    // For 21 bytes of metadata at alignment 8: (16 + 21) % 8 = 5, so the padding is 3, the padded
    // length 24, and the payload starts at 40. The outer remainder in the padding turns a full 8
    // into 0 when the text already ends on a boundary.
    const uint64_t padded = metadata_length + padding;
    // The padded length needs its own test, since padding alone can cross the limit: 2^32 - 1
    // bytes at alignment 8 need 1 space and reach 2^32.
    if (metadata_length >= kU32Limit || padded >= kU32Limit) return core::Err<std::string_view>{kMetadataLimitDetail};
    if (payload_length >= kU32Limit) return core::Err<std::string_view>{kPayloadLimitDetail};
    EnvelopeLayout layout;
    layout.padding = padding;
    layout.metadata_length = static_cast<uint32_t>(padded);
    layout.payload_length = static_cast<uint32_t>(payload_length);
    // Summed in 64 bits: with both lengths below 2^32 it cannot overflow.
    layout.total_length = kEnvelopeHeaderSize + padded + payload_length;
    return layout;
}

Result<std::vector<uint8_t>, HostSessionError> encode_prepared_payload_envelope(std::string_view operation,
                                                                                 std::string_view magic,
                                                                                 PreparedWindowPayload prepared,
                                                                                 uint32_t alignment) {
    // Both parts are released on every path: `prepared` is owned by this frame.
    auto layout = plan_prepared_payload_envelope(prepared.metadata_json.size(), prepared.packed_bytes.size(), alignment);
    if (!layout) {
        return core::Err{HostSessionError::new_error(operation, error_code::session_unavailable, layout.error())};
    }
    // Matters where size_t has 32 bits: each length may fit while their sum does not. It has to
    // come before the cast to size_t below.
    if (layout->total_length > std::numeric_limits<std::size_t>::max()) {
        return core::Err{HostSessionError::new_error(operation, error_code::session_unavailable, kPayloadLimitDetail)};
    }
    uint8_t header[kEnvelopeHeaderSize];
    write_envelope_header(header, magic, *layout);
    const auto total = static_cast<std::size_t>(layout->total_length);
    // With 1000 payload bytes and a total of 1040, a capacity of 1040 or more takes this path; a
    // smaller one gets a new buffer below.
    if (prepared.packed_bytes.capacity() >= total) {
        // The payload's buffer has room for the envelope: its bytes move back behind the header
        // and metadata in place, so the payload is never held twice.
        std::vector<uint8_t> out = std::move(prepared.packed_bytes);
        const std::size_t payload = out.size();
        const std::size_t front = total - payload;
        // Stays within the capacity, so nothing is reallocated and the payload still lies at the
        // start.
        out.resize(total);
        // The old and new ranges can overlap, hence memmove. It must run before the header is
        // copied in, which would overwrite the first payload bytes.
        if (payload > 0) std::memmove(out.data() + front, out.data(), payload);
        std::memcpy(out.data(), header, kEnvelopeHeaderSize);
        if (!prepared.metadata_json.empty()) {
            std::memcpy(out.data() + kEnvelopeHeaderSize, prepared.metadata_json.data(), prepared.metadata_json.size());
        }
        // Fills the gap left between the text and the payload; otherwise old payload bytes could
        // remain there.
        std::memset(out.data() + kEnvelopeHeaderSize + prepared.metadata_json.size(), ' ',
                    static_cast<std::size_t>(layout->padding));
        return out;
    }
    // One allocation of the final size, filled in order without zeroing it first.
    std::vector<uint8_t> out;
    // Reserving the full size first means that none of the inserts below reallocates.
    out.reserve(total);
    out.insert(out.end(), header, header + kEnvelopeHeaderSize);
    const auto* metadata = reinterpret_cast<const uint8_t*>(prepared.metadata_json.data());
    out.insert(out.end(), metadata, metadata + prepared.metadata_json.size());
    out.insert(out.end(), static_cast<std::size_t>(layout->padding), static_cast<uint8_t>(' '));
    // From pointers, so that every standard library copies the bytes as one block.
    out.insert(out.end(), prepared.packed_bytes.data(), prepared.packed_bytes.data() + prepared.packed_bytes.size());
    return out;
}

Result<std::vector<uint8_t>, HostSessionError> encode_window_envelope(const WindowEnvelopeKind& kind,
                                                                       PreparedWindowPayload prepared) {
    return encode_prepared_payload_envelope(kind.operation, kind.magic, std::move(prepared), kind.alignment);
}

Result<core::PiecedBytes, HostSessionError> encode_pieced_window_envelope(const WindowEnvelopeKind& kind,
                                                                          PiecedWindowPayload prepared) {
    auto layout = plan_prepared_payload_envelope(prepared.metadata_json.size(), prepared.packed_bytes.size(), kind.alignment);
    if (!layout) {
        return core::Err{HostSessionError::new_error(kind.operation, error_code::session_unavailable, layout.error())};
    }
    uint8_t header[kEnvelopeHeaderSize];
    write_envelope_header(header, kind.magic, *layout);
    // The header, the metadata text and its padding in one block of their exact size.
    core::PiecedBytes out;
    // metadata_length already includes the padding, so header, text and spaces fill this block
    // exactly.
    out.reserve_own(kEnvelopeHeaderSize + layout->metadata_length);
    out.append(header);
    out.append({reinterpret_cast<const uint8_t*>(prepared.metadata_json.data()), prepared.metadata_json.size()});
    // Gives the text's memory back once it has been appended; clear() could keep the allocation.
    std::string().swap(prepared.metadata_json);
    const std::string padding(static_cast<std::size_t>(layout->padding), ' ');
    out.append({reinterpret_cast<const uint8_t*>(padding.data()), padding.size()});
    // The pieces are moved in last, so the payload is not gathered into one buffer here.
    out.append_all(std::move(prepared.packed_bytes));
    return out;
}

Result<std::vector<uint8_t>, HostSessionError> encode_xy_window_binary(PreparedWindowPayload prepared) {
    return encode_window_envelope(kXyWindowEnvelope, std::move(prepared));
}
Result<std::vector<uint8_t>, HostSessionError> encode_graph_window_binary(PreparedWindowPayload prepared) {
    return encode_window_envelope(kGraphWindowEnvelope, std::move(prepared));
}
Result<std::vector<uint8_t>, HostSessionError> encode_polar_window_binary(PreparedWindowPayload prepared) {
    return encode_window_envelope(kPolarWindowEnvelope, std::move(prepared));
}
Result<std::vector<uint8_t>, HostSessionError> encode_start_window_binary(PreparedWindowPayload prepared) {
    return encode_window_envelope(kStartWindowEnvelope, std::move(prepared));
}
Result<std::vector<uint8_t>, HostSessionError> encode_maneuver_graph_window_binary(PreparedWindowPayload prepared) {
    return encode_window_envelope(kManeuverGraphWindowEnvelope, std::move(prepared));
}
Result<std::vector<uint8_t>, HostSessionError> encode_maneuver_track_window_binary(PreparedWindowPayload prepared) {
    return encode_window_envelope(kManeuverTrackWindowEnvelope, std::move(prepared));
}

}  // namespace tillerwise::host::track_geometry_binary
