// The boat window: request checks, per-log means against a plain time-weighted mean, heel
// column fallbacks, fleet roles, speed units and the chart preparation from the boat policy.

#include "start_fixture.hpp"

#include "json/record.hpp"
#include "windows/boat_window/boat_window.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::session {
using namespace windows;

using namespace model;

namespace {

using testing::kNone;
using testing::StartBoat;

// Passes the name, version and wind angle checks, so a test can break or set single fields. The
// wind angle of 10° is also the one in the made-good speed worked out by hand in
// MeansFallbacksRolesAndUnits.
BoatWindowRequest boat_request() {
    BoatWindowRequest r;
    r.contract_name = "TillerwiseBoatWindowRequest";
    r.contract_version = 1;
    r.wind_angle_deg = 10;
    return r;
}

// Ten rows one second apart; each column as given.
StartBoat boat(std::string id, std::string meta, std::vector<std::pair<std::string, std::vector<double>>> columns) {
    // Due north at 3 m a second: y runs from 0 to 27 m over nine seconds while x stays 0. A column
    // needs ten values to match these rows.
    StartBoat b;
    b.log_id = std::move(id);
    b.metadata = std::move(meta);
    for (int i = 0; i < 10; ++i) {
        b.seconds.push_back(i);
        b.x.push_back(0);
        b.y.push_back(3.0 * i);
    }
    b.columns = std::move(columns);
    return b;
}

// Ten values, to match the ten rows of boat().
std::vector<double> ramp(double first, double step) {
    std::vector<double> v;
    for (int i = 0; i < 10; ++i) v.push_back(first + step * i);
    return v;
}

// The mean weighted by the time to the next row (rows one second apart: every row but the last).
double plain_mean(const std::vector<double>& v) {
    double s = 0, n = 0;
    // The last row has no next row and so no weight. For ramp(-2, 1.5) the nine values -2 to 10
    // give a mean of 4, while counting the tenth, 11.5, would give 4.75.
    for (std::size_t i = 0; i + 1 < v.size(); ++i) {
        // A row without a value leaves both the sum and the count, so a gap does not pull the mean
        // toward zero. With no finite value before the last row the result is 0 / 0, a NaN.
        if (!std::isfinite(v[i])) continue;
        s += v[i];
        n += 1;
    }
    return s / n;
}

TEST(BoatWindowTest, RequestChecksInOrder) {
    // No logs are needed: the four errors come from the request alone.
    CoreSession s = testing::restore(testing::start_snapshot({}));
    BoatWindowRequest r = boat_request();
    r.contract_name = "Other";
    r.contract_version = 2;
    r.wind_angle_deg = INFINITY;
    r.speed_unit = "mph";
    auto result = prepare_boat_window_payload(s, r);
    ASSERT_FALSE(result);
    // One error for each broken field, so a failed check does not stop the later ones. The size is
    // asserted first because the lines below index up to 3.
    ASSERT_EQ(result.error().size(), 4u);
    EXPECT_EQ(result.error()[0].code, "boat_window_request_contract_name");
    EXPECT_EQ(result.error()[0].message, "Expected TillerwiseBoatWindowRequest, got Other");
    EXPECT_EQ(result.error()[1].message, "Expected Boat request version 1, got 2");
    EXPECT_EQ(result.error()[2].code, "boat_window_wind_angle");
    EXPECT_EQ(result.error()[3].message, "Speed unit must be kn, kmh, or ms");

    // A request also decodes from an array in field order. Three of the five elements are enough,
    // and the speed unit left out becomes "kn".
    auto decoded = json::decode_text<BoatWindowRequest>(R"(["TillerwiseBoatWindowRequest",1,-12.5])");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->speed_unit, "kn");
    EXPECT_EQ(decoded->wind_angle_deg, -12.5);
    // Two elements stop before the wind angle, which has no default, so decoding fails.
    auto short_array = json::decode_text<BoatWindowRequest>(R"(["TillerwiseBoatWindowRequest",1])");
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().message, "invalid length 2, expected struct BoatWindowRequest with 5 elements");
}

