// The table export document: the matrix, the CSV and HTML texts (kept as goldens that the
// browser test opens), empty columns, boat headings and the export's own refusals; and the
// export text helpers.

#include "../golden_file.hpp"
#include "table_fixture.hpp"

#include "export_document/export_text.hpp"
#include "json/record.hpp"
#include "windows/table_window/table_payload.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#ifndef TW_SOURCE_ROOT
// Renders table export documents and checks their matrix, CSV and HTML. Most tests hand a made-up
// payload to render_table_export_document, which keeps the expected text independent of the
// aggregation code. The refusal test goes through build_table_export_document with a real session.
// The helpers export_payload and export_request belong together: the request names column keys and
// log ids of the payload, so a change to one may need a change to the other. The golden files are
// found relative to this root, which falls back to the working directory if the build sets none.
#define TW_SOURCE_ROOT "."
#endif

namespace tillerwise::core::session {
using namespace model;
using namespace windows;
namespace {

// The number and its text are given separately, so a test can tell which one an output uses: the
// CSV shows the text, while the HTML sort attribute holds the number.
TableWindowCell cell(std::string key, std::optional<double> value, std::string text, std::optional<uint64_t> rank,
                     std::string kind) {
    TableWindowCell c;
    c.key = std::move(key);
    c.value = value;
    c.display_value = std::move(text);
    c.fleet_rank = rank;
    c.comparison_kind = std::move(kind);
    return c;
}

// The cells are left for the caller to fill. A missing boat number stays empty and does not become
// 0.
TableWindowRow boat(std::string id, std::string team, std::optional<int32_t> number) {
    TableWindowRow r;
    r.log_id = std::move(id);
    r.title = "Log " + r.log_id;
    r.team_name = std::move(team);
    r.boat_number = number;
    return r;
}

// Three boats, a speed column with a tack split and an elapsed-time column; one team name is
// markup, one holds a comma, one is blank.
TableWindowPayload export_payload() {
    TableWindowPayload p;
    p.columns.push_back({"sog", "Speed", "SOG", "kn", 1, "normal", true});
    p.columns.push_back({"!Time", "Time", "Time", "", 0, "duration_ms", true});
    // No row has a number in this column, which gives the omission of empty metrics something to
    // remove.
    p.columns.push_back({"twa", "TWA", "TWA", "deg", 0, "normal", true});
    // The log id contains a quote and the team name contains markup, so attribute escaping and
    // text escaping are both exercised.
    TableWindowRow a = boat("a\"1", "Alpha <script>document.title='x'</script>", 1);
    a.values = {cell("sog", 12.5, "12.5", 1, "best"), cell("!Time", 65000, "1:05", 2, "worst"),
                cell("twa", std::nullopt, "-", std::nullopt, "none")};
    // The order is port, starboard, then the display text of each.
    a.split_values["sog"] = {12.0, 13.0, "12.0", "13.0"};
    TableWindowRow b = boat("b", "Bravo, \"B\"", std::nullopt);
    b.values = {cell("sog", 10.25, "10.3", 3, "worst"), cell("!Time", 60000, "1:00", 1, "best"),
                cell("twa", std::nullopt, "-", std::nullopt, "none")};
    // The starboard side has no number, so its text is "-" and the exported cell reads 10.0/-.
    b.split_values["sog"] = {10.0, std::nullopt, "10.0", "-"};
    TableWindowRow c = boat("c", "  ", 3);
    // This boat has a speed cell without a split entry and no cells for the other two columns, so
    // the export has to fill those gaps.
    c.values = {cell("sog", 11.0, "11.0", 2, "none")};
    p.rows = {a, b, c};
    return p;
}

TableExportDocumentRequest export_request() {
    TableExportDocumentRequest r;
    r.contract_name = std::string(kTableExportDocumentRequestContract);
    r.contract_version = 1;
    // This switches the speed cells from the plain text to the port/starboard pair.
    r.table_request.port_starboard_split = true;
    r.header_lines = {"Race 3 & 4", "<b>Fleet</b>"};
    // Labels are looked up by log id. The blank label for b is ignored in favour of its team name,
    // and a has no entry and uses its team name too.
    r.boat_header_labels = {{"c", "Charlie #3"}, {"b", "   "}};
    // The first row's blank label falls back to the column label "Speed".
    r.show_fleet_rank = true;
    r.color_best_worst = true;
    r.export_rows = {{"metric", "sog", " "}, {"divider", "d1", "Timing"}, {"metric", "!Time", "Elapsed"},
                     {"metric", "nothing", "Gone"}, {"metric", "twa", "TWA"}};
    // With this set, the "nothing" and "twa" rows are dropped, so five requested rows become
    // three. The divider stays although it has no values.
    r.omit_empty_metric_rows = true;
    return r;
}

// The returned text is what the caller compares with the rendered one. With TW_UPDATE_GOLDEN=1 the
// file is rewritten, so the change in the golden itself then has to be checked by eye.
std::string read_or_update(const std::string& name, const std::string& text) {
    return testing::read_or_update_golden_file(std::string(TW_SOURCE_ROOT) + "/assets/tests/e2e/fixtures/table-export/" + name,
                                               text);
}

TEST(TableExport, GoldenDocument) {
    const TableExportDocument doc = render_table_export_document(export_payload(), export_request());
    EXPECT_EQ(doc.boat_headers,
              (std::vector<std::string>{"Alpha <script>document.title='x'</script>", "Bravo, \"B\"", "Charlie #3"}));
    // The rows are indexed below, so the test must stop here if the count is wrong.
    ASSERT_EQ(doc.matrix_rows.size(), 3u);  // "nothing" has no column, "twa" no value
    EXPECT_EQ(doc.matrix_rows[0].label, "Speed");
    EXPECT_EQ(doc.matrix_rows[0].cells[0].text, "12.0/13.0");
    EXPECT_EQ(doc.matrix_rows[0].cells[2].text, "11.0");  // no split entry
    EXPECT_EQ(doc.matrix_rows[1].kind, "divider");
    // Boat c has no elapsed-time cell; the matrix fills the gap, so each row keeps one cell per
    // boat.
    EXPECT_EQ(doc.matrix_rows[2].cells[2].text, "-");
    EXPECT_EQ(doc.matrix_rows[2].cells[2].comparison_kind, "none");
    // The omission also reaches the payload stored in the document: twa goes, while sog and !Time
    // stay.
    EXPECT_EQ(doc.table_payload.columns.size(), 2u);
    // The request sets no aggregate mode, so this is the text for the default.
    EXPECT_EQ(doc.aggregation_summary, "Aggregation: Average");

    // Each line has four fields, one label and three boats, so the summary, blank and divider
    // lines are padded with commas. Lines are joined by CRLF with none after the last. The
    // request's header lines and the fleet ranks do not appear here.
    const std::string csv =
        "Aggregation: Average,,,\r\n"
        ",,,\r\n"
        "Value,Alpha <script>document.title='x'</script>,\"Bravo, \"\"B\"\"\",Charlie #3\r\n"
        "Speed,12.0/13.0,10.0/-,11.0\r\n"
        "Timing,,,\r\n"
        "Elapsed,1:05,1:00,-";
    EXPECT_EQ(doc.csv, csv);
    EXPECT_EQ(read_or_update("table-export.csv", doc.csv), doc.csv) << "TW_UPDATE_GOLDEN=1 rewrites the golden";
    EXPECT_EQ(read_or_update("table-export.html", doc.html), doc.html) << "TW_UPDATE_GOLDEN=1 rewrites the golden";

    const std::string& html = doc.html;
    // The header lines are escaped and keep their order, with the aggregation summary after them.
    EXPECT_NE(html.find("<div>Race 3 &amp; 4</div><div>&lt;b&gt;Fleet&lt;/b&gt;</div><div>Aggregation: Average</div>"),
              std::string::npos);
    EXPECT_NE(html.find("data-log-id=\"a&quot;1\""), std::string::npos);
    EXPECT_NE(html.find(">Alpha &lt;script&gt;document.title='x'&lt;/script&gt;</th>"), std::string::npos);
    // The divider spans the label column and three boats, so 4.
    EXPECT_NE(html.find("<tr class=\"divider-row\"><th colspan=\"4\">Timing</th></tr>"), std::string::npos);
    // The sort value is the overall 12.5, although the cell shows the pair 12.0/13.0.
    EXPECT_NE(html.find("<td class=\"metric-best\" data-sort-value=\"12.5\" style=\"color:"), std::string::npos);
    EXPECT_NE(html.find("<span class=\"fleet-rank\">#1</span>12.0/13.0</td>"), std::string::npos);
    EXPECT_NE(html.find("data-sort-value=\"65000\""), std::string::npos);
    // The search includes the start of the team name's script text, so it looks for that markup
    // and not for script tags in general.
    EXPECT_EQ(html.find("<script>document"), std::string::npos);
}

TEST(TableExport, EmptyAndMonochrome) {
    TableWindowPayload empty;
    empty.columns.push_back({"sog", "Speed", "SOG", "kn", 1, "normal", true});
    TableExportDocumentRequest request = export_request();
    // With omission off, the speed row has to survive even though there are no boats and so no
    // values.
    request.omit_empty_metric_rows = false;
    request.export_rows = {{"metric", "sog", "Speed"}, {"divider", "d", "Part"}};
    TableExportDocument doc = render_table_export_document(empty, request);
    // Without boats each line is a single field, so there are no commas, and the spacer line is
    // completely empty.
    EXPECT_EQ(doc.csv, "Aggregation: Average\r\n\r\nValue\r\nSpeed\r\nPart");
    EXPECT_NE(doc.html.find("<thead><tr><th scope=\"col\">Value</th></tr></thead>"), std::string::npos);
    EXPECT_NE(doc.html.find("<th colspan=\"1\">Part</th>"), std::string::npos);

    request = export_request();
    request.monochrome_text = true;
    doc = render_table_export_document(export_payload(), request);
    // Monochrome removes the inline colours, but the best and worst classes stay on the cells.
    EXPECT_EQ(doc.html.find("style=\""), std::string::npos);
    EXPECT_NE(doc.html.find("<body class=\"table-export monochrome\">"), std::string::npos);
    EXPECT_NE(doc.html.find("class=\"metric-worst\""), std::string::npos);
    request.show_fleet_rank = false;
    // The closing quote and bracket tie the search to the rank element's own attribute, not to a
    // mere mention of the class name.
    EXPECT_EQ(render_table_export_document(export_payload(), request).html.find("fleet-rank\">"), std::string::npos);

    // Omission keeps a column whose only finite data is a starboard split value.
    TableWindowPayload split_only = export_payload();
    split_only.rows[0].split_values["twa"] = {std::nullopt, 40.0, "-", "40"};
    // The payload is changed in place. Without the split value set above, twa would be dropped and
    // two columns would remain.
    split_only.omit_empty_metric_columns();
    EXPECT_EQ(split_only.columns.size(), 3u);
}

TEST(TableExport, OperationRefusals) {
    std::vector<portable_state::LeanLogSnapshot> logs = {
        testing::table_log("a", "Alpha", 1, testing::table_times(4), {{"sog", {1, 2, 3, 4}}})};
    CoreSession session = testing::restore(testing::chart_snapshot(std::move(logs)));
    TableExportDocumentRequest request;
    // The export request and the table request inside it each carry their own contract. The inner
    // one is valid, so the single error must come from the outer version, 2 instead of 1.
    request.contract_name = std::string(kTableExportDocumentRequestContract);
    request.contract_version = 2;
    request.table_request.contract_name = std::string(kTableWindowRequestContract);
    request.table_request.contract_version = 2;
    request.table_request.metric_keys = {"sog"};
    auto wrong = build_table_export_document(session, request);
    ASSERT_FALSE(wrong.ok());
    ASSERT_EQ(wrong.error().size(), 1u);
    EXPECT_EQ(wrong.error()[0].code, "table_export_document_contract");
    EXPECT_EQ(wrong.error()[0].message, "Expected TillerwiseTableExportDocumentRequest v1");

    request.contract_version = 1;
    // An expected revision one below the current one is refused: the caller was looking at an
    // older selection.
    request.expected_selection_revision = session.revisions().selection_revision - 1;
    auto stale = build_table_export_document(session, request);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error()[0].code, "table_export_snapshot_revision");
    // Without an expected revision the check is skipped.
    request.expected_selection_revision.reset();
    auto built = build_table_export_document(session, request);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built->boat_headers, std::vector<std::string>{"Alpha"});
    // The document's payload is written exactly as the table operation writes it.
    auto table = build_table_window_payload(session, request.table_request);
    const std::string text = json::encode_text(*built);
    // The encoded table must stand between its key and the next field, which fixes both its text
    // and its place in the document.
    EXPECT_NE(text.find("\"tablePayload\":" + json::encode_text(*table) + ",\"headerLines\""), std::string::npos);
}

