/*
 * Builds an export document by running one window's own pipeline and laying its result out as
 * tables. build_export_document checks the contract and the session revisions, finds the window by
 * its id, and has export_window_content decode the embedded request, prepare the payload and turn
 * it into sections. ExportDocument::from_sections then writes those sections as CSV and as an HTML
 * page. Failures on the way come back as a list with a single diagnostic, whose code tells the
 * stage that refused. The table writers work on views and pointers into the sections, so the
 * sections must stay in place until both texts are done.
 */
#include "windows/export_document/export_document.hpp"

#include "export_document/export_text.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "text/ascii.hpp"
#include "windows/chart_window/xy_payload.hpp"
#include "windows/maneuvers_window/maneuvers_window.hpp"
#include "windows/race_window/race_payload.hpp"
#include "windows/segments_window/segments_window.hpp"
#include "windows/start_window/start_window.hpp"
#include "windows/values_window/values_window.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

using export_document::escape_csv_field;
using export_document::escape_html;
using export_document::export_text_color_style;

ExportCell ExportCell::make(std::string text, std::optional<double> number, std::string token) {
    ExportCell cell;
    cell.text = std::move(text);
    // NaN and infinities are treated like an absent number, which leaves the cell without a sort
    // value but keeps its text.
    if (number && std::isfinite(*number)) cell.sort_value = *number;
    cell.token = std::move(token);
    return cell;
}

// The optional is compared with false, so only an explicit false gives the dark palette; true and
// an absent setting both give the light one.
ExportPalette export_palette(std::optional<bool> light_mode) {
    if (light_mode == false) return {"#0b0f13", "#dceaf5", "#36434e", "#16232d", "#ff938a", "#75d9a0"};
    return {"#ffffff", "#17212b", "#cbd5df", "#e9eef3", "#b42318", "#067647"};
}

// Accepts "#" with three or six hex digits: "#abc" and "#a1b2c3" pass, "#abcd" and "red" don't.
// The length test comes first, so the access to text[0] is never made on empty text.
bool is_export_hex_color(std::string_view text) {
    if ((text.size() != 4 && text.size() != 7) || text[0] != '#') return false;
    return std::all_of(text.begin() + 1, text.end(), text::is_ascii_hex_digit);
}

// A missing value, null, an object and an array all give empty text. Numbers go through the JSON
// writer, so they read the same as in JSON.
std::string json_value_text(const json::Value* value) {
    if (value == nullptr) return {};
    if (value->is_bool()) return value->as_bool() ? "true" : "false";
    if (value->is_number()) return json::to_text(*value);
    if (value->is_string()) return value->as_string();
    return {};
}

// Each step may fail quietly: options that aren't an object, no colour map, no entry for the log,
// or an entry that isn't a hex colour all give no colour. A valid colour is returned in the
// spelling it came in.
std::optional<std::string> boat_color_for_log(const json::Value& options, std::string_view log_id) {
    const json::Value* colours = options.is_object() ? options.find("boatColorsByLogId") : nullptr;
    const json::Value* colour = colours != nullptr && colours->is_object() ? colours->find(log_id) : nullptr;
    if (colour == nullptr || !colour->is_string() || !is_export_hex_color(colour->as_string())) return std::nullopt;
    return colour->as_string();
}

namespace {

// The first column seen for each key, in first-seen order.
std::vector<const ExportColumn*> unique_export_columns(const std::vector<ExportSection>& sections) {
    // The pointers and the key views refer to the caller's sections and stay valid only while
    // these are neither changed nor moved.
    std::vector<const ExportColumn*> out;
    std::map<std::string_view, bool> seen;
    for (const ExportSection& section : sections) {
        for (const ExportColumn& column : section.columns) {
            // The emplace succeeds only for a new key, so sections with keys a, b and b, c give a,
            // b, c. For a repeated key the first column stands for all of them.
            if (seen.emplace(column.key, true).second) out.push_back(&column);
        }
    }
    return out;
}

// The row's cell texts by the key of the column at the same position; a later repeat wins.
std::map<std::string_view, std::string_view> row_cells_by_column_key(const ExportSection& section,
                                                                     const ExportRow& row) {
    std::map<std::string_view, std::string_view> out;
    // Surplus cells without a column, and columns without a cell, are ignored.
    const std::size_t n = std::min(section.columns.size(), row.cells.size());
    for (std::size_t i = 0; i < n; ++i) out[section.columns[i].key] = row.cells[i].text;
    return out;
}

void append_csv_line(std::string& csv, const std::vector<std::string_view>& fields) {
    // The line break goes before each line except the first, so the text has no break at its end.
    // This relies on the first line not being empty, which the "Section" heading ensures.
    if (!csv.empty()) csv += "\r\n";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) csv += ',';
        csv += escape_csv_field(fields[i]);
    }
}

