#pragma once
// Mark roundings: the events found in every log of an evaluation, the row windows around them
// in three modes, the fleet's overall rounding positions and the gate candidates behind them.

#include "selection/filter_state.hpp"
#include "selection/log_entry.hpp"
#include "selection/predicates.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::selection {

struct SelectionRoundingEvent {
    std::string race_id;
    std::vector<double> offset_legs;
    std::string kind;  // "windward" or "leeward"
    std::string key;   // race id | from > to | kind
    uint64_t log_key = 0;
    uint64_t change_row = 0;
    uint64_t next_leg_row = 0;
    double from_leg = 0;
    double to_leg = 0;
    friend bool operator==(const SelectionRoundingEvent&, const SelectionRoundingEvent&) = default;
};

struct RoundingWindowsResult {
    std::vector<model::SelectionRoundingCutPosition> cut_positions;
    std::map<uint64_t, Intervals> windows_by_log;
};

struct OverallRoundingCandidate {
    const SelectionRoundingEvent* event = nullptr;
    double up = 0;
    double ts = 0;
    std::string log_id;
};

// Leg value -> lower-cased label (the later of equal values wins).
using LegTypeLabelMap = std::map<std::string, std::string>;
LegTypeLabelMap leg_type_label_map(const std::vector<model::SelectionLegTypeLabel>& labels);

// "upwind", "downwind", "offset" or none.
std::optional<std::string_view> leg_kind_of(const model::SelectionRequestLog& request_log, const ResidentLeanLog& log,
                                            uint64_t row, double leg, const LegTypeLabelMap& labels);
bool rounding_event_matches_ref(const SelectionRoundingEvent& event, const model::SelectionRoundingEventRef& ref);

// The roundings of every log in evaluation order, narrowed to the exact event when the
// request names one and `roundings` is "only".
std::vector<SelectionRoundingEvent> find_rounding_events(const model::SelectionRequest& request,
                                                         const SelectionFilterState& state,
                                                         const SelectionLogEntries& entries);

std::optional<OverallRoundingCandidate> gate_rounding_candidate(const SelectionRoundingEvent& event,
                                                                const SelectionLogEntries& entries,
                                                                const model::SelectionRequest& request);
bool race_id_matches(const std::optional<std::string>& first, const std::optional<std::string>& second,
                     std::string_view race_id);

RoundingWindowsResult rounding_windows(const model::SelectionRequest& request, const SelectionFilterState& state,
                                       const SelectionLogEntries& entries);

}  // namespace tillerwise::core::selection
