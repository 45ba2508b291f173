// Metric display values: speed units, metric variants, selection checks and bearing
// conversion for display; with the bearing lookups and the km/h key test they use.

#include "model/core_session.hpp"
#include "model/graph_window.hpp"
#include "model/metric_display.hpp"
#include "model/table_window.hpp"
#include "portable_state_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace tillerwise::core::session {

using namespace diagnostics;
using namespace model;

namespace {

using portable_state::TypedBuffer;
using portable_state::ValueDefinition;

// Marks a cell without a reading in the columns below, and a missing input value.
const double kDisplayNan = std::numeric_limits<double>::quiet_NaN();

// Both counts are taken from the values, so they cannot disagree with the buffer.
ResidentMetricColumn column(SourceKind kind, std::string key, std::vector<double> values) {
    ResidentMetricColumn c;
    c.key = std::move(key);
    c.source_kind = kind;
    c.row_count = values.size();
    c.sample_count = values.size();
    c.values = std::make_shared<const TypedBuffer>(TypedBuffer::of(values));
    return c;
}

// Four rows; "heading" is magnetic with the declination in "decl", "cog" true, "twd_mag" has
// no declination column; "heel" has a windward variant.
ResidentLeanLog display_log(const std::string& metadata_members) {
    ResidentLeanLog log;
    // The extra members are raw JSON text put in among the other metadata members, so a non-empty
    // argument starts with its own comma, as kBearingSources does.
    log.metadata = testing::metadata_for("log-a", metadata_members);
    log.log_id = "log-a";
    log.length = 4;
    log.columns.push_back(column(SourceKind::core, "ts", {1000, 2000, 3000, 4000}));
    log.columns.push_back(column(SourceKind::core, "lat", {kDisplayNan, 52.1, 52.2, 52.3}));
    log.columns.push_back(column(SourceKind::core, "lon", {4.1, 4.2, 4.3, 4.4}));
    log.columns.push_back(column(SourceKind::value, "heading", {350, 355, 0, 5}));
    // The first two rows have no declination, so the row range passed by a test decides whether
    // one is found: rows 0 to 1 give none, while rows 0 to 3 give 15.
    log.columns.push_back(column(SourceKind::value, "decl", {kDisplayNan, kDisplayNan, 15, 16}));
    log.columns.push_back(column(SourceKind::value, "twd_mag", {200, 200, 200, 200}));
    log.columns.push_back(column(SourceKind::value, "heel", {10, 12, 14, 16}));
    log.columns.push_back(column(SourceKind::value, "heel_windward", {-10, 12, -14, 16}));
    // Must follow the last push_back, so that the index covers all the columns.
    log.rebuild_metric_index();
    return log;
}

const std::string kBearingSources =
    R"(,"bearingSourceMetadata":{"contractName":"TillerwiseBearingSourceMetadata","contractVersion":1,)"
    R"("values":[{"key":"cog","reference":"true"},{"key":"heading","reference":"magnetic","declinationKey":"decl"}]})";

// The key is a fixed "m" that names no column of display_log. The metric under test is passed to
// the display functions as a separate argument.
ValueDefinition definition(std::string units, bool circular, std::string point_mode = "normal") {
    ValueDefinition d;
    d.key = "m";
    d.units = std::move(units);
    d.is_360_degrees = circular;
    d.point_mode = std::move(point_mode);
    return d;
}

TEST(MetricDisplayTest, SpeedUnits) {
    struct Alias {
        std::string_view text;
        std::optional<SpeedUnit> unit;
    };
    // Aliases match without regard to case or surrounding blanks. An unknown unit and an empty
    // text both give no unit, not a default.
    const Alias aliases[] = {{" Knots ", SpeedUnit::kn}, {"KPH", SpeedUnit::kmh}, {"m/s", SpeedUnit::ms},
                             {"kts", SpeedUnit::kn},     {"mph", std::nullopt},   {"", std::nullopt}};
    for (const Alias& a : aliases) EXPECT_EQ(parse_speed_unit_alias(a.text), a.unit) << a.text;

    struct Factor {
        std::string_view label, requested;
        std::optional<double> factor;
    };
    // The factor goes from the label's unit to knots and from there to the requested unit: m/s to
    // km/h is 1.9438 * 1.852, about 3.6. The doubles are compared exactly, so a differently
    // rounded constant would fail. An unknown label gives no factor even when the request is
    // valid.
    const Factor factors[] = {
        {"m/s", "kmh", 1.9438461717893492 * 1.852},
        {"km/h", "kn", 0.5399568034557235},
        {" KTS ", "ms", 0.514444},
        {"m-s", "furlongs", 1.9438461717893492},  // an unknown request counts as knots
        {"deg", "kmh", std::nullopt},
        {"", "kn", std::nullopt},
    };
    for (const Factor& f : factors) EXPECT_EQ(speed_display_factor(f.label, f.requested), f.factor) << f.label;

    // The km/h part counts when it follows another part of the key, even with "_1_avg" after it.
    // At the start of the key, as in "kmh_max", it does not count.
    for (std::string_view key : {"sog_kmh", "speed_km_h", "Speed_KM_H_1_avg", " boat_kmh "}) {
        EXPECT_TRUE(is_kmh_speed_key(key)) << key;
    }
    for (std::string_view key : {"km_h_speed", "sog", "kmh_max"}) EXPECT_FALSE(is_kmh_speed_key(key)) << key;
}

TEST(MetricDisplayTest, SpeedsAreScaledUnlessStoredInKmh) {
    const ResidentLeanLog log = display_log("");
    SessionDiagnostics sink;
    const std::vector<RowRange> rows = {{0, 4}};
    // 10 knots times 1.852 is 18.52.
    EXPECT_EQ(display_value_at_row(log, "sog", definition("kn", false), "kmh", "true", 10.0, rows, sink), 18.52);
    // A km/h key keeps its stored value even when knots are requested; with the km/h to knots
    // factor the result would be about 5.4.
    EXPECT_EQ(display_value_at_row(log, "sog_kmh", definition("km/h", false), "kn", "true", 10.0, rows, sink), 10.0);
    // A unit that is not a speed has no factor, so the value passes through unchanged, sign
    // included.
    EXPECT_EQ(display_value_at_row(log, "heel", definition("deg", false), "ms", "true", -3.0, rows, sink), -3.0);
    // A NaN input yields no value and, as the check of the sink below shows, no diagnostic either.
    EXPECT_EQ(display_value_at_row(log, "sog", definition("kn", false), "kn", "true", kDisplayNan, rows, sink), std::nullopt);
    EXPECT_TRUE(sink.empty());
}

TEST(MetricDisplayTest, MetricVariants) {
    const ResidentLeanLog log = display_log("");
    // "WWLW" selects the same column as "windward", and blanks around the mode are ignored.
    EXPECT_EQ(resolve_metric_variant_column(log, "heel", " WWLW "), "heel_windward");
    EXPECT_EQ(resolve_metric_variant_column(log, "heel", "windward"), "heel_windward");
    EXPECT_EQ(resolve_metric_variant_column(log, "heel", "legwise"), "heel");  // no heel_legwise column
    // There is no heading_windward column, so the base key comes back. A caller always gets a key
    // here, never an empty result.
    EXPECT_EQ(resolve_metric_variant_column(log, "heading", "windward"), "heading");
    EXPECT_EQ(resolve_metric_variant_column(log, "heel", "normal"), "heel");
}

TEST(MetricDisplayTest, SelectionLogChecks) {
    auto session = CoreSession::from_snapshot(testing::generated_snapshot({"a", "b"}, testing::LogShape{6, 1, false, ""}));
    ASSERT_TRUE(session);
    // The entries mix the failures: an unknown log with an empty span, a known log with one good
    // and one reversed span, and a log with nothing wrong. The blanks in " a " test that ids are
    // trimmed for the lookup.
    const std::vector<SelectionLogEntry> entries = {
        {"abc", {{5, 5}}},
        {" a ", {{0, 3}, {4, 2}}},
        {"b", {{0, 6}}},
    };
    const SessionDiagnostics d = validate_selection_logs(*session, entries, "table_window", "Table");
    // Stops the test here if the count is off, since the lines below index the list.
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0], SessionDiagnostic::error("table_window_selection_log", "Unknown Table selection log abc", "abc"));
    // An unknown log does not end the checks of its entry: its span 5 to 5 is reported as well,
    // right after the id.
    EXPECT_EQ(d[1], SessionDiagnostic::error("table_window_selection_span",
                                             "Table selection spans must have a positive row range", "abc"));
    // " a " was found as log a, yet the diagnostic carries the id as the caller wrote it. Only the
    // span 4 to 2 is reported, not the good one before it.
    EXPECT_EQ(d[2], SessionDiagnostic::error("table_window_selection_span",
                                             "Table selection spans must have a positive row range", " a "));
    // The code prefix and the label in the message come from the arguments, so different windows
    // can share the check.
    EXPECT_EQ(validate_selection_logs(*session, entries, "segments_window", "Segments")[0].message,
              "Unknown Segments selection log abc");
}

