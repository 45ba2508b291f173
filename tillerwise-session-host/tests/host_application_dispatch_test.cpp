// Host commands through dispatch_json: the transition as written, the effects of the
// workspace and phone commands in order, the fleet-role follow-up, and the frame geometry.

#include "host_application_fixture.hpp"

#include "host_application/host_limits.hpp"

#include <gtest/gtest.h>

namespace tillerwise::host::host_application {
namespace {

using namespace testing;

// One command of a scripted sequence and what its transition must carry: the changed surface
// ids and the effects as written, or "error: <message>" in `effects`.
struct Step {
    // The type and the body go to run separately: the body holds the command's further members
    // without the outer braces and is empty for a command that has none.
    std::string type;
    std::string body;
    // Left empty for a refused step, where it is not compared. Should such a step succeed after
    // all, the empty text differs from even an empty list, "[]", and the step fails.
    std::string changed;
    std::string effects;
};

// Runs the steps on one application, so each step sees what the earlier ones left behind. Moving
// or removing a step can change what later steps must expect.
void play(HostApplication& app, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        // Names the command in a failure message, since the checks below are the same lines for
        // each step.
        SCOPED_TRACE(s.type + " " + s.body);
        const std::string t = run(app, s.type, s.body);
        // With position 0, rfind looks at the start of the text only, so this is a prefix test. An
        // unexpected refusal also lands here and fails, because its message is not the expected
        // effects list.
        if (t.rfind("error: ", 0) == 0) {
            EXPECT_EQ(t, s.effects);
            continue;
        }
        EXPECT_EQ(changed_of(t), s.changed);
        EXPECT_EQ(effects_of(t), s.effects);
    }
}

// The effect that tells the receiver to store the snapshot; a step that expects "[]" also states
// that nothing needs storing.
constexpr std::string_view kPersist = R"({"type":"persist-snapshot"})";

std::string persist_only() { return "[" + std::string(kPersist) + "]"; }

TEST(HostDispatchTest, TransitionIsWrittenInContractOrder) {
    HostApplication app = load();
    const std::string t = run(app, "set-visible", R"("surfaceId":"xy","visible":true)");
    // Both texts are read after the command, so the transition must carry the new state exactly as
    // the two getters write it.
    const std::string state = *app.snapshot_json();
    const std::string runtime = *app.runtime_state_json();
    EXPECT_EQ(t, R"({"contractName":"TillerwiseHostTransition","contractVersion":4,"state":)" + state +
                     R"(,"runtimeState":)" + runtime +
                     R"(,"changedSurfaceIds":["xy"],"effects":[{"type":"surface-visibility","surfaceId":"xy","visible":true},{"type":"surface-focus","surfaceId":"xy"},{"type":"refresh-surface","surfaceId":"xy"},{"type":"persist-snapshot"}]})");
    // Shown surfaces come to the front.
    EXPECT_EQ(app.snapshot().workspace.profiles.at("tablet-landscape").panels.at("xy").z_index, 26u);
    // A command that changes nothing still answers the whole state.
    const std::string again = run(app, "focus", R"("surfaceId":"xy")");
    // Reuses the state texts from before this command, which proves that focusing the surface
    // already in front changes nothing and asks for no save.
    EXPECT_EQ(again, R"({"contractName":"TillerwiseHostTransition","contractVersion":4,"state":)" + state +
                         R"(,"runtimeState":)" + runtime + R"(,"changedSurfaceIds":[],"effects":[]})");
}

TEST(HostDispatchTest, EnvelopeRefusals) {
    HostApplication app = load();
    const std::string before = *app.snapshot_json();
    // The name is right and the version is old; the next command has it the other way round.
    // Either mismatch alone is refused, with the same message.
    auto old = app.dispatch_json(R"({"contractName":"TillerwiseHostCommand","contractVersion":3,"type":"reset-profile"})");
    EXPECT_EQ(old.error(), "host command contract is incompatible");
    auto other = app.dispatch_json(R"({"contractName":"Other","contractVersion":4,"type":"reset-profile"})");
    EXPECT_EQ(other.error(), "host command contract is incompatible");
    EXPECT_EQ(app.dispatch_json("{").error(), "host command is invalid: EOF while parsing an object at line 1 column 1");
    EXPECT_EQ(run(app, "set-visible", R"("surfaceId":"xy")"), "error: host command is invalid: missing field `visible`");
    // One byte over the limit of 32 MiB. Blank text would not parse either, so the message shows
    // that the size is checked before parsing.
    EXPECT_EQ(app.dispatch_json(std::string(kMaxCommandTextBytes + 1, ' ')).error(),
              "host command is invalid: the text is larger than 33554432 bytes");
    EXPECT_EQ(run(app, "commit-feature-settings", R"("featureId":"track","settingsContractVersion":1,"value":{})"),
              "error: host command is invalid: missing field `settingsContractName`");
    // Compared after the whole series, so none of the refused commands may have left a trace in
    // the snapshot.
    EXPECT_EQ(*app.snapshot_json(), before);
}

TEST(HostDispatchTest, SurfaceCommands) {
    HostApplication app = load();
    // An inner member value shared by several commands; the steps close the surrounding text
    // themselves.
    const std::string frame = R"({"x":0.3,"y":0.2,"width":0.4,"height":0.4})";
    // Changed ids and effects are independent. A move without commit reports the surface but has
    // no effects, so nothing is stored while a drag is going on. The track move with commit true
    // changes no surface and still asks for the save. Fitting table on screen reports mode and
    // focus, although table was brought to the front one step earlier. Collapsing the dock twice,
    // or activating the profile already in use, gives nothing the second time.
    play(app, {
        {"set-mode", R"("surfaceId":"time","mode":"floating")", "", "error: unknown workspace surface time"},
        {"set-mode", R"("surfaceId":"polar","mode":"background")", "",
         "error: workspace mode background is not allowed for polar"},
        {"set-visible", R"("surfaceId":"track","visible":true)", "[]", "[]"},
        {"set-mode", R"("surfaceId":"graph","mode":"maximized")", R"(["graph"])",
         R"([{"type":"surface-mode","surfaceId":"graph","mode":"maximized"},{"type":"persist-snapshot"}])"},
        // A maximized surface moves without touching the frame it returns to.
        {"move", R"("surfaceId":"graph","frame":)" + frame, R"(["graph"])", "[]"},
        {"set-mode", R"("surfaceId":"graph","mode":"floating")", R"(["graph"])",
         R"([{"type":"surface-mode","surfaceId":"graph","mode":"floating"},{"type":"persist-snapshot"}])"},
        {"move", R"("surfaceId":"track","frame":{"x":0,"y":0,"width":0.45,"height":0.6},"commit":true)", "[]",
         persist_only()},
        {"resize", R"("surfaceId":"track","frame":{"x":0.9,"y":0,"width":0.5,"height":2})", R"(["track"])", "[]"},
        {"focus", R"("surfaceId":"graph")", "[]", "[]"},
        {"focus", R"("surfaceId":"table")", R"(["table"])",
         R"([{"type":"surface-focus","surfaceId":"table"},{"type":"persist-snapshot"}])"},
        {"fit-on-screen", R"("surfaceId":"table","frame":)" + frame, R"(["table"])",
         R"([{"type":"surface-mode","surfaceId":"table","mode":"floating"},{"type":"surface-focus","surfaceId":"table"},{"type":"persist-snapshot"}])"},
        {"set-control-dock-expanded", R"("expanded":false)", "[]",
         R"([{"type":"control-dock-expansion","expanded":false},{"type":"persist-snapshot"}])"},
        {"set-control-dock-expanded", R"("expanded":false)", "[]", "[]"},
        {"activate-profile", R"("profile":"watch")", "", "error: unknown workspace profile watch"},
        {"activate-profile", R"("profile":"tablet-landscape")", "[]", "[]"},
    });
    const auto& panels = app.snapshot().workspace.profiles.at("tablet-landscape").panels;
    // Back to floating: the frame it had when it left, no restore frame.
    EXPECT_EQ(panels.at("graph").frame, (NormalizedFrame{0, 0.6, 1, 0.4}));
    // The restore frame belongs to the maximized state and must be gone after the return; a
    // leftover would be a second, outdated position.
    EXPECT_FALSE(panels.at("graph").restore_frame);
    // The resize asked for x 0.9, width 0.5 and height 2. The height is cut to 1 and x moves back
    // to 0.5 so that the right edge ends at 1. It was sent without commit, yet the state holds it.
    EXPECT_EQ(panels.at("track").frame, (NormalizedFrame{0.5, 0, 0.5, 1}));
    // For a resize that is not done while maximized, the restore frame follows the new frame.
    EXPECT_EQ(panels.at("track").restore_frame, (NormalizedFrame{0.5, 0, 0.5, 1}));
}

TEST(HostDispatchTest, ProfileCommands) {
    HostApplication app = load();
    // Resetting a profile reports the registered workspace surfaces in registry order, even when a
    // second reset finds nothing left to change, so the expected list is built from the registry
    // instead of being written out.
    std::string all = "[";
    // The text is one character long before the first id, which is how the first one goes without
    // a comma.
    for (const std::string& id : app.registry().workspace_surface_ids()) all += (all.size() > 1 ? ",\"" : "\"") + id + "\"";
    all += "]";
    // The patch with zz is refused as a whole: its valid part would have hidden track, yet the
    // later patch still reports track as becoming hidden. Applying to another profile also makes
    // it the active one, which by itself needs only a save. In the large patch, table gets a new
    // zIndex and is listed as changed without an effect of its own. A hidden surface is cancelled
    // and a shown one refreshed; unlike set-visible, the patch does not focus what it shows.
    play(app, {
        {"apply-workspace-profile", R"("profile":"tablet-landscape","panels":{})", "[]", "[]"},
        {"apply-workspace-profile", R"("profile":"tablet-portrait","panels":{"track":{"isVisible":false},"zz":{}})", "",
         "error: unknown workspace surface zz"},
        {"apply-workspace-profile", R"("profile":"tablet-portrait","panels":{})", "[]", persist_only()},
        {"apply-workspace-profile",
         R"("profile":"tablet-portrait","panels":{"xy":{"isVisible":true,"mode":"background"},"track":{"isVisible":false},"table":{"zIndex":0}})",
         R"(["table","track","xy"])",
         R"([{"type":"surface-visibility","surfaceId":"track","visible":false},{"type":"cancel-surface","surfaceId":"track"},{"type":"surface-visibility","surfaceId":"xy","visible":true},{"type":"refresh-surface","surfaceId":"xy"},{"type":"surface-mode","surfaceId":"xy","mode":"background"},{"type":"persist-snapshot"}])"},
        {"reset-profile", "", all, persist_only()},
        {"reset-profile", "", all, persist_only()},
        {"activate-profile", R"("profile":"tablet-landscape")", "[]", persist_only()},
        {"set-visible", R"("surfaceId":"boat","visible":true)", R"(["boat"])",
         R"([{"type":"surface-visibility","surfaceId":"boat","visible":true},{"type":"surface-focus","surfaceId":"boat"},{"type":"refresh-surface","surfaceId":"boat"},{"type":"persist-snapshot"}])"},
    });
    // The patch above had set this to 0. The portrait profile was active during the resets, so its
    // panels are back at their starting values.
    EXPECT_EQ(app.snapshot().workspace.profiles.at("tablet-portrait").panels.at("table").z_index, 11u);

    // Closing everything hides the panels of every profile; only the active one's are effects.
    play(app, {
        {"apply-workspace-profile", R"("profile":"desktop-freeform","panels":{"start":{"isVisible":true}})",
         R"(["start"])",
         R"([{"type":"surface-visibility","surfaceId":"start","visible":true},{"type":"refresh-surface","surfaceId":"start"},{"type":"persist-snapshot"}])"},
        {"activate-profile", R"("profile":"tablet-landscape")", "[]", persist_only()},
        {"close-all-surfaces", "", R"(["boat","graph","polar","start","table","track"])",
         R"([{"type":"surface-visibility","surfaceId":"boat","visible":false},{"type":"cancel-surface","surfaceId":"boat"},{"type":"surface-visibility","surfaceId":"graph","visible":false},{"type":"cancel-surface","surfaceId":"graph"},{"type":"surface-visibility","surfaceId":"polar","visible":false},{"type":"cancel-surface","surfaceId":"polar"},{"type":"surface-visibility","surfaceId":"table","visible":false},{"type":"cancel-surface","surfaceId":"table"},{"type":"surface-visibility","surfaceId":"track","visible":false},{"type":"cancel-surface","surfaceId":"track"},{"type":"persist-snapshot"}])"},
        {"close-all-surfaces", "", "[]", "[]"},
    });
}

TEST(HostDispatchTest, RestoreWorkspaceLayoutIsAllOrNothing) {
    HostApplication app = load();
    // The result of rfind is npos when the text does not start with "error", so this asserts that
    // the command went through. Without it the checks below would run on the wrong starting state.
    ASSERT_EQ(run(app, "enter-phone-split", R"("firstSurfaceId":"graph","secondSurfaceId":"polar")").rfind("error", 0),
              std::string::npos);
    // Opens a draft that lives in the runtime state, outside the snapshot text, so it has to be
    // checked separately after each restore.
    ASSERT_EQ(run(app, "phone-views-draft", R"("action":"begin","surfaceId":"graph")").rfind("error", 0),
              std::string::npos);
    const std::string before = *app.snapshot_json();
    // Cuts the workspace object out of the snapshot text; 12 is the length of the key with its
    // quotes and colon.
    std::string workspace = before.substr(before.find("\"workspace\":") + 12);
    // Relies on featureSettings following the workspace directly in the written order. If the
    // snapshot gains a member between the two, this cut has to change.
    workspace = workspace.substr(0, workspace.find(",\"featureSettings\":"));

    std::string v4 = workspace;
    // Replaces the first version member found, 19 characters long, and leaves the rest of the
    // layout valid, so the version is the sole reason for the refusal.
    v4.replace(v4.find("\"contractVersion\":5"), 19, "\"contractVersion\":4");
    EXPECT_EQ(run(app, "restore-workspace-layout", "\"workspace\":" + v4),
              "error: workspace snapshot contract is incompatible");
    EXPECT_EQ(*app.snapshot_json(), before);
    // A refused restore must not drop the open draft either; the accepted one below does.
    EXPECT_TRUE(app.runtime_state().phone_views_draft);

    const std::string t = run(app, "restore-workspace-layout", "\"workspace\":" + workspace);
    EXPECT_EQ(effects_of(t), persist_only());
    // The first 20 characters cover the opening bracket and two ids. Surfaces are reported as
    // changed although the restored layout equals the current one.
    EXPECT_EQ(changed_of(t).substr(0, 20), R"(["file_info","track")");
    EXPECT_FALSE(app.runtime_state().phone_views_draft);
    // The layout was taken from this same snapshot, so writing it, reading it and writing it again
    // has to give the same text.
    EXPECT_EQ(*app.snapshot_json(), before);
}

TEST(HostDispatchTest, CommitFinalWorkspaceFrame) {
    HostApplication app = load();
    // The closing members of a command body. The bounds cover the whole viewport of 1000 by 800,
    // so a width of 0.1 is 100 pixels and a height of 0.1 is 80.
    const std::string measured =
        R"("hostMeasuredNormalizedSafeBounds":{"x":0,"y":0,"width":1,"height":1},"hostMeasuredViewportSize":{"width":1000,"height":800})";
    // For polar the body must be square: 0.5 of 1000 is 500 pixels, plus 32 of chrome gives 532,
    // and 532 / 800 = 0.665 replaces the proposed 0.9. The restore of xy proposes 100 by 80 pixels
    // and ends at 320 by 260, so x and y move back to 0.68 and 0.675 to stay inside. As xy was
    // maximized, the mode effect comes before focus and frame. The committed frame is the solved
    // one, not the proposal, so the receiver has to take it from the effect.
    play(app, {
        {"commit-final-workspace-frame",
         R"("surfaceId":"polar","profile":"phone-portrait","operationType":"move","proposedNormalizedFrame":{"x":0,"y":0,"width":0.5,"height":0.5},)" + measured,
         "", "error: workspace profile phone-portrait does not participate in freeform geometry"},
        {"commit-final-workspace-frame",
         R"("surfaceId":"polar","profile":"tablet-landscape","operationType":"resize","proposedNormalizedFrame":{"x":0,"y":0,"width":0.5,"height":0.9},"hostMeasuredChromeHeight":32,)" + measured,
         R"(["polar"])",
         R"([{"type":"surface-focus","surfaceId":"polar"},{"type":"surface-frame-committed","surfaceId":"polar","profile":"tablet-landscape","operationType":"resize","frame":{"x":0.0,"y":0.0,"width":0.5,"height":0.665}},{"type":"persist-snapshot"}])"},
        {"set-mode", R"("surfaceId":"xy","mode":"maximized")", R"(["xy"])",
         R"([{"type":"surface-mode","surfaceId":"xy","mode":"maximized"},{"type":"persist-snapshot"}])"},
        {"commit-final-workspace-frame",
         R"("surfaceId":"xy","profile":"tablet-landscape","operationType":"restore","proposedNormalizedFrame":{"x":0.9,"y":0.9,"width":0.1,"height":0.1},)" + measured,
         R"(["xy"])",
         R"([{"type":"surface-mode","surfaceId":"xy","mode":"floating"},{"type":"surface-focus","surfaceId":"xy"},{"type":"surface-frame-committed","surfaceId":"xy","profile":"tablet-landscape","operationType":"restore","frame":{"x":0.68,"y":0.675,"width":0.32,"height":0.325}},{"type":"persist-snapshot"}])"},
        // Another profile than the active one: no focus.
        {"commit-final-workspace-frame",
         R"("surfaceId":"track","profile":"desktop-freeform","operationType":"move","proposedNormalizedFrame":{"x":0,"y":0,"width":0.5,"height":0.5},)" + measured,
         R"(["track"])",
         R"([{"type":"surface-frame-committed","surfaceId":"track","profile":"desktop-freeform","operationType":"move","frame":{"x":0.0,"y":0.0,"width":0.5,"height":0.5}},{"type":"persist-snapshot"}])"},
    });
}

TEST(HostDispatchTest, FrameGeometry) {
    // A refusal becomes a frame of -1 values, which equals none of the expected frames. The
    // comparison then fails normally instead of reading a missing result.
    auto frame = [](NormalizedFrame f) {
        auto r = normalize_frame(f);
        return r ? *r : NormalizedFrame{-1, -1, -1, -1};
    };
    EXPECT_EQ(frame({0.9, 0, 0.5, 2}), (NormalizedFrame{0.5, 0, 0.5, 1}));
    // A width of 0 is raised to 0.01, so a surface cannot vanish.
    EXPECT_EQ(frame({0, 0, 0, 0.5}), (NormalizedFrame{0, 0, 0.01, 0.5}));
    // NaN compares false with any bound and could slip through a range check, so it is refused
    // instead of being clamped.
    EXPECT_EQ(normalize_frame({0, std::nan(""), 1, 1}).error(), "workspace frame values must be finite");

    WorkspaceSurfaceDescriptor freeform;
    freeform.id = "xy";
    freeform.minimum_size = {320, 240};
    freeform.aspect_policy = {"freeform", std::nullopt};
    WorkspaceSurfaceDescriptor square = freeform;
    // Copied from the freeform descriptor, so both have the same minimum size and differ in id and
    // aspect policy.
    square.id = "polar";
    square.aspect_policy = {"square-body", std::nullopt};
    // Used as the bounds in the solver calls; where a proposal does not matter it serves as that
    // as well.
    const NormalizedFrame full{0, 0, 1, 1};
    using Op = WorkspaceFrameOperation;
    auto solve = [&](WorkspacePixelSize v, double c, Op op, const WorkspaceSurfaceDescriptor& d, NormalizedFrame p) {
        auto r = solve_final_frame(v, c, op, d, p, full);
        return r ? *r : NormalizedFrame{-1, -1, -1, -1};
    };
    // The minimum of 320 by 240 pixels is 0.32 by 0.3 of this viewport. The proposal grows to that
    // size, and its corner then moves back from 0.9 to 0.68 and 0.7.
    EXPECT_EQ(solve({1000, 800}, 0, Op::move, freeform, {0.9, 0.9, 0.1, 0.1}), (NormalizedFrame{0.68, 0.7, 0.32, 0.3}));
    // The proposal is 200 by 100 pixels. Its 2 to 1 shape is kept and enlarged to the full width,
    // giving a height of 0.5. The vertical centre stays at 0.3, so y is 0.3 - 0.25 = 0.05, while x
    // would be negative and becomes 0.
    EXPECT_EQ(solve({1000, 1000}, 0, Op::fit_on_screen, freeform, {0.25, 0.25, 0.2, 0.1}),
              (NormalizedFrame{0, 0.05, 1, 0.5}));
    // The width decides for a resize: 500 pixels of body plus 32 of chrome, divided by 800, is
    // 0.665, whatever height was proposed.
    EXPECT_EQ(solve({1000, 800}, 32, Op::resize, square, {0, 0, 0.5, 0.2}), (NormalizedFrame{0, 0, 0.5, 0.665}));
    // A zero height, a negative chrome height and a NaN width. A chrome height of 0 is valid, as
    // the first two solver calls show.
    for (auto [viewport, chrome] : {std::pair{WorkspacePixelSize{1000, 0}, 0.0}, std::pair{WorkspacePixelSize{1000, 800}, -1.0},
                                    std::pair{WorkspacePixelSize{std::nan(""), 800}, 0.0}}) {
        EXPECT_EQ(solve_final_frame(viewport, chrome, Op::move, freeform, full, full).error(),
                  "workspace host measurements must be finite and positive");
    }
    // An explicit ratio of 0 is refused, while the empty ratio used above gives a square body.
    square.aspect_policy.ratio = 0;
    EXPECT_EQ(solve_final_frame({1000, 800}, 0, Op::move, square, full, full).error(),
              "workspace surface polar has an invalid aspect ratio");
    // An unknown policy is an error that names the surface; it does not fall back to freeform.
    freeform.aspect_policy.type = "golden";
    EXPECT_EQ(solve_final_frame({1000, 800}, 0, Op::move, freeform, full, full).error(),
              "workspace surface xy has unsupported aspect policy golden");
}

}  // namespace
}  // namespace tillerwise::host::host_application
