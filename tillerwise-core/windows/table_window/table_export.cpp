// The table export document: the matrix (one row per metric, one column per boat), its CSV
// text and its standalone HTML page with a sorting script.

#include "windows/table_window/table_payload.hpp"

#include "boat_color/boat_color.hpp"
#include "export_document/export_text.hpp"
#include "json/value.hpp"
#include "text/number_text.hpp"
#include "text/unicode.hpp"

#include <cmath>
#include <set>
#include <string>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;
namespace {

using export_document::escape_csv_field;
using export_document::escape_html;
using export_document::export_text_color_style;

// Text made only of whitespace counts as empty, so a label of spaces falls back just as a missing
// one does.
bool blank_text(std::string_view text) { return text::trim_unicode_whitespace(text).empty(); }

// Stops at the first finite number found in any row. Only numbers count: a display text without a
// finite value does not keep a column.
bool metric_column_has_values(const TableWindowPayload& payload, const std::string& key) {
    for (const TableWindowRow& row : payload.rows) {
        for (const TableWindowCell& cell : row.values) {
            if (cell.key == key && cell.value && std::isfinite(*cell.value)) return true;
        }
        // Looked at even when the combined cell exists but is absent or NaN, so a column known
        // only by its sides survives.
        auto split = row.split_values.find(key);
        if (split != row.split_values.end() &&
            ((split->second.port && std::isfinite(*split->second.port)) ||
             (split->second.starboard && std::isfinite(*split->second.starboard)))) {
            return true;
        }
    }
    return false;
}

std::string_view aggregate_mode_label(MetricAggregateMode mode) {
    switch (mode) {
        case MetricAggregateMode::avg: return "Average";
        case MetricAggregateMode::median: return "Median";
        case MetricAggregateMode::mode: return "Mode";
        case MetricAggregateMode::stdev: return "Stdev";
    }
    // Reached only by a value outside the four enumerators. The switch has no default label, so
    // compilers can still warn when a new enumerator is not handled.
    return "Average";
}

// The shortest decimal that reads back as the value, in plain notation ("2", "0.25", "-1e-7"
// as "-0.0000001"); empty without a finite value.
std::string plain_sort_text(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return {};
    // Also catches negative zero, which compares equal to 0 and would otherwise risk a "-0" sort
    // value.
    if (*value == 0) return "0";
    const text::ShortestDecimal d = text::shortest_decimal(*value);
    std::string digits = std::to_string(d.significand);
    std::string out = d.negative ? "-" : "";
    // Tells where the decimal point falls. Digits 125 with exponent -1 give 3 - 1 = 2, so "12.5";
    // digits 25 with exponent -2 give 0, so "0.25"; digit 1 with exponent -7 gives -6, so six
    // zeros follow "0.".
    const int64_t point = static_cast<int64_t>(digits.size()) + d.exponent;  // digits before the point
    if (d.exponent >= 0) {
        out += digits;
        // Digits 15 with exponent 2 become "1500": the exponent is the number of zeros to add.
        out.append(static_cast<std::size_t>(d.exponent), '0');
    } else if (point > 0) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    }
    return out;
}

// Returns the text colour for one boat, or nothing, in which case the caller writes no style for
// it. Monochrome output is decided here, so the table code needs no check of its own.
std::optional<std::string> boat_fill(const TableWindowRow& row, bool monochrome) {
    if (monochrome || !row.boat_number || *row.boat_number < 1) return std::nullopt;
    json::Value request = json::Value::object();
    request.set("boatNumber", json::Value::signed_integer(*row.boat_number));
    request.set("background", json::Value::string("#FFFFFF"));
    auto style = boat_color::style(request);
    if (!style) return std::nullopt;
    const json::Value* fill = style->find("fill");
    // A style record without a text fill is treated like no style: the boat keeps the page's
    // ordinary colour and the export goes on.
    if (fill == nullptr || !fill->is_string()) return std::nullopt;
    return fill->as_string();
}

