#pragma once
// The binary window envelope of the windows whose payload carries bulk numbers: a 16-byte
// header, the window's JSON metadata and the packed payload bytes that the metadata describes.
//
//   0       8  magic, the window's 8 ASCII characters
//   8       4  u32 M: metadata length, padding included
//   12      4  u32 P: payload length
//   16      M  the metadata JSON text, then 0 to A-1 spaces so that 16 + M is a multiple of A
//   16 + M  P  the payload bytes, unchanged
//
// Little-endian; nothing follows the payload. The padding spaces keep the metadata area one
// valid JSON text. The writer never looks into the metadata.

#include "base/pieced_bytes.hpp"
#include "base/result.hpp"
#include "host_base/host_session_error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::host::track_geometry_binary {

using core::Result;
using core::Status;

inline constexpr std::size_t kEnvelopeHeaderSize = 16;
inline constexpr std::string_view kMetadataLimitDetail = "Prepared payload metadata exceeds the binary envelope limit";
inline constexpr std::string_view kPayloadLimitDetail = "Prepared payload bytes exceed the binary envelope limit";

// A packed window result: the metadata document as text and the bytes it describes.
struct PreparedWindowPayload {
    std::string metadata_json;
    std::vector<uint8_t> packed_bytes;
};

// The same whose payload is pieced: parts of it read where others keep them.
struct PiecedWindowPayload {
    std::string metadata_json;
    core::PiecedBytes packed_bytes;
};

// One kind of envelope: its magic, the operation its errors name, and the payload alignment.
struct WindowEnvelopeKind {
    std::string_view magic;
    std::string_view operation;
    uint32_t alignment = 1;
};

inline constexpr WindowEnvelopeKind kXyWindowEnvelope{"TWXYW002", "prepareXyWindowPayload", 1};
inline constexpr WindowEnvelopeKind kGraphWindowEnvelope{"TWGRW001", "prepareGraphWindowPayload", 1};
inline constexpr WindowEnvelopeKind kPolarWindowEnvelope{"TWPOL001", "preparePolarWindowPayload", 1};
inline constexpr WindowEnvelopeKind kStartWindowEnvelope{"TWSTA001", "prepareStartWindowPayload", 1};
inline constexpr WindowEnvelopeKind kManeuverGraphWindowEnvelope{"TWMGW001", "prepareManeuverGraphWindowPayload", 1};
inline constexpr WindowEnvelopeKind kManeuverTrackWindowEnvelope{"TWMTW001", "prepareManeuverTrackWindowPayload", 1};
inline constexpr WindowEnvelopeKind kTrackWindowPayloadEnvelope{"TWTRW002", "prepareTrackWindowPayload", 8};
inline constexpr WindowEnvelopeKind kTrackSceneSourceEnvelope{"TWTRS001", "prepareTrackWindowSceneSource", 8};

// Sizes of an envelope for metadata text of `metadata_length` bytes and a payload of
// `payload_length` bytes at `alignment` (0 counts as 1).
struct EnvelopeLayout {
    uint64_t padding = 0;
    uint32_t metadata_length = 0;  // M, padding included
    uint32_t payload_length = 0;   // P
    uint64_t total_length = 0;     // 16 + M + P
};

// The layout, or the detail of the limit it breaks: M of 2^32 or more is tested first, then P.
Result<EnvelopeLayout, std::string_view> plan_prepared_payload_envelope(uint64_t metadata_length, uint64_t payload_length,
                                                                        uint32_t alignment);

// Frames `prepared` (consumed) behind `magic` (8 bytes) in one buffer of its final size (the
// payload's own when its capacity holds the envelope); a limit is "session_unavailable" under
// `operation`.
Result<std::vector<uint8_t>, HostSessionError> encode_prepared_payload_envelope(std::string_view operation,
                                                                                 std::string_view magic,
                                                                                 PreparedWindowPayload prepared,
                                                                                 uint32_t alignment);
Result<std::vector<uint8_t>, HostSessionError> encode_window_envelope(const WindowEnvelopeKind& kind,
                                                                       PreparedWindowPayload prepared);
// The envelope as pieces: the header, the metadata and its padding in one block of their own,
// then the payload's pieces unchanged. The same bytes as encode_window_envelope once gathered.
Result<core::PiecedBytes, HostSessionError> encode_pieced_window_envelope(const WindowEnvelopeKind& kind,
                                                                          PiecedWindowPayload prepared);

// The six packed windows whose envelopes the desktop commands frame (alignment 1).
Result<std::vector<uint8_t>, HostSessionError> encode_xy_window_binary(PreparedWindowPayload prepared);
Result<std::vector<uint8_t>, HostSessionError> encode_graph_window_binary(PreparedWindowPayload prepared);
Result<std::vector<uint8_t>, HostSessionError> encode_polar_window_binary(PreparedWindowPayload prepared);
Result<std::vector<uint8_t>, HostSessionError> encode_start_window_binary(PreparedWindowPayload prepared);
Result<std::vector<uint8_t>, HostSessionError> encode_maneuver_graph_window_binary(PreparedWindowPayload prepared);
Result<std::vector<uint8_t>, HostSessionError> encode_maneuver_track_window_binary(PreparedWindowPayload prepared);

}  // namespace tillerwise::host::track_geometry_binary
