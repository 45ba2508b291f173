// Real NMEA logs in the polar window: speed over ground by apparent wind angle. The dots are
// the stored rows kept by the render cadence, and a heatmap's cells carry exactly the sample
// durations of those rows, both read here independently of the window's code.

#include "../real_nmea_session.hpp"

#include "windows/polar_window/polar_payload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace tillerwise::core::session {
using namespace windows;

using namespace model;

namespace {

constexpr const char* kPolarRealLogs[] = {"irene-2008-06-18-race.nmea", "irene-2013-training.nmea",
                                          "irene-2014-06-11.nmea"};

// Time is in milliseconds. Angle and speed are narrowed to float like the packed buffer, which
// lets the dots test compare them for exact equality.
struct PolarRealPoint {
    double ts;
    float angle;
    float speed;
};

// A log that cannot be read is recorded as a failure and skipped. Callers therefore check for
// three logs before they go on.
CoreSession polar_real_session() {
    CoreSession session = testing::restore(portable_state::CoreStateSnapshot{});
    for (const char* name : kPolarRealLogs) {
        const std::string raw = testing::read_real_log_text(std::string("sailing-nmea/") + name);
        EXPECT_FALSE(raw.empty()) << "no real log " << name << " under TW_REAL_LOGS";
        if (raw.empty()) continue;
        auto handle = testing::attach_real_nmea_to(session, raw, name, name);
        EXPECT_TRUE(handle) << (handle ? "" : handle.error());
    }
    return session;
}

PolarWindowRequest awa_request(const char* mode) {
    PolarWindowRequest r;
    r.contract_name = std::string(kPolarWindowRequestContractName);
    r.contract_version = 2;
    r.angle_source = "metric:awa";
    r.display_mode = mode;
    r.wind_angle_deg = 200;
    // The high point limit and the zero cutoff keep the window from thinning or dropping rows for
    // reasons that expected_points does not model.
    r.max_points = 200000;
    r.low_speed_cutoff_percent = 0;
    return r;  // the default cadence of 2 Hz
}

// Every row with a time, a speed of at least 0 and an angle, then one row per 0.9 / cadence s.
std::vector<PolarRealPoint> expected_points(const ResidentLeanLog& log, double interval_ms = 450) {
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    const ResidentMetricColumn* sog = log.metric_by_key("sog");
    const ResidentMetricColumn* awa = log.metric_by_key("awa");
    std::vector<PolarRealPoint> out;
    // A missing column gives an empty list, which the dots test catches by asking for more than
    // 400 points.
    if (ts == nullptr || sog == nullptr || awa == nullptr) return out;
    for (uint64_t row = 0; row < log.length; ++row) {
        const auto t = ts->has_finite_value_at(row);
        const auto s = sog->has_finite_value_at(row);
        const auto a = awa->has_finite_value_at(row);
        // Unusable rows are skipped before the cadence check, so they never take the place of a
        // usable one.
        if (!t || !s || *s < 0 || !a) continue;
        // The gap is measured from the last kept row, not the previous one. With an interval of
        // 1800 ms, rows at 0, 1000 and 2000 keep 0 and 2000. A row whose time steps backwards is
        // kept, and later gaps count from it.
        if (!out.empty() && *t - out.back().ts >= 0 && *t - out.back().ts < interval_ms) continue;
        // Folds the angle into the range above -180 up to and including 180: 190 becomes -170 and
        // -180 becomes 180. fmod keeps the sign of its input, so both ends need a correction.
        double angle = std::fmod(*a, 360.0);
        if (angle > 180) angle -= 360;
        if (angle <= -180) angle += 360;
        out.push_back({*t, static_cast<float>(angle), static_cast<float>(*s)});
    }
    return out;
}

// Copying the bytes avoids reading floats through a pointer of the wrong type or alignment. The
// division drops trailing bytes that do not fill a float.
std::vector<float> polar_floats(const std::vector<uint8_t>& bytes) {
    std::vector<float> out(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

TEST(PolarRealLogs, DotsAreTheStoredRowsAtTheCadence) {
    CoreSession session = polar_real_session();
    ASSERT_EQ(session.logs().size(), 3u);
    // The logs hold about one row a second: 2 Hz keeps them all, 0.5 Hz one in two.
    for (const double cadence : {2.0, 0.5}) {
        PolarWindowRequest request = awa_request("dots");
        request.render_cadence_hz = cadence;
        auto result = prepare_polar_window_payload(session, request);
        ASSERT_TRUE(result) << result.error().front().message;
        const PolarWindowPayload& p = result->payload;
        ASSERT_EQ(p.series.size(), 3u);
        EXPECT_EQ(p.render_sample_step, 1u);
        EXPECT_EQ(p.angle_source, "metric:awa");
        const std::vector<float> packed = polar_floats(result->packed);
        uint64_t used = 0;
        for (const PolarWindowSeries& s : p.series) {
            const std::vector<PolarRealPoint> expected =
                expected_points(*session.log(s.log_handle), 1000 / cadence * 0.9);
            // Guards against a pass on nothing, since two empty lists would agree.
            ASSERT_GT(expected.size(), 400u) << s.log_id;
            ASSERT_EQ(s.point_count, expected.size()) << s.log_id << " at " << cadence << " Hz";
            EXPECT_EQ(s.cadence_point_count, expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i) {
                // point_offset counts points, and each point takes two floats, angle then speed;
                // an offset of 100 starts at float 200.
                const std::size_t at = 2 * (s.point_offset + i);
                ASSERT_EQ(packed[at], expected[i].angle) << s.log_id << " point " << i;
                ASSERT_EQ(packed[at + 1], expected[i].speed) << s.log_id << " point " << i;
            }
            used += expected.size();
        }
        EXPECT_EQ(p.render_cadence_used_points, used);
        if (cadence < 1) EXPECT_GT(p.render_cadence_skipped_points, used / 2);
    }
}

TEST(PolarRealLogs, HeatmapWeightIsTheSampleDurations) {
    CoreSession session = polar_real_session();
    ASSERT_EQ(session.logs().size(), 3u);
    auto result = prepare_polar_window_payload(session, awa_request("boat_heatmap"));
    ASSERT_TRUE(result) << result.error().front().message;
    const PolarWindowPayload& p = result->payload;
    ASSERT_EQ(p.series.size(), 3u);
    const std::vector<float> grids = polar_floats(result->packed);
    // One grid of 128 by 128 = 16384 cells per log, stored one after another in series order.
    ASSERT_EQ(grids.size(), 3u * 16384);
    const double top = p.top_scale_kn;
    uint64_t samples = 0;
    for (std::size_t index = 0; index < p.series.size(); ++index) {
        const std::vector<PolarRealPoint> pts = expected_points(*session.log(p.series[index].log_handle));
        double seconds = 0;
        double expected_sum = 0;
        for (std::size_t i = 0; i < pts.size(); ++i) {
            // A point lasts until the next one. The last point, or one followed by a time that
            // does not advance, takes the gap before it, and failing that 0.1 s. The clamp below
            // limits a 10 s hole in the log to 2 s.
            double dt = 0.1;
            if (i + 1 < pts.size() && pts[i + 1].ts > pts[i].ts) {
                dt = (pts[i + 1].ts - pts[i].ts) / 1000;
            } else if (i > 0 && pts[i].ts > pts[i - 1].ts) {
                dt = (pts[i].ts - pts[i - 1].ts) / 1000;
            }
            const double weight = std::clamp(dt, 0.1, 2.0);
            seconds += weight;
            // A speed above the top of the scale is placed on the rim instead of outside the grid.
            const double r = std::clamp(pts[i].speed / top, 0.0, 1.0);
            const double t = pts[i].angle * 3.14159265358979323846 / 180;
            // Maps the disc onto cells 0 to 127 with its centre at 63.5. At full speed, angle 0
            // lands at x 63.5, y 0 and angle 90 at x 127, y 63.5.
            const double x = (r * std::sin(t) * 0.5 + 0.5) * 127;
            const double y = 127 * (0.5 - r * std::cos(t) * 0.5);
            // Sums the Gaussian factors of the cells within 2 of the point. Three cells either way
            // of the truncated position cover that radius, and cells beyond the grid edge are left
            // out, so a point near the edge adds less.
            double kernel = 0;
            for (int iy = std::max(0, static_cast<int>(y) - 3); iy <= std::min(127, static_cast<int>(y) + 3); ++iy) {
                for (int ix = std::max(0, static_cast<int>(x) - 3); ix <= std::min(127, static_cast<int>(x) + 3); ++ix) {
                    const double d2 = (ix - x) * (ix - x) + (iy - y) * (iy - y);
                    if (d2 <= 4) kernel += std::exp(-0.5 * d2);
                }
            }
            expected_sum += weight * kernel;
        }
        double sum = 0;
        for (std::size_t c = 0; c < 16384; ++c) sum += grids[index * 16384 + c];
        // Only the totals are compared, not where the weight lies. The tolerance is relative
        // because the grid cells are floats.
        EXPECT_NEAR(sum, expected_sum, expected_sum * 1e-5) << p.series[index].log_id;
        // A point far from the rim spreads its weight over about 2 pi (1 - e^-2) cells.
        EXPECT_GT(seconds, 0);
        // The bound uses the full 2 pi, about 6.28, above the cut-off kernel's 5.43, which leaves
        // room for summing over whole cells.
        EXPECT_LE(sum, seconds * 2 * 3.14159265358979323846);
        samples += pts.size();
    }
    EXPECT_EQ(p.heatmap->sample_count, samples);
}

}  // namespace
}  // namespace tillerwise::core::session
