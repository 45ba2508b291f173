// A real NMEA race log imported, attached and recomputed at the boat's own wind (the circular
// mean of heading plus the instrument's true wind angle): where the instrument clearly has the
// wind on one side, "starboard" agrees with it. Needs the real logs (TW_REAL_LOGS).

#include "analyses/wind_recompute.hpp"
#include "imports/nmea/nmea_sentence.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/native_import.hpp"
#include "imports/source_import.hpp"
#include "model/core_session.hpp"
#include "model/mutations/sw2_v4_attach.hpp"
#include "real_nmea_session.hpp"
#include "session_fixture.hpp"
#include "sw2_v4/file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace analyses;

using namespace model;

namespace {

// The instrument's angles are read straight from the raw text, while "starboard" comes out of the
// session after import and recompute. The two paths share the wind direction taken from the raw
// log and are joined again only by timestamp.
TEST(WindRecomputeRealLog, StarboardMatchesTheInstrumentsSide) {
    const std::string raw = core::testing::read_real_log_text("sailing-nmea/irene-2008-06-18-race.nmea");
    ASSERT_FALSE(raw.empty()) << "the race log of sailing-nmea/ under TW_REAL_LOGS";

    const core::testing::RawNmeaWind raw_wind = core::testing::raw_nmea_wind(raw);
    const auto& angle_at_fix = raw_wind.angle_at_fix;
    ASSERT_GT(angle_at_fix.size(), 500u);
    const double wind = raw_wind.wind_deg;

    auto real = core::testing::attach_real_nmea(raw, "irene-2008-06-18-race.nmea");
    ASSERT_TRUE(real) << real.error();
    model::CoreSession& session = real->session;
    const uint64_t handle = real->handle;

    WindRecomputeRequest recompute;
    recompute.log_handles = {handle};
    recompute.wind_deg = wind;
    auto out = recompute_wind(session, recompute);
    ASSERT_TRUE(out) << out.error().front().message;

    const ResidentLeanLog& log = *session.log(handle);
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    const ResidentMetricColumn* starboard = log.metric_entry(SourceKind::derived, "starboard");
    ASSERT_NE(starboard, nullptr);
    uint64_t compared = 0, agreed = 0;
    for (uint64_t row = 0; row < log.length; ++row) {
        const auto t = ts->has_finite_value_at(row);
        const auto side = starboard->has_finite_value_at(row);
        if (!t || !side) continue;
        // Finds the first angle at or after the row's time, which needs the angles sorted by time.
        // The -1.0 sorts below any angle from 0 up, so an entry with exactly the row's time is
        // found and not passed over.
        auto at = std::lower_bound(angle_at_fix.begin(), angle_at_fix.end(), std::pair{*t, -1.0});
        if (at == angle_at_fix.end() || std::fabs(at->first - *t) > 500) continue;
        const double a = at->second;
        // Leaves out angles near head to wind and dead downwind, where a small error flips the
        // side: 170 and 200 are dropped, 150 and 205 are kept. Below 180 the wind is on the
        // starboard side.
        const bool clear = (a >= 25 && a <= 155) || (a >= 205 && a <= 335);
        if (!clear) continue;
        ++compared;
        if ((*side > 0.5) == (a < 180)) ++agreed;
    }
    // Without this floor a run that matched no rows would pass the ratio check below as 0 >= 0.
    ASSERT_GT(compared, 300u);
    EXPECT_GE(static_cast<double>(agreed), 0.9 * static_cast<double>(compared))
        << agreed << " of " << compared << " at wind " << wind;
}

}  // namespace
}  // namespace tillerwise::core::session
