// The declarative CSV engine: each profile's signature, aliases and speed factors, its row
// option and time forms, and the order of its messages.

#include "imports/csv_engines/declarative_csv.hpp"

#include "engine_test_support.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::imports {
namespace {

using namespace engine_test;
using Keys = std::vector<std::string>;

// The file name and the final argument stay fixed, so a test varies just the provider id and the
// text.
Result<NativeImportParseResult> declarative(std::string_view provider, std::string_view text) {
    return parse_declarative_csv_import(provider, bytes_of(text), "log.csv", std::nullopt);
}

// The f suffix rounds the factor to float before it widens to double. Products with it are worked
// out in double and narrowed again by EXPECT_FLOAT_EQ, which allows a difference of a few units in
// the last place.
constexpr double kMpsToKnots = 1.9438444f;

TEST(DeclarativeCsv, EachProfileReadsItsFixture) {
    // One profile's input with what it must yield. The columns are compared as a vector, so their
    // order counts as well as their names; flag is a metadata key, and format_id is written
    // without the JSON quotes.
    struct Case {
        const char* provider;
        std::string text;
        Keys columns;
        const char* flag;
        const char* format_id;
    };
    // Each text holds one data row at 45 N, 5 E and at the same instant, 2024-03-04T10:00:00Z. It
    // is written month first with slashes, as Unix seconds or in ISO style, so the loop can test
    // all the profiles against a single timestamp.
    const Case cases[] = {
        {"njord-csv", "Timestamp,Lat,Lon,TWS,HDT\n03/04/2024 10:00:00,45,5,12,90\n", {"tws", "hdt"}, "isNjordCsv",
         "njord_csv"},
        {"airmar-csv", "Timer,Latitude,Longitude,TW Dirn,SOG m/s,TW Speed,HDT,Trim Fore-Aft\n1709546400,45,5,200,5,10,91,2\n",
         {"twd", "sog", "tws_kn", "heading", "pitch"}, "isAirmarCsv", "airmar_csv"},
        {"sailmon-csv", "Time,Latitude,Longitude,SOG SpeedOverGround (m/s),TWS True Wind Speed\n1709546400,45,5,5,10\n",
         {"sog", "tws_kn"}, "isSailMonCsv", "sailmon_csv"},
        {"easywind-csv", "Timestamp,Latitude Mean,Longitude Mean,Rol Max,SOG Mean,COG Mean\n2024-03-04 10:00:00,45,5,-8,5,90\n",
         {"heel", "sog", "cog"}, "isEasyWindCsv", "easywind_csv"},
        {"gbr-wind-csv", "ts,lat,lng,BowsName TWS\n03/04/2024 10:00:00,45,5,12\n", {"bowsname_tws"}, "isGbrWindCsv",
         "gbr_wind_csv"},
        {"velocitek-csv", "Time,Latitude,Longitude,Heading,HeadingMagnetic,SOG kts\n1709546400,45,5,100,95,5\n",
         {"heading_source", "heading", "sog"}, "isVelocitekCsv", "velocitek_csv"},
        {"yacht-devices-csv", "Time,Latitude,Longitude,STW,Roll (deg)\n2024-03-04T10:00:00Z,45,5,5,-3\n", {"bsp", "heel"},
         "isYachtDevicesCsv", "yacht_devices_csv"},
    };
    for (const Case& c : cases) {
        // The assertions below are shared by all the cases, so a failure would not tell which
        // profile caused it without this trace.
        SCOPED_TRACE(c.provider);
        auto r = declarative(c.provider, c.text);
        // ASSERT leaves the whole test, not just this pass of the loop. It has to come before r is
        // dereferenced, because a failed result holds an error and no value.
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->row_count, 1u);
        EXPECT_EQ(ts_at(*r, 0), 1709546400000.0);
        EXPECT_EQ(lat_at(*r, 0), 45.0);
        EXPECT_EQ(r->schema_columns, c.columns);
        EXPECT_EQ(entry(r->meta, c.flag), "true");
        // entry() returns JSON text, so an expected string carries its quotes while a boolean such
        // as the flag above does not.
        EXPECT_EQ(entry(r->meta, "csvProviderId"), "\"" + std::string(c.provider) + "\"");
        EXPECT_EQ(entry(r->meta, "csvFormatId"), "\"" + std::string(c.format_id) + "\"");
        EXPECT_EQ(entry(r->meta, "timestampInterpretation"), R"("timezone-unspecified values are treated as UTC")");
        EXPECT_EQ(entry(r->diagnostics, "declarativeCsvProvider"), "true");
        EXPECT_EQ(entry(r->diagnostics, "timezoneAssumption"), R"("UTC when source carries no offset")");

        // The same header without its signature keys is refused.
        const std::string label = json::to_text(*r->meta.find("fileSource"));
        // Time and position are present here, so the refusal can come only from the signature test
        // and not from missing columns.
        const std::string wrong = "Timestamp,Latitude,Longitude\n2024-03-04T10:00:00Z,45,5\n";
        // The label was read as JSON text; substr(1, size - 2) cuts off the quote at each end
        // before it goes into the message.
        EXPECT_EQ(declarative(c.provider, wrong).error(),
                  "CSV does not match the " + label.substr(1, label.size() - 2) + " signature.");
    }
}