TEST(BoatWindowTest, MeansFallbacksRolesAndUnits) {
    // The means over the first nine rows lie well apart (heel 4, roll 16, pitch 1.4, atw 48), so a
    // value read from the wrong column fails the checks.
    const std::vector<double> heel = ramp(-2, 1.5), roll = ramp(20, -1), pitch = ramp(1, 0.1), atw = ramp(40, 2);
    std::vector<double> sog = ramp(6, 0.25);
    // The gap sits at row 3, inside the weighted rows; in the last row it would change nothing.
    // Eight values are left, with a mean of 7.03125 kn.
    sog[3] = kNone;
    CoreSession s = testing::restore(testing::start_snapshot({
        boat("a", R"(,"teamName":" Alpha ","boatNumber":7,"sailingClass":"49er")",
             {{"heel", heel}, {"roll", roll}, {"pitch", pitch}, {"atw", atw}, {"sog", sog}}),
        boat("b", R"(,"logName":"  ")", {{"roll_deg", roll}}),
        boat("c", R"(,"teamName":"Hidden")", {{"heel", heel}}),
    }));
    BoatWindowRequest r = boat_request();
    // The leading space and the capitals check that the unit is normalised before it is matched.
    r.speed_unit = " KM/H";
    // Log a has no assignment and must still get a row. Hiding c leaves two of the three logs.
    r.fleet_role_scope.assignments = {{"b", FleetRole::watch}, {"c", FleetRole::hidden}};
    r.fleet_role_scope.watch_order = {"b"};
    auto result = prepare_boat_window_payload(s, r);
    ASSERT_TRUE(result) << result.error().front().message;
    const BoatWindowPayload& p = *result;
    EXPECT_EQ(p.speed_units, "km/h");
    ASSERT_EQ(p.rows.size(), 2u);
    const BoatWindowRow& a = p.rows[0];
    const BoatWindowRow& b = p.rows[1];
    EXPECT_EQ(a.team_name, "Alpha");
    EXPECT_EQ(a.title, "Log a");
    EXPECT_EQ(a.boat_number, 7);
    EXPECT_EQ(a.sailing_class, "49er");
    ASSERT_TRUE(a.avg_heel_deg && a.avg_pitch_deg && a.avg_atw_deg && a.avg_sog_kn);
    EXPECT_NEAR(*a.avg_heel_deg, plain_mean(heel), 1e-9);  // heel before roll
    EXPECT_NEAR(*a.avg_pitch_deg, plain_mean(pitch), 1e-9);
    EXPECT_NEAR(*a.avg_atw_deg, plain_mean(atw), 1e-9);
    // The field keeps its _kn name but holds the requested unit, hence the factor of 1.852 km/h to
    // the knot.
    EXPECT_NEAR(*a.avg_sog_kn, plain_mean(sog) * 1.852, 1e-9);
    // 3 m north a second into a wind from 10°, one fragment of nine seconds: the wind-axis
    // progress over the time, in knots, then in km/h.
    ASSERT_TRUE(a.avg_vmg_kn && b.avg_vmg_kn);
    // 27 m north is 26.59 m along the 10° axis, so 2.954 m/s, 5.743 kn and 10.636 km/h.
    const double vmg_ms = 27.0 * std::cos(10.0 * M_PI / 180.0) / 9.0;
    EXPECT_NEAR(*a.avg_vmg_kn, vmg_ms * 1.943844492 * 1.852, 1e-9);
    // Log b has no speed column, so its equal result must come from the positions.
    EXPECT_NEAR(*b.avg_vmg_kn, *a.avg_vmg_kn, 1e-9);
    // A log name of spaces alone counts as no name.
    EXPECT_EQ(b.title, "Unnamed");
    EXPECT_EQ(b.fleet_role, FleetRole::watch);
    // The order counts from 1, not from 0.
    EXPECT_EQ(b.fleet_role_order, 1u);
    ASSERT_TRUE(b.avg_heel_deg);
    EXPECT_NEAR(*b.avg_heel_deg, plain_mean(roll), 1e-9);  // only roll_deg
    EXPECT_FALSE(b.avg_pitch_deg);
    EXPECT_FALSE(b.avg_sog_kn);

    const std::string text = json::encode_text(p);
    EXPECT_TRUE(text.starts_with(R"({"contractName":"TillerwiseBoatWindowPayload","contractVersion":1,)")) << text;
    // A missing mean is written as null and its key stays in the text.
    EXPECT_NE(text.find(R"("avgPitchDeg":null)"), std::string::npos);
}

TEST(BoatWindowTest, ChartPreparation) {
    auto row = [](std::optional<double> heel, std::optional<double> pitch, FleetRole role = FleetRole::normal) {
        BoatWindowRow r;
        r.avg_heel_deg = heel;
        r.avg_pitch_deg = pitch;
        r.fleet_role = role;
        return r;
    };
    auto near = [](const std::array<double, 4>& a, const std::array<double, 4>& b) {
        for (int i = 0; i < 4; ++i) {
            if (std::fabs(a[i] - b[i]) > 1e-9) return false;
        }
        return true;
    };

    const BoatChartPreparation none = prepare_boat_chart({});
    EXPECT_TRUE(none.pitch_ticks.empty());
    EXPECT_EQ(none.pitch_bounds, (std::array<double, 4>{-1, 1, -1, 1}));
    EXPECT_EQ(none.heel_minimum_deg, -5);
    EXPECT_EQ(none.heel_maximum_deg, 30);
    EXPECT_EQ(none.heel_guide_step_deg, 5);
    // Compared with a tolerance because these decimals have no exact binary form; the whole
    // numbers above are compared exactly.
    EXPECT_TRUE(near(none.heel_bounds, {-0.44, 0.64, -1.245, 0.495}));

    // The lo and hi below are the pitches 1.0 and 1.2 with 0.5 on either side; 0.1 to 2.1 is a
    // span of 2 about their centre, 1.1. The missing heel of the second row leaves the heel range
    // alone.
    const BoatChartPreparation pitches = prepare_boat_chart({row(12, 1.0), row(std::nullopt, 1.2)});
    // lo 0.5 and hi 1.7 widen to 0.1 .. 2.1; the axis ticks at a 0.5 step cover it.
    EXPECT_EQ(pitches.pitch_ticks, (std::vector<double>{0, 0.5, 1.0, 1.5, 2.0, 2.5}));
    EXPECT_EQ(pitches.heel_minimum_deg, -5);
    EXPECT_EQ(pitches.heel_maximum_deg, 30);
    // A heel outside the default -5 to 30 moves that limit out to a multiple of the 5° guide step:
    // 33 gives 35, and -7 gives -10 below.
    EXPECT_EQ(prepare_boat_chart({row(33, std::nullopt)}).heel_maximum_deg, 35);
    EXPECT_EQ(prepare_boat_chart({row(-7, std::nullopt)}).heel_minimum_deg, -10);
    // A focus boat widens the guide label radius.
    const BoatChartPreparation focus = prepare_boat_chart({row(12, std::nullopt, FleetRole::focus)});
    // Both charts have the same heel of 12, so the role alone accounts for the lower bound.
    EXPECT_LT(focus.heel_bounds[2], prepare_boat_chart({row(12, std::nullopt)}).heel_bounds[2]);
}

}  // namespace
}  // namespace tillerwise::core::session
