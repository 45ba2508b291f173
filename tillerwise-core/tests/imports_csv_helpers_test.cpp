// CSV import helpers: lines and fields, header keys, time cells, core columns and bearing
// references, and the assembly of a CSV log into a parser result.

#include "base/le_bytes.hpp"
#include "imports/road/csv_columns.hpp"
#include "imports/road/csv_import_result.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/timestamp_text.hpp"

#include "contract_outcome.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::imports {
namespace {

using json::Value;
using testing::parse_or_die;
using Fields = std::vector<std::string>;

// Decodes a packed little-endian column back to doubles so that a test can compare numbers instead
// of bytes. The loop bound comes from le_count on the same bytes, which keeps the index within
// what read_le is dereferenced for; empty bytes give an empty vector.
std::vector<double> f64_column(const std::vector<uint8_t>& bytes) {
    std::vector<double> out;
    for (uint64_t i = 0; i < le_count<double>(bytes); ++i) out.push_back(*read_le<double>(bytes, i));
    return out;
}

// The float counterpart, for value columns. A missing cell comes back as NaN, which is unequal to
// itself, so columns with gaps have to be checked with isnan and not by comparing whole vectors.
std::vector<float> f32_column(const std::vector<uint8_t>& bytes) {
    std::vector<float> out;
    for (uint64_t i = 0; i < le_count<float>(bytes); ++i) out.push_back(*read_le<float>(bytes, i));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Lines and fields

TEST(CsvText, LinesCutAtLfWithCrlfAndNoTrailingEmptyLine) {
    using Lines = std::vector<std::string_view>;
    // Empty text has no lines at all, while a lone line feed further down gives one empty line.
    EXPECT_EQ(text_lines(""), Lines{});
    EXPECT_EQ(text_lines("a\r\nb\nc"), (Lines{"a", "b", "c"}));
    EXPECT_EQ(text_lines("a\n\n"), (Lines{"a", ""}));
    EXPECT_EQ(text_lines("a\rb\r\r\n"), (Lines{"a\rb\r"}));  // a lone CR stays in the line
    EXPECT_EQ(text_lines("\n"), (Lines{""}));
    // The lazy lines match, read in order, backwards and across their index stride.
    std::string many;
    // Rows 0, 3, 6 and so on are empty, and odd rows end in CRLF while even ones end in LF, so
    // empty lines occur with both endings. With the "tail" added below, the text has 201 lines,
    // the last one without a line end.
    for (int i = 0; i < 200; ++i) many += (i % 3 == 0 ? "" : "row" + std::to_string(i)) + (i % 2 ? "\r\n" : "\n");
    for (const std::string& text : {std::string(), std::string("a\r\nb\nc"), std::string("a\n\n"), std::string("a\rb\r\r\n"),
                                    std::string("\n"), many + "tail"}) {
        const Lines expected = text_lines(text);
        // The expected lines are string views into the same text, so text has to stay alive and
        // unchanged for the whole loop body.
        const TextLines lines(text);
        ASSERT_EQ(lines.size(), expected.size()) << text;
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
        // The test runs before the decrement, so the body sees size-1 down to 0, and an empty list
        // skips the loop instead of wrapping the unsigned index.
        for (std::size_t i = expected.size(); i-- > 0;) EXPECT_EQ(lines[i], expected[i]);
        for (std::size_t i = 0; i < expected.size(); i += 37) EXPECT_EQ(lines[i], expected[i]);
    }
}

TEST(CsvText, SplitsQuotedFieldsAnywhereAndTrims) {
    struct Case {
        const char* line;
        Fields fields;
    };
    // The rules these cases pin down: a quote may open or close in the middle of a cell, a doubled
    // quote inside quotes is one literal quote, and a quote left open runs to the end of the line.
    // Trimming also applies to what stood inside the quotes, so " a " in quotes becomes a. An
    // empty line is one empty field, not zero fields.
    const Case cases[] = {
        {"", {""}},
        {",", {"", ""}},
        {"a,\"b,c\",d", {"a", "b,c", "d"}},
        {"\"x\"\"y\"", {"x\"y"}},
        {"\"abc", {"abc"}},
        {"ab\"c,d\"e", {"abc,de"}},
        {"\"abc\"def", {"abcdef"}},
        {"\"a\",b", {"a", "b"}},
        {"\" a \" ,  b\t", {"a", "b"}},
        {"\xC2\xA0x\xE3\x80\x80,y", {"x", "y"}},  // Unicode white space at the edges
        {"\"a\"\"", {"a\""}},
    };
    for (const Case& c : cases) EXPECT_EQ(split_csv_line(c.line), c.fields) << c.line;
    // Only the given delimiter cuts. The semicolon inside the quotes stays in its cell just as a
    // comma does in the comma form.
    EXPECT_EQ(split_delimited_line("a;\"b;c\";d", ';'), (Fields{"a", "b;c", "d"}));

    // One record split again and again, and a field limit, give the same leading fields.
    CsvFields reused("stale,stale,stale,stale", ',');
    // The record goes from four fields to two, so the old third and fourth fields must be gone
    // from strings().
    reused.split("1,2", ',');
    EXPECT_EQ(reused.strings(), (Fields{"1", "2"}));
    // The limit counts fields, not delimiter characters: the quoted comma belongs to the second
    // field, which is returned whole before splitting stops.
    reused.split("1,\"2,x\",3,4", ',', 2);
    EXPECT_EQ(reused.strings(), (Fields{"1", "2,x"}));
    // A limit of zero leaves no fields, unlike splitting an empty line, which leaves one.
    reused.split("1,2", ',', 0);
    EXPECT_TRUE(reused.empty());
    // The count follows the same quoting rules as the split. The text has four commas, but one is
    // quoted, so there are four fields and not five.
    EXPECT_EQ(count_delimited_fields("1,\"2,x\",3,4", ','), 4u);
    EXPECT_EQ(count_delimited_fields("", ','), 1u);
}

// A cell that is one stretch of the line is a view of it; only cells that unquoting joins are
// copied, and many of them in one long line keep their texts (the copies never move).
TEST(CsvText, FieldsAreViewsOfTheLineButJoinedCells) {
    // Kept in a named string because the fields point into it and the pointer checks below need
    // its buffer to remain in place.
    const std::string line = "12.5, \"a,b\" ,\"x\"\"y\",ab\"c\"d,\"\"\"\"";
    const CsvFields fields(line, ',');
    ASSERT_EQ(fields.strings(), (Fields{"12.5", "a,b", "x\"y", "abcd", "\""}));
    // True when a field starts inside the line's own buffer, which tells a view from a copy even
    // where both hold the same text.
    const auto in_line = [&](std::string_view f) { return f.data() >= line.data() && f.data() < line.data() + line.size(); };
    EXPECT_TRUE(in_line(fields[0]));
    // Quotes and outer spaces can be dropped by narrowing the view, since a,b is one unbroken
    // stretch of the line.
    EXPECT_TRUE(in_line(fields[1]));
    EXPECT_TRUE(in_line(fields[4]));  // the one literal quote is the line's own
    // Here characters have to go from the middle: x""y loses one quote, and ab"c"d loses two. No
    // single stretch of the line holds the result, so these cells are copies.
    EXPECT_FALSE(in_line(fields[2]));
    EXPECT_FALSE(in_line(fields[3]));

    std::string wide;
    Fields expected;
    // Each cell has a doubled quote after its third letter, so all 300 must be joined. The
    // unquoted texts run from 7 to 48 characters, which covers short and long strings; a view of
    // an earlier copy would show wrong text if adding later copies moved it.
    for (int i = 0; i < 300; ++i) {
        const std::string cell = "cell" + std::to_string(i) + "-" + std::string(static_cast<std::size_t>(i % 40), 'z');
        wide += (i ? "," : "") + std::string("\"") + cell.substr(0, 3) + "\"\"" + cell.substr(3) + "\"";
        expected.push_back(cell.substr(0, 3) + "\"" + cell.substr(3));
    }
    // The record starts out holding a joined cell of its own, so the wide split must also replace
    // copies left from the previous line.
    CsvFields reused("short,\"a\"\"b\"", ',');
    reused.split(wide, ',');
    EXPECT_EQ(reused.strings(), expected);
    reused.split(wide.substr(0, wide.size() / 2), ',');
    EXPECT_EQ(reused.strings(), split_csv_line(wide.substr(0, wide.size() / 2)));
}

// Each candidate is counted outside quotes and the highest count wins. The ties below fit the
// order comma, semicolon, tab.
TEST(CsvText, DelimiterDetectionPrefersTheLaterCandidateOnTies) {
    // No candidate occurs, so all tie at zero and the tab is returned. A header with a single
    // column therefore gets a tab delimiter, not a comma.
    EXPECT_EQ(detect_csv_delimiter("time"), '\t');
    EXPECT_EQ(detect_csv_delimiter("a;b;c"), ';');
    EXPECT_EQ(detect_csv_delimiter("a,b;c"), ';');
    // The quoted semicolon isn't counted, so the comma wins by one to zero and not through the tie
    // rule.
    EXPECT_EQ(detect_csv_delimiter("\"a;b\",c"), ',');
    EXPECT_EQ(detect_csv_delimiter("a\tb,c,d"), ',');
}

TEST(CsvText, UniqueKeysNumericCellsAndRows) {
    // The caller owns the set of used keys, and each call adds the key it hands out, so the order
    // of calls decides which column gets the plain name.
    std::set<std::string> used;
    EXPECT_EQ(unique_field_key("SOG", used), "sog");
    EXPECT_EQ(unique_field_key("SOG", used), "sog_2");
    EXPECT_EQ(unique_field_key("sog", used), "sog_3");
    // A name with nothing left after normalizing gives the empty key. It isn't recorded, so the
    // set still holds just sog, sog_2 and sog_3, and a second such name would not get a suffix.
    EXPECT_EQ(unique_field_key("()", used), "");
    EXPECT_EQ(used.size(), 3u);

    // The remembering form gives the same keys around names that already hold a suffix.
    UniqueFieldKeys keys;
    EXPECT_EQ(keys.take("a"), "a");
    EXPECT_EQ(keys.take("a_3"), "a_3");
    // The second "a" takes the first free suffix, 2. The next one has to step over a_3, which was
    // taken as a literal name, and gets a_4.
    EXPECT_EQ(keys.take("a"), "a_2");
    EXPECT_EQ(keys.take("a"), "a_4");
    EXPECT_EQ(keys.take("a_5"), "a_5");
    // Keys are compared after lower-casing, so "A" continues the sequence of "a", and a_5 is
    // skipped because it was taken by name.
    EXPECT_EQ(keys.take("A"), "a_6");
    // Uses up a_7 to a_9999, the last suffix that is tried. After that, uniqueness is no longer
    // guaranteed, so callers can't assume distinct keys without limit.
    for (int i = 7; i <= 9999; ++i) keys.take("a");
    EXPECT_EQ(keys.take("a"), "a");  // every suffix taken: the plain key again

    struct NumberCase {
        const char* text;
        bool finite;
    };
    // Outer spaces and quotes are removed before the number is read, and the whole remainder must
    // be a decimal number. 1e400 is well formed but overflows a double, so it is refused along
    // with NaN and inf. Decimal commas, hex and digit grouping are refused too, not read up to the
    // first odd character.
    const NumberCase numbers[] = {{" \"12.5\" ", true}, {"1e400", false}, {"NaN", false}, {"inf", false},
                                  {"", false},          {"\"\"", false},  {"1,5", false}, {"-.5e-3", true},
                                  {"+7", true},         {"1.", true},     {"0x10", false}, {"1 000", false}};
    for (const NumberCase& c : numbers) EXPECT_EQ(is_finite_number_text(c.text), c.finite) << c.text;
    EXPECT_EQ(finite_number_cell("\"-12.25\""), -12.25);

    std::string out;
    // A field is quoted only if it holds a quote, comma, line feed or carriage return; a quote
    // inside is doubled. A row without fields still writes its line feed, and an empty field
    // writes nothing between its separators.
    append_csv_row(out, {"a", "b\"c", "d,e"});
    append_csv_row(out, Fields{});
    append_csv_row(out, {"", "x\ny", "r\r"});
    EXPECT_EQ(out, "a,\"b\"\"c\",\"d,e\"\n\n,\"x\ny\",\"r\r\"\n");
    // Reads the first written row back, so that writer and splitter agree on the quoting.
    EXPECT_EQ(split_csv_line("a,\"b\"\"c\",\"d,e\""), (Fields{"a", "b\"c", "d,e"}));
}

TEST(CsvText, SourceBytesDecodeWithReplacementAndHeaderLine) {
    // 0xFF can't occur in UTF-8, and E2 82 is the start of a three-byte character cut short by the
    // c. Each becomes one U+FFFD, so the two cut bytes share a single replacement, and the c after
    // them is kept. C3 A9 is valid and passes through.
    const std::vector<uint8_t> bytes = {'a', 0xFF, 'b', 0xE2, 0x82, 'c', 0xC3, 0xA9};
    // The literal is in pieces because a hex escape takes in all hex digits that follow: without
    // the break, the letters b and c would be read as part of \xBD.
    EXPECT_EQ(decode_source_text(bytes), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xC3\xA9");
    // Blank lines and lines whose first visible character is # are passed over. The result is a
    // zero-based line index, the same counting as header_line_index in the import spec.
    EXPECT_EQ(find_csv_header_line({"", "  # note", " \t", "time,lat"}), 3u);
    EXPECT_EQ(find_csv_header_line({"#a", "   "}), std::nullopt);
    EXPECT_EQ(default_log_title(), "No Title");
    // 1.0f is 0x3F800000, so its bytes in little-endian order are 00 00 80 3F.
    EXPECT_EQ(f32_le_bytes({1.0f}), (std::vector<uint8_t>{0, 0, 0x80, 0x3F}));
    EXPECT_EQ(f64_le_bytes({}), std::vector<uint8_t>{});
}

// ---------------------------------------------------------------------------------------------
// Time cells

constexpr int64_t kMay1Ten = 1'714'557'600'000;  // 2024-05-01T10:00:00Z

TEST(TimestampText, KindsReadTheirForms) {
    using K = TimestampKind;
    // One cell text read as one given kind. An empty ms means that this kind must refuse the text,
    // even if another kind could read it.
    struct Case {
        const char* text;
        K kind;
        std::optional<int64_t> ms;
    };
    // A plain number gets its unit from its size: 1715000000 is seconds, 1715000000123 is
    // milliseconds, and 45000.5 is a spreadsheet day count, (45000.5 - 25569) * 86400000 =
    // 1678881600000. A result of 0 ms counts as no time, so the epoch itself is refused in ISO
    // form too. Dates need a time of day and a four-digit year, impossible days such as 31
    // February are refused and not rolled over, and 12 AM is hour 0 while 12 PM stays 12.
    const Case cases[] = {
        {"1715000000", K::numeric_auto, 1'715'000'000'000},
        {"1715000000123", K::numeric_auto, 1'715'000'000'123},
        {"45000.5", K::numeric_auto, 1'678'881'600'000},
        {"0.5", K::numeric_auto, 500},
        {"-0.0004", K::numeric_auto, std::nullopt},  // rounds to 0
        {"0", K::numeric_auto, std::nullopt},
        {"1e400", K::numeric_auto, std::nullopt},
        {"1e300", K::numeric_auto, std::nullopt},  // far beyond 2100
        {"\" 1715000000 \"", K::numeric_auto, 1'715'000'000'000},
        {"2024-05-01T10:00:00Z", K::iso_year_first, kMay1Ten},
        {"2024-05-01 10:00:00", K::iso_year_first, kMay1Ten},
        {"2024/05/01 10:00:00", K::iso_year_first, kMay1Ten},
        {"2024-05-01T12:00:00+02:00", K::iso_year_first, kMay1Ten},
        {"2024-05-01T05:00:00-0500", K::iso_year_first, kMay1Ten},
        {"2024-05-01", K::iso_year_first, std::nullopt},
        {"1970-01-01T00:00:00Z", K::iso_year_first, std::nullopt},
        {"01.05.2024 10:00", K::day_first_dotted, kMay1Ten},
        {"1.5.2024 10:00:00.5", K::day_first_dotted, kMay1Ten + 500},
        {"01.05.24 10:00", K::day_first_dotted, std::nullopt},
        {"01/05/2024 10:00", K::day_first_slash, kMay1Ten},
        {"05/01/2024 10:00", K::month_first_slash, kMay1Ten},
        {"01/05/2024 10:00", K::month_first_slash, 1'704'448'800'000},  // 5 January
        {"31/02/2024 10:00", K::day_first_slash, std::nullopt},
        {"01/05/1899 10:00", K::day_first_slash, std::nullopt},
        {"31/12/2100 23:59:59", K::day_first_slash, 4'133'980'799'000},
        {"01/01/2101 00:00", K::day_first_slash, std::nullopt},
        {"20240501 100000", K::compact_year_first, kMay1Ten},
        {"20240501T10:00:00", K::compact_year_first, kMay1Ten},
        {"20240501 100000.25Z", K::compact_year_first, kMay1Ten + 250},
        {"20240501 1000", K::compact_year_first, std::nullopt},
        {"2024051 100000", K::compact_year_first, std::nullopt},
        {"01/05/2024 12:00:00 AM", K::day_first_slash, kMay1Ten - 10 * 3'600'000LL},
        {"01/05/2024 12:30 PM", K::day_first_slash, kMay1Ten + 2 * 3'600'000LL + 30 * 60'000LL},
        {"01/05/2024 13:00 PM", K::day_first_slash, std::nullopt},
        {"", K::iso_year_first, std::nullopt},
        {"\"\"", K::numeric_auto, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_timestamp_kind(c.text, c.kind), c.ms) << c.text << " kind " << static_cast<int>(c.kind);
    }
    // Without a given kind, the kinds are tried in turn and the first that reads the text gives
    // the result.
    EXPECT_EQ(parse_timestamp_any_kind("01.05.2024 10:00"), kMay1Ten);
    EXPECT_EQ(parse_timestamp_any_kind("01/05/2024 10:00"), kMay1Ten);  // day first comes before month first
    // The flag makes the first number the month, so 05/01 is 1 May here.
    EXPECT_EQ(parse_slash_date_time("05/01/2024 10:00", true), kMay1Ten);
}

TEST(TimestampText, KindListsNamesAndJoins) {
    using K = TimestampKind;
    // Preferred kinds come first in the order given, and the remaining ones follow in a fixed
    // order. A preference thus changes which kind wins for an ambiguous text, but doesn't rule a
    // kind out.
    EXPECT_EQ(timestamp_kind_list({K::iso_year_first, K::numeric_auto}),
              (std::vector<K>{K::iso_year_first, K::numeric_auto, K::day_first_dotted, K::day_first_slash,
                              K::month_first_slash, K::compact_year_first}));
    // The repeated day_first_slash is listed once, at its first place, so each of the six kinds is
    // still tried once.
    EXPECT_EQ(timestamp_kind_list({K::day_first_slash, K::compact_year_first, K::day_first_slash}),
              (std::vector<K>{K::day_first_slash, K::compact_year_first, K::numeric_auto, K::iso_year_first,
                              K::day_first_dotted, K::month_first_slash}));
    EXPECT_EQ(timestamp_kind_name(K::compact_year_first), "compact_year_first");
    // The joined text has to be readable by the timestamp kinds: an ISO date gets a T and a slash
    // date gets a space, after both parts are trimmed.
    EXPECT_EQ(join_date_and_time(" 2024-05-01 ", "10:00"), "2024-05-01T10:00");
    EXPECT_EQ(join_date_and_time("01/05/2024", "10:00"), "01/05/2024 10:00");
    // A blank time gives an empty text and not the bare date, so the row counts as having no time
    // instead of being placed at midnight.
    EXPECT_EQ(join_date_and_time("01/05/2024", "  "), "");
    // The offset is cut off the time and returned as signed minutes: +05:30 is 5 * 60 + 30 = 330.
    const auto split = text::split_date_time_offset(" 2024-05-01T10:00:00+05:30 ");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->date, "2024-05-01");
    EXPECT_EQ(split->time, "10:00:00");
    EXPECT_EQ(split->offset_minutes, 330);
}

TEST(TimestampText, InterpreterLocksFallsBackAndCounts) {
    // The preferred list names one kind, yet the ISO text below is still read, because the other
    // kinds are added behind it.
    TimestampInterpreter interpreter = make_timestamp_interpreter({TimestampKind::numeric_auto});
    // The first success sets the lock and is not a fallback. It has no earlier time to be compared
    // with either.
    EXPECT_EQ(interpret_timestamp(interpreter, "1715000000"), 1'715'000'000'000);
    EXPECT_EQ(interpreter.locked_kind, TimestampKind::numeric_auto);
    // The locked kind can't read this text, so the others are tried; the one that succeeds becomes
    // the new lock and one fallback is counted. It is the same instant as before, which is a
    // comparison but not a regression.
    EXPECT_EQ(interpret_timestamp(interpreter, "2024-05-06T12:53:20Z"), 1'715'000'000'000);
    EXPECT_EQ(interpreter.locked_kind, TimestampKind::iso_year_first);
    EXPECT_EQ(interpreter.fallbacks, 1u);
    EXPECT_EQ(interpret_timestamp(interpreter, "1715000001"), 1'715'000'001'000);
    EXPECT_EQ(interpreter.fallbacks, 2u);
    EXPECT_EQ(interpret_timestamp(interpreter, "garbage"), std::nullopt);
    EXPECT_EQ(interpreter.locked_kind, TimestampKind::numeric_auto);  // a rejection keeps the lock
    // One second before the earliest value and two before the last accepted one, so this is the
    // single regression. The rejected text in between didn't disturb the time that is compared
    // against.
    EXPECT_EQ(interpret_timestamp(interpreter, "1714999999"), 1'714'999'999'000);
    EXPECT_EQ(interpreter.parsed, 4u);
    EXPECT_EQ(interpreter.rejected, 1u);
    // Four times were parsed and the first had no predecessor, which leaves three comparisons; the
    // rejected cell takes no part.
    EXPECT_EQ(interpreter.comparisons, 3u);
    EXPECT_EQ(interpreter.regressions, 1u);

    // Counters stop at the u32 maximum.
    interpreter.rejected = UINT32_MAX;
    EXPECT_EQ(interpret_timestamp(interpreter, "x"), std::nullopt);
    EXPECT_EQ(interpreter.rejected, UINT32_MAX);
}

// ---------------------------------------------------------------------------------------------
// Core columns and bearing references

TEST(CsvColumns, CanonicalKeysAndCoreColumnCheck) {
    struct Case {
        const char* header;
        const char* key;
    };
    // A leading b with digits and an underscore is a boat prefix and is removed: B2_Lon becomes
    // longitude. Without digits (b_lat), with other letters (bx1_lat) or with nothing behind it
    // (b1_), the prefix is kept as part of the name. Units in brackets don't hinder the match, and
    // names without a mapping come back just normalized.
    const Case cases[] = {
        {"ISODateTimeUTC", "timestamp"},   {"Lat [deg]", "latitude"},       {"B2_Lon", "longitude"},
        {"Course Over Ground (M)", "cog"}, {"Apparent Wind Speed", "aws_kn"}, {"Speed", "speed"},
        {"", ""},                          {"b12_boat_speed", "boat_speed"}, {"b_lat", "b_lat"},
        {"bsp", "bsp"},                    {"b1_", "b1"},                    {"Trim", "heel"},
        {"Seconds since 1970", "timestamp"}, {"b1_lat [deg]", "latitude"},   {"bx1_lat", "bx1_lat"},
    };
    for (const Case& c : cases) EXPECT_EQ(canonical_core_column_key(c.header), c.key) << c.header;
    // The same header can mean different things by provider: the general mapping turns Trim into
    // heel, but this provider keeps it as a separate key.
    EXPECT_EQ(canonical_key_for_provider("e1-racing-csv", "Trim"), "trim");
    EXPECT_EQ(canonical_key_for_provider("faro-csv", "Trim"), "heel");
    EXPECT_EQ(map_declarative_core_columns("velocitek-csv", "Heading"), "heading_source");
    EXPECT_EQ(map_declarative_core_columns("sailmon-csv", "Time"), "timestamp");
    EXPECT_EQ(map_declarative_core_columns("njord-csv", "HDT"), "hdt");

    // This check expects keys that are already canonical. It accepts the short position names lat
    // and lng, but not "time", so headers must go through collect_canonical_column_keys first, as
    // the last check here shows.
    EXPECT_TRUE(find_core_csv_columns({"timestamp", "lat", "lng"}));
    EXPECT_FALSE(find_core_csv_columns({"time", "latitude", "longitude"}));
    EXPECT_FALSE(find_core_csv_columns({"timestamp", "latitude"}));
    EXPECT_EQ(collect_canonical_column_keys({"Time", "Lat", "Lon"}), (Fields{"timestamp", "latitude", "longitude"}));
}

TEST(CsvColumns, DerivedSpeedAndCourseAndUnitScales) {
    // The two lists run in parallel: the key decides what can be derived, the header text at the
    // same index decides the unit, and that index is stored as the source column.
    const Fields keys = {"timestamp", "latitude", "longitude", "boat_speed", "heading"};
    const Fields fields = {"t", "lat", "lon", "Boat Speed", "Heading"};
    // A boat speed whose header has no unit is taken as km/h here, and 0.539957 converts it to
    // knots (1 / 1.852). With the flag set, as in the next check, the scale is 1. A heading serves
    // as course unscaled.
    EXPECT_EQ(derive_sog_cog_columns(keys, fields, false),
              (std::vector<DerivedColumn>{{"sog", 3, 0.539957f}, {"cog", 4, 1.0f}}));
    EXPECT_EQ(derive_sog_cog_columns(keys, fields, true),
              (std::vector<DerivedColumn>{{"sog", 3, 1.0f}, {"cog", 4, 1.0f}}));
    // Existing sog and cog columns take precedence, so nothing is derived even though both sources
    // are there.
    EXPECT_EQ(derive_sog_cog_columns({"sog", "speed", "cog", "heading"}, {}, false), std::vector<DerivedColumn>{});
    // A km/h header scales; a header shorter than the keys gives the empty key.
    EXPECT_EQ(derive_sog_cog_columns({"speed"}, {"Speed (km/h)"}, false),
              (std::vector<DerivedColumn>{{"sog", 0, 0.539957f}}));
    EXPECT_EQ(derive_sog_cog_columns({"speed"}, {}, false), (std::vector<DerivedColumn>{{"sog", 0, 1.0f}}));

    // Metres per second to knots is 3600 / 1852 = 1.9438444, and here the header names the unit.
    EXPECT_EQ(infer_speed_unit_scale("njord-csv", "SOG m/s", "sog"), 1.9438444f);
    // For this provider the scale applies to a bare SOG header as well, so the provider id matters
    // and not just the header text. Angles keep 1 in either case, even with m/s in the header.
    EXPECT_EQ(infer_speed_unit_scale("airmar-csv", "SOG", "sog"), 1.9438444f);
    EXPECT_EQ(infer_speed_unit_scale("airmar-csv", "TWA", "twa"), 1.0f);
    EXPECT_EQ(infer_speed_unit_scale("njord-csv", "TWA m/s", "twa"), 1.0f);
    EXPECT_EQ(infer_speed_unit_scale("njord-csv", "SOG", "sog"), 1.0f);
}

TEST(CsvColumns, BearingReferences) {
    struct Case {
        const char* header;
        const char* key;
        const char* reference;
    };
    // An explicit mark in the header or in the key settles the reference, as in the last case,
    // where just the key says mag. Without a mark, COG, TWD and HDT are true and HDG is magnetic,
    // while a spelled-out Heading stays unknown instead of being given a guess.
    const Case cases[] = {
        {"COG (M)", "cog", "magnetic"}, {"COG", "cog", "true"},         {"C", "cog", "true"},
        {"cog_mag", "cog", "magnetic"}, {"HDG", "heading", "magnetic"}, {"HDT", "heading", "true"},
        {"Hdg?", "heading", "magnetic"}, {"Heading", "heading", "unknown"}, {"Hd", "heading", "unknown"},
        {"Heading True", "heading_deg", "true"}, {"Mag Heading", "heading", "magnetic"},
        {"TWD", "twd", "true"},         {"TWD mag", "swd", "magnetic"}, {"X", "twd_mag", "magnetic"},
    };
    for (const Case& c : cases) {
        const Value meta = csv_heading_reference_metadata({c.header}, {c.key});
        const std::string expected = std::string(R"({"contractName":"TillerwiseBearingSourceMetadata",)") +
                                     R"("contractVersion":1,"values":[{"key":")" + c.key + R"(","reference":")" +
                                     c.reference + R"("}]})";
        // Compares the full JSON text, so an added field or a changed field order fails the test
        // as well.
        EXPECT_EQ(json::to_text(meta), expected) << c.header;
    }
    // With no bearing column there is null, not an object with an empty list, so callers have to
    // handle a missing contract.
    EXPECT_TRUE(csv_heading_reference_metadata({"Time", "Speed"}, {"timestamp", "speed"}).is_null());
    // Sorted by key; a later column of the same key wins.
    const Value both = csv_heading_reference_metadata({"HDG", "COG", "HDT"}, {"heading", "cog", "heading"});
    // The fallback to a null value turns a missing "values" into a readable text mismatch instead
    // of a null dereference.
    EXPECT_EQ(json::to_text(both.find("values") ? *both.find("values") : Value()),
              R"([{"key":"cog","reference":"true"},{"key":"heading","reference":"true"}])");
}

