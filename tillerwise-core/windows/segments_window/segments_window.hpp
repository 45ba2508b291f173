#pragma once
// The segments window: for one metric and up to 24 durations, each visible boat's stretch of
// exactly that length whose time-weighted average is the largest ("max") or the smallest
// ("min"), as a table of boats by durations sorted by boat or by one duration's column.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "model/fleet_roles.hpp"
#include "windows/display_units.hpp"
#include "windows/table_window/table_contracts.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

inline constexpr std::string_view kSegmentsWindowRequestContract = "TillerwiseSegmentsWindowRequest";
inline constexpr std::string_view kSegmentsWindowPayloadContract = "TillerwiseSegmentsWindowPayload";
inline constexpr std::size_t kSegmentsMaxDurations = 24;
inline constexpr double kSegmentsMaxDurationSeconds = 3600;

namespace segments_window {
std::string default_bearing_reference();  // "true"
}  // namespace segments_window

struct SegmentsWindowSort {
    std::string kind;                    // "boat" or "duration"
    std::optional<uint64_t> duration_ms;  // the column sorted by, for "duration"
    std::string direction;               // "asc" or "desc"
    friend bool operator==(const SegmentsWindowSort&, const SegmentsWindowSort&) = default;
};

struct SegmentsWindowRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::string metric_key;
    std::string mode;
    std::vector<double> duration_seconds;
    SegmentsWindowSort sort;
    model::FleetRoleScope fleet_role_scope;
    std::vector<TableWindowSelectionLog> selection_logs;
    std::string speed_unit = "kn";
    std::string bearing_reference = "true";
    friend bool operator==(const SegmentsWindowRequest&, const SegmentsWindowRequest&) = default;
};

struct SegmentsMetricDefinition {
    std::string key;
    std::string display_key;
    std::string label;
    std::string abbreviation;
    std::string units;
    uint8_t digits = 0;
    std::string point_mode;
    bool absolute = false;
    friend bool operator==(const SegmentsMetricDefinition&, const SegmentsMetricDefinition&) = default;
};

struct SegmentsWindowDuration {
    uint64_t duration_ms = 0;
    std::string label;
    friend bool operator==(const SegmentsWindowDuration&, const SegmentsWindowDuration&) = default;
};

struct SegmentsWindowResult {
    double start_ts = 0;
    double end_ts = 0;
    uint64_t duration_ms = 0;
    double value = 0;  // the display value of the average
    std::string display_value;
    uint64_t start_index = 0;
    uint64_t end_index = 0;
    uint64_t sample_count = 0;
    friend bool operator==(const SegmentsWindowResult&, const SegmentsWindowResult&) = default;
};

struct SegmentsWindowCell {
    uint64_t duration_ms = 0;
    std::optional<SegmentsWindowResult> segment;
    friend bool operator==(const SegmentsWindowCell&, const SegmentsWindowCell&) = default;
};

struct SegmentsWindowRow {
    std::string log_id;
    uint64_t log_handle = 0;
    std::string title;
    std::string team_name;
    std::optional<int32_t> boat_number;
    model::FleetRole fleet_role = model::FleetRole::normal;
    std::vector<SegmentsWindowCell> cells;
    std::size_t order_index = 0;  // the log's position in the session; sorting only, not written
    friend bool operator==(const SegmentsWindowRow&, const SegmentsWindowRow&) = default;
};

struct SegmentsWindowPayload {
    std::string contract_name{kSegmentsWindowPayloadContract};
    uint32_t contract_version = 1;
    uint64_t model_revision = 0;
    uint64_t selection_revision = 0;
    uint64_t fleet_role_revision = 0;
    SegmentsMetricDefinition metric;
    std::vector<std::string> available_metric_keys;
    std::string mode;
    std::vector<SegmentsWindowDuration> durations;
    SegmentsWindowSort sort;
    std::vector<SegmentsWindowRow> rows;
    uint64_t selected_segment_count = 0;
    uint64_t open_log_count = 0;
    uint64_t unavailable_metric_log_count = 0;
    std::string empty_reason;  // "", "no_open_logs", "no_visible_logs", "value_unavailable", "no_selected_segments"
    diagnostics::SessionDiagnostics diagnostics;
    friend bool operator==(const SegmentsWindowPayload&, const SegmentsWindowPayload&) = default;
};

