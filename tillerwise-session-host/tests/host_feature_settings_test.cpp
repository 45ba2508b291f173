// The feature settings and value picker commands of the host application.

#include "host_application_fixture.hpp"

#include "json/value.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tillerwise::host::host_application {
namespace {

using testing::effects_of;
using testing::load;
using testing::run;

// The value is inserted as raw JSON and the names go in unescaped. The answer is the whole
// transition text, or a text starting with "error: " that is compared directly or passed on
// through effects_of.
std::string commit(HostApplication& app, std::string_view feature, std::string_view name, int version,
                   std::string_view value) {
    return run(app, "commit-feature-settings",
               R"("featureId":")" + std::string(feature) + R"(","settingsContractName":")" + std::string(name) +
                   R"(","settingsContractVersion":)" + std::to_string(version) + R"(,"value":)" + std::string(value));
}

std::string restore(HostApplication& app, std::string_view feature) {
    return run(app, "restore-feature-settings-defaults", R"("featureId":")" + std::string(feature) + "\"");
}

// Reads the stored state and not the transition. A missing entry, a missing value and a missing
// key all give "absent", so that answer does not tell which step failed. Other results are JSON
// text, so a string keeps its quotes.
std::string entry_member(const HostApplication& app, std::string_view feature, std::string_view key) {
    const core::json::Value* entries = app.snapshot().feature_settings.find("entries");
    const core::json::Value* entry = entries != nullptr ? entries->find(feature) : nullptr;
    const core::json::Value* v = entry != nullptr ? entry->find("value") : nullptr;
    v = v != nullptr ? v->find(key) : nullptr;
    return v == nullptr ? "absent" : core::json::to_text(*v);
}

constexpr std::string_view kXy = "TillerwiseXyWindowFeatureSettings";

TEST(HostFeatureSettingsTest, CommitAnswersEffectsOnlyForARealChange) {
    HostApplication app = load();
    EXPECT_EQ(effects_of(commit(app, "xy", kXy, 1, R"({"displayMode":"heatmap"})")),
              R"([{"type":"feature-settings-committed","featureId":"xy","revision":1,"restored":false,)"
              R"("refreshSurfaceIds":["xy"]},{"type":"persist-snapshot"}])");
    // The same value again raises no revision and asks for no write; the next real change is
    // revision 2.
    EXPECT_EQ(effects_of(commit(app, "xy", kXy, 1, R"({"displayMode":"heatmap"})")), "[]");
    // A change may be stored without a surface to refresh: the list is empty here, but the
    // snapshot is still persisted.
    EXPECT_EQ(effects_of(commit(app, "xy", kXy, 1, R"({"dotAlpha":0.9})")),
              R"([{"type":"feature-settings-committed","featureId":"xy","revision":2,"restored":false,)"
              R"("refreshSurfaceIds":[]},{"type":"persist-snapshot"}])");
    // The second commit sent dotAlpha alone, so a commit merges its members into the stored value
    // and does not replace it.
    EXPECT_EQ(entry_member(app, "xy", "displayMode"), R"("heatmap")");

    // Newer contracts are stored unapplied; the diagnostic comes again with every such commit.
    const std::string newer = effects_of(commit(app, "xy", kXy, 2, R"({"dotAlpha":0.1})"));
    EXPECT_EQ(newer,
              R"([{"type":"feature-settings-committed","featureId":"xy","revision":3,"restored":false,)"
              R"("refreshSurfaceIds":[]},{"type":"persist-snapshot"},{"type":"feature-settings-diagnostic",)"
              R"("diagnostic":{"code":"newer-contract-preserved","featureId":"xy","message":"A newer settings )"
              R"(contract was preserved but not applied.","receivedContractName":"TillerwiseXyWindowFeatureSettings",)"
              R"("receivedContractVersion":2,"supportedContractVersion":1}}])");
    // Cuts the expected list out of the longer one: find lands on the comma before the diagnostic,
    // adding 1 skips it, and the closing bracket comes along from the end of the original text.
    const std::string diagnostic_only = "[" + newer.substr(newer.find(",{\"type\":\"feature-settings-diagnostic\"") + 1);
    EXPECT_EQ(effects_of(commit(app, "xy", kXy, 2, R"({"dotAlpha":0.1})")), diagnostic_only);

    // Restore: once with effects, then a no-op; unknown families fail.
    EXPECT_EQ(effects_of(restore(app, "xy")),
              R"([{"type":"feature-settings-committed","featureId":"xy","revision":4,"restored":true,)"
              R"("refreshSurfaceIds":["xy"]},{"type":"persist-snapshot"}])");
    EXPECT_EQ(effects_of(restore(app, "xy")), "[]");
    // Restore refuses a family it does not know, whereas a commit to no_such is accepted in a
    // later test.
    EXPECT_EQ(restore(app, "sparkle"), "error: unknown feature settings family sparkle");

    // The loaded snapshot keeps what was committed (a restored default is normalised on load) and
    // loading again changes nothing.
    commit(app, "xy", kXy, 1, R"({"displayMode":"heatmap"})");
    HostApplication reloaded = load(*app.snapshot_json());
    EXPECT_EQ(entry_member(reloaded, "xy", "displayMode"), R"("heatmap")");
    // dotSizePx was not committed in this test; the load fills it in.
    EXPECT_EQ(entry_member(reloaded, "xy", "dotSizePx"), "4.0");
    // Normalising must settle after one load: the second load writes exactly the text of the
    // first. Otherwise a stored snapshot would change with every start.
    EXPECT_EQ(*load(*reloaded.snapshot_json()).snapshot_json(), *reloaded.snapshot_json());
}

