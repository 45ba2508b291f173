/*
 * Drives the feature settings state through commits, restored defaults, the clearing of polar
 * filters and the loading of saved documents. Most tests apply a series of calls to one state, so
 * a revision or diagnostic expected late in a test depends on the calls before it. Each entry
 * counts its own revisions, while the diagnostics form one list shared by the whole state. Values
 * are compared as JSON text, which also shows how a number or default was stored.
 */
#include "feature_settings/feature_settings.hpp"

#include "json/value.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tillerwise::host::feature_settings {
namespace {

namespace json = core::json;

// Returns a value, so it cannot use the ASSERT macros, which need a void function. A bad text is
// recorded as a failure and the caller goes on with a null value.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

// Covers the whole state, so comparing two of these texts also catches a changed revision, applied
// flag or diagnostic.
std::string text_of(const FeatureSettingsState& s) { return json::to_text(state_value(s)); }

const FeatureSettingsEntry& entry(const FeatureSettingsState& s, const std::string& id) { return s.entries.at(id); }

// A missing member gives "absent", which keeps it apart from a member stored as null.
std::string value_member(const FeatureSettingsState& s, const std::string& id, std::string_view key) {
    const json::Value* v = entry(s, id).value.find(key);
    return v == nullptr ? "absent" : json::to_text(*v);
}

TEST(FeatureSettingsTest, CommitStoresRaisesRevisionsAndKeepsUnchangedEntries) {
    FeatureSettingsState s;
    // The first commit of a feature gets revision 1. The value is completed and brought into
    // stored form: the integer 5 becomes 5.0, and lineThickness appears with its default although
    // it was not sent.
    auto first = commit(s, "graph", "TillerwiseGraphWindowFeatureSettings", 1, parse(R"({"smoothingSeconds":5})"));
    EXPECT_EQ(first.revision, 1u);
    EXPECT_FALSE(first.diagnostic);
    EXPECT_TRUE(entry(s, "graph").applied);
    EXPECT_EQ(value_member(s, "graph", "smoothingSeconds"), "5.0");
    EXPECT_EQ(value_member(s, "graph", "lineThickness"), "1.0");

    // The same value again (even in its raw form) keeps the entry.
    const std::string before = text_of(s);
    // The stored value reads 5.0 and the committed one 5, so the two must be compared after the
    // new value is put into stored form. A raw comparison would raise the revision to 2.
    EXPECT_EQ(commit(s, "graph", "TillerwiseGraphWindowFeatureSettings", 1, parse(R"({"smoothingSeconds":5})")).revision,
              1u);
    EXPECT_EQ(text_of(s), before);

    // A partial commit keeps every other stored member.
    commit(s, "graph", "TillerwiseGraphWindowFeatureSettings", 1, parse(R"({"lineThickness":3,"custom":"x"})"));
    commit(s, "graph", "TillerwiseGraphWindowFeatureSettings", 1, parse(R"({"showManeuverLines":false})"));
    // The repeated commit did not count: revision 1 came from the smoothing, 2 from the line
    // thickness and 3 from the maneuver lines.
    EXPECT_EQ(entry(s, "graph").revision, 3u);
    EXPECT_EQ(value_member(s, "graph", "smoothingSeconds"), "5.0");
    EXPECT_EQ(value_member(s, "graph", "lineThickness"), "3.0");
    // A member that the defaults do not supply survives a later partial commit as well.
    EXPECT_EQ(value_member(s, "graph", "custom"), "\"x\"");
    EXPECT_EQ(value_member(s, "graph", "showManeuverLines"), "false");

    // Without the row's contract, nothing is filled from the stored value: an older version
    // migrates from defaults.
    commit(s, "graph", "TillerwiseGraphWindowFeatureSettings", 0, parse(R"({"showManeuverLines":false})"));
    // With version 0, the smoothing of 5.0 stored earlier is not carried over and falls back to
    // its default of 0.0. The entry is still saved under the current version 1.
    EXPECT_EQ(value_member(s, "graph", "smoothingSeconds"), "0.0");
    EXPECT_EQ(entry(s, "graph").settings_contract_version, 1u);

    // A revision at its maximum stays there instead of wrapping to 0. The smoothing committed next
    // really differs from the stored one, so an increment would otherwise be due.
    s.entries.at("graph").revision = std::numeric_limits<uint64_t>::max();
    commit(s, "graph", "TillerwiseGraphWindowFeatureSettings", 1, parse(R"({"smoothingSeconds":9})"));
    EXPECT_EQ(entry(s, "graph").revision, std::numeric_limits<uint64_t>::max());
}

// The committed list decides which moments exist and in what order; stored moments only fill in
// members missing from one with the same id. So "a" disappears with the second commit, and "c"
// stays bare because nothing was stored for it. In the third commit "b" sends only a label and
// gets t 5 back from the stored "b", while "c" is dropped.
TEST(FeatureSettingsTest, SpecialMomentsAreCompletedById) {
    FeatureSettingsState s;
    const std::string_view name = "TillerwiseManeuverDetectionSettings";
    commit(s, "maneuver_detection", name, 1,
           parse(R"({"specialMoments":[{"id":"a","label":"Start","t":1},{"id":"b","t":2}]})"));
    commit(s, "maneuver_detection", name, 1, parse(R"({"specialMoments":[{"id":"b","t":5},{"id":"c"}]})"));
    EXPECT_EQ(value_member(s, "maneuver_detection", "specialMoments"), R"([{"id":"b","t":5},{"id":"c"}])");
    commit(s, "maneuver_detection", name, 1, parse(R"({"specialMoments":[{"id":"b","label":"L"}]})"));
    EXPECT_EQ(value_member(s, "maneuver_detection", "specialMoments"), R"([{"id":"b","label":"L","t":5}])");
}

TEST(FeatureSettingsTest, UnknownAndNewerContractsArePreservedWithDiagnostics) {
    FeatureSettingsState s;
    // An older contract version is migrated and applied without a diagnostic: version 4 is stored
    // as 5, and its showBoats is carried over to showBoatShapes.
    auto track_v4 = commit(s, "track", "TillerwiseTrackWindowFeatureSettings", 4, parse(R"({"showBoats":false})"));
    EXPECT_FALSE(track_v4.diagnostic);
    EXPECT_EQ(entry(s, "track").settings_contract_version, 5u);
    EXPECT_EQ(value_member(s, "track", "showBoatShapes"), "false");

    // A version above the supported 5 is kept exactly as received, so showBoats is not renamed
    // here. The entry is marked as not applied, yet storing it still raises the revision to 2.
    auto newer = commit(s, "track", "TillerwiseTrackWindowFeatureSettings", 6, parse(R"({"showBoats":false})"));
    ASSERT_TRUE(newer.diagnostic);
    EXPECT_EQ(newer.revision, 2u);
    EXPECT_FALSE(entry(s, "track").applied);
    EXPECT_EQ(json::to_text(entry(s, "track").value), R"({"showBoats":false})");
    EXPECT_EQ(json::to_text(json::encode_value(*newer.diagnostic)),
              R"({"code":"newer-contract-preserved","featureId":"track","message":"A newer settings contract was )"
              R"(preserved but not applied.","receivedContractName":"TillerwiseTrackWindowFeatureSettings",)"
              R"("receivedContractVersion":6,"supportedContractVersion":5})");

    // No contract is known for this feature id, so the diagnostic has no supported version to
    // offer. The value need not be an object to be preserved.
    auto unknown = commit(s, "sparkle", "TillerwiseSparkle", 3, parse("[1]"));
    ASSERT_TRUE(unknown.diagnostic);
    EXPECT_EQ(unknown.diagnostic->code, "unknown-contract-preserved");
    EXPECT_FALSE(unknown.diagnostic->supported_contract_version);
    // Here the feature id is known and the contract name is foreign, so the diagnostic can still
    // report the supported version, 1.
    auto renamed = commit(s, "xy", "TillerwiseOther", 1, parse("{}"));
    ASSERT_TRUE(renamed.diagnostic);
    EXPECT_EQ(renamed.diagnostic->supported_contract_version, 1u);

    // One diagnostic per feature; a later applied commit clears it.
    commit(s, "track", "TillerwiseTrackWindowFeatureSettings", 6, parse("{}"));
    // The second commit with a newer version replaces the track diagnostic instead of adding
    // another.
    EXPECT_EQ(std::count_if(s.diagnostics.begin(), s.diagnostics.end(),
                            [](const FeatureSettingsDiagnostic& d) { return d.feature_id == "track"; }),
              1);
    commit(s, "track", "TillerwiseTrackWindowFeatureSettings", 5, parse("{}"));
    EXPECT_TRUE(entry(s, "track").applied);
    // Three features had a diagnostic. The applied track commit removed its own, which leaves
    // those of sparkle and xy.
    EXPECT_EQ(s.diagnostics.size(), 2u);

    // Defaults exist just for known features. A preserved entry under an unknown id does not make
    // that id restorable.
    auto restore_unknown = restore_defaults(s, "sparkle");
    ASSERT_FALSE(restore_unknown);
    EXPECT_EQ(restore_unknown.error(), "unknown feature settings family sparkle");
}