// ---------------------------------------------------------------------------------------------
// Result assembly

CsvImportSpec generic_spec(const std::string& header_line) {
    // Builds what a reader would hand to the assembler. Keys and derived columns come from the
    // same split header, so the column indexes in the spec fit the rows of a text with that
    // layout.
    CsvImportSpec spec;
    const Fields fields = split_csv_line(header_line);
    spec.header_keys = collect_canonical_column_keys(fields);
    spec.extra_columns = derive_sog_cog_columns(spec.header_keys, fields, false);
    spec.profile = {"generic-track-csv", "generic", "Generic Track CSV", "isGenericTrackCsv"};
    spec.preferred_kinds = {TimestampKind::numeric_auto, TimestampKind::iso_year_first};
    return spec;
}

// The spec is taken by value, so a test can pass one spec twice and change it in between. The
// assembler takes names from the spec and not from the header line in the text, which is why some
// tests below use a different or dummy header there. The lines view the caller's text, which must
// outlive the call.
Result<NativeImportParseResult> assemble(const std::string& text, CsvImportSpec spec) {
    const TextLines lines(text);
    return build_csv_import_result(lines, "log.csv", std::move(spec));
}

TEST(CsvImportResult, MissingCoreColumnsAndNoValidRows) {
    CsvImportSpec empty = generic_spec("");
    // Splitting an empty header gives one empty field, so the keys are cleared to stand for a
    // header with no columns.
    empty.header_keys.clear();
    EXPECT_EQ(assemble("", empty).error(), "Generic Track CSV missing timestamp column.");
    // The core columns are checked in the order timestamp, latitude, longitude, and before any row
    // is needed: the text is empty, yet the error names the column.
    EXPECT_EQ(assemble("", generic_spec("time,lon")).error(), "Generic Track CSV missing latitude column.");
    EXPECT_EQ(assemble("", generic_spec("time,lat")).error(), "Generic Track CSV missing longitude column.");
    // A position of exactly 0,0 is refused as out of range although both numbers are within
    // limits.
    EXPECT_EQ(assemble("timestamp,lat,lon,speed\n2024-05-01T10:00:00Z,0,0,5\n", generic_spec("timestamp,lat,lon,speed"))
                  .error(),
              "Generic Track CSV has no valid rows: invalid time/lat/lon rows=0, out-of-range lat/lon rows=1.");
    // Three rows are invalid: the time x, the empty latitude and the row with just a time.
    // Latitude 91 and longitude -180.5 are readable numbers, so they count as out of range
    // instead.
    EXPECT_EQ(assemble("t,lat,lon\nx,1,1\n1715000000,91,1\n1715000000,1,-180.5\n1715000000,,1\n1715000000\n",
                       generic_spec("time,lat,lon"))
                  .error(),
              "Generic Track CSV has no valid rows: invalid time/lat/lon rows=3, out-of-range lat/lon rows=2.");
}

