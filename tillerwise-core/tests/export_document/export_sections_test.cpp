// The export document's section builders over hand-written payload values, and the CSV text and
// HTML page that the document writes from sections.

#include "json/value.hpp"
#include "windows/export_document/export_document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace windows;
namespace {

// Malformed test data is reported with its text and replaced by a null value, so the test goes on
// to its other checks.
json::Value parsed(const std::string& text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? std::move(*value) : json::Value();
}

// Takes the display texts alone; sort values, tokens and colours are checked separately where they
// matter.
std::vector<std::string> row_texts(const ExportRow& row) {
    std::vector<std::string> out;
    for (const ExportCell& c : row.cells) out.push_back(c.text);
    return out;
}

// Joins label and units in the form the HTML headings use, as in Speed (kn), and leaves the
// brackets out when there are no units.
std::vector<std::string> column_labels(const ExportSection& section) {
    std::vector<std::string> out;
    for (const ExportColumn& c : section.columns) out.push_back(c.units.empty() ? c.label : c.label + " (" + c.units + ")");
    return out;
}

// One row for all boats comes first, followed by a row for each series that has a correlation. The
// options can switch off either kind.
TEST(ExportSections, XyCorrelationRowsOptionsAndTitle) {
    const json::Value payload = parsed(
        R"({"xAxis":{"label":"SOG"},"yAxis":{"label":"TWA"},"overallStats":{"correlation":0.4567,"sampleCount":12},)"
        R"("series":[{"logId":"a","teamName":"  ","stats":{"correlation":-1,"sampleCount":5}},)"
        R"({"logId":"b","teamName":"B","stats":{"correlation":null,"sampleCount":9}}]})");
    const json::Value options = parsed(R"({"boatColorsByLogId":{"a":"#AbC","b":"#123456"}})");
    // The builder returns a list that holds this one section; at(0) would throw if it were empty.
    const ExportSection s = build_xy_correlation_section(payload, options).at(0);
    EXPECT_EQ(s.id, "correlations");
    EXPECT_EQ(s.title, "SOG \u00d7 TWA");
    ASSERT_EQ(s.rows.size(), 2u);  // the series without a correlation is left out
    EXPECT_EQ(row_texts(s.rows[0]), (std::vector<std::string>{"All boats", "0.46", "12"}));
    EXPECT_EQ(row_texts(s.rows[1]), (std::vector<std::string>{"Unnamed", "-1.00", "5"}));
    // The text is rounded to two decimals but the sort value keeps 0.4567, so rows that look alike
    // still sort correctly.
    EXPECT_EQ(s.rows[0].cells[1].sort_value, 0.4567);
    EXPECT_FALSE(s.rows[0].cells[0].text_color);
    // The boat's colour is on the count cell too, not just on the name, and keeps the letter case
    // in which it was given. The row for all boats belongs to no log and so has no colour.
    EXPECT_EQ(s.rows[1].cells[2].text_color, "#AbC");

    // With both kinds switched off the three columns remain, so the table still has its heading.
    const ExportSection none =
        build_xy_correlation_section(payload, parsed(R"({"showOverallCorrelation":false,"showBoatCorrelation":false})")).at(0);
    EXPECT_EQ(none.columns.size(), 3u);
    EXPECT_TRUE(none.rows.empty());
    // A null payload still gives a section: the missing axis labels count as empty texts, which
    // leaves the multiplication sign between its spaces.
    const ExportSection null_payload = build_xy_correlation_section(json::Value(), json::Value()).at(0);
    EXPECT_EQ(null_payload.title, " \u00d7 ");
    EXPECT_TRUE(null_payload.rows.empty());
}

// Each section becomes a table with a metric column and then one column for each log id, in the
// order of logIds. Cells are found by log id, so a row may lack some of them.
TEST(ExportSections, RaceCellsTokensAndUnknownLogs) {
    // Log z is in the section but not in the list of logs, and the Gap row has no cell for it. The
    // first cell is both negative and the baseline, to show which of the two decides the token.
    const json::Value payload = parsed(
        R"({"logs":[{"logId":"a","name":"Alpha"}],"sections":[{"id":"race","title":"Race","logIds":["a","z"],)"
        R"("rows":[{"label":"Time","cells":[{"logId":"a","displayValue":"0:23","value":23,"sign":"negative","baseline":true},)"
        R"({"logId":"z","displayValue":"+0:01","value":1,"sign":"positive","baseline":false}]},)"
        R"({"label":"Gap","cells":[{"logId":"a","displayValue":"","value":null,"sign":"negative","baseline":false}]}]}]})");
    const std::vector<ExportSection> sections = build_race_sections(payload, parsed(R"({"boatColorsByLogId":{"a":"#ff0000"}})"));
    ASSERT_EQ(sections.size(), 1u);
    const ExportSection& s = sections[0];
    // A log without an entry in the list is headed by its id.
    EXPECT_EQ(column_labels(s), (std::vector<std::string>{"Metric", "Alpha", "z"}));
    EXPECT_EQ(s.columns[1].text_color, "#ff0000");
    EXPECT_EQ(row_texts(s.rows[0]), (std::vector<std::string>{"Time", "0:23", "+0:01"}));
    EXPECT_EQ(s.rows[0].cells[0].token, "label");
    // Being the baseline takes precedence over the sign, which is negative in this cell.
    EXPECT_EQ(s.rows[0].cells[1].token, "baseline");
    EXPECT_EQ(s.rows[0].cells[1].text_color, "#ff0000");
    EXPECT_EQ(s.rows[0].cells[2].token, "positive");
    // The two blanks differ: a cell that exists with an empty display value stays empty, while a
    // cell that is missing becomes a dash.
    EXPECT_EQ(row_texts(s.rows[1]), (std::vector<std::string>{"Gap", "", "-"}));
    EXPECT_EQ(s.rows[1].cells[1].token, "negative");
    EXPECT_FALSE(s.rows[1].cells[1].sort_value);
    // A missing cell has no sign to show, so it gets the neutral token.
    EXPECT_EQ(s.rows[1].cells[2].token, "metric");
    // Unlike the XY and segments builders, this one gives no section at all for a null payload,
    // because its sections come from the payload's own list.
    EXPECT_TRUE(build_race_sections(json::Value(), json::Value()).empty());
}

// Follows a table through to the CSV with a row that has more cells than there are columns.
TEST(ExportSections, SegmentsRowsAndTheCsvKeepsTheColumns) {
    // There are two durations but three cells: one with a value, one without a segment, and a
    // surplus one whose display text is empty although it has a value.
    const json::Value payload = parsed(
        R"({"metric":{"label":"SOG","units":"kn"},"durations":[{"durationMs":30000,"label":"30 s"},{"durationMs":60000,"label":"1 min"}],)"
        R"("rows":[{"logId":"a","teamName":" ","cells":[{"segment":{"displayValue":"12.1","value":12.1}},{"segment":null},)"
        R"({"segment":{"displayValue":"","value":3}}]}]})");
    const ExportSection s = build_segments_section(payload, json::Value()).at(0);
    EXPECT_EQ(s.title, "SOG");
    EXPECT_EQ(column_labels(s), (std::vector<std::string>{"Boat", "30 s (kn)", "1 min (kn)"}));
    // The key is the duration in milliseconds as text, and it is the key that heads the CSV
    // column, not the label 30 s.
    EXPECT_EQ(s.columns[1].key, "30000");
    // The blank team name becomes Unnamed. A missing segment and an empty display text both show a
    // dash.
    EXPECT_EQ(row_texts(s.rows.at(0)), (std::vector<std::string>{"Unnamed", "12.1", "-", "-"}));
    // The dash replaces the text alone; the number behind it is kept for sorting.
    EXPECT_EQ(s.rows[0].cells[3].sort_value, 3.0);
    const ExportDocument doc =
        ExportDocument::from_sections("segments", "Segments", 1, 2, 3, {}, {s}, std::nullopt, std::nullopt);
    // The CSV goes by the columns, so the fourth cell of the row is dropped: the section id, the
    // boat and two durations make four fields in both lines.
    EXPECT_EQ(doc.csv, "Section,boat,30000,60000\r\nsegments,Unnamed,12.1,-");
    // Without durations the boat column is all that is left.
    EXPECT_EQ(build_segments_section(json::Value(), json::Value()).at(0).columns.size(), 1u);
}

// The last column takes its heading, units and decimals from the payload's formatting, while the
// speed columns take their units from the argument.
TEST(ExportSections, StartColumnsDigitsAndSpeedUnits) {
    const std::string row = R"({"rank":1,"logId":"a","teamName":"A","distanceBasisLabel":"Hull","dtlAt30s":12.6,)"
                            R"("lineTimeSec":3.26,"valueAtGun":4.5678,"sogAtGun":null})";
    struct Case {
        std::string formatting;
        std::string speed_unit;
        std::string value_text;
        std::string value_heading;
        std::string speed_heading;
    };
    // 4.5678 becomes 4.568 with three digits and 5 with none. A digit count of 2.5 is not whole
    // and falls back to one decimal, giving 4.6 where cutting or rounding it would give 4.57 or
    // 4.568. Formatting that is not an object gives one decimal and the heading Value as well.
    // Speed units match without regard to case, and an unknown one falls back to knots.
    const std::vector<Case> cases = {
        {R"({"label":"Speed","units":"kn","digits":3})", "kn", "4.568 kn", "Speed (kn)", "SOG @0 (kn)"},
        {R"({"label":"","units":"","digits":2.5})", "ms", "4.6", "Value", "SOG @0 (m/s)"},
        {R"({"label":"X","units":"m","digits":0})", "KPH", "5 m", "X (m)", "SOG @0 (km/h)"},
        {R"("not an object")", "furlongs", "4.6", "Value", "SOG @0 (kn)"},
    };
    for (const Case& c : cases) {
        const json::Value payload = parsed(R"({"valueFormatting":)" + c.formatting + R"(,"rows":[)" + row + "]}");
        const ExportSection s = build_start_section(payload, c.speed_unit, json::Value()).at(0);
        // The checks below address cells by position, so a column added in the middle shifts their
        // indexes.
        ASSERT_EQ(s.columns.size(), 19u);
        const std::vector<std::string> labels = column_labels(s);
        EXPECT_EQ(labels[18], c.value_heading) << c.formatting;
        EXPECT_EQ(labels[13], c.speed_heading) << c.speed_unit;
        // The prefix up to and including the bracket is eight characters long, so substr(8) leaves
        // just the unit and its closing bracket, such as kn).
        EXPECT_EQ(labels[16], "VMG @0 (" + c.speed_heading.substr(8));
        const std::vector<std::string> texts = row_texts(s.rows.at(0));
        EXPECT_EQ(texts[18], c.value_text) << c.formatting;
        EXPECT_EQ(texts[0], "1");
        EXPECT_EQ(texts[1], "A");
        EXPECT_EQ(texts[4], "Hull");
        // Times have one decimal and distances none, so 3.26 shows as 3.3 s and 12.6 as 13 m,
        // whatever digits the value column uses.
        EXPECT_EQ(texts[5], "3.3 s");
        EXPECT_EQ(texts[8], "13 m");
        // A null speed gives a dash without a unit, and no sort value.
        EXPECT_EQ(texts[13], "-");
        EXPECT_FALSE(s.rows[0].cells[13].sort_value);
    }
    // The full set of columns stays even without a payload, so the layout does not depend on the
    // data.
    const ExportSection empty = build_start_section(json::Value(), "kn", json::Value()).at(0);
    EXPECT_EQ(empty.columns.size(), 19u);
    EXPECT_EQ(empty.columns[18].label, "Value");
    EXPECT_EQ(empty.id, "start-table");
}

// Four rows out of key order, each with its own edge: one is on both logs with a null stored
// count, one is larger than 4 GB, and one has no logs, no stored count member and a negative size.
std::string values_payload() {
    return R"({"logOptions":[{"logId":"a","label":"Alpha Boat"},{"logId":"b","label":"Bravo"}],"rows":[)"
           R"({"logIds":["a"],"logCount":1,"key":"sog","displayName":"Speed","units":"kn","storage":"dense","derived":"no",)"
           R"("points":10,"storedCount":10,"memoryBytes":1536,"pointMode":"plain","flags":["speed"],"defined":true},)"
           R"({"logIds":["a","b"],"logCount":2,"key":"awa","displayName":"App. angle","units":"deg","storage":"change_based",)"
           R"("derived":"yes","points":20,"storedCount":null,"memoryBytes":512,"pointMode":"windward","flags":[],"defined":false},)"
           R"({"logIds":["b"],"logCount":1,"key":"big","displayName":"Big","units":"","storage":"dense","derived":"no",)"
           R"("points":3,"storedCount":3,"memoryBytes":5368709120,"pointMode":"plain","flags":["Heavy"],"defined":false},)"
           R"({"logIds":[],"logCount":0,"key":"neg","displayName":"Neg","units":"","storage":"mixed","derived":"mixed",)"
           R"("points":0,"memoryBytes":-4,"pointMode":"plain","flags":[],"defined":false}]})";
}

// Reduces the built section to its key column, which is enough to tell which rows passed the
// filter and in what order.
std::vector<std::string> values_keys(const std::string& options) {
    std::vector<std::string> out;
    const std::vector<ExportSection> sections = build_values_section(parsed(values_payload()), parsed(options));
    for (const ExportRow& r : sections.at(0).rows) {
        out.push_back(r.cells.at(1).text);
    }
    return out;
}

// The first half runs each filter and sort option on the same payload; the second half checks the
// texts, sort values and tokens of the cells.
TEST(ExportSections, ValuesFilterOrderAndCells) {
    using Keys = std::vector<std::string>;
    struct Case {
        std::string options;
        Keys keys;
    };
    // The query ignores case and is looked for as one piece in the row's joined texts, so yes
    // windward matches where source and point mode stand side by side. The query defined finds sog
    // alone, so the label of the other rows must not contain that word. The storage value all
    // means no filter, and a definedOnly that is not a boolean is ignored. Memory sorts by bytes,
    // with -4 first, not by the text shown.
    const std::vector<Case> cases = {
        {"{}", {"awa", "big", "neg", "sog"}},
        {R"({"query":"ALPHA"})", {"awa", "sog"}},        // a log label
        {R"({"query":"heavy"})", {"big"}},               // a flag
        {R"({"query":"defined"})", {"sog"}},             // the defined label
        {R"({"query":"windward app"})", {}},             // one text, not words
        {R"({"query":"yes windward"})", {"awa"}},        // source then point mode
        {R"({"storage":"all","derived":"no"})", {"big", "sog"}},
        {R"({"logId":"b"})", {"awa", "big"}},
        {R"({"definedOnly":true})", {"sog"}},
        {R"({"definedOnly":"yes"})", {"awa", "big", "neg", "sog"}},
        {R"({"sortKey":"points","sortDirection":"desc"})", {"awa", "sog", "big", "neg"}},
        {R"({"sortKey":"display"})", {"awa", "big", "neg", "sog"}},
        {R"({"sortKey":"memory"})", {"neg", "awa", "sog", "big"}},
        // Rows without a stored count order by its (empty) text; two counts by their numbers.
        {R"({"sortKey":"stored"})", {"awa", "neg", "big", "sog"}},
    };
    for (const Case& c : cases) EXPECT_EQ(values_keys(c.options), c.keys) << c.options;

    // Null options mean no filter and the default order, so the rows are awa, big, neg and sog,
    // and the indexes below rely on that.
    const ExportSection s = build_values_section(parsed(values_payload()), json::Value()).at(0);
    EXPECT_EQ(column_labels(s), (std::vector<std::string>{"Logs", "Key", "Display", "Units", "Storage", "Source",
                                                          "Points", "Stored", "Memory", "Point mode", "Flags"}));
    // 1536 bytes divided by 1024 give 1.5 KB. The last cell puts the word Defined in front of the
    // row's own flags.
    EXPECT_EQ(row_texts(s.rows[3]), (std::vector<std::string>{"1", "sog", "Speed", "kn", "dense", "no", "10", "10",
                                                              "1.5 KB", "plain", "Defined, speed"}));
    // A missing stored count is shown as an en dash here, not as the hyphen used in the other
    // tables.
    EXPECT_EQ(row_texts(s.rows[0])[7], "\u2013");
    EXPECT_FALSE(s.rows[0].cells[7].sort_value);
    EXPECT_EQ(row_texts(s.rows[0])[8], "512 B");
    // 5368709120 is 5 times 1024 to the third power, so the unit moves up to GB.
    EXPECT_EQ(row_texts(s.rows[1])[8], "5.0 GB");
    // A negative size is shown as zero instead of a negative amount.
    EXPECT_EQ(row_texts(s.rows[2])[8], "0 B");
    EXPECT_EQ(s.rows[3].cells[0].sort_value, 1.0);
    EXPECT_EQ(s.rows[3].cells[6].sort_value, 10.0);
    // The memory cell is marked as a number but carries no sort value, since its text is a rounded
    // amount with a unit.
    EXPECT_FALSE(s.rows[3].cells[8].sort_value);
    EXPECT_EQ(s.rows[3].cells[8].token, "number");
    EXPECT_EQ(s.rows[3].cells[1].token, "text");
}

// Halves round away from zero: 0.5 becomes 1 ms and -0.5 becomes -1 ms, the last millisecond of
// 1969. Times before 1970 need the day rounded down, or the time of day would be negative. The
// other cases are the leap day of 2000, a century year that has one, and both ends of the
// four-digit years.
TEST(ExportSections, UtcTimestamps) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "1970-01-01 00:00:00.000 UTC"},
        {1.7e12, "2023-11-14 22:13:20.000 UTC"},
        {-1, "1969-12-31 23:59:59.999 UTC"},
        {0.5, "1970-01-01 00:00:00.001 UTC"},
        {-0.5, "1969-12-31 23:59:59.999 UTC"},
        {951782400000.0 + 86399999.0, "2000-02-29 23:59:59.999 UTC"},
        {-62135596800000.0, "0001-01-01 00:00:00.000 UTC"},
        {253402300799999.0, "9999-12-31 23:59:59.999 UTC"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(format_utc_timestamp_ms(ms), text) << ms;
}

// The same payload is built once as a list and once as a summary. Time, boat and count come from
// the row's own fields, and other columns such as loss are found in its cells by key.
TEST(ExportSections, ManeuversListSummaryAndTimeLabels) {
    // The third row has neither a time nor the two flags, and its loss has a number but no display
    // text.
    const json::Value payload = parsed(
        R"({"filterContextLabel":"Tacks","detailColumns":[{"key":"time","label":"Time","units":""},)"
        R"({"key":"boat","label":"Boat","units":""},{"key":"loss","label":"Loss","units":"m"}],)"
        R"("overallColumns":[{"key":"boat","label":"Boat","units":""},{"key":"count","label":"Count","units":""}],)"
        R"("detailRows":[{"eventId":"e1","eventTs":0,"teamName":"A","selected":true,"alternateColor":false,)"
        R"("cells":[{"key":"loss","displayValue":"4.2","numericValue":4.2}]},)"
        R"({"eventId":"e2","eventTs":1700000000000,"teamName":"","selected":false,"alternateColor":true,"cells":[]},)"
        R"({"eventId":"e3","eventTs":null,"teamName":"C","cells":[{"key":"loss","displayValue":"","numericValue":1}]}],)"
        R"("overallRows":[{"eventId":"","teamName":"A","count":3,"cells":[]}]})");
    // e1 has no label, e2 has one, and the label of e3 is empty.
    const json::Value options = parsed(R"({"timeLabelsByEventId":{"e2":"14:13:20","e3":""}})");
    const ExportSection list = build_maneuvers_section(payload, false, options).at(0);
    EXPECT_EQ(list.id, "list");
    EXPECT_EQ(list.title, "Tacks");
    // The list puts three columns of its own before those of the payload: the row number, the
    // selection and the alternate colour.
    EXPECT_EQ(column_labels(list), (std::vector<std::string>{"#", "Selected", "Alt colour", "Time", "Boat", "Loss (m)"}));
    EXPECT_EQ(row_texts(list.rows[0]), (std::vector<std::string>{"1", "Yes", "No", "1970-01-01 00:00:00.000 UTC", "A", "4.2"}));
    // The label from the options replaces the UTC text of the time, and the loss without a cell
    // becomes a dash.
    EXPECT_EQ(row_texts(list.rows[1]), (std::vector<std::string>{"2", "No", "Yes", "14:13:20", "Unnamed", "-"}));
    // Missing flags count as No. The empty label is treated as no label, and as there is no time
    // either, a dash is shown.
    EXPECT_EQ(row_texts(list.rows[2]), (std::vector<std::string>{"3", "No", "No", "-", "C", "-"}));
    // Sorting still goes by the milliseconds, even though the text is the supplied label.
    EXPECT_EQ(list.rows[1].cells[3].sort_value, 1.7e12);
    EXPECT_EQ(list.rows[1].cells[3].token, "timestamp");
    EXPECT_EQ(list.rows[2].cells[5].sort_value, 1.0);
    EXPECT_EQ(list.rows[2].cells[1].token, "boolean");
    // The summary takes its own columns and rows from the payload and adds the row number, but no
    // selection or colour columns.
    const ExportSection summary = build_maneuvers_section(payload, true, options).at(0);
    EXPECT_EQ(summary.id, "summary");
    EXPECT_EQ(column_labels(summary), (std::vector<std::string>{"#", "Boat", "Count"}));
    EXPECT_EQ(row_texts(summary.rows.at(0)), (std::vector<std::string>{"1", "A", "3"}));
    EXPECT_EQ(summary.rows[0].cells[2].sort_value, 3.0);
}

// Three small sections share one document, to check how the CSV merges their columns and how the
// HTML treats odd texts, tokens and colours.
TEST(ExportDocumentText, CsvAndHtmlOfSections) {
    ExportSection first{"one", "A & <B>", {ExportColumn::make("boat", "Boat"), ExportColumn::make("v", "Speed", "kn")}, {}};
    first.columns[0].text_color = "#00ff00";
    // Five digits are neither of the two accepted lengths, three and six.
    first.columns[1].text_color = "#00ff0";  // not a colour: no style
    // The second token has a space and an exclamation mark, which cannot stay in a class name.
    first.rows.push_back({"data", {ExportCell::make("Team \"X\", 'Y'", std::nullopt, "boat"), ExportCell::make("1", 1.0, "bad token!")}});
    first.rows.back().cells[0].text_color = "#0f0";
    first.rows.push_back({"divider", {ExportCell::make("<Leg 2>", std::nullopt, "label")}});
    ExportSection second{"two", "", {ExportColumn::make("v", "Other"), ExportColumn::make("w", "W")}, {}};
    second.rows.push_back({"data", {ExportCell::make("2", 2.0, "metric")}});  // fewer cells than columns
    // A section without columns whose sole row is a divider without cells, the smallest table the
    // writer has to cope with.
    ExportSection empty{"three", "", {}, {{"divider", {}}}};
    const ExportDocument doc = ExportDocument::from_sections("values", "T<1>", 1, 2, 3, {"Line & 1", "\"q\""},
                                                             {first, second, empty}, std::nullopt, false);
    // The CSV header is the union of the column keys in the order they first appear, so v from
    // both sections shares one column although the labels differ. Fields a section lacks stay
    // empty: the first row ends in a comma for w, and the second has an empty boat. Dividers are
    // left out, so the third section adds no line.
    EXPECT_EQ(doc.csv, "Section,boat,v,w\r\none,\"Team \"\"X\"\", 'Y'\",1,\r\ntwo,,2,");
    const std::string& html = doc.html;
    EXPECT_NE(html.find("background:#0b0f13;color:#dceaf5"), std::string::npos);  // dark palette
    EXPECT_NE(html.find("<h1>T&lt;1&gt;</h1><div class=\"meta\"><div>Line &amp; 1</div><div>&quot;q&quot;</div></div>"),
              std::string::npos);
    // The match ends at the color property, so the value written for the heading is not fixed by
    // this test.
    EXPECT_NE(html.find("<h2>A &amp; &lt;B&gt;</h2><table><thead><tr><th style=\"color:"), std::string::npos);
    // The invalid colour leaves the heading without a style attribute.
    EXPECT_NE(html.find("<th>Speed (kn)</th>"), std::string::npos);
    // Each character that does not suit a class name becomes a hyphen, so bad token! gives
    // bad-token-. Single quotes are written unchanged.
    EXPECT_NE(html.find("Team &quot;X&quot;, 'Y'</td><td class=\"token-bad-token-\">1</td></tr>"), std::string::npos);
    // A divider becomes one heading cell across all columns, two here; with no columns the span
    // checked next is 1, not 0.
    EXPECT_NE(html.find("<tr class=\"divider\"><th colspan=\"2\">&lt;Leg 2&gt;</th></tr>"), std::string::npos);
    EXPECT_NE(html.find("<table><thead><tr></tr></thead><tbody><tr class=\"divider\"><th colspan=\"1\"></th></tr>"),
              std::string::npos);
    EXPECT_TRUE(html.ends_with("</tbody></table></body></html>"));
    // Without sections the CSV is just its first heading, with no line end.
    EXPECT_EQ(ExportDocument::from_sections("race", "", 0, 0, 0, {}, {}, std::nullopt, std::nullopt).csv, "Section");
    // Light is the default: leaving the choice out gives the same palette as asking for it, and
    // false alone gives the dark one.
    for (const std::optional<bool> light : {std::optional<bool>(true), std::optional<bool>()}) {
        EXPECT_NE(ExportDocument::from_sections("race", "", 0, 0, 0, {}, {}, std::nullopt, light)
                      .html.find("background:#ffffff;color:#17212b"),
                  std::string::npos);
    }
}

// Accepted are a hash sign and three or six hex digits in either case. The bad entries each break
// one part of that: the length, the hash sign, a digit outside the range or the type of the value.
TEST(ExportDocumentText, BoatColoursAreHexColoursOnly) {
    const json::Value options = parsed(
        R"({"boatColorsByLogId":{"a":"#abc","b":"#A1B2C3","c":"#abcd","d":"abcdef","e":"#abg","f":"#1234567","g":7,"h":"#"}})");
    const std::vector<std::pair<std::string, bool>> cases = {{"a", true},  {"b", true},  {"c", false}, {"d", false},
                                                             {"e", false}, {"f", false}, {"g", false}, {"h", false},
                                                             {"missing", false}};
    for (const auto& [id, valid] : cases) EXPECT_EQ(boat_color_for_log(options, id).has_value(), valid) << id;
    // The colours must be an object keyed by log id; an array is not read by position, so the id 0
    // finds nothing.
    EXPECT_FALSE(boat_color_for_log(parsed(R"({"boatColorsByLogId":["#abc"]})"), "0"));
    EXPECT_FALSE(boat_color_for_log(json::Value(), "a"));
    // A null pointer stands for an absent member and gives an empty text, as a null value does.
    EXPECT_EQ(json_value_text(nullptr), "");
    const json::Value texts = parsed(R"([true,12,12.5,-3,"x",null,[1],{"a":1}])");
    std::vector<std::string> out;
    for (const json::Value& v : texts.as_array()) out.push_back(json_value_text(&v));
    // Whole numbers come out without a decimal point. Arrays and objects give an empty text
    // instead of their JSON, so nested data does not leak into a cell.
    EXPECT_EQ(out, (std::vector<std::string>{"true", "12", "12.5", "-3", "x", "", "", ""}));
}

}  // namespace
}  // namespace tillerwise::core::session