TEST(FeatureSettingsTest, RestoreStoresDefaultsOnceAndClearsDiagnostics) {
    FeatureSettingsState s;
    auto first = restore_defaults(s, "boxplot");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 1u);
    const std::string before = text_of(s);
    // Restoring defaults over identical defaults changes nothing, so the revision stays at 1.
    EXPECT_EQ(*restore_defaults(s, "boxplot"), 1u);
    EXPECT_EQ(text_of(s), before);

    commit(s, "boxplot", "TillerwiseBoxplotWindowFeatureSettings", 9, parse("{}"));
    ASSERT_EQ(s.diagnostics.size(), 1u);
    // The preserved version 9 took revision 2, so replacing it with defaults makes 3. Restoring
    // also removes the diagnostic that commit had left.
    EXPECT_EQ(*restore_defaults(s, "boxplot"), 3u);
    EXPECT_TRUE(s.diagnostics.empty());
    EXPECT_TRUE(entry(s, "boxplot").applied);
}

TEST(FeatureSettingsTest, NormalizeStateReadsCurrentLegacyAndForeignDocuments) {
    // Another version, or a text that does not read: an empty state.
    for (std::string_view doc : {R"({"contractName":"TillerwiseFeatureSettingsState","contractVersion":2,"entries":{},"diagnostics":[]})",
                                 R"({"contractName":"TillerwiseFeatureSettingsState","contractVersion":1,"entries":[]})",
                                 "null", "[]"}) {
        // Documents of the wrong shape are not reported as errors; each ends in the same empty
        // state, written out here in full.
        EXPECT_EQ(text_of(normalize_state(parse(doc))),
                  R"({"contractName":"TillerwiseFeatureSettingsState","contractVersion":1,"diagnostics":[],"entries":{}})")
            << doc;
    }

    // Loading works out the applied flags and diagnostics afresh instead of trusting the document.
    // The entry zz claims to be applied but has an unknown contract, so it becomes preserved; xy
    // is the reverse. The saved diagnostic for q is dropped, and the one for zz is all that
    // remains.
    const FeatureSettingsState current = normalize_state(parse(R"({
        "contractName":"TillerwiseFeatureSettingsState","contractVersion":1,
        "entries":{
          "zz":{"settingsContractName":"X","settingsContractVersion":1,"revision":4,"applied":true,"value":7},
          "xy":{"settingsContractName":"TillerwiseXyWindowFeatureSettings","settingsContractVersion":1,"revision":2,"applied":false,"value":{"dotAlpha":3}},
          "appearance":{"settingsContractName":"TillerwiseScreenshotAppearancePreference","settingsContractVersion":1,"revision":0,"applied":true,"value":{"lightMode":true}}},
        "diagnostics":[{"code":"old","featureId":"q","message":"m"}]})"));
    EXPECT_TRUE(entry(current, "xy").applied);
    // The stored dotAlpha of 3 comes out as 1.0, so loading also brings values into their allowed
    // range.
    EXPECT_EQ(value_member(current, "xy", "dotAlpha"), "1.0");
    EXPECT_FALSE(entry(current, "zz").applied);
    EXPECT_EQ(json::to_text(entry(current, "zz").value), "7");
    ASSERT_EQ(current.diagnostics.size(), 1u);
    EXPECT_EQ(current.diagnostics[0].feature_id, "zz");
    // The separate appearance entry is folded into display: its lightMode becomes
    // screenshotLightMode. The document had no display entry, so one is created at revision 1 with
    // defaults for the rest, such as "kn".
    EXPECT_FALSE(current.entries.contains("appearance"));
    EXPECT_EQ(entry(current, "display").revision, 1u);
    EXPECT_EQ(value_member(current, "display", "screenshotLightMode"), "true");
    EXPECT_EQ(value_member(current, "display", "speedUnit"), "\"kn\"");

    // The legacy document holds each feature as a direct member, with no entries map. A member
    // that is not an object, like graph here, becomes applied defaults without a diagnostic. Track
    // at version 7 is newer than the supported one and is preserved, which gives the single
    // diagnostic.
    const FeatureSettingsState legacy = normalize_state(parse(R"({
        "contractName":"TillerwiseMobileFeatureSettings",
        "displayPreferences":{"speedUnit":"ms"},
        "track":{"contractName":"TillerwiseTrackWindowFeatureSettings","contractVersion":7},
        "graph":"not an object",
        "screenshotAppearance":{"lightMode":true}})"));
    EXPECT_EQ(entry(legacy, "display").settings_contract_name, "TillerwiseDisplayPreferences");
    EXPECT_EQ(value_member(legacy, "display", "speedUnit"), "\"ms\"");
    EXPECT_EQ(value_member(legacy, "display", "screenshotLightMode"), "false");  // display wins over appearance
    EXPECT_FALSE(legacy.entries.contains("appearance"));
    EXPECT_FALSE(entry(legacy, "track").applied);
    EXPECT_TRUE(entry(legacy, "graph").applied);
    EXPECT_EQ(value_member(legacy, "graph", "contractName"), "\"TillerwiseGraphWindowFeatureSettings\"");
    ASSERT_EQ(legacy.diagnostics.size(), 1u);
    EXPECT_EQ(legacy.diagnostics[0].code, "newer-contract-preserved");
}

}  // namespace
}  // namespace tillerwise::host::feature_settings

