// The built-in target polars: catalog names, the choice of a log's polar, the CSV reader and
// the interpolated target speed. The built-in speeds are made up, so no test reads them.

#include "polar_target/polar_target.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tillerwise::core::polar_target {
namespace {

// Knots per km/h, 1 / 1.852. The table cells below are in km/h while the interpolated speed comes
// back in knots.
constexpr double kKmh = 0.5399568034557235;

// Checks the parsed names at fixed catalog positions, then reads each embedded table. Adding,
// removing or reordering entries shifts the count and the indexes used here.
TEST(PolarTargetTest, CatalogEntriesAndTheirTables) {
    const auto catalog = polar_target_catalog();
    ASSERT_EQ(catalog.size(), 40u);
    EXPECT_EQ(catalog.front().name, "2411 m10_APW_HSB2_LARW.kph.csv");
    EXPECT_EQ(catalog.back().name, "2608_m23_APW_LAB2_HSRW2_v2.kph.csv");
    EXPECT_EQ(catalog.back().version, 2u);
    EXPECT_EQ(catalog.back().date, 2608u);
    EXPECT_EQ(catalog.back().number, 23u);
    EXPECT_EQ(catalog[5].name, "2411 m1_LAW_LAB_LARW_archi.kph.csv");
    // The trailing "archi" is not a version mark, so the version stays 0.
    EXPECT_EQ(catalog[5].version, 0u);
    EXPECT_EQ(catalog[14].rudder, "LARW");  // "2505_m10_APW_HSB2_LARW_kph.csv"
    for (const PolarTargetCatalogEntry& e : catalog) {
        auto table = parse_polar_csv(e.content);
        ASSERT_TRUE(table) << e.name;
        EXPECT_GE(table->rows.size(), 36u) << e.name;
        EXPECT_LE(table->rows.size(), 46u) << e.name;
        EXPECT_GE(table->wind_speeds.size(), 13u) << e.name;
        EXPECT_LE(table->wind_speeds.size(), 20u) << e.name;
        EXPECT_EQ(table->rows.back().angle, 180.0) << e.name;
        // Each table has to hold at least one empty cell and one negative speed, which shows that
        // the reader keeps both instead of filling in or refusing them.
        bool empty = false, negative = false;
        for (const auto& row : table->rows) {
            for (const auto& cell : row.cells) {
                empty = empty || !cell;
                negative = negative || (cell && *cell < 0);
            }
        }
        EXPECT_TRUE(empty && negative) << e.name;
    }
}

TEST(PolarTargetTest, FileNamesAndNumbers) {
    // The digits are taken out of the text; no digits gives 0. The largest accepted value is
    // 2147483647, and one more gives 0 rather than wrapping.
    EXPECT_EQ(parse_digits_number("m10"), 10u);
    EXPECT_EQ(parse_digits_number("v2"), 2u);
    EXPECT_EQ(parse_digits_number("ab"), 0u);
    EXPECT_EQ(parse_digits_number("2147483647"), 2147483647u);
    EXPECT_EQ(parse_digits_number("2147483648"), 0u);
    EXPECT_EQ(normalize_config_token(" hsb-2 "), "HSB2");
    // An ideographic space and a double underscore both count as one separator, letter case is
    // ignored, and the version is found although another part follows it. The doubled .csv ending
    // does no harm.
    const auto e = parse_catalog_file_name("2608\u3000m23__apw_lab2_HSRW2_V7_x.kph.csv.csv", "x");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->date, 2608u);
    EXPECT_EQ(e->number, 23u);
    EXPECT_EQ(e->wing, "APW");
    EXPECT_EQ(e->version, 7u);
    // With no rudder part after wing and board, the name gives no entry.
    EXPECT_FALSE(parse_catalog_file_name("2411 m1_LAW_LAB.kph.csv", "x"));
}

// Fills just the polar number and equipment fields. The two id fields keep their defaults, and
// cases that need them set them afterwards.
log_metadata::LogMetadata sailgp(std::string number, std::string wing, std::string board, std::string rudder) {
    log_metadata::LogMetadata m;
    m.is_sail_gp_csv = true;
    m.sail_gp_polar_number = std::move(number);
    m.sail_gp_wing_type = std::move(wing);
    m.sail_gp_board_type = std::move(board);
    m.sail_gp_rudder_type = std::move(rudder);
    return m;
}