// The colours of thead th, .metric-best and .metric-worst are repeated as literals in
// render_table_export_document, which passes them on as the background behind coloured text.
// Change both places together.
constexpr std::string_view kTableExportStyle =
    "body{font:13px system-ui,sans-serif;color:#17212b;background:#fff;margin:24px}.meta{color:#52606d;margin-bottom:"
    "14px}table{border-collapse:collapse;min-width:100%}th,td{border:1px solid #cbd5df;padding:7px 9px;text-align:right;"
    "white-space:nowrap}th:first-child{text-align:left;position:sticky;left:0;background:#f4f7fa}thead th{background:"
    "#e9eef3}.metric-best{background:#dff5e4}.metric-worst{background:#fde3e3}.fleet-rank{display:block;font-size:9px;"
    "font-weight:700}.unit{font-weight:normal;color:#667}.divider-row th{background:#e0ecf7}.monochrome td{color:#17212b!"
    "important}@media print{body{margin:8mm}th:first-child{position:static}thead{display:table-header-group}tr{break-"
    "inside:avoid}}";

// A metric row's label sorts the boat columns: descending first, then alternating; missing
// values last; ties keep their order; every row of the full width moves its cells together.
constexpr std::string_view kTableExportSortScript =
    "<script>(function(){var rows=document.querySelectorAll('tbody tr');Array.prototype.forEach.call(rows,function(row)"
    "{var th=row.querySelector('th');if(row.classList.contains('divider-row')||!th)return;th.style.cursor='pointer';"
    "th.addEventListener('click',function(){var cells=Array.prototype.slice.call(row.children,1);var dir=row.getAttribute"
    "('data-sort-dir')==='desc'?'asc':'desc';var keyed=cells.map(function(c,j){var t=c.getAttribute('data-sort-value');"
    "var v=t===null||t===''?NaN:Number(t);return{p:j+1,v:isFinite(v)?v:null};});keyed.sort(function(a,b){if(a.v===null"
    "||b.v===null||a.v===b.v){if(a.v===null&&b.v!==null)return 1;if(b.v===null&&a.v!==null)return -1;return a.p-b.p;}"
    "return dir==='desc'?b.v-a.v:a.v-b.v;});Array.prototype.forEach.call(document.querySelectorAll('tr'),function(tr){"
    "if(tr.children.length!==cells.length+1)return;var kids=Array.prototype.slice.call(tr.children);keyed.forEach("
    "function(k){tr.appendChild(kids[k.p]);});});row.setAttribute('data-sort-dir',dir);});});})();</script>";

}  // namespace

void TableWindowPayload::omit_empty_metric_columns() {
    // Decides on all columns before erasing anything, because the check reads the same cells and
    // split values that are erased below.
    std::set<std::string> filled;
    for (const TableWindowColumn& column : columns) {
        if (metric_column_has_values(*this, column.key)) filled.insert(column.key);
    }
    std::erase_if(columns, [&](const TableWindowColumn& c) { return !filled.contains(c.key); });
    for (TableWindowRow& row : rows) {
        // Keys come only from columns, so a cell whose key has no column at all is removed as
        // well.
        std::erase_if(row.values, [&](const TableWindowCell& c) { return !filled.contains(c.key); });
        std::erase_if(row.split_values, [&](const auto& entry) { return !filled.contains(entry.first); });
    }
}

