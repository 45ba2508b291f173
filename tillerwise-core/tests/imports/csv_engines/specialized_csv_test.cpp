// The specialized CSV engine: its dispatch order, the modification-time rule, the shared tail,
// and each profile's canonical text and counters.

#include "imports/csv_engines/specialized_csv.hpp"

#include "imports/csv_engines/engine_text.hpp"
#include "imports/road/csv_text.hpp"

#include "engine_test_support.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::imports {
namespace {

using namespace engine_test;

// This lies 2832345 ms past the full hour below, so a test can tell an anchor floored to the hour
// from one that uses the time as it is.
constexpr int64_t kSpecializedModified = 1714560432345;  // 2024-05-01T10:47:12.345Z
constexpr int64_t kHour = 1714557600000;      // 2024-05-01T10:00:00Z

// The modification time has a valid default; tests of its rule pass nullopt or a number of their
// own instead.
Result<NativeImportParseResult> specialized(std::string_view provider, std::string_view text,
                                            std::optional<int64_t> modified = kSpecializedModified) {
    return parse_specialized_csv_import(provider, bytes_of(text), "log.csv", modified, std::nullopt);
}

// The canonical text without its header line.
std::string rows_of(const CanonicalProfileCsv& c) { return c.text.substr(c.text.find('\n') + 1); }
// Without a newline, find gives npos and substr returns the whole text. In rows_of above, npos + 1
// wraps to 0, which also gives the whole text.
std::string header_of(const CanonicalProfileCsv& c) { return c.text.substr(0, c.text.find('\n')); }

TEST(SpecializedCsv, DispatchOrder) {
    // Some providers have a readable label for the empty-input message; for others, as the next
    // lines show, the id itself is used.
    EXPECT_EQ(specialized("wakelogger-android-csv", "").error(), "WakeLogger Android import bytes are empty.");
    EXPECT_EQ(specialized("nope-csv", "").error(), "nope-csv import bytes are empty.");
    EXPECT_EQ(specialized("nope-csv", "x").error(), "Specialized CSV parser is not available for provider: nope-csv");
    EXPECT_EQ(specialized("Faro-csv", "x").error(), "Specialized CSV parser is not available for provider: Faro-csv");
    // This message uses the raw id, although the later messages for the same provider say "AC40
    // Simulator CSV".
    EXPECT_EQ(specialized("ac40-sim-csv", "").error(), "ac40-sim-csv import bytes are empty.");
    // The modification time is tested before the content.
    EXPECT_EQ(specialized("ac40-sim-csv", "not an export", std::nullopt).error(),
              "AC40 Simulator CSV requires sourceModifiedAtMs for deterministic relative timestamps.");
    EXPECT_EQ(specialized("e1-sim-csv", "\n", std::nullopt).error(),
              "E1 Sim CSV requires sourceModifiedAtMs for deterministic relative timestamps.");
    // With a modification time supplied, the same text gets past that test and fails at the header
    // search instead.
    EXPECT_EQ(specialized("e1-sim-csv", "\n").error(), "E1 Sim CSV header row not found.");
}

TEST(SpecializedCsv, SourceModifiedTimeRange) {
    const std::string range = "L sourceModifiedAtMs is outside the supported 1900-2100 range.";
    // Zero is refused although 1970 lies within the range, while its neighbour -1 is accepted.
    EXPECT_EQ(require_source_modified_time("L", 0).error(), range);
    EXPECT_EQ(*require_source_modified_time("L", -1), -1);  // 31 December 1969
    EXPECT_EQ(*require_source_modified_time("L", -2208988800000), -2208988800000);  // 1900-01-01
    EXPECT_EQ(require_source_modified_time("L", -2208988800001).error(), range);
    // The range is half open: the last millisecond of 2100 passes and the next one fails.
    EXPECT_EQ(*require_source_modified_time("L", 4133980799999), 4133980799999);  // last ms of 2100
    EXPECT_EQ(require_source_modified_time("L", 4133980800000).error(), range);     // first ms of 2101
    EXPECT_EQ(require_source_modified_time("L", INT64_MIN).error(), range);
}

TEST(SpecializedCsv, CanonicalFieldsWithCommasAndQuotesReadBack) {
    // Faro carries every other column along; a semicolon file may hold commas and quotes.
    const std::string text =
        "SystemTime_UTCDate;SystemTime_UTC;GPSLat;GPSLon;Note\n20240501;10:00:00;45;5;\"a, \"\"b\"\"\"\n";
    auto canonical = canonicalize_faro_csv(bytes_of(text));
    ASSERT_TRUE(canonical) << canonical.error();
    // The final newline is cut off first, so that it cannot become part of the last field.
    const std::vector<std::string> back = split_csv_line(rows_of(*canonical).substr(0, rows_of(*canonical).size() - 1));
    // The field was quoted in the source, with doubled inner quotes. It holds a comma, so it must
    // be quoted again in the comma-separated canonical text or it would split in two.
    EXPECT_EQ(back.back(), "a, \"b\"");
    EXPECT_EQ(back.front(), "20240501 10:00:00");
}

TEST(SpecializedCsv, PlainDecimalText) {
    // Deckman positions and heel and the E1 speeds further down are compared as text, so the exact
    // digits matter: 36 km/h must give this string and no longer tail.
    EXPECT_EQ(csv_engines::plain_decimal_text(36 * 0.539957), "19.438452");
    EXPECT_EQ(csv_engines::plain_decimal_text(0.0), "0");
    // The sign of negative zero is kept; the Deckman rows below show it when a heel of 0 is
    // negated.
    EXPECT_EQ(csv_engines::plain_decimal_text(-0.0), "-0");
    // Large and small magnitudes are written out in full, without an exponent.
    EXPECT_EQ(csv_engines::plain_decimal_text(1e21), "1000000000000000000000");
    EXPECT_EQ(csv_engines::plain_decimal_text(-1.5e-7), "-0.00000015");
    EXPECT_EQ(csv_engines::plain_decimal_text(45.0), "45");
}

// ---- Faro -------------------------------------------------------------------------------------

TEST(FaroCsv, SemicolonsJoinedTimeAndRenames) {
    // The date column appears twice, and the data includes a blank line, a "#" line after the
    // header, a row without a time and a row that stops after the date.
    const std::string text =
        "# Faro\nSystemTime_UTCDate;SystemTime_UTC;GPSLat;GPSLon;Roll;SystemTime_UTCDate\n"
        "20240501;10:00:00;45;5;-4;x\n\n# late;comment\n20240501;;45;5;1;y\n20240501\n";
    auto c = canonicalize_faro_csv(bytes_of(text));
    ASSERT_TRUE(c) << c.error();
    // The first date column becomes the joined timestamp. The second keeps its own name in lower
    // case, so no two columns end up with the same key.
    EXPECT_EQ(header_of(*c), "timestamp,systemtime_utc,latitude,longitude,heel,systemtime_utcdate");
    // A "#" line after the header is data: its two fields are joined like a date and a time. When
    // the time is empty or absent the timestamp is left empty, so the row holding just a date
    // becomes an empty line.
    EXPECT_EQ(rows_of(*c), "20240501 10:00:00,10:00:00,45,5,-4,x\n# late comment,comment\n,,45,5,1,y\n\n");
    EXPECT_EQ(entry(c->trailing, "sourceDelimiter"), R"(";")");
    EXPECT_EQ(entry(c->trailing, "sourceHeaderLineIndex"), "1");
    // The blank line is skipped and not counted; the "#" line and the short row are.
    EXPECT_EQ(entry(c->trailing, "canonicalizedRows"), "4");

    auto r = specialized("faro-csv", text);
    ASSERT_TRUE(r) << r.error();
    // Canonical rows may still be unusable: the "#" row has no position and the other two have no
    // timestamp, so the shared parser keeps one of the four.
    EXPECT_EQ(r->row_count, 1u);
    EXPECT_EQ(ts_at(*r, 0), 1714557600000.0);
    EXPECT_FLOAT_EQ(value_at(*r, "heel", 0), -4.0f);
    EXPECT_EQ(entry(r->meta, "isFaroCsv"), "true");
    EXPECT_EQ(entry(r->meta, "csvFormatId"), R"("faro_csv")");
    EXPECT_EQ(entry(r->diagnostics, "specializedCsvProvider"), "true");
    EXPECT_EQ(entry(r->diagnostics, "sourceDelimiter"), R"(";")");
}

TEST(FaroCsv, Messages) {
    EXPECT_EQ(specialized("faro-csv", "# only\n").error(), "Faro CSV header row not found.");
    // A header alone is enough to get these messages, because the required columns are checked
    // before any row is needed. The headers use commas, so the semicolon form is optional.
    EXPECT_EQ(specialized("faro-csv", "SystemTime_UTC,GPSLat,GPSLon\n").error(), "Faro CSV is missing SystemTime_UTCDate.");
    EXPECT_EQ(specialized("faro-csv", "SystemTime_UTCDate,GPSLat,GPSLon\n").error(), "Faro CSV is missing SystemTime_UTC.");
    EXPECT_EQ(specialized("faro-csv", "SystemTime_UTCDate,SystemTime_UTC,GPSLat\n").error(),
              "Faro CSV is missing gpslat/gpslon columns.");
}

// ---- Deckman ----------------------------------------------------------------------------------

TEST(DeckmanCsv, PositionsDatesHeelAndRepeatedHeaders) {
    // The third line repeats the header with different capitals, as a log can when recording
    // restarts. The last two rows carry a position without a longitude and one with an unknown
    // hemisphere letter.
    const std::string text =
        "Pos[dddmm.mm],dd/mm/yy,hhmmss,Heel,Ext SOG,Ext COG\n"
        "5030.250N 00012.500W,23/07/24,101500,4.5,6,90\n"
        "POS[dddmm.mm],dd/mm/yy,hhmmss,Heel,Ext SOG,Ext COG\n"
        "5030.260N 00012.500W,23/07/2024,101501,-3,6,90\n"
        "5030.270N,2024-07-23,10:15:02,0,6,90\n"
        "5030.280X 00012.500W,23/07/24,101503,x,6\n";
    auto c = canonicalize_deckman_csv(bytes_of(text));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(header_of(*c), "timestamp,latitude,longitude,heel,sog,cog");
    // Positions are degrees and minutes: 5030.250N is 50 + 30.250 / 60 = 50.504166..., and
    // 00012.500W is -(12.5 / 60). A two-digit year 24 becomes 2024. Slash dates are joined to the
    // time with a space and ISO dates with a T.
    EXPECT_EQ(rows_of(*c),
              "23/07/2024 10:15:00,50.50416666666667,-0.20833333333333334,-4.5,6,90\n"
              "23/07/2024 10:15:01,50.504333333333335,-0.20833333333333334,3,6,90\n"
              "2024-07-23T10:15:02,,,-0,6,90\n"
              "23/07/2024 10:15:03,,,x,6,\n");
    // The repeated header is recognised despite its case and is left out of the count.
    EXPECT_EQ(entry(c->trailing, "canonicalizedRows"), "4");
    // If either half of a position fails, both cells are left empty, even when the other half
    // could be read.
    EXPECT_EQ(entry(c->trailing, "positionDecodeFailures"), "2");
    // Heel changes sign for each numeric value: 4.5, -3 and 0 make three. The "x" is copied
    // unchanged and not counted.
    EXPECT_EQ(entry(c->trailing, "heelSignFlips"), "3");
    EXPECT_NEAR(*parse_deckman_coordinate("\"5030.250N\"", 2), 50.504166666, 1e-9);
    EXPECT_FALSE(parse_deckman_coordinate("50N", 2));
    // The second argument is the number of degree digits, counted from the front: "503S" is 50
    // degrees and 3 minutes, so -(50 + 3 / 60) = -50.05. "50N" above fails because nothing is left
    // for the minutes.
    EXPECT_NEAR(*parse_deckman_coordinate("503S", 2), -50.05, 1e-12);
    EXPECT_FALSE(parse_deckman_coordinate("50xx.2N", 2));

    auto r = specialized("deckman-csv", text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->row_count, 2u);  // the undecodable positions are dropped
    EXPECT_EQ(ts_at(*r, 0), 1721729700000.0);  // 23 July 2024, day first
    EXPECT_FLOAT_EQ(value_at(*r, "heel", 1), 3.0f);
}

TEST(DeckmanCsv, Messages) {
    EXPECT_EQ(specialized("deckman-csv", "dd/mm/yy,hhmmss\n").error(), "Deckman CSV is missing pos[dddmm.mm].");
    EXPECT_EQ(specialized("deckman-csv", "pos[dddmm.mm],hhmmss\n").error(), "Deckman CSV is missing dd/mm/yy.");
    EXPECT_EQ(specialized("deckman-csv", "pos[dddmm.mm],dd/mm/yy\n").error(), "Deckman CSV is missing hhmmss.");
}

// ---- Cyclops ----------------------------------------------------------------------------------

TEST(CyclopsCsv, DecimalCommaRepairsAndMilliseconds) {
    // The first row uses decimal commas in a comma-separated file, so each number is split into
    // two fields: seven fields stand under four headers.
    const std::string comma =
        "Timestamp(UTC),Latitude,Longitude,SOG\n"
        "2024-05-01 10:00:00,45,123,9,456,12,3\n"
        "2024-05-01 10:00:00.25,45,5,6,,\n"
        "2024-05-01 10:00:01.1234,0,0,6\n"
        "2024-05-01 10:00:02,91,5\n";
    auto c = canonicalize_cyclops_csv(bytes_of(comma));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(header_of(*c), "timestamp,latitude,longitude,sog");
    // The six fields after the time are joined in pairs: 45 and 123 give 45.123. In the second row
    // the fraction .25 is padded to .250 and the empty extras go. A position of 0,0 and a latitude
    // of 91 both lose their two cells. The last row stays as short as its source.
    EXPECT_EQ(rows_of(*c),
              "2024-05-01 10:00:00,45.123,9.456,12.3\n"
              "2024-05-01 10:00:00.250,45,5,6\n"
              "2024-05-01 10:00:01.1234,,,6\n"
              "2024-05-01 10:00:02,,\n");
    EXPECT_EQ(entry(c->trailing, "localeDecimalRows"), "1");
    EXPECT_EQ(entry(c->trailing, "androidMillisecondRows"), "1");
    // This is the second row, with six fields for four headers: its surplus is empty, so there are
    // no decimal pairs to join.
    EXPECT_EQ(entry(c->trailing, "unrepairedExtraFieldRows"), "1");
    EXPECT_EQ(entry(c->trailing, "sourceDelimiter"), R"(",")");

    const std::string semicolon =
        "Timestamp(UTC);Latitude;Longitude;SOG;X\n"
        "2024-05-01 10:00:00,5;45,5;5;12,5;1,234.5\n";
    auto s = canonicalize_cyclops_csv(bytes_of(semicolon));
    ASSERT_TRUE(s) << s.error();
    // With semicolons between fields, a lone comma is a decimal mark: 45,5 becomes 45.5. "1,234.5"
    // also holds a point, so it is left as it is and quoted, because the output is separated by
    // commas.
    EXPECT_EQ(rows_of(*s), "2024-05-01 10:00:00.500,45.5,5,12.5,\"1,234.5\"\n");
    // Rows are counted, not values: three numbers in this one row were changed.
    EXPECT_EQ(entry(s->trailing, "localeDecimalRows"), "1");

    // Rows without a valid position stay, without a position.
    auto r = specialized("cyclops-csv", comma);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->row_count, 4u);
    EXPECT_EQ(ts_at(*r, 1), 1714557600250.0);
    // A missing position reads as NaN, so the row numbers still match those of the canonical text.
    EXPECT_TRUE(std::isnan(lat_at(*r, 2)));
}

