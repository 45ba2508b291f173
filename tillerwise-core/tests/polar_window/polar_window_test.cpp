// The polar window: request decoding and checks, the rows a log contributes (angles, cadence,
// cut-off), rings and units, the packed dots with their budget, the heatmaps against a direct
// evaluation of the kernel, the target dots and the offered angle sources.

#include "../chart_window/graph_fixture.hpp"

#include "json/record.hpp"
#include "polar_target/polar_target.hpp"
#include "windows/polar_window/polar_payload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>

namespace tillerwise::core::session {
using namespace diagnostics;
using namespace model;
using namespace windows;
namespace {

using testing::ChartColumn;
using testing::chart_log;
using testing::chart_snapshot;
using testing::kNoValue;

// The tests restore a session from an in-memory snapshot, pass it with a request to
// prepare_polar_window_payload through prepared, and compare the payload and its packed bytes with
// hand-worked numbers. The request built here passes the checks, has a wind angle of zero and
// leaves thinning and the speed cut-off off, so a test sets just the options it examines.
// packed_floats turns the bytes back into numbers: angle and speed pairs for dots, grids of 128 by
// 128 cells for heatmaps. Each test restores its own sessions, so they can run in any order.
PolarWindowRequest polar_request(std::string mode = "dots") {
    PolarWindowRequest r;
    r.contract_name = std::string(kPolarWindowRequestContractName);
    r.contract_version = 2;
    r.display_mode = std::move(mode);
    r.wind_angle_deg = 0;
    r.render_cadence_hz = 0;
    r.low_speed_cutoff_percent = 0;
    return r;
}

// Codes keep the order of the diagnostics, so comparing the result with a list checks the order of
// the checks as well as which of them failed.
std::vector<std::string> polar_codes(const SessionDiagnostics& d) {
    std::vector<std::string> out;
    for (const auto& x : d) out.push_back(x.code);
    return out;
}

// Copies the bytes instead of reading them through a float pointer, which the aliasing and
// alignment rules do not allow. The values are taken in the byte order of the host. An empty
// vector may have a null data pointer, hence the test before memcpy.
std::vector<float> packed_floats(const std::vector<uint8_t>& bytes) {
    std::vector<float> out(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// Times in milliseconds, evenly spaced: times(4) ends 3000 after its first value. Whole numbers of
// this size are exact in a double, so the gaps between rows are exact too.
std::vector<double> times(std::size_t n, double step_ms = 1000) {
    std::vector<double> ts(n);
    for (std::size_t i = 0; i < n; ++i) ts[i] = 1.7e12 + step_ms * static_cast<double>(i);
    return ts;
}

// A refused request is reported as a failure of the test and an empty result is returned, because
// the ASSERT macros cannot be used in a function that returns a value. The message comes from the
// first diagnostic, so a refusal must carry at least one.
PolarWindowResult prepared(CoreSession& session, const PolarWindowRequest& r) {
    auto result = prepare_polar_window_payload(session, r);
    EXPECT_TRUE(result) << (result ? "" : result.error().front().message);
    return result ? std::move(*result) : PolarWindowResult{};
}

TEST(PolarWindowRequestContract, DecodesWithDefaultsAndFailsLikeTheContract) {
    // The member "other" is unknown to the request and is skipped with all it contains. The wind
    // angle has to be given, since it has no default. An absent angle source decodes as empty
    // text; it becomes "atw" later, in validation.
    auto r = json::decode_text<PolarWindowRequest>(
        R"({"contractName":"x","contractVersion":2,"windAngleDeg":10,"other":{"a":[1]}})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->angle_source, "");
    EXPECT_EQ(r->display_mode, "dots");
    EXPECT_EQ(r->render_cadence_hz, 2.0);
    EXPECT_EQ(r->max_points, 60000u);
    EXPECT_EQ(r->low_speed_cutoff_percent, 5.0);
    EXPECT_EQ(r->fleet_role_scope, FleetRoleScope::default_scope());
    EXPECT_FALSE(r->target_dots_enabled);
    EXPECT_FALSE(r->target_fallback_file_name);
    EXPECT_EQ(r->speed_unit, "kn");
    // In the array form the position names the field, so 5 is the wind angle, and the fields after
    // it take their defaults. Decoding keeps the mode's capitals; validation is what lowers them.
    auto array = json::decode_text<PolarWindowRequest>(R"(["x",2,"","HeatMap",5])");
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(array->display_mode, "HeatMap");
    struct Case {
        const char* text;
        const char* error;
    };
    // The length reported for a short array is the position of the first field that is absent and
    // has no default, not the number of elements given. With three elements the display mode at
    // position 3 falls back to its default and the wind angle at position 4 fails, hence "invalid
    // length 4". A count written as 60000.0 is refused although its value is whole.
    const Case cases[] = {
        {R"({"contractName":"x","contractVersion":2})", "missing field `windAngleDeg`"},
        {"[]", "invalid length 0, expected struct PolarWindowRequest with 12 elements"},
        {R"(["x",2,""])", "invalid length 4, expected struct PolarWindowRequest with 12 elements"},
        {R"({"contractName":"x","contractVersion":2,"windAngleDeg":1,"maxPoints":60000.0})", "expected usize"},
        {R"({"contractName":"x","contractVersion":2,"windAngleDeg":1,"windAngleDeg":2})",
         "duplicate field `windAngleDeg`"},
        {R"({"contractName":"x","contractVersion":2,"windAngleDeg":1,"displayMode":null})",
         "invalid type: null, expected a string"},
    };
    for (const Case& c : cases) {
        auto bad = json::decode_text<PolarWindowRequest>(c.text);
        ASSERT_FALSE(bad) << c.text;
        EXPECT_NE(bad.error().text().find(c.error), std::string::npos) << bad.error().text();
    }
    // Null stands for "no name" in the optional file name, while the display mode above refuses
    // null. The count of 500 decodes without complaint: its range is a matter for validation,
    // which refuses it in the next test.
    auto fallback = json::decode_text<PolarWindowRequest>(
        R"({"contractName":"x","contractVersion":2,"windAngleDeg":1,"targetFallbackFileName":null,"maxPoints":500})");
    ASSERT_TRUE(fallback);
    EXPECT_FALSE(fallback->target_fallback_file_name);
    EXPECT_EQ(fallback->max_points, 500u);
}

TEST(PolarWindowRequestContract, EveryCheckInOrder) {
    CoreSession session = testing::restore(chart_snapshot({}));
    // Nine fields are wrong at once, and all nine must be reported in a single answer: a failed
    // check does not stop the later ones. Wrong contract name and version do not cut the list
    // short either.
    PolarWindowRequest r = polar_request(" Lines ");
    r.contract_name = "TillerwiseGraphWindowRequest";
    r.contract_version = 1;
    r.fleet_role_scope.contract_version = 9;
    r.wind_angle_deg = std::nan("");
    r.render_cadence_hz = std::numeric_limits<double>::infinity();
    r.low_speed_cutoff_percent = std::nan("");
    r.speed_unit = "mph";
    r.max_points = 200001;
    auto refused = prepare_polar_window_payload(session, r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(polar_codes(refused.error()),
              (std::vector<std::string>{"polar_window_request_contract_name", "polar_window_request_contract_version",
                                        "polar_window_fleet_role_scope", "polar_window_wind_angle",
                                        "polar_window_render_cadence", "polar_window_low_speed_cutoff",
                                        "polar_window_speed_unit", "polar_window_max_points",
                                        "polar_window_display_mode"}));
    EXPECT_EQ(refused.error()[0].message, "Expected TillerwisePolarWindowRequest, got TillerwiseGraphWindowRequest");
    EXPECT_EQ(refused.error()[1].message, "Expected Polar request version 2, got 1");
    EXPECT_EQ(refused.error()[8].message, "Polar display mode must be dots, heatmap, or boat_heatmap");

    // Checks that pass leave nothing behind, so the three codes follow each other in the same
    // relative order as in the full list. The count of 500 is refused here as too small, as 200001
    // was above as too large.
    PolarWindowRequest three = polar_request();
    three.contract_version = 1;
    three.wind_angle_deg = std::nan("");
    three.max_points = 500;
    EXPECT_EQ(polar_codes(prepare_polar_window_payload(session, three).error()),
              (std::vector<std::string>{"polar_window_request_contract_version", "polar_window_wind_angle",
                                        "polar_window_max_points"}));
    // Validation returns the cleaned values beside the diagnostics: the mode is trimmed and
    // lowered, and the empty angle source is resolved to "atw".
    const ValidatedPolarRequest v = validate_polar_window_request(polar_request(" HeatMap "));
    EXPECT_TRUE(v.diagnostics.empty());
    EXPECT_EQ(v.display_mode, "heatmap");
    EXPECT_EQ(v.source_text, "atw");
}

// Rows of speed r + 1 at the given times, angle 30.
CoreSession cadence_session(const std::vector<double>& ts) {
    // Speeds count up from 1, so a packed speed tells which row it came from, and the constant
    // angle keeps any row from being dropped for want of one.
    std::vector<double> sog(ts.size()), atw(ts.size(), 30.0);
    std::iota(sog.begin(), sog.end(), 1.0);
    return testing::restore(chart_snapshot({chart_log("a", ts, {{"sog", sog}, {"atw", atw}})}));
}

// Speeds sit at the odd positions of the pairs. This holds for dots without targets; target dots
// would appear among the points, and a heatmap has no pairs at all.
std::vector<float> kept_speeds(const PolarWindowResult& r) {
    const std::vector<float> f = packed_floats(r.packed);
    std::vector<float> out;
    for (std::size_t i = 1; i < f.size(); i += 2) out.push_back(f[i]);
    return out;
}

TEST(PolarWindowPoints, RenderCadence) {
    struct Case {
        std::vector<double> ts;
        double cadence;
        double clamped;
        std::vector<float> speeds;  // kept rows (speed = row + 1)
    };
    // The least gap is nine tenths of the cadence's period: at 2 Hz, 0.9 * 500 = 450 ms, so the
    // row at 449 is dropped and the one at 450 kept. A cadence of zero or less keeps every row;
    // others are clamped to 0.05 to 60 Hz. In the last case the row at 500 is kept and becomes the
    // new reference, so 700 is dropped, being 200 after it, and 1200 is kept, being 700 after it.
    const Case cases[] = {
        {{0, 100, 449, 450, 900}, 2, 2, {1, 4, 5}},
        {{0, 100, 449, 450, 900}, 0, 0, {1, 2, 3, 4, 5}},
        {{0, 100, 449, 450, 900}, -3, 0, {1, 2, 3, 4, 5}},
        {{0, 14, 16, 29}, 100, 60, {1, 3}},                      // 15 ms apart
        {{0, 17999, 18000, 30000, 36000}, 0.01, 0.05, {1, 3, 5}},  // 18000 ms apart
        {{1000, 500, 700, 1200}, 2, 2, {1, 2, 4}},                // a row before the last kept one is kept
    };
    for (const Case& c : cases) {
        CoreSession session = cadence_session(c.ts);
        PolarWindowRequest r = polar_request();
        r.render_cadence_hz = c.cadence;
        const PolarWindowResult result = prepared(session, r);
        // The payload reports the cadence that was applied, not the one asked for. Used and
        // skipped rows must add up to the source rows.
        EXPECT_EQ(result.payload.render_cadence_hz, c.clamped);
        EXPECT_EQ(kept_speeds(result), c.speeds) << c.cadence;
        EXPECT_EQ(result.payload.render_cadence_source_points, c.ts.size());
        EXPECT_EQ(result.payload.render_cadence_used_points, c.speeds.size());
        EXPECT_EQ(result.payload.render_cadence_skipped_points, c.ts.size() - c.speeds.size());
        ASSERT_EQ(result.payload.series.size(), 1u);
        EXPECT_EQ(result.payload.series[0].cadence_point_count, c.speeds.size());
    }
}

TEST(PolarWindowPoints, AnglesOfEachSourceAndSkippedRows) {
    // Rows 5, 6 and 7 have no time, no speed and a negative speed, so no source may use them. Row
    // 8 has a speed of -0.0 and stays. Row 2 lacks a course and row 3 lacks awa, which separates
    // the fallback to atw from a plain skip.
    const std::vector<double> ts = {0, 1000, 2000, 3000, kNoValue, 5000, 6000, 7000};
    CoreSession session = testing::restore(chart_snapshot({
        chart_log("a", ts,
                  {{"sog", {5, 5, 5, 5, 5, kNoValue, -1, -0.0}},
                   {"cog", {600, kNoValue, 10, 190, 0, 0, 0, 0}},
                   {"atw", {0, 540, 0, 0, 0, 0, 0, -180}},
                   {"heading_deg", {20, 30, 40, 50, 60, 70, 80, 90}},
                   {"awa", {-540, 190, kNoValue, 3, 4, 5, 6, 7}}}),
        chart_log("no_sog", {0, 1000}, {{"atw", {1, 2}}}),
        chart_log("slow", {0, 1000}, {{"sog", {-1, kNoValue}}, {"atw", {1, 2}}}),
    }));
    struct Case {
        const char* source;
        double wind;
        std::string canonical;
        double rotation;
        std::vector<float> angles;
    };
    // Angles are wrapped to above -180 and up to 180. With wind 100 the first row gives 600 - 100
    // = 500, which becomes 140, and the atw of 540 in the second row becomes 180. Headings have
    // the wind subtracted, 20 - 10 = 10, while metric columns are taken as they are apart from the
    // wrap: -540 becomes 180 and 190 becomes -170. A metric without a name falls back to atw; an
    // unknown one keeps its name and gives no points.
    const Case cases[] = {
        // cog - wind where cog has a value, else atw unrotated; rows without ts or sog, or with a
        // negative sog, are left out (-0 counts as 0).
        {"", 100, "atw", -1, {140, 180, -90, 90, -100}},
        {" COG ", 100, "atw", -1, {140, 180, -90, 90, -100}},
        {"hdg_wind", 10, "heading:heading_deg", -1, {10, 20, 30, 40, 80}},
        {"metric:AWA", 10, "metric:awa", 0, {180, -170, 3, 7}},
        {"AWA", 10, "metric:awa", 0, {180, -170, 3, 7}},
        {"metric: ", 100, "atw", -1, {140, 180, -90, 90, -100}},
        {"metric:missing", 10, "metric:missing", 0, {}},
    };
    for (const Case& c : cases) {
        PolarWindowRequest r = polar_request();
        r.angle_source = c.source;
        r.wind_angle_deg = c.wind;
        const PolarWindowResult result = prepared(session, r);
        EXPECT_EQ(result.payload.angle_source, c.canonical) << c.source;
        // The rotation is how far an angle moves per degree of wind: -1 where the wind is
        // subtracted, 0 for a metric column.
        EXPECT_EQ(result.payload.wind_preview_rotation_per_degree, c.rotation) << c.source;
        std::vector<float> angles;
        const std::vector<float> f = packed_floats(result.packed);
        for (std::size_t i = 0; i < f.size(); i += 2) angles.push_back(f[i]);
        EXPECT_EQ(angles, c.angles) << c.source;
        // "no_sog" has no speed column and "slow" no valid row: neither has a series.
        ASSERT_EQ(result.payload.series.size(), c.angles.empty() ? 0u : 1u) << c.source;
        // The source count covers rows with a usable time, speed and angle, not the eight rows of
        // the log.
        if (!c.angles.empty()) EXPECT_EQ(result.payload.series[0].source_point_count, c.angles.size());
    }
}

TEST(PolarWindowPoints, CutOffRingsAndUnits) {
    CoreSession session = testing::restore(chart_snapshot(
        {chart_log("a", times(5), {{"sog", {2, 4, 5, 10, 20}}, {"atw", {40, 50, 60, 70, 80}}}, R"(,"boatNumber":7)")}));
    PolarWindowRequest r = polar_request();
    // The percentage is clamped to 25 and taken of the highest speed: 25 % of 20 is 5. A row
    // exactly at the cut-off stays, so the speeds 2 and 4 are skipped and 5 is kept. At 40 % the
    // limit would have been 8.
    r.low_speed_cutoff_percent = 40;  // used as 25: 5 kn
    PolarWindowResult result = prepared(session, r);
    // A reference into result, so it shows the new payload once result is assigned again. The
    // checks after the next call therefore name result.payload directly.
    const PolarWindowPayload& p = result.payload;
    EXPECT_EQ(p.low_speed_cutoff_percent, 25);
    EXPECT_EQ(p.low_speed_cutoff_kn, 5);
    EXPECT_EQ(p.skipped_low_speed_points, 2u);
    EXPECT_EQ(p.series[0].eligible_point_count, 3u);
    EXPECT_EQ(p.series[0].boat_number, 7);
    EXPECT_EQ(p.series[0].title, "Log a");
    EXPECT_EQ(kept_speeds(result), (std::vector<float>{5, 10, 20}));
    // The top is the highest speed with a margin of 2 %, rounded up to a whole ring: 20 * 1.02 =
    // 20.4 gives 25 in steps of 5.
    EXPECT_EQ(p.top_scale_kn, 25);
    EXPECT_EQ(p.ring_step_kn, 5);
    EXPECT_EQ(p.ring_values_kn, (std::vector<double>{5, 10, 15, 20, 25}));
    EXPECT_EQ(p.speed_units, "kn");
    EXPECT_EQ(p.speed_scale, 1);

    r.speed_unit = " KPH ";
    result = prepared(session, r);
    EXPECT_EQ(result.payload.speed_units, "km/h");
    EXPECT_EQ(result.payload.speed_scale, 1.852);
    // Despite their names, the fields ending in kn hold values in the chosen unit: the cut-off of
    // 5 kn reads 9.26 here. The packed speeds, the top and the rings are converted as well.
    EXPECT_DOUBLE_EQ(result.payload.low_speed_cutoff_kn, 5 * 1.852);
    EXPECT_EQ(kept_speeds(result), (std::vector<float>{5 * 1.852f, 10 * 1.852f, 20 * 1.852f}));
    EXPECT_EQ(result.payload.top_scale_kn, 40);  // 37.04 * 1.02 in steps of 5
    EXPECT_EQ(result.payload.ring_values_kn.back(), 40);

    r.low_speed_cutoff_percent = 0;
    r.speed_unit = "m/s";
    result = prepared(session, r);
    EXPECT_EQ(result.payload.skipped_low_speed_points, 0u);
    EXPECT_EQ(result.payload.speed_units, "m/s");
    EXPECT_EQ(result.payload.low_speed_cutoff_kn, 0);

    CoreSession empty = testing::restore(chart_snapshot({}));
    result = prepared(empty, polar_request());
    EXPECT_TRUE(result.payload.series.empty());
    EXPECT_EQ(result.payload.ring_step_kn, 0.2);
    // The product is written out because 6 * 0.2 is 1.2000000000000002 in doubles, and the
    // comparison is exact. The last ring below is plain 1.2, so the top and the rings must not be
    // merged into one calculation without changing these expectations.
    EXPECT_EQ(result.payload.top_scale_kn, 6 * 0.2);
    EXPECT_EQ(result.payload.ring_values_kn, (std::vector<double>{0.2, 0.4, 0.6, 0.8, 1, 1.2}));
    EXPECT_EQ(result.payload.packed_byte_length, 0u);
    // Pins the order of the first members and shows that an absent heatmap is written as null
    // rather than left out. The text is cut before modelRevision, so the test does not depend on
    // its value.
    const std::string written = json::encode_text(result.payload);
    EXPECT_EQ(written.substr(0, written.find(",\"modelRevision\"")),
              R"({"contractName":"TillerwisePolarWindowPayload","contractVersion":2)");
    EXPECT_NE(written.find(R"("packedByteLength":0,"heatmap":null,"targetDotsRequested":false)"), std::string::npos);
}

TEST(PolarWindowPacking, DotsBudgetAndSeriesOffsets) {
    const std::size_t n = 75000;
    std::vector<double> sog(n, 8.0), atw(n, 45.0);
    CoreSession session = testing::restore(chart_snapshot({chart_log("a", times(n), {{"sog", sog}, {"atw", atw}}),
                                                           chart_log("b", times(n), {{"sog", sog}, {"atw", atw}})}));
    PolarWindowRequest r = polar_request();
    const PolarWindowResult result = prepared(session, r);
    const PolarWindowPayload& p = result.payload;
    // The budget of 60000 points is shared by both logs: 150000 rows need a whole step of 3, since
    // a step of 2 would leave 75000. That keeps 50000 points of 8 bytes, two floats each.
    EXPECT_EQ(p.render_sample_step, 3u);
    EXPECT_EQ(p.packed_byte_length, 50000u * 8);
    ASSERT_EQ(p.series.size(), 2u);
    EXPECT_EQ(p.series[0].point_count, 25000u);
    // Offsets count points over the whole buffer. A log's targets would follow directly after its
    // own points, and as there are none here the next log starts at that same offset.
    EXPECT_EQ(p.series[0].target_point_offset, 25000u);
    EXPECT_EQ(p.series[1].point_offset, 25000u);
    EXPECT_EQ(p.series[1].point_count, 25000u);  // the running count continues over the logs
    EXPECT_EQ(p.series[1].target_point_count, 0u);
    EXPECT_EQ(p.packed_kind, "polar-f32");
    EXPECT_EQ(p.packed_offset_unit, "points");
    EXPECT_EQ(p.packed_point_stride_bytes, 8u);
    EXPECT_FALSE(p.heatmap);
}

// The kernel of one point as written out: every cell within two cells, exp(-d^2 / 2).
void add_direct_kernel(std::vector<double>& grid, double x, double y, double weight) {
    // The loop visits the whole grid, so a point near the edge simply loses the part of its kernel
    // that falls outside. Cells are stored row by row, and a cell exactly two away still counts,
    // with exp(-2), about 0.135 of the weight.
    for (int iy = 0; iy < 128; ++iy) {
        for (int ix = 0; ix < 128; ++ix) {
            const double d2 = (ix - x) * (ix - x) + (iy - y) * (iy - y);
            if (d2 <= 4) grid[static_cast<std::size_t>(iy * 128 + ix)] += weight * std::exp(-0.5 * d2);
        }
    }
}

TEST(PolarWindowPacking, HeatmapsAgainstTheKernelWrittenOut) {
    // Log a: 1 s apart, then a 5 s step (weight 2 at most), a repeated time (weight from the
    // previous gap) and a last point without a usable gap (0.1); log b: one point (0.1); log c
    // is hidden.
    const std::vector<double> ts_a = {0, 1000, 2000, 7000, 7000};
    const std::vector<double> sog_a = {4, 6, 8, 10, 12};
    const std::vector<double> atw_a = {30, -45, 90, 150, 180};
    // A weight is the gap to the next row in seconds, at most 2. The fourth row has a gap of 0 to
    // the next one, so it uses the 5 s before it, capped to 2. The fifth has no next row and a gap
    // of 0 before it, which leaves 0.1.
    const std::vector<double> weights_a = {1, 1, 2, 2, 0.1};
    CoreSession session = testing::restore(chart_snapshot({
        chart_log("a", ts_a, {{"sog", sog_a}, {"atw", atw_a}}),
        chart_log("b", {0}, {{"sog", {3}}, {"atw", {-120}}}),
        chart_log("c", {0}, {{"sog", {3}}, {"atw", {-120}}}),
    }));
    PolarWindowRequest r = polar_request("boat_heatmap");
    r.fleet_role_scope.assignments.push_back({"c", FleetRole::hidden});
    const PolarWindowResult boats = prepared(session, r);
    const PolarWindowPayload& p = boats.payload;
    ASSERT_EQ(p.series.size(), 2u);
    ASSERT_TRUE(p.heatmap);
    EXPECT_EQ(p.heatmap->grid_width, 128u);
    EXPECT_EQ(p.heatmap->radius_cells, 2u);
    EXPECT_EQ(p.heatmap->sample_count, 6u);
    EXPECT_EQ(p.packed_kind, "boat-density-f32");
    EXPECT_EQ(p.packed_offset_unit, "float32-scalars");
    EXPECT_EQ(p.packed_point_stride_bytes, 0u);
    EXPECT_EQ(p.render_sample_step, 1u);
    // Offsets of grids count floats, not bytes: a grid has 128 * 128 = 16384 cells, so the second
    // begins at byte 65536.
    EXPECT_EQ(p.series[1].density_offset, 16384u);
    EXPECT_EQ(p.series[1].density_count, 16384u);
    EXPECT_EQ(p.series[0].point_count, 0u);
    const double top = p.top_scale_kn;  // 12 * 1.02 in steps of 2: 14
    EXPECT_EQ(top, 14);

    std::vector<double> direct_a(16384, 0.0), direct_b(16384, 0.0);
    const auto add = [&](std::vector<double>& grid, double speed, double angle, double weight) {
        // The radius is the share of the top scale, held at 1 so that no point leaves the circle.
        // Angle 0 points up and positive angles go right, with y growing downwards. Speed 8 at 90
        // degrees has radius 0.571 and lands at x = 99.8, y = 63.5; the factor is 127 because
        // cells are numbered 0 to 127.
        const double rr = std::min(speed / top, 1.0);
        const double t = angle * 3.14159265358979323846 / 180.0;
        add_direct_kernel(grid, (rr * std::sin(t) * 0.5 + 0.5) * 127, 127 * (0.5 - rr * std::cos(t) * 0.5), weight);
    };
    for (std::size_t i = 0; i < ts_a.size(); ++i) add(direct_a, sog_a[i], atw_a[i], weights_a[i]);
    add(direct_b, 3, -120, 0.1);
    const std::vector<float> grids = packed_floats(boats.packed);
    ASSERT_EQ(grids.size(), 2u * 16384);
    double sum_a = 0, sum_direct = 0, max_fleet = 0;
    for (std::size_t c = 0; c < 16384; ++c) {
        // The packed grids are 32-bit floats while the direct sum uses doubles, so the tolerance
        // grows with the density of the cell.
        EXPECT_NEAR(grids[c], direct_a[c], 1e-5 * (1 + direct_a[c])) << c;
        EXPECT_NEAR(grids[16384 + c], direct_b[c], 1e-6) << c;
        sum_a += grids[c];
        sum_direct += direct_a[c];
        // The maximum is taken over the summed cells, not as the sum of each boat's own maximum,
        // which may lie in different cells. Both heatmap modes report this same value.
        max_fleet = std::max(max_fleet, static_cast<double>(grids[c] + grids[16384 + c]));
    }
    EXPECT_NEAR(sum_a, sum_direct, 1e-4);
    EXPECT_NEAR(p.heatmap->max_density, max_fleet, 1e-6);

    // The fleet grid is the sum of the boat grids, cell by cell.
    r.display_mode = "heatmap";
    const PolarWindowResult fleet = prepared(session, r);
    EXPECT_EQ(fleet.payload.packed_kind, "fleet-density-f32");
    EXPECT_EQ(fleet.payload.series[1].density_count, 0u);
    const std::vector<float> one = packed_floats(fleet.packed);
    ASSERT_EQ(one.size(), 16384u);
    // The comparison is exact, so the fleet grid has to be made by adding the finished float
    // grids. Gathering all points in one grid could round differently in the last bit.
    for (std::size_t c = 0; c < 16384; ++c) EXPECT_EQ(one[c], grids[c] + grids[16384 + c]) << c;
    EXPECT_EQ(fleet.payload.heatmap->max_density, p.heatmap->max_density);
}

// The text starts with a comma because chart_log puts it after other members of the log's object.
// The configuration given here must match a table in the catalog: its four parts reappear in the
// file name expected below.
std::string sailgp_members() {
    return R"(,"isSailGpCsv":true,"sailGpPolarNumber":"m10","sailGpWingType":"APW","sailGpBoardType":"HSB2",)"
           R"("sailGpRudderType":"LARW")";
}

TEST(PolarWindowTargets, TargetDotsBesideThePoints) {
    const std::vector<double> ts = times(4);
    CoreSession session = testing::restore(chart_snapshot({
        chart_log("sgp", ts, {{"sog", {20, 25, 30, 40}}, {"atw", {-60, 90, 120, 1}}, {"tws_sgp_kph", {30, kNoValue, 40, 1e9}}},
                  sailgp_members()),
        chart_log("plain", ts, {{"sog", {10, 10, 10, 10}}, {"atw", {50, 50, 50, 50}}}),
    }));
    PolarWindowRequest r = polar_request();
    r.target_dots_enabled = true;
    const PolarWindowResult result = prepared(session, r);
    const PolarWindowPayload& p = result.payload;
    EXPECT_TRUE(p.target_dots_requested);
    EXPECT_TRUE(p.target_dots_effective);
    EXPECT_EQ(p.target_eligible_log_count, 1u);
    ASSERT_EQ(p.series.size(), 2u);
    EXPECT_EQ(p.series[0].target_status, "loaded");
    EXPECT_EQ(p.series[0].target_file_name, "2508_m10_APW_HSB2_LARW.kph.csv");
    EXPECT_EQ(p.series[0].target_match_kind, "polar_number_config");
    EXPECT_FALSE(p.series[0].target_fallback);
    EXPECT_EQ(p.series[1].target_status, "not_sailgp");
    EXPECT_EQ(p.skipped_target_polar_points, 4u);  // the plain log's points
    EXPECT_EQ(p.skipped_target_tws_points, 1u);
    // The expected speeds come from the same table and interpolation as the window uses, so the
    // test checks rows, order and packing and not the table's numbers. The first handle is the log
    // "sgp", as it comes first in the snapshot.
    const auto table = polar_target::resolve_polar_target(session.log(session.handle_order()[0])->metadata, std::nullopt);
    const auto expect = [&](double angle, double tws) {
        return static_cast<float>(*polar_target::interpolate_polar_target_speed_kn((*table)->table, angle, tws));
    };
    // Row 4 has a wind far beyond the table, read at the last column; whether its target is
    // usable depends on the made-up table, so count it either way.
    const uint64_t targets = p.target_point_count;
    EXPECT_EQ(targets + p.skipped_target_speed_points, 3u);
    ASSERT_GE(targets, 2u);
    // The four plain points take floats 0 to 7, so the first target starts at float 8. The second
    // row has no wind and yields no target, which puts the third row's target at float 10. Reading
    // up to float 11 needs the two targets asserted above.
    EXPECT_EQ(p.series[0].target_point_offset, 4u);
    EXPECT_EQ(p.series[0].target_point_count, targets);
    EXPECT_EQ(p.series[1].point_offset, 4 + targets);
    const std::vector<float> f = packed_floats(result.packed);
    EXPECT_EQ(f[8], -60.0f);  // the target dot keeps the signed angle
    // The table is read with the absolute angle, 60 for a row at -60, and with the wind as it
    // stands in the km/h column.
    EXPECT_EQ(f[9], expect(60, 30));
    EXPECT_EQ(f[10], 120.0f);
    EXPECT_EQ(f[11], expect(120, 40));
    EXPECT_EQ(p.target_catalog_file_names.size(), 40u);

    // Heatmaps draw no targets; the SailGP log's status is "missing".
    r.display_mode = "heatmap";
    const PolarWindowResult heat = prepared(session, r);
    // Requested repeats what was asked, and effective tells whether targets were worked out. When
    // they were not, the skip counters stay at zero as well.
    EXPECT_TRUE(heat.payload.target_dots_requested);
    EXPECT_FALSE(heat.payload.target_dots_effective);
    EXPECT_EQ(heat.payload.series[0].target_status, "missing");
    EXPECT_EQ(heat.payload.target_point_count + heat.payload.skipped_target_polar_points, 0u);

    // Without a SailGP log open the dots are not effective.
    r.display_mode = "dots";
    // Hiding the log takes it out of the target decision too. The plain log's four points, counted
    // as skipped in the first result, are no longer counted once targets are off.
    r.fleet_role_scope.assignments.push_back({"sgp", FleetRole::hidden});
    const PolarWindowResult plain = prepared(session, r);
    EXPECT_FALSE(plain.payload.target_dots_effective);
    ASSERT_EQ(plain.payload.series.size(), 1u);
    EXPECT_EQ(plain.payload.series[0].target_status, "not_sailgp");
    EXPECT_EQ(plain.payload.skipped_target_polar_points, 0u);
}

TEST(PolarWindowPayload, AngleSourcesOfferedAndFleetRoles) {
    CoreSession session = testing::restore(chart_snapshot({
        chart_log("a", times(2), {{"sog", {1, 2}}, {"twa_sgp", {1, 2}}, {"hdg_true", {1, 2}}, {"heading_deg", {1, 2}}}),
        chart_log("b", times(2), {{"sog", {1, 2}}, {"true_wind_angle_x", {1, 2}}, {"wind_true_angle", {1, 2}}}),
        chart_log("c", times(2), {{"sog", {1, 2}}, {"boat_heading", {1, 2}}}),
    }));
    PolarWindowRequest r = polar_request();
    r.fleet_role_scope.revision = 12;
    r.fleet_role_scope.assignments = {{"c", FleetRole::hidden}, {"b", FleetRole::focus}};
    r.fleet_role_scope.focus_order = {"b"};
    r.fleet_role_scope.primary_focus_log_id = "b";
    const PolarWindowResult result = prepared(session, r);
    const PolarWindowPayload& p = result.payload;
    std::vector<std::string> ids, labels;
    for (const auto& o : p.available_angle_sources) {
        ids.push_back(o.id);
        labels.push_back(o.label);
    }
    // The default comes first, even though no log here has an atw column, then the metrics, then
    // the headings, each group in the order of the logs. The focus role of "b" does not move its
    // columns ahead of those of "a", and boat_heading is absent because "c" is hidden.
    EXPECT_EQ(ids, (std::vector<std::string>{"atw", "metric:twa_sgp", "metric:true_wind_angle_x", "metric:wind_true_angle",
                                             "heading:hdg_true", "heading:heading_deg"}));
    EXPECT_EQ(labels, (std::vector<std::string>{"ATW", "TWA (twa_sgp)", "True wind angle (true_wind_angle_x)",
                                                "True wind angle (wind_true_angle)", "HDG (hdg_true)",
                                                "Heading (heading_deg)"}));
    EXPECT_EQ(p.fleet_role_revision, 12u);
    EXPECT_EQ(p.model_revision, session.revisions().model_revision);
    // Without cog or atw no row has an angle; no log has a series.
    EXPECT_TRUE(p.series.empty());
    // Only "a" has this column, so it alone gets a series, and without an assignment its role is
    // normal.
    r.angle_source = "metric:twa_sgp";
    const PolarWindowResult twa = prepared(session, r);
    ASSERT_EQ(twa.payload.series.size(), 1u);
    EXPECT_EQ(twa.payload.series[0].fleet_role, FleetRole::normal);
    r.angle_source = "metric:true_wind_angle_x";
    const PolarWindowResult focus = prepared(session, r);
    ASSERT_EQ(focus.payload.series.size(), 1u);
    EXPECT_EQ(focus.payload.series[0].fleet_role, FleetRole::focus);
    // Positions in the focus order count from 1, so the first focused log has 1.
    EXPECT_EQ(focus.payload.series[0].fleet_role_order, 1u);
}

}  // namespace
}  // namespace tillerwise::core::session