// Puts all sections into one table whose header is the union of their column keys. With columns a,
// b in section S1 and b, c in section S2, the header is Section,a,b,c and a row of S2 starts with
// S2 followed by an empty field for a. A section without rows adds its keys to the header but no
// line.
std::string export_csv_text(const std::vector<ExportSection>& sections) {
    const std::vector<const ExportColumn*> columns = unique_export_columns(sections);
    std::string csv;
    std::vector<std::string_view> fields{"Section"};
    for (const ExportColumn* column : columns) fields.push_back(column->key);
    append_csv_line(csv, fields);
    for (const ExportSection& section : sections) {
        for (const ExportRow& row : section.rows) {
            if (row.kind == "divider") continue;
            const auto texts = row_cells_by_column_key(section, row);
            // Starts the line afresh with the section's id as its only field. The fields are views
            // into the sections, so nothing is copied until the line is appended.
            fields.assign(1, section.id);
            for (const ExportColumn* column : columns) {
                const auto found = texts.find(column->key);
                // A key the row doesn't have still takes up a field; without it the later values
                // would slide under the wrong heading.
                fields.push_back(found != texts.end() ? found->second : std::string_view());
            }
            append_csv_line(csv, fields);
        }
    }
    return csv;
}

// The colour is checked again here because columns and cells can get theirs from places other than
// boat_color_for_log. Anything but a hex colour gives no style at all, and the text keeps the
// page's colour.
std::string colour_style(const std::optional<std::string>& colour, std::string_view background) {
    if (!colour || !is_export_hex_color(*colour)) return {};
    return export_text_color_style(*colour, background);
}

// Letters, digits, "-" and "_" kept; anything else becomes "-".
std::string token_css_class(std::string_view token) {
    std::string out(token);
    for (char& c : out) {
        // Works byte by byte, so "up/down" becomes "up-down" and a character of two bytes in UTF-8
        // becomes two dashes. Blanks and quotes can't remain, so the result stays one class name
        // inside its attribute.
        if (!text::is_ascii_alnum(c) && c != '-' && c != '_') c = '-';
    }
    return out;
}

