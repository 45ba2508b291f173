// The maneuver selection reducer.

#include "windows/maneuvers_window/selection_reducer.hpp"

#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <optional>
#include <set>

namespace tillerwise::core::windows {

using namespace diagnostics;

// Compares after trimming and lower-casing, so " Selected " gives "selected_only". Empty or
// unknown text falls back to "emphasize" without a diagnostic.
std::string normalize_selected_draw_mode(std::string_view mode) {
    const std::string m = text::trimmed_lower_ascii(mode);
    return m == "selected_only" || m == "selected" ? "selected_only" : "emphasize";
}

// Works in four steps: check both contracts, prune the stored ids to the listed rows, apply one
// action to the sets, then rebuild the state from them. The inputs are never modified.
ManeuverSelectionResult reduce_maneuver_selection(const ManeuverSelectionState& state,
                                                  const ManeuverSelectionAction& action) {
    ManeuverSelectionResult result;
    // Both contracts are tested before returning, so a call with two mismatches reports both.
    const bool state_ok = state.contract_name == kManeuverSelectionStateContract && state.contract_version == 1;
    const bool action_ok = action.contract_name == kManeuverSelectionActionContract && action.contract_version == 1;
    if (!state_ok) {
        result.diagnostics.push_back(SessionDiagnostic::error("maneuver_selection_state_contract",
                                                              "Maneuver selection state contract is not supported"));
    }
    if (!action_ok) {
        result.diagnostics.push_back(SessionDiagnostic::error("maneuver_selection_action_contract",
                                                              "Maneuver selection action contract is not supported"));
    }
    if (!result.diagnostics.empty()) {
        // The state goes back exactly as it came, neither pruned nor sorted, and changed stays
        // false.
        result.state = state;
        return result;
    }

    // Holds views into the action's rows, valid because the action outlives the call. Keeps list
    // order and repeated ids; rows with an empty id are left out.
    std::vector<std::string_view> listed;
    for (const ManeuverSelectionOrderedRow& row : action.ordered_rows) {
        if (!row.event_id.empty()) listed.push_back(row.event_id);
    }
    const std::set<std::string_view> visible(listed.begin(), listed.end());
    // The transparent std::less lets these sets be searched with a string_view without building a
    // string.
    std::set<std::string, std::less<>> checked, alternate;
    // Pruning comes before the action, so even "sync" drops ids whose rows are gone.
    for (const std::string& id : state.selected_event_ids) {
        if (visible.count(id) != 0) checked.insert(id);
    }
    for (const std::string& id : state.alternate_color_event_ids) {
        if (visible.count(id) != 0) alternate.insert(id);
    }

    const std::string& target = action.target_event_id;
    // Position of the first match in listed. It stays empty for an empty target, since listed
    // holds no empty ids.
    std::optional<std::size_t> target_index;
    for (std::size_t i = 0; i < listed.size() && !target_index; ++i) {
        if (listed[i] == target) target_index = i;
    }
    std::string_view target_log;
    for (const ManeuverSelectionOrderedRow& row : action.ordered_rows) {
        if (row.event_id == target) {
            target_log = row.log_id;
            break;
        }
    }

    // Trimmed but not lower-cased: "Select_All" is an unsupported action.
    const std::string_view id = text::trim_unicode_whitespace(action.action_id);
    auto apply = [&](std::string_view event_id, bool add) {
        if (add) {
            checked.emplace(event_id);
        } else {
            // Finds first and erases by iterator, because erasing directly by string_view is not
            // available before C++23.
            if (auto it = checked.find(event_id); it != checked.end()) checked.erase(it);
        }
    };
    auto toggle = [&](std::set<std::string, std::less<>>& set) {
        if (target.empty()) return;
        // erase returns how many ids it removed, so 0 means that the id was absent and is now
        // added.
        if (set.erase(target) == 0) set.insert(target);
    };
    if (id == "select_all") {
        for (std::string_view e : listed) checked.emplace(e);
    } else if (id == "select_none") {
        checked.clear();
    } else if (id == "select_invert") {
        // Built apart from checked, so every test sees the old selection. Flipping in place would
        // flip a repeated id twice and leave it as it was.
        std::set<std::string, std::less<>> inverted;
        for (std::string_view e : listed) {
            if (checked.count(e) == 0) inverted.emplace(e);
        }
        checked = std::move(inverted);
    } else if (id == "select_above" || id == "deselect_above" || id == "select_below" || id == "deselect_below") {
        // A target that is not listed leaves the selection alone and gives no diagnostic.
        if (target_index) {
            const bool above = id.ends_with("_above");
            // Half-open range that includes the target both ways. With five rows and target index
            // 2, "above" covers 0 to 2 and "below" covers 2 to 4.
            const std::size_t from = above ? 0 : *target_index;
            const std::size_t to = above ? *target_index + 1 : listed.size();
            for (std::size_t i = from; i < to; ++i) apply(listed[i], id.starts_with("select_"));
        }
    } else if (id == "select_log" || id == "deselect_log") {
        // An empty log id selects nothing, so rows without a log are not treated as one log.
        if (!target_log.empty()) {
            for (const ManeuverSelectionOrderedRow& row : action.ordered_rows) {
                if (row.log_id == target_log) apply(row.event_id, id == "select_log");
            }
        }
    } else if (id == "toggle_selected") {
        toggle(checked);
    } else if (id == "toggle_alternate_color") {
        toggle(alternate);
    } else if (id != "sync") {
        result.diagnostics.push_back(SessionDiagnostic::error_owned(
            "maneuver_selection_action", "Unsupported maneuver selection action " + std::string(id)));
    }

    result.state.contract_name = std::string(kManeuverSelectionStateContract);
    result.state.contract_version = 1;
    // A set iterates in ascending order without repeats, so equal selections give equal lists.
    result.state.selected_event_ids.assign(checked.begin(), checked.end());
    result.state.alternate_color_event_ids.assign(alternate.begin(), alternate.end());
    result.state.selected_draw_mode = normalize_selected_draw_mode(state.selected_draw_mode);
    // Compares with the raw input, so tidying alone counts: stored ids b, a come back as a, b with
    // changed true, even for "sync".
    result.changed = !(state.selected_event_ids == result.state.selected_event_ids &&
                       state.alternate_color_event_ids == result.state.alternate_color_event_ids &&
                       state.selected_draw_mode == result.state.selected_draw_mode);
    return result;
}

}  // namespace tillerwise::core::windows

// The compiled codecs of the records of selection_reducer.hpp.
namespace tillerwise::core::json {
// The operations have to match the TW_JSON_CODECS_EXTERN lines in the header.
TW_JSON_CODECS(windows::ManeuverSelectionState, read_text);
TW_JSON_CODECS(windows::ManeuverSelectionAction, read_text);
TW_JSON_CODECS(windows::ManeuverSelectionResult, write_text);
}  // namespace tillerwise::core::json
