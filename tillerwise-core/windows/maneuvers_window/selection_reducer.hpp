/*
 * Defines the records that go into and out of reduce_maneuver_selection, a function without stored
 * state: the caller keeps the state, sends it with one action, and replaces it by the state in the
 * result. The action brings the current rows along, because the reducer has no other knowledge of
 * what is listed. State and action must each carry their contract name and version 1, or the
 * reducer hands the state back untouched with diagnostics.
 */
#pragma once
// The maneuvers list's check-box selection: the checked and alternate-colour event ids and the
// draw mode, changed only by one action at a time over the rows that the list shows.

#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "windows/maneuvers_window/maneuvers_window.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

// State and action names are compared exactly, including case, by the reducer.
inline constexpr std::string_view kManeuverSelectionStateContract = "TillerwiseManeuverSelectionState";
inline constexpr std::string_view kManeuverSelectionActionContract = "TillerwiseManeuverSelectionAction";
inline constexpr std::string_view kManeuverSelectionResultContract = "TillerwiseManeuverSelectionResult";

// The id lists may arrive unsorted or with repeats; the reducer returns them sorted and unique.
// Name and version start empty and 0, so a default-built state is refused until both are set.
struct ManeuverSelectionState {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::vector<std::string> selected_event_ids;
    std::vector<std::string> alternate_color_event_ids;
    std::string selected_draw_mode = maneuvers_window::default_selected_draw_mode();
    friend bool operator==(const ManeuverSelectionState&, const ManeuverSelectionState&) = default;
};

// The position in the vector carries meaning: "above" and "below" actions follow it, so rows have
// to be sent in the order shown.
struct ManeuverSelectionOrderedRow {
    std::string event_id;
    std::string log_id;
    friend bool operator==(const ManeuverSelectionOrderedRow&, const ManeuverSelectionOrderedRow&) = default;
};

// One step to apply. The rows are needed for every action, since an empty row list prunes both id
// lists to nothing.
struct ManeuverSelectionAction {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::string action_id;
    // Read by the toggle, above, below and log actions; "select_all", "select_none",
    // "select_invert" and "sync" do not use it.
    std::string target_event_id;
    std::vector<ManeuverSelectionOrderedRow> ordered_rows;
    friend bool operator==(const ManeuverSelectionAction&, const ManeuverSelectionAction&) = default;
};

struct ManeuverSelectionResult {
    std::string contract_name{kManeuverSelectionResultContract};
    uint32_t contract_version = 1;
    // Set on failure too, so a caller can always store it.
    ManeuverSelectionState state;
    // True also when only sorting, pruning or mode normalisation altered the state.
    bool changed = false;
    diagnostics::SessionDiagnostics diagnostics;
};

// "emphasize" or "selected_only" ("selected" too), trimmed and in any ASCII case.
std::string normalize_selected_draw_mode(std::string_view mode);

// Pure: the new state with both sets pruned to the listed ids and sorted; never fails (contract
// mismatches and unknown actions come back as diagnostics).
ManeuverSelectionResult reduce_maneuver_selection(const ManeuverSelectionState& state,
                                                  const ManeuverSelectionAction& action);

}  // namespace tillerwise::core::windows

namespace tillerwise::core::json {

template <>
struct RecordContract<windows::ManeuverSelectionState> {
    using T = windows::ManeuverSelectionState;
    static constexpr std::string_view name = "ManeuverSelectionState";
    // Left-out id lists read as empty, and a left-out draw mode comes from the same function as
    // the member initialiser.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("selectedEventIds", &T::selected_event_ids).defaulted(),
        field("alternateColorEventIds", &T::alternate_color_event_ids).defaulted(),
        field("selectedDrawMode", &T::selected_draw_mode)
            .defaulted_by(&windows::maneuvers_window::default_selected_draw_mode));
};
// State and action are only read from JSON on their own; the state is written as part of the
// result.
TW_JSON_CODECS_EXTERN(windows::ManeuverSelectionState, read_text);

template <>
struct RecordContract<windows::ManeuverSelectionOrderedRow> {
    using T = windows::ManeuverSelectionOrderedRow;
    static constexpr std::string_view name = "ManeuverSelectionOrderedRow";
    static constexpr auto fields = std::make_tuple(field("eventId", &T::event_id), field("logId", &T::log_id));
};

// Target and rows may be absent from the JSON, but the action id carries no default mark.
template <>
struct RecordContract<windows::ManeuverSelectionAction> {
    using T = windows::ManeuverSelectionAction;
    static constexpr std::string_view name = "ManeuverSelectionAction";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("actionId", &T::action_id), field("targetEventId", &T::target_event_id).defaulted(),
        field("orderedRows", &T::ordered_rows).defaulted());
};
TW_JSON_CODECS_EXTERN(windows::ManeuverSelectionAction, read_text);

template <>
struct RecordContract<windows::ManeuverSelectionResult> {
    using T = windows::ManeuverSelectionResult;
    static constexpr std::string_view name = "ManeuverSelectionResult";
    static constexpr auto fields =
        std::make_tuple(field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
                        field("state", &T::state), field("changed", &T::changed),
                        field("diagnostics", &T::diagnostics));
};
// The result is only written, never read back.
TW_JSON_CODECS_EXTERN(windows::ManeuverSelectionResult, write_text);

}  // namespace tillerwise::core::json