// The best window of one duration: its average (stored units), times, rows and sample count.
struct SegmentCandidate {
    double average = 0;
    double start_ts = 0;
    double end_ts = 0;
    uint64_t start_index = 0;
    uint64_t end_index = 0;
    uint64_t sample_count = 0;
    friend bool operator==(const SegmentCandidate&, const SegmentCandidate&) = default;
};

// The largest and smallest finite element of a row array per block of rows, and over runs of
// 2^k blocks (a sparse table), so that a range's extremes cost a few lookups.
struct SegmentExtremes {
    std::vector<std::vector<double>> highest;  // [k][b]: over blocks b .. b + 2^k - 1
    std::vector<std::vector<double>> lowest;
    std::vector<double> fine_highest;  // per group of a few rows inside a block
    std::vector<double> fine_lowest;
};

// One log's spans read once for every duration: times and values (NaN where unusable), the
// running sums of covered time and area over the spans' intervals and the values' extremes.
struct SegmentSpanSamples {
    uint64_t first_row = 0;
    std::vector<double> times;
    std::vector<double> values;
    std::vector<double> covered;  // covered[k]: the intervals before row first_row + k
    std::vector<double> area;
    bool ordered = false;  // every time usable and none below its predecessor
    SegmentExtremes value_extremes;
    double largest_area_magnitude = 0;
};

std::vector<SegmentSpanSamples> read_segment_spans(const model::ResidentMetricColumn& time_column,
                                                   const model::ResidentMetricColumn& metric_column, uint64_t row_count,
                                                   std::span<const model::RowRange> spans, bool absolute);

// The window of exactly `duration_ms` with the largest (`max_mode`) or smallest average over
// every span; within 1e-7 the earlier start wins. Duration 0 takes single samples.
std::optional<SegmentCandidate> find_extreme_segment(std::span<const SegmentSpanSamples> spans, uint64_t duration_ms,
                                                     bool max_mode);
// The same for several ascending durations, each result equal to find_extreme_segment's.
std::vector<std::optional<SegmentCandidate>> find_extreme_segments(std::span<const SegmentSpanSamples> spans,
                                                                   std::span<const uint64_t> durations_ms,
                                                                   bool max_mode);
std::optional<SegmentCandidate> find_extreme_segment(const model::ResidentMetricColumn& time_column,
                                                     const model::ResidentMetricColumn& metric_column,
                                                     uint64_t row_count, std::span<const model::RowRange> spans,
                                                     uint64_t duration_ms, bool max_mode, bool absolute);

// "30s", "1.5s", "0.333s".
std::string segment_duration_label(uint64_t duration_ms);

// Every request finding, in check order (selection logs last).
diagnostics::SessionDiagnostics validate_segments_request(const model::CoreSession& session,
                                                          const SegmentsWindowRequest& request);

// The request findings, a hydration failure ("sw2_v4_hydration_failed"), or the payload.
Result<SegmentsWindowPayload, diagnostics::SessionDiagnostics> prepare_segments_window_payload(
    model::CoreSession& session, const SegmentsWindowRequest& request);

}  // namespace tillerwise::core::windows

