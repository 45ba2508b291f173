#pragma once
// The records of the shared-day legs: each day log's physical legs and unclassified stretches,
// the episodes (legs sailed together), the leg picker's payload and the detection cache.
// Times are ms since the Unix epoch, rows index the log's resident columns, ranges are [start, end).

#include "portable_state/typed_buffer.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::model {

struct TimeInterval {
    double start_ts_ms = 0;
    double end_ts_ms = 0;
    friend bool operator==(const TimeInterval&, const TimeInterval&) = default;
};

// "day:<log id byte length>:<log id>:<start bits hex>:<kind>:<end bits hex>"
struct PhysicalLeg {
    std::string id;
    std::string log_id;
    std::string kind;             // "Upwind" or "Downwind"
    std::string boundary_reason;  // "confirmed_reversal", "continuity_break", "recording_end"
    uint64_t start_index = 0;
    uint64_t end_index = 0;
    double start_ts_ms = 0;
    double end_ts_ms = 0;
    double start_x = 0;
    double start_y = 0;
    double end_x = 0;
    double end_y = 0;
    bool partial_start = false;
    bool partial_end = false;
    friend bool operator==(const PhysicalLeg&, const PhysicalLeg&) = default;
};

// Reasons: "no_valid_positions", "invalid_position_or_timestamp", "stationary_prefix",
// "insufficient_progress".
struct UnclassifiedRange {
    uint64_t start = 0;
    uint64_t end = 0;
    std::string reason;
    friend bool operator==(const UnclassifiedRange&, const UnclassifiedRange&) = default;
};

struct DayLegDetection {
    std::vector<TimeInterval> recording;
    std::vector<PhysicalLeg> physical_legs;  // in time order
    std::vector<UnclassifiedRange> unclassified;
    uint64_t samples_inspected = 0;
    friend bool operator==(const DayLegDetection&, const DayLegDetection&) = default;
};

struct EpisodeMembership {
    std::string log_id;
    std::string physical_leg_id;
    uint64_t start_index = 0;
    uint64_t end_index = 0;
    double start_ts_ms = 0;
    double end_ts_ms = 0;
    bool partial = false;
    friend bool operator==(const EpisodeMembership&, const EpisodeMembership&) = default;
};

struct DayEpisode {
    std::string id;
    uint64_t leg_no = 0;
    std::string kind;
    double start_ts_ms = 0;
    double end_ts_ms = 0;
    double coverage_start_ts_ms = 0;
    double coverage_end_ts_ms = 0;
    uint64_t participant_count = 0;
    std::vector<EpisodeMembership> memberships;  // by log id
    friend bool operator==(const DayEpisode&, const DayEpisode&) = default;
};

// One row of the leg picker: an episode or one unclassified stretch of a boat
// ("day-context:<log id byte length>:<log id>:<start bits hex>:<end bits hex>").
struct DayChooserEntry {
    std::string id;
    std::optional<std::string> episode_id;
    std::string category;  // "solo", "short_shared", "sustained_shared", "shared_portion", "unclassified"
    std::string kind;      // "Upwind", "Downwind", "Unclassified"
    std::optional<uint64_t> leg_no;
    uint64_t participant_count = 0;
    double start_ts_ms = 0;
    double end_ts_ms = 0;
    std::optional<std::string> log_id;
    double co_sailing_ms = 0;
    friend bool operator==(const DayChooserEntry&, const DayChooserEntry&) = default;
};

struct DayChooserLeg {
    std::string id;
    std::string kind;
    double start_ts_ms = 0;
    double end_ts_ms = 0;
    bool partial = false;
    friend bool operator==(const DayChooserLeg&, const DayChooserLeg&) = default;
};

struct DayChooserBoat {
    std::string log_id;
    std::string name;
    std::vector<TimeInterval> recording;
    std::vector<DayChooserLeg> physical_legs;
    std::vector<TimeInterval> unclassified;
    friend bool operator==(const DayChooserBoat&, const DayChooserBoat&) = default;
};

struct DayChooser {
    uint32_t contract_version = 1;
    std::vector<DayChooserEntry> entries;
    std::vector<std::string> shared_order;
    std::vector<std::string> activity_order;
    std::vector<DayChooserBoat> boats;  // by log id
    std::optional<double> start_ts_ms;
    std::optional<double> end_ts_ms;
    friend bool operator==(const DayChooser&, const DayChooser&) = default;
};

struct SharedDayLegs {
    uint32_t config_version = 1;
    std::optional<DayChooser> chooser;
    std::vector<DayEpisode> episodes;  // in legNo order
    std::map<std::string, DayLegDetection, std::less<>> detections;
    uint64_t cache_hits = 0;
    uint64_t samples_inspected = 0;  // of the detections computed afresh
    friend bool operator==(const SharedDayLegs&, const SharedDayLegs&) = default;
};

// One cached detection, under the fingerprint it was made for. The column buffers the
// fingerprint names by address are kept alive with it, so no address is reused while it stands.
struct DayLegCacheEntry {
    std::string fingerprint;
    DayLegDetection detection;
    std::vector<portable_state::SharedTypedBuffer> retained_buffers;
    friend bool operator==(const DayLegCacheEntry& a, const DayLegCacheEntry& b) {
        return a.fingerprint == b.fingerprint && a.detection == b.detection;
    }
};

using DayLegDetectionCache = std::map<std::string, DayLegCacheEntry, std::less<>>;

}  // namespace tillerwise::core::model
