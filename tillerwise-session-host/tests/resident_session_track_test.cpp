// The track map operations of the resident session: request decoding and refusals, the
// "TWTRW002" payload envelope (whole and in pieces), the "TWTRS001" scene source, the reuse of known geometry, and the
// in-page road (scene source into the in-page store) giving the same payload bytes.

#include "resident_session_slot.hpp"

#include "json/record.hpp"
#include "tests/portable_state_fixture.hpp"
#include "track_geometry_binary/track_geometry_binary.hpp"
#include "track_scene_store/track_scene_store.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tillerwise::host {
namespace {

namespace json = core::json;

struct Envelope {
    std::string magic;
    std::string metadata;
    std::vector<uint8_t> packed;
};

Envelope open_envelope(const std::vector<uint8_t>& bytes) {
    Envelope e;
    EXPECT_GE(bytes.size(), 16u);
    e.magic.assign(bytes.begin(), bytes.begin() + 8);
    uint32_t m = 0, p = 0;
    std::memcpy(&m, bytes.data() + 8, 4);
    std::memcpy(&p, bytes.data() + 12, 4);
    EXPECT_EQ(16u + m + p, bytes.size());
    e.metadata.assign(bytes.begin() + 16, bytes.begin() + 16 + m);
    e.packed.assign(bytes.begin() + 16 + m, bytes.end());
    return e;
}

std::string request_text(const std::string& extra = "") {
    return R"({"contractName":"TillerwiseTrackWindowRequest","contractVersion":4,"generation":2,)"
           R"("viewport":{"widthPx":1000,"heightPx":700,"scaleFactor":1},"valueMetricKey":"vmg",)"
           R"("colorMetricKey":"v01","windAngleDeg":225)" +
           extra + "}";
}

ResidentSessionSlot loaded_slot() {
    ResidentSessionSlot slot;
    core::testing::LogShape shape;
    shape.rows = 40;
    EXPECT_TRUE(slot.load_snapshot_json(json::encode_text(core::testing::generated_snapshot({"a", "b", "c"}, shape))));
    return slot;
}

TEST(ResidentSessionTrack, PayloadRefusalsAndEnvelope) {
    ResidentSessionSlot slot = loaded_slot();
    auto bad = slot.prepare_track_window_payload_packed(R"({"contractVersion":4})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_json");
    EXPECT_EQ(bad.error().operation, "prepareTrackWindowPayload");

    auto refused = slot.prepare_track_window_payload_packed(
        R"({"contractName":"TillerwiseTrackWindowRequest","contractVersion":3,"pointBudget":0,"viewport":{"widthPx":0,"heightPx":5}})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    ASSERT_EQ(refused.error().diagnostics.size(), 3u);
    EXPECT_EQ(refused.error().diagnostics[0].code, "track_window_request_contract");
    EXPECT_EQ(refused.error().diagnostics[1].code, "track_window_viewport_invalid");
    EXPECT_EQ(refused.error().diagnostics[2].code, "track_window_point_budget_invalid");

    auto packed = slot.prepare_track_window_payload_packed(request_text());
    ASSERT_TRUE(packed) << packed.error().detail;
    const Envelope e = open_envelope(*packed);
    EXPECT_EQ(e.magic, "TWTRW002");
    EXPECT_EQ((16 + e.metadata.size()) % 8, 0u);
    auto metadata = json::parse(e.metadata);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->find("contractName")->as_string(), "TillerwiseTrackWindowPayload");
    EXPECT_EQ(metadata->find("packedByteLength")->as_unsigned(), e.packed.size());
    EXPECT_EQ(metadata->find("windAngleDeg")->to_double(), 225.0);
    EXPECT_EQ(metadata->find("windLabel")->as_string(), "225°T");
    const auto& logs = metadata->find("logs")->as_array();
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[0].find("lods")->as_array().size(), 5u);
    EXPECT_EQ(logs[0].find("sourcePointCount")->as_unsigned(), 40u);
    EXPECT_EQ(metadata->find("mapUnderlay")->find("projection")->as_string(), "local_equirectangular_v1");
    EXPECT_EQ(slot.session()->installed_track_source_identity(), std::optional<std::string>("session:" +
        std::to_string(slot.session()->core().instance_number()) + "|geometry:1"));

    // A repeat keeps the installed source.
    ASSERT_TRUE(slot.prepare_track_window_payload_packed(request_text()));
    EXPECT_EQ(slot.session()->core().track_geometry_identity_cache().geometry_counter, 1u);
}

TEST(ResidentSessionTrack, APiecedPayloadKeepsTheGeometryItReads) {
    ResidentSessionSlot slot = loaded_slot();
    auto pieced = slot.prepare_track_window_payload_pieced(request_text());
    ASSERT_TRUE(pieced) << pieced.error().detail;
    EXPECT_GT(pieced->pieces().size(), 1u) << "levels drawn whole are read where the store keeps them";
    const std::vector<uint8_t> bytes = pieced->gathered();
    // Two other angles while it is held: the store turns its geometry anew each time, and would
    // reuse bytes that no one reads.
    for (const char* angle : {"90", "180"}) {
        std::string turned = request_text();
        turned.replace(turned.find("225"), 3, angle);
        auto other = slot.prepare_track_window_payload_packed(turned);
        ASSERT_TRUE(other) << other.error().detail;
        EXPECT_NE(*other, bytes) << angle;
    }
    EXPECT_EQ(pieced->gathered(), bytes);
    auto again = slot.prepare_track_window_payload_packed(request_text());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, bytes);
}

