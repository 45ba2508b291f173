// The automatically derived values: validation, the specs and their wind-side variants, the
// scope filter, registry entries, the transaction id and reuse of unchanged outputs.

#include "analyses/auto_derived.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "model/mutations/session_editor.hpp"
#include "model/reads/projection.hpp"
#include "wind_session_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace analyses;
using namespace diagnostics;

using namespace model;

namespace {

using portable_state::ValueDefinition;
using testing::ColumnSpec;
using testing::LogSpec;
using testing::ramp;

// The key doubles as the show name, so expected names such as "heel TR" can be read straight off
// the key. Travel must be stated; changes and rate stay off unless a test asks for them.
ValueDefinition calc(std::string key, bool travel, bool changes = false, bool rate = false) {
    ValueDefinition d;
    d.key = std::move(key);
    d.show_name = d.key;
    d.calc_travel = travel;
    d.calc_changes = changes;
    d.calc_rate = rate;
    return d;
}

// Adds the core "ts" column to the values, since without it a log is refused. Its eight entries
// match the eight values that wave gives.
LogSpec boat(const std::string& id, std::vector<ColumnSpec> values) {
    LogSpec spec{id, {{"core", "ts", ramp(8, 1.7e12, 1000)}}, ""};
    for (ColumnSpec& c : values) spec.columns.push_back(std::move(c));
    return spec;
}

// Each step swings by 5, which leaves room for a later test to set a minimum peak of 9, above the
// whole swing.
ColumnSpec wave(std::string key) { return {"value", std::move(key), {0, 5, 0, 5, 0, 5, 0, 5}}; }

// An empty handle list stands for the open logs: request() reaches log b in the next test without
// naming it. The contract version keeps its default, which validation accepts.
AutoDerivedRequest request(std::vector<uint64_t> handles = {}, std::string reason = "") {
    AutoDerivedRequest r;
    r.contract_name = std::string(kAutoDerivedRequestContract);
    r.log_handles = std::move(handles);
    r.reason = std::move(reason);
    return r;
}

// Joins the projection, the revisions and the registry into one text, so a single comparison
// catches a change in any of the three.
std::string state_text(const CoreSession& s) {
    return json::encode_text(model::read_projection(s)) + json::encode_text(s.revisions()) +
           json::encode_text(s.value_registry());
}

// Comparing whole lists of "code|message" also fixes the order and number of the diagnostics, not
// just their presence.
std::vector<std::string> codes(const SessionDiagnostics& d) {
    std::vector<std::string> out;
    for (const auto& x : d) out.push_back(x.code + "|" + x.message);
    return out;
}

TEST(AutoDerived, HelpersTable) {
    // A reason made only of blanks counts as none and gets the default label; any other is
    // trimmed.
    EXPECT_EQ(auto_derived_source_label("  "), "auto-derived");
    EXPECT_EQ(auto_derived_source_label(" Race 3 check "), "Race 3 check");
    EXPECT_EQ(derived_key_slug("Race 3 check"), "Race-3-check");
    EXPECT_EQ(derived_key_slug("-Race 3-"), "Race-3");
    // Each accented letter is two bytes outside the kept set. The first pair becomes a dash that
    // is trimmed from the front, the second pair becomes one dash, and the underscore stays:
    // "t-_x".
    EXPECT_EQ(derived_key_slug("\xC3\xA9t\xC3\xA9_x"), "t-_x");
    // The token has to be set off by the underscore; the same letters run into the word do not
    // count.
    EXPECT_TRUE(has_ww_lw_token("heel_ww"));
    EXPECT_FALSE(has_ww_lw_token("heelww"));
    // The order is fixed: the key itself, the bare stem, the underscored side names, then the
    // joined ones.
    EXPECT_EQ(ww_lw_variant_keys("heel_ww"),
              (std::vector<std::string>{"heel_ww", "heel", "heel_port", "heel_stbd", "heel_starboard", "heel_p", "heel_s",
                                        "heelport", "heelstbd", "heelstarboard"}));
    EXPECT_EQ(ww_lw_variant_keys("bsp"), (std::vector<std::string>{"bsp"}));
    ValueDefinition d;
    d.extension_fields = {{"IsSmoothable", "x"}};
    // The name is matched without regard to case, and the stored spelling survives while the value
    // is replaced. An unknown name such as "digits" is appended.
    set_extension_field(d, "issmoothable", "true");
    set_extension_field(d, "digits", "1");
    EXPECT_EQ(d.extension_fields, (std::vector<portable_state::ValueExtensionField>{{"IsSmoothable", "true"}, {"digits", "1"}}));
    // Abbreviations: two characters upper-cased (one may expand), else the key's letters.
    ValueDefinition base;
    base.show_name = " Heel ";
    base.units = "deg";
    // The literal is split in two because a hex escape would otherwise take the following "e" as
    // another hex digit. Sharp s and "e" are the two characters used, giving "SSE" plus "TR"; the
    // "X" is dropped.
    base.abbreviation = "\xC3\x9F" "eX";  // sharp s expands to SS
    EXPECT_EQ(derived_value_definition(base, "heel", "heeltravel", AutoDerivedMode::travel).abbreviation, "SSETR");
    base.abbreviation = "";
    const ValueDefinition rate = derived_value_definition(base, "heel", "heelchrate", AutoDerivedMode::rate);
    EXPECT_EQ(rate.abbreviation, "HERT");
    EXPECT_EQ(rate.show_name, "HeelRT");
    // Rate extends the base's own unit with "/s", whereas changes replaces it with "ch/min"
    // whatever the base measures.
    EXPECT_EQ(rate.units, "deg/s");
    const ValueDefinition changes = derived_value_definition(base, "heel", "heelchanges", AutoDerivedMode::changes);
    EXPECT_EQ(changes.units, "ch/min");
    EXPECT_EQ(changes.show_name, "Heel CH");
    EXPECT_EQ(changes.extension_fields.back().name, "isonlyroundnumber");
    EXPECT_EQ(changes.extension_fields.back().value, "true");
    // A key with no letters to draw on falls back to "VA" before the mode's "TR".
    EXPECT_EQ(derived_value_definition(base, "__", "x", AutoDerivedMode::travel).abbreviation, "VATR");
}

TEST(AutoDerived, ValidationAndTimestampFailuresChangeNothing) {
    CoreSession s = testing::spec_session({boat("a", {wave("heel")}), boat("b", {wave("heel")})}, {calc("heel", true)});
    // Handles count from 1 in the order given, so this takes the timestamps from log b and leaves
    // log a complete.
    testing::drop_column(s, 2, SourceKind::core, "ts");
    const std::string before = state_text(s);
    // Three faults go into one request to show that validation collects them all instead of
    // stopping at the first.
    AutoDerivedRequest bad = request({9});
    bad.contract_name = "x";
    bad.contract_version = 2;
    auto refused = compute_auto_derived(s, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(codes(refused.error()),
              (std::vector<std::string>{"auto_derived_contract_name|Expected TillerwiseAutoDerivedRequest, got x",
                                        "auto_derived_contract_version|Expected auto-derived version 1, got 2",
                                        "auto_derived_log_not_found|Resident log handle 9 was not found"}));
    // Log a could be computed, yet one log without timestamps refuses the whole request, so no
    // partial result is committed.
    auto no_ts = compute_auto_derived(s, request());
    ASSERT_FALSE(no_ts);
    EXPECT_EQ(codes(no_ts.error()),
              (std::vector<std::string>{"auto_derived_timestamps_missing|Log b has no resident timestamp column"}));
    // The snapshot was taken before both refused calls, so this covers the two of them.
    EXPECT_EQ(state_text(s), before);
}

TEST(AutoDerived, ComputesCommitsAndReusesUnchangedOutputs) {
    // Only heel should yield outputs: heartrate is left out although its travel flag is set, and
    // bsp is defined with no mode on.
    CoreSession s = testing::spec_session(
        {boat("a", {wave("heel"), wave("heartrate"), wave("bsp")}), boat("b", {wave("heel")})},
        {calc("heel", true, true, true), calc("heartrate", true), calc("bsp", false)});
    const uint64_t model_before = s.revisions().model_revision;
    // The handles are out of order and 2 appears twice; the result has one output per log, with
    // handle 1 first.
    auto first = compute_auto_derived(s, request({2, 1, 2}, "Race 3 check"));
    ASSERT_TRUE(first) << first.error().front().message;
    ASSERT_EQ(first->outputs.size(), 2u);
    EXPECT_EQ(first->outputs[0].log_handle, 1u);
    EXPECT_EQ(first->outputs[0].computed_base_keys, (std::vector<std::string>{"heel"}));
    EXPECT_EQ(first->outputs[0].output_keys, (std::vector<std::string>{"heelchanges", "heelchrate", "heeltravel"}));
    // Eight samples give seven travel points but eight change points.
    EXPECT_EQ(first->outputs[0].point_counts_by_key.at("heeltravel"), 7u);
    EXPECT_EQ(first->outputs[0].point_counts_by_key.at("heelchanges"), 8u);
    // Both logs produce these keys, but each is registered once.
    EXPECT_EQ(first->registry_keys_added, (std::vector<std::string>{"heelchanges", "heelchrate", "heeltravel"}));
    ASSERT_TRUE(first->mutation_batch);
    // The registry step raised the model revision by one before the batch.
    EXPECT_EQ(first->mutation_batch->transaction_id,
              "auto-derived:" + std::to_string(model_before + 1) + ":Race-3-check");
    ASSERT_NE(s.value_definition("heeltravel"), nullptr);
    EXPECT_EQ(s.value_definition("heeltravel")->show_name, "heel TR");
    EXPECT_EQ(s.value_definition("heeltravel")->compare_mode, "lower");
    EXPECT_NE(s.log(2)->metric_entry(SourceKind::derived, "heelchrate"), nullptr);

    // The same request again: kept, not computed; no batch, no revision change.
    const std::string after_first = state_text(s);
    // No reason is given this time, and reuse still happens, so the label plays no part in
    // deciding whether outputs are current.
    auto second = compute_auto_derived(s, request({1, 2}));
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->mutation_batch);
    EXPECT_TRUE(second->registry_keys_added.empty());
    EXPECT_TRUE(second->outputs[0].computed_base_keys.empty());
    // Kept outputs are still listed with their counts; only computed_base_keys tells whether work
    // was done.
    EXPECT_EQ(second->outputs[0].output_keys, first->outputs[0].output_keys);
    EXPECT_EQ(second->outputs[0].point_counts_by_key, first->outputs[0].point_counts_by_key);
    EXPECT_TRUE(second->revisions.changed.empty());
    EXPECT_EQ(state_text(s), after_first);
    // The profile is the last diagnostic and holds JSON as text, hence the substring checks.
    const std::string profile = second->diagnostics.back().message;
    EXPECT_NE(profile.find(R"("accounting":"cached")"), std::string::npos);
    EXPECT_NE(profile.find("derived_reuse"), std::string::npos);

    // A changed changeMinPeak changes the fingerprint: every mode of heel is computed again.
    for (ValueDefinition& d : SessionEditor::value_registry(s).rows) {
        // The samples stay the same, so the definition alone must make the stored outputs stale.
        if (d.key == "heel") d.change_min_peak = 9;
    }
    auto third = compute_auto_derived(s, request({1}));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->outputs[0].computed_base_keys, (std::vector<std::string>{"heel"}));
    ASSERT_TRUE(third->mutation_batch);
    EXPECT_TRUE(third->registry_keys_added.empty());  // already registered
}

