#pragma once
// Gate detection: rounding apices of the boats at leg boundaries (downwind into upwind for
// leeward gates, upwind into downwind for windward gates), their clustering in time by race,
// and the decision whether a cluster is a gate with its two marks, span, bias and confidence.

#include "json/record.hpp"
#include "json/value.hpp"
#include "legs/leg_source_record.hpp"
#include "model/resident_log.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::legs {

struct GateOptions {
    std::optional<double> pre_window_ms;
    std::optional<double> post_window_ms;
    std::optional<double> cluster_window_ms;
    std::optional<double> min_turn_deg;
    std::optional<double> min_vector_distance_m;
    std::optional<double> default_boat_length_m;
    std::optional<double> min_gate_spacing_m;
    std::map<std::string, json::Value> metadata_by_log;  // carried, not read
};

// A set option (present, finite, not zero) raised to `floor`, else `fallback`.
double gate_option_or(const std::optional<double>& value, double floor, double fallback);

// Metadata readers that accept any JSON value (null for a missing key).
std::string gate_text(const json::Value* value);
std::optional<double> gate_number(const json::Value* value);
uint64_t gate_index(const json::Value& object, std::string_view key, std::string_view alternative);
std::string gate_leg_kind(const json::Value& leg);
std::string gate_race_key_of(const json::Value& metadata);
double gate_boat_length_of(const json::Value& metadata, double default_boat_length_m);

struct ResidentGateTrack {
    std::vector<json::Value> legs;  // objects with "kind", "startIndex"/"startIdx", "endIndex"/"endIdx", "legNo"
    json::Value metadata = json::Value::object();
    std::string log_id;
    uint64_t row_count = 0;
    std::map<std::string, const model::ResidentMetricColumn*> columns;  // "ts", "x", "y", "lat", "lon"
};

struct WindwardGateTrack {
    std::vector<json::Value> legs;
    json::Value metadata = json::Value::object();
    const LegSourceRecord* record = nullptr;
    const model::ResidentMetricColumn* lat = nullptr;  // only together with lon
    const model::ResidentMetricColumn* lon = nullptr;
};

struct RoundingApex {
    std::string log_id;
    std::string team_name;
    std::string group_key;
    json::Value boat_number;
    json::Value lat;
    json::Value lon;
    json::Value prev_leg_no;
    json::Value next_leg_no;
    uint64_t apex_row = 0;
    double apex_ts = 0.0;
    double x = 0.0;
    double y = 0.0;
    double up = 0.0;
    double cross_right = 0.0;
    double turn = 0.0;  // degrees, counter-clockwise positive
    double boat_length = 0.0;
};

struct GateDetectionResult {
    std::vector<json::Value> gates;
    json::Value diagnostics = json::Value::object();
};

struct GateBias {
    std::optional<double> angle_deg;
    double meters = 0.0;
    std::string favored_side;  // "starboard" or "port"
};

// up = x sin w + y cos w, crossRight = x cos w - y sin w, w reduced to [0, 360).
struct WindFrame {
    double sin_w = 0.0;
    double cos_w = 1.0;
    explicit WindFrame(double wind_deg);
    double up(double x, double y) const { return x * sin_w + y * cos_w; }
    double cross_right(double x, double y) const { return x * cos_w - y * sin_w; }
};

GateBias gate_bias(double port_x, double port_y, double starboard_x, double starboard_y, double wind_deg);
RoundingApex select_mark_apex(std::vector<RoundingApex> group, bool outward_right);
std::optional<json::Value> finalize_gate(const std::string& group_key, const std::vector<RoundingApex>& cluster,
                                         double wind_deg, const GateOptions& options, bool windward);
GateDetectionResult cluster_gate_apices(std::vector<RoundingApex> apices, const GateOptions& options,
                                        double wind_deg, bool windward);

std::vector<RoundingApex> leeward_rounding_apices(const std::vector<ResidentGateTrack>& tracks,
                                                  const GateOptions& options, double wind_deg);
std::vector<RoundingApex> windward_rounding_apices(const std::vector<WindwardGateTrack>& tracks,
                                                   const GateOptions& options, double wind_deg);

GateDetectionResult detect_leeward_gates(const std::vector<ResidentGateTrack>& tracks, const GateOptions& options,
                                         double wind_deg);
GateDetectionResult detect_windward_gates(const std::vector<WindwardGateTrack>& tracks, const GateOptions& options,
                                          double wind_deg);

// A reviewed gate: marks A and B ({"x", "y"} numbers) and one boat's assignment ("gateMember"
// "a" names mark A) as a gate object; nothing for unusable marks or marks under 1 m apart.
std::optional<json::Value> gate_geometry_from_assignments(std::string event_id, std::string race_key,
                                                          json::Value mark_a, json::Value mark_b,
                                                          json::Value assignment, bool windward, double cluster_ts,
                                                          double wind_deg);

}  // namespace tillerwise::core::legs

namespace tillerwise::core::json {

template <>
struct RecordContract<legs::GateOptions> {
    using T = legs::GateOptions;
    static constexpr std::string_view name = "GateOptions";
    static constexpr auto fields = std::make_tuple(
        field("preWindowMs", &T::pre_window_ms).defaulted(), field("postWindowMs", &T::post_window_ms).defaulted(),
        field("clusterWindowMs", &T::cluster_window_ms).defaulted(), field("minTurnDeg", &T::min_turn_deg).defaulted(),
        field("minVectorDistanceM", &T::min_vector_distance_m).defaulted(),
        field("defaultBoatLengthM", &T::default_boat_length_m).defaulted(),
        field("minGateSpacingM", &T::min_gate_spacing_m).defaulted(),
        field("metadataByLog", &T::metadata_by_log).defaulted());
};
TW_JSON_CODECS_EXTERN(legs::GateOptions, read_text);

}  // namespace tillerwise::core::json