// An id naming a catalog entry wins first, then a polar number, then equipment alone; the user's
// chosen file and the catalog default come last and are the ones flagged as fallback.
TEST(PolarTargetTest, ResolutionRulesInOrder) {
    struct Case {
        log_metadata::LogMetadata metadata;
        std::optional<std::string> fallback;
        const char* name;  // empty: no target
        const char* source;
        bool fallback_used;
    };
    // The equipment matches a catalog entry and a fallback is given, yet the cleared flag alone
    // means no target.
    log_metadata::LogMetadata plain = sailgp("m10", "APW", "HSB2", "LARW");
    plain.is_sail_gp_csv = false;
    log_metadata::LogMetadata by_id = sailgp("", "", "", "");
    by_id.sail_gp_performance_polar_id = "2411 m1_LAW_LAB_LARW";
    log_metadata::LogMetadata by_config = sailgp("", "", "", "");
    // The id carries no date, so the entry for that configuration is picked by configuration
    // instead of by exact match.
    by_config.sail_gp_config_id = "m23_APW_LAB2_HSRW2";
    log_metadata::LogMetadata no_revision = sailgp("", "", "", "");
    no_revision.sail_gp_performance_polar_id = "2608_m23_APW_LAB2_HSRW2_v3.kph.csv";
    log_metadata::LogMetadata second_candidate = sailgp("", "", "", "");
    // The first id cannot be matched, so the config id is tried next. Its hyphen, slash, lower
    // case and .kn ending still read as 2411, m12, APW, LAB2, LARW.
    second_candidate.sail_gp_performance_polar_id = "unknown";
    second_candidate.sail_gp_config_id = " 2411-m12/apw_lab2_larw.kn ";
    // In the third case the number is found without its m, and the unknown wing XYZ drops the
    // search from number plus equipment to number alone. The chosen file has to match exactly:
    // with a leading space it is passed over and the catalog default is used.
    const Case cases[] = {
        {plain, std::string("2411 m3_APW_HSB_LARW.kph.csv"), "", "", false},
        {sailgp("m10", "apw", "hsb-2", "larw"), std::nullopt, "2508_m10_APW_HSB2_LARW.kph.csv", "polar_number_config", false},
        {sailgp("10", "XYZ", "HSB2", "LARW"), std::nullopt, "2508_m10_APW_HSB2_LARW.kph.csv", "polar_number_latest", false},
        {by_id, std::nullopt, "2411 m1_LAW_LAB_LARW_archi.kph.csv", "performance_polar_id_exact", false},
        {by_config, std::nullopt, "2608_m23_APW_LAB2_HSRW2_v2.kph.csv", "config_id_latest_config", false},
        {no_revision, std::nullopt, "2608_m23_APW_LAB2_HSRW2_v2.kph.csv", "performance_polar_id_latest_config", false},
        {second_candidate, std::nullopt, "2411 m12_APW_LAB2_LARW.kph.csv", "config_id_exact", false},
        {sailgp("", "law2", "LAB2", "hsrw2"), std::nullopt, "2511_m22_LAW2_LAB2_HSRW2.kph.csv", "equipment_config_latest", false},
        {sailgp("99", "", "", ""), std::string("2411 m3_APW_HSB_LARW.kph.csv"), "2411 m3_APW_HSB_LARW.kph.csv",
         "settings_selection_fallback", true},
        {sailgp("", "", "", ""), std::string(" 2411 m3_APW_HSB_LARW.kph.csv"), "2608_m23_APW_LAB2_HSRW2_v2.kph.csv",
         "catalog_default_fallback", true},
        {sailgp("", "", "", ""), std::string("  "), "2608_m23_APW_LAB2_HSRW2_v2.kph.csv", "catalog_default_fallback", true},
    };
    for (const Case& c : cases) {
        // The outer result tells whether resolving succeeded, the inner optional whether there is
        // a target. A log that does not qualify gives success with an empty optional.
        auto resolved = resolve_polar_target(c.metadata, c.fallback);
        ASSERT_TRUE(resolved) << c.name;
        if (std::string(c.name).empty()) {
            EXPECT_FALSE(*resolved);
            continue;
        }
        ASSERT_TRUE(*resolved) << c.name;
        EXPECT_EQ((*resolved)->entry.name, c.name);
        EXPECT_EQ((*resolved)->source, c.source) << c.name;
        EXPECT_EQ((*resolved)->fallback, c.fallback_used) << c.name;
        EXPECT_FALSE((*resolved)->table.rows.empty());
    }
}

