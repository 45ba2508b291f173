// The maneuver graph and track window operations of the resident session: request decoding,
// refusals with every diagnostic, and the "TWMGW001" / "TWMTW001" envelopes (alignment 1) whose
// series ranges lie inside the packed points.

#include "resident_session_slot.hpp"

#include "json/record.hpp"
#include "tests/maneuver_visuals/visual_snapshot.hpp"
#include "track_geometry_binary/track_geometry_binary.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tillerwise::host {
namespace {

namespace json = core::json;

// The metadata of an envelope, after checking its header, lengths and series ranges.
json::Value checked_envelope(const std::vector<uint8_t>& envelope, std::string_view magic, uint64_t stride) {
    // The envelope starts with 16 bytes: an 8-byte magic, the metadata length at offset 8 and the
    // payload length at offset 12. The metadata JSON follows, then the packed points.
    EXPECT_GE(envelope.size(), 16u);
    EXPECT_EQ(std::string(envelope.begin(), envelope.begin() + 8), magic);
    uint32_t metadata_length = 0, payload_length = 0;
    // Copying the bytes avoids a misaligned read; the lengths are taken in the byte order of the
    // machine that runs the test.
    std::memcpy(&metadata_length, envelope.data() + 8, 4);
    std::memcpy(&payload_length, envelope.data() + 12, 4);
    EXPECT_EQ(envelope.size(), 16u + metadata_length + payload_length);  // alignment 1: no padding
    // The JSON has no terminator and the payload comes right after it, so the view must be cut to
    // metadata_length.
    auto metadata = json::parse(std::string_view(reinterpret_cast<const char*>(envelope.data()) + 16, metadata_length));
    EXPECT_TRUE(metadata);
    // EXPECT_TRUE does not end the function, so this return keeps the lookups below from using a
    // failed parse.
    if (!metadata) return {};
    EXPECT_EQ(metadata->find("packedByteLength")->as_unsigned(), payload_length);
    EXPECT_EQ(metadata->find("packedPointStrideBytes")->as_unsigned(), stride);
    // The payload must hold whole points, or the last one would be cut short.
    EXPECT_EQ(payload_length % stride, 0u);
    for (const json::Value& series : metadata->find("series")->as_array()) {
        for (const json::Value& range : series.find("ranges")->as_array()) {
            // Ranges count points, not bytes, and their end is exclusive. With stride 12, offset 2
            // and count 3 end at point 5, so the payload needs at least 60 bytes. A range may end
            // exactly at the payload's end.
            const uint64_t end = range.find("pointOffset")->as_unsigned() + range.find("pointCount")->as_unsigned();
            EXPECT_LE(end * stride, payload_length);
        }
    }
    return std::move(*metadata);
}

// One slot serves the whole test. The refused requests come first, and the later answers still
// report model revision 1, so the refusals have not moved it on.
TEST(ResidentSessionManeuverVisuals, GraphAndTrackEnvelopes) {
    ResidentSessionSlot slot;
    ASSERT_TRUE(slot.load_snapshot_json(
        json::encode_text(core::testing::visual_snapshot(core::testing::two_tacking_logs()))));

    // Decoder errors, then the checks with all their diagnostics.
    auto bad = slot.prepare_maneuver_graph_window_payload(
        R"({"contractName":"TillerwiseManeuverGraphWindowRequest","contractVersion":1,"metricEntries":["sog"]})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_json");
    EXPECT_EQ(bad.error().operation, "prepareManeuverGraphWindowPayload");
    // This request decodes but has three faults: the contract version, the empty metric list and a
    // tick count of 1. All three are reported together; the order is pinned for the first and the
    // last.
    auto refused = slot.prepare_maneuver_graph_window_payload(
        R"({"contractName":"TillerwiseManeuverGraphWindowRequest","contractVersion":2,"metricEntries":[],)"
        R"("activeType":"tack","axisTickCount":1})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    ASSERT_EQ(refused.error().diagnostics.size(), 3u);
    EXPECT_EQ(refused.error().diagnostics[0].code, "maneuver_visual_request_contract_version");
    EXPECT_EQ(refused.error().diagnostics[2].code, "maneuver_graph_metric_keys");
    auto track_refused = slot.prepare_maneuver_track_window_payload(
        R"({"contractName":"TillerwiseManeuverTrackWindowRequest","contractVersion":1,"activeType":"tack",)"
        R"("sailGpFilter":{"mode":"Mode3_only"}})");
    ASSERT_FALSE(track_refused);
    EXPECT_EQ(track_refused.error().operation, "prepareManeuverTrackWindowPayload");
    // The unknown filter mode is reported as a diagnostic of the visual checks. Using at(0) makes
    // an empty list throw instead of reading past its end.
    EXPECT_EQ(track_refused.error().diagnostics.at(0).code, "maneuver_visual_sail_gp_filter");

    // The type is written "Tack" here and "tack" in the track request; both spellings are
    // accepted. An event id joins the log and the event time with a bar.
    auto graph = slot.prepare_maneuver_graph_window_payload(
        R"({"contractName":"TillerwiseManeuverGraphWindowRequest","contractVersion":1,"activeType":"Tack",)"
        R"("metricEntries":["divider:speed","sog","cog"],"speedUnit":"ms","selectedEventIds":["a|1700000000000"]})");
    ASSERT_TRUE(graph) << graph.error().detail;
    // The prefix also pins the order of the leading keys, which a lookup in the parsed metadata
    // would not notice.
    EXPECT_TRUE(graph->metadata_json.starts_with(
        R"({"contractName":"TillerwiseManeuverGraphWindowPayload","contractVersion":1,"modelRevision":1,)"));
    auto graph_envelope = track_geometry_binary::encode_maneuver_graph_window_binary(*graph);
    ASSERT_TRUE(graph_envelope);
    // A graph point takes 12 bytes and a track point 16, so each kind of envelope is checked with
    // its own stride.
    const json::Value g = checked_envelope(*graph_envelope, "TWMGW001", 12);
    EXPECT_EQ(g.find("state")->find("kind")->as_string(), "ready");
    EXPECT_EQ(g.find("speedUnit")->as_string(), "ms");
    // One of the four maneuvers is selected, and the total still counts all of them.
    EXPECT_EQ(g.find("selectedCount")->as_unsigned(), 1u);
    EXPECT_EQ(g.find("maneuverCount")->as_unsigned(), 4u);
    EXPECT_EQ(g.find("sections")->as_array().size(), 1u);
    // The divider entry takes no pane of its own at the front: the first pane already has speed
    // units, and the requested "ms" is shown as "m/s".
    EXPECT_EQ(g.find("panes")->as_array().at(0).find("units")->as_string(), "m/s");
    EXPECT_TRUE(g.find("messages")->as_array().empty());

    auto track = slot.prepare_maneuver_track_window_payload(
        R"({"contractName":"TillerwiseManeuverTrackWindowRequest","contractVersion":1,"activeType":"tack",)"
        R"("sameSide":true,"typicalSmoothingSeconds":2,"modelRevision":1,"selectedEventIds":["a|1700000000000"]})");
    ASSERT_TRUE(track) << track.error().detail;
    auto track_envelope = track_geometry_binary::encode_maneuver_track_window_binary(*track);
    ASSERT_TRUE(track_envelope);
    const json::Value t = checked_envelope(*track_envelope, "TWMTW001", 16);
    EXPECT_EQ(t.find("sameSide")->as_bool(), true);
    // The graph window is the only one prepared successfully before this, so this expectation may
    // depend on the order of the two requests.
    EXPECT_TRUE(t.find("diagnostics")->find("cacheHit")->as_bool());
    EXPECT_TRUE(t.find("contentBounds")->is_object());
    EXPECT_EQ(t.find("meterGridPolicy")->find("kind")->as_string(), "meters");
    // Paths, per-boat typicals, the fleet's and the checked maneuvers' typical.
    EXPECT_EQ(t.find("series")->as_array().size(), 4u + 2 + 1 + 1);
}

}  // namespace
}  // namespace tillerwise::host