TEST(DeclarativeCsv, MetresPerSecondFactors) {
    // Airmar and SailMon speeds are always m/s; another profile converts a column headed m/s.
    auto airmar = declarative("airmar-csv", "Timer,Latitude,Longitude,TW Dirn,SOG m/s,TW Speed\n1709546400,45,5,200,5,10\n");
    ASSERT_TRUE(airmar) << airmar.error();
    EXPECT_FLOAT_EQ(value_at(*airmar, "sog", 0), 5.0f * kMpsToKnots);
    // The header "TW Speed" names no unit, yet 10 becomes about 19.438: for this profile the
    // factor comes with the column, not from the header text.
    EXPECT_FLOAT_EQ(value_at(*airmar, "tws_kn", 0), 10.0f * kMpsToKnots);
    EXPECT_FLOAT_EQ(value_at(*airmar, "twd", 0), 200.0f);  // not a speed

    // Lower case and underscores here match the same column that the fixture above spells "SOG
    // SpeedOverGround (m/s)".
    auto sailmon = declarative("sailmon-csv", "time,lat,lon,sog_speedoverground_m_s\n1709546400,45,5,4\n");
    ASSERT_TRUE(sailmon) << sailmon.error();
    EXPECT_FLOAT_EQ(value_at(*sailmon, "sog", 0), 4.0f * kMpsToKnots);

    auto yacht = declarative("yacht-devices-csv", "Time,Latitude,Longitude,STW,SOG [m/s]\n2024-03-04T10:00:00Z,45,5,5,2\n");
    ASSERT_TRUE(yacht) << yacht.error();
    EXPECT_FLOAT_EQ(value_at(*yacht, "bsp", 0), 5.0f);  // knots as written
    // The unit in the brackets brings in the factor, so 2 becomes about 3.888, while the STW
    // column of the same row keeps its 5.
    EXPECT_FLOAT_EQ(value_at(*yacht, "sog", 0), 2.0f * kMpsToKnots);
}

TEST(DeclarativeCsv, DuplicatePositionsDroppedOnlyWhereTheProfileSays) {
    // The first two rows share 45,5 and the third moves to 45.1. The last field counts 1, 2, 3, so
    // it shows which rows survived.
    const std::string rows = "2024-03-04T10:00:00Z,45,5,1\n2024-03-04T10:00:01Z,45,5,2\n2024-03-04T10:00:02Z,45.1,5,3\n";
    auto easywind = declarative("easywind-csv", "Timestamp,Latitude_Mean,Longitude_Mean,Rol_Max\n" + rows);
    ASSERT_TRUE(easywind) << easywind.error();
    EXPECT_EQ(easywind->row_count, 2u);
    EXPECT_EQ(entry(easywind->diagnostics, "droppedConsecutiveDuplicateLocations"), "1");
    // Row 1 of the result holds 3, so the row with 2 was dropped: the first row of a run at one
    // position is the one kept.
    EXPECT_FLOAT_EQ(value_at(*easywind, "heel", 1), 3.0f);
    auto yacht = declarative("yacht-devices-csv", "Time,Latitude,Longitude,STW\n" + rows);
    ASSERT_TRUE(yacht) << yacht.error();
    EXPECT_EQ(yacht->row_count, 2u);
    auto njord = declarative("njord-csv", "Timestamp,Lat,Lon,TWS\n" + rows);
    ASSERT_TRUE(njord) << njord.error();
    EXPECT_EQ(njord->row_count, 3u);
    // The counter is written even when nothing was dropped; a missing entry would read "<absent>"
    // instead of 0.
    EXPECT_EQ(entry(njord->diagnostics, "droppedConsecutiveDuplicateLocations"), "0");
}