TEST(MetricDisplayTest, BearingsInTheRequestedReference) {
    const ResidentLeanLog log = display_log(kBearingSources);
    const ValueDefinition bearing = definition("deg", true);
    SessionDiagnostics sink;
    // Over all rows the declination is 15, so a magnetic 350 becomes 365 and wraps to 5 as a true
    // bearing.
    const std::vector<RowRange> all = {{0, 4}};

    // Magnetic heading with the first finite declination of the rows (15 at row 2).
    EXPECT_EQ(display_value_at_row(log, "heading", bearing, "kn", "true", 350.0, all, sink), 5.0);
    // Source and target agree, so no declination is added, but the value is still brought into one
    // turn: 370 becomes 10.
    EXPECT_EQ(display_value_at_row(log, "heading", bearing, "kn", "magnetic", 370.0, all, sink), 10.0);
    // True course shown as true needs no declination.
    EXPECT_EQ(display_value_at_row(log, "cog", bearing, "kn", "true", -10.0, all, sink), 350.0);
    EXPECT_TRUE(sink.empty());

    // No declination over these rows: no value and a warning per attempt.
    const std::vector<RowRange> early = {{0, 2}, {3, 3}};
    // Rows 0 and 1 have no declination, and the range 3 to 3 is empty, so the 16 stored at row 3
    // must not be picked up.
    EXPECT_EQ(display_value_at_row(log, "heading", bearing, "kn", "true", 350.0, early, sink), std::nullopt);
    // The same conversion in two steps: the context is prepared once without rows, and the rows
    // are given with the value. It must warn just as the single call does.
    const MetricDisplayContext context = prepare_metric_display_context(log, "heading", bearing, "kn", "true");
    EXPECT_EQ(display_metric_value(context, 10.0, early, sink), std::nullopt);
    // Unknown source reference (a key no list knows) and an invalid target.
    EXPECT_EQ(display_value_at_row(log, "heel", bearing, "kn", "true", 10.0, all, sink), std::nullopt);
    EXPECT_EQ(display_value_at_row(log, "cog", bearing, "kn", "grid", 10.0, all, sink), std::nullopt);
    // Four failed attempts leave four warnings; equal ones are not merged, as the comparison of
    // the first two shows.
    ASSERT_EQ(sink.size(), 4u);
    // The reason concerns the date and the WMM2025 magnetic model, not the empty cells of the decl
    // column.
    EXPECT_EQ(sink[0], SessionDiagnostic::warning("bearing_conversion_unavailable",
                                                  "log-a heading bearing conversion is unavailable "
                                                  "(date_outside_wmm2025)",
                                                  "log-a"));
    EXPECT_EQ(sink[1], sink[0]);
    EXPECT_EQ(sink[2].message, "log-a heel bearing conversion is unavailable (source_reference_unknown)");
    EXPECT_EQ(sink[3].message, "log-a cog bearing conversion is unavailable (target_reference_invalid)");

    // Without bearing source metadata the name decides: twd_mag is magnetic, without a
    // declination column.
    const ResidentLeanLog plain = display_log("");
    // Drops the four earlier warnings, so the count at the end belongs to the two calls below.
    sink.clear();
    // Magnetic shown as magnetic works without a declination. The true bearing after it needs one,
    // and that call alone warns.
    EXPECT_EQ(display_value_at_row(plain, "twd_mag", bearing, "kn", "magnetic", 200.0, all, sink), 200.0);
    EXPECT_EQ(display_value_at_row(plain, "twd_mag", bearing, "kn", "true", 200.0, all, sink), std::nullopt);
    EXPECT_EQ(sink.size(), 1u);
}