TEST(CsvImportResult, BuildsColumnsMetadataAndDiagnostics) {
    // Of the six lines after the header, the two blank ones don't count as data. That leaves four
    // source rows, of which the one with the time "bad" is skipped and three are kept.
    const std::string text =
        "# preamble\n"
        "Time,Lat,Lon,SOG,Boat Speed,Empty,sog,Note\n"
        "1715000000123,45.5,-3.25,5.5,10,,6,a\n"
        "\n"
        "   \n"
        "2024-05-06T12:53:21Z,45.6,-3.5,\"6\",20,,,b\n"
        "1715000002,45.7,-3.75,x\n"
        "bad,45.7,-3.75,1,1,,,\n";
    CsvImportSpec spec = generic_spec("Time,Lat,Lon,SOG,Boat Speed,Empty,sog,Note");
    // Rows are read from the line after this index, so the preamble is passed over as well as the
    // header.
    spec.header_line_index = 1;
    // Scales go by source column. The list may be shorter than the header: column 3 is doubled,
    // while the second sog, in column 6, lies past the end and keeps its 6.
    spec.scales = {1.0f, 1.0f, 1.0f, 2.0f};
    // A null here is left out of the final metadata, but an empty string is kept, as teamName
    // shows.
    spec.reader_metadata = parse_or_die(R"({"headerTitle":"Race","teamName":"","bearingSourceMetadata":null})");
    // Unlike in the metadata, a null diagnostic stays in the output.
    spec.extra_diagnostics = parse_or_die(R"({"timezoneAssumption":null,"extra":true})");
    // The caller's patch overrides reader metadata only with real content: the null boatNumber
    // adds nothing, and the blank headerTitle leaves "Race" in place.
    spec.caller_metadata_patch = parse_or_die(R"({"logName":"Race 1","boatNumber":null,"headerTitle":"  "})");
    auto r = assemble(text, std::move(spec));
    ASSERT_TRUE(r) << r.error();

    EXPECT_EQ(r->row_count, 3u);
    // The second row is an ISO text and the third a number again. Each needs a change of kind,
    // which gives the two fallbacks in the diagnostics.
    EXPECT_EQ(f64_column(r->core_columns.ts), (std::vector<double>{1715000000123.0, 1715000001000.0, 1715000002000.0}));
    EXPECT_EQ(f64_column(r->core_columns.lat), (std::vector<double>{45.5, 45.6, 45.7}));
    EXPECT_EQ(f64_column(r->core_columns.lon), (std::vector<double>{-3.25, -3.5, -3.75}));
    // "sog" twice gives sog_2; the empty and the text column hold no number and are dropped;
    // the "sog" derived from "Boat Speed" is not derived because a "sog" key exists.
    EXPECT_EQ(r->schema_columns, (Fields{"sog", "boat_speed", "sog_2"}));
    ASSERT_EQ(r->value_columns.size(), 3u);
    const std::vector<float> sog = f32_column(r->value_columns[0].bytes);
    ASSERT_EQ(sog.size(), 3u);
    // 5.5 and the quoted 6 are multiplied by the column scale of 2. The third row holds the text
    // x, which becomes NaN without costing the row.
    EXPECT_EQ(sog[0], 11.0f);
    EXPECT_EQ(sog[1], 12.0f);
    EXPECT_TRUE(std::isnan(sog[2]));
    EXPECT_EQ(r->value_columns[0].type, "float32");
    EXPECT_EQ(r->value_columns[0].length, 3u);
    const std::vector<float> sog2 = f32_column(r->value_columns[2].bytes);
    // The second row has an empty cell here and the third ends before this column; both are stored
    // as NaN, so all columns keep the length of the row count.
    EXPECT_EQ(sog2[0], 6.0f);
    EXPECT_TRUE(std::isnan(sog2[1]) && std::isnan(sog2[2]));
    EXPECT_TRUE(r->change_series.empty());
    EXPECT_TRUE(r->storage_mode_by_key.empty());

    EXPECT_EQ(json::to_text(r->meta),
              R"({"csvFormatId":"generic","csvProviderId":"generic-track-csv","fileSource":"Generic Track CSV",)"
              R"("firstLat":45.5,"firstLon":-3.25,"firstTs":1715000000123,"headerTitle":"Race",)"
              R"("isGenericTrackCsv":true,"lastTs":1715000002000,"logName":"Race 1","metadataSchemaVersion":1,)"
              R"("originalFileName":"log.csv","teamName":"","timeZone":"UTC"})");
    EXPECT_EQ(json::to_text(r->diagnostics),
              R"({"chronologicallyReorderedRows":0,"droppedConsecutiveDuplicateLocations":0,"extra":true,)"
              R"("headerLineIndex":1,"parsedRows":3,"skippedInvalidCoreRows":1,"skippedOutOfBoundsRows":0,)"
              R"("sourceDataRows":4,"timestampComparisons":2,"timestampFallbacks":2,"timestampFormat":"numeric_auto",)"
              R"("timestampParsed":3,"timestampRegressions":0,"timestampRejected":1,"timezoneAssumption":null,)"
              R"("truncatedLastRow":false,"valueColumns":3})");
}

