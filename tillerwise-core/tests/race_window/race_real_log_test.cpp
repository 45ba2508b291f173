// The race window over a real NMEA race log: its wind recomputed at the instrument true wind,
// leg columns from the shared-day leg calculation's legs and maneuver flags at the tack side's
// changes; the race section's time, distance sailed and maneuver count against plain loops over
// the stored columns.

#include "../real_nmea_session.hpp"

#include "analyses/leg_calculation/leg_calculation.hpp"
#include "analyses/wind_recompute.hpp"
#include "edits/mutation_dispatch.hpp"
#include "legs/mutation_requests.hpp"
#include "model/column_helpers.hpp"
#include "model/mutations/mutation_request.hpp"
#include "model/mutations/mutation_result.hpp"
#include "text/ascii.hpp"
#include "windows/race_window/race_payload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace tillerwise::core::session {
using namespace windows;
using namespace analyses;

using namespace model;

namespace {

constexpr std::string_view kRaceLogFile = "irene-2008-06-18-race.nmea";

std::vector<double> column_or_nan(const ResidentLeanLog& log, std::string_view key) {
    const ResidentMetricColumn* column = log.metric_by_key(key);
    if (column == nullptr) return std::vector<double>(log.length, std::numeric_limits<double>::quiet_NaN());
    return collect_column_values_or_nan(*column, 0, log.length);
}

double plain_haversine(double lat1, double lon1, double lat2, double lon2) {
    const double k = std::numbers::pi / 180.0;
    const double a = std::pow(std::sin((lat2 - lat1) * k / 2), 2) +
                     std::cos(lat1 * k) * std::cos(lat2 * k) * std::pow(std::sin((lon2 - lon1) * k / 2), 2);
    return 12742017.6 * std::asin(std::min(1.0, std::sqrt(a)));
}

TEST(RaceRealLog, RaceSectionAgreesWithPlainLoops) {
    const std::string raw = testing::read_real_log_text("sailing-nmea/" + std::string(kRaceLogFile));
    if (raw.empty()) GTEST_SKIP() << "TW_REAL_LOGS without " << kRaceLogFile;
    auto attached = testing::attach_real_nmea(raw, std::string(kRaceLogFile));
    ASSERT_TRUE(attached) << attached.error();
    CoreSession& session = attached->session;
    const double wind = testing::raw_nmea_wind(raw).wind_deg;

    WindRecomputeRequest wind_request;
    wind_request.log_handles = {attached->handle};
    wind_request.wind_deg = wind;
    auto recomputed = recompute_wind(session, wind_request);
    ASSERT_TRUE(recomputed) << recomputed.error().front().message;
    // The log is no race for the per-log leg calculation (one leg); the shared-day calculation finds
    // its legs but keeps them in the day's state, so its legs are written as leg columns here.
    LegCalculationRequest legs;
    legs.contract_name = std::string(kLegCalculationRequestContract);
    legs.contract_version = 1;
    legs.wind_deg = wind;
    legs.shared_day_legs = true;
    legs.reason = "race:legs";
    auto calculated = calculate_legs(session, legs);
    ASSERT_TRUE(calculated) << calculated.error().front().message;
    ASSERT_EQ(calculated->outputs.size(), 1u);
    const uint64_t rows = session.log(attached->handle)->length;
    std::vector<double> leg_column(rows, std::numeric_limits<double>::quiet_NaN()), kind_column = leg_column;
    for (const json::Value& row : calculated->outputs[0].legs) {
        const std::string kind = text::trimmed_lower_ascii(row.find("kind")->as_string());
        const double code = kind == "upwind" ? 1 : kind == "downwind" ? -1 : kind == "reach" ? 2 : kind == "offset" ? 3 : 0;
        const uint64_t first = static_cast<uint64_t>(row.find("startIndex")->to_double());
        const uint64_t last = static_cast<uint64_t>(row.find("endIndex")->to_double());
        for (uint64_t r = first; r <= last && r < rows; ++r) {
            leg_column[r] = row.find("legNo")->to_double();
            kind_column[r] = code;
        }
    }
    for (const auto& [key, values] : {std::pair{"leg", leg_column}, std::pair{"leg_kind", kind_column}}) {
        auto written = edits::apply_mutation(session, legs::legs_set_derived_column_request(attached->handle, key, values));
        ASSERT_TRUE(written) << written.error().front().message;
    }
    // The maneuver detection keeps none of this log's wind crossings as a tack or gybe, so
    // the tack side's changes are written as its maneuver flags.
    const std::vector<double> side = column_or_nan(*session.log(attached->handle), "starboard");
    std::vector<double> flags(rows, 0.0);
    for (uint64_t r = 1; r < rows; ++r) {
        if (std::isfinite(side[r]) && std::isfinite(side[r - 1]) && side[r] != side[r - 1]) flags[r] = 1;
    }
    auto flagged = edits::apply_mutation(session, legs::legs_set_derived_column_request(attached->handle, "maneuver", flags));
    ASSERT_TRUE(flagged) << flagged.error().front().message;

    RaceWindowRequest request;
    request.contract_name = std::string(kRaceWindowRequestContract);
    request.contract_version = 2;
    request.metric_keys = {"sog", "vmg"};
    request.wind_degrees = wind;
    auto payload = prepare_race_window_payload(session, request);
    ASSERT_TRUE(payload) << payload.error().front().message;
    ASSERT_FALSE(payload->sections.empty());
    const RaceWindowSection& race = payload->sections.front();
    ASSERT_EQ(race.id, "race");
    EXPECT_GE(payload->race_diagnostics.leg_count, 2u);
    EXPECT_EQ(payload->sections.size(), 1 + payload->race_diagnostics.leg_count);

    // The race runs from the first row of a racing leg (a leg value whose kind is not 0) to the
    // last row.
    const ResidentLeanLog& log = *session.log(attached->handle);
    const std::vector<double> leg = column_or_nan(log, "leg");
    const std::vector<double> kind = column_or_nan(log, "leg_kind");
    const std::vector<double> ts = column_or_nan(log, "ts");
    std::size_t start = 0;
    while (start < log.length && !(std::isfinite(leg[start]) && std::floor(kind[start] + 0.5) != 0)) ++start;
    ASSERT_LT(start, log.length);
    const std::size_t end = log.length - 1;

    auto cell = [&](std::string_view key) {
        for (const RaceWindowRow& r : race.rows) {
            if (r.key == key) return r.cells.at(0).value;
        }
        ADD_FAILURE() << key;
        return std::optional<double>();
    };
    EXPECT_EQ(cell("start"), ts[start]);
    EXPECT_EQ(cell("duration"), ts[end] - ts[start]);

    // Distance sailed: straight steps between positions at least 1 s apart.
    const std::vector<double> x = column_or_nan(log, "x"), y = column_or_nan(log, "y");
    const std::vector<double> lat = column_or_nan(log, "lat"), lon = column_or_nan(log, "lon");
    double sailed = 0;
    std::size_t anchor = start;
    for (std::size_t r = start + 1; r <= end; ++r) {
        if (!(ts[r] - ts[anchor] >= 1000)) continue;
        if (std::isfinite(x[r] + y[r] + x[anchor] + y[anchor])) {
            sailed += std::hypot(x[r] - x[anchor], y[r] - y[anchor]);
        } else if (std::isfinite(lat[r] + lon[r] + lat[anchor] + lon[anchor])) {
            sailed += plain_haversine(lat[anchor], lon[anchor], lat[r], lon[r]);
        }
        anchor = r;
    }
    ASSERT_TRUE(cell("distance"));
    EXPECT_NEAR(*cell("distance"), sailed, 1e-6 * sailed);
    EXPECT_GT(sailed, 1000.0);

    // Maneuvers: flags after the start, more than 12 s after the last one counted.
    const std::vector<double> stored_flags = column_or_nan(log, "maneuver");
    double count = 0;
    double last = -1e300;
    for (std::size_t r = start; r <= end; ++r) {
        if (!(std::floor(stored_flags[r] + 0.5) == 1) || !(ts[r] > ts[start]) || !(ts[r] - last > 12000)) continue;
        ++count;
        last = ts[r];
    }
    EXPECT_EQ(cell("maneuvers"), count);
    EXPECT_GT(count, 0.0);
    EXPECT_TRUE(cell("vmg"));
    EXPECT_TRUE(cell("metric:sog"));
}

}  // namespace
}  // namespace tillerwise::core::session