TEST(MetricDisplayTest, BearingLookups) {
    struct Case {
        std::string_view key;
        std::optional<std::string_view> alternate;
        std::string_view reference;
    };
    // The key decides first, and the alternate counts only when the key says nothing: "twd" stays
    // true beside "hdg", while "mystery" takes magnetic from it. A qualifier in the name counts
    // too, so "Heading (True)" is true.
    const Case cases[] = {
        {"COG", std::nullopt, "true"},        {"mystery", "hdg", "magnetic"}, {"twa", "tws", "unknown"},
        {"Heading (True)", {}, "true"},       {"HDG", {}, "magnetic"},        {"twd", "hdg", "true"},
        {"", "Magnetic Heading", "magnetic"},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_bearing_metric(c.key, c.alternate), c.reference) << c.key;

    const ResidentLeanLog with_sources = display_log(kBearingSources);
    const auto heading = bearing_source_for_metric(with_sources, "Heading", std::nullopt);
    ASSERT_TRUE(heading);
    EXPECT_EQ(heading->declination_key, "decl");
    // heel_windward is not in the metadata, so the alternate name finds the entry, again without
    // regard to case.
    EXPECT_EQ(bearing_source_for_metric(with_sources, "heel_windward", "COG")->reference, "true");
    // With source metadata present, a metric it does not list has no source, although
    // classify_bearing_metric would know both of these names.
    EXPECT_FALSE(bearing_source_for_metric(with_sources, "twd", "hdg"));

    // Vakaros VKX logs carry no metadata: their heading is magnetic with declination_deg.
    const ResidentLeanLog vkx =
        display_log(R"(,"fileSource":" Vakaros VKX ","originalFileName":"Race 1.VKX")");
    const auto legacy = bearing_source_for_metric(vkx, "hdg", "Heading");
    ASSERT_TRUE(legacy);
    // The result names the column "heading" even though "hdg" was asked for. The source name is
    // trimmed and the .VKX ending matches in upper case.
    EXPECT_EQ(*legacy, (bearing_reference::BearingSourceValue{"heading", "magnetic", "declination_deg"}));
    // The file source alone is not enough; the original file name must have the VKX ending as
    // well.
    EXPECT_FALSE(bearing_source_for_metric(display_log(R"(,"fileSource":"Vakaros VKX","originalFileName":"a.csv")"),
                                           "heading", std::nullopt));
}

}  // namespace
}  // namespace tillerwise::core::session