// Writes a page that stands alone, with its style inside. Title, header lines, headings and cell
// texts pass through escape_html; the palette's values are inserted as they are, which fits the
// fixed colours of export_palette but would not fit text from a request.
std::string export_html_page(std::string_view title, const std::vector<std::string>& header_lines,
                             const std::vector<ExportSection>& sections, const ExportPalette& palette) {
    std::string html;
    html += "<!doctype html><html><head><meta charset=\"utf-8\"><style>body{font:13px system-ui;margin:24px;background:";
    html += palette.background;
    html += ";color:";
    html += palette.text;
    html += "}table{border-collapse:collapse;margin:12px 0 24px;width:100%}th,td{border:1px solid ";
    html += palette.border;
    html += ";padding:7px 9px;text-align:right}th:first-child,td:first-child{text-align:left}.divider th{background:";
    html += palette.divider;
    html += "}.token-negative{color:";
    html += palette.negative;
    html += "}.token-positive{color:";
    html += palette.positive;
    // The print rules repeat the table's header on each page and ask the browser not to break a
    // row across two pages.
    html += "}@media print{thead{display:table-header-group}tr{break-inside:avoid}}</style></head><body><h1>";
    html += escape_html(title);
    html += "</h1><div class=\"meta\">";
    for (const std::string& line : header_lines) html += "<div>" + escape_html(line) + "</div>";
    html += "</div>";
    for (const ExportSection& section : sections) {
        if (!section.title.empty()) html += "<h2>" + escape_html(section.title) + "</h2>";
        html += "<table><thead><tr>";
        for (const ExportColumn& column : section.columns) {
            // The units follow the label in brackets: "Speed" with "kn" gives "Speed (kn)".
            const std::string heading = column.units.empty() ? column.label : column.label + " (" + column.units + ")";
            html += "<th" + colour_style(column.text_color, palette.background) + ">" + escape_html(heading) + "</th>";
        }
        html += "</tr></thead><tbody>";
        for (const ExportRow& row : section.rows) {
            if (row.kind == "divider") {
                // A section without columns would give a colspan of 0, so at least 1 is written.
                const std::size_t span = std::max<std::size_t>(section.columns.size(), 1);
                html += "<tr class=\"divider\"><th colspan=\"" + std::to_string(span) + "\">";
                if (!row.cells.empty()) html += escape_html(row.cells.front().text);
                html += "</th></tr>";
                continue;
            }
            html += "<tr>";
            // The cells are written as they come, without padding to the number of columns; a
            // short row gives a short table row.
            for (const ExportCell& cell : row.cells) {
                // The prefix links tokens to the style rules above: the token "negative" gives the
                // class token-negative and with it the palette's negative colour. A valid colour
                // of the cell's own is added as a separate style.
                html += "<td class=\"token-" + token_css_class(cell.token) + "\"" +
                        colour_style(cell.text_color, palette.background) + ">" + escape_html(cell.text) + "</td>";
            }
            html += "</tr>";
        }
        html += "</tbody></table>";
    }
    html += "</body></html>";
    return html;
}

}  // namespace

ExportDocument ExportDocument::from_sections(std::string window_id, std::string title, uint64_t model_revision,
                                             uint64_t selection_revision, uint64_t fleet_role_revision,
                                             std::vector<std::string> header_lines,
                                             std::vector<ExportSection> sections, std::optional<ExportPlot> plot,
                                             std::optional<bool> light_mode) {
    ExportDocument doc;
    // Both texts must be made before the moves below: they read the title, header lines and
    // sections, which are empty or unspecified once moved into the document.
    doc.csv = export_csv_text(sections);
    doc.html = export_html_page(title, header_lines, sections, export_palette(light_mode));
    doc.window_id = std::move(window_id);
    doc.title = std::move(title);
    doc.model_revision = model_revision;
    doc.selection_revision = selection_revision;
    doc.fleet_role_revision = fleet_role_revision;
    doc.header_lines = std::move(header_lines);
    doc.sections = std::move(sections);
    doc.plot = std::move(plot);
    return doc;
}