TEST(ExportText, Helpers) {
    using export_document::escape_csv_field;
    using export_document::escape_html;
    // The ampersand of an inserted entity is not escaped again: "<" becomes "&lt;" and not
    // "&amp;lt;". Apostrophes are left as they are.
    EXPECT_EQ(escape_html("a < b & \"c\" 'd'>"), "a &lt; b &amp; &quot;c&quot; 'd'&gt;");
    EXPECT_EQ(escape_csv_field("1,5"), "\"1,5\"");
    EXPECT_EQ(escape_csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
    // A line break is kept as it is inside the quotes, not replaced.
    EXPECT_EQ(escape_csv_field("line\nbreak"), "\"line\nbreak\"");
    EXPECT_EQ(escape_csv_field("plain"), "plain");
    // A readable colour on white keeps its spelling; a pale one gets a dark outline.
    EXPECT_EQ(export_document::export_text_color_style("#1a4fd0", "#FFFFFF"), " style=\"color:#1a4fd0\"");
    const std::string pale = export_document::export_text_color_style("#ffff00", "#FFFFFF");
    // Calling rfind with position 0 can match at the start of the text alone, so it works as a
    // prefix check. The outline colour itself is not fixed here.
    EXPECT_EQ(pale.rfind(" style=\"color:#ffff00;-webkit-text-stroke:", 0), 0u) << pale;
    EXPECT_NE(pale.find(";paint-order:stroke fill\""), std::string::npos);
}

}  // namespace
}  // namespace tillerwise::core::session
