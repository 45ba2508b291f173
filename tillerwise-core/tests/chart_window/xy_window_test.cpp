// The XY window: the request contract and its checks, cadence thinning, the least-squares
// lines against an independent fit, the point budget and the heatmap grids against a
// brute-force splat of every point over every cell.

#include "graph_fixture.hpp"

#include "../contract_outcome.hpp"
#include "json/record.hpp"
#include "windows/chart_window/xy_payload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace tillerwise::core::session {
using namespace diagnostics;
using namespace model;
using namespace windows;
namespace {

using testing::ChartColumn;
using testing::chart_log;
using testing::chart_snapshot;
using testing::kNoValue;

// Sets the contract fields that validation insists on and leaves the rest at their defaults: dots,
// 2 Hz and 60000 points.
XyWindowRequest xy_request(std::string x, std::string y) {
    XyWindowRequest r;
    r.contract_name = std::string(kXyWindowRequestContractName);
    r.contract_version = 2;
    r.x_metric_key = std::move(x);
    r.y_metric_key = std::move(y);
    return r;
}

// Keeps the order of the diagnostics, so a comparison also checks the order of the checks.
std::vector<std::string> xy_codes(const SessionDiagnostics& d) {
    std::vector<std::string> out;
    for (const auto& x : d) out.push_back(x.code);
    return out;
}

// Two packed floats make one dot, and one float makes one grid cell. The bytes are read in the
// order of the host, which has to be little-endian to match the payload's float32-le.
std::vector<float> packed_floats(const std::vector<uint8_t>& bytes) {
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// The start is an epoch time in milliseconds in November 2023. The bearing test depends on that
// date, so moving it can change whether a declination is found. Doubles still hold whole
// milliseconds exactly at this size.
std::vector<double> times(std::size_t n, double step_ms) {
    std::vector<double> ts(n);
    for (std::size_t i = 0; i < n; ++i) ts[i] = 1.7e12 + step_ms * static_cast<double>(i);
    return ts;
}

TEST(XyWindowRequestContract, DecodesTextAndValueForms) {
    const char* minimal = R"({"contractName":"TillerwiseXyWindowRequest","contractVersion":2,"xMetricKey":"sog","yMetricKey":"vmg"})";
    auto r = json::decode_text<XyWindowRequest>(minimal);
    ASSERT_TRUE(r) << r.error().text();
    // Comparing whole requests covers the default of every field that the minimal text leaves out.
    XyWindowRequest expected = xy_request("sog", "vmg");
    EXPECT_EQ(*r, expected);
    EXPECT_EQ(r->display_mode, "dots");
    EXPECT_EQ(r->max_points, 60000u);
    EXPECT_EQ(r->render_cadence_hz, 2.0);
    // The positional form needs the same four leading fields and takes the others from their
    // defaults.
    auto array = json::decode_text<XyWindowRequest>(R"(["TillerwiseXyWindowRequest",2,"sog","vmg"])");
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(*array, expected);
    // Decoding checks shape and types, not meaning: version 1, empty keys and the mode "bars" all
    // decode, and it is left to validation to refuse them. Null is not taken as absent, and
    // 60000.0 is not taken as an integer. An array may hold from 4 to 12 elements, so both 3 and
    // 13 fail.
    testing::expect_value_outcomes<XyWindowRequest>({
        {minimal, "ok"},
        {R"(["TillerwiseXyWindowRequest",2,"sog","vmg"])", "ok"},
        {R"({"contractName":"x","contractVersion":1,"xMetricKey":"","yMetricKey":"","displayMode":"bars","renderCadenceHz":0.5})", "ok"},
        {R"({"contractName":"x","contractVersion":2,"xMetricKey":"sog"})", "missing field `yMetricKey`"},
        {R"(["TillerwiseXyWindowRequest",2,"sog"])", "invalid length 3, expected struct XyWindowRequest with 12 elements"},
        {R"(["x",2,"a","b",1,1,"dots",2,60000,{"contractName":"TillerwiseFleetRoleScope","contractVersion":1,"revision":0,"assignments":[],"watchOrder":[],"focusOrder":[]},"kn","true",0])",
         "invalid length 13, expected fewer elements in array"},
        {R"({"contractName":"x","contractVersion":2,"xMetricKey":"a","yMetricKey":"b","displayMode":null})",
         "invalid type: null, expected a string"},
        {R"({"contractName":"x","contractVersion":2,"xMetricKey":"a","yMetricKey":"b","maxPoints":60000.0})",
         "invalid type: floating point `60000.0`, expected usize"},
        {R"({"contractName":"x","contractVersion":2,"xMetricKey":"a","yMetricKey":"b","bearingReference":true})",
         "invalid type: boolean `true`, expected a string"},
        {R"({"contractName":"x","contractVersion":2,"xMetricKey":"a","yMetricKey":"b","fleetRoleScope":null})",
         "invalid type: null, expected struct FleetRoleScope"},
        {"3", "invalid type: integer `3`, expected struct XyWindowRequest"},
    });
    // A repeated key is an error and does not overwrite the first. Column 69 is the closing quote
    // of the second xMetricKey, so the error is raised as soon as the name is read, before its
    // value.
    EXPECT_EQ(testing::text_outcome<XyWindowRequest>(
                  R"({"contractName":"x","contractVersion":2,"xMetricKey":"a","xMetricKey":"b","yMetricKey":"c"})"),
              "duplicate field `xMetricKey` at line 1 column 69");
}

// One request breaks every check at once, which shows that the checks do not stop early and fixes
// the order of their findings.
TEST(XyWindowRequestValidation, ChecksInOrderAndNormalises) {
    // A key of blanks and a dash normalises to nothing, so it counts as missing.
    XyWindowRequest bad = xy_request(" - ", "sog");
    bad.contract_name = "Other";
    bad.contract_version = 1;
    // An explicit normal role is refused here, while the hidden role in
    // HiddenLogsBearingsAndMetricKeys passes with the same kind of scope.
    bad.fleet_role_scope.assignments = {{"a", FleetRole::normal}};
    bad.display_mode = "lines";
    // NaN is refused outright, unlike finite cadences, which are brought into range.
    bad.render_cadence_hz = std::nan("");
    bad.max_points = 999;
    bad.speed_unit = "mph";
    bad.bearing_reference = "north";
    const ValidatedXyRequest refused = validate_xy_window_request(bad);
    EXPECT_EQ(xy_codes(refused.diagnostics),
              (std::vector<std::string>{"xy_window_request_contract_name", "xy_window_request_contract_version",
                                        "xy_window_fleet_role_scope", "xy_window_display_mode", "xy_window_metric_keys",
                                        "xy_window_render_cadence", "xy_window_max_points", "xy_window_speed_unit",
                                        "xy_window_bearing_reference"}));
    EXPECT_EQ(refused.diagnostics[0].message, "Expected TillerwiseXyWindowRequest, got Other");
    EXPECT_EQ(refused.diagnostics[1].message, "Expected XY request version 2, got 1");

    // Keys are trimmed, put in lower case and joined with underscores. Mode, bearing reference and
    // unit are normalised as well: "Dots " is accepted, and km/h becomes kmh.
    XyWindowRequest fine = xy_request(" Boat Speed ", "SOG");
    fine.display_mode = "Dots ";
    fine.bearing_reference = " Magnetic";
    fine.speed_unit = "km/h";
    fine.max_points = 200000;
    struct Cadence {
        double given;
        double used;
    };
    // Positive cadences are clamped to 0.05 to 60 Hz. Zero and negative values both become 0,
    // which turns thinning off, so a small positive cadence must not be rounded down to 0.
    for (const Cadence c : {Cadence{100, 60}, Cadence{0.01, 0.05}, Cadence{-1, 0}, Cadence{0, 0}, Cadence{2, 2}}) {
        fine.render_cadence_hz = c.given;
        const ValidatedXyRequest v = validate_xy_window_request(fine);
        ASSERT_TRUE(v.diagnostics.empty()) << v.diagnostics.front().message;
        EXPECT_EQ(v.cadence_hz, c.used) << c.given;
        EXPECT_EQ(v.x_key, "boat_speed");
        EXPECT_EQ(v.y_key, "sog");
        EXPECT_EQ(v.mode, XyDisplayMode::dots);
        EXPECT_EQ(v.bearing_reference, "magnetic");
        EXPECT_EQ(v.speed_unit, "kmh");
    }
    // The upper limit is inclusive: 200000 passed above, and one more is refused, not clamped.
    fine.max_points = 200001;
    EXPECT_EQ(xy_codes(validate_xy_window_request(fine).diagnostics), std::vector<std::string>{"xy_window_max_points"});
}

TEST(XyWindowPayload, CadenceKeepsPointsAtLeastAnIntervalApart) {
    // 2 Hz: 450 ms.
    const std::vector<double> ts = {0, 100, 449, 450, 900, 800};
    CoreSession session = testing::restore(chart_snapshot(
        {chart_log("a", ts, {{"sog", {1, 2, 3, 4, 5, 6}}, {"awa", {10, 20, 30, 40, 50, -60}}})}));
    auto result = prepare_xy_window_payload(session, xy_request("awa", "sog"));
    ASSERT_TRUE(result) << result.error().front().message;
    const XyWindowPayload& p = result->payload;
    // A time that goes back is kept.
    EXPECT_EQ(p.render_cadence_source_points, 6u);
    // The rows at 100 and 449 come less than 450 ms after the first and are dropped. The row at
    // 450 is exactly on the limit and is kept, as is 900, which follows it by 450. With the step
    // back to 800 that makes four.
    EXPECT_EQ(p.render_cadence_used_points, 4u);
    EXPECT_EQ(p.render_cadence_skipped_points, 2u);
    ASSERT_EQ(p.series.size(), 1u);
    EXPECT_EQ(p.series[0].cadence_point_count, 4u);
    // awa is absolute: -60 shows as 60.
    EXPECT_EQ(packed_floats(result->packed), (std::vector<float>{10, 1, 40, 4, 50, 5, 60, 6}));
    // Four points of two 4-byte floats.
    EXPECT_EQ(p.packed_byte_length, 32u);
    EXPECT_EQ(p.render_sample_step, 1u);
    EXPECT_FALSE(p.heatmap);
}

// The fit of y on x from centred sums, independently of the payload's running sums.
struct BruteFit {
    double slope = 0, intercept = 0, correlation = 0;
};
// Takes the means in a first pass and sums the deviations in a second, so large offsets do not
// cancel in the sums. The points need some spread in both x and y, or the divisions by sxx and syy
// have no finite result.
BruteFit brute_fit(const std::vector<std::pair<double, double>>& points) {
    double mx = 0, my = 0;
    for (const auto& [x, y] : points) {
        mx += x;
        my += y;
    }
    mx /= static_cast<double>(points.size());
    my /= static_cast<double>(points.size());
    double sxx = 0, syy = 0, sxy = 0;
    for (const auto& [x, y] : points) {
        sxx += (x - mx) * (x - mx);
        syy += (y - my) * (y - my);
        sxy += (x - mx) * (y - my);
    }
    BruteFit f;
    f.slope = sxy / sxx;
    f.intercept = my - f.slope * mx;
    f.correlation = sxy / std::sqrt(sxx * syy);
    return f;
}

TEST(XyWindowPayload, LeastSquaresLinesMatchAnIndependentFit) {
    const std::size_t n = 400;
    std::vector<double> bsp_a(n), sog_a(n), bsp_b(n), sog_b(n);
    std::vector<std::pair<double, double>> fit_a, fit_b, fit_all;
    // This has to be the very factor the payload applies. The slope is compared to one part in
    // 1e9, and the rounder definition 3600 / 1852 differs by about 9 parts in 1e7, enough to fail.
    const double kn_per_ms = 1.9438461717893492;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        bsp_a[i] = 2 + 0.01 * t + 0.3 * std::sin(t);
        // Rows 7, 57 and so on up to 357 have no speed, eight in all, so log a contributes 392
        // points. The sine and cosine terms keep the points off a perfect line, so the correlation
        // is worth comparing.
        sog_a[i] = i % 50 == 7 ? kNoValue : 1.5 * bsp_a[i] * kn_per_ms + std::cos(3 * t);
        bsp_b[i] = 4 - 0.004 * t + 0.2 * std::cos(t * 0.7);
        sog_b[i] = 0.5 * bsp_b[i] * kn_per_ms + 1 + 0.1 * std::sin(5 * t);
    }
    for (std::size_t i = 0; i < n; ++i) {
        // The expected points are converted to knots here, because the payload fits its lines in
        // the displayed unit and not in the stored one.
        if (std::isfinite(sog_a[i])) fit_a.emplace_back(bsp_a[i] * kn_per_ms, sog_a[i]);
        fit_b.emplace_back(bsp_b[i] * kn_per_ms, sog_b[i]);
    }
    fit_all = fit_a;
    fit_all.insert(fit_all.end(), fit_b.begin(), fit_b.end());
    CoreSession session = testing::restore(chart_snapshot({
        chart_log("a", times(n, 1000), {{"bsp", bsp_a}, {"sog", sog_a}}),
        chart_log("b", times(n, 1000), {{"bsp", bsp_b}, {"sog", sog_b}}),
        chart_log("c", times(n, 1000), {{"bsp", bsp_b}}),
    }));
    XyWindowRequest r = xy_request("bsp", "sog");
    // A cadence of 0 switches thinning off, so the fits cover every complete row.
    r.render_cadence_hz = 0;
    auto result = prepare_xy_window_payload(session, r);
    ASSERT_TRUE(result) << result.error().front().message;
    const XyWindowPayload& p = result->payload;
    // bsp is stored in m/s and shown in knots; log c has no sog and no series.
    EXPECT_EQ(p.x_axis.units, "kn");
    ASSERT_EQ(p.series.size(), 2u);
    // Log a gives 392 points and log b 400; log c adds none, which makes 792.
    EXPECT_EQ(p.render_cadence_source_points, fit_all.size());
    const std::pair<const XySeriesDescriptor*, const std::vector<std::pair<double, double>>*> cases[] = {
        {&p.series[0], &fit_a}, {&p.series[1], &fit_b}};
    auto expect_fit = [](const XyRegressionStats& stats, const std::vector<std::pair<double, double>>& points) {
        const BruteFit f = brute_fit(points);
        EXPECT_EQ(stats.sample_count, points.size());
        // The slope tolerance scales with the slope, while those of intercept and correlation are
        // absolute.
        EXPECT_NEAR(stats.slope, f.slope, 1e-9 * std::fabs(f.slope));
        EXPECT_NEAR(stats.intercept, f.intercept, 1e-8);
        ASSERT_TRUE(stats.correlation);
        EXPECT_NEAR(*stats.correlation, f.correlation, 1e-9);
        double lo = points[0].first, hi = points[0].first;
        for (const auto& pt : points) lo = std::min(lo, pt.first), hi = std::max(hi, pt.first);
        // The limits are compared exactly: both sides multiply the same stored value by the same
        // factor, so not even rounding may differ.
        EXPECT_EQ(stats.x_min, lo);
        EXPECT_EQ(stats.x_max, hi);
    };
    for (const auto& [series, points] : cases) {
        ASSERT_TRUE(series->stats);
        expect_fit(*series->stats, *points);
    }
    ASSERT_TRUE(p.overall_stats);
    // The overall line is fitted to the points of both logs pooled together. It is not an average
    // of the two lines, whose slopes differ.
    expect_fit(*p.overall_stats, fit_all);
    // Axes: padded 3.5 % and ticked, so every point lies inside.
    EXPECT_LE(p.x_axis.minimum, p.overall_stats->x_min);
    EXPECT_GE(p.x_axis.maximum, p.overall_stats->x_max);
    EXPECT_FALSE(p.x_axis.ticks.empty());
}

TEST(XyWindowPayload, DegenerateFitsAndEmptySessions) {
    // Same X everywhere: no fit, X axis padded by 0.5.
    CoreSession same_x = testing::restore(chart_snapshot(
        {chart_log("a", times(3, 1000), {{"sog", {4, 4, 4}}, {"bsp", {1, 2, 3}}})}));
    XyWindowRequest r = xy_request("sog", "bsp");
    auto a = prepare_xy_window_payload(same_x, r);
    ASSERT_TRUE(a);
    // Without spread in x the slope would be a division by zero, so the statistics are left out
    // altogether, for the log and for the whole.
    EXPECT_FALSE(a->payload.series[0].stats);
    EXPECT_FALSE(a->payload.overall_stats);
    // The padding makes 3.5 to 4.5 out of the single value 4. The axis may reach further when its
    // ends are moved to ticks, hence the inequalities.
    EXPECT_LE(a->payload.x_axis.minimum, 3.5);
    EXPECT_GE(a->payload.x_axis.maximum, 4.5);

    // Y constant: slope 0, correlation null; two points: correlation 1.
    CoreSession flat = testing::restore(chart_snapshot(
        {chart_log("a", times(3, 1000), {{"awa", {1, 2, 3}}, {"sog", {2, 2, 2}}}),
         chart_log("b", times(2, 1000), {{"awa", {1, 2}}, {"sog", {5, 7}}})}));
    auto b = prepare_xy_window_payload(flat, xy_request("awa", "sog"));
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->payload.series[0].stats);
    EXPECT_EQ(b->payload.series[0].stats->slope, 0);
    // The slope is a true 0 here, but the correlation divides by the spread in y, which is zero
    // too. It is therefore absent, while the line itself is still given.
    EXPECT_FALSE(b->payload.series[0].stats->correlation);
    ASSERT_TRUE(b->payload.series[1].stats);
    // Two points always lie on their line, (1, 5) and (2, 7) here, and the result must be exactly
    // 1 with no rounding beyond it.
    EXPECT_EQ(*b->payload.series[1].stats->correlation, 1.0);
    const std::string stats_text = json::encode_text(*b->payload.series[0].stats);
    // A missing correlation is written as null, and whole numbers keep their decimal point.
    EXPECT_EQ(stats_text, R"({"sampleCount":3,"slope":0.0,"intercept":2.0,"correlation":null,"xMin":1.0,"xMax":3.0})");

