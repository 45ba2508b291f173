// Universal CSV inspection, rebind, validated preview and import: the proposal and its state,
// the field options and angle fields, every refusal of the import and its row rules.

#include "base/le_bytes.hpp"
#include "imports/universal_csv/csv_table.hpp"
#include "imports/universal_csv/universal_csv.hpp"

#include "contract_outcome.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace tillerwise::core::imports::universal_csv {
namespace {

using json::Value;
using testing::parse_or_die;

// Copies the characters as they are, with no byte order mark or terminating zero added, so a
// fingerprint taken from the result depends on the text alone.
std::vector<uint8_t> universal_bytes_of(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A track moving north-east about 11 m a second from (lat0, lon0), one row a second.
std::string track(const std::string& header, int rows, double lat0, double lon0,
                  const std::function<std::string(int)>& extra = nullptr) {
    // The header must also name the columns that extra fills. The row text ends in a newline after
    // the last row, which the line splitter in SpeedRuleAtEightyPercent relies on.
    std::string text = header + "\n";
    char line[160];
    for (int i = 0; i < rows; ++i) {
        // Five decimals keep the 0.0001 degree step exact: from 65.1 the rows read 65.10000,
        // 65.10010, 65.10020. Fewer than four would print neighbouring rows as the same position
        // and flatten the movement.
        std::snprintf(line, sizeof line, "%d,%.5f,%.5f", 1700000000 + i, lat0 + 0.0001 * i, lon0 + 0.0001 * i);
        text += line;
        // The callback returns cells without the leading comma. It may return several cells joined
        // by commas, as AngleBindingsAndCourseEvidence does for six columns.
        if (extra) text += "," + extra(i);
        text += "\n";
    }
    return text;
}

// A null pointer or a value of another kind becomes an empty string, so tests can chain find()
// without a null check. The price is that an absent member and an empty one look alike here.
std::string text_of(const Value* v) { return v != nullptr && v->is_string() ? v->as_string() : std::string(); }
std::string state_of(const Value& doc) { return text_of(doc.find("state")); }
// A missing or empty reasons array also gives an empty string, so a failed expectation prints a
// readable difference instead of stopping the test program.
std::string first_reason(const Value& doc) {
    const Value* reasons = doc.find("reasons");
    return reasons != nullptr && !reasons->as_array().empty() ? text_of(&reasons->as_array()[0]) : std::string();
}

// Goes through the JSON parser rather than building the value by hand, so the column numbers have
// the kind that parsed input has. binding({0, 1}, "gps-week-seconds") becomes
// {"columns":[0,1],"format":"gps-week-seconds"}. The format is pasted in unescaped and must hold
// no quotes.
Value binding(std::vector<int> columns, const std::string& format) {
    std::string text = "{\"columns\":[";
    for (std::size_t i = 0; i < columns.size(); ++i) text += (i ? "," : "") + std::to_string(columns[i]);
    return parse_or_die(text + "],\"format\":\"" + format + "\"}");
}

// A mapping stamped for `bytes`, with the bindings given.
Value mapping_for(const std::vector<uint8_t>& bytes, Value time, Value lat, Value lon, Value optional = Value::object()) {
    // The expectation below records a failure but does not leave the function, and the table is
    // dereferenced right after it. Callers must therefore pass bytes in which a table can be
    // detected.
    auto table = detect_csv_table(bytes);
    EXPECT_TRUE(table);
    Value m = Value::object();
    m.set("contractVersion", Value::unsigned_integer(1));
    // Both fingerprints are computed from the same bytes, so an unedited mapping passes the source
    // and layout checks. Refusal tests then change one member and know which check answers.
    m.set("sourceFingerprint", Value::string(source_fingerprint(bytes)));
    m.set("layoutFingerprint", Value::string(layout_fingerprint(*table)));
    m.set("delimiter", Value::string(std::string(1, table->delimiter)));
    // Rows count from zero. A header on the first line gives headerRow 0 and dataStartRow 1, while
    // a table without a header is marked by a signed -1.
    m.set("headerRow", table->has_header ? Value::unsigned_integer(table->start_row) : Value::signed_integer(-1));
    m.set("dataStartRow", Value::unsigned_integer(table->data_start_row()));
    m.set("timestamp", std::move(time));
    m.set("latitude", std::move(lat));
    m.set("longitude", std::move(lon));
    m.set("optional", std::move(optional));
    return m;
}

// Binds the column order that track() writes: time, latitude, longitude. Further columns stay
// unbound unless the optional object names them.
Value basic_mapping(const std::vector<uint8_t>& bytes, Value optional = Value::object()) {
    return mapping_for(bytes, binding({0}, "unix-s"), binding({1}, "degrees"), binding({2}, "degrees"), std::move(optional));
}

// Passing no mapping leaves the choice of columns to the import itself, which
// DecimalDegreesThatAlsoReadAsNmeaNeedResolution uses to show the refusal of an ambiguous file.
Result<NativeParsedImport> import_of(const std::vector<uint8_t>& bytes, std::optional<Value> mapping,
                                     std::optional<int64_t> anchor = std::nullopt) {
    return parse_universal_csv_import(bytes, "x.csv", anchor, std::move(mapping), std::nullopt);
}

// Decodes the first value column with this key from little-endian 32-bit floats. An unknown key
// gives an empty vector, which is how the tests recognise a column that the import left out.
std::vector<float> column(const NativeParsedImport& parsed, const std::string& key) {
    for (const auto& c : parsed.value_columns) {
        if (c.key != key) continue;
        std::vector<float> out;
        for (uint32_t i = 0; i < c.length; ++i) out.push_back(*read_le<float>(c.bytes, i));
        return out;
    }
    return {};
}

// Timestamps are stored as 64-bit floats in milliseconds. Values near 1.7e12 lie far below 2^53,
// so whole milliseconds are exact and tests may compare them with ==.
std::vector<double> times(const NativeParsedImport& parsed) {
    std::vector<double> out;
    for (uint32_t i = 0; i < parsed.row_count; ++i) out.push_back(*read_le<double>(parsed.core_columns.ts, i));
    return out;
}

// Latitudes above 60 and longitudes above 60 have no "nmea" reading: one interpretation stands out.
const std::string kClearTrack = track("time,lat,lon", 30, 65.1, 70.3);

TEST(UniversalCsvInspect, ClearTrackIsReadyAndValidated) {
    const auto bytes = universal_bytes_of(kClearTrack);
    // No anchor is passed: "unix-s" carries its own date, so detection has to succeed without one.
    const Value doc = inspect_universal_csv(bytes, std::nullopt);
    EXPECT_EQ(state_of(doc), "ready");
    EXPECT_EQ(first_reason(doc), "Detected from values, chronology and position continuity.");
    const Value& proposed = *doc.find("proposedMapping");
    EXPECT_EQ(*proposed.find("timestamp"), binding({0}, "unix-s"));
    EXPECT_EQ(*proposed.find("latitude"), binding({1}, "degrees"));
    EXPECT_EQ(*proposed.find("longitude"), binding({2}, "degrees"));
    EXPECT_EQ(text_of(proposed.find("sourceFingerprint")), source_fingerprint(bytes));
    EXPECT_EQ(proposed.find("headerRow")->as_unsigned(), 0u);
    EXPECT_EQ(proposed.find("dataStartRow")->as_unsigned(), 1u);
    // The usable count covers all 30 rows, while the preview below stops at 12. The two numbers
    // must not be derived from each other.
    EXPECT_EQ(doc.find("usableRows")->as_unsigned(), 30u);
    EXPECT_EQ(doc.find("rejectedRows")->to_double(), 0.0);
    // The first row holds 1700000000 seconds, which is 1.7e12 milliseconds.
    EXPECT_EQ(doc.find("timeRange")->find("firstTimestampMs")->to_double(), 1.7e12);
    EXPECT_EQ(doc.find("preview")->as_array().size(), 12u);
    // The detected preview carries integer timestamps. The preview made from a given mapping
    // carries floating ones, as ValidatedPreviewRowsAndRefusal checks, so a change that unifies
    // the two paths shows up here.
    EXPECT_EQ(doc.find("preview")->as_array()[0].find("timestampMs")->kind(), Value::Kind::unsigned_integer);
    EXPECT_EQ(text_of(doc.find("timeAssumption")), "");
    EXPECT_EQ(doc.find("columns")->as_array().size(), 3u);
    // The "unix-ms", "unix-us" and "unix-ns" readings of the same column fail the speed check.
    for (const Value& alt : doc.find("alternatives")->as_array()) {
        // Read as milliseconds, neighbouring rows would be 1 ms apart while the position moves
        // about 12 m, which is some 12 km a second. Microseconds and nanoseconds make it faster
        // still.
        const std::string format = text_of(alt.find("timestamp")->find("format"));
        EXPECT_TRUE(format != "unix-ms" && format != "unix-us" && format != "unix-ns") << format;
    }
}

TEST(UniversalCsvInspect, MarginOfFifteenIsConfident) {
    // "pos" reads as "nmea" with the hemisphere hint (25) where "lat" reads as degrees by its
    // label (40): the two best combinations differ by 15. (Every score is a multiple of 5, so a
    // margin of 14 cannot occur.)
    auto with_pos = [] {
        std::string text = "time,lat,pos,lon\n";
        char line[160];
        for (int i = 0; i < 30; ++i) {
            const double lat = 65.1 + 0.0001 * i;
            // Both columns describe the same position, so both readings survive the movement check
            // and only the score separates them. For 65.1 the "pos" cell is 65 * 100 + 0.1 * 60,
            // printed as 6506.0000N. Four decimals of a minute keep the 0.006 minute step between
            // rows.
            std::snprintf(line, sizeof line, "%d,%.4f,%.4fN,%.4f\n", 1700000000 + i, lat,
                          std::floor(lat) * 100 + (lat - std::floor(lat)) * 60, 70.3 + 0.0001 * i);
            text += line;
        }
        return inspect_universal_csv(universal_bytes_of(text), std::nullopt);
    };
    const Value fifteen = with_pos();
    // A margin of exactly 15 must already count as confident. If the bound became exclusive, the
    // state would turn into "needs-resolution" and the reason would be printed.
    EXPECT_EQ(state_of(fifteen), "ready") << first_reason(fifteen);
    EXPECT_EQ(*fifteen.find("proposedMapping")->find("latitude"), binding({1}, "degrees"));
    const json::Array& alternatives = fifteen.find("alternatives")->as_array();
    // Has to be an ASSERT, because the next line indexes the second entry. That entry is the
    // runner-up, so the order of the list is part of what is tested.
    ASSERT_GE(alternatives.size(), 2u);
    EXPECT_EQ(*alternatives[1].find("latitude"), binding({2}, "nmea"));
}

TEST(UniversalCsvInspect, DecimalDegreesThatAlsoReadAsNmeaNeedResolution) {
    // As "nmea", 52.1 means 0 degrees and 52.1 minutes, and 4.3 means 4.3 minutes. Both are valid
    // because the minutes stay below 60, whereas 65.1 and 70.3 in the clear track are not. The
    // movement shrinks by a factor of 60 and so stays plausible too.
    const Value doc = inspect_universal_csv(universal_bytes_of(track("time,lat,lon", 30, 52.1, 4.3)), std::nullopt);
    EXPECT_EQ(state_of(doc), "needs-resolution");
    EXPECT_EQ(first_reason(doc), "More than one interpretation fits. Choose the correct track and time format.");
    const Value& proposed = *doc.find("proposedMapping");
    // An undecided result still proposes its best guess, here plain degrees, so the user can
    // confirm it instead of starting from nothing.
    EXPECT_EQ(*proposed.find("latitude"), binding({1}, "degrees"));
    EXPECT_EQ(*proposed.find("longitude"), binding({2}, "degrees"));
    bool nmea = false;
    for (const Value& alt : doc.find("alternatives")->as_array()) {
        nmea = nmea || text_of(alt.find("latitude")->find("format")) == "nmea";
        // Ambiguity in the position format must not let an implausible time unit back in, so this
        // is checked on each alternative, while one "nmea" entry is enough for the flag above.
        EXPECT_NE(text_of(alt.find("timestamp")->find("format")), "unix-ms");
    }
    EXPECT_TRUE(nmea);
    EXPECT_EQ(doc.find("usableRows"), nullptr);  // no whole-file read unless ready
    // Without a mapping the import refuses it.
    auto imported = import_of(universal_bytes_of(track("time,lat,lon", 30, 52.1, 4.3)), std::nullopt);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), "CSV needs column or format selection before import.");
}