TEST(HostFeatureSettingsTest, PickerCommitsThroughItsOwnContract) {
    HostApplication app = load();
    // A newer picker contract is refused outright, while the newer xy contract above was stored
    // unapplied.
    EXPECT_EQ(commit(app, "picker", "TillerwisePickerState", 2, "{}"), "error: picker settings contract is incompatible");
    EXPECT_EQ(effects_of(commit(app, "picker", "TillerwisePickerState", 1, R"({"v":1,"pickers":{}})")), "[]");
    // The refresh list names boxplot before xy although the picker for xy was sent first, so its
    // order does not follow the commit.
    EXPECT_EQ(effects_of(commit(app, "picker", "TillerwisePickerState", 1,
                                R"({"v":1,"pickers":{"xyXValueKey":"heel","boxplotSortValueKey":"atw"}})")),
              R"([{"type":"feature-settings-committed","featureId":"picker","revision":1,"restored":false,)"
              R"("refreshSurfaceIds":["boxplot","xy"]},{"type":"persist-snapshot"}])");
    // The revision inside the value is not taken over. With the same pickers nothing changes, and
    // the restore below continues with revision 2 and not with 41.
    EXPECT_EQ(effects_of(commit(app, "picker", "TillerwisePickerState", 1,
                                R"({"v":1,"revision":40,"pickers":{"xyXValueKey":"heel","boxplotSortValueKey":"atw"}})")),
              "[]");
    const std::string restored = effects_of(restore(app, "picker"));
    // Restoring refreshes more surfaces than the two whose pickers were set. The check covers the
    // start of the list alone.
    EXPECT_TRUE(restored.starts_with(R"([{"type":"feature-settings-committed","featureId":"picker","revision":2,)"
                                     R"("restored":true,"refreshSurfaceIds":["boxplot","distribution","graph",)"))
        << restored;
    EXPECT_EQ(effects_of(restore(app, "picker")), "[]");
}

TEST(HostFeatureSettingsTest, VideoCommitsAreCheckedBeforeStoring) {
    HostApplication app = load();
    const std::string name = "TillerwiseVideoMediaAssociations";
    // A fresh application does not stand at revision 3, so the commit is taken as based on
    // outdated media. The commit with expectedRevision 0 further down matches.
    EXPECT_EQ(commit(app, "video", name, 2, R"({"expectedRevision":3,"catalogRevision":4})"),
              "error: Media changed. Review the operation again.");
    // One group named unassigned is enough for the uniqueness error, so that id is not available
    // to a stored group.
    EXPECT_EQ(commit(app, "video", name, 2, R"({"groups":[{"id":"unassigned","offsetMs":0}]})"),
              "error: Source identities must be unique.");
    EXPECT_EQ(commit(app, "video", name, 2, R"({"associations":[{"id":"a","kind":"gif"}]})"),
              "error: Unsupported media type.");
    // The association carries no duration, and a timestamp that refers to the end of a recording
    // cannot be placed without one.
    EXPECT_EQ(commit(app, "video", name, 2,
                     R"({"associations":[{"id":"a","kind":"video","timestampReference":"end"}]})"),
              "error: A recording duration is required for End timestamps.");
    // The revision is still 0 here, which shows that the four refused commits left no trace.
    EXPECT_NE(effects_of(commit(app, "video", name, 2, R"({"expectedRevision":0,"catalogRevision":1})")), "[]");
    // The accepted commit has moved the revision on, so a second one based on 0 comes too late.
    // The stored catalogRevision stays 1.
    EXPECT_EQ(commit(app, "video", name, 2, R"({"expectedRevision":0,"catalogRevision":2})"),
              "error: Media changed. Review the operation again.");
    EXPECT_EQ(entry_member(app, "video", "catalogRevision"), "1");
}