    // No logs: no series, axes [0, 1] without ticks; the heatmap is one zero grid.
    CoreSession empty = testing::restore(chart_snapshot({}));
    r.display_mode = "heatmap";
    auto c = prepare_xy_window_payload(empty, r);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->payload.series.empty());
    EXPECT_EQ(c->payload.x_axis.minimum, 0);
    EXPECT_EQ(c->payload.x_axis.maximum, 1);
    EXPECT_TRUE(c->payload.x_axis.ticks.empty());
    ASSERT_TRUE(c->payload.heatmap);
    EXPECT_EQ(c->payload.heatmap->max_density, 0);
    // The grid has 224 × 192 = 43008 cells of four bytes and is sent even when no point falls into
    // it.
    EXPECT_EQ(c->packed.size(), kXyGridCells * 4u);
    const std::string text = json::encode_text(c->payload);
    EXPECT_NE(text.find(R"("series":[],"overallStats":null,"diagnostics":[]})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("packedKind":"fleet-density-f32","packedScalarType":"float32-le","packedOffsetUnit")"),
              std::string::npos);
    r.display_mode = "dots";
    // In dots mode the heatmap field stays in the text as null and is not left out.
    const std::string dots = json::encode_text(prepare_xy_window_payload(empty, r)->payload);
    EXPECT_NE(dots.find(R"("heatmap":null)"), std::string::npos);
}