// Builds the matrix first and then derives both the CSV and the HTML from it, so the two texts
// agree on lines, order and labels. It works on a copy of the payload and leaves the source
// untouched.
TableExportDocument render_table_export_document(const TableWindowPayload& source,
                                                 const TableExportDocumentRequest& request) {
    TableExportDocument doc;
    doc.table_payload = source;
    // Must come before headers and lines are built, since everything below reads the trimmed copy
    // through the payload reference.
    if (request.omit_empty_metric_rows) doc.table_payload.omit_empty_metric_columns();
    const TableWindowPayload& payload = doc.table_payload;
    const std::size_t boats = payload.rows.size();

    for (const TableWindowRow& row : payload.rows) {
        auto label = request.boat_header_labels.find(row.log_id);
        // The caller's label wins, then the team name, then the title. The title is taken without
        // a blank test, so a header is pushed for every row and the headers stay aligned with the
        // rows.
        if (label != request.boat_header_labels.end() && !blank_text(label->second)) {
            doc.boat_headers.push_back(label->second);
        } else {
            doc.boat_headers.push_back(!blank_text(row.team_name) ? row.team_name : row.title);
        }
    }

    std::vector<TableExportRowSpec> specs = request.export_rows;
    // Without requested lines, each column left after trimming becomes one metric line under its
    // own label.
    if (specs.empty()) {
        for (const TableWindowColumn& column : payload.columns) specs.push_back({"metric", column.key, column.label});
    }
    const bool split = request.table_request.port_starboard_split;
    for (const TableExportRowSpec& spec : specs) {
        if (spec.kind == "divider") {
            // Keeps its label but has no cells; the CSV and HTML steps recognise it by kind and
            // fill the full width themselves.
            doc.matrix_rows.push_back({spec.kind, spec.key, spec.label, "", {}});
            continue;
        }
        const TableWindowColumn* column = nullptr;
        for (const TableWindowColumn& c : payload.columns) {
            if (c.key == spec.key) {
                column = &c;
                break;
            }
        }
        // A key with no column, for example one trimmed as empty, yields no line and no
        // diagnostic.
        if (column == nullptr) continue;
        TableExportMatrixRow out{"metric", column->key, blank_text(spec.label) ? column->label : spec.label,
                                 column->units, {}};
        for (const TableWindowRow& row : payload.rows) {
            const TableWindowCell* cell = nullptr;
            for (const TableWindowCell& c : row.values) {
                if (c.key == column->key) {
                    cell = &c;
                    break;
                }
            }
            TableExportMatrixCell m;
            auto sides = row.split_values.find(column->key);
            // All three conditions are needed for a pair such as "6.1/5.9": the request asks for a
            // split, the column supports it, and this boat has one. Otherwise this boat's cell
            // shows the combined text.
            if (split && column->supports_port_starboard_split && sides != row.split_values.end()) {
                m.text = sides->second.port_display_value + "/" + sides->second.starboard_display_value;
            } else {
                m.text = cell != nullptr ? cell->display_value : "-";
            }
            if (cell != nullptr) {
                // Value, rank and comparison come from the combined cell in both cases, so showing
                // a pair changes the text but not the sorting or the highlighting.
                m.sort_value = cell->value;
                m.fleet_rank = cell->fleet_rank;
                m.comparison_kind = cell->comparison_kind;
            }
            // Pushed even when the boat has no cell, so that index j means the same boat in every
            // metric line.
            out.cells.push_back(std::move(m));
        }
        doc.matrix_rows.push_back(std::move(out));
    }

    doc.aggregation_summary = "Aggregation: " + std::string(aggregate_mode_label(payload.aggregate_mode));

    // CSV: the summary line, a blank line, the boat headers, then one line per matrix row.
    std::vector<std::vector<std::string>> lines;
    lines.push_back({doc.aggregation_summary});
    // Pads to one label field plus one field per boat, so every CSV line has the same width; with
    // three boats the summary is followed by three empty fields.
    lines.back().resize(boats + 1);
    // The blank line is a line of boats + 1 empty fields, not a line without fields.
    lines.emplace_back(boats + 1);
    lines.push_back({"Value"});
    for (const std::string& header : doc.boat_headers) lines.back().push_back(header);
    for (const TableExportMatrixRow& row : doc.matrix_rows) {
        lines.push_back({row.label});
        if (row.kind == "divider") {
            lines.back().resize(boats + 1);
        } else {
            for (const TableExportMatrixCell& cell : row.cells) lines.back().push_back(cell.text);
        }
    }
    for (std::size_t l = 0; l < lines.size(); ++l) {
        // CRLF goes between lines only, so the text does not end with a line break.
        if (l > 0) doc.csv += "\r\n";
        for (std::size_t f = 0; f < lines[l].size(); ++f) {
            if (f > 0) doc.csv += ',';
            doc.csv += escape_csv_field(lines[l][f]);
        }
    }

    // HTML.
    std::vector<std::optional<std::string>> fills;
    fills.reserve(boats);
    // Worked out once per boat and reused for its header and all its cells; monochrome output
    // leaves every entry empty.
    for (const TableWindowRow& row : payload.rows) fills.push_back(boat_fill(row, request.monochrome_text));
    std::string table = "<table class=\"table-grid\"><thead><tr><th scope=\"col\">Value</th>";
    for (std::size_t j = 0; j < boats; ++j) {
        table += "<th scope=\"col\" data-log-id=\"" + escape_html(payload.rows[j].log_id) + "\"";
        // The last argument is the header background from kTableExportStyle, since the header text
        // is drawn on that colour and not on white.
        if (fills[j]) table += export_text_color_style(*fills[j], "#e9eef3");
        table += ">" + escape_html(doc.boat_headers[j]) + "</th>";
    }
    table += "</tr></thead><tbody>";
    for (const TableExportMatrixRow& row : doc.matrix_rows) {
        if (row.kind == "divider") {
            // The single cell spans the label and all boats. With boats present, its child count
            // differs from that of metric lines, so the sorting script leaves it in place when it
            // moves columns.
            table += "<tr class=\"divider-row\"><th colspan=\"" + std::to_string(boats + 1) + "\">" +
                     escape_html(row.label) + "</th></tr>";
            continue;
        }
        table += "<tr class=\"table-metric-row\"><th scope=\"row\" data-sort-key=\"" + escape_html(row.key) +
                 "\" tabindex=\"0\">" + escape_html(row.label) + "</th>";
        for (std::size_t j = 0; j < row.cells.size(); ++j) {
            const TableExportMatrixCell& cell = row.cells[j];
            std::string_view klass = "neutral";
            std::string_view background = "#FFFFFF";
            // Without color_best_worst the class stays "neutral" and the background white,
            // whatever the comparison says.
            if (request.color_best_worst && cell.comparison_kind == "best") klass = "metric-best";
            if (request.color_best_worst && cell.comparison_kind == "worst") klass = "metric-worst";
            if (klass == "metric-best") background = "#dff5e4";
            if (klass == "metric-worst") background = "#fde3e3";
            // The script sorts by this attribute, not by the visible text, which may be a pair or
            // include a rank. It is empty without a finite value, and the script then puts the
            // cell last.
            table += "<td class=\"" + std::string(klass) + "\" data-sort-value=\"" + plain_sort_text(cell.sort_value) + "\"";
            if (j < fills.size() && fills[j]) table += export_text_color_style(*fills[j], background);
            table += ">";
            if (request.show_fleet_rank && cell.fleet_rank) {
                table += "<span class=\"fleet-rank\">#" + std::to_string(*cell.fleet_rank) + "</span>";
            }
            table += escape_html(cell.text) + "</td>";
        }
        table += "</tr>";
    }
    table += "</tbody></table>";

    std::string meta;
    for (const std::string& line : request.header_lines) meta += "<div>" + escape_html(line) + "</div>";
    // The aggregation line closes the block above the table, after the request's own header lines.
    meta += "<div>" + escape_html(doc.aggregation_summary) + "</div>";
    doc.html = "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
               "content=\"width=device-width\"><style>";
    doc.html += kTableExportStyle;
    doc.html += "</style></head><body class=\"table-export";
    // The leading space matters: the class attribute is still open here, and the quote that ends
    // it is written by the next statement.
    if (request.monochrome_text) doc.html += " monochrome";
    doc.html += "\"><div class=\"meta\">" + meta + "</div>" + table;
    // Follows the table because the script runs as soon as it is parsed and looks up the table
    // rows at that moment.
    doc.html += kTableExportSortScript;
    doc.html += "</body></html>";

    doc.header_lines = request.header_lines;
    doc.show_fleet_rank = request.show_fleet_rank;
    doc.color_best_worst = request.color_best_worst;
    doc.monochrome_text = request.monochrome_text;
    return doc;
}