TEST(HostFeatureSettingsTest, MobileCommitRunsEachMemberAndCarriesEffectsOnce) {
    HostApplication app = load();
    const std::string mobile = effects_of(run(
        app, "commit-mobile-feature-settings",
        R"("pickerState":{"pickers":{"xyXValueKey":"heel"}},"featureSettings":{)"
        R"("track":{"contractName":"TillerwiseTrackWindowFeatureSettings","contractVersion":5,"showMap":false},)"
        R"("xy":{"contractName":"TillerwiseXyWindowFeatureSettings","contractVersion":1},"graph":[1],)"
        R"("screenshotAppearance":{"lightMode":true}})"));
    // The effects do not follow the order of the request: the picker comes first, and xy comes
    // before track although track was sent first. A single persist-snapshot stands behind the
    // first commit and serves for the others too.
    EXPECT_EQ(mobile,
              R"([{"type":"feature-settings-committed","featureId":"picker","revision":1,"restored":false,)"
              R"("refreshSurfaceIds":["xy"]},{"type":"persist-snapshot"},{"type":"feature-settings-committed",)"
              R"("featureId":"xy","revision":1,"restored":false,"refreshSurfaceIds":["xy"]},)"
              R"({"type":"feature-settings-committed","featureId":"track","revision":1,"restored":false,)"
              R"("refreshSurfaceIds":["track"]}])");
    EXPECT_EQ(entry_member(app, "track", "showMap"), "false");
    // The graph member was a list and not an object. It is skipped without an error, and its
    // neighbours are committed all the same.
    EXPECT_EQ(entry_member(app, "graph", "smoothingSeconds"), "absent");
    // The screenshot appearance in the request creates no appearance entry and has no effect in
    // the list above.
    EXPECT_EQ(entry_member(app, "appearance", "lightMode"), "absent");
    EXPECT_EQ(effects_of(run(app, "commit-mobile-feature-settings", R"("pickerState":null,"featureSettings":{})")),
              "[]");
}

// A commit reads and writes only its own entry and the diagnostics: the other entries stay as
// stored, and the state in the transition is the state the application keeps.
TEST(HostFeatureSettingsTest, CommitTouchesOnlyItsEntry) {
    HostApplication app = load();
    commit(app, "xy", kXy, 2, R"({"dotAlpha":0.1})");  // a diagnostic for xy
    // Gives boxplot an entry of its own first, so that the commit under test changes an existing
    // entry.
    commit(app, "boxplot", "TillerwiseBoxplotWindowFeatureSettings", 1, R"({"boxLowPct":20})");
    // Must be a copy. A reference would show the state after the commit, and the comparisons below
    // would hold whatever the commit did.
    const core::json::Value before = app.snapshot().feature_settings;
    const std::string transition = commit(app, "boxplot", "TillerwiseBoxplotWindowFeatureSettings", 1, R"({"boxLowPct":25})");
    const core::json::Value& after = app.snapshot().feature_settings;
    EXPECT_EQ(core::json::to_text(*after.find("entries")->find("xy")), core::json::to_text(*before.find("entries")->find("xy")));
    // The diagnostic belongs to xy, so a commit to boxplot has to leave it standing.
    EXPECT_EQ(core::json::to_text(*after.find("diagnostics")), core::json::to_text(*before.find("diagnostics")));
    EXPECT_EQ(entry_member(app, "boxplot", "boxLowPct"), "25.0");
    // What a full normalisation of the whole state gives.
    EXPECT_EQ(*load(*app.snapshot_json()).snapshot_json(), *app.snapshot_json());
    auto written = core::json::parse(transition);
    ASSERT_TRUE(written);
    // Both sides are parsed and written again, so this compares values. The exact text is the
    // subject of TransitionsCarryTheStateAsWritten.
    EXPECT_EQ(core::json::to_text(*written->find("state")), core::json::to_text(*core::json::parse(*app.snapshot_json())));
    // Restoring xy removes the diagnostic that its newer contract had left, and with it the last
    // one in the list.
    restore(app, "xy");
    EXPECT_EQ(core::json::to_text(*app.snapshot().feature_settings.find("diagnostics")), "[]");
}