TEST(CyclopsCsv, Messages) {
    EXPECT_EQ(specialized("cyclops-csv", "Time,Latitude,Longitude\n").error(),
              "CSV is not Cyclops CSV: first column is not Timestamp(UTC).");
    // The blank before "(UTC)" does not matter: the first column is accepted and the check moves
    // on to the position.
    EXPECT_EQ(specialized("cyclops-csv", "Timestamp (UTC),Latitude,SOG\n").error(),
              "Cyclops CSV is missing latitude/longitude columns.");
}

// ---- AC40 simulator ---------------------------------------------------------------------------

TEST(Ac40SimCsv, AnchorDecimationAndOrigin) {
    // The times probe the decimation limit from both sides, then go backwards, fail to parse,
    // exceed the range of a double and need rounding.
    const std::string text =
        "time,boat.speed_kts,boat.x,boat.y,boat.heel,aero.awa,other\n"
        "0.0,20,0,0,5,30,a\n"
        "0.1,20,0,0,5,30\n"
        "0.2,20,0,0,5,30\n"
        "0.25,20,0,110974.58054947644,5,30\n"
        "0.45,20,0,0,5,30\n"
        "-0.75,20,0,0,5,30\n"
        "x,20,0,0\n"
        "1e400,20,0,0\n"
        "12.3456,20,,0,5,30,b,extra\n";
    auto c = canonicalize_ac40_sim_csv(bytes_of(text), kSpecializedModified);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(header_of(*c), "timestamp,sog,longitude,latitude,heel,awa,other");
    // Times are milliseconds added to the full hour: 12.3456 s is 12345.6 ms, rounded to 12346. A
    // boat.y of about 110974.58 moves the latitude by one degree from the origin. Each axis
    // converts by itself, so an empty boat.x leaves the latitude in place. Short rows are padded
    // and surplus fields cut.
    EXPECT_EQ(rows_of(*c),
              "1714557600000,20,16.359271,43.525756,5,30,a\n"
              "1714557600250,20,16.359271,44.525756,5,30,\n"
              "1714557612346,20,,43.525756,5,30,b\n");
    // The gap is measured from the last kept row and must exceed 200 ms. 0.1 and 0.2 s are too
    // close to 0, 0.45 s is exactly 200 ms after 0.25 s, and -0.75 s lies behind it; that makes
    // four.
    EXPECT_EQ(entry(c->trailing, "decimatedRows"), "4");
    // These are "x", which is no number, and 1e400, which no double can hold.
    EXPECT_EQ(entry(c->trailing, "invalidRelativeTimeRows"), "2");
    EXPECT_EQ(entry(c->trailing, "relativeTimeAnchorMs"), std::to_string(kHour));
    EXPECT_EQ(entry(c->trailing, "sourceModifiedAtMs"), std::to_string(kSpecializedModified));
    EXPECT_EQ(entry(c->leading, "relativeTimeAnchorSource"), R"("source_file_modified_utc_hour")");
    EXPECT_EQ(entry(c->trailing, "minimumSampleGapMsExclusive"), "200");
    EXPECT_EQ(entry(c->trailing, "simulatorCoordinateOrigin"), R"("split_43.525756_16.359271")");

    auto r = specialized("ac40-sim-csv", text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->row_count, 2u);  // the row without boat.x has no position
    // What the canonical step puts in its leading part shows up in the metadata, as the anchor
    // does here.
    EXPECT_EQ(entry(r->meta, "relativeTimeAnchorMs"), std::to_string(kHour));
    // Before 1970 the hour is floored towards minus infinity.
    auto early = canonicalize_ac40_sim_csv(bytes_of("time,boat.speed_kts,boat.x,boat.y\n"), -1);
    ASSERT_TRUE(early);
    // One millisecond before 1970 belongs to the hour that starts at -3600000; plain integer
    // division would round towards zero and give 0.
    EXPECT_EQ(entry(early->leading, "relativeTimeAnchorMs"), "-3600000");
}

