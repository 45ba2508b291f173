#pragma once
// Special moments: user-defined moments on one metric (a threshold crossing, or a quick travel
// from one value to another), normalised from the user's definitions, found in a resident
// log's columns and grouped by type and by wind dependency.

#include "analyses/maneuver_detection/detection_config.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/value.hpp"
#include "model/resident_log.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tillerwise::core::analyses {

struct SpecialMomentDefinition {
    std::string id;
    std::string kind;
    bool enabled = true;
    std::string metric_key;
    std::string metric_label;
    std::string unit_label;
    std::string compare_mode;
    std::string direction;
    std::string travel_direction;
    double threshold = 0;
    std::string threshold_display;
    std::optional<double> start_value;
    std::optional<double> end_value;
    std::string start_value_display;
    std::string end_value_display;
    std::optional<double> timeout_sec;
    double pre_sec = 10;
    double post_sec = 10;
    bool guard_enabled = false;
    double guard_before_sec = 10;
    double guard_after_sec = 10;
    std::string compare_key;
    std::string wind_dependency;
    std::string type;
    std::string label;
    std::string short_label;
    json::Value type_spec;
};

struct SpecialMomentsResult {
    std::vector<json::Value> events;                               // sorted by eventTs, then type
    std::vector<double> event_times;                               // each event's "eventTs", NaN for null
    std::vector<std::string> event_types;                          // each event's "type"
    std::map<std::string, std::vector<json::Value>> events_by_type;  // every enabled definition
    std::map<std::string, json::Value> type_specs;
    std::optional<json::Value> state;  // absent when no definition is enabled
    uint64_t configured_count = 0;
    uint64_t enabled_count = 0;
};

// The definitions that survive normalisation, in order, first of each id only.
std::vector<SpecialMomentDefinition> normalize_special_moment_definitions(
    const std::vector<SpecialMomentDefinitionConfig>& definitions);

// One "maneuver_special_moment_config" diagnostic per non-finite number of a definition.
diagnostics::SessionDiagnostics validate_special_moment_numbers(
    const std::vector<SpecialMomentDefinitionConfig>& definitions);

// Never fails: definitions that do not normalise are dropped, a missing column finds nothing.
SpecialMomentsResult compute_special_moments(const model::ResidentLeanLog& log, std::span<const double> ts,
                                             const std::vector<SpecialMomentDefinitionConfig>& definitions,
                                             double wind_deg);

}  // namespace tillerwise::core::analyses