namespace tillerwise::core::json {

template <>
struct RecordContract<windows::SegmentsWindowSort> {
    using T = windows::SegmentsWindowSort;
    static constexpr std::string_view name = "SegmentsWindowSort";
    static constexpr auto fields = std::make_tuple(field("kind", &T::kind),
                                                   field("durationMs", &T::duration_ms).defaulted(),
                                                   field("direction", &T::direction));
};
TW_JSON_CODECS_EXTERN(windows::SegmentsWindowSort, read_text);

template <>
struct RecordContract<windows::SegmentsWindowRequest> {
    using T = windows::SegmentsWindowRequest;
    static constexpr std::string_view name = "SegmentsWindowRequest";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("metricKey", &T::metric_key), field("mode", &T::mode), field("durationSeconds", &T::duration_seconds),
        field("sort", &T::sort), field("fleetRoleScope", &T::fleet_role_scope).defaulted(),
        field("selectionLogs", &T::selection_logs).defaulted(),
        field("speedUnit", &T::speed_unit).defaulted_by(&windows::display_units::default_speed_unit),
        field("bearingReference", &T::bearing_reference)
            .defaulted_by(&windows::segments_window::default_bearing_reference));
};
TW_JSON_CODECS_EXTERN(windows::SegmentsWindowRequest, read_text, read_value);

template <>
struct RecordContract<windows::SegmentsMetricDefinition> {
    using T = windows::SegmentsMetricDefinition;
    static constexpr std::string_view name = "SegmentsMetricDefinition";
    static constexpr auto fields = std::make_tuple(
        field("key", &T::key), field("displayKey", &T::display_key), field("label", &T::label),
        field("abbreviation", &T::abbreviation), field("units", &T::units), field("digits", &T::digits),
        field("pointMode", &T::point_mode), field("absolute", &T::absolute));
};

template <>
struct RecordContract<windows::SegmentsWindowDuration> {
    using T = windows::SegmentsWindowDuration;
    static constexpr std::string_view name = "SegmentsWindowDuration";
    static constexpr auto fields = std::make_tuple(field("durationMs", &T::duration_ms), field("label", &T::label));
};

template <>
struct RecordContract<windows::SegmentsWindowResult> {
    using T = windows::SegmentsWindowResult;
    static constexpr std::string_view name = "SegmentsWindowResult";
    static constexpr auto fields = std::make_tuple(
        field("startTs", &T::start_ts), field("endTs", &T::end_ts), field("durationMs", &T::duration_ms),
        field("value", &T::value), field("displayValue", &T::display_value), field("startIndex", &T::start_index),
        field("endIndex", &T::end_index), field("sampleCount", &T::sample_count));
};

template <>
struct RecordContract<windows::SegmentsWindowCell> {
    using T = windows::SegmentsWindowCell;
    static constexpr std::string_view name = "SegmentsWindowCell";
    static constexpr auto fields =
        std::make_tuple(field("durationMs", &T::duration_ms), field("segment", &T::segment));
};

template <>
struct RecordContract<windows::SegmentsWindowRow> {
    using T = windows::SegmentsWindowRow;
    static constexpr std::string_view name = "SegmentsWindowRow";
    static constexpr auto fields = std::make_tuple(
        field("logId", &T::log_id), field("logHandle", &T::log_handle), field("title", &T::title),
        field("teamName", &T::team_name), field("boatNumber", &T::boat_number), field("fleetRole", &T::fleet_role),
        field("cells", &T::cells));
};

template <>
struct RecordContract<windows::SegmentsWindowPayload> {
    using T = windows::SegmentsWindowPayload;
    static constexpr std::string_view name = "SegmentsWindowPayload";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("modelRevision", &T::model_revision), field("selectionRevision", &T::selection_revision),
        field("fleetRoleRevision", &T::fleet_role_revision), field("metric", &T::metric),
        field("availableMetricKeys", &T::available_metric_keys), field("mode", &T::mode),
        field("durations", &T::durations), field("sort", &T::sort), field("rows", &T::rows),
        field("selectedSegmentCount", &T::selected_segment_count), field("openLogCount", &T::open_log_count),
        field("unavailableMetricLogCount", &T::unavailable_metric_log_count),
        field("emptyReason", &T::empty_reason), field("diagnostics", &T::diagnostics));
};
TW_JSON_CODECS_EXTERN(windows::SegmentsWindowPayload, write_text, to_value);

}  // namespace tillerwise::core::json