namespace {

// Names the pipelines, not the window ids; two ids of the table below share the maneuvers
// pipeline.
enum class ExportWindow { race, start, values, segments, maneuvers, xy };

// One accepted window id with its pipeline and the fixed texts that go with it. The views point to
// string literals, so they outlive every request.
struct ExportWindowEntry {
    std::string_view id;
    ExportWindow window;
    std::string_view title;
    std::string_view failure;  // the message of a failure without diagnostics
};

// The ids must be written in lower case, because the requested id is lower-cased before the
// comparison. The titles of the two maneuvers entries are only starting values; the pipeline sets
// the title again from its payload.
constexpr ExportWindowEntry kExportWindows[] = {
    {"race", ExportWindow::race, "Race", "Race window request failed"},
    {"start", ExportWindow::start, "Start", "Start window request failed"},
    {"values", ExportWindow::values, "Values", "Values window request failed"},
    {"segments", ExportWindow::segments, "Segments", "Segments window request failed"},
    {"maneuvers-list", ExportWindow::maneuvers, "Maneuvers", "Maneuvers window request failed"},
    {"maneuvers-summary", ExportWindow::maneuvers, "Maneuvers Summary", "Maneuvers window request failed"},
    {"xy-correlations", ExportWindow::xy, "XY Correlations", "XY window request failed"},
};

// Each failure made in this file goes through here and yields a list of exactly one diagnostic.
SessionDiagnostics export_error(std::string_view code, std::string message) {
    return {SessionDiagnostic::error_owned(code, std::move(message))};
}

// Keeps only the message of the first diagnostic and replaces its code by the export's own, so
// callers can tell a failed window from a refused request. The fallback is used when the window
// failed without saying why.
SessionDiagnostics export_window_failure(const SessionDiagnostics& diagnostics, std::string_view fallback) {
    return export_error("export_window_failed",
                        diagnostics.empty() ? std::string(fallback) : diagnostics.front().message);
}

// The embedded request decoded as the window's request type, or "export_request_invalid".
template <typename Request>
Result<Request, SessionDiagnostics> decode_export_window_request(const json::Value& value) {
    // Decodes a copy, since the request is const and its embedded value has to stay intact.
    auto decoded = json::decode_value<Request>(json::Value(value));
    if (!decoded) return Err{export_error("export_request_invalid", decoded.error().text())};
    return std::move(*decoded);
}

// What a window's pipeline hands to the document: sections, the payload's fleet-role revision,
// the title and the start plot.
struct ExportWindowContent {
    std::vector<ExportSection> sections;
    uint64_t fleet_role_revision = 0;
    std::string_view title;
    std::optional<ExportPlot> plot;
};

// The cases follow one path: decode the embedded request, prepare the payload, encode it as JSON,
// and let the window's builder make sections from that JSON. A failed decoding returns its own
// error unchanged, while a failed preparation is wrapped by export_window_failure.
Result<ExportWindowContent, SessionDiagnostics> export_window_content(CoreSession& session,
                                                                      const ExportDocumentRequest& request,
                                                                      const ExportWindowEntry& entry,
                                                                      std::string_view window_id) {
    const json::Value& options = request.options;
    ExportWindowContent out;
    out.title = entry.title;
    switch (entry.window) {
        case ExportWindow::race: {
            auto decoded = decode_export_window_request<RaceWindowRequest>(request.window_request);
            if (!decoded) return Err{std::move(decoded).error()};
            auto payload = prepare_race_window_payload(session, *decoded);
            if (!payload) return Err{export_window_failure(payload.error(), entry.failure)};
            out.fleet_role_revision = payload->fleet_role_revision;
            // The race payload has a conversion function of its own in place of
            // json::encode_value, which the other windows use.
            out.sections = build_race_sections(race_window_payload_value(*payload), options);
            return out;
        }
        case ExportWindow::start: {
            auto decoded = decode_export_window_request<StartWindowRequest>(request.window_request);
            if (!decoded) return Err{std::move(decoded).error()};
            auto prepared = prepare_start_window_payload(session, *decoded);
            if (!prepared) return Err{export_window_failure(prepared.error(), entry.failure)};
            out.fleet_role_revision = prepared->payload.fleet_role_revision;
            // Encoded once and used twice: the section builder reads the value first, then the
            // plot takes it over.
            json::Value value = json::encode_value(prepared->payload);
            out.sections = build_start_section(value, decoded->speed_unit, options);
            // This has to come last, because it moves the encoded payload and the packed bytes
            // away. It is the one case that fills the plot.
            out.plot = ExportPlot{"start", std::move(value), std::move(prepared->packed), options};
            return out;
        }
        case ExportWindow::values: {
            auto decoded = decode_export_window_request<ValuesWindowRequest>(request.window_request);
            if (!decoded) return Err{std::move(decoded).error()};
            auto payload = prepare_values_window_payload(session, *decoded);
            if (!payload) return Err{export_window_failure(payload.error(), entry.failure)};
            // No fleet-role revision is taken from this payload, so the content keeps its initial
            // 0.
            out.sections = build_values_section(json::encode_value(*payload), options);
            return out;
        }
        case ExportWindow::segments: {
            auto decoded = decode_export_window_request<SegmentsWindowRequest>(request.window_request);
            if (!decoded) return Err{std::move(decoded).error()};
            auto payload = prepare_segments_window_payload(session, *decoded);
            if (!payload) return Err{export_window_failure(payload.error(), entry.failure)};
            out.fleet_role_revision = payload->fleet_role_revision;
            out.sections = build_segments_section(json::encode_value(*payload), options);
            return out;
        }
        case ExportWindow::maneuvers: {
            auto decoded = decode_export_window_request<ManeuversWindowRequest>(request.window_request);
            if (!decoded) return Err{std::move(decoded).error()};
            auto payload = prepare_maneuvers_window_payload(session, *decoded);
            if (!payload) return Err{export_window_failure(payload.error(), entry.failure)};
            // Either the id or the payload can ask for the summary: "maneuvers-list" with the view
            // mode "overall" is also exported as "Maneuvers Summary". The test on the id expects
            // the lower-cased form that the caller passes in.
            const bool summary = window_id.ends_with("summary") || payload->view_mode == "overall";
            out.title = summary ? "Maneuvers Summary" : "Maneuvers";
            out.fleet_role_revision = payload->fleet_role_revision;
            out.sections = build_maneuvers_section(json::encode_value(*payload), summary, options);
            return out;
        }
        case ExportWindow::xy: {
            auto decoded = decode_export_window_request<XyWindowRequest>(request.window_request);
            if (!decoded) return Err{std::move(decoded).error()};
            auto result = prepare_xy_window_payload(session, *decoded);
            if (!result) return Err{export_window_failure(result.error(), entry.failure)};
            out.fleet_role_revision = result->payload.fleet_role_revision;
            out.sections = build_xy_correlation_section(json::encode_value(result->payload), options);
            return out;
        }
    }
    // Each of the six cases returns by itself; this line only serves a value outside the
    // enumeration.
    return out;
}

}  // namespace

