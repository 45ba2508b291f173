#pragma once
// The prepared track geometry store: installs a track source once (row selection for the five
// levels of every log, kept for the logs a replacement leaves unchanged) and prepares rotated, packed geometry per view angle, caching the last.

#include "base/result.hpp"
#include "track/packed_levels.hpp"
#include "track/prepared_source.hpp"
#include "track/rotated_lods.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tillerwise::core::track {

inline constexpr std::string_view kTrackPrepareGeometryContractName = "TillerwiseTrackPrepareGeometryRequest";
inline constexpr uint32_t kTrackPrepareGeometryContractVersion = 1;
inline constexpr std::string_view kTrackPreparedGeometryContractName = "TillerwiseTrackPreparedGeometry";

struct TrackPrepareGeometryRequest {
    std::string contractName = std::string(kTrackPrepareGeometryContractName);
    uint32_t contractVersion = kTrackPrepareGeometryContractVersion;
    uint64_t generation = 0;
    uint64_t windRevision = 0;
    double rotationDeg = 0.0;
};

struct TrackPreparedLog {
    uint32_t log_index = 0;
    std::string logId;
    double rotation_deg = 0.0;
    uint64_t wind_revision = 0;
    std::vector<TrackPreparedLevel> lods;
    // The log's own buffer, which its levels' offsets address. Shared and never changed once
    // built: a cached geometry hands out copies cheaply.
    std::shared_ptr<const std::vector<uint8_t>> packed_bytes;

    std::span<const uint8_t> bytes() const {
        return packed_bytes ? std::span<const uint8_t>(*packed_bytes) : std::span<const uint8_t>();
    }
};

struct TrackPreparedGeometry {
    std::string contract_name = std::string(kTrackPreparedGeometryContractName);
    std::string geometry_key;
    std::string coordinate_space = "rotated_absolute_v1";
    std::string representation = "packed_track_prepared_geometry";
    std::string layout = "columnar";
    std::vector<TrackPreparedLog> logs;
    std::string origin = "resident_prepared_store";
    std::array<double, 5> level_timings_ms{};
    std::array<uint64_t, 5> level_point_counts{};
    double lod_ms = 0.0;
    double copy_ms = 0.0;
    double window_ms = 0.0;
    double finalize_ms = 0.0;
    double prepare_ms = 0.0;
    uint64_t source_byte_length = 0;
    uint64_t packed_byte_length = 0;  // of every log's buffer
    double install_ms = 0.0;
    uint32_t log_count = 0;
    uint32_t row_count = 0;
    uint32_t point_count = 0;
    uint64_t generation = 0;
    uint64_t source_revision = 0;
    uint64_t projection_revision = 0;
    uint64_t wind_revision = 0;
};

struct TrackGeometrySuperseded {
    uint64_t generation = 0;
    uint64_t watermark = 0;
};

struct TrackGeometryFailed {
    std::string message;
};

using TrackPrepareGeometryOutcome = std::variant<TrackPreparedGeometry, TrackGeometrySuperseded, TrackGeometryFailed>;

// The installed source: the request's buffer and directory with the rows of every level.
struct TrackInstalledSource {
    std::vector<uint8_t> packed_bytes;
    std::vector<TrackPreparedLogSource> logs;
    // Empty, or a log's columns read in place (their owners keep them alive while installed).
    std::vector<TrackInPlaceLogColumns> in_place;
    // Each log's rows per level. Level 0 is every row, so its list is left empty: a log's whole
    // lists are `whole_level_rows`.
    std::vector<TrackLevelRows> level_rows;
    std::array<double, 5> level_timings_ms{};
    std::array<uint64_t, 5> level_point_counts{};
    uint64_t source_revision = 0;
    uint64_t projection_revision = 0;
    double install_ms = 0.0;
    // Logs whose level rows this install chose, and logs that kept the rows of the source it
    // replaced (unchanged id, row count, projection and x, y, ts values).
    uint32_t selected_log_count = 0;
    uint32_t reused_log_count = 0;

    // Log `index`'s rows per level with level 0's written out.
    TrackLevelRows whole_level_rows(std::size_t index) const;
    // Log `index`'s level 0 rows: every row.
    std::vector<uint32_t> every_row(std::size_t index) const;

    // The buffers of log `index`'s columns.
    TrackLogBuffers buffers(std::size_t index) const {
        return log_buffers(packed_bytes, index < in_place.size() ? &in_place[index] : nullptr);
    }
};

// "src:{}|projection:{}|wind:{}|angle:{16 hex digits of the angle's bits}"
std::string track_geometry_key(uint64_t source_revision, uint64_t projection_revision, uint64_t wind_revision,
                               double normalized_rotation_deg);

class TrackPreparedStore {
public:
    // Ok, or the first failing check's message with the store unchanged; an unchanged source is
    // kept as it is, with its cache.
    Status<std::string> replace_sources(TrackPreparedSourceRequest request);
    TrackPrepareGeometryOutcome prepare_geometry(const TrackPrepareGeometryRequest& request);
    void cancel_before(uint64_t generation) { cancel_before_ = generation; }

    uint64_t cancel_before_watermark() const { return cancel_before_; }
    const TrackInstalledSource* source() const { return source_ ? &*source_ : nullptr; }
    const std::string* cached_geometry_key() const { return cache_ ? &cache_->geometry_key : nullptr; }

private:
    bool is_installed(const TrackPreparedSourceRequest& request) const;

    std::optional<TrackInstalledSource> source_;
    std::optional<TrackPreparedGeometry> cache_;
    uint64_t cancel_before_ = 0;
    // A log's buffer of an earlier geometry that no one holds any more, kept for the next one.
    struct SpareLogBytes {
        std::vector<uint8_t> bytes;
        // Every array of a whole preparation of the installed source's log, so a new angle only
        // has to turn x and y and rebuild the bounds: the rest does not depend on it.
        bool fits_source = false;
    };
    // By the installed source's log index.
    std::vector<SpareLogBytes> spare_;
};

}  // namespace tillerwise::core::track
