/*
 * Declares the data that passes through an inspection and the functions that work on it. A request
 * is validated, rows of the chosen logs become InspectionLogInputs inside a GraphInspectionCache,
 * and the lookups read these to fill one result entry per timestamp. The lookups take plain
 * prepared data and no session, and they need segments in ascending time. The tables at the end
 * fix the JSON names of the request and result records; the prepared types have none.
 */
#pragma once
// Graph inspection ("TillerwiseGraphInspectionRequest" 1): every boat's display values and
// position at up to 64 times, cross-log summaries and the neighbouring sample times of one log.
// The prepared per-log series are kept in the session and reused while the request's key holds.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "model/fleet_roles.hpp"
#include "windows/chart_window/graph_request.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::windows {

inline constexpr std::string_view kGraphInspectionRequestContractName = "TillerwiseGraphInspectionRequest";
inline constexpr std::string_view kGraphInspectionResultContractName = "TillerwiseGraphInspectionResult";
// Validation messages state these limits as text, so both places change together.
inline constexpr std::size_t kGraphInspectionMaxTimestamps = 64;
inline constexpr std::size_t kGraphInspectionMaxMetrics = 16;

// A request is checked by validate_graph_inspection_request before use; the defaults here do not
// pass it, since the contract name and timestamps are empty.
struct GraphInspectionRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    uint64_t request_id = 0;
    std::vector<double> timestamps_ms;
    std::vector<std::string> metric_keys;
    // Extra factor per metric key, applied on top of the speed unit conversion. A key that is
    // absent counts as 1; a given factor must be above 0 and at most 1e9.
    std::map<std::string, double> metric_display_scales;
    GraphSmoothingConfiguration smoothing;
    std::string speed_unit;
    // Either "true" or "magnetic"; 360-degree metrics are converted to it.
    std::string bearing_reference;
    // Chooses only the log whose sample times are used for stepping; values are returned for all
    // included logs.
    std::optional<std::string> focus_log_id;
    // Decides which logs are hidden when video_log_ids is absent. It is validated, and its
    // revision is part of the cache key, in both cases.
    model::FleetRoleScope fleet_role_scope;
    // Its presence, not its content, switches to video behaviour: logs are chosen from this list,
    // values are held instead of interpolated, and metric_keys may be empty. A list that is
    // present but empty selects no logs.
    std::optional<std::vector<std::string>> video_log_ids;
};

// One metric of one log at one time. When value is none, formatted_value is "-", while label and
// unit are still set.
struct GraphInspectionMetricValue {
    std::string metric_key;
    std::optional<double> value;
    std::string formatted_value;
    std::string label;
    std::string unit;
};

// The track position; x and y are always set, latitude and longitude only where the log has them
// around that time.
struct GraphInspectionPosition {
    double x = 0;
    double y = 0;
    std::optional<double> latitude;
    std::optional<double> longitude;
};

struct GraphInspectionLogSample {
    std::string log_id;
    // One entry per validated key, in key order, whether or not the log has the metric.
    std::vector<GraphInspectionMetricValue> values;
    std::optional<GraphInspectionPosition> position;
};

// For a circular metric minimum and maximum are the start and end of an arc, so 350 and 20 is a
// valid pair.
struct GraphInspectionMetricSummary {
    std::string metric_key;
    double minimum = 0;
    double average = 0;
    double maximum = 0;
};

struct GraphInspectionTimestampResult {
    double timestamp_ms = 0;
    std::vector<GraphInspectionLogSample> logs;
    // The log that the two neighbouring times below come from; none when no log was included.
    std::optional<std::string> navigation_log_id;
    std::optional<double> previous_valid_timestamp_ms;
    std::optional<double> next_valid_timestamp_ms;
    std::vector<GraphInspectionMetricSummary> summaries;
};

struct GraphInspectionResult {
    std::string contract_name{kGraphInspectionResultContractName};
    uint32_t contract_version = 1;
    uint64_t request_id = 0;
    uint64_t model_revision = 0;
    uint64_t selection_revision = 0;
    // Copied from the request's role scope, while the two revisions above come from the session.
    uint64_t fleet_role_revision = 0;
    std::vector<GraphInspectionTimestampResult> timestamps;
    diagnostics::SessionDiagnostics diagnostics;
};