// The cheap checks run first, so a request with a wrong contract, an outdated revision or an
// unknown window ends before any payload is prepared.
Result<ExportDocument, SessionDiagnostics> build_export_document(CoreSession& session,
                                                                 const ExportDocumentRequest& request) {
    // Name and version must both match exactly; there is no range of accepted versions.
    if (request.contract_name != kExportDocumentRequestContract ||
        request.contract_version != kExportDocumentRequestVersion) {
        return Err{export_error("export_contract", "Unsupported export document contract")};
    }
    const portable_state::RevisionSnapshot& revisions = session.revisions();
    // Compares with the session as it is before the window's pipeline runs. An expected value that
    // is absent is not compared.
    if ((request.expected_model_revision && *request.expected_model_revision != revisions.model_revision) ||
        (request.expected_selection_revision &&
         *request.expected_selection_revision != revisions.selection_revision)) {
        return Err{export_error("export_revision_mismatch", "Session changed while preparing export")};
    }
    std::string window_id = request.window_id;
    // The lower-cased copy serves the lookup and becomes the id in the document; the error for an
    // unknown window quotes the id as it was sent.
    for (char& c : window_id) c = text::to_lower_ascii(c);
    const ExportWindowEntry* entry = nullptr;
    for (const ExportWindowEntry& e : kExportWindows) {
        if (e.id == window_id) entry = &e;
    }
    if (entry == nullptr) return Err{export_error("export_window_unsupported", "Unsupported export window " + request.window_id)};

    auto content = export_window_content(session, request, *entry, window_id);
    if (!content) return Err{std::move(content).error()};
    // The fleet-role revision is known only from the window's result, so this check can't join the
    // two above. A mismatch discards the content just prepared.
    if (request.expected_fleet_role_revision && *request.expected_fleet_role_revision != content->fleet_role_revision) {
        return Err{export_error("export_revision_mismatch", "Fleet-role revision changed while preparing export")};
    }
    const json::Value* light = request.options.is_object() ? request.options.find("exportLightMode") : nullptr;
    // A setting that is missing or isn't a boolean, such as the string "false", counts as absent
    // and leads to the light palette.
    const std::optional<bool> light_mode =
        light != nullptr && light->is_bool() ? std::optional<bool>(light->as_bool()) : std::nullopt;
    // Read again because the pipeline gets the session by non-const reference; the document
    // carries the revisions that hold after the preparation.
    const portable_state::RevisionSnapshot& after = session.revisions();
    // The content is handed over by move, while the header lines are copied out of the const
    // request.
    return ExportDocument::from_sections(std::move(window_id), std::string(content->title), after.model_revision,
                                         after.selection_revision, content->fleet_role_revision,
                                         request.header_lines, std::move(content->sections),
                                         std::move(content->plot), light_mode);
}

}  // namespace tillerwise::core::windows