TEST(UniversalCsvInspect, SpeedRuleAtEightyPercent) {
    // 11 sample rows, 10 counted pairs: one far row costs two pairs (there and back).
    auto with_outliers = [](std::vector<int> at) {
        // Eleven rows give ten neighbouring pairs, so one pair is worth exactly ten percent and
        // the limit can be hit precisely.
        std::string text = track("time,lat,lon", 11, 65.1, 70.3);
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            // The search always finds a newline because the text ends in one. With a last line
            // left open, the end position would be npos and the split would go wrong.
            const std::size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        // Index 1 + i skips the header line. The time stays in sequence and only the position
        // jumps, by about a degree or 111 km in one second, so the row fails for speed and not for
        // chronology.
        for (const int i : at) lines[1 + i] = std::to_string(1700000000 + i) + ",66.1,71.3";
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return inspect_universal_csv(universal_bytes_of(out), std::nullopt);
    };
    // One far row spoils the pairs 3-4 and 4-5, leaving 8 of 10. Exactly 80 percent still passes.
    EXPECT_EQ(state_of(with_outliers({4})), "ready");
    // Rows 3 and 7 are not neighbours, so they spoil four different pairs and leave 6 of 10. Two
    // adjacent far rows at the same place would spoil only two.
    const Value dropped = with_outliers({3, 7});
    EXPECT_EQ(state_of(dropped), "needs-resolution");
    EXPECT_EQ(first_reason(dropped), "Select timestamp, latitude and longitude columns and formats.");
    EXPECT_TRUE(dropped.find("alternatives")->as_array().empty());
    EXPECT_TRUE(dropped.find("preview")->as_array().empty());
    EXPECT_TRUE(dropped.find("timeRange")->find("firstTimestampMs")->is_null());
    // With no interpretation left, the proposal is still an object whose bindings are null. That
    // differs from an unsupported file, where the whole proposedMapping is null.
    EXPECT_TRUE(dropped.find("proposedMapping")->find("timestamp")->is_null());
}