TEST(XyWindowPacking, DotsBudgetRunsOneIndexAcrossSeries) {
    XyWindowPayload p;
    // The packer writes offsets and counts into these descriptors, so there is one for each list
    // of points.
    p.series.resize(2);
    std::vector<std::vector<XyKeptPoint>> points(2);
    for (int i = 0; i < 4; ++i) points[0].push_back({0, static_cast<float>(i), 0});
    for (int i = 0; i < 5; ++i) points[1].push_back({0, static_cast<float>(10 + i), 1});
    // 9 points, 3 at most: every third, counted over both series.
    const auto bytes = pack_xy_window_payload(p, XyDisplayMode::dots, points, 3);
    // The step is 9 / 3 = 3 and would be rounded up if it were not whole. The running index keeps
    // 0, 3 and 6. Index 4 is the first point of the second series, so 6 is its third, with x = 12.
    EXPECT_EQ(p.render_sample_step, 3u);
    EXPECT_EQ(packed_floats(bytes), (std::vector<float>{0, 0, 3, 0, 12, 1}));
    EXPECT_EQ(p.series[0].point_offset, 0u);
    EXPECT_EQ(p.series[0].point_count, 2u);
    // Offsets count points in the packed buffer, not floats or bytes: the second series starts
    // after the two points of the first.
    EXPECT_EQ(p.series[1].point_offset, 2u);
    EXPECT_EQ(p.series[1].point_count, 1u);

    XyWindowPayload big;
    big.series.resize(1);
    std::vector<std::vector<XyKeptPoint>> many(1, std::vector<XyKeptPoint>(150000));
    // 150000 / 60000 is 2.5 and rounds up to a step of 3. Rounding down to 2 would keep 75000
    // points and exceed the budget. The 50000 kept points take 8 bytes each.
    EXPECT_EQ(pack_xy_window_payload(big, XyDisplayMode::dots, many, 60000).size(), 50000u * 8);
    EXPECT_EQ(big.render_sample_step, 3u);
}

