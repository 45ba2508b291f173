// The maneuver selection reducer: every action over five listed rows of two logs, pruning,
// sorting, the draw mode, the change flag and the contract checks.

#include "windows/maneuvers_window/selection_reducer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace windows;
namespace {

using Ids = std::vector<std::string>;

// Passes hand-made states and actions to the selection reducer and compares the state, change flag
// and diagnostics it returns. Both helpers fill in valid contract fields, so a test changes only
// what it is about. The reducer first drops ids that are not among the listed rows, then applies
// the action and returns the ids sorted and without duplicates. If a contract does not match, none
// of this happens and the old state comes back.
ManeuverSelectionState state(Ids checked, Ids alternate = {}, std::string mode = "emphasize") {
    return {std::string(kManeuverSelectionStateContract), 1, std::move(checked), std::move(alternate), std::move(mode)};
}

// Five listed rows: L|1, L|2, M|3, L|4, M|5 (logs L and M).
ManeuverSelectionAction action(std::string id, std::string target = "") {
    ManeuverSelectionAction a;
    a.contract_name = std::string(kManeuverSelectionActionContract);
    a.contract_version = 1;
    a.action_id = std::move(id);
    a.target_event_id = std::move(target);
    // The two logs are interleaved, so list position, log membership and text order each give a
    // different result. "L|4" is listed after "M|3" but sorts before it.
    a.ordered_rows = {{"L|1", "L"}, {"L|2", "L"}, {"M|3", "M"}, {"L|4", "L"}, {"M|5", "M"}};
    return a;
}

TEST(ManeuverSelectionReducer, Actions) {
    struct Case {
        std::string action, target;
        Ids checked, expected;
    };
    // Above and below include the target row: `deselect_below` at "M|3" clears M|3, L|4 and M|5
    // and leaves L|1. A range action with an unlisted target changes nothing, but a toggle does
    // add one, because pruning has already run. An empty target is ignored. An unknown action
    // still prunes, so "X|0" disappears.
    const std::vector<Case> cases = {
        {"sync", "", {"M|3", "L|1", "gone|9"}, {"L|1", "M|3"}},
        {"select_all", "", {}, {"L|1", "L|2", "L|4", "M|3", "M|5"}},
        {"select_none", "", {"L|1"}, {}},
        {"select_invert", "", {"L|2", "M|5"}, {"L|1", "L|4", "M|3"}},
        {"select_above", "M|3", {"M|5"}, {"L|1", "L|2", "M|3", "M|5"}},
        {"deselect_below", "M|3", {"L|1", "M|3", "L|4", "M|5"}, {"L|1"}},
        {"select_below", "M|3", {}, {"L|4", "M|3", "M|5"}},
        {"deselect_above", "L|2", {"L|1", "L|2", "M|3"}, {"M|3"}},
        {"select_above", "X|0", {"L|1"}, {"L|1"}},
        {" select_log ", "L|4", {"M|5"}, {"L|1", "L|2", "L|4", "M|5"}},
        {"deselect_log", "M|3", {"L|1", "M|3", "M|5"}, {"L|1"}},
        {"toggle_selected", "L|2", {"L|1", "L|2"}, {"L|1"}},
        {"toggle_selected", "X|0", {}, {"X|0"}},
        {"toggle_selected", "", {"L|1"}, {"L|1"}},
        {"bogus", "L|1", {"L|1", "X|0"}, {"L|1"}},
    };
    for (const Case& c : cases) {
        const ManeuverSelectionResult r = reduce_maneuver_selection(state(c.checked), action(c.action, c.target));
        EXPECT_EQ(r.state.selected_event_ids, c.expected) << c.action << " " << c.target;
        // A diagnostic is expected for the unknown action alone; " select_log " passes because
        // action ids are trimmed.
        EXPECT_EQ(r.diagnostics.empty(), c.action != "bogus") << c.action;
    }
    const ManeuverSelectionResult bogus = reduce_maneuver_selection(state({}), action(" bogus "));
    ASSERT_EQ(bogus.diagnostics.size(), 1u);
    EXPECT_EQ(bogus.diagnostics[0].code, "maneuver_selection_action");
    EXPECT_EQ(bogus.diagnostics[0].message, "Unsupported maneuver selection action bogus");
}

TEST(ManeuverSelectionReducer, AlternateColourAndLogsWithEmptyIds) {
    ManeuverSelectionAction toggle = action("toggle_alternate_color", "L|4");
    // The toggle adds "L|4" to the alternate set and leaves the checked set alone. The unlisted
    // "X|0" is pruned from the alternate set as well.
    const ManeuverSelectionResult r = reduce_maneuver_selection(state({"L|1"}, {"M|5", "X|0"}), toggle);
    EXPECT_EQ(r.state.selected_event_ids, (Ids{"L|1"}));
    EXPECT_EQ(r.state.alternate_color_event_ids, (Ids{"L|4", "M|5"}));
    ManeuverSelectionAction log = action("select_log", "L|1");
    // A row with an empty event id still belongs to its log, so selecting the log checks it too,
    // and "" sorts first.
    log.ordered_rows.push_back({"", "L"});
    EXPECT_EQ(reduce_maneuver_selection(state({}), log).state.selected_event_ids, (Ids{"", "L|1", "L|2", "L|4"}));
    // Without listed rows both sets empty; a toggle then holds only its target.
    ManeuverSelectionAction none = action("toggle_selected", "L|1");
    none.ordered_rows.clear();
    const ManeuverSelectionResult emptied = reduce_maneuver_selection(state({"L|2"}, {"L|2"}), none);
    EXPECT_EQ(emptied.state.selected_event_ids, (Ids{"L|1"}));
    EXPECT_TRUE(emptied.state.alternate_color_event_ids.empty());
}

TEST(ManeuverSelectionReducer, ChangeFlagAndDrawMode) {
    ManeuverSelectionAction sync = action("sync");
    sync.ordered_rows = {{"a|1", "a"}, {"b|2", "b"}};
    // No id is added or removed; sorting alone counts as a change. Running the same action on the
    // result then reports none.
    const ManeuverSelectionResult first = reduce_maneuver_selection(state({"b|2", "a|1"}), sync);
    EXPECT_EQ(first.state.selected_event_ids, (Ids{"a|1", "b|2"}));
    EXPECT_TRUE(first.changed);
    EXPECT_FALSE(reduce_maneuver_selection(first.state, sync).changed);
    // Collapsing a repeated id is also a change.
    EXPECT_TRUE(reduce_maneuver_selection(state({"a|1", "a|1"}), sync).changed);

    // The draw mode is trimmed and lowercased, and "selected" is stored as "selected_only". Other
    // unknown spellings become "emphasize", and a mode already in stored form sets no change flag.
    const ManeuverSelectionResult selected = reduce_maneuver_selection(state({}, {}, "  SELECTED "), sync);
    EXPECT_EQ(selected.state.selected_draw_mode, "selected_only");
    EXPECT_TRUE(selected.changed);
    EXPECT_EQ(reduce_maneuver_selection(state({}, {}, "only_selected"), sync).state.selected_draw_mode, "emphasize");
    EXPECT_FALSE(reduce_maneuver_selection(state({}, {}, "selected_only"), sync).changed);
}

TEST(ManeuverSelectionReducer, OtherContractsComeBackUnchanged) {
    // The ids are unsorted and unlisted and the mode is not in stored form, so any normalising
    // before the contract check would show up in the comparison.
    ManeuverSelectionState newer = state({"z|9", "a|1"}, {}, "Selected");
    newer.contract_version = 2;
    const ManeuverSelectionResult r = reduce_maneuver_selection(newer, action("select_all"));
    EXPECT_EQ(r.state, newer);
    EXPECT_FALSE(r.changed);
    ASSERT_EQ(r.diagnostics.size(), 1u);
    EXPECT_EQ(r.diagnostics[0].code, "maneuver_selection_state_contract");
    EXPECT_EQ(r.diagnostics[0].message, "Maneuver selection state contract is not supported");
    ManeuverSelectionAction other = action("select_all");
    other.contract_name = "Other";
    // Both contracts are checked even when the first one fails, and the state's diagnostic comes
    // before the action's.
    const ManeuverSelectionResult both = reduce_maneuver_selection(newer, other);
    ASSERT_EQ(both.diagnostics.size(), 2u);
    EXPECT_EQ(both.diagnostics[1].code, "maneuver_selection_action_contract");
    EXPECT_EQ(both.state, newer);
}

}  // namespace
}  // namespace tillerwise::core::session