TEST(PolarTargetTest, CsvReading) {
    EXPECT_EQ(parse_polar_csv("").error(), "Polar CSV is empty");
    EXPECT_EQ(parse_polar_csv(" \r\n\n\t\n").error(), "Polar CSV is empty");
    // The same error covers a header without rows, a header without numeric wind columns, and rows
    // that lack a numeric angle or have no filled cell.
    EXPECT_EQ(parse_polar_csv("twa,10,20\r\n").error(), "Polar CSV has no numeric target surface");
    EXPECT_EQ(parse_polar_csv("twa,a,b\n40,1,2\n").error(), "Polar CSV has no numeric target surface");
    EXPECT_EQ(parse_polar_csv("twa,10\nx,1\n90,,\n").error(), "Polar CSV has no numeric target surface");

    // The kts column is skipped, leaving 20 and 10. The blank line and the row headed "angle" are
    // dropped, and the 99 lies past the header and is ignored. Sorted by angle, the rows are -inf,
    // 40, 40 and 90.
    auto t = parse_polar_csv("twa, 20 ,kts,10\n\n 90 ,inf, 7 ,NaN\nangle,1,2,3\n40,-1.5,,5,99\n40,2\n-inf,4\n");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->wind_speeds, (std::vector<double>{20, 10}));  // file order, not ascending
    ASSERT_EQ(t->rows.size(), 4u);
    EXPECT_EQ(t->rows[0].angle, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(t->rows[1].cells[0], -1.5);  // equal angles keep file order
    EXPECT_EQ(t->rows[1].cells[1], 5.0);   // the cell under "10" is the fourth CSV cell
    EXPECT_EQ(t->rows[2].cells[0], 2.0);
    EXPECT_FALSE(t->rows[2].cells[1]);
    // inf and NaN written in a cell are kept as values; only an empty or absent cell counts as
    // missing.
    EXPECT_TRUE(std::isinf(*t->rows[3].cells[0]));
    EXPECT_TRUE(std::isnan(*t->rows[3].cells[1]));
}

TEST(PolarTargetTest, InterpolationAtEdgesAndEmptyCells) {
    auto t = parse_polar_csv(
        "twa,10,20,30\n"
        "30,10,20,30\n"
        "60,,,\n"  // no cell: the row is dropped
        "90,,40,60\n"
        "120,30,,\n"
        "150,,,5\n"
        "180,5\n");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->rows.size(), 5u);
    struct Case {
        double angle, tws;
        std::optional<double> kmh;
    };
    // For angle 40 and wind 25, row 30 gives 25 and row 90 gives 50; 40 lies a sixth of the way,
    // so the result is about 29.17 km/h. A wind speed equal to a column uses that cell alone, so
    // row 90 has nothing at 10, but at 15 it can borrow the 20 cell.
    const Case cases[] = {
        {0, 15, 15.0},                           // below the first angle: the first row
        {30, 5, 10.0},                           // below the first column: the first column
        {40, 25, 25.0 + (50.0 - 25.0) / 6.0},    // between rows 30 and 90 and columns 20 and 30
        {-40, 25, 25.0 + (50.0 - 25.0) / 6.0},   // |angle|
        {90, 15, 40.0},                          // row 90 lacks the 10 cell: its value is the 20 cell
        {90, 35, 60.0},                          // above the last column
        {105, 10, 30.0},                         // the lower row has nothing: the upper row's value
        {100, 25, 50.0},                         // the upper row has nothing: the lower row's value
        {150, 25, 5.0},                          // row 150 lacks the 20 cell: the 30 cell
        {200, 10, 5.0},                          // above the last angle: the last row
        {180, 30, std::nullopt},                 // the last line stops before the 30 column
        {std::nan(""), 10, std::nullopt},
        {40, std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto kn = interpolate_polar_target_speed_kn(*t, c.angle, c.tws);
        // Must come before the next check, which dereferences the result when a speed is expected.
        ASSERT_EQ(kn.has_value(), c.kmh.has_value()) << c.angle << " " << c.tws;
        if (c.kmh) EXPECT_NEAR(*kn, *c.kmh * kKmh, 1e-12) << c.angle << " " << c.tws;
    }
    EXPECT_EQ(interpolate_polar_target_speed_kn(*t, -40, 25), interpolate_polar_target_speed_kn(*t, 40, 25));
    // A wind column that is not a number brackets nothing; columns need not ascend.
    auto odd = parse_polar_csv("twa,10,nan,30\n40,1,2,3\n");
    // The nan column keeps its place in the table. Were it dropped, 20 would fall between 10 and
    // 30 and give 2 km/h.
    EXPECT_FALSE(interpolate_polar_target_speed_kn(*odd, 40, 20));
    EXPECT_NEAR(*interpolate_polar_target_speed_kn(*odd, 40, 30), 3.0 * kKmh, 1e-12);
    auto unordered = parse_polar_csv("twa,20,10\n40,1,2\n");
    // 15 is below the first column, 20, so that column's value of 1 is used, not the midpoint 1.5.
    EXPECT_NEAR(*interpolate_polar_target_speed_kn(*unordered, 40, 15), 1.0 * kKmh, 1e-12);
}

}  // namespace
}  // namespace tillerwise::core::polar_target