// Checks the contract, builds the payload, checks the revisions and only then renders. A failure
// at any step returns diagnostics and no partial document.
Result<TableExportDocument, SessionDiagnostics> build_table_export_document(CoreSession& session,
                                                                            const TableExportDocumentRequest& request) {
    if (request.contract_name != kTableExportDocumentRequestContract || request.contract_version != 1) {
        SessionDiagnostics out;
        out.push_back(SessionDiagnostic::error_owned(
            "table_export_document_contract", "Expected " + std::string(kTableExportDocumentRequestContract) + " v1"));
        return Err{std::move(out)};
    }
    auto payload = build_table_window_payload(session, request.table_request);
    // Diagnostics of the payload builder are passed on unchanged.
    if (!payload) return Err{std::move(payload).error()};
    // Compares against the revisions stamped in the payload just built, so the check covers the
    // very data to be rendered. If the caller expected model revision 7 and the payload says 8,
    // the export is refused; an absent expectation is skipped.
    const bool stale = (request.expected_model_revision && *request.expected_model_revision != payload->model_revision) ||
                       (request.expected_fleet_role_revision &&
                        *request.expected_fleet_role_revision != payload->fleet_role_revision) ||
                       (request.expected_selection_revision &&
                        *request.expected_selection_revision != payload->selection_revision);
    if (stale) {
        SessionDiagnostics out;
        out.push_back(SessionDiagnostic::error("table_export_snapshot_revision",
                                               "The Table changed while its export document was being prepared."));
        return Err{std::move(out)};
    }
    return render_table_export_document(*payload, request);
}

}  // namespace tillerwise::core::windows