TEST(Ac40SimCsv, RangeBeforeRounding) {
    // 9223372036854775.808 s is 2^63 ms exactly: no signed 64-bit integer holds it.
    auto c = canonicalize_ac40_sim_csv(
        bytes_of("time,boat.speed_kts,boat.x,boat.y\n9223372036854775.808,1,0,0\n9223372036854774,1,0,0\n"), kSpecializedModified);
    ASSERT_TRUE(c) << c.error();
    // 9223372036854774 s still fits as milliseconds, but lies within a few thousand of the largest
    // signed 64-bit value, far too close to add an anchor of about 1.7e12.
    EXPECT_EQ(entry(c->trailing, "invalidRelativeTimeRows"), "2");  // the second overflows the anchor sum
    EXPECT_EQ(entry(c->trailing, "canonicalizedRows"), "0");
}

TEST(Ac40SimCsv, Messages) {
    // The range test also comes before the content: this header would fail too, but the time is
    // reported first.
    EXPECT_EQ(specialized("ac40-sim-csv", "time,x\n", 0).error(),
              "AC40 Simulator CSV sourceModifiedAtMs is outside the supported 1900-2100 range.");
    EXPECT_EQ(specialized("ac40-sim-csv", "#\n").error(), "AC40 Simulator CSV header row not found.");
    EXPECT_EQ(specialized("ac40-sim-csv", "time,boat.x,boat.y\n").error(),
              "CSV is not AC40 Simulator: missing boat.speed_kts.");
    EXPECT_EQ(specialized("ac40-sim-csv", "boat.speed_kts,boat.x,boat.y\n").error(), "AC40 Simulator CSV missing time.");
    EXPECT_EQ(specialized("ac40-sim-csv", "time,boat.speed_kts,boat.y\n").error(), "AC40 Simulator CSV missing boat.x.");
    EXPECT_EQ(specialized("ac40-sim-csv", "time,boat.speed_kts,boat.x\n").error(), "AC40 Simulator CSV missing boat.y.");
}