// Every point over every cell: weight × exp(−d² / 4.5) within 3 cells, as the grid's floats.
std::vector<float> brute_grid(const std::vector<XyKeptPoint>& points, const XyWindowPayload& p) {
    std::vector<float> grid(kXyGridCells, 0.0f);
    for (std::size_t i = 0; i < points.size(); ++i) {
        double dt = 0.1;
        // Times are in milliseconds and weights in seconds; -1 marks a neighbour that does not
        // exist.
        const double next = i + 1 < points.size() ? (points[i + 1].ts - points[i].ts) / 1000 : -1;
        const double prev = i > 0 ? (points[i].ts - points[i - 1].ts) / 1000 : -1;
        // The time to the next point counts first. If that is zero or negative, the time since the
        // previous one is used, and if neither is positive, 0.1 s remains. With times 500, 500 and
        // 1200, the first takes 0.5 s from the point at 0, and the second takes 0.7 s.
        if (next > 0) {
            dt = next;
        } else if (prev > 0) {
            dt = prev;
        }
        // The outer maximum lifts the lower bound from 0.05 to 0.1, so weights run from 0.1 to 2.
        const double weight = std::max(std::min(std::max(dt, 0.05), 2.0), 0.1);
        // The position along the axis is clamped to 0 to 1, so a point outside the axis lands on
        // the edge and is not lost.
        const double tx = std::min(std::max((points[i].x - p.x_axis.minimum) / (p.x_axis.maximum - p.x_axis.minimum), 0.0), 1.0);
        const double ty = std::min(std::max((points[i].y - p.y_axis.minimum) / (p.y_axis.maximum - p.y_axis.minimum), 0.0), 1.0);
        // Cells are numbered 0 to 223 and 0 to 191, so the axis ends fall on the centres of the
        // outer cells. Rows count downwards, which puts the highest y in row 0.
        const double cx = tx * 223, cy = (1 - ty) * 191;
        for (int row = 0; row < 192; ++row) {
            for (int col = 0; col < 224; ++col) {
                const double d2 = (row - cy) * (row - cy) + (col - cx) * (col - cx);
                // Each contribution is narrowed to float before it is added, to stay close to the
                // rounding of the packed grid. The radius of 3 cells is tested as a squared
                // distance of 9.
                if (d2 <= 9) grid[row * 224 + col] += static_cast<float>(weight * std::exp(-d2 / 4.5));
            }
        }
    }
    return grid;
}