TEST(HostFeatureSettingsTest, LoadNormalisesSettingsAndPickerState) {
    const std::string snapshot = *load().snapshot_json();
    auto value = core::json::parse(snapshot);
    ASSERT_TRUE(value);
    // The load trims " sog " to sog and drops "!Time", but keeps the stored revision of 3.
    value->set("pickerState", *core::json::parse(R"({"pickers":{"graphValues":[" sog ","!Time"]},"revision":3})"));
    // The light mode is stored under appearance here and is found after the load in the display
    // entry as screenshotLightMode. The old entry is gone, so the value exists once.
    value->set("featureSettings", *core::json::parse(
                                      R"({"contractName":"TillerwiseFeatureSettingsState","contractVersion":1,)"
                                      R"("diagnostics":[],"entries":{"appearance":{"settingsContractName":)"
                                      R"("TillerwiseScreenshotAppearancePreference","settingsContractVersion":1,)"
                                      R"("revision":2,"applied":true,"value":{"lightMode":true}}}})"));
    HostApplication app = load(core::json::to_text(*value));
    EXPECT_EQ(core::json::to_text(*app.snapshot().picker_state.find("pickers")->find("graphValues")), R"(["sog"])");
    EXPECT_EQ(core::json::to_text(*app.snapshot().picker_state.find("revision")), "3");
    EXPECT_EQ(entry_member(app, "display", "screenshotLightMode"), "true");
    EXPECT_EQ(entry_member(app, "appearance", "lightMode"), "absent");
}

// A transition carries the state as the snapshot writes it, also where the parts that did not
// change are written from their last text: 0.0 and -0.0 are equal values but other texts.
TEST(HostFeatureSettingsTest, TransitionsCarryTheStateAsWritten) {
    HostApplication app = load();
    const std::string boxplot = "TillerwiseBoxplotWindowFeatureSettings";
    // The order of the steps matters, since parts may be written from the text of the step before.
    // The two moves follow each other with x as 0.0 and then -0.0, and so do the two commits to
    // no_such. A comparison by value would take the second of each pair as unchanged and write the
    // old text.
    const std::string steps[][2] = {
        {"commit-feature-settings", R"("featureId":"boxplot","settingsContractName":")" + boxplot +
                                        R"(","settingsContractVersion":1,"value":{"boxLowPct":20,"extra":0.0})"},
        {"move", R"("surfaceId":"track","frame":{"x":0.0,"y":0,"width":0.5,"height":0.5})"},
        {"move", R"("surfaceId":"track","frame":{"x":-0.0,"y":0,"width":0.5,"height":0.5})"},
        {"commit-feature-settings", R"("featureId":"boxplot","settingsContractName":")" + boxplot +
                                        R"(","settingsContractVersion":1,"value":{"boxLowPct":25})"},
        {"commit-feature-settings", R"("featureId":"no_such","settingsContractName":"X",)"
                                    R"("settingsContractVersion":1,"value":{"a":0.0})"},
        {"commit-feature-settings", R"("featureId":"no_such","settingsContractName":"X",)"
                                    R"("settingsContractVersion":1,"value":{"a":-0.0})"},
        {"restore-feature-settings-defaults", R"("featureId":"boxplot")"},
        {"set-visible", R"("surfaceId":"graph","visible":true)"},
    };
    for (const auto& [type, body] : steps) {
        const std::string transition = run(app, type, body);
        // A refused step has no state to compare, so the test stops with the text of the refusal.
        ASSERT_FALSE(transition.starts_with("error")) << type << " " << transition;
        // The member names on both sides fix the beginning and the end of the state, so the whole
        // snapshot text has to match byte for byte.
        EXPECT_NE(transition.find(R"("state":)" + *app.snapshot_json() + R"(,"runtimeState":)"), std::string::npos)
            << type << " " << body;
    }
}