namespace tillerwise::host::feature_settings {
namespace {

TEST(FeatureSettingsContractTest, ReadsShapesAndReportsTheFirstFault) {
    // The fragment has no braces, so a case can append a further member before closing the object.
    const std::string entry =
        R"("settingsContractName":"n","settingsContractVersion":1,"revision":2,"applied":true,"value":null)";
    struct Case {
        std::string text, expected;  // expected: "ok" or the reader's error text
    };
    // An entry or diagnostic may also be an array with its fields in order, but then the length
    // must match: four elements for an entry are refused. A null value counts as present, while
    // leaving the member out is an error. Diagnostics may be left out, yet null is not accepted
    // for them. The version 4294967296 is 2^32, one more than a u32 can hold. Where revision
    // appears twice, the bad second value of -1 is what gets reported.
    const Case cases[] = {
        {R"({"contractName":"S","contractVersion":1,"entries":{}})", "ok"},
        {R"({"contractName":"S","contractVersion":1,"entries":{},"diagnostics":null})",
         "invalid type: null, expected a sequence"},
        {R"({"contractName":"S","contractVersion":1,"entries":[]})", "invalid type: sequence, expected a map"},
        {R"({"contractVersion":1})", "missing field `contractName`"},
        {R"({"contractName":"S","contractVersion":4294967296,"entries":{}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"contractName":"S","contractVersion":1,"entries":{"a":{)" + entry + "}}}", "ok"},
        {R"({"contractName":"S","contractVersion":1,"entries":{"a":{"settingsContractName":"n",)"
         R"("settingsContractVersion":1,"revision":2,"applied":true}}})",
         "missing field `value`"},
        {R"({"contractName":"S","contractVersion":1,"entries":{"a":["n",1,2,true,{"x":1}]}})", "ok"},
        {R"({"contractName":"S","contractVersion":1,"entries":{"a":["n",1,2,true]}})",
         "invalid length 4, expected struct FeatureSettingsEntry with 5 elements"},
        {R"({"contractName":"S","contractVersion":1,"entries":{"a":{)" + entry + R"(,"revision":-1}}})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"contractName":"S","contractVersion":1,"entries":{},"diagnostics":[["c","f","m"]]})", "ok"},
        {R"({"contractName":"S","contractVersion":1,"entries":{},"diagnostics":[{"code":"c","featureId":"f"}]})",
         "missing field `message`"},
    };
    for (const Case& c : cases) {
        auto read = read_state(parse(c.text));
        const std::string got = read ? "ok" : read.error();
        // Just the beginning of the error is compared, cut to the expected length, so whatever the
        // reader adds after it is not pinned.
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.text << " -> " << got;
    }
    // Null must come through as the entry's value, not be treated as if the member were missing.
    auto with_null = read_state(parse(R"({"contractName":"S","contractVersion":1,"entries":{"a":{)" + entry + "}}}"));
    ASSERT_TRUE(with_null);
    EXPECT_TRUE(with_null->entries.at("a").value.is_null());
}

}  // namespace
}  // namespace tillerwise::host::feature_settings