TEST(UniversalCsvInspect, UnsupportedDocuments) {
    struct Case {
        std::string text;
        const char* reason;
    };
    // The cases fail in turn for a single column, a single data row, a variable/value column pair
    // and a second boat name in row 3. The last two contain a track that would otherwise be
    // ambiguous, so they also show that these guards answer before any question about formats.
    const Case cases[] = {
        {"a\nb\nc\n", "No rectangular sailing CSV table found."},
        {"time,lat,lon\n1700000000,52.1,4.3\n", "At least two telemetry rows are needed to identify this file."},
        {track("time,lat,lon,variable,value", 5, 52.1, 4.3, [](int) { return std::string("x,1"); }),
         "Long-form channel/value telemetry needs alignment before CSV import."},
        {track("time,lat,lon,Boat", 5, 52.1, 4.3, [](int i) { return std::string(i == 3 ? "B" : "A"); }),
         "CSV contains multiple boats or tracks. Split it into one file per boat before importing."},
    };
    for (const Case& c : cases) {
        const Value doc = inspect_universal_csv(universal_bytes_of(c.text), std::nullopt);
        EXPECT_EQ(state_of(doc), "unsupported");
        EXPECT_EQ(first_reason(doc), c.reason);
        // The member must be present and null. A missing member would give a null pointer from
        // find().
        EXPECT_TRUE(doc.find("proposedMapping")->is_null());
        // Pins the number of members in an unsupported document, so adding or dropping a key fails
        // here and the message prints the whole document.
        EXPECT_EQ(doc.members().size(), 8u) << json::to_text(doc);
    }
    // One boat, blank cells and a repeated header line pass the guard.
    std::string one_boat = track("time,lat,lon,Boat", 5, 65.1, 70.3, [](int i) { return std::string(i == 2 ? "" : "A"); });
    // The repeated header puts the word "Boat" into the boat column. Counted as data, it would
    // look like a second boat next to "A".
    one_boat += "time,lat,lon,Boat\n";
    // Tests the guard alone: the result may be ready or need resolution, as long as the file is
    // not turned away.
    EXPECT_NE(state_of(inspect_universal_csv(universal_bytes_of(one_boat), std::nullopt)), "unsupported");
}