TEST(CsvImportResult, TruncatedLastRow) {
    // A last row with fewer fields than the row before it (than the header, alone) is kept and noted.
    const std::string header = "timestamp,lat,lon,v,w";
    // What counts is the number of fields, not a missing line feed: the third case ends in line
    // feeds and is still cut, and its blank last line isn't taken for the last row. In the fifth
    // case the empty longitude drops the row.
    const struct {
        const char* rows;
        uint32_t kept;
        bool truncated;
    } cases[] = {
        {"1715000001,1,1,1,1\n1715000002,1,1,2,2\n", 2, false},
        {"1715000001,1,1,1,1\n1715000002,1,1,2", 2, true},
        {"1715000001,1,1,1,1\n1715000002,1,1\n\n", 2, true},
        {"1715000001,1,1,1", 1, true},
        {"1715000001,1,1,1,1\n1715000002,1,", 1, false},  // the cut row is dropped: nothing kept to note
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        auto r = assemble(header + "\n" + c.rows, generic_spec(header));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->row_count, c.kept);
        // The diagnostic is there in both cases, as true or false, whereas the metadata key
        // checked next exists only for a truncated row.
        EXPECT_EQ(r->diagnostics.find("truncatedLastRow")->as_bool(), c.truncated);
        EXPECT_EQ(r->meta.find("sourceLastRowTruncated") != nullptr, c.truncated);
    }
}