namespace tillerwise::host::feature_settings {
namespace {

// Clearing reports a change only when it alters an applied entry, so calling it repeatedly does
// not raise the revision. A state with no filters entry has nothing to clear.
TEST(FeatureSettingsTest, ClearingPolarFiltersCommitsOnlyARealChange) {
    FeatureSettingsState s;
    EXPECT_FALSE(clear_polar_filters_for_empty_session(s).changed);
    const std::string_view name = "TillerwiseAnalysisFiltersFeatureSettings";
    commit(s, "filters", name, 2, parse(R"({"polar":{"filters":[{"type":"sog"}]},"commonPolar":{"sliderPct":10}})"));
    const PolarFilterClearing first = clear_polar_filters_for_empty_session(s);
    EXPECT_TRUE(first.changed);
    // The commit made revision 1 and the clearing 2. The common polar settings return to their
    // defaults as well, so the slider goes from 10 to 25.0.
    EXPECT_EQ(first.revision, 2u);
    EXPECT_EQ(json::to_text(*entry(s, "filters").value.find("commonPolar")),
              R"({"enabled":true,"grouping":"boat","mode":"top_percentage","sliderPct":25.0})");
    // Already cleared, also once the state went through a load.
    FeatureSettingsState loaded = normalize_state(state_value(s));
    EXPECT_FALSE(clear_polar_filters_for_empty_session(loaded).changed);
    EXPECT_EQ(entry(loaded, "filters").revision, 2u);
    commit(loaded, "filters", name, 3, parse("{}"));  // preserved, not applied
    // An entry kept from a newer contract is left alone, since its contents are not understood
    // well enough to be applied.
    EXPECT_FALSE(clear_polar_filters_for_empty_session(loaded).changed);
}

}  // namespace
}  // namespace tillerwise::host::feature_settings