TEST(UniversalCsvInspect, ThreeColumnOptionsEndInTheGpsWeekPairs) {
    const Value doc = inspect_universal_csv(universal_bytes_of(kClearTrack), std::nullopt);
    const json::Array& options = doc.find("fieldOptions")->find("timestamp")->as_array();
    // Protects the subtraction below, since size() - 6 is unsigned and would wrap around on a
    // shorter list.
    ASSERT_GE(options.size(), 6u);
    // These are the ordered pairs of two different columns out of three, 3 * 2 = 6. Order matters
    // because one column is the week and the other the seconds, so {0, 1} and {1, 0} are separate
    // choices.
    const int pairs[6][2] = {{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(options[options.size() - 6 + i], binding({pairs[i][0], pairs[i][1]}, "gps-week-seconds"));
    }
    // The candidates first, then the single-column bindings not already listed: 54 in all.
    EXPECT_EQ(options.front(), binding({0}, "unix-s"));
    std::size_t singles = 0;
    // Two-column bindings are left out, so the six week pairs do not count. A candidate listed a
    // second time among the plain bindings would push the total above 54.
    for (const Value& o : options) singles += o.find("columns")->as_array().size() == 1 ? 1 : 0;
    EXPECT_EQ(singles, 54u);
    const Value& latitude = *doc.find("fieldOptions")->find("latitude");
    // Degrees in column 1 is both a detected candidate and one of the plain bindings, so a count
    // of exactly one proves that the merge drops the repeat.
    std::size_t degrees_col1 = 0;
    for (const Value& o : latitude.as_array()) degrees_col1 += o == binding({1}, "degrees") ? 1 : 0;
    EXPECT_EQ(degrees_col1, 1u);
    const Value& formats = *doc.find("fieldFormats");
    auto names = [&](const char* field) {
        std::vector<std::string> out;
        for (const Value& d : formats.find(field)->as_array()) out.push_back(text_of(d.find("format")));
        return out;
    };
    EXPECT_EQ(names("cog"), (std::vector<std::string>{"degrees", "radians"}));
    const auto time_formats = names("timestamp");
    EXPECT_NE(std::find(time_formats.begin(), time_formats.end(), "components"), time_formats.end());
    // Formats are listed in alphabetical order, not in order of likelihood, and a new format has
    // to keep that order.
    EXPECT_TRUE(std::is_sorted(time_formats.begin(), time_formats.end()));
    const auto lat_formats = names("latitude");
    EXPECT_NE(std::find(lat_formats.begin(), lat_formats.end(), "degrees-hemisphere"), lat_formats.end());
    for (const Value& d : formats.find("latitude")->as_array()) {
        if (text_of(d.find("format")) == "degrees-hemisphere") {
            // One column holds the number and the other the hemisphere letter, so a single column
            // can never satisfy this format.
            EXPECT_EQ(d.find("minimumColumns")->as_unsigned(), 2u);
            EXPECT_EQ(text_of(d.find("label")), "degrees hemisphere");
        }
    }
    // Comparing the serialized text fixes the order of the keys as well as their content.
    EXPECT_EQ(json::to_text(*doc.find("formatParameters")),
              R"({"custom":["epochMs","unitMillis"],"elapsed-s":["anchorMs"],"gps-week-seconds":["gpsUtcOffsetSeconds"],"time-only":["anchorMs"]})");
}

TEST(UniversalCsvInspect, AngleBindingsAndCourseEvidence) {
    // The track moves on a bearing of about 31 degrees; "course" agrees with it.
    const std::string text = track("time,lat,lon,Heading (deg),heading_true,heel_rad,roll,Course_over_ground,course", 30,
                                   65.1, 70.3, [](int i) {
                                       // Fills columns 3 to 8 in header order. At latitude 65.1 a
                                       // step of 0.0001 degrees each way is about 11.1 m north and
                                       // 4.7 m east, a bearing near 23 degrees, which the constant
                                       // last column repeats. The other angle columns drift or
                                       // alternate, so none of them follows the movement as
                                       // closely.
                                       return std::to_string(10 + i) + "," + std::to_string(300 + i % 50) + (i % 2 ? ",0.3," : ",-0.3,") +
                                              std::to_string((i % 11) / 20.0) + "," + std::to_string(200 + i * 5) +
                                              ",23";
                                   });
    const Value doc = inspect_universal_csv(universal_bytes_of(text), std::nullopt);
    ASSERT_EQ(state_of(doc), "ready") << first_reason(doc);
    // The proposal goes by the column names: heading_true beats "Heading (deg)" and supplies the
    // reference "true", heel_rad beats roll and supplies radians, and Course_over_ground beats
    // course. Column 8 agrees best with the movement and still is not proposed for cog.
    const Value& optional = *doc.find("proposedMapping")->find("optional");
    EXPECT_EQ(json::to_text(optional),
              R"({"cog":{"columns":[7],"format":"degrees","reference":"unknown"},)"
              R"("heading":{"columns":[4],"format":"degrees","reference":"true"},)"
              R"("heel":{"columns":[5],"format":"radians"}})");
    const json::Array& evidence = doc.find("angularEvidence")->as_array();
    // The entries below are read by index, so an empty list has to end the test here.
    ASSERT_FALSE(evidence.empty());
    EXPECT_EQ(*evidence[0].find("field"), binding({8}, "degrees"));
    EXPECT_LE(evidence[0].find("meanCourseDifferenceDegrees")->to_double(), 1.0);
    // Thirty rows form 29 segments, and each moves about 12 m, so none is left out as standing
    // still.
    EXPECT_EQ(evidence[0].find("movingSegments")->as_unsigned(), 29u);
    // Agreement with the movement ranks the choices offered for cog and heading, and column 8
    // leads both lists even though the proposal bound other columns.
    EXPECT_EQ(doc.find("fieldOptions")->find("cog")->as_array()[0], binding({8}, "degrees"));
    EXPECT_EQ(doc.find("fieldOptions")->find("heading")->as_array()[0], binding({8}, "degrees"));
    // Movement says nothing about heel, so its list simply begins with the first column.
    EXPECT_EQ(doc.find("fieldOptions")->find("heel")->as_array()[0], binding({0}, "degrees"));
}

TEST(UniversalCsvInspect, TimeOnlyAssumption) {
    std::string text = "time,lat,lon\n";
    char line[64];
    for (int i = 0; i < 20; ++i) {
        // Twenty rows keep the seconds between 00 and 19, so the clock text stays valid without
        // carrying into the minutes.
        std::snprintf(line, sizeof line, "12:00:%02d,%.4f,70.3\n", i, 65.1 + 0.0001 * i);
        text += line;
    }
    // The anchor is 2024-05-17T12:46:40Z. The cells hold only a clock time, so the date has to
    // come from the anchor, and the document must tell the user that this was assumed.
    const Value doc = inspect_universal_csv(universal_bytes_of(text), 1'715'950'000'000);
    EXPECT_EQ(text_of(doc.find("proposedMapping")->find("timestamp")->find("format")), "time-only");
    EXPECT_EQ(text_of(doc.find("timeAssumption")),
              "Recording date uses the source file modification date in UTC unless corrected.");
}

TEST(UniversalCsvRebind, FingerprintsAndLayout) {
    const auto bytes = universal_bytes_of(kClearTrack);
    Value mapping = basic_mapping(bytes);
    Value loose = mapping;
    loose.set("sourceFingerprint", Value::string(""));
    auto rebound = rebind_universal_csv_mapping(bytes, loose);
    ASSERT_TRUE(rebound);
    EXPECT_EQ(text_of(rebound->find("sourceFingerprint")), source_fingerprint(bytes));
    // Has the same header and column layout but 10 rows instead of 30, so only the source
    // fingerprint differs. The refusal below therefore comes from the source check and not from
    // the layout check.
    const auto other = universal_bytes_of(track("time,lat,lon", 10, 65.1, 70.3));
    auto foreign = rebind_universal_csv_mapping(other, mapping);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "CSV mapping belongs to another source.");
    // A null source fingerprint releases the mapping from its file, so it may be reused on another
    // file. The layout fingerprint is still compared, as the loop below shows.
    loose.set("sourceFingerprint", Value());
    EXPECT_TRUE(rebind_universal_csv_mapping(other, loose));
    // Renaming one header cell and putting a title line above the header both count as a new
    // layout, even though the time and position columns stay where they were.
    for (const std::string& changed : {track("t,lat,lon", 10, 65.1, 70.3), "title\n" + kClearTrack}) {
        auto refused = rebind_universal_csv_mapping(universal_bytes_of(changed), loose);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "CSV layout changed; review the columns again.");
    }
    // Blank lines in front of the header leave the layout unchanged, unlike the title line above.
    EXPECT_TRUE(rebind_universal_csv_mapping(universal_bytes_of("\n\n" + kClearTrack), loose));
    auto no_table = rebind_universal_csv_mapping(universal_bytes_of("a\nb\n"), loose);
    ASSERT_FALSE(no_table);
    EXPECT_EQ(no_table.error(), "No rectangular sailing CSV table found.");
}

