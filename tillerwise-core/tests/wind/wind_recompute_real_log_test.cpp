// A real NMEA race log imported, attached and recomputed at the boat's own wind (the circular
// mean of heading plus the instrument's true wind angle): where the instrument clearly has the
// wind on one side, "starboard" agrees with it. Needs the real logs (TW_REAL_LOGS).

#include "imports/csv_text.hpp"
#include "imports/native_import.hpp"
#include "imports/nmea_sentence.hpp"
#include "imports/source_import.hpp"
#include "session/core_session.hpp"
#include "session/sw2_v4_attach.hpp"
#include "session/wind_recompute.hpp"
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
namespace {


int64_t real_days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

// The numeric field `index` of a comma-separated sentence, if it is a number.
TEST(WindRecomputeRealLog, StarboardMatchesTheInstrumentsSide) {
    const std::string raw = core::testing::read_real_log_text("sailing-nmea/irene-2008-06-18-race.nmea");
    ASSERT_FALSE(raw.empty()) << "the race log of sailing-nmea/ under TW_REAL_LOGS";

    // The boat's wind from the raw file, and the instrument's true angle at each fix time.
    double sum_sin = 0, sum_cos = 0;
    std::optional<double> heading, true_angle;
    std::vector<std::pair<double, double>> angle_at_fix;  // (ts, last true wind angle)
    for (const std::string_view line : imports::text_lines(raw)) {
        if (line.substr(3, 3) == "HDG") heading = core::testing::raw_nmea_number(line, 1);
        if (line.substr(3, 3) == "MWV" && line.find(",T,") != std::string_view::npos) {
            true_angle = core::testing::raw_nmea_number(line, 1);
            if (heading && true_angle) {
                const double w = (*heading + *true_angle) * std::numbers::pi / 180.0;
                sum_sin += std::sin(w);
                sum_cos += std::cos(w);
            }
        }
        const auto read = imports::read_nmea_line(line);
        const auto& s = read.sentence;
        if (read.outcome == imports::NmeaLineOutcome::sentence && s.kind == imports::NmeaKind::rmc && s.date &&
            s.time_of_day_ms && true_angle) {
            const double ts = static_cast<double>(real_days_from_civil(s.date->year, s.date->month, s.date->day)) *
                                  86400000.0 +
                              static_cast<double>(*s.time_of_day_ms);
            angle_at_fix.emplace_back(ts, *true_angle);
        }
    }
    ASSERT_GT(angle_at_fix.size(), 500u);
    double wind = std::atan2(sum_sin, sum_cos) * 180.0 / std::numbers::pi;
    if (wind < 0) wind += 360.0;

    auto real = core::testing::attach_real_nmea(raw, "irene-2008-06-18-race.nmea");
    ASSERT_TRUE(real) << real.error();
    session::CoreSession& session = real->session;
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
    std::sort(angle_at_fix.begin(), angle_at_fix.end());
    uint64_t compared = 0, agreed = 0;
    for (uint64_t row = 0; row < log.length; ++row) {
        const auto t = ts->has_finite_value_at(row);
        const auto side = starboard->has_finite_value_at(row);
        if (!t || !side) continue;
        auto at = std::lower_bound(angle_at_fix.begin(), angle_at_fix.end(), std::pair{*t, -1.0});
        if (at == angle_at_fix.end() || std::fabs(at->first - *t) > 500) continue;
        const double a = at->second;
        const bool clear = (a >= 25 && a <= 155) || (a >= 205 && a <= 335);
        if (!clear) continue;
        ++compared;
        if ((*side > 0.5) == (a < 180)) ++agreed;
    }
    ASSERT_GT(compared, 300u);
    EXPECT_GE(static_cast<double>(agreed), 0.9 * static_cast<double>(compared))
        << agreed << " of " << compared << " at wind " << wind;
}

}  // namespace
}  // namespace tillerwise::core::session