// ---- AutoWindSystem TEXYS ---------------------------------------------------------------------

TEST(AutoWindTexys, RecordsYearsAndChecksums) {
    // The file has no header line; records are known by their $TEXYS tag. The dates are day,
    // month, year, and the years 79 and 80 stand on either side of the century change.
    const std::string text =
        "$GPRMC,1,2,3\n"
        "\n"
        "$TEXYS,1,150624,101530.25,5030.1234,N,00012.5000,W,1,12,200,30,14,6,91,2,18,60,0*5C\n"
        "$TEXYS,1,150679,101530,5030.1234,N,00012.5000,E,1,12,200,30,14,6,91*7A\n"
        "$TEXYS,1,150680,101530,5030.2234,N,00012.5000,E,1,12,200,30,14,6,91\n"
        "$TEXYS,1,1506,101530,bad,N,00012.5000,E,1,12,200,30,14,6,91\n"
        "$TEXYS,1,2\n"
        "free text\n";
    auto c = canonicalize_autowind_texys_csv(bytes_of(text));
    ASSERT_TRUE(c) << c.error();
    // The column names are supplied by the canonical step, since the source has none.
    EXPECT_EQ(header_of(*c), "timestamp,latitude,longitude,tw_mag,tws_kn,twd,awa,aws_kn,sog,heading,rot,temperature,"
                             "humidity,thr_flg");
    // Two-digit years up to 79 fall in the 2000s and 80 in the 1900s. The checksum suffix is cut
    // from the last field, so "0*5C" gives 0 and "91*7A" gives 91. The four optional last columns
    // are left empty when absent. A bad date or latitude empties its own cell and leaves the
    // longitude.
    EXPECT_EQ(rows_of(*c),
              "2024-06-15T10:15:30.25Z,50.50205666666667,-0.20833333333333334,1,12,200,30,14,6,91,2,18,60,0\n"
              "2079-06-15T10:15:30Z,50.50205666666667,0.20833333333333334,1,12,200,30,14,6,91,,,,\n"
              "1980-06-15T10:15:30Z,50.50372333333333,0.20833333333333334,1,12,200,30,14,6,91,,,,\n"
              ",,0.20833333333333334,1,12,200,30,14,6,91,,,,\n");
    // The other sentence type, the $TEXYS record that is too short and the free text count as
    // malformed; the blank line does not.
    EXPECT_EQ(entry(c->trailing, "malformedRows"), "3");
    EXPECT_EQ(entry(c->trailing, "canonicalizedRows"), "4");
    EXPECT_EQ(entry(c->trailing, "fixedPositionRecords"), "true");

    auto r = specialized("autowind-system-csv", text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->row_count, 3u);  // the row without a date is dropped
    EXPECT_EQ(ts_at(*r, 0), 1718446530250.0);
    EXPECT_EQ(ts_at(*r, 2), 329912130000.0);

    // Consecutive records at one position: only the first reaches the result.
    const std::string same = "$TEXYS,1,150624,101530,5030.1,N,00012.5,W,1,12,200,30,14,6,91\n"
                             "$TEXYS,1,150624,101531,5030.1,N,00012.5,W,1,12,200,30,14,6,91\n";
    auto d = specialized("autowind-system-csv", same);
    ASSERT_TRUE(d) << d.error();
    // The two records differ by one second but share a position, which is enough for the second to
    // be dropped.
    EXPECT_EQ(d->row_count, 1u);
    EXPECT_EQ(specialized("autowind-system-csv", "$GPRMC,1\nhello\n").error(),
              "CSV is not AutoWindSystem: missing $TEXYS records.");
    // One $TEXYS tag is enough to identify the format, even on a record too short to use. That
    // record never reaches the canonical text, so both row counters in the message stay at 0.
    EXPECT_EQ(specialized("autowind-system-csv", "$TEXYS,1,2\n").error(),
              "AutoWindSystem CSV has no valid rows: invalid time/lat/lon rows=0, out-of-range lat/lon rows=0.");
}

