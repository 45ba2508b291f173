// The polar window operations of the resident session: request decoding, refusals with their
// diagnostics, the "TWPOL001" envelope, and the filter reducer's two texts.

#include "resident_session_slot.hpp"

#include "json/record.hpp"
#include "tests/chart_window/graph_fixture.hpp"
#include "track_geometry_binary/track_geometry_binary.hpp"
#include "window_envelope_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host {
namespace {

namespace json = core::json;

// Prepares polar windows from a loaded session and reduces polar filter states given as JSON text.
// A window request passes through three stages, each with its own error: the session must be
// loaded, the text must decode, and the core must accept the values. An accepted window has JSON
// metadata and packed bytes, which the binary encoder joins into one envelope. The filter reducer
// takes a state and an action and answers with the next state; a refused action is still a
// successful call.
TEST(ResidentSessionPolar, PreparePolarWindowPayloadEnvelope) {
    ResidentSessionSlot slot;
    // The empty object lacks required fields too, but the missing session is reported, so that
    // check comes before decoding.
    EXPECT_EQ(slot.prepare_polar_window_payload("{}").error().code, "session_not_loaded");
    const std::vector<double> ts = {1.7e12, 1.7e12 + 1000, 1.7e12 + 2000};
    const core::testing::ChartColumn sog{"sog", {5, 6, 7}};
    const core::testing::ChartColumn twa{"twa", {40, -90, 150}};
    ASSERT_TRUE(slot.load_snapshot_json(json::encode_text(core::testing::chart_snapshot(
        {core::testing::chart_log("a", ts, {sog, twa}), core::testing::chart_log("b", ts, {sog, twa})}))));

    auto bad = slot.prepare_polar_window_payload(R"({"contractName":"TillerwisePolarWindowRequest","contractVersion":2})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_json");
    EXPECT_EQ(bad.error().operation, "preparePolarWindowPayload");
    // Column 67 is the closing brace of the request, where the decoder can first tell that the
    // field is absent.
    EXPECT_EQ(bad.error().detail, "missing field `windAngleDeg` at line 1 column 67");

    // Version 1 and 500 points are both refused in one answer, while a wind angle of 0 draws no
    // diagnostic.
    auto refused = slot.prepare_polar_window_payload(
        R"({"contractName":"TillerwisePolarWindowRequest","contractVersion":1,"windAngleDeg":0,"maxPoints":500})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    ASSERT_EQ(refused.error().diagnostics.size(), 2u);
    EXPECT_EQ(refused.error().diagnostics[0].code, "polar_window_request_contract_version");
    EXPECT_EQ(refused.error().diagnostics[1].code, "polar_window_max_points");

    // Both display modes run on the same data, so differences in the metadata come from the mode
    // alone.
    for (const char* mode : {"dots", "boat_heatmap"}) {
        auto prepared = slot.prepare_polar_window_payload(
            std::string(R"({"contractName":"TillerwisePolarWindowRequest","contractVersion":2,"windAngleDeg":10,)") +
            R"("angleSource":"metric:twa","renderCadenceHz":0,"displayMode":")" + mode + "\"}");
        ASSERT_TRUE(prepared) << prepared.error().detail;
        auto envelope = track_geometry_binary::encode_polar_window_binary(*prepared);
        ASSERT_TRUE(envelope);
        const testing::WindowEnvelopeHeader header = testing::window_envelope_header(*envelope);
        EXPECT_EQ(header.magic, "TWPOL001");
        // The two header lengths must equal the sizes of the prepared parts, which shows that the
        // encoder added nothing to either length.
        EXPECT_EQ(header.metadata_length, prepared->metadata_json.size());
        EXPECT_EQ(header.payload_length, prepared->packed_bytes.size());
        auto metadata = json::parse(prepared->metadata_json);
        ASSERT_TRUE(metadata);
        EXPECT_EQ(metadata->find("contractName")->as_string(), "TillerwisePolarWindowPayload");
        EXPECT_EQ(metadata->find("packedByteLength")->as_unsigned(), prepared->packed_bytes.size());
        // There is one series for each of the two logs in both modes; only the heatmap depends on
        // the mode, being null for dots.
        ASSERT_EQ(metadata->find("series")->as_array().size(), 2u);
        EXPECT_EQ(metadata->find("heatmap")->is_null(), std::string(mode) == "dots");
    }
}

TEST(ResidentSessionPolar, ReducePolarFilterStateTexts) {
    ResidentSessionSlot slot;
    // The snapshot has no logs: reducing a filter state needs a loaded session but no data in it.
    ASSERT_TRUE(slot.load_snapshot_json(json::encode_text(core::testing::chart_snapshot({}))));
    // This state has version 1 and no filter list. It is accepted, and the result carries it on as
    // version 2.
    const std::string state = R"({"contractName":"TillerwisePolarFilterState","contractVersion":1})";
    // The action may be an array read by position: name, version, action id and value. The later
    // cases send an object with named fields.
    const std::string action =
        R"(["TillerwisePolarFilterAction",2,"sog-above",12.5])";
    auto reduced = slot.reduce_polar_filter_state_json(state, action);
    ASSERT_TRUE(reduced) << reduced.error().detail;
    // The action "sog-above" with 12.5 becomes a strict_above filter on sog, and the same three
    // parts, joined by colons, form the state key.
    EXPECT_EQ(*reduced,
              R"({"contractName":"TillerwisePolarFilterResult","contractVersion":2,"state":{"contractName":)"
              R"("TillerwisePolarFilterState","contractVersion":2,"filters":[{"type":"sog","mode":"strict_above",)"
              R"("thresholdKn":12.5}]},"stateKey":"sog:strict_above:12.5","changed":true,"diagnostics":[]})");

    // With both texts broken the state is the one reported, so it is decoded before the action.
    auto bad_state = slot.reduce_polar_filter_state_json("{", "{");
    ASSERT_FALSE(bad_state);
    EXPECT_EQ(bad_state.error().code, "invalid_json");
    EXPECT_EQ(bad_state.error().operation, "reducePolarFilterState.state");
    auto bad_action = slot.reduce_polar_filter_state_json(state, R"({"contractName":"x","contractVersion":2})");
    ASSERT_FALSE(bad_action);
    EXPECT_EQ(bad_action.error().operation, "reducePolarFilterState.action");
    EXPECT_NE(bad_action.error().detail.find("missing field `actionId`"), std::string::npos);
    // A refused action is part of the result, not a host error.
    auto refused = slot.reduce_polar_filter_state_json(state, R"({"contractName":"x","contractVersion":3,"actionId":"x"})");
    // Version 3 is refused, but the action has all the fields needed to decode, so the refusal
    // arrives as a diagnostic in the result text.
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find(R"("code":"polar_filter_action_contract")"), std::string::npos);
}

}  // namespace
}  // namespace tillerwise::host