TEST(AutoDerived, WindSideVariantsScopeAndModes) {
    ValueDefinition windward = calc("twa_mode", true);
    // This value has no ww or lw token in its key, so the point mode alone has to bring it into
    // the wind scope. The mixed case is deliberate input for the match.
    windward.point_mode = "WindWard";
    CoreSession s = testing::spec_session(
        {boat("a", {wave("heel_ww"), wave("bsp"), wave("twa_mode"), wave("plain")})},
        {calc("heel_port", true), calc("bsp", true, false, true), windward, calc("plain", false)});
    AutoDerivedRequest wind_only = request();
    wind_only.scope = AutoDerivedScope::wind_dependent;
    auto out = compute_auto_derived(s, wind_only);
    ASSERT_TRUE(out) << out.error().front().message;
    ASSERT_EQ(out->outputs.size(), 1u);
    // heel_ww enters by its token and twa_mode by its point mode; bsp has modes on but no tie to
    // the wind, and plain has no mode.
    EXPECT_EQ(out->outputs[0].output_keys, (std::vector<std::string>{"heel_wwtravel", "twa_modetravel"}));
    // heel_ww borrows heel_port's definition; its registry entry starts from the default.
    const ValueDefinition* added = s.value_definition("heel_wwtravel");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->show_name, "heel_ww TR");
    EXPECT_EQ(added->digits_show, 2);

    AutoDerivedRequest rate_only = request();
    rate_only.modes = {AutoDerivedMode::rate};
    // "BSP" finds bsp despite its case. heel_ww is named too but yields nothing, because the
    // definition it borrows has rate off: the requested modes narrow a definition's flags and
    // never switch one on.
    rate_only.base_keys = {"BSP", "heel_ww"};
    auto rates = compute_auto_derived(s, rate_only);
    ASSERT_TRUE(rates);
    EXPECT_EQ(rates->outputs[0].output_keys, (std::vector<std::string>{"bspchrate"}));

    // No open logs: nothing to do.
    CoreSession none = testing::spec_session({});
    auto empty = compute_auto_derived(none, request());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->outputs.empty());
    EXPECT_FALSE(empty->mutation_batch);
}