TEST(UniversalCsvImport, MappingRefusals) {
    const auto bytes = universal_bytes_of(kClearTrack);
    using Edit = std::function<void(Value&)>;
    // Each edit is applied to a fresh valid mapping, so the message belongs to that one change and
    // edits cannot hide one another.
    struct Case {
        Edit edit;
        const char* message;
    };
    // The messages follow from the sample values. Latitude 65.1 taken as radians is about 3730
    // degrees and breaks the position limits, and column 2 as heel in radians is about 4028
    // degrees. Data start 99 lies behind the 31 lines of the file. Row numbers in messages count
    // from one with the header included, so the first data row is row 2.
    const Case cases[] = {
        {[](Value& m) { m.set("contractVersion", Value::unsigned_integer(2)); }, "CSV mapping belongs to another source or version."},
        {[](Value& m) { m.set("contractVersion", Value::string("1")); }, "CSV mapping belongs to another source or version."},
        {[](Value& m) { m.set("sourceFingerprint", Value()); }, "CSV mapping belongs to another source or version."},
        {[](Value& m) { m.set("layoutFingerprint", Value::string("x")); }, "CSV layout changed; review the columns again."},
        {[](Value& m) { m.set("timestamp", binding({}, "unix-s")); }, "Timestamp and position require separate source columns."},
        {[](Value& m) { m.set("timestamp", binding({1}, "unix-s")); }, "Timestamp and position require separate source columns."},
        {[](Value& m) { m.set("longitude", binding({1}, "degrees")); }, "Latitude and longitude require distinct components."},
        {[](Value& m) {
             // Both sides read the same half of the same column, which yields one number for two
             // coordinates. The check must therefore look at the format as well as the column.
             m.set("latitude", binding({1}, "pair-lat"));
             m.set("longitude", binding({1}, "pair-lat"));
         },
         "Latitude and longitude require distinct components."},
        {[](Value& m) { m.set("delimiter", Value::string("")); }, "CSV delimiter missing."},
        {[](Value& m) { m.set("delimiter", Value::unsigned_integer(44)); }, "CSV delimiter missing."},
        {[](Value& m) { m.set("dataStartRow", Value::signed_integer(-1)); }, "CSV data start missing."},
        {[](Value& m) { m.set("latitude", binding({1}, "radians")); }, "CSV position is outside latitude/longitude limits."},
        {[](Value& m) { m.set("optional", parse_or_die(R"({"heading":{"columns":[1],"format":"degrees","reference":"north"}})")); },
         "Unknown bearing reference."},
        {[](Value& m) { m.set("optional", parse_or_die(R"({"heading":{"columns":[0],"format":"nmea-x"}})")); },
         "CSV heading value does not match its selected angular format."},
        {[](Value& m) { m.set("optional", parse_or_die(R"({"heel":{"columns":[2],"format":"radians"}})")); },
         "heel is outside an attitude angle range."},
        {[](Value& m) { m.set("optional", parse_or_die(R"({"twa":{"columns":[1],"format":"degrees"}})")); },
         "Unknown optional sailing field."},
        {[](Value& m) { m.set("dataStartRow", Value::unsigned_integer(99)); },
         "CSV contains no usable rows under the selected interpretation."},
        {[](Value& m) { m.set("timestamp", binding({0}, "iso")); },
         "CSV row 2: conflicts with the selected timestamp or position format."},
    };
    for (const Case& c : cases) {
        Value mapping = basic_mapping(bytes);
        c.edit(mapping);
        auto imported = import_of(bytes, mapping);
        // Prints the expected message when an import unexpectedly succeeds, because the cases have
        // no names of their own.
        ASSERT_FALSE(imported) << c.message;
        EXPECT_EQ(imported.error(), c.message);
    }
    // ";;" means the semicolon: this comma file then reads as one column and conflicts.
    Value semi = basic_mapping(bytes);
    semi.set("delimiter", Value::string(";;"));
    auto semicolon = import_of(bytes, semi);
    ASSERT_FALSE(semicolon);
    EXPECT_EQ(semicolon.error(), "CSV row 2: conflicts with the selected timestamp or position format.");
    // Two boats in the header's Boat column, whatever the mapping binds.
    const auto boats = universal_bytes_of(track("time,lat,lon,Boat", 5, 65.1, 70.3, [](int i) { return std::string(i ? "A" : "B"); }));
    auto refused = import_of(boats, basic_mapping(boats));
    ASSERT_FALSE(refused);
    // The import words this more briefly than the inspection, which adds advice to split the file.
    // Code that matches on the text has to treat them as two messages.
    EXPECT_EQ(refused.error(), "CSV contains multiple boats or tracks.");
}