TEST(CsvImportResult, TextHandedBackIsNotReadAgain) {
    // Rows of one length, so that with the text handed back every 4 MiB a hand-back falls on the
    // last row, which is cut off. The text handed back is overwritten at once: the result, the cut
    // row noted from the row before it included, is the one read with nothing handed back.
    const std::string header = "timestamp,lat,lon,v,w";
    const std::string tail = ",45.5,-3.25,1,1\n";
    // Ten digits of time plus the 16 bytes of the tail make 26. The times keep ten digits
    // throughout, so the row length doesn't drift.
    const std::size_t row_bytes = 10 + tail.size();
    // Rounds up to the number of rows that first reaches 4 MiB: 4194304 / 26 gives 161320 rows, or
    // 4194320 bytes.
    const std::size_t step = ((std::size_t{4} << 20) + row_bytes - 1) / row_bytes;
    std::string text = header + "\n";
    for (std::size_t i = 0; i < 2 * step; ++i) text += std::to_string(1715000000 + i) + tail;
    // Four fields after rows of five, so this row must be noted as truncated.
    text += std::to_string(1715000000 + 2 * step) + ",45.5,-3.25,1\n";

    // This reference run has to come first, because the second run overwrites the text while
    // reading it.
    auto whole = assemble(text, generic_spec(header));
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_EQ(whole->row_count, 2 * step + 1);
    ASSERT_TRUE(whole->diagnostics.find("truncatedLastRow")->as_bool());

    CsvImportSpec spec = generic_spec(header);
    std::size_t handed_back = 0;
    // Writable access to the same buffer that the lines view, since assemble takes the text by
    // reference. The string must not be resized from here on, or this pointer would go stale.
    char* const base = text.data();
    // Everything before end is given up, the header and earlier hand-backs included, so the fill
    // starts at the beginning each time. Adding end - base to base gives a writable pointer from
    // the const one.
    spec.release_text = [&](const char* end) {
        std::fill(base, base + (end - base), 'x');
        ++handed_back;
    };
    auto released = assemble(text, std::move(spec));
    ASSERT_TRUE(released) << released.error();
    // Without at least one hand-back the comparisons below would hold trivially.
    EXPECT_GE(handed_back, 1u);
    EXPECT_EQ(released->row_count, whole->row_count);
    EXPECT_EQ(json::to_text(released->diagnostics), json::to_text(whole->diagnostics));
    EXPECT_EQ(json::to_text(released->meta), json::to_text(whole->meta));
    EXPECT_EQ(released->core_columns.ts, whole->core_columns.ts);
    ASSERT_EQ(released->value_columns.size(), whole->value_columns.size());
    for (std::size_t i = 0; i < whole->value_columns.size(); ++i) {
        // Comparing raw bytes also covers the cut row's missing cell: as floats, two NaN values
        // would be unequal.
        EXPECT_EQ(released->value_columns[i].bytes, whole->value_columns[i].bytes);
    }
}