// Prepared inputs of one log.
struct InspectionTrackPoint {
    // Milliseconds, strictly increasing within a segment, as position_at_time divides by the
    // difference of two neighbours.
    double time = 0;
    std::optional<double> latitude;
    std::optional<double> longitude;
    double x = 0;
    double y = 0;
};
using InspectionTrackSegment = std::vector<InspectionTrackPoint>;

// One metric of one log, already in display units and bearing reference, so lookups need no
// further conversion.
struct InspectionMetricSeries {
    std::vector<GraphPointSeries> segments;
    // First and last row times of each selected span, in ms. They can reach beyond the samples and
    // limit how far held_value_at_time carries a value.
    std::vector<std::pair<double, double>> time_ranges;
    bool circular = false;
    uint8_t digits = 0;
};

struct InspectionLogInputs {
    std::string log_id;
    std::vector<InspectionTrackSegment> track;
    // Ascending and at least 0.001 ms apart, merged from the metrics and the track.
    std::vector<double> valid_times;
    // Holds only metrics whose columns exist in the log; look keys up with find, since a requested
    // key may be missing.
    std::map<std::string, InspectionMetricSeries> metrics;
};

// Two keys are equal only if every member matches, as the comparison is defaulted. A new member
// therefore takes part by itself, but it must also be filled in inspection_cache_key.
struct GraphInspectionCacheKey {
    uint64_t model_revision = 0;
    uint64_t value_revision = 0;
    uint64_t derived_revision = 0;
    uint64_t selection_revision = 0;
    uint64_t fleet_role_revision = 0;
    double smoothing_seconds = 0;
    // Order counts in these lists: the same logs or metrics in another order give a different key
    // and a new preparation.
    std::vector<std::string> log_ids;
    std::vector<std::string> metric_keys;
    std::vector<std::pair<std::string, double>> display_scales;
    std::string speed_unit;
    std::string bearing_reference;
    friend bool operator==(const GraphInspectionCacheKey&, const GraphInspectionCacheKey&) = default;
};

// The one cache entry of the session; `preparations` counts every preparation so far.
struct GraphInspectionCache {
    GraphInspectionCacheKey key;
    std::vector<InspectionLogInputs> logs;
    uint64_t preparations = 0;
};

// Every check, in order; the validated metric keys, or the diagnostics.
Result<std::vector<std::string>, diagnostics::SessionDiagnostics> validate_graph_inspection_request(
    const GraphInspectionRequest& request);

// The session is not const because columns are hydrated and the cache entry may be replaced.
Result<GraphInspectionResult, diagnostics::SessionDiagnostics> inspect_graph_times(
    model::CoreSession& session, const GraphInspectionRequest& request);

// How many preparations the session's inspection cache has made (0 before the first).
uint64_t graph_inspection_preparation_count(const model::CoreSession& session);

// Lookups over prepared series, times in ms.
std::optional<double> interpolated_value_at_time(const std::vector<GraphPointSeries>& segments, bool circular,
                                                 double t);
// The last sample at or before t within the range that holds t, however old it is; none outside
// the ranges or before the first sample there.
std::optional<double> held_value_at_time(const std::vector<GraphPointSeries>& segments,
                                         const std::vector<std::pair<double, double>>& time_ranges, double t);
// The minimum, mean and maximum of one metric over the log samples of a time; none with fewer
// than two values. A 360-degree metric takes the circular mean and the ends of the smallest arc
// that holds its values (none when the values cancel out on the circle).
std::optional<GraphInspectionMetricSummary> inspection_metric_summary(const std::vector<GraphInspectionLogSample>& logs,
                                                                      std::size_t metric, bool circular);
// Interpolated inside one track segment; none in gaps and outside the track.
std::optional<GraphInspectionPosition> position_at_time(const std::vector<InspectionTrackSegment>& track, double t);

}  // namespace tillerwise::core::windows