// Loads remember their last normalisation; a value that differs only in the sign of a zero
// is normalised as it is.
TEST(HostFeatureSettingsTest, LoadsNormaliseEachStoredValueAsItIs) {
    const std::string base = *load().snapshot_json();
    // Builds a snapshot whose settings differ in the sign of one zero and whose picker state
    // differs in its revision, 1 for "0.0" and 2 for the other, and then loads it.
    auto with_zero = [&](std::string_view zero) {
        auto value = core::json::parse(base);
        value->set("featureSettings",
                   *core::json::parse(std::string(R"({"contractName":"TillerwiseFeatureSettingsState","contractVersion":1,)"
                                                  R"("entries":{"xy":{"settingsContractName":"TillerwiseXyWindowFeatureSettings",)"
                                                  R"("settingsContractVersion":1,"revision":1,"applied":true,"value":{"extra":)") +
                                      std::string(zero) + "}}}}"));
        value->set("pickerState", *core::json::parse(std::string(R"({"pickers":{"extraPicker":[]},"revision":)") +
                                                     (zero == "0.0" ? "1" : "2") + "}"));
        return load(core::json::to_text(*value));
    };
    // The loads run 0.0, -0.0, -0.0 and then the same again. That way a value is loaded after its
    // counterpart in both directions and also directly after itself.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(entry_member(with_zero("0.0"), "xy", "extra"), "0.0");
        // If the remembered result were looked up by numeric equality, this load would get the one
        // for 0.0 and answer "0.0".
        EXPECT_EQ(entry_member(with_zero("-0.0"), "xy", "extra"), "-0.0");
        EXPECT_EQ(core::json::to_text(*with_zero("-0.0").snapshot().picker_state.find("revision")), "2");
    }
}

// A load finds the last stored settings it normalised by their text: the other members are
// still read from each text, and a text that does not load fails as it does without the memo.
TEST(HostFeatureSettingsTest, LoadsOfTheSameStoredSettingsText) {
    // Uses from_json directly because some of the texts are meant to fail, and the failure has to
    // be comparable like a success.
    auto answer = [](const std::string& text) {
        auto app = HostApplication::from_json(testing::shipped_registry(), text);
        return app ? *app->snapshot_json() : "error: " + app.error();
    };
    auto value = core::json::parse(*load().snapshot_json());
    value->set("featureSettings",
               *core::json::parse(R"({"contractName":"TillerwiseFeatureSettingsState","contractVersion":1,"entries":{)"
                                  R"("boxplot":{"settingsContractName":"TillerwiseBoxplotWindowFeatureSettings",)"
                                  R"("settingsContractVersion":1,"revision":2,"applied":true,"value":{"boxLowPct":-0.0}}}})"));
    const std::string text = core::json::to_text(*value);
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string out = text;
        // Replaces the first occurrence. If the text is not found, find gives npos and replace
        // throws, so a marker that no longer fits the snapshot cannot go unnoticed.
        out.replace(out.find(from), from.size(), to);
        return out;
    };
    const std::string other_profile = replaced(R"("activeProfile":"tablet-landscape")", R"("activeProfile":"desktop-freeform")");
    const std::string broken = replaced(R"("activeProfile":"tablet-landscape")", R"("activeProfile":7)");
    // Names the settings twice in one text, null first and the real ones second. The test does not
    // fix the outcome, just that it is the same with and without a remembered result.
    const std::string twice = replaced(R"("featureSettings":)", R"("featureSettings":null,"featureSettings":)");
    const std::string other_settings = replaced(R"("revision":2)", R"("revision":5)");
    std::vector<std::string> alone;  // each answer after a load of other settings
    for (const std::string& t : {text, other_profile, broken, twice}) {
        // Loading settings with another revision first pushes out what was remembered, so the
        // following answer is worked out from the text itself.
        answer(other_settings);
        alone.push_back(answer(t));
    }
    // These checks make sure that the reference answers are real ones: settings present, the other
    // profile taken over, and the broken text refused. Without them, two equal but wrong answers
    // would pass.
    EXPECT_NE(alone[0].find(R"("boxLowPct":)"), std::string::npos);
    EXPECT_NE(alone[1].find(R"("activeProfile":"desktop-freeform")"), std::string::npos);
    EXPECT_TRUE(alone[2].starts_with("error: host snapshot is invalid: ")) << alone[2];
    int i = 0;
    for (const std::string& t : {text, other_profile, broken, twice}) {
        // Now the load before has the same settings text, so the remembered result can be used.
        // The list must keep the order of the first loop, because i picks the matching reference
        // answer.
        answer(text);
        EXPECT_EQ(answer(t), alone[i]) << i;
        ++i;
    }
}

}  // namespace
}  // namespace tillerwise::host::host_application
