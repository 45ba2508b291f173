// CSV readers: canonical CSV text, generic track CSV and custom CSV (with the system's own
// export preamble), and their road through the parser dispatch.

#include "base/le_bytes.hpp"
#include "imports/csv/canonical_csv.hpp"
#include "imports/csv/custom_csv.hpp"
#include "imports/csv/generic_track_csv.hpp"
#include "imports/csv/tf35_csv.hpp"
#include "imports/parser_dispatch.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/source_import.hpp"

#include "contract_outcome.hpp"
#include "json/writer.hpp"
#include "sw2_v4/file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tillerwise::core::imports {
namespace {

using json::Value;
using testing::parse_or_die;
using Fields = std::vector<std::string>;

// Copies the characters one for one and adds no terminator; a byte above 0x7F, such as the \xff
// used below, arrives as the same unsigned value.
std::vector<uint8_t> bytes_of(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Strings come back with their JSON quotes. A missing key gives "<absent>", which is not JSON
// text, so a test can tell it from an entry that holds null and reads "null".
std::string meta_text(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v == nullptr ? "<absent>" : json::to_text(*v);
}

// The third string leads the reader's error texts, and the fourth is the meta key that ends up
// true; the tests below check both.
const CsvReaderProfile kFaro = {"faro-csv", "faro", "Faro CSV", "isFaroCsv"};

// ---------------------------------------------------------------------------------------------
// Canonical CSV text

Result<NativeImportParseResult> canonical(std::string text, Value metadata = {}, Value diagnostics = {},
                                          const CsvReaderProfile& profile = kFaro) {
    // The timestamp kind is fixed to iso_year_first and the row flags stay at their defaults, so
    // these tests vary only the text, the document's own entries and the profile.
    return parse_canonical_csv(profile, {TimestampKind::iso_year_first}, CsvRowFlags{},
                               CanonicalCsvDocument{std::move(text), std::move(metadata), std::move(diagnostics)},
                               "f.csv", std::nullopt);
}

// The file carries Speed and Heading but neither sog nor cog, so the reader appends both after the
// file's own columns.
TEST(CanonicalCsv, HeaderKeysDerivedColumnsAndFixedEntries) {
    auto r = canonical("# written by a reader\n\nTime,Lat,Lon,Speed,Heading\n2024-05-01T10:00:00Z,45,5,7.5,90\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->schema_columns, (Fields{"speed", "heading", "sog", "cog"}));
    // Index 2 follows the schema order just checked: speed, heading, sog, cog. The read value is
    // stored as a little-endian float.
    EXPECT_EQ(*read_le<float>(r->value_columns[2].bytes, 0), 7.5f);  // sog from Speed, scale 1
    EXPECT_EQ(meta_text(r->meta, "timestampInterpretation"), R"("timezone-unspecified values are treated as UTC")");
    // Only the bearing that the file itself supplies is listed; the cog derived from it gets no
    // entry.
    EXPECT_EQ(meta_text(r->meta, "bearingSourceMetadata"),
              R"({"contractName":"TillerwiseBearingSourceMetadata","contractVersion":1,)"
              R"("values":[{"key":"heading","reference":"unknown"}]})");
    EXPECT_EQ(meta_text(r->meta, "isFaroCsv"), "true");
    EXPECT_EQ(meta_text(r->diagnostics, "specializedCsvProvider"), "true");
    EXPECT_EQ(meta_text(r->diagnostics, "timezoneAssumption"), R"("UTC when source carries no offset")");
    EXPECT_EQ(meta_text(r->diagnostics, "headerLineIndex"), "2");
}

// Entries that arrive with the document replace the reader's fixed ones of the same key, and keys
// the reader does not set itself pass through unchanged.
TEST(CanonicalCsv, DocumentEntriesWinAndFailures) {
    auto r = canonical("timestamp,lat,lon\n2024-05-01T10:00:00Z,45,5\n",
                       parse_or_die(R"({"timestampInterpretation":"local time","sourceDelimiter":";"})"),
                       parse_or_die(R"({"timezoneAssumption":null,"canonicalizedRows":1})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(meta_text(r->meta, "timestampInterpretation"), R"("local time")");
    EXPECT_EQ(meta_text(r->meta, "sourceDelimiter"), R"(";")");
    EXPECT_EQ(meta_text(r->meta, "bearingSourceMetadata"), "<absent>");  // null entries are not written
    // An explicit null in the document's diagnostics still counts as an entry: it displaces the
    // default text about UTC and stays in the result as null.
    EXPECT_EQ(meta_text(r->diagnostics, "timezoneAssumption"), "null");
    EXPECT_EQ(meta_text(r->diagnostics, "canonicalizedRows"), "1");

    // Comment and blank lines are passed over in the search for the header, so a text made of
    // nothing else fails just as an empty one does.
    EXPECT_EQ(canonical("# comment\n\n").error(), "Canonical CSV header row not found.");
    EXPECT_EQ(canonical("").error(), "Canonical CSV header row not found.");
    // The column check comes before any row is looked at: there are no rows here, yet the error
    // names the missing columns. The text starts with the profile's display name, not its id.
    EXPECT_EQ(canonical("timestamp,x,y\n", {}, {}, {"ac40-sim-csv", "ac40", "AC40 Simulator CSV", "isAc40"}).error(),
              "AC40 Simulator CSV canonicalization did not produce timestamp/lat/lon columns.");
    // With a usable header but no usable row the import fails as a whole and reports why rows were
    // dropped; "nope" is the single unreadable time.
    EXPECT_EQ(canonical("timestamp,lat,lon\nnope,1,1\n").error(),
              "Faro CSV has no valid rows: invalid time/lat/lon rows=1, out-of-range lat/lon rows=0.");
    // Only the E1 racing provider keeps "trim"; elsewhere it is heel.
    auto e1 = canonical("time,lat,lon,trim\n2024-05-01T10:00:00Z,45,5,2\n", {}, {},
                        {"e1-racing-csv", "e1", "E1 Racing CSV", "isE1"});
    ASSERT_TRUE(e1);
    EXPECT_EQ(e1->schema_columns, (Fields{"trim"}));
    // The same text under the Faro profile, so the differing key can come only from the profile.
    EXPECT_EQ(canonical("time,lat,lon,trim\n2024-05-01T10:00:00Z,45,5,2\n")->schema_columns, (Fields{"heel"}));
}

// ---------------------------------------------------------------------------------------------
// Generic track CSV

Result<NativeImportParseResult> generic(std::string_view text, std::optional<Value> patch = std::nullopt) {
    // The temporary vector gives the reader bytes of its own, as in the owned case of the release
    // test further down.
    return parse_generic_track_csv_import(bytes_of(text), "track.csv", std::move(patch));
}

// Both rows end up in one file although their times are written differently: 1715000000 is epoch
// seconds for 2024-05-06T12:53:20Z, one second before the ISO time of the second row.
TEST(GenericTrackCsv, CommentPreambleAndTimeForms) {
    auto r = generic(
        "# Title: Morning race\n"
        "# BoatNo: 7\n"
        "# TWD: 215\n"
        "# Team: Blue\n"
        "## Source: Club export\n"
        "# no colon here\n"
        "# Unknown: x\n"
        "Time,Lat,Lon,SOG\r\n"
        "1715000000,45.5,5.25,6.5\r\n"
        "2024-05-06T12:53:21Z,45.6,5.5,7\r\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->row_count, 2u);
    EXPECT_EQ(meta_text(r->meta, "headerTitle"), R"("Morning race")");
    // A title in the preamble fills headerTitle only; logName keeps its default. The custom reader
    // differs here and takes the title of an own export as the log name too.
    EXPECT_EQ(meta_text(r->meta, "logName"), R"("No Title")");
    // Numeric preamble values are stored as JSON numbers, hence no quotes around 7 and 215, while
    // the team name is stored as a string.
    EXPECT_EQ(meta_text(r->meta, "boatNumber"), "7");
    EXPECT_EQ(meta_text(r->meta, "twd"), "215");
    EXPECT_EQ(meta_text(r->meta, "teamName"), R"("Blue")");
    // More than one leading # is accepted, so the "## Source" line is read like the others.
    EXPECT_EQ(meta_text(r->meta, "fileSource"), R"("Club export")");
    // A well-formed line with a key the reader does not know is ignored without failing the
    // import, as is the line that has no colon.
    EXPECT_EQ(meta_text(r->meta, "Unknown"), "<absent>");
    EXPECT_EQ(meta_text(r->meta, "csvProviderId"), R"("generic-track-csv")");
    EXPECT_EQ(meta_text(r->meta, "isGenericTrackCsv"), "true");
    EXPECT_EQ(meta_text(r->meta, "originalFileName"), R"("track.csv")");
    EXPECT_EQ(meta_text(r->diagnostics, "timestampFormat"), R"("iso_year_first")");
    // The format reported for the file is the ISO one, and the epoch-seconds row is the one that
    // had to be read another way.
    EXPECT_EQ(meta_text(r->diagnostics, "timestampFallbacks"), "1");
    // Seven preamble lines, numbered 0 to 6, stand before the header.
    EXPECT_EQ(meta_text(r->diagnostics, "headerLineIndex"), "7");
    EXPECT_EQ(r->schema_columns, (Fields{"sog"}));

    // Non-numeric numbers, empty texts and the caller's patch.
    auto p = generic("# TWD: north\n# BoatNo: 12.5\n# Team:\ntimestamp,lat,lon\n1715000000,1,1\n",
                     parse_or_die(R"({"logName":"Mine","teamName":" "})"));
    ASSERT_TRUE(p) << p.error();
    // "north" is not a number, so the entry is left out altogether and not stored as text.
    EXPECT_EQ(meta_text(p->meta, "twd"), "<absent>");
    EXPECT_EQ(meta_text(p->meta, "boatNumber"), "12.5");
    // An empty team in the file is kept as an empty string. The patch's blank " " does not replace
    // it, or the text here would hold a space.
    EXPECT_EQ(meta_text(p->meta, "teamName"), R"("")");
    // A non-blank patch entry does replace the reader's default "No Title".
    EXPECT_EQ(meta_text(p->meta, "logName"), R"("Mine")");
}

TEST(GenericTrackCsv, ColumnsExclusionsAndDerivedSpeed) {
    auto r = generic("timestamp,lat,lon,Boat Speed,Heading\n1715000000,45,5,10,90\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->schema_columns, (Fields{"boat_speed", "heading", "sog", "cog"}));
    // Boat Speed itself is kept as boat_speed, and sog is a scaled copy: 10 * 0.539957 is about
    // 5.4. The expected value is computed in float so that the comparison can be exact.
    EXPECT_EQ(*read_le<float>(r->value_columns[2].bytes, 0), 10.0f * 0.539957f);
    EXPECT_EQ(meta_text(r->meta, "bearingSourceMetadata"),
              R"({"contractName":"TillerwiseBearingSourceMetadata","contractVersion":1,)"
              R"("values":[{"key":"heading","reference":"unknown"}]})");

    // Begins with a line break because it is appended straight to a header; its four values fill
    // the four columns after lon.
    const std::string rows = "\n1715000000,45,5,1,2,3,4\n";
    auto excluded = generic("time,lat,lon,rowcount,pitchtarget,travel_port,changes_total" + rows);
    ASSERT_TRUE(excluded);
    // Here travel_port and changes_total are dropped, yet the next header keeps them once
    // pitchtarget is replaced by pitch. Whether such a column survives therefore depends on the
    // rest of the header, not on its own name alone; rowcount stays in both.
    EXPECT_EQ(excluded->schema_columns, (Fields{"rowcount", "pitchtarget"}));
    auto kept = generic("time,lat,lon,rowcount,pitch,travel_port,changes_total" + rows);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->schema_columns, (Fields{"rowcount", "pitch", "travel_port", "changes_total"}));
}

// The checks run in a fixed order, and each stage has its own message: no bytes, no header line,
// missing columns, then no valid rows. A text that would fail at several stages reports the
// earliest.
TEST(GenericTrackCsv, Refusals) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The semicolon text has a single field per line for this reader, so its time, lat and lon are
    // not found. A Date column does not stand in for a time. A header without rows fails with both
    // counts at 0, while bytes that are not text and a line too short for a position each count as
    // one invalid row.
    const Case cases[] = {
        {"", "Generic Track CSV import bytes are empty."},
        {"# Title: x\n\n#\n", "Generic Track CSV header row not found."},
        {"Date,Lat,Lon\n2024-05-01,1,1\n", "CSV is not Generic Track CSV: missing timestamp/lat/lon columns."},
        {"time;lat;lon\n1715000000;1;1\n", "CSV is not Generic Track CSV: missing timestamp/lat/lon columns."},
        {"time,lat,lon\n", "Generic Track CSV has no valid rows: invalid time/lat/lon rows=0, out-of-range lat/lon rows=0."},
        {"time,lat,lon\n\xFF\xFE,1,1\ngarbage\n",
         "Generic Track CSV has no valid rows: invalid time/lat/lon rows=2, out-of-range lat/lon rows=0."},
    };
    for (const Case& c : cases) {
        auto r = generic(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    // A header far wider than any log is refused before its columns are built.
    std::string wide = "time,lat,lon";
    // Each comma adds one empty field to the three named ones, so the header ends up three fields
    // above kMaxCsvHeaderFields.
    for (std::size_t i = 0; i < kMaxCsvHeaderFields; ++i) wide += ",";
    EXPECT_EQ(generic(wide + "\n1715000000,1,1\n").error(), "Generic Track CSV header has more than 65536 columns.");
}

TEST(GenericTrackCsv, LongSingleLineAndMixedLineEndings) {
    // A huge data line is read only as far as the header's columns.
    std::string text = "time,lat,lon,v\r\n1715000000,1,1,2";
    // Adds 4,194,304 commas to the first row, which already has the four fields that the header
    // asks for.
    text.append(4 << 20, ',');
    // The first \n ends the long row and the \r\n after it is a blank line, which adds no row.
    text += "\n\r\n1715000001,1,1,3\r1715000002,1,1,4\n";
    auto r = generic(text);
    ASSERT_TRUE(r) << r.error();
    // A lone CR does not end a line: the last two rows are one, read as the first of them with
    // an unreadable value.
    EXPECT_EQ(r->row_count, 2u);
    // Epoch seconds are stored as milliseconds: 1715000001 becomes 1715000001000.
    EXPECT_EQ(*read_le<double>(r->core_columns.ts, 1), 1715000001000.0);
    EXPECT_EQ(*read_le<float>(r->value_columns[0].bytes, 0), 2.0f);
    // Split at commas, the fourth field of this row is "3\r1715000002", which is no number. A
    // value that cannot be read becomes NaN and does not cost the row, unlike an unreadable time
    // or position.
    EXPECT_TRUE(std::isnan(*read_le<float>(r->value_columns[0].bytes, 1)));
}

// A reader that owns its bytes hands the read text back as it goes (every few MiB); the rows it
// reads after each release, of the bytes or of their lossy copy, are those of the borrowed read.
TEST(GenericTrackCsv, OwnedBytesReleasedAsRowsAreReadGiveTheSameColumns) {
    // The lossy round puts the byte 0xFF, which is never valid in UTF-8, into the preamble, so
    // that the reader has to work from its repaired copy and the releases apply to that copy.
    for (const bool lossy : {false, true}) {
        std::string text = lossy ? "# Source: caf\xff\nTime,Lat,Lon,SOG,Heel\n" : "Time,Lat,Lon,SOG,Heel\n";
        // 9 MiB is several times the few MiB between releases, so they happen while rows are still
        // being read. At about 41 bytes a row this gives roughly 230,000 rows, which the check for
        // more than 200,000 relies on.
        for (int i = 0; text.size() < (std::size_t{9} << 20); ++i) {
            // Times are in milliseconds, 100 ms apart. Starting the decimals at 100000 and 200000
            // keeps them six digits wide, so positions move evenly without zero padding. Every
            // fifth Heel is left empty to include missing values in the comparison.
            text += std::to_string(1'715'000'000'000 + int64_t{i} * 100) + ",45." + std::to_string(100000 + i) +
                    ",-3." + std::to_string(200000 + i) + "," + std::to_string(i % 97) + ".5," +
                    (i % 5 == 0 ? "" : std::to_string(i % 13)) + "\n";
        }
        // A named vector is only lent to the reader, so nothing in it may be given back; the
        // temporary in the next call is the one the reader owns.
        const std::vector<uint8_t> borrowed_bytes = bytes_of(text);
        auto borrowed = parse_generic_track_csv_import(borrowed_bytes, "track.csv", std::nullopt);
        auto owned = parse_generic_track_csv_import(bytes_of(text), "track.csv", std::nullopt);
        ASSERT_TRUE(borrowed && owned) << lossy;
        EXPECT_GT(owned->row_count, 200'000u);
        EXPECT_EQ(owned->row_count, borrowed->row_count);
        // Columns are compared as stored bytes. The empty Heel cells hold NaN, which would never
        // equal itself if compared as a float.
        EXPECT_TRUE(owned->core_columns.ts == borrowed->core_columns.ts);
        EXPECT_TRUE(owned->core_columns.lat == borrowed->core_columns.lat);
        EXPECT_TRUE(owned->core_columns.lon == borrowed->core_columns.lon);
        EXPECT_TRUE(owned->value_columns == borrowed->value_columns);
        EXPECT_EQ(json::to_text(owned->meta), json::to_text(borrowed->meta));
    }
}

// ---------------------------------------------------------------------------------------------
// Custom CSV and the own export

Result<NativeImportParseResult> custom(std::string_view text, std::optional<Value> patch = std::nullopt) {
    return parse_custom_csv_import(bytes_of(text), "export.csv", std::move(patch));
}

// The two markers that make a file an own export. A #Metadata line has to follow before the
// header, or the import is refused.
const std::string kOwnPreamble = "#Type:Tillerwise\n#FormatVersion:1\n";

// A plain file, without the own markers, drops any row that lacks part of its position; the second
// row has only a longitude and is the one counted as skipped.
TEST(CustomCsv, PlainCustomCsv) {
    auto r = custom("ISODateTimeUTC,Lat,Lon,SOG,COG\n2024-05-01T10:00:00Z,45,5,6,270\n2024-05-01T10:00:01Z,,5,6,270\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->row_count, 1u);  // no position, no row
    EXPECT_EQ(r->schema_columns, (Fields{"sog", "cog"}));
    EXPECT_EQ(meta_text(r->meta, "csvProviderId"), R"("custom-csv")");
    EXPECT_EQ(meta_text(r->meta, "csvFormatId"), R"("custom_csv")");
    EXPECT_EQ(meta_text(r->meta, "fileSource"), R"("Custom CSV")");
    EXPECT_EQ(meta_text(r->meta, "isCustomCsv"), "true");
    EXPECT_EQ(meta_text(r->diagnostics, "timestampFormat"), R"("iso_year_first")");
    EXPECT_EQ(meta_text(r->diagnostics, "skippedInvalidCoreRows"), "1");
    // No other alias applies: "Latitude" is a core column, "Heading" stays a value without a
    // derived course.
    auto h = custom("ISODateTimeUTC,latitude,lng,Heading\n2024-05-01T10:00:00Z,45,5,10\n");
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->schema_columns, (Fields{"heading"}));
}

TEST(CustomCsv, OwnExportRestoresMetadataAndKeepsRowsWithoutPosition) {
    // The second row has a time and a speed but no position. In a plain custom file it would be
    // dropped; the own preamble is what keeps it.
    const std::string body = "ISODateTimeUTC,Lat,Lon,SOG\n2024-05-01T10:00:00Z,45,5,6\n2024-05-01T10:00:01Z,,,7\n";
    auto r = custom(kOwnPreamble + R"(#Metadata:{"headerTitle":"Race 3","boatNumber":12,"headerComments":"c"})" +
                    "\n" + body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->row_count, 2u);
    // The missing position is stored as NaN, so code that uses these rows has to expect a latitude
    // that is not finite.
    EXPECT_TRUE(std::isnan(*read_le<double>(r->core_columns.lat, 1)));
    EXPECT_EQ(meta_text(r->meta, "headerTitle"), R"("Race 3")");
    // The metadata names no log, so the title serves as logName; likewise headerComments comes
    // back under the key comments.
    EXPECT_EQ(meta_text(r->meta, "logName"), R"("Race 3")");
    EXPECT_EQ(meta_text(r->meta, "boatNumber"), "12");
    EXPECT_EQ(meta_text(r->meta, "comments"), R"("c")");

    // The request's patch wins over the metadata line; blank entries of either are skipped.
    auto p = custom(kOwnPreamble + R"(#Metadata:{"logName":"File","teamName":"","eventName":"Cup"})" + "\n" + body,
                    parse_or_die(R"({"logName":"Mine","eventName":null})"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(meta_text(p->meta, "logName"), R"("Mine")");
    EXPECT_EQ(meta_text(p->meta, "eventName"), R"("Cup")");
    EXPECT_EQ(meta_text(p->meta, "teamName"), "<absent>");

    // An own export may name its time column "Timestamp UTC"; a plain file may not.
    const std::string utc = "Timestamp UTC,Lat,Lon\n2024-05-01T10:00:00Z,45,5\n";
    EXPECT_TRUE(custom(kOwnPreamble + "#Metadata:{}\n" + utc));
    // The same body without the preamble is judged as a plain file, and there ISODateTimeUTC is
    // required.
    EXPECT_EQ(custom(utc).error(), "CSV is not CustomCSV: missing ISODateTimeUTC column.");
    // The markers must match exactly once trimmed.
    EXPECT_EQ(custom("# Type: Tillerwise\n#FormatVersion:1\n#Metadata:{}\n" + utc).error(),
              "CSV is not CustomCSV: missing ISODateTimeUTC column.");
    // Spaces around a marker line do no harm, nor do those around the metadata object.
    EXPECT_TRUE(custom("  #Type:Tillerwise  \n #FormatVersion:1\n  #Metadata: {} \n" + utc));
}

TEST(CustomCsv, Refusals) {
    const std::string body = "ISODateTimeUTC,Lat,Lon\n2024-05-01T10:00:00Z,45,5\n";
    // This header has the ISODateTimeUTC column that a custom file needs, so only the full set of
    // TF35 columns sets it apart.
    std::string tf35 = "ISODateTimeUTC,Lat,Lon,BSP,TWS,TWD,Heading,HeightPort,HeightStbd,PortLat,PortLon,StbdLat,StbdLon";
    struct Case {
        std::string text;
        std::string error;
    };
    // Once both markers are recognised the preamble is checked strictly: the version first, then
    // that metadata is present, parses and is an object. The position in the JSON error counts
    // from the start of the object, not of the line: in {"a":} the sixth character is the closing
    // brace where a value should be. A time of day without a date, such as 10:00, makes the row
    // invalid.
    const Case cases[] = {
        {"", "Custom CSV import bytes are empty."},
        {"#Type:Tillerwise\n", "Custom CSV header row not found."},
        {"Time,Lat,Lon\n", "CSV is not CustomCSV: missing ISODateTimeUTC column."},
        {tf35 + "\n", "CSV is TF35, not CustomCSV."},
        {"#Type:Tillerwise\n#FormatVersion:2\n#Metadata:{}\n" + body, "Unsupported Tillerwise CSV format version."},
        {kOwnPreamble + body, "Tillerwise CSV metadata is missing."},
        {kOwnPreamble + "#Metadata:[1,2]\n" + body, "Tillerwise CSV metadata must be an object."},
        {kOwnPreamble + "#Metadata:{\"a\":}\n" + body,
         "Invalid Tillerwise CSV metadata: expected value at line 1 column 6"},
        {"ISODateTimeUTC,Lat,Lon\n10:00,45,5\n",
         "Custom CSV has no valid rows: invalid time/lat/lon rows=1, out-of-range lat/lon rows=0."},
    };
    for (const Case& c : cases) {
        auto r = custom(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    // Only the first metadata line counts.
    auto first = custom(kOwnPreamble + "#Metadata:{\"logName\":\"A\"}\n#Metadata:oops\n" + body);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(meta_text(first->meta, "logName"), R"("A")");
}

TEST(Tf35Columns, HeaderAliasesAndSignature) {
    const Fields header = {"ISODateTimeUTC", "Lat", "Lon", "BSP", "TWS", "TWD", "Heading",
                           "HeightPort", "HeightStbd", "PortLat", "PortLon", "StbdLat", "StbdLon", "Roll"};
    const Fields keys = tf35_header_keys(header);
    // The aliases of this reader differ from those of the others: BSP becomes sog, Heading becomes
    // cog and Roll becomes heel. Keys keep the order of the header, so a key's index is also the
    // index of its field in a row.
    EXPECT_EQ(keys, (Fields{"timestamp", "latitude", "longitude", "sog", "tws", "twd", "cog", "heightport",
                            "heightstbd", "portlat", "portlon", "stbdlat", "stbdlon", "heel"}));
    // An additional column, here heel, does not stop the match, but a single missing one does.
    EXPECT_TRUE(has_tf35_columns(keys));
    Fields without_twd = keys;
    // Index 5 is twd, counted in the key order checked above.
    without_twd.erase(without_twd.begin() + 5);
    EXPECT_FALSE(has_tf35_columns(without_twd));
}

// ---------------------------------------------------------------------------------------------
// Dispatch

TEST(CsvDispatch, GenericAndCustomProvidersReachTheirReaders) {
    NativeParserInput input;
    input.provider_id = "generic-track-csv";
    input.bytes = bytes_of("time,lat,lon\n1715000000,1,1\n");
    input.file_name = "a.csv";
    input.metadata_patch = parse_or_die(R"({"logName":"Patched"})");
    auto generic_result = dispatch_native_parser(input);
    ASSERT_TRUE(generic_result) << generic_result.error();
    EXPECT_EQ(meta_text(generic_result->meta, "logName"), R"("Patched")");

    input.provider_id = "custom-csv";
    // The bytes are still those of the generic file. Its "time" column is enough for the generic
    // reader but not for the custom one, which shows that the provider id selects the reader.
    EXPECT_EQ(dispatch_native_parser(input).error(), "CSV is not CustomCSV: missing ISODateTimeUTC column.");
    input.bytes.clear();
    EXPECT_EQ(dispatch_native_parser(input).error(), "Custom CSV import bytes are empty.");
}

// Follows an import from request to finished file: the bytes produced are opened again as SW2 v4,
// so the row count comes from the written file and not from the parser's own report.
TEST(CsvDispatch, ImportsEndAsSw2V4Files) {
    struct Case {
        const char* provider;
        std::string text;
        uint64_t rows;
    };
    // The provider ids are written with an underscore, capitals and outer spaces on purpose; they
    // have to be normalised before a reader is chosen. The custom case counts 3 rows because an
    // own export keeps the one without a position.
    const Case cases[] = {
        {"generic_track_csv", "# Title: Evening\nTime,Lat,Lon,SOG\n1715000000,45,5,6\n1715000001,45.001,5,6.5\n", 2},
        {" Custom-CSV ", kOwnPreamble + "#Metadata:{\"headerTitle\":\"Evening\"}\nISODateTimeUTC,Lat,Lon,SOG\n" +
                             "2024-05-01T10:00:00Z,45,5,6\n2024-05-01T10:00:01Z,,,6.5\n2024-05-01T10:00:02Z,45.001,5,7\n",
         3},
    };
    for (const Case& c : cases) {
        NativeImportSourceRequest request;
        request.provider_id = c.provider;
        request.file_name = "evening.csv";
        request.bytes = bytes_of(c.text);
        auto result = parse_native_import_source(std::move(request), 1.8e12);
        ASSERT_TRUE(result) << c.provider << ": " << result.error();
        auto opened = sw2_v4::open_sw2_v4_bytes(result->bytes, sw2_v4::kDefaultDecodedCacheBudget);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ((*opened)->row_count(), c.rows) << c.provider;
        EXPECT_EQ(meta_text(result->meta, "headerTitle"), R"("Evening")") << c.provider;
        // Only value columns are listed here; time and position are core columns and do not
        // appear.
        EXPECT_EQ(meta_text(result->summary, "importedValueKeys"), R"(["sog"])") << c.provider;
    }
}

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
// The text in a private read-only mapping of a file of its own, as a spooled upload's.
struct MappedText {
    // The text must not be empty, since mmap refuses a length of zero.
    explicit MappedText(const std::string& text) {
        std::FILE* file = std::tmpfile();
        EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
        // The bytes may still sit in the stdio buffer; the mapping shows only what has reached the
        // file, so they must be written out before mmap.
        std::fflush(file);
        size = text.size();
        data = static_cast<const uint8_t*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, ::fileno(file), 0));
        std::fclose(file);  // the mapping keeps the file
    }
    ~MappedText() { ::munmap(const_cast<uint8_t*>(data), size); }
    // The span is a view into the mapping and is valid only as long as this object lives.
    std::span<const uint8_t> bytes() const { return {data, size}; }
    const uint8_t* data = nullptr;
    std::size_t size = 0;
};

// Mapped bytes import as their vector does: SailGP CSV reads them in place (its scans and rows
// giving their pages back and reading them again where needed), the other readers a copy.
TEST(CsvDispatch, MappedBytesImportAsTheirVectorDoes) {
    const auto sailgp_rows = [](std::string text, std::size_t size) {
        for (int i = 0; text.size() < size; ++i) {
            char time[40];
            // i counts tenths of a second from 10:00. For i = 36605 the parts are hour 11, minute
            // 1, second 0 and tenth 5. At about 59 bytes a row, 3 MiB covers about an hour and a
            // half, so the hour stays far below 24.
            std::snprintf(time, sizeof time, "2024-05-01T%02d:%02d:%02d.%dZ", 10 + i / 36000, i / 600 % 60, i / 10 % 60, i % 10);
            // Two- to four-byte characters, so that some cross the check's steps.
            text += std::string(time) + ",45." + std::to_string(100000 + i) + ",5." + std::to_string(200000 + i) + "," +
                    std::to_string(i % 7) + "," + std::to_string(i % 360) + ",\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e" +
                    std::string(static_cast<std::size_t>(i % 3), 'x') + "\n";
        }
        return text;
    };
    const std::string header = "TIME,LATITUDE_GPS_unk,LONGITUDE_GPS_unk,TRK_LEG_NUM_unk,COG,NOTE\n";
    struct Case {
        const char* provider;
        std::string text;
    };
    // The sizes of 2 and 3 MiB give the in-place reader room to hand pages back while it works.
    // The third text has no header row at all, and the last goes to a reader that works on a copy
    // of the mapping.
    const Case cases[] = {
        {"sailgp-csv", sailgp_rows(header, std::size_t{3} << 20)},
        {"sailgp-csv", sailgp_rows("# caf\xff\n" + header, std::size_t{2} << 20)},  // not UTF-8: the lossy copy
        {"sailgp-csv", "# only\n\n"},
        {"generic_track_csv", "# Title: Evening\nTime,Lat,Lon,SOG\n1715000000,45,5,6\n1715000001,45.001,5,6.5\n"},
    };
    for (const Case& c : cases) {
        // Three cases share a provider, so the text size is what tells them apart in a failure
        // message.
        SCOPED_TRACE(c.provider + std::string(" ") + std::to_string(c.text.size()));
        // Each parse consumes its request, so both start from a fresh one that differs only in
        // where the bytes come from.
        const auto request = [&] {
            NativeImportSourceRequest r;
            r.provider_id = c.provider;
            r.file_name = "race.csv";
            return r;
        };
        NativeImportSourceRequest from_vector = request();
        from_vector.bytes = bytes_of(c.text);
        auto expected = parse_native_import_source(std::move(from_vector), 1.8e12);
        // Must outlive the parse below, because the request holds only a span into it.
        const MappedText mapped(c.text);
        NativeImportSourceRequest in_place = request();
        in_place.mapped_bytes = mapped.bytes();
        auto got = parse_native_import_source(std::move(in_place), 1.8e12);
        // Both roads must agree on success before either result is used; for a failing text the
        // error messages are compared instead and the loop moves on.
        ASSERT_EQ(bool(got), bool(expected));
        if (!expected) {
            EXPECT_EQ(got.error(), expected.error());
            continue;
        }
        // Rules out two empty files passing the next comparison as equal.
        EXPECT_GT(got->bytes.size(), 0u);
        EXPECT_TRUE(got->bytes == expected->bytes);
        EXPECT_EQ(json::encode_text(*got), json::encode_text(*expected));
    }
}

// The hook a reader calls as it goes gives back every whole page before each pointer it is
// handed, the page the call before cut included, and none after.
TEST(CsvText, ReleaseHooksGiveBackEveryPageBeforeTheirPointer) {
    constexpr std::size_t kPage = 4096;
    const auto check = [&](const uint8_t* base, std::size_t size, const std::function<void(const char*)>& release) {
        const char* text = reinterpret_cast<const char*>(base);
        // Both pointers lie in the middle of a page. The first call may not release the page it
        // cuts, and the second, three pages further on, must then include it.
        release(text + 2 * kPage + kPage / 2);
        release(text + 5 * kPage + kPage / 2);
        // The end of the last whole page before the second pointer, as an offset from the base.
        // With an aligned base this is 5 * 4096 = 20480; with a base 16 bytes into a page it is
        // 20464.
        const std::size_t to = (reinterpret_cast<std::uintptr_t>(text + 5 * kPage + kPage / 2) & ~(kPage - 1)) -
                               reinterpret_cast<std::uintptr_t>(text);
        // The offset of the first page boundary at or after the base: 0 when aligned, 4080 for a
        // base 16 bytes into a page. Bytes before it share their page with other memory, so they
        // are not checked.
        const std::size_t from = (kPage - reinterpret_cast<std::uintptr_t>(text) % kPage) % kPage;
        for (std::size_t i = from; i < to; ++i) ASSERT_EQ(base[i], 0) << i;
        // Everything from the page cut by the second pointer onwards must still hold its text, as
        // the reader has not finished with it.
        for (std::size_t i = to; i < size; ++i) ASSERT_EQ(base[i], 'a') << i;
    };
    const std::size_t size = 8 * kPage;
    std::vector<uint8_t> owned(size, 'a');
    CsvSource source;
    // The view has to point into the very buffer handed to the hook, since page positions are
    // worked out from addresses.
    source.text = std::string_view(reinterpret_cast<const char*>(owned.data()), owned.size());
    const uint8_t* data = owned.data();
    check(data, size, release_read_text(owned, source));
    // A private mapping of a file of zeros, written in memory: its given-back pages read the file again.
    std::FILE* file = std::tmpfile();
    // Extending an empty file this way makes it read as zeros throughout, which is what the check
    // expects of released pages.
    ASSERT_EQ(::ftruncate(::fileno(file), static_cast<off_t>(size)), 0);
    // With MAP_PRIVATE the writes below go to copies of the pages in memory and never reach the
    // file.
    auto* mapped = static_cast<uint8_t*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, ::fileno(file), 0));
    std::fclose(file);
    // mmap reports failure through MAP_FAILED, which is not a null pointer.
    ASSERT_NE(mapped, MAP_FAILED);
    std::fill(mapped, mapped + size, 'a');
    CsvSource in_place;
    in_place.text = std::string_view(reinterpret_cast<const char*>(mapped), size);
    check(mapped, size, release_mapped_text({mapped, size}, in_place));
    ::munmap(mapped, size);
}
#endif

}  // namespace
}  // namespace tillerwise::core::imports
