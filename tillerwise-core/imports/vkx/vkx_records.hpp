#pragma once
// The Vakaros VKX record stream: a flat sequence of fixed-length binary records, each led by a
// one-byte key. One pass decodes it into location rows with their values, the "inrace" series,
// the start-event document and, for a continuous RaceSense feed, the rows of both line ends.

#include "base/result.hpp"
#include "json/value.hpp"
#include "sw2/parsed_columnar.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tillerwise::core::imports {

inline constexpr float kVkxKnotsPerMetrePerSecond = 1.9438452f;

// The total length of a record of the key, key byte included; none for an unknown key.
std::optional<std::size_t> vkx_record_length(uint8_t key);

enum class VkxSide : uint8_t { port, stbd };

struct VkxTimerEvent {
    uint64_t ts = 0;
    uint8_t type = 0;  // 3 race start, 4 race end
};

struct VkxLineEvent {
    uint64_t ts = 0;
    double lat = 0.0;
    double lon = 0.0;
    VkxSide side = VkxSide::port;
};

struct VkxStartPoint {
    uint64_t ts = 0;
    double lat = 0.0;
    double lon = 0.0;
};

struct VkxMarkRow {
    uint64_t ts = 0;
    double lat = 0.0;
    double lon = 0.0;
    std::optional<float> sog;
    std::optional<float> cog;
    std::optional<uint64_t> racesense_start_time;
    std::optional<uint32_t> racesense_start_index;  // 1-based
};

struct VkxMarkLog {
    VkxSide side = VkxSide::port;
    std::vector<VkxMarkRow> rows;
};

// The location rows as columns, ascending by distinct time; every value key holds one f32 per
// row (NaN where the row has no value), keys ascending.
struct VkxDecodedLog {
    std::vector<uint64_t> ts;
    std::vector<double> lat;
    std::vector<double> lon;
    std::map<std::string, std::vector<float>> values;
    sw2::Sw2ChangeSeriesBytes inrace;
    json::Value start_events;  // the "vkxStartEvents" document
    std::optional<uint64_t> race_start_time;
    std::optional<double> port_start_lat, port_start_lon, stbd_start_lat, stbd_start_lon;
    std::vector<VkxMarkLog> mark_logs;  // none, or port then starboard
    json::Value load_registry_patches;  // array
    json::Value event_stats;
    json::Value parse_diagnostics;
};

// Decodes the bytes; fails with "Vakaros VKX import bytes are empty.", "Vakaros VKX contains
// no valid location rows (break reason: <reason>)." or "Vakaros VKX record is truncated at
// byte <offset>.".
Result<VkxDecodedLog> parse_vkx_records(std::span<const uint8_t> bytes);

// Index of the row nearest in time to `ts` (ties and anything before the first row go to the
// earlier row); `row_ts` is ascending and not empty.
std::size_t nearest_location_row(const std::vector<uint64_t>& row_ts, uint64_t ts);

// Positions a start-line end may have: finite, in range and not both 0.
bool is_valid_vkx_endpoint(double lat, double lon);

// The [first, last] time runs of a continuous feed of one line end: distinct valid times with
// no gap over 10 s, at least 30 of them spanning at least 30 s.
std::vector<std::pair<uint64_t, uint64_t>> endpoint_feed_runs(std::span<const VkxLineEvent> events);

// The mark rows of one side's line events: valid ones in time order, each annotated with the
// first start not earlier than it when it lies in the minute before that start, with speed
// and course from the previous row.
std::vector<VkxMarkRow> build_racesense_mark_rows(std::span<const VkxLineEvent> events,
                                                  std::span<const VkxStartPoint> starts);

json::Value vkx_endpoint_value(VkxSide side, uint64_t ts, double lat, double lon);
json::Value vkx_midpoint_value(double lat1, double lon1, double lat2, double lon2);
// A start set of the source mode ("racesense" with the offsets, "manual" without them).
json::Value vkx_start_set_value(std::string_view source_mode, const VkxStartPoint& start, const VkxLineEvent& port,
                                const VkxLineEvent& stbd, bool with_offsets);

}  // namespace tillerwise::core::imports