TEST(UniversalCsvImport, SkippedRowsAndCounters) {
    const std::string header = "time,lat,lon\n";
    // A units row before the data is skipped; after data rows it conflicts.
    const auto units_first = universal_bytes_of(header + "s,deg,deg\n1700000000,65.1,70.3\n1700000001,65.1001,70.3001\n");
    auto skipped = import_of(units_first, basic_mapping(units_first));
    ASSERT_TRUE(skipped) << skipped.error();
    // Both data rows survive and the units row adds nothing to the count.
    EXPECT_EQ(skipped->row_count, 2u);
    const auto units_later = universal_bytes_of(header + "1700000000,65.1,70.3\ns,deg,deg\n1700000001,65.1001,70.3001\n");
    auto later = import_of(units_later, basic_mapping(units_later));
    ASSERT_FALSE(later);
    // The header is row 1, the first data row is row 2 and the misplaced units row is row 3.
    EXPECT_EQ(later.error(), "CSV row 3: conflicts with the selected timestamp or position format.");
    // A repeated header line is skipped; NaN is rejected and the next row derives no speed;
    // equal times are both kept and counted.
    const auto mixed = universal_bytes_of(header + "1700000000,65.1,70.3\ntime,lat,lon\n1700000001,NaN,70.3\n"
                                         "1700000002,65.1001,70.3\n1700000002,65.1001,70.3\n1700000003,65.10012,70.3\n");
    auto read = import_of(mixed, basic_mapping(mixed));
    ASSERT_TRUE(read) << read.error();
    // Of the six lines after the header, the repeated header and the NaN row drop out, which
    // leaves four. Only the NaN row counts as rejected below, since a repeated header is not a
    // failed reading.
    EXPECT_EQ(read->row_count, 4u);
    EXPECT_EQ(read->diagnostics.find("rejectedRows")->as_unsigned(), 1u);
    EXPECT_EQ(read->diagnostics.find("timestampCollisions")->as_unsigned(), 1u);
    const auto sog = column(*read, "sog");
    ASSERT_EQ(sog.size(), 4u);
    // The first row has no predecessor to measure a speed from.
    EXPECT_TRUE(std::isnan(sog[0]));
    EXPECT_TRUE(std::isnan(sog[1]));  // after the rejected row
    EXPECT_TRUE(std::isnan(sog[2]));  // no time step
    // 0.00002 degrees of latitude is about 2.22 m in 1 s: 4.32 kn, and below 3 m no course.
    EXPECT_NEAR(sog[3], 2.2239 * 1.9438444924406, 0.01);
    // Accepts either form of an absent course: the whole column left out, or NaN in this row.
    EXPECT_TRUE(column(*read, "cog").empty() || std::isnan(column(*read, "cog")[3]));
    EXPECT_EQ(text_of(read->meta.find("csvSourceColumns")->as_array().data()), "time");
    // Neither angle was bound by the mapping. The cog entry is "true" because it is derived from
    // positions, while nothing supports a reference for heading, so it stays "unknown".
    EXPECT_EQ(json::to_text(*read->meta.find("bearingSourceMetadata")),
              R"({"contractName":"TillerwiseBearingSourceMetadata","contractVersion":1,"values":[{"key":"cog","reference":"true"},{"key":"heading","reference":"unknown"}]})");
}