// ---- E1 and SailRacer -------------------------------------------------------------------------

TEST(E1Csv, NewSpeedsAndStateWords) {
    const std::string text =
        "# E1\ntimestamp,lat,lon,vGPSRaceBirdKph,nBoostState,bInverterSupplyCommand,STATE_BMS\n"
        "2024-05-01T10:00:00Z,45,5, 36 ,active,yes,state_drive,extra\n"
        "2024-05-01T10:00:01Z,45.1,5,fast,BOOSTING,maybe\n"
        "# data\n";
    auto c = canonicalize_e1_csv(bytes_of(text), E1Variant::e1_new);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(header_of(*c), "timestamp,latitude,longitude,sog,nbooststate,binvertersupplycommand,state_bms");
    // The speed is trimmed and converted: 36 * 0.539957 = 19.438452. Known state words become
    // numbers, here 2, 1 and 1, while unknown ones such as "maybe" are copied. Every row is fitted
    // to seven columns, so "extra" is cut and the "# data" line is padded.
    EXPECT_EQ(rows_of(*c),
              "2024-05-01T10:00:00Z,45,5,19.438452,2,1,1\n"
              "2024-05-01T10:00:01Z,45.1,5,fast,BOOSTING,maybe,\n"
              "# data,,,,,,\n");
    // Just the 36 is counted; "fast" is not a number and stays as written.
    EXPECT_EQ(entry(c->trailing, "speedValuesConvertedKphToKnots"), "1");
    EXPECT_EQ(entry(c->trailing, "enumValuesConverted"), "3");
    EXPECT_EQ(entry(c->trailing, "sourceHeaderLineIndex"), "1");
    EXPECT_EQ(entry(c->trailing, "canonicalizedRows"), "3");
    // This variant reads absolute times, so there is no anchor to report in the leading part.
    EXPECT_TRUE(c->leading.is_null());

    auto r = specialized("e1-new-csv", text);
    ASSERT_TRUE(r) << r.error();
    // The "# data" row is counted as canonical above but has no time or position, so it ends here.
    EXPECT_EQ(r->row_count, 2u);
    EXPECT_FLOAT_EQ(value_at(*r, "sog", 0), 19.438452f);
}

