// The distribution window: the request contract and its checks, the crop window, bandwidths
// and grid sizes, the densities against a direct sum, tack sides, the fleet series, empty
// reasons and the session's cached preparation.

#include "graph_fixture.hpp"

#include "../contract_outcome.hpp"
#include "json/record.hpp"
#include "windows/chart_window/distribution_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>

namespace tillerwise::core::session {
using namespace model;
using namespace windows;
namespace {

using testing::chart_log;
using testing::chart_snapshot;
using testing::kNoValue;

// Sets just the contract fields and the key; the rest keeps the struct's defaults, so a test shows
// only what it changes. The decoding test relies on those defaults too, comparing a decoded
// request with this one as a whole.
DistributionWindowRequest distribution_request(std::string key) {
    DistributionWindowRequest r;
    r.contract_name = std::string(kDistributionWindowRequestContractName);
    r.contract_version = 3;
    r.metric_key = std::move(key);
    return r;
}

// Timestamps in milliseconds, one second apart, so that neighbouring rows have no large gap
// between them.
std::vector<double> times(std::size_t n) {
    std::vector<double> ts(n);
    for (std::size_t i = 0; i < n; ++i) ts[i] = 1.7e12 + 1000.0 * static_cast<double>(i);
    return ts;
}

// Consecutive values first, first + 1 and so on, which let the tests work out percentiles and
// medians by hand.
std::vector<double> iota_values(std::size_t n, double first) {
    std::vector<double> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Uses EXPECT because a function that returns a value can't use ASSERT. After a failure the caller
// gets a default payload, with the error already recorded, so tests check series.size() or the
// optionals before they index or dereference.
DistributionWindowPayload prepared(CoreSession& session, const DistributionWindowRequest& r) {
    auto result = prepare_distribution_window_payload(session, r);
    EXPECT_TRUE(result) << (result ? "" : result.error().front().message);
    return result ? *result : DistributionWindowPayload{};
}

TEST(DistributionWindowRequestContract, DecodesTextAndValueForms) {
    // Ends in a comma, so each case adds its remaining fields and the closing brace. It leaves out
    // resolutionMode, the field the "missing field" case is about.
    const std::string head = R"({"contractName":"TillerwiseDistributionWindowRequest","contractVersion":3,"metricKey":"sog",)";
    auto r = json::decode_text<DistributionWindowRequest>(head + R"("resolutionMode":"auto"})");
    ASSERT_TRUE(r) << r.error().text();
    // Comparing whole requests shows that each field left out of the text takes the same default
    // as in the struct.
    EXPECT_EQ(*r, distribution_request("sog"));
    // Decoding checks form, not ranges: the first case has its crop bounds reversed, 55 grid
    // points and an unknown key, and is still "ok". In the array form the length in the error is
    // the index of the first required element that is absent: 2 is the metric key and 8 the
    // resolution mode. Elements 3 to 7 may be absent, and so may those after the ninth.
    EXPECT_EQ(r->manual_grid_points, 200u);
    EXPECT_EQ(r->crop_high_pct, 99.0);
    testing::expect_value_outcomes<DistributionWindowRequest>({
        {head + R"("resolutionMode":{"manual":null},"metricKeys":[1],"cropLowPct":50,"cropHighPct":10,"manualGridPoints":55})", "ok"},
        {head + R"("resolutionMode":"Manual"})", "unknown variant `Manual`, expected `auto` or `manual`"},
        {head + R"("resolutionMode":"auto","seriesMode":"fleet"})",
         "unknown variant `fleet`, expected `byBoat` or `fleetCombined`"},
        {head + R"("resolutionMode":"auto","manualGridPoints":200.0})",
         "invalid type: floating point `200.0`, expected usize"},
        {head + R"("resolutionMode":"auto","manualGridPoints":-10})", "invalid value: integer `-10`, expected usize"},
        {head + R"("layoutMode":"portStarboard"})", "missing field `resolutionMode`"},
        {R"(["TillerwiseDistributionWindowRequest",3])", "invalid length 2, expected struct DistributionWindowRequest with 13 elements"},
        {R"(["TillerwiseDistributionWindowRequest",3,"sog","standard"])",
         "invalid length 8, expected struct DistributionWindowRequest with 13 elements"},
        {R"(["TillerwiseDistributionWindowRequest",3,"sog","standard","byBoat",1,99,1,"manual"])", "ok"},
    });
    const std::string text_head = head;
    // Column 110 is the n of null: head takes 92 characters, and the quoted key with its colon 17
    // more. A change to head moves this column and the one in the next check.
    EXPECT_EQ(testing::text_outcome<DistributionWindowRequest>(text_head + R"("resolutionMode":null})"),
              "expected value at line 1 column 110");
    // Column 150 is the closing quote of the second seriesMode key, so the duplicate is reported
    // before its value is read.
    EXPECT_EQ(testing::text_outcome<DistributionWindowRequest>(
                  text_head + R"("resolutionMode":"auto","seriesMode":"byBoat","seriesMode":"byBoat"})"),
              "duplicate field `seriesMode` at line 1 column 150");
}

TEST(DistributionWindowRequestValidation, ChecksInOrder) {
    // Breaks every checked field at once, to show that validation collects all the problems in a
    // fixed order and doesn't stop at the first. The blank key counts as no key, and equal crop
    // bounds are refused because low must lie below high.
    DistributionWindowRequest bad = distribution_request(" ");
    bad.contract_name = "Other";
    bad.contract_version = 2;
    bad.layout_mode = DistributionLayoutMode::port_starboard;
    // Naming a log with the normal role is itself what the fleet role check refuses.
    bad.fleet_role_scope.assignments = {{"a", FleetRole::normal}};
    bad.speed_unit = "mph";
    // The capital letter alone makes this invalid, while the table below accepts " magnetic " with
    // spaces around it.
    bad.bearing_reference = "True";
    bad.crop_low_pct = 50;
    bad.crop_high_pct = 50;
    bad.bandwidth_multiplier = 10;
    bad.manual_grid_points = 55;
    std::vector<std::string> codes;
    for (const auto& d : validate_distribution_window_request(bad).diagnostics) codes.push_back(d.code);
    EXPECT_EQ(codes, (std::vector<std::string>{
                         "distribution_window_request_contract_name", "distribution_window_request_contract_version",
                         "distribution_window_fleet_role_scope", "distribution_window_speed_unit",
                         "distribution_window_bearing_reference", "distribution_window_metric_key",
                         "distribution_window_crop", "distribution_window_bandwidth", "distribution_window_grid_points"}));
    // Index 8 is the last of the nine diagnostics; 55 is within 50 to 500 but isn't a multiple of
    // 10.
    EXPECT_EQ(validate_distribution_window_request(bad).diagnostics[8].message,
              "Distribution manualGridPoints must be a multiple of 10 between 50 and 500");

    struct Case {
        // A plain function pointer is enough, as the lambdas capture nothing.
        void (*edit)(DistributionWindowRequest&);
        bool refused;
    };
    // The rows sit on and just past the limits. Version 2 passes by itself but not with the fleet
    // series. Crop bounds of 0 and 100 are allowed and 100.5 isn't; a bandwidth multiplier of 0.2
    // passes and 0.19 fails; 500 grid points pass and 510 fail. NaN must be refused although it
    // compares false with every number, so a check written only as "below 0 or above 100" would
    // let it through.
    const Case cases[] = {
        {[](DistributionWindowRequest& r) { r.contract_version = 2; }, false},
        {[](DistributionWindowRequest& r) { r.contract_version = 2, r.series_mode = DistributionSeriesMode::fleet_combined; }, true},
        {[](DistributionWindowRequest& r) { r.crop_low_pct = 0, r.crop_high_pct = 100; }, false},
        {[](DistributionWindowRequest& r) { r.crop_high_pct = 100.5; }, true},
        {[](DistributionWindowRequest& r) { r.crop_low_pct = std::nan(""); }, true},
        {[](DistributionWindowRequest& r) { r.bandwidth_multiplier = 0.2; }, false},
        {[](DistributionWindowRequest& r) { r.bandwidth_multiplier = 0.19; }, true},
        {[](DistributionWindowRequest& r) { r.manual_grid_points = 510; }, true},
        {[](DistributionWindowRequest& r) { r.manual_grid_points = 500; }, false},
        {[](DistributionWindowRequest& r) { r.bearing_reference = " magnetic "; }, false},
        {[](DistributionWindowRequest& r) { r.speed_unit = "KM/H"; }, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Each row edits a fresh valid request, so its single edit decides the outcome.
        DistributionWindowRequest r = distribution_request("sog");
        cases[i].edit(r);
        EXPECT_EQ(!validate_distribution_window_request(r).diagnostics.empty(), cases[i].refused) << i;
    }
}

TEST(DistributionWindow, GridPointsByResolution) {
    using M = DistributionResolutionMode;
    // A last argument ten times the one before it gives 90 points. A ratio of 2 yields 50 and a
    // ratio of 3600 yields 500, which are also the ends of the range allowed for a manual count.
    // With no bandwidth the result is 200, and manual mode returns its own 70 whatever the ratio.
    EXPECT_EQ(distribution_grid_points(M::automatic, 200, 2.0, 20.0), 90u);
    EXPECT_EQ(distribution_grid_points(M::automatic, 200, 0.5, 1.0), 50u);
    EXPECT_EQ(distribution_grid_points(M::automatic, 200, 0.1, 360.0), 500u);
    EXPECT_EQ(distribution_grid_points(M::automatic, 200, std::nullopt, 1.0), 200u);
    EXPECT_EQ(distribution_grid_points(M::manual, 70, 0.1, 360.0), 70u);
}

// density(x) = Σ exp(−½((x − s) / h)²) / (h n √(2π)), the ±360 images added for circles.
double direct_density(const std::vector<double>& samples, double x, double h, bool circular) {
    // A plain double loop over samples and images, slow but easy to check, serves as the reference
    // for the density code.
    double sum = 0;
    for (double s : samples) {
        // The images let a sample reach across the 0/360 seam: for a sample at 359 and x = 1, the
        // image at -1 is 2 degrees away rather than 358.
        for (double shift : circular ? std::vector<double>{0, -360, 360} : std::vector<double>{0}) {
            const double z = (x - (s + shift)) / h;
            // Divides by the number of samples, not of images, so the density still integrates to
            // about 1 over one turn.
            sum += std::exp(-0.5 * z * z) / (h * static_cast<double>(samples.size()) * std::sqrt(2 * std::numbers::pi));
        }
    }
    return sum;
}

TEST(DistributionWindow, DensityEqualsTheDirectSum) {
    // The repeated 1 and 2.5 make runs longer than one, and 40 stands far from the rest. The grid
    // below goes from -5 to 45 in steps of 0.5, so 7.25 falls midway between two grid points.
    std::vector<double> samples = {1, 1, 1, 2, 2.5, 2.5, 3, 7, 7.25, 40};
    std::vector<double> grid;
    for (int i = 0; i < 101; ++i) grid.push_back(-5 + 0.5 * i);
    for (const bool circular : {false, true}) {
        // The smallest bandwidth is a tenth of the grid step, so most grid points see almost
        // nothing; the largest makes the samples blur into each other.
        for (const double h : {0.05, 0.8, 12.0}) {
            const DistributionSampleRuns runs = distribution_sample_runs(samples);
            const GridDensity d = gaussian_density_on_grid(DistributionRunsView(runs), grid, circular, h);
            // Best and peak are taken from the computed values rather than the reference, which
            // allows exact comparison below. The strict comparison keeps the first grid value when
            // several share the maximum.
            double best = 0, peak = grid[0];
            for (std::size_t g = 0; g < grid.size(); ++g) {
                const double expected = direct_density(samples, grid[g], h, circular);
                // The absolute term is for the far tails, where the relative one leaves no room.
                // With bandwidth 0.05 at grid value 4.5, the nearest sample, 3, is 30 bandwidths
                // away and the density is of the order of exp(-450).
                ASSERT_NEAR(d.values[g], expected, 1e-6 * expected + 1e-38) << g << " " << h;
                if (d.values[g] > best) best = d.values[g], peak = grid[g];
            }
            EXPECT_EQ(d.maximum, best);
            EXPECT_EQ(d.peak, peak);
        }
    }
    // With no samples the density must be zero throughout and the peak the first grid value, not a
    // division by zero; the checks are at the end of the test.
    const GridDensity none = gaussian_density_on_grid(DistributionRunsView(), grid, false, 1);
    // The runs of the samples, and a view of those within [2, 7.25].
    const DistributionSampleRuns runs = distribution_sample_runs(samples);
    EXPECT_EQ(runs.values, (std::vector<double>{1, 2, 2.5, 3, 7, 7.25, 40}));
    // Ends are running totals: three 1s end at 3, the single 2 at 4, the two 2.5s at 6. The last
    // end is the sample count, and a run's length is its end less the one before.
    EXPECT_EQ(runs.ends, (std::vector<uint64_t>{3, 4, 6, 7, 8, 9, 10}));
    // Both bounds are inclusive, so 2 and 7.25 stay in the view.
    const DistributionRunsView middle = DistributionRunsView(runs).within(2, 7.25);
    EXPECT_EQ(middle.count(), 6u);
    // Counts are relative to the view: its first run is the value 2, which ends at 4 in the full
    // runs, after the three 1s left out.
    EXPECT_EQ(middle.run_count(0), 1u);
    std::vector<double> read;
    // Sample indices also start at the view's beginning and step through repeats, so 2.5 is read
    // twice.
    for (uint64_t i = 0; i < middle.count(); ++i) read.push_back(middle.sample(i));
    EXPECT_EQ(read, (std::vector<double>{2, 2.5, 2.5, 3, 7, 7.25}));
    EXPECT_EQ(none.maximum, 0);
    EXPECT_EQ(none.peak, -5);
    EXPECT_EQ(std::count(none.values.begin(), none.values.end(), 0.0f), 101);
}

TEST(DistributionWindow, CropWindowAndDomain) {
    // The values are 1 to 100 and the default crop is 1 to 99 percent. Percentiles interpolate
    // between sorted samples: position 0.01 * 99 = 0.99 gives 1.99, and 0.99 * 99 = 98.01 gives
    // 99.01.
    CoreSession session = testing::restore(chart_snapshot({chart_log("a", times(100), {{"sog", iota_values(100, 1)}})}));
    DistributionWindowPayload p = prepared(session, distribution_request("sog"));
    ASSERT_TRUE(p.domain_minimum && p.domain_maximum);
    EXPECT_NEAR(*p.domain_minimum, 1.99, 1e-12);
    EXPECT_NEAR(*p.domain_maximum, 99.01, 1e-12);
    ASSERT_EQ(p.series.size(), 1u);
    EXPECT_EQ(p.series[0].sample_count, 100u);
    // The values 2 to 99 lie inside the window. The minimum, maximum and median below still cover
    // all 100 samples, cropped or not.
    EXPECT_EQ(p.series[0].cropped_sample_count, 98u);
    EXPECT_EQ(p.series[0].minimum, 1);
    EXPECT_EQ(p.series[0].maximum, 100);
    EXPECT_EQ(p.series[0].median, 50.5);
    EXPECT_EQ(p.series[0].tack, "both");
    EXPECT_EQ(p.series[0].density_values.size(), p.grid_points);
    // Exact equality: the grid must begin and end on the domain itself, without rounding drift in
    // the last step.
    EXPECT_EQ(p.grid_values.front(), *p.domain_minimum);
    EXPECT_EQ(p.grid_values.back(), *p.domain_maximum);
    EXPECT_EQ(p.empty_reason, "");
    // At 0 and 100 percent the window ends on the smallest and largest samples, and both must
    // still count.
    DistributionWindowRequest all = distribution_request("sog");
    all.crop_low_pct = 0;
    all.crop_high_pct = 100;
    EXPECT_EQ(prepared(session, all).series[0].cropped_sample_count, 100u);

    struct Flat {
        double value, lo, hi;
    };
    // Equal samples would leave a domain of no width. For 10 it is widened by 0.1, a hundredth of
    // the value, on each side; for 0 that would still be nothing, so 0.5 is used.
    for (const Flat f : {Flat{10, 9.9, 10.1}, Flat{0, -0.5, 0.5}}) {
        CoreSession flat = testing::restore(chart_snapshot({chart_log("a", times(5), {{"sog", std::vector<double>(5, f.value)}})}));
        const DistributionWindowPayload q = prepared(flat, distribution_request("sog"));
        ASSERT_TRUE(q.domain_minimum);
        EXPECT_NEAR(*q.domain_minimum, f.lo, 1e-12);
        EXPECT_NEAR(*q.domain_maximum, f.hi, 1e-12);
        // A single value's bandwidth: max(span / 1000, span / 80).
        EXPECT_NEAR(q.series[0].bandwidth, (f.hi - f.lo) / 80, 1e-12);
    }

    // Headings 350 and 10: unwrapped from 350, the domain one turn from there.
    CoreSession headings = testing::restore(chart_snapshot({chart_log("a", times(2), {{"cog", {350, 10}}})}));
    // The full crop keeps the window from cutting into the two samples, so the domain ends come
    // from the unwrapping alone.
    DistributionWindowRequest whole = distribution_request("cog");
    whole.crop_low_pct = 0;
    whole.crop_high_pct = 100;
    const DistributionWindowPayload h = prepared(headings, whole);
    EXPECT_TRUE(h.metric.is_bearing);
    EXPECT_EQ(h.metric.circular_origin_deg, std::optional<double>(350));
    EXPECT_EQ(h.domain_minimum, std::optional<double>(350));
    EXPECT_EQ(h.domain_maximum, std::optional<double>(710));
    ASSERT_EQ(h.series.size(), 1u);
    EXPECT_EQ(h.series[0].minimum, 350);
    // Values stay unwrapped in the payload: 10 lies 20 degrees past the origin at 350 and is
    // reported as 370, so the maximum may exceed 360.
    EXPECT_EQ(h.series[0].maximum, 370);
}

// Log a gives nine samples, as one of its ten values is missing, and log b ten, the values 2 to
// 11. The counts and medians in the tests below depend on these numbers. The raw JSON passed for a
// sets its boat number, which the series must carry.
CoreSession tack_session() {
    // Log a: port rows 0-5 (values 1-6), starboard rows 6-9 (values 50-53), with a missing
    // value; log b: no starboard column.
    std::vector<double> side = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
    std::vector<double> values = {1, 2, 3, 4, 5, 6, 50, 51, kNoValue, 53};
    return testing::restore(chart_snapshot({
        chart_log("a", times(10), {{"sog", values}, {"starboard", side}}, R"(,"boatNumber":7)"),
        chart_log("b", times(10), {{"sog", iota_values(10, 2)}}),
    }));
}

TEST(DistributionWindow, TackSidesAndTheFleetSeries) {
    CoreSession session = tack_session();
    DistributionWindowRequest r = distribution_request("sog");
    r.layout_mode = DistributionLayoutMode::port_starboard;
    r.crop_low_pct = 0;
    // Cropping at the median puts the upper end at 6 or less, far below the starboard values,
    // which start at 50.
    r.crop_high_pct = 50;
    const DistributionWindowPayload p = prepared(session, r);
    // Log b's rows lie on no side.
    EXPECT_EQ(p.classified_sample_count, 9u);
    // The ten unclassified samples are b's. They still count as selected, so 9 + 10 = 19, but they
    // yield no series: the two series are both a's, port first.
    EXPECT_EQ(p.unclassified_sample_count, 10u);
    EXPECT_EQ(p.selected_sample_count, 19u);
    ASSERT_EQ(p.series.size(), 2u);
    EXPECT_EQ(p.series[0].tack, "port");
    EXPECT_EQ(p.series[0].boat_number, std::optional<int32_t>(7));
    EXPECT_EQ(p.series[1].tack, "starboard");
    // The starboard values all lie above the crop window: kept, flat at zero, peak at the start.
    EXPECT_EQ(p.series[1].sample_count, 3u);
    EXPECT_EQ(p.series[1].cropped_sample_count, 0u);
    EXPECT_EQ(p.series[1].maximum_density, 0);
    EXPECT_EQ(p.series[1].peak_value, p.grid_values.front());
    EXPECT_EQ(std::count(p.series[1].density_values.begin(), p.series[1].density_values.end(), 0.0f),
              static_cast<std::ptrdiff_t>(p.grid_points));

    // The standard layout leaves such a series out.
    DistributionWindowRequest standard = r;
    standard.layout_mode = DistributionLayoutMode::standard;
    // With the 19 samples of both logs pooled, the window runs from position 10.8 to 14.4 in
    // sorted order, about 6.8 to 10.4. Log a jumps from 6 to 50 and has nothing there, while b has
    // 7 to 10.
    standard.crop_low_pct = 60;
    standard.crop_high_pct = 80;
    const DistributionWindowPayload s = prepared(session, standard);
    ASSERT_EQ(s.series.size(), 1u);
    EXPECT_EQ(s.series[0].log_id, "b");

    // Copied from r, so the crop of 0 to 50 percent still applies; the sample count and median
    // below ignore it.
    DistributionWindowRequest fleet = r;
    fleet.series_mode = DistributionSeriesMode::fleet_combined;
    fleet.layout_mode = DistributionLayoutMode::standard;
    const DistributionWindowPayload f = prepared(session, fleet);
    ASSERT_EQ(f.series.size(), 1u);
    // The combined series belongs to no log: it has a fixed id and title and no boat number, but
    // it borrows the handle of the first log.
    EXPECT_EQ(f.series[0].log_id, "__fleet__");
    EXPECT_EQ(f.series[0].title, "Fleet combined");
    EXPECT_EQ(f.series[0].team_name, "Fleet combined");
    EXPECT_FALSE(f.series[0].boat_number);
    EXPECT_EQ(f.series[0].log_handle, *session.handle_for_log_id("a"));
    EXPECT_EQ(f.series[0].sample_count, 19u);
    // The tenth of the 19 pooled values in order: 1, 2, 2, 3, 3, 4, 4, 5, 5, 6.
    EXPECT_EQ(f.series[0].median, 6);
    const std::string text = json::encode_text(f);
    // rfind with position 0 tests for a prefix, so this fixes the order of the leading fields. In
    // the standard layout the sides aren't asked for, and all 19 samples count as classified.
    EXPECT_EQ(text.rfind(R"({"layoutMode":"standard","seriesMode":"fleetCombined","classifiedSampleCount":19,)"
                         R"("unclassifiedSampleCount":0,"contractName":"TillerwiseDistributionWindowPayload",)", 0),
              0u)
        << text;
}

TEST(DistributionWindow, EmptyReasonsAndCounts) {
    // Holds its session by value. The cases are pushed as temporaries, which can be moved in,
    // while an initializer list would have to copy them.
    struct Case {
        CoreSession session;
        DistributionWindowRequest request;
        std::string reason;
    };
    DistributionWindowRequest hidden = distribution_request("sog");
    hidden.fleet_role_scope.assignments = {{"a", FleetRole::hidden}, {"b", FleetRole::hidden}};
    DistributionWindowRequest sides = distribution_request("sog");
    sides.layout_mode = DistributionLayoutMode::port_starboard;
    std::vector<Case> cases;
    cases.push_back({testing::restore(chart_snapshot({})), distribution_request("sog"), "no_open_logs"});
    cases.push_back({tack_session(), hidden, "no_visible_logs"});
    // Neither log has this metric, unlike the next case, where the column exists but each value in
    // it is missing. The two give different reasons.
    cases.push_back({tack_session(), distribution_request("tws_kn"), "value_unavailable"});
    cases.push_back({testing::restore(chart_snapshot({chart_log("a", times(2), {{"sog", {kNoValue, kNoValue}}})})),
                     distribution_request("sog"), "no_selected_samples"});
    // The samples are there, but without a starboard column none can be given a side.
    cases.push_back({testing::restore(chart_snapshot({chart_log("b", times(3), {{"sog", {1, 2, 3}}})})), sides,
                     "tack_unavailable"});
    for (Case& c : cases) {
        const DistributionWindowPayload p = prepared(c.session, c.request);
        EXPECT_EQ(p.empty_reason, c.reason);
        EXPECT_TRUE(p.series.empty()) << c.reason;
        EXPECT_FALSE(p.domain_minimum) << c.reason;
        // The grid size is reported even though there is no domain to lay a grid over.
        EXPECT_EQ(p.grid_points, 200u);
        // Open logs include hidden ones; visible_log_count, checked below, leaves them out.
        EXPECT_EQ(p.open_log_count, c.session.logs().size());
    }
    // Reuses the cases by index, so the order in which they were pushed matters here and in the
    // last check.
    const DistributionWindowPayload unavailable = prepared(cases[2].session, cases[2].request);
    EXPECT_EQ(unavailable.visible_log_count, 2u);
    EXPECT_EQ(unavailable.unavailable_metric_log_count, 2u);
    // The list holds the requested tws_kn even though neither log supplies it.
    EXPECT_EQ(unavailable.available_metric_keys, (std::vector<std::string>{"sog", "starboard", "tws_kn"}));
    EXPECT_EQ(prepared(cases[1].session, cases[1].request).visible_log_count, 0u);
}

// The counter rises when a preparation is built and stays when the cached one serves, so each step
// below changes one part of the request or session and compares the count.
TEST(DistributionWindow, PreparationIsReusedUntilItsKeyChanges) {
    CoreSession session = tack_session();
    DistributionWindowRequest r = distribution_request("sog");
    EXPECT_EQ(distribution_preparation_count(session), 0u);
    const DistributionWindowPayload first = prepared(session, r);
    EXPECT_EQ(distribution_preparation_count(session), 1u);
    EXPECT_EQ(prepared(session, r), first);
    // Crop, bandwidth, grid, series mode and display unit reuse it.
    DistributionWindowRequest other = r;
    other.crop_low_pct = 10;
    other.bandwidth_multiplier = 2;
    other.resolution_mode = DistributionResolutionMode::manual;
    other.series_mode = DistributionSeriesMode::fleet_combined;
    other.speed_unit = "kmh";
    const DistributionWindowPayload reused = prepared(session, other);
    EXPECT_EQ(distribution_preparation_count(session), 1u);
    // The speed unit is applied to the prepared samples afterwards: the largest, 53 kn, becomes 53
    // * 1.852 = 98.156 km/h with no new preparation.
    EXPECT_NEAR(reused.series[0].maximum, 53 * 1.852, 1e-9);
    EXPECT_EQ(reused.metric.units, "km/h");
    // Manual mode was chosen without a count, so the default 200 applies.
    EXPECT_EQ(reused.grid_points, 200u);
    // Another layout, key, visible set or revision makes a new one.
    DistributionWindowRequest layout = r;
    layout.layout_mode = DistributionLayoutMode::port_starboard;
    prepared(session, layout);
    EXPECT_EQ(distribution_preparation_count(session), 2u);
    // Going back to the first request prepares again, as the session keeps just the latest
    // preparation and the port and starboard one has replaced it.
    prepared(session, r);
    EXPECT_EQ(distribution_preparation_count(session), 3u);
    DistributionWindowRequest hide = r;
    hide.fleet_role_scope.assignments = {{"b", FleetRole::hidden}};
    EXPECT_EQ(prepared(session, hide).visible_log_count, 1u);
    EXPECT_EQ(distribution_preparation_count(session), 4u);
    DistributionWindowRequest watch = hide;
    // Log b is visible again, now as a watched log, so the preparation made while it was hidden
    // can't serve.
    watch.fleet_role_scope.assignments = {{"b", FleetRole::watch}};
    watch.fleet_role_scope.watch_order = {"b"};
    const DistributionWindowPayload watched = prepared(session, watch);
    EXPECT_EQ(distribution_preparation_count(session), 5u);
    EXPECT_EQ(watched.series[1].fleet_role, FleetRole::watch);
    // Log b comes first in watch_order and gets order 1.
    EXPECT_EQ(watched.series[1].fleet_role_order, 1u);
    // The same request again leaves the count at 5, so the rise to 6 below comes from the revision
    // alone.
    prepared(session, watch);
    EXPECT_EQ(distribution_preparation_count(session), 5u);
    // The samples are unchanged; the new revision number is enough to drop the cached preparation.
    session.revisions_mut().selection_revision += 1;
    prepared(session, watch);
    EXPECT_EQ(distribution_preparation_count(session), 6u);
}

}  // namespace
}  // namespace tillerwise::core::session
