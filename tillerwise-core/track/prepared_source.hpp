#pragma once
// The track source of the open logs: one byte buffer with six packed columns per log and the
// directory that addresses them.

#include "track/packed_columns.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tillerwise::core::track {

inline constexpr std::string_view kTrackPreparedSourceContractName = "TillerwiseTrackPreparedSourceRequest";
inline constexpr uint32_t kTrackPreparedSourceContractVersion = 1;

// x, y, ts as f64; seq as i32; cog, heading as f32 (NaN where the log has no value).
struct TrackPreparedSourceColumns {
    TrackPackedColumn x;
    TrackPackedColumn y;
    TrackPackedColumn ts;
    TrackPackedColumn seq;
    TrackPackedColumn cog;
    TrackPackedColumn heading;
    friend bool operator==(const TrackPreparedSourceColumns&, const TrackPreparedSourceColumns&) = default;
};

struct TrackPreparedLogSource {
    std::string logId;
    uint64_t rowCount = 0;
    std::optional<uint64_t> projectionRevision;
    TrackPreparedSourceColumns columns;
    friend bool operator==(const TrackPreparedLogSource&, const TrackPreparedLogSource&) = default;
};

// The six columns in order: x, y, ts, seq, cog, heading.
inline constexpr std::size_t kTrackSourceColumnCount = 6;

// A column read where it lies, in bytes that `owner` keeps alive and never changes; its
// descriptor addresses these bytes instead of the request's buffer.
struct TrackInPlaceColumn {
    std::shared_ptr<const void> owner;
    std::span<const uint8_t> bytes;
};
using TrackInPlaceLogColumns = std::array<std::optional<TrackInPlaceColumn>, kTrackSourceColumnCount>;

// The bytes each of a log's six column descriptors addresses.
struct TrackLogBuffers {
    std::array<std::span<const uint8_t>, kTrackSourceColumnCount> columns;
    static TrackLogBuffers of(std::span<const uint8_t> buffer) { return {{buffer, buffer, buffer, buffer, buffer, buffer}}; }
};

struct TrackPreparedSourceRequest {
    std::string contractName;
    uint32_t contractVersion = 0;
    uint64_t sourceRevision = 0;
    uint64_t projectionRevision = 0;
    std::vector<uint8_t> packedBytes;
    std::vector<TrackPreparedLogSource> logs;
    // Empty, or one entry a log: the columns read in place (never sent over the wire).
    std::vector<TrackInPlaceLogColumns> inPlace;

    // The buffers of log `index`'s columns.
    TrackLogBuffers buffers(std::size_t index) const;

    // The request of the current contract name and version.
    static TrackPreparedSourceRequest make(uint64_t source_revision, uint64_t projection_revision,
                                           std::vector<uint8_t> packed_bytes, std::vector<TrackPreparedLogSource> logs);
};

// The six columns of a log, resolved together.
struct TrackLogColumnViews {
    TrackColumnView x;
    TrackColumnView y;
    TrackColumnView ts;
    TrackColumnView seq;
    TrackColumnView cog;
    TrackColumnView heading;
};

// None unless every column has a supported type and its declared length fits both its byte
// length and the buffer.
std::optional<TrackLogColumnViews> column_views(std::span<const uint8_t> buffer, const TrackPreparedLogSource& log);
std::optional<TrackLogColumnViews> column_views(const TrackLogBuffers& buffers, const TrackPreparedLogSource& log);

// The buffers of a log's columns: `in_place` where it holds a column, else `buffer`.
TrackLogBuffers log_buffers(std::span<const uint8_t> buffer, const TrackInPlaceLogColumns* in_place);

}  // namespace tillerwise::core::track