TEST(E1Csv, RacingTrailingDotsAndBoost) {
    const std::string text =
        "Timestamp,Latitude (deg),Longitude (deg),Speed_kph,Boost,Trim_deg\n"
        "2024-05-01T10:00:00Z,45,5,36.,available,2.\n"
        "2024-05-01T10:00:01Z,45.1,5,0,,.\n"
        "2024-05-01T10:00:02Z,45.2,5,,turbo,1\n";
    auto c = canonicalize_e1_csv(bytes_of(text), E1Variant::e1_racing);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(header_of(*c), "timestamp,latitude,longitude,sog,boost_unk,trim");
    // A trailing dot is removed, so "36." can be converted and "2." becomes 2, while a lone "."
    // has no digits and stays. Unlike the state words of the other variant, an empty or unknown
    // boost word becomes 0 and is not copied.
    EXPECT_EQ(rows_of(*c),
              "2024-05-01T10:00:00Z,45,5,19.438452,1,2\n"
              "2024-05-01T10:00:01Z,45.1,5,0,0,.\n"
              "2024-05-01T10:00:02Z,45.2,5,,0,1\n");
    EXPECT_EQ(entry(c->trailing, "trailingDotValuesSanitized"), "2");
    // A speed of 0 counts as converted; the empty one does not.
    EXPECT_EQ(entry(c->trailing, "speedValuesConvertedKphToKnots"), "2");
    // Each of the three boost cells counts, including the empty one and the unknown word.
    EXPECT_EQ(entry(c->trailing, "enumValuesConverted"), "3");

    auto r = specialized("e1-racing-csv", text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FLOAT_EQ(value_at(*r, "trim", 0), 2.0f);  // "trim" stays trim for E1 Racing
    // A power column alone satisfies the signature, without a speed or boost column.
    EXPECT_TRUE(canonicalize_e1_csv(bytes_of("timestamp,latitude_deg,longitude_deg,power_kw\n"), E1Variant::e1_racing));
    EXPECT_EQ(specialized("e1-racing-csv", "timestamp,latitude_deg,longitude_deg\n").error(),
              "CSV is not E1 Racing CSV: required signature is missing.");
    // The speed column alone is not enough for this variant.
    EXPECT_EQ(specialized("e1-new-csv", "timestamp,lat,lon,vgpsracebirdkph\n").error(),
              "CSV is not E1 New CSV: required signature is missing.");
    EXPECT_EQ(specialized("e1-new-csv", "#\n\n").error(), "E1 New CSV header row not found.");
}

TEST(E1Csv, SimRelativeTimes) {
    const std::string text =
        "SessionTime (s),GPSLatitude,GPSLongitude,GPSSpeed,Lap,SessionTimeB\n"
        "1.0005,45,5,30,1,7\n"
        "0,45,5,30,1\n"
        "-1,45,5,30,1\n"
        ",45,5,30,1\n"
        "abc,45,5,30,1\n"
        "9223372036854775.808,45,5,30,1\n"
        "2,45.1,5,31,1\n";
    auto c = canonicalize_e1_sim_csv(bytes_of(text), kSpecializedModified);
    ASSERT_TRUE(c) << c.error();
    // Both session time headers map to the same name, so the canonical header holds "timestamp"
    // twice.
    EXPECT_EQ(header_of(*c), "timestamp,latitude,longitude,sog,lap,timestamp");
    // The anchor is the modification time itself, not floored to the hour as for AC40. 1.0005 s is
    // 1000.5 ms, rounded up to 1001, so 1714560432345 becomes 1714560433346.
    EXPECT_EQ(rows_of(*c), "1714560433346,45,5,30,1,7\n1714560434345,45.1,5,31,1,\n");
    // The counter covers more than its name says: besides 0 and -1 it includes the empty time,
    // "abc" and the value too large for 64-bit milliseconds.
    EXPECT_EQ(entry(c->trailing, "nonpositiveRelativeTimeRows"), "5");
    EXPECT_EQ(entry(c->trailing, "relativeTimeAnchorMs"), std::to_string(kSpecializedModified));
    EXPECT_EQ(entry(c->trailing, "relativeTimeAnchorSource"), R"("source_file_modified")");
    EXPECT_EQ(entry(c->leading, "relativeTimeAnchorMs"), std::to_string(kSpecializedModified));

    auto r = specialized("e1-sim-csv", text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->row_count, 2u);
    // Of the two timestamp columns the first one supplies the time; the 7 in the second has no
    // effect.
    EXPECT_EQ(ts_at(*r, 0), 1714560433346.0);
    EXPECT_EQ(specialized("e1-sim-csv", "Session,GPSLat,GPSLon\n").error(), "CSV is not E1 Sim: missing SessionTime.");
    EXPECT_EQ(specialized("e1-sim-csv", "SessionTime_s,GPSLon\n").error(), "E1 Sim CSV missing GPS latitude.");
    EXPECT_EQ(specialized("e1-sim-csv", "SessionTime_s,GPSLat\n").error(), "E1 Sim CSV missing GPS longitude.");
}

TEST(SailRacerCsv, TrackeeCommentsAndJoinedDates) {
    const std::string text =
        "\n#TRACKEE export v2\nDate,Time,Lat,Lon,SOG\n"
        "2024-05-01,10:00:00,45,5,6\n"
        "# paused\n"
        "01/05/2024,10:00:01,45.1,5,6,extra\n"
        "2024-05-01\n";
    auto c = canonicalize_sailracer_csv(bytes_of(text));
    ASSERT_TRUE(c) << c.error();
    // An ISO date is joined to its time with a T and a slash date with a space. The time column
    // stays in place, surplus fields are kept, and a row with no time gets an empty timestamp.
    EXPECT_EQ(rows_of(*c), "2024-05-01T10:00:00,10:00:00,45,5,6\n01/05/2024 10:00:01,10:00:01,45.1,5,6,extra\n\n");
    EXPECT_EQ(entry(c->trailing, "trackeePreamble"), "true");
    // Just the "# paused" line after the header counts; the preamble before it does not.
    EXPECT_EQ(entry(c->trailing, "skippedCommentRows"), "1");
    EXPECT_EQ(entry(c->trailing, "canonicalizedRows"), "3");
    EXPECT_EQ(entry(c->trailing, "sourceHeaderLineIndex"), "2");

    auto later = canonicalize_sailracer_csv(bytes_of("# other\n#trackee\nDate,Time,Lat,Lon\n"));
    ASSERT_TRUE(later);
    // The tag must be on the first line that is not blank. Here "# other" comes before it, whereas
    // a blank line did no harm above.
    EXPECT_EQ(entry(later->trailing, "trackeePreamble"), "false");

    auto r = specialized("sailracer-csv", text);
    ASSERT_TRUE(r) << r.error();
    // The row holding nothing but a date has neither time nor position and is dropped.
    EXPECT_EQ(r->row_count, 2u);
    EXPECT_EQ(ts_at(*r, 0), 1714557600000.0);
    // As with the other formats, a header without rows is enough to show which required column is
    // missing.
    EXPECT_EQ(specialized("sailracer-csv", "Time,Lat,Lon\n").error(), "SailRacer CSV is missing date.");
    EXPECT_EQ(specialized("sailracer-csv", "Date,Lat,Lon\n").error(), "SailRacer CSV is missing time.");
    EXPECT_EQ(specialized("sailracer-csv", "Date,Time,SOG\n").error(),
              "SailRacer CSV is missing latitude/longitude columns.");
}

}  // namespace
}  // namespace tillerwise::core::imports