TEST(DeclarativeCsv, TimeFormsAndHeaderSearch) {
    // Month first for Njord: 4 March, not 3 April; leading blank and "#" lines count.
    auto njord = declarative("njord-csv", "\n# exported\n  # note\nTimestamp,Lat,Lon,TWS\n03/04/2024 10:00:00,45,5,12\n");
    ASSERT_TRUE(njord) << njord.error();
    EXPECT_EQ(ts_at(*njord, 0), 1709546400000.0);
    // The index starts at zero and counts raw lines: the blank line is 0, the two "#" lines are 1
    // and 2, and the header is 3.
    EXPECT_EQ(entry(njord->diagnostics, "headerLineIndex"), "3");
    EXPECT_EQ(entry(njord->diagnostics, "timestampFormat"), R"("month_first_slash")");
    // A GBR Wind key holds "owsname" anywhere.
    EXPECT_TRUE(declarative("gbr-wind-csv", "ts,lat,lng,xflowsnamey\n2024-03-04T10:00:00Z,45,5,1\n"));
    // The letters must be adjacent: "ows_name" has an underscore inside and does not match.
    EXPECT_FALSE(declarative("gbr-wind-csv", "ts,lat,lng,ows_name\n2024-03-04T10:00:00Z,45,5,1\n"));
    // Velocitek's magnetic heading is the core heading, its plain heading another column.
    auto velocitek = declarative("velocitek-csv", "Time,Latitude,Longitude,Mag Heading,Heading\n1709546400,45,5,95,100\n");
    ASSERT_TRUE(velocitek) << velocitek.error();
    // The columns stand in the opposite order to the Velocitek fixture above, so the choice
    // depends on the names and not on which heading comes first.
    EXPECT_FLOAT_EQ(value_at(*velocitek, "heading", 0), 95.0f);
    EXPECT_FLOAT_EQ(value_at(*velocitek, "heading_source", 0), 100.0f);
}

TEST(DeclarativeCsv, MessagesInTheirOrder) {
    // Empty input is reported before the provider is looked up, so even an unknown id gets this
    // message.
    EXPECT_EQ(declarative("nope-csv", "").error(), "nope-csv import bytes are empty.");
    EXPECT_EQ(declarative("nope-csv", "x").error(), "Declarative CSV parser is not available for provider: nope-csv");
    // Provider ids are matched with their case: "Njord-csv" is unknown although "njord-csv"
    // exists.
    EXPECT_EQ(declarative("Njord-csv", "x").error(), "Declarative CSV parser is not available for provider: Njord-csv");
    EXPECT_EQ(declarative("njord-csv", "\n# a\n \n").error(), "CSV header row not found.");
    // "TW Dirn" satisfies the Airmar signature, which lets the text reach the later test for time
    // and position columns.
    EXPECT_EQ(declarative("airmar-csv", "TW Dirn,x\n1,2\n").error(), "Airmar CSV is missing timestamp/lat/lon columns.");
    // A file whose rows are all rejected is an error and not an empty result. The unreadable time
    // counts once as an invalid row, and the range counter stays at 0.
    EXPECT_EQ(declarative("njord-csv", "Timestamp,Lat,Lon,TWS\nbad,45,5,1\n").error(),
              "Njord CSV has no valid rows: invalid time/lat/lon rows=1, out-of-range lat/lon rows=0.");
    // Invalid UTF-8 is replaced, not refused.
    EXPECT_TRUE(declarative("njord-csv", "Timestamp,Lat,Lon,TWS\n03/04/2024 10:00:00,45,5,\xff\n"));
}

}  // namespace
}  // namespace tillerwise::core::imports