TEST(CsvImportResult, RowFlags) {
    const std::string header = "timestamp,lat,lon,v";
    // Times run 3, 1, 2, 4, 5. The first three rows share a position, and the last has no
    // longitude. The value column repeats the time's last digit, so it shows which rows survive
    // and in what order.
    const std::string text = header +
                             "\n"
                             "1715000003,1,1,3\n"
                             "1715000001,1,1,1\n"
                             "1715000002,1,1,2\n"
                             "1715000004,2,2,4\n"
                             "1715000005,45.5,,5\n";
    {
        auto plain = assemble(text, generic_spec(header));
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->row_count, 4u);
        EXPECT_EQ(plain->diagnostics.find("skippedInvalidCoreRows")->as_unsigned(), 1u);
        // Each time is compared with the one before it, not with the highest so far: 3 to 1 goes
        // back, while 1 to 2 counts as forward although 2 is still below 3.
        EXPECT_EQ(plain->diagnostics.find("timestampRegressions")->as_unsigned(), 1u);
    }
    {
        CsvImportSpec spec = generic_spec(header);
        spec.flags.drop_consecutive_duplicate_locations = true;
        auto r = assemble(text, spec);
        ASSERT_TRUE(r);
        // The first row of a run at one position is kept, here the one with value 3, and the two
        // after it are dropped.
        EXPECT_EQ(f32_column(r->value_columns[0].bytes), (std::vector<float>{3, 4}));
        EXPECT_EQ(r->diagnostics.find("droppedConsecutiveDuplicateLocations")->as_unsigned(), 2u);
    }
    {
        CsvImportSpec spec = generic_spec(header);
        spec.flags.sort_chronologically = true;
        auto r = assemble(text, spec);
        ASSERT_TRUE(r);
        EXPECT_EQ(f32_column(r->value_columns[0].bytes), (std::vector<float>{1, 2, 3, 4}));
        // The order 3, 1, 2, 4 becomes 1, 2, 3, 4, so three rows change place and the last stays.
        // First and last time in the metadata are taken after sorting.
        EXPECT_EQ(r->diagnostics.find("chronologicallyReorderedRows")->as_unsigned(), 3u);
        EXPECT_EQ(r->meta.find("firstTs")->as_unsigned(), 1'715'000'001'000u);
        EXPECT_EQ(r->meta.find("lastTs")->as_unsigned(), 1'715'000'004'000u);
    }
    {
        // Missing positions are kept as NaN, unchecked; NaN never repeats a position.
        CsvImportSpec spec = generic_spec(header);
        spec.flags.allow_missing_position = true;
        spec.flags.drop_consecutive_duplicate_locations = true;
        // With missing positions allowed, the range check is off as well: both 0,0 and latitude 95
        // would be refused otherwise. The two rows without a position both stay although
        // duplicates are dropped.
        auto r = assemble(header + "\n1715000001,,,1\n1715000002,,,2\n1715000003,0,0,3\n1715000004,95,1,4\n", spec);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->row_count, 4u);
        const std::vector<double> lat = f64_column(r->core_columns.lat);
        EXPECT_TRUE(std::isnan(lat[0]) && std::isnan(lat[1]));
        EXPECT_EQ(lat[3], 95.0);
        // JSON has no NaN, so a missing first position is written as null.
        EXPECT_TRUE(r->meta.find("firstLat")->is_null());
    }
}