TEST(UniversalCsvImport, DerivedMotion) {
    // 2 m in 1 s: 3.89 kn and no course; 100 m in 1 s: nothing derived.
    const double two_m = 2.0 / 111194.9266;  // degrees of latitude
    char text[256];
    // Nine decimals resolve about 0.1 mm, which keeps the 2 m step accurate enough for the speed
    // tolerance below. Longitude is constant, so the distance depends on latitude alone, at
    // 111194.9266 m a degree.
    std::snprintf(text, sizeof text, "time,lat,lon\n1700000000,10,20\n1700000001,%.9f,20\n1700000002,%.9f,20\n", 10 + two_m,
                  10 + two_m + 100.0 / 111194.9266);
    const auto bytes = universal_bytes_of(text);
    auto read = import_of(bytes, basic_mapping(bytes));
    ASSERT_TRUE(read) << read.error();
    const auto sog = column(*read, "sog");
    ASSERT_EQ(sog.size(), 3u);
    // 2 m/s * 1.94384 is 3.888 knots. A step too short for a course still gives a speed.
    EXPECT_NEAR(sog[1], 3.888, 0.005);
    // 100 m/s would be about 194 knots. The row itself is kept, as the size of 3 shows, and only
    // its derived speed is withheld.
    EXPECT_TRUE(std::isnan(sog[2]));
    // No row obtained a course, so the column is left out altogether instead of being delivered
    // full of NaN.
    EXPECT_TRUE(column(*read, "cog").empty());
}

