// Loading the host application: the shipped registry and its refusals, the default snapshot,
// stored snapshots with their migrations and refusals, and the reload of a written snapshot.

#include "host_application_fixture.hpp"

#include "host_application/host_limits.hpp"
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tillerwise::host::host_application {
namespace {

using namespace testing;
namespace json = core::json;

// The shipped registry with one change made to its value tree.
std::string registry_with(const std::function<void(json::Value&)>& change) {
    // Parsing afresh on each call gives the change a tree of its own, so an edit made for one case
    // cannot reach the shared text that later cases and load() start from.
    auto doc = json::parse(shipped_registry());
    EXPECT_TRUE(doc);
    change(*doc);
    // The edited tree goes back to text because from_json takes text, so a changed registry passes
    // through the same decoding as the shipped one.
    return json::to_text(*doc);
}

// Gives a reference into the document's own array, so set() on the result edits the document in
// place. The document must outlive the reference, and i must be below the number of surfaces,
// since the index is not checked here. Index 1 is "track", which is why the messages expected
// below name it.
json::Value& surface_at(json::Value& doc, std::size_t i) { return doc.find("surfaces")->as_array()[i]; }

TEST(HostApplicationLoadTest, ShippedRegistryGivesTheDefaultWorkspace) {
    HostApplication app = load();
    const HostApplicationSnapshot& s = app.snapshot();
    EXPECT_EQ(s.active_profile, "tablet-landscape");
    // A wrong profile count ends the test here, before the at() lookups below, which throw for an
    // absent profile.
    ASSERT_EQ(s.workspace.profiles.size(), 5u);
    for (const auto& [profile, state] : s.workspace.profiles) {
        SCOPED_TRACE(profile);
        EXPECT_EQ(state.panels.size(), 25u);
        EXPECT_FALSE(state.panels.contains("time"));
        std::vector<std::string> visible;
        // Ids are gathered in the container's iteration order and compared with a sorted list.
        // This also pins that panels iterate by id: an unordered container could hold the same
        // four visible panels and still fail.
        for (const auto& [id, panel] : state.panels) {
            if (panel.is_visible) visible.push_back(id);
        }
        EXPECT_EQ(visible, (std::vector<std::string>{"graph", "polar", "table", "track"}));
    }
    const auto& landscape = s.workspace.profiles.at("tablet-landscape").panels;
    EXPECT_EQ(landscape.at("track").frame, (NormalizedFrame{0, 0, 0.45, 0.6}));
    // With 25 panels, the values 1 and 25 show stacking numbers that start at one, not zero. They
    // do not follow id order: "buttons" sorts before "file_info" but has the higher number.
    EXPECT_EQ(landscape.at("file_info").z_index, 1u);
    EXPECT_EQ(landscape.at("buttons").z_index, 25u);
    // No own frame and no shell default: the whole area.
    EXPECT_EQ(s.workspace.profiles.at("desktop-freeform").panels.at("track").frame, (NormalizedFrame{0, 0, 1, 1}));
    // This profile supplies a frame for the panel, in contrast to the whole-area fallback just
    // checked.
    EXPECT_EQ(s.workspace.profiles.at("tablet-portrait").panels.at("polar").frame,
              (NormalizedFrame{0.08, 0.06, 0.84, 0.68}));
    EXPECT_EQ(s.workspace.phone_two_view, PhoneTwoViewState{});
    EXPECT_TRUE(s.workspace.analysis_control_dock.is_expanded);

    // A blank snapshot text is no snapshot; the written snapshot starts as the tables say.
    HostApplication blank = load("  \n");
    EXPECT_EQ(*blank.snapshot_json(), *app.snapshot_json());
    const std::string text = *app.snapshot_json();
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. It
    // pins member order, the panel order by id, and the number format: frame values keep a decimal
    // point ("0.0") while zIndex is a plain integer.
    EXPECT_EQ(text.rfind(R"({"contractName":"TillerwiseHostSnapshot","contractVersion":4,"activeProfile":"tablet-landscape","workspace":{"contractName":"TillerwiseWorkspaceState","contractVersion":5,"profiles":{"desktop-freeform":{"panels":{"boat":{"isVisible":false,"frame":{"x":0.0,"y":0.0,"width":1.0,"height":1.0},"zIndex":5,"mode":"floating"},)", 0),
              0u);
    EXPECT_NE(text.find(R"("featureSettings":{"contractName":"TillerwiseFeatureSettingsState","contractVersion":1,"diagnostics":[],"entries":{}})"),
              std::string::npos);
    // Runtime state has its own document and contract version, apart from the snapshot. A fresh
    // load has no chooser draft and no phone presentation, and both are written as null rather
    // than left out.
    EXPECT_EQ(*app.runtime_state_json(),
              R"({"contractName":"TillerwiseHostRuntimeState","contractVersion":1,"fleetRoles":{"contractName":"TillerwiseFleetRoleSession","contractVersion":1,"revision":0,"assignments":[],"watchOrder":[],"focusOrder":[]},"phoneViewsDraft":null,"phoneTwoViewPresentation":null})");
}

TEST(HostApplicationLoadTest, RegistryRefusals) {
    // Each entry pairs one edit with the refusal it must cause. The edit is applied to a fresh
    // copy of the shipped registry, so a case cannot pass because of damage done by an earlier
    // one.
    const std::vector<std::pair<std::function<void(json::Value&)>, std::string>> cases = {
        {[](json::Value& d) { d.set("contractVersion", json::Value::unsigned_integer(8)); },
         "workspace registry contract is incompatible"},
        {[](json::Value& d) { d.set("profiles", json::Value::array()); }, "workspace registry contract is incompatible"},
        {[](json::Value& d) { d.set("surfaces", json::Value::array()); }, "workspace registry contract is incompatible"},
        {[](json::Value& d) { surface_at(d, 2).set("id", json::Value::string("track")); },
         "workspace registry surface ids must be non-empty and unique"},
        {[](json::Value& d) { surface_at(d, 0).set("id", json::Value::string("  ")); },
         "workspace registry surface ids must be non-empty and unique"},
        {[](json::Value& d) { surface_at(d, 1).set("defaultMode", json::Value::string("docked")); },
         "workspace surface track has an invalid default mode"},
        {[](json::Value& d) { surface_at(d, 1).find("clampingPolicy")->set("position", json::Value::string("free")); },
         "workspace surface track has an invalid geometry policy"},
        {[](json::Value& d) { surface_at(d, 1).set("geometryParticipationProfiles", json::Value::array()); },
         "workspace surface track has an invalid geometry policy"},
        {[](json::Value& d) {
             // The same field is set to another unlisted word on surface 0 further down and loads,
             // so the rule depends on the surface's role policy and not on the word alone.
             surface_at(d, 1).find("fleetRolePolicy")->set("refreshBehavior", json::Value::string("none"));
         },
         "workspace surface track has an invalid Fleet Role policy"},
        {[](json::Value& d) {
             // The pointer leads into the tree, so both bounds change in place. 0.7 as minimum and
             // 0.3 as maximum are ordinary ratios by themselves; their order is what gets refused.
             json::Value* range = d.find("phoneTwoViewWorkspace")->find("ratioRange");
             range->set("minimum", json::Value::floating(0.7));
             range->set("maximum", json::Value::floating(0.3));
         },
         "workspace registry phone split ratio range is invalid"},
        {[](json::Value& d) { surface_at(d, 1).set("minimumSize", json::Value::array()); },
         "workspace registry is invalid: invalid length 0, expected struct WorkspacePixelSize with 2 elements"},
    };
    for (const auto& [change, message] : cases) {
        auto app = HostApplication::from_json(registry_with(change), std::nullopt);
        ASSERT_FALSE(app) << message;
        // Only the start of the error is compared, so a decoding error may add details such as a
        // text position after the expected message.
        EXPECT_EQ(app.error().substr(0, message.size()), message);
    }
    // A non-consuming surface may carry any refresh behaviour.
    EXPECT_TRUE(HostApplication::from_json(
        registry_with([](json::Value& d) {
            surface_at(d, 0).find("fleetRolePolicy")->set("refreshBehavior", json::Value::string("whatever"));
        }),
        std::nullopt));
    // 31 is the length of the expected prefix including its trailing space; the parser's own
    // wording after it is left open.
    EXPECT_EQ(HostApplication::from_json("{", std::nullopt).error().substr(0, 31), "workspace registry is invalid: ");
    // One byte over the limit of 4 * 1024 * 1024 = 4194304. The text is nothing but spaces, which
    // would also fail to parse, so getting the size message shows that the length is tested before
    // parsing.
    EXPECT_EQ(HostApplication::from_json(std::string(kMaxRegistryTextBytes + 1, ' '), std::nullopt).error(),
              "workspace registry is invalid: the text is larger than 4194304 bytes");
}

// Loads share the decoded registry of the same text; a load of another text gets its own.
TEST(HostApplicationLoadTest, EachLoadUsesItsOwnRegistryText) {
    const std::string other = registry_with([](json::Value& d) { surface_at(d, 1).set("defaultMode", json::Value::string("fullscreen")); });
    // The lambda returns the mode by value, and shipped_mode below is a string of its own. That
    // matters because the application made by load() is destroyed at the end of that statement.
    const auto mode = [](const HostApplication& app) { return app.registry().surfaces.at(1).default_mode; };
    const std::string shipped_mode = mode(load());
    // If the shipped mode were already "fullscreen", the two texts could not be told apart and the
    // comparisons below would prove nothing.
    ASSERT_NE(shipped_mode, "fullscreen");
    // In the second round both texts have been loaded before, so a repeated load that picked up
    // the most recent registry instead of the matching one would show here.
    for (int round = 0; round < 2; ++round) {
        auto changed = HostApplication::from_json(other, std::nullopt);
        ASSERT_TRUE(changed) << changed.error();
        EXPECT_EQ(mode(*changed), "fullscreen");
        HostApplication shipped = load();
        EXPECT_EQ(mode(shipped), shipped_mode);
        EXPECT_EQ(mode(*changed), "fullscreen");  // the earlier load keeps its registry
    }
}

// A stored snapshot built from the default one with `edit` applied to its value tree.
std::string stored_with(const std::function<void(json::Value&)>& edit) {
    // Starting from the application's own output keeps the stored text complete and current, apart
    // from what the edit touches. A refusal or migration can then be put down to that edit.
    auto doc = json::parse(*load().snapshot_json());
    EXPECT_TRUE(doc);
    edit(*doc);
    return json::to_text(*doc);
}

// Returns a reference into the given tree, so edits through it change the snapshot. find() gives a
// null pointer for an absent member and the chain does not test for it: the workspace, the profile
// and its panels must exist.
json::Value& panels_of(json::Value& snapshot, std::string_view profile) {
    return *snapshot.find("workspace")->find("profiles")->find(profile)->find("panels");
}

TEST(HostApplicationLoadTest, StoredSnapshotMigrationsAndNormalisation) {
    // The host contract version and the workspace contract version are separate. Here the host
    // version drops to 2 while the workspace stays at 5, and the loaded snapshot must report 4
    // again.
    auto old = load(stored_with([](json::Value& s) {
        s.set("contractVersion", json::Value::unsigned_integer(2));
        json::Value& panels = panels_of(s, "desktop-freeform");
        panels.set("events", *panels.find("graph"));
        panels.set("map", *panels.find("graph"));
        json::Value& track = *panels.find("track");
        track.set("mode", json::Value::string("sideways"));
        // A restore frame is given together with an unknown mode. The mode falls back to
        // "floating", and the restore frame must then be gone as well.
        track.set("restoreFrame", *track.find("frame"));
        track.set("zIndex", json::Value::unsigned_integer(0));
        // The stored frame becomes x 0.9, y 0, width 0.5, height 2. Height is cut to 1, while
        // width is kept and x is pulled back to 1 - 0.5 = 0.5, so the panel moves inside the area
        // instead of shrinking.
        track.find("frame")->set("x", json::Value::floating(0.9));
        track.find("frame")->set("width", json::Value::floating(0.5));
        track.find("frame")->set("height", json::Value::unsigned_integer(2));
        // "polar" allows no background mode.
        panels.find("polar")->set("mode", json::Value::string("background"));
    }));
    EXPECT_EQ(old.snapshot().contract_version, 4u);
    const auto& panels = old.snapshot().workspace.profiles.at("desktop-freeform").panels;
    EXPECT_FALSE(panels.contains("map"));
    EXPECT_FALSE(panels.contains("events"));
    EXPECT_TRUE(panels.contains("lines"));
    const WorkspacePanelState& track = panels.at("track");
    EXPECT_EQ(track.mode, "floating");
    EXPECT_FALSE(track.restore_frame);
    EXPECT_EQ(track.z_index, 1u);
    EXPECT_EQ(track.frame, (NormalizedFrame{0.5, 0, 0.5, 1}));
    EXPECT_EQ(panels.at("polar").mode, "floating");

    // "events" beside an existing "lines" is dropped, "lines" kept.
    auto both = load(stored_with([](json::Value& s) {
        json::Value& panels = panels_of(s, "tablet-landscape");
        json::Value events = *panels.find("graph");
        // The value 77 marks the old entry. If the rename overwrote "lines", its zIndex would read
        // 77 rather than the default 15.
        events.set("zIndex", json::Value::unsigned_integer(77));
        panels.set("events", std::move(events));
    }));
    EXPECT_EQ(both.snapshot().workspace.profiles.at("tablet-landscape").panels.at("lines").z_index, 15u);

    // Workspace version 3: the phone layout starts as one "track" pane.
    auto v3 = load(stored_with([](json::Value& s) {
        s.find("workspace")->set("contractVersion", json::Value::unsigned_integer(3));
    }));
    // This differs from the default layout, which is a split of "track" and "table": a version 3
    // workspace does not take over the phone layout present in the text.
    EXPECT_EQ(v3.snapshot().workspace.phone_two_view, (PhoneTwoViewState{"single", {"track"}, "track", 0.5, 0.5}));

    // Workspace version 2: the tablet-landscape layout is reset to its defaults.
    auto v2 = load(stored_with([](json::Value& s) {
        s.find("workspace")->set("contractVersion", json::Value::unsigned_integer(2));
        // The same edit goes into two profiles so that the results can be compared: the landscape
        // one loses it in the reset and the portrait one keeps it.
        panels_of(s, "tablet-landscape").find("xy")->set("isVisible", json::Value::boolean(true));
        panels_of(s, "tablet-portrait").find("xy")->set("isVisible", json::Value::boolean(true));
    }));
    EXPECT_FALSE(v2.snapshot().workspace.profiles.at("tablet-landscape").panels.at("xy").is_visible);
    EXPECT_TRUE(v2.snapshot().workspace.profiles.at("tablet-portrait").panels.at("xy").is_visible);

    // The phone layout: unknown and repeated panes go, a lone pane is no split, ratios clamp.
    auto phone = load(stored_with([](json::Value& s) {
        json::Value view = json::Value::object();
        view.set("mode", json::Value::string("two"));
        json::Array panes;
        // The second "track" is a repeat, "time" is not a known surface, and "media_manager"
        // cannot be a phone pane. One pane is left, so "two" becomes "single" and the focus
        // "nowhere" moves to "track". The ratios 0.9 and 0.1 end at the bounds 0.7 and 0.3.
        for (const char* id : {"track", "track", "time", "media_manager"}) panes.push_back(json::Value::string(id));
        view.set("panes", json::Value::array(std::move(panes)));
        view.set("focusedPane", json::Value::string("nowhere"));
        view.set("portraitRatio", json::Value::floating(0.9));
        view.set("landscapeRatio", json::Value::floating(0.1));
        s.find("workspace")->set("phoneTwoView", std::move(view));
    }));
    EXPECT_EQ(phone.snapshot().workspace.phone_two_view, (PhoneTwoViewState{"single", {"track"}, "track", 0.7, 0.3}));
}

TEST(HostApplicationLoadTest, StoredSnapshotRefusals) {
    // Cases hold finished texts rather than edits, because the first two are not variations of a
    // valid snapshot. Host versions 0 and 5 lie just outside what is accepted, and workspace
    // version 6 is one above the current 5.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{", "host snapshot is invalid: EOF while parsing an object at line 1 column 1"},
        {R"({"contractName":"TillerwiseHostSnapshot","contractVersion":4,"activeProfile":"tablet-landscape"})",
         "host snapshot is invalid: missing field `workspace`"},
        {stored_with([](json::Value& s) { s.set("contractVersion", json::Value::unsigned_integer(5)); }),
         "host snapshot contract is incompatible"},
        {stored_with([](json::Value& s) { s.set("contractVersion", json::Value::unsigned_integer(0)); }),
         "host snapshot contract is incompatible"},
        {stored_with([](json::Value& s) { s.set("contractName", json::Value::string("Other")); }),
         "host snapshot contract is incompatible"},
        {stored_with([](json::Value& s) {
             s.find("workspace")->set("contractVersion", json::Value::unsigned_integer(6));
         }),
         "workspace snapshot contract is incompatible"},
        {stored_with([](json::Value& s) { s.set("activeProfile", json::Value::string("watch")); }),
         "unknown workspace profile watch"},
    };
    for (const auto& [text, message] : cases) {
        auto app = HostApplication::from_json(shipped_registry(), text);
        ASSERT_FALSE(app) << message;
        EXPECT_EQ(app.error().substr(0, message.size()), message);
    }
}

TEST(HostApplicationLoadTest, WrittenSnapshotReloadsUnchanged) {
    HostApplication app = load();
    // The commands move the snapshot away from its defaults in several places: a panel's mode and
    // frame, the phone layout, the dock and the active profile. A field lost in writing or reading
    // would otherwise return as its default and go unnoticed.
    for (const auto& [type, body] : std::vector<std::pair<std::string, std::string>>{
             {"set-mode", R"("surfaceId":"xy","mode":"maximized")"},
             {"move", R"("surfaceId":"xy","frame":{"x":0.3,"y":0.2,"width":0.5,"height":0.5},"commit":true)"},
             {"enter-phone-split", R"("firstSurfaceId":"graph","secondSurfaceId":"polar")"},
             {"leave-phone-split", R"("focusedSurfaceId":"race")"},
             {"set-control-dock-expanded", R"("expanded":false)"},
             {"activate-profile", R"("profile":"desktop-freeform")"},
         }) {
        ASSERT_EQ(run(app, type, body).rfind("error", 0), std::string::npos) << type;
    }
    // A focus outside the panes, as "leave-phone-split" allows, survives the reload.
    EXPECT_EQ(app.snapshot().workspace.phone_two_view.focused_pane, "race");
    const std::string written = *app.snapshot_json();
    HostApplication again = load(written);
    // Comparing text with text covers every written member, including order and number format,
    // without naming them.
    EXPECT_EQ(*again.snapshot_json(), written);
}

}  // namespace
}  // namespace tillerwise::host::host_application