TEST(XyWindowPacking, HeatmapGridsAreTheSumsOfTheirPointsKernels) {
    XyWindowPayload p;
    // The axes are set by hand, because the packer places points by them.
    p.x_axis.minimum = 0;
    p.x_axis.maximum = 10;
    p.y_axis.minimum = -5;
    p.y_axis.maximum = 5;
    p.series.resize(3);
    std::vector<std::vector<XyKeptPoint>> points = {
        // 10 s apart: both weigh 2 s; the first lies below the X minimum (column 0), the second
        // at the X maximum (column 223).
        {{0, -3, 5}, {10000, 10, 5}},
        // A single point weighs 0.1 s.
        {{0, 5, -5}},
        {{0, 2, 1}, {500, 2.5, 1.5}, {500, 3, 2}, {1200, 3.5, 2.5}},
    };
    const auto fleet_bytes = pack_xy_window_payload(p, XyDisplayMode::heatmap, points, 60000);
    ASSERT_TRUE(p.heatmap);
    EXPECT_EQ(p.heatmap->grid_width, 224u);
    EXPECT_EQ(p.heatmap->grid_height, 192u);
    EXPECT_EQ(p.heatmap->radius_cells, 3u);
    // Two, one and four points; the clamped one counts like the others.
    EXPECT_EQ(p.heatmap->sample_count, 7u);
    EXPECT_EQ(p.packed_kind, "fleet-density-f32");
    const std::vector<float> fleet = packed_floats(fleet_bytes);
    ASSERT_EQ(fleet.size(), kXyGridCells);
    std::vector<float> expected_fleet(kXyGridCells, 0.0f);
    std::vector<std::vector<float>> expected;
    for (const auto& s : points) {
        // The expected grids are built per series and then added, since the weights come from time
        // gaps within a series. Running the series together would create gaps between different
        // boats.
        expected.push_back(brute_grid(s, p));
        for (uint32_t c = 0; c < kXyGridCells; ++c) expected_fleet[c] += expected.back()[c];
    }
    double total = 0, expected_total = 0;
    for (uint32_t c = 0; c < kXyGridCells; ++c) {
        ASSERT_NEAR(fleet[c], expected_fleet[c], 1e-6) << c;
        total += fleet[c];
        expected_total += expected_fleet[c];
    }
    EXPECT_NEAR(total, expected_total, 1e-5);
    // The clamped points sit on the grid's left and right edges, at full weight.
    EXPECT_NEAR(fleet[0], 2.0, 1e-6);
    EXPECT_NEAR(fleet[0 * 224 + 223], 2.0, 1e-6);
    // x = 5 is the middle of the axis, at 0.5 × 223 = 111.5, half a cell from column 111. The
    // squared distance is 0.25 and the weight 0.1, and y = -5 is the bottom row, 191.
    EXPECT_NEAR(fleet[191 * 224 + 111] + 0.0, 0.1 * std::exp(-0.25 / 4.5), 1e-6);
    EXPECT_FLOAT_EQ(static_cast<float>(p.heatmap->max_density), *std::max_element(fleet.begin(), fleet.end()));

    // The same payload is packed again, so the kind and the heatmap fields of the first pass must
    // be replaced.
    const auto boat_bytes = pack_xy_window_payload(p, XyDisplayMode::boat_heatmap, points, 60000);
    const std::vector<float> boats = packed_floats(boat_bytes);
    ASSERT_EQ(boats.size(), 3u * kXyGridCells);
    for (std::size_t s = 0; s < 3; ++s) {
        // The grids follow one another in series order, and the offsets count cells: 0, 43008 and
        // 86016.
        EXPECT_EQ(p.series[s].density_offset, s * kXyGridCells);
        EXPECT_EQ(p.series[s].density_count, kXyGridCells);
        for (uint32_t c = 0; c < kXyGridCells; ++c) ASSERT_NEAR(boats[s * kXyGridCells + c], expected[s][c], 1e-6);
    }
    EXPECT_EQ(p.packed_kind, "boat-density-f32");
    // The kernels of the three series do not overlap here, so the largest cell of the separate
    // grids equals that of the summed grid, 2.
    EXPECT_FLOAT_EQ(static_cast<float>(p.heatmap->max_density), *std::max_element(fleet.begin(), fleet.end()));
}

