// The phone two-view commands: split, panes, focus, ratios, the viewport presentation and the
// view chooser's draft.

#include "host_application_fixture.hpp"

#include <gtest/gtest.h>

namespace tillerwise::host::host_application {
namespace {

using namespace testing;

// run() reports a refusal as text starting with "error: ", while a transition is a JSON document.
// Searching backwards from position 0 looks at the start only, so the same words inside a
// transition do not count.
bool ok(const std::string& transition) { return transition.rfind("error: ", 0) != 0; }

TEST(HostPhoneTest, SplitPanesAndFocus) {
    HostApplication app = load();
    // A reference into the application, not a copy: after the loop it shows the state the commands
    // left behind.
    const PhoneTwoViewState& phone = app.snapshot().workspace.phone_two_view;
    struct Case {
        std::string type, body, changed, effects;
    };
    // The cases are one script run on a single application, so their order matters. Panes go from
    // track, table to graph, table, then graph, xy, and after the swap xy, graph. Refused commands
    // in between must leave that state alone, and a command that changes nothing answers with
    // empty lists. Replacing the focused pane also emits a focus effect; replacing the other one
    // emits just the refresh and the save.
    const std::vector<Case> cases = {
        {"enter-phone-split", R"("firstSurfaceId":"track","secondSurfaceId":"table")", "[]", "[]"},
        {"enter-phone-split", R"("firstSurfaceId":"time","secondSurfaceId":"table")", "",
         "error: unknown workspace surface time"},
        {"enter-phone-split", R"("firstSurfaceId":"track","secondSurfaceId":"media_manager")", "",
         "error: media_manager is not a phone analysis pane"},
        {"enter-phone-split", R"("firstSurfaceId":"graph","secondSurfaceId":"graph")", "",
         "error: phone split panes must be distinct"},
        {"replace-phone-pane", R"("paneIndex":2,"surfaceId":"graph")", "", "error: phone split is not active"},
        {"replace-phone-pane", R"("paneIndex":0,"surfaceId":"table")", "", "error: phone split panes must be distinct"},
        {"replace-phone-pane", R"("paneIndex":1,"surfaceId":"table")", "[]", "[]"},
        {"replace-phone-pane", R"("paneIndex":0,"surfaceId":"graph")", R"(["track","graph"])",
         R"([{"type":"surface-focus","surfaceId":"graph"},{"type":"refresh-surface","surfaceId":"graph"},{"type":"persist-snapshot"}])"},
        {"replace-phone-pane", R"("paneIndex":1,"surfaceId":"xy")", R"(["table","xy"])",
         R"([{"type":"refresh-surface","surfaceId":"xy"},{"type":"persist-snapshot"}])"},
        {"swap-phone-panes", "", R"(["xy","graph"])", R"([{"type":"persist-snapshot"}])"},
        {"focus-phone-pane", R"("surfaceId":"track")", "", "error: phone pane is not visible"},
        {"focus-phone-pane", R"("surfaceId":"xy")", "[]",
         R"([{"type":"surface-focus","surfaceId":"xy"},{"type":"persist-snapshot"}])"},
        {"focus-phone-pane", R"("surfaceId":"xy")", "[]", "[]"},
        {"leave-phone-split", R"("focusedSurfaceId":"race")", R"(["xy","graph"])",
         R"([{"type":"surface-focus","surfaceId":"race"},{"type":"persist-snapshot"}])"},
        {"leave-phone-split", R"("focusedSurfaceId":"race")", "[]", "[]"},
        {"swap-phone-panes", "", "", "error: phone split is not active"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + " " + c.body);
        const std::string t = run(app, c.type, c.body);
        // For a refusal the effects member holds the error text and the changed member is unused.
        // A command refused unexpectedly fails here too, since its error is not the expected
        // array.
        if (!ok(t)) {
            EXPECT_EQ(t, c.effects);
            continue;
        }
        EXPECT_EQ(changed_of(t), c.changed);
        EXPECT_EQ(effects_of(t), c.effects);
    }
    // Leaving the split keeps both panes and the ratios; just the mode and the focus change.
    EXPECT_EQ(phone, (PhoneTwoViewState{"single", {"xy", "graph"}, "race", 0.5, 0.5}));
}

TEST(HostPhoneTest, SplitRatiosAndViewport) {
    HostApplication app = load();
    const PhoneTwoViewState& phone = app.snapshot().workspace.phone_two_view;
    // Values near a third snap to it exactly: 0.355 is about 0.022 away and becomes 1/3, and 0.65
    // becomes 2/3. 0.42 and 0.6 are too far off and stay. 0.95 and 0 are clamped to 0.7 and 0.3,
    // which are about 0.033 from a third and do not snap.
    for (auto [ratio, stored] : {std::pair{"0.355", 1.0 / 3}, std::pair{"0.42", 0.42}, std::pair{"0.6", 0.6},
                                 std::pair{"0.65", 2.0 / 3}, std::pair{"0.95", 0.7}, std::pair{"0", 0.3}}) {
        SCOPED_TRACE(ratio);
        ASSERT_TRUE(ok(run(app, "commit-phone-split-ratio", std::string(R"("profile":"phone-portrait","ratio":)") + ratio)));
        EXPECT_EQ(phone.portrait_ratio, stored);
        EXPECT_EQ(phone.landscape_ratio, 0.5);
    }
    // The loop ended with 0.3 stored, so committing 0.3 again changes nothing and asks for no
    // save.
    EXPECT_EQ(effects_of(run(app, "commit-phone-split-ratio", R"("profile":"phone-portrait","ratio":0.3)")), "[]");
    EXPECT_EQ(run(app, "commit-phone-split-ratio", R"("profile":"tablet-portrait","ratio":0.5)"),
              "error: phone split ratio profile is invalid");

    // Stays empty until a viewport has been reported; the ratio commits above do not create it.
    const std::optional<PhoneTwoViewPresentation>& presentation = app.runtime_state().phone_two_view_presentation;
    EXPECT_FALSE(presentation);
    struct Case {
        double extent;
        PhoneTwoViewPresentation expected;
    };
    // The committed ratio is 0.3 throughout. At 600 it is used as is. At 300 it would leave a pane
    // of 90, so it is raised to 0.4, which gives 120, with 0.6 as the mirrored upper bound. At 200
    // and 0 the split falls back to halves and the flag is set.
    for (const Case& c : {Case{200, {"phone-portrait", 200, 0.5, 0.5, 0.5, true}},
                          Case{0, {"phone-portrait", 0, 0.5, 0.5, 0.5, true}},
                          Case{600, {"phone-portrait", 600, 0.3, 0.3, 0.7, false}},
                          Case{300, {"phone-portrait", 300, 0.4, 0.4, 0.6, false}}}) {
        SCOPED_TRACE(c.extent);
        // std::to_string writes the extent with six decimals, for example 200.000000, which is
        // still a valid JSON number.
        ASSERT_TRUE(ok(run(app, "set-phone-split-viewport",
                           R"("profile":"phone-portrait","usableExtent":)" + std::to_string(c.extent))));
        EXPECT_EQ(presentation, c.expected);
    }
    // A committed ratio recomputes the presentation.
    ASSERT_TRUE(ok(run(app, "commit-phone-split-ratio", R"("profile":"phone-portrait","ratio":0.5)")));
    // The last extent was 300, where 0.5 lies between 0.4 and 0.6, so the new ratio applies
    // without another viewport command.
    EXPECT_EQ(presentation->effective_ratio, 0.5);
    // A negative extent is refused, whereas zero was accepted above.
    EXPECT_EQ(run(app, "set-phone-split-viewport", R"("profile":"phone-portrait","usableExtent":-1)"),
              "error: phone split viewport is invalid");
}

TEST(HostPhoneTest, ViewChooserDraft) {
    HostApplication app = load();
    const std::optional<PhoneViewsDraftState>& draft = app.runtime_state().phone_views_draft;
    auto draft_step = [&](std::string_view body) { return run(app, "phone-views-draft", body); };

    EXPECT_EQ(draft_step(R"("action":"mode","mode":"two")"), "error: chooser is not open");
    EXPECT_EQ(draft_step(R"("action":"begin")"), "error: current window is required");
    EXPECT_EQ(draft_step(R"("action":"open")"), "error: invalid chooser action");
    const std::string begun = draft_step(R"("action":"begin","surfaceId":"graph")");
    EXPECT_EQ(effects_of(begun), "[]");
    // The draft takes its mode and its pair from the current layout, the default split of track
    // and table. The surface passed to "begin" becomes the single selection.
    EXPECT_EQ(draft, (PhoneViewsDraftState{"two", "graph", {"track", "table"}}));
    // With two windows already chosen, a third pushes out the earliest one: track goes, table and
    // xy remain. Selecting a chosen window again, as in the next step, removes it.
    ASSERT_TRUE(ok(draft_step(R"("action":"select","surfaceId":"xy")")));
    EXPECT_EQ(draft->two_selection, (std::vector<std::string>{"table", "xy"}));
    ASSERT_TRUE(ok(draft_step(R"("action":"select","surfaceId":"table")")));
    EXPECT_EQ(draft->two_selection, (std::vector<std::string>{"xy"}));
    EXPECT_EQ(draft_step(R"("action":"commit")"), "error: choose exactly two windows");
    // A refused commit leaves the draft open, so the selection can be completed and committed
    // afterwards.
    EXPECT_TRUE(draft);
    ASSERT_TRUE(ok(draft_step(R"("action":"select","surfaceId":"graph")")));

    // The commit answers the split's effects, then the focus's: the single selection is a pane.
    const std::string committed = draft_step(R"("action":"commit")");
    EXPECT_EQ(changed_of(committed), R"(["xy","graph"])");
    // Two sets of effects are joined in order, which is why the save appears twice. Entering the
    // split focuses its first pane xy, then the focus moves to graph, the surface given to
    // "begin".
    EXPECT_EQ(effects_of(committed),
              R"([{"type":"surface-focus","surfaceId":"xy"},{"type":"refresh-surface","surfaceId":"graph"},{"type":"persist-snapshot"},{"type":"surface-focus","surfaceId":"graph"},{"type":"persist-snapshot"}])");
    EXPECT_FALSE(draft);
    EXPECT_EQ(app.snapshot().workspace.phone_two_view.focused_pane, "graph");
    EXPECT_NE(committed.find(R"("phoneViewsDraft":null)"), std::string::npos);

    // A single-view draft's select is the leave of the split.
    ASSERT_TRUE(ok(draft_step(R"("action":"begin","surfaceId":"graph")")));
    ASSERT_TRUE(ok(draft_step(R"("action":"mode","mode":"single")")));
    EXPECT_EQ(draft_step(R"("action":"mode","mode":"three")"), "error: invalid draft mode");
    // The refused mode "three" left the draft open in single mode. Selecting here finishes at
    // once, without a commit, and closes the draft.
    const std::string selected = draft_step(R"("action":"select","surfaceId":"race")");
    EXPECT_EQ(effects_of(selected), R"([{"type":"surface-focus","surfaceId":"race"},{"type":"persist-snapshot"}])");
    EXPECT_FALSE(draft);
    EXPECT_EQ(app.snapshot().workspace.phone_two_view.mode, "single");
    // Cancelling succeeds with no draft open, unlike the "mode" action at the start of the test.
    ASSERT_TRUE(ok(draft_step(R"("action":"cancel")")));
}

}  // namespace
}  // namespace tillerwise::host::host_application
