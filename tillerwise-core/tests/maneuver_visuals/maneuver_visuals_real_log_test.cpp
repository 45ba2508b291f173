// The maneuver track and graph windows over a real NMEA log after maneuver detection: every tack
// path passes through the origin at its reference time, and with same-side mirroring the tacks
// turn the same way.

#include "../maneuver/real_detection_fixture.hpp"

#include "windows/maneuver_visuals/graph_window.hpp"
#include "windows/maneuver_visuals/track_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace model;
using namespace windows;
namespace {

// The packed record is copied straight into this struct, so the four floats must keep this order
// and add up to the 16-byte stride.
struct TrackPoint {
    float t, x, y, support;
};

// The index counts points from the start of the buffer and is not checked here; the caller first
// compares the range's end with the buffer size.
TrackPoint track_point(const std::vector<uint8_t>& packed, uint64_t index) {
    TrackPoint p{};
    std::memcpy(&p, packed.data() + index * 16, 16);
    return p;
}

TEST(ManeuverVisualsRealLog, TackPathsMeetAtTheOriginAndTurnOneWayWhenMirrored) {
    const std::string file = "irene-2014-06-11.nmea";
    const std::string raw = testing::read_real_log_text("sailing-nmea/" + file);
    // Without the log text the test is skipped, not failed, so it can run where the real logs are
    // absent.
    if (raw.empty()) GTEST_SKIP() << "TW_REAL_LOGS without " << file;
    auto detected = testing::detect_real_nmea_maneuvers(raw, file);
    ASSERT_TRUE(detected) << detected.error();
    // The session lives inside detected, which therefore has to stay in scope for both window
    // requests.
    CoreSession& s = detected->session;
    // The detector's own tack count is the yardstick for what the windows report below.
    const std::size_t tacks = detected->receipt.summaries.at(0).event_counts.at("tack");
    ASSERT_GE(tacks, 3u);

    ManeuverTrackWindowRequest request;
    request.contract_name = std::string(kManeuverTrackWindowRequestContractName);
    request.contract_version = 1;
    request.common.active_type = "tack";
    // The tracks are turned by the wind found in detection; without it the paths would not be laid
    // out relative to the wind.
    request.common.wind_angle_deg = detected->wind.wind_deg;
    request.common.model_revision = s.revisions().model_revision;
    request.common.maneuver_revision = s.revisions().maneuver_revision;
    // The order matters: the unmirrored request comes first and fills the cache, and the mirrored
    // one must then hit it.
    for (bool same_side : {false, true}) {
        request.same_side = same_side;
        auto result = prepare_maneuver_track_window_payload(s, request);
        ASSERT_TRUE(result) << result.error().front().code;
        const ManeuverTrackWindowPayload& p = result->payload;
        EXPECT_EQ(p.state.kind, "ready");
        EXPECT_EQ(p.same_side, same_side);
        EXPECT_EQ(p.diagnostics.source_event_count, tacks);
        // This expects a miss on the first pass and a hit on the second, so mirroring is applied
        // after the cached preparation.
        EXPECT_EQ(p.diagnostics.cache_hit, same_side);
        EXPECT_EQ(p.packed_byte_length % 16, 0u);
        std::size_t thin = 0, same_sign = 0, positive = 0;
        for (const ManeuverTrackSeriesDescriptor& series : p.series) {
            for (const ManeuverPackedRange& r : series.ranges) {
                ASSERT_LE((r.point_offset + r.point_count) * 16, result->packed.size());
            }
            if (series.series_kind != "thin") continue;
            ++thin;
            // Starts as false, so a path that has no point at time 0 fails the check as well.
            bool origin = false;
            // Stays empty when a path has a hole at ten seconds; such a path is left out of the
            // side count.
            std::optional<float> x_at_10;
            for (const ManeuverPackedRange& r : series.ranges) {
                for (uint64_t i = r.point_offset; i < r.point_offset + r.point_count; ++i) {
                    const TrackPoint pt = track_point(result->packed, i);
                    // Exact comparison works because grid times are multiples of 0.25 s, which a
                    // float holds exactly, and the maneuver point is exactly zero.
                    if (pt.t == 0.0f) origin = pt.x == 0.0f && pt.y == 0.0f;
                    if (pt.t == 10.0f) x_at_10 = pt.x;
                }
            }
            EXPECT_TRUE(origin) << series.key;
            if (x_at_10) {
                ++same_sign;
                positive += *x_at_10 > 0 ? 1 : 0;
            }
        }
        // Multiplying before the integer division keeps the share: 3 tacks need 24 / 10 = 2 thin
        // paths, while 10 need 8.
        EXPECT_GE(thin, tacks * 8 / 10) << "same side " << same_side;
        if (same_side) {
            // The share of paths on the more common side of the wind ten seconds after the tack.
            const std::size_t major = std::max(positive, same_sign - positive);
            // Either side may be the common one. With 10 paths and 1 positive, the major side has
            // 9, which meets the limit of 8.
            EXPECT_GE(static_cast<double>(major), 0.8 * static_cast<double>(same_sign))
                << positive << " of " << same_sign << " to starboard";
        }
    }

    ManeuverGraphWindowRequest graph;
    graph.contract_name = std::string(kManeuverGraphWindowRequestContractName);
    graph.contract_version = 1;
    // Reusing the type, wind and revisions lets the graph find the events that the track requests
    // prepared, hence the cache hit on the first graph request.
    graph.common = request.common;
    graph.metric_entries = {"sog", "cog", "twa"};
    auto payload = prepare_maneuver_graph_window_payload(s, graph);
    ASSERT_TRUE(payload) << payload.error().front().code;
    EXPECT_EQ(payload->payload.state.kind, "ready");
    EXPECT_TRUE(payload->payload.diagnostics.cache_hit);
    EXPECT_GE(payload->payload.maneuver_count, tacks * 8 / 10);
    ASSERT_FALSE(payload->payload.panes.empty());
    EXPECT_TRUE(payload->payload.panes[0].available);
}

}  // namespace
}  // namespace tillerwise::core::session