TEST(AutoDerived, RequestContractDefaultsAndModes) {
    // A mode may be a plain string or an object with one key and a null value, and the order given
    // is kept. The scope is left out on purpose to show its default.
    auto decoded = json::decode_text<AutoDerivedRequest>(
        R"({"contractName":"TillerwiseAutoDerivedRequest","contractVersion":1,"modes":["rate",{"travel":null}]})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->scope, AutoDerivedScope::all);
    EXPECT_EQ(decoded->modes, (std::vector<AutoDerivedMode>{AutoDerivedMode::rate, AutoDerivedMode::travel}));
    EXPECT_FALSE(json::decode_text<AutoDerivedRequest>(R"({"contractVersion":1})"));
    // Leaving the scope out is allowed, but an explicit null is not.
    EXPECT_FALSE(json::decode_text<AutoDerivedRequest>(R"({"contractName":"x","contractVersion":1,"scope":null})"));
    auto bad_mode = json::decode_text<AutoDerivedRequest>(R"({"contractName":"x","contractVersion":1,"modes":["fast"]})");
    ASSERT_FALSE(bad_mode);
    // The input never says "travel", so the word can only come from the error naming an accepted
    // mode.
    EXPECT_NE(bad_mode.error().text().find("travel"), std::string::npos);
}

}  // namespace
}  // namespace tillerwise::core::session
