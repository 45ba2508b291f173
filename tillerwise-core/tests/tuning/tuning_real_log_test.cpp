// Tuning runs over a real track: the 2014 NMEA log against a copy moved 25 m to one side and
// 2 s later.

#include "tuning_fixture.hpp"

#include "../real_nmea_session.hpp"
#include "json/writer.hpp"
#include "model/column_helpers.hpp"
#include "model/hydration.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::analyses::tuning_runs {
using namespace analyses::tuning_runs;

using namespace model;

namespace {

using namespace tuning_testing;

// Reads five columns of a recorded track, builds a second boat from them and runs the detection on
// the two as a new session. The copy sails the same course at a fixed offset, so candidates have
// to appear, and they may not cover time in which the boat was nearly still. The columns must be
// hydrated before they are read.
TEST(TuningRealLog, ShiftedCopyOfTheTrackGivesCandidatesWhileTheBoatMoves) {
    const std::string raw = core::testing::read_real_log_text("sailing-nmea/irene-2014-06-11.nmea");
    ASSERT_FALSE(raw.empty()) << "the 2014 log of sailing-nmea/ under TW_REAL_LOGS";
    auto real = core::testing::attach_real_nmea(raw, "irene-2014-06-11.nmea");
    ASSERT_TRUE(real) << real.error();
    std::vector<MetricHydrationRef> refs;
    for (const char* key : {"ts", "lat", "lon", "sog", "cog"}) refs.push_back({real->handle, key, std::nullopt});
    ASSERT_TRUE(real->session.ensure_logs_hydrated(refs));
    const ResidentLeanLog& log = *real->session.log(real->handle);
    BoatColumns original;
    for (auto [key, out] : {std::pair{"ts", &original.ts}, {"lat", &original.lat}, {"lon", &original.lon},
                            {"sog", &original.sog}, {"cog", &original.cog}}) {
        const ResidentMetricColumn* column = log.metric_by_key(key);
        ASSERT_NE(column, nullptr) << key;
        *out = collect_column_values_or_nan(*column, 0, log.length);
    }
    BoatColumns copy = original;
    for (std::size_t i = 0; i < copy.ts.size(); ++i) {
        copy.ts[i] += 2000.0;
        // A degree of longitude shrinks with latitude, so the shift is worked out per row. A row
        // without a latitude uses the fixture's, which keeps its longitude finite.
        copy.lon[i] += 25.0 / geo::metres_per_degree_longitude(std::isfinite(copy.lat[i]) ? copy.lat[i] : kLat0);
    }
    CoreSession s = columns_session({{"boat", original}, {"copy", copy}});
    TuningRequest r = detection_request({"copy"});
    r.focus_log_id = "boat";
    // Without a wind direction the rung and cover rules do not apply, and the sideways distance
    // decides.
    r.wind_angle_deg = std::nullopt;
    // Sensitivity 1 asks for at least 30 seconds, the limit checked for each candidate below.
    r.sensitivity = 1.0;
    auto result = prepare_tuning_runs(s, r);
    ASSERT_TRUE(result) << result.error();
    const auto& candidates = result->find("candidates")->as_array();
    ASSERT_GE(candidates.size(), 1u) << json::to_text(*result->find("pairEvidence"));
    // Every candidate lies inside a stretch in which the boat moved faster than 1 kn.
    for (const json::Value& c : candidates) {
        const double start = c.find("startMs")->to_double();
        const double end = c.find("endMs")->to_double();
        for (std::size_t i = 0; i < original.ts.size(); ++i) {
            // Both ends of a candidate belong to it; rows without a speed prove nothing and are
            // skipped.
            if (original.ts[i] < start || original.ts[i] > end || !std::isfinite(original.sog[i])) continue;
            EXPECT_GT(original.sog[i], 1.0) << "row " << i << " in " << c.find("id")->as_string();
        }
        EXPECT_GE(c.find("durationSec")->to_double(), 30.0);
    }
}

}  // namespace
}  // namespace tillerwise::core::analyses::tuning_runs