TEST(CsvImportResult, ExcludedAndExtraColumns) {
    CsvImportSpec spec = generic_spec("time,lat,lon,Travel Port,boat_speed,x");
    // Names are normalized before matching: "Travel Port" and "X" exclude the columns keyed
    // travel_port and x, and the caller needn't know the keys.
    spec.excluded_keys = {"Travel Port", "X"};
    spec.extra_columns.push_back({"", 4, 1.0f});        // unnamed: skipped
    spec.extra_columns.push_back({"lat_copy", 1, 1.0f}); // reads a core column: skipped
    spec.extra_columns.push_back({"x", 4, 1.0f});        // excluded name: skipped
    spec.extra_columns.push_back({"far", 40, 1.0f});     // beyond every row: no values, dropped
    // The header line is just "h", since the columns come from the spec. The spec already holds
    // the sog derived from boat_speed in column 4, ahead of the four entries added above.
    auto r = assemble("h\n1715000001,1,1,7,10,9\n", spec);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->schema_columns, (Fields{"boat_speed", "sog"}));
    EXPECT_EQ(f32_column(r->value_columns[1].bytes), (std::vector<float>{10 * 0.539957f}));
}

TEST(CsvImportResult, ColumnBudgetRefusesRunawayInput) {
    // One row fills many columns, then many short rows repeat them all: refused once the columns
    // outgrow the budget instead of exhausting memory.
    std::string header = "time,lat,lon";
    std::string wide = "1715000000,1,1";
    for (int i = 0; i < 100; ++i) {
        header += ",c" + std::to_string(i);
        wide += ",1";
    }
    std::string text = header + "\n" + wide + "\n";
    // A short row is cheap in the text but still takes a slot in each value column: 3001 rows *
    // 100 columns * 4 bytes = 1200400 bytes, above the 1048576 of the first budget and well below
    // the second. A limit on text size wouldn't catch this.
    for (int i = 0; i < 3000; ++i) text += "1715000001,1,1\n";
    CsvImportSpec spec = generic_spec(header);
    spec.max_column_bytes = 1 << 20;
    // The spec is copied here and not moved, because the same one is used again with the larger
    // budget.
    auto r = assemble(text, spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Generic Track CSV is too large to import: its columns would take more than 1 MiB.");
    spec.max_column_bytes = 2 << 20;
    EXPECT_TRUE(assemble(text, spec));
}

TEST(CsvImportResult, PacksChangeSeries) {
    // The three lists run in parallel, one entry per change: a row index, its time and its value.
    const sw2::Sw2ChangeSeriesBytes series = pack_native_import_column("fix", {0, 5}, {1.0, 2.0}, {1.0f, 4.0f});
    EXPECT_EQ(series.key, "fix");
    // Indexes are stored as 32-bit little-endian numbers, so 5 becomes 05 00 00 00.
    EXPECT_EQ(series.idx_bytes, (std::vector<uint8_t>{0, 0, 0, 0, 5, 0, 0, 0}));
    EXPECT_EQ(f64_column(series.ts_bytes), (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(f32_column(series.val_bytes), (std::vector<float>{1.0f, 4.0f}));
    // The length counts entries, not bytes; the three byte columns have different sizes for the
    // same length.
    EXPECT_EQ(series.length, 2u);
}

}  // namespace
}  // namespace tillerwise::core::imports