TEST(ResidentSessionTrack, LegPreviewRefusalsAndTheNullPreview) {
    ResidentSessionSlot slot = loaded_slot();
    struct Case {
        const char* extra;
        const char* message;
    } cases[] = {
        {R"(,"legPreviewValue":"2","legPreviewKind":"ordinary")", "Leg preview requires a detached preview purpose"},
        {R"(,"purpose":"leg-preview","legPreviewValue":"2","legPreviewKind":"ordinary")",
         "Preview requires a fresh Selection request"},
        {R"(,"purpose":"leg-preview","legPreviewValue":"2","legPreviewKind":"ordinary","legPreviewSelectionJson":"{}")",
         "Invalid preview Selection request"},
    };
    for (const Case& c : cases) {
        auto refused = slot.prepare_track_window_payload_packed(request_text(c.extra));
        ASSERT_FALSE(refused) << c.message;
        EXPECT_EQ(refused.error().code, "core_rejected");
        ASSERT_EQ(refused.error().diagnostics.size(), 1u);
        EXPECT_EQ(refused.error().diagnostics[0].code, "leg_preview_invalid");
        EXPECT_EQ(refused.error().diagnostics[0].message, c.message);
    }
    auto packed = slot.prepare_track_window_payload_packed(request_text());
    ASSERT_TRUE(packed);
    auto metadata = json::parse(open_envelope(*packed).metadata);
    ASSERT_TRUE(metadata);
    ASSERT_NE(metadata->find("legPreview"), nullptr);
    EXPECT_TRUE(metadata->find("legPreview")->is_null());
}

TEST(ResidentSessionTrack, SceneSourceAndTheInPageRoadGiveTheSameBytes) {
    ResidentSessionSlot slot = loaded_slot();
    for (const std::string& extra : {std::string(), std::string(R"(,"timeWindow":{"fromTsMs":1700000000500,"toTsMs":1700000002500})")}) {
        auto native = slot.prepare_track_window_payload_packed(request_text(extra));
        ASSERT_TRUE(native) << native.error().detail;
        auto source = slot.prepare_track_window_scene_source_packed(request_text(extra));
        ASSERT_TRUE(source) << source.error().detail;
        const Envelope s = open_envelope(*source);
        EXPECT_EQ(s.magic, "TWTRS001");
        auto meta = json::parse(s.metadata);
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->find("contractName")->as_string(), "TillerwiseTrackSceneSource");
        EXPECT_FALSE(meta->find("geometryReused")->as_bool());
        EXPECT_EQ(meta->find("geometry")->find("packedBytes")->as_array().size(), 0u);
        const std::string geometry_identity = meta->find("geometryIdentity")->as_string();
        EXPECT_EQ(meta->find("identity")->as_string().rfind(geometry_identity + "|session:", 0), 0u);

        TrackSceneStore store;
        auto installed = store.install_scene_source(*source);
        ASSERT_TRUE(installed) << installed.error().detail;
        auto in_page = store.prepare_payload(request_text(extra));
        ASSERT_TRUE(in_page) << in_page.error().detail;
        auto framed = track_geometry_binary::encode_pieced_window_envelope(track_geometry_binary::kTrackWindowPayloadEnvelope,
                                                                           std::move(*in_page));
        ASSERT_TRUE(framed);
        EXPECT_EQ(framed->gathered(), *native) << "the two roads give identical payload bytes";

        // A repeat that names the geometry the page holds sends none and still draws the same.
        auto repeat = slot.prepare_track_window_scene_source_packed(
            request_text(extra + R"(,"knownGeometryIdentity":")" + geometry_identity + "\""));
        ASSERT_TRUE(repeat);
        const Envelope r = open_envelope(*repeat);
        auto repeat_meta = json::parse(r.metadata);
        EXPECT_TRUE(repeat_meta->find("geometryReused")->as_bool());
        EXPECT_EQ(repeat_meta->find("geometry")->find("logs")->as_array().size(), 0u);
        EXPECT_LT(r.packed.size(), s.packed.size());
        ASSERT_TRUE(store.install_scene_source(*repeat));
        auto again = store.prepare_payload(request_text(extra));
        ASSERT_TRUE(again);
        auto framed_again = track_geometry_binary::encode_pieced_window_envelope(
            track_geometry_binary::kTrackWindowPayloadEnvelope, std::move(*again));
        EXPECT_EQ(framed_again->gathered(), *native);

        // A reused source without the geometry installed is refused, and a truncated one.
        TrackSceneStore fresh;
        EXPECT_EQ(fresh.install_scene_source(*repeat).error().code, "session_unavailable");
        EXPECT_EQ(fresh.install_scene_source(std::span<const uint8_t>(repeat->data(), 10)).error().detail,
                  "Track Core scene-source envelope is truncated");
    }
}

}  // namespace
}  // namespace tillerwise::host