namespace tillerwise::core {

template <>
struct json::RecordContract<windows::GraphInspectionRequest> {
    using R = windows::GraphInspectionRequest;
    static constexpr std::string_view name = "GraphInspectionRequest";
    // The quoted names are what appears in the JSON, so a struct member can be renamed freely but
    // a string cannot without breaking senders of requests.
    static constexpr auto fields = std::make_tuple(
        json::field("contractName", &R::contract_name), json::field("contractVersion", &R::contract_version),
        json::field("requestId", &R::request_id), json::field("timestampsMs", &R::timestamps_ms),
        json::field("metricKeys", &R::metric_keys),
        json::field("metricDisplayScales", &R::metric_display_scales).defaulted(),
        json::field("smoothing", &R::smoothing), json::field("speedUnit", &R::speed_unit),
        json::field("bearingReference", &R::bearing_reference), json::field("focusLogId", &R::focus_log_id).defaulted(),
        json::field("fleetRoleScope", &R::fleet_role_scope).defaulted(),
        json::field("videoLogIds", &R::video_log_ids).defaulted());
};
TW_JSON_CODECS_EXTERN(windows::GraphInspectionRequest, read_text);

template <>
struct json::RecordContract<windows::GraphInspectionMetricValue> {
    using R = windows::GraphInspectionMetricValue;
    static constexpr std::string_view name = "GraphInspectionMetricValue";
    // A new member of the struct reaches the JSON only once it is listed here.
    static constexpr auto fields = std::make_tuple(
        json::field("metricKey", &R::metric_key), json::field("value", &R::value),
        json::field("formattedValue", &R::formatted_value), json::field("label", &R::label),
        json::field("unit", &R::unit));
};

template <>
struct json::RecordContract<windows::GraphInspectionPosition> {
    using R = windows::GraphInspectionPosition;
    static constexpr std::string_view name = "GraphInspectionPosition";
    static constexpr auto fields =
        std::make_tuple(json::field("x", &R::x), json::field("y", &R::y), json::field("latitude", &R::latitude),
                        json::field("longitude", &R::longitude));
};

template <>
struct json::RecordContract<windows::GraphInspectionLogSample> {
    using R = windows::GraphInspectionLogSample;
    static constexpr std::string_view name = "GraphInspectionLogSample";
    static constexpr auto fields = std::make_tuple(json::field("logId", &R::log_id), json::field("values", &R::values),
                                                   json::field("position", &R::position));
};

template <>
struct json::RecordContract<windows::GraphInspectionMetricSummary> {
    using R = windows::GraphInspectionMetricSummary;
    static constexpr std::string_view name = "GraphInspectionMetricSummary";
    static constexpr auto fields =
        std::make_tuple(json::field("metricKey", &R::metric_key), json::field("minimum", &R::minimum),
                        json::field("average", &R::average), json::field("maximum", &R::maximum));
};

template <>
struct json::RecordContract<windows::GraphInspectionTimestampResult> {
    using R = windows::GraphInspectionTimestampResult;
    static constexpr std::string_view name = "GraphInspectionTimestampResult";
    static constexpr auto fields = std::make_tuple(
        json::field("timestampMs", &R::timestamp_ms), json::field("logs", &R::logs),
        json::field("navigationLogId", &R::navigation_log_id),
        json::field("previousValidTimestampMs", &R::previous_valid_timestamp_ms),
        json::field("nextValidTimestampMs", &R::next_valid_timestamp_ms), json::field("summaries", &R::summaries));
};

template <>
struct json::RecordContract<windows::GraphInspectionResult> {
    using R = windows::GraphInspectionResult;
    static constexpr std::string_view name = "GraphInspectionResult";
    // Nested records such as the timestamp results have their own tables above.
    static constexpr auto fields = std::make_tuple(
        json::field("contractName", &R::contract_name), json::field("contractVersion", &R::contract_version),
        json::field("requestId", &R::request_id), json::field("modelRevision", &R::model_revision),
        json::field("selectionRevision", &R::selection_revision),
        json::field("fleetRoleRevision", &R::fleet_role_revision), json::field("timestamps", &R::timestamps),
        json::field("diagnostics", &R::diagnostics));
};
TW_JSON_CODECS_EXTERN(windows::GraphInspectionResult, write_text);

}  // namespace tillerwise::core