TEST(XyWindowPayload, HiddenLogsBearingsAndMetricKeys) {
    const std::vector<double> ts = times(4, 1000);
    CoreSession session = testing::restore(chart_snapshot({
        chart_log("a", ts, {{"cog", {350, 10, 20, 30}}, {"sog", {1, 2, 3, 4}}, {"sog_windward", {1, 1, 1, 1}}}),
        chart_log("b", ts, {{"cog", {1, 2, 3, 4}}, {"sog", {1, 2, 3, 4}}, {"tws_kn", {5, 5, 5, 5}}}),
    }));
    XyWindowRequest r = xy_request("COG", "sog");
    // Hiding log b removes its series without a diagnostic, as this is a choice and not a problem.
    r.fleet_role_scope.assignments = {{"b", FleetRole::hidden}};
    auto shown = prepare_xy_window_payload(session, r);
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->payload.series.size(), 1u);
    EXPECT_EQ(shown->payload.series[0].log_id, "a");
    EXPECT_EQ(shown->payload.series[0].title, "Log a");
    EXPECT_TRUE(shown->payload.diagnostics.empty());
    // Hidden logs still name their keys; the windward variant does not.
    EXPECT_EQ(shown->payload.available_metric_keys, (std::vector<std::string>{"cog", "sog", "tws_kn"}));

    // The logs date from 2023, outside the magnetic model: no declination, no magnetic bearings.
    r.bearing_reference = "magnetic";
    // Clearing the roles makes log b visible again, so both logs now go through the conversion and
    // each yields its own warning.
    r.fleet_role_scope = {};
    auto magnetic = prepare_xy_window_payload(session, r);
    ASSERT_TRUE(magnetic);
    // A bearing that cannot be converted leaves its log out, so true values are not shown as
    // magnetic. The request itself still succeeds, with empty series.
    EXPECT_TRUE(magnetic->payload.series.empty());
    ASSERT_EQ(magnetic->payload.diagnostics.size(), 2u);
    EXPECT_EQ(magnetic->payload.diagnostics[0].code, "xy_bearing_conversion_unavailable");
    EXPECT_EQ(magnetic->payload.diagnostics[0].level, DiagnosticLevel::warning);
    EXPECT_EQ(magnetic->payload.diagnostics[0].message, "a cog bearing conversion is unavailable");
    // The diagnostic names its log, which lets a reader match the warning to the missing series.
    EXPECT_EQ(magnetic->payload.diagnostics[1].query_id, std::optional<std::string>("b"));
}

}  // namespace
}  // namespace tillerwise::core::session
