#pragma once
// The windward arrangement of a fleet: for every fleet windward visit, whether leg calculation
// assumes a single mark, a gate or a mark with an offset there, why, which boats took part and
// where each rounded; and the move of each boat's leg boundary to its crossing of a gate line.

#include "json/value.hpp"
#include "legs/gate_detection.hpp"
#include "legs/leg_source_record.hpp"
#include "model/core_session.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::legs {

// What the arrangement reads of the leg calculation request.
struct WindwardArrangementRequest {
    std::string offset_leg_mode{"auto"};
    double mark_search_window_ms = 120000.0;
    double wind_deg = 0.0;
    std::optional<GateOptions> gate_detection;
};

struct WindwardArrangementDecision {
    std::string id;
    std::string fleet_key;
    uint64_t visit_ordinal = 0;
    std::string arrangement;  // "single", "gate", "pending-offset" (later "offset")
    std::string source;
    std::vector<std::string> evidence;
    bool unresolved = false;
    bool geometry_unresolved = true;
    bool offset_applied = false;
    std::string boundary{"approximate-wind-axis-turn"};
    std::vector<std::string> log_ids;
    std::map<std::string, uint64_t> pivots;
    std::optional<json::Value> gate;
};

// The decision in its key order; "gate" left out when there is none.
json::Value serialize_windward_arrangement_decision(const WindwardArrangementDecision& decision);

// "auto", "on", "off" or "gate".
std::string resolve_offset_leg_mode(std::string_view text);
// "gate", "single" or "pending-offset".
std::string class_default_windward_arrangement(std::string_view class_name);
// min(markSearchWindowMs, 120000).
double visit_window_ms(double mark_search_window_ms);

// One object per run of equal leg_kind values: "kind", "startIndex", "endIndex", "legNo".
std::vector<json::Value> leg_kind_labels(const LegSourceRecord& record);
// Rows where an upwind run turns straight into a downwind run.
std::vector<uint64_t> windward_rounding_rows(const LegSourceRecord& record);
bool takes_part_in_windward_arrangement(const LegSourceRecord& record);

std::vector<WindwardArrangementDecision> decide_windward_arrangements(const std::vector<LegSourceRecord>& records,
                                                                      const WindwardArrangementRequest& request,
                                                                      const model::CoreSession* session);

void refine_windward_gate_crossings(std::vector<LegSourceRecord>& records,
                                    std::vector<WindwardArrangementDecision>& decisions,
                                    const WindwardArrangementRequest& request, const model::CoreSession* session);

}  // namespace tillerwise::core::legs