TEST(UniversalCsvImport, MidnightRollAndClockReversal) {
    const int64_t anchor = 1'715'904'000'000;  // 2024-05-17T00:00:00Z
    // The mapping carries no anchorMs of its own, so the date comes from the anchor handed to the
    // import.
    auto time_only = [&](const std::string& rows) {
        const auto bytes = universal_bytes_of("time,lat,lon\n" + rows);
        return import_of(bytes, mapping_for(bytes, binding({0}, "time-only"), binding({1}, "degrees"), binding({2}, "degrees")),
                         anchor);
    };
    auto rolled = time_only("23:59:58,65.1,70.3\n23:59:59,65.1,70.3\n00:00:00,65.1,70.3\n");
    ASSERT_TRUE(rolled) << rolled.error();
    // The clock drops from 86,399,000 ms to 0 at midnight. Adding one day of 86,400,000 ms keeps
    // the times rising by one second a row.
    EXPECT_EQ(times(*rolled), (std::vector<double>{anchor + 86'398'000.0, anchor + 86'399'000.0, anchor + 86'400'000.0}));
    // Going back half an hour is no midnight crossing. Adding a day here would invent a gap of
    // 23.5 hours, so the import refuses the file.
    auto back = time_only("12:30:00,65.1,70.3\n12:00:00,65.1,70.3\n");
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), "CSV clock moves backwards. Resolve the clock reset or row ordering before import.");
}

TEST(UniversalCsvImport, HeadingInRadiansNegated) {
    const auto bytes = universal_bytes_of(track("time,lat,lon,hdg", 3, 65.1, 70.3, [](int) { return std::string("1.0"); }));
    // Heading and heel read the same column on purpose, so one cell shows both conversions:
    // radians with an integer sign, and degrees with a floating one.
    auto read = import_of(bytes, basic_mapping(bytes, parse_or_die(R"({"heading":{"columns":[3],"format":"radians","sign":-1},)"
                                                                   R"("heel":{"columns":[3],"format":"degrees","sign":-1.0}})")));
    ASSERT_TRUE(read) << read.error();
    // 1.0 radian is 57.29578 degrees. Negated it is -57.29578, and bringing it into the compass
    // circle gives 302.70422.
    EXPECT_NEAR(column(*read, "heading")[0], 302.70422f, 1e-3);
    EXPECT_FLOAT_EQ(column(*read, "heel")[0], 1.0f);  // a floating sign is ignored
    // The source column is also kept under its number counted from one, so column 3 becomes
    // source_column_4. It holds the cell as read, without the conversion or sign of the bindings.
    EXPECT_FLOAT_EQ(column(*read, "source_column_4")[0], 1.0f);
}

TEST(UniversalCsvPreview, ValidatedPreviewRowsAndRefusal) {
    // One size lies below the preview limit of 12 rows and one far above it, so the limit and the
    // whole-file counts are checked apart from each other.
    for (const int rows : {5, 500}) {
        const auto bytes = universal_bytes_of(track("time,lat,lon", rows, 65.1, 70.3));
        const Value doc = inspect_universal_csv_with_mapping(bytes, std::nullopt, basic_mapping(bytes));
        EXPECT_EQ(state_of(doc), "ready");
        EXPECT_EQ(first_reason(doc), "Selected interpretation validated against the whole file.");
        EXPECT_EQ(doc.find("preview")->as_array().size(), std::min(rows, 12));
        EXPECT_EQ(doc.find("preview")->as_array()[0].find("timestampMs")->kind(), Value::Kind::floating);
        // Counts the whole file: for 500 rows this is 500 although the preview shows 12.
        EXPECT_EQ(doc.find("validation")->find("parsedRows")->as_unsigned(), static_cast<uint64_t>(rows));
        EXPECT_EQ(doc.find("usableRows")->as_unsigned(), static_cast<uint64_t>(rows));
    }
    const auto bytes = universal_bytes_of(kClearTrack);
    Value wrong = basic_mapping(bytes);
    wrong.set("timestamp", binding({0}, "iso"));
    const Value doc = inspect_universal_csv_with_mapping(bytes, std::nullopt, wrong);
    EXPECT_EQ(state_of(doc), "needs-resolution");
    // A mapping that fails is reported with the import's own message, so the user sees the row
    // that conflicts.
    EXPECT_EQ(first_reason(doc), "CSV row 2: conflicts with the selected timestamp or position format.");
    // The document falls back to the detected mapping instead of repeating the "iso" binding that
    // has just failed.
    EXPECT_EQ(*doc.find("proposedMapping")->find("timestamp"), binding({0}, "unix-s"));
    EXPECT_EQ(doc.find("validation"), nullptr);
}

}  // namespace
}  // namespace tillerwise::core::imports::universal_csv
