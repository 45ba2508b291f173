/*
 * Defines the records that carry an export from its request to the finished document, together
 * with their JSON form. A request wraps another window's request as a raw JSON value, and the
 * answer holds sections whose rows and cells line up with their columns by position.
 * ExportDocument::from_sections derives the CSV and HTML texts from those sections, so the three
 * agree at the moment of creation. Below the records, one contract for each ties its members to
 * JSON names; reading text is declared for the request and writing text for the document.
 */
#pragma once
// The export document of the race, start, values, segments, maneuvers and XY windows: its
// request, its tables (sections of columns, rows and cells), its optional start plot, and the
// document with the same tables as CSV and HTML text.

#include "json/record.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

// build_export_document accepts a request only when both its name and version equal these two
// values, so changing either one turns away callers that still send the previous value.
inline constexpr std::string_view kExportDocumentRequestContract = "TillerwiseExportDocumentRequest";
inline constexpr uint32_t kExportDocumentRequestVersion = 1;
// These two are the initial values of every ExportDocument, so the code that fills a document
// doesn't set them.
inline constexpr std::string_view kExportDocumentContract = "TillerwiseExportDocument";
inline constexpr uint32_t kExportDocumentVersion = 1;

// The version starts at 0, which differs from the supported 1, so a request built in code must set
// both contract fields or it is refused.
struct ExportDocumentRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    // Compared after ASCII lower-casing, so "Race" and "race" choose the same window.
    std::string window_id;
    json::Value window_request;  // the window's own request, decoded by the window's request type
    std::vector<std::string> header_lines;
    // An expected revision that is absent switches its check off. A present one must equal the
    // session's value, or for the fleet role the one of the window's result, or the export ends
    // with an error.
    std::optional<uint64_t> expected_model_revision;
    std::optional<uint64_t> expected_selection_revision;
    std::optional<uint64_t> expected_fleet_role_revision;
    json::Value options;  // "boatColorsByLogId", "exportLightMode" and the per-window keys
    friend bool operator==(const ExportDocumentRequest&, const ExportDocumentRequest&) = default;
};

// The key identifies the column across sections: columns with the same key share one CSV column.
// Label and units appear in the HTML heading only.
struct ExportColumn {
    std::string key;
    std::string label;
    std::string units;
    std::optional<std::string> text_color;
    static ExportColumn make(std::string key, std::string label, std::string units = {}) {
        return {std::move(key), std::move(label), std::move(units), std::nullopt};
    }
    friend bool operator==(const ExportColumn&, const ExportColumn&) = default;
};

// The text is shown as it stands, already formatted; the number beside it is never turned into
// text here. The token ends up in the cell's CSS class in the HTML page.
struct ExportCell {
    std::string text;
    // ExportCell::make enforces this; code that assigns the member directly has to check the
    // number itself.
    std::optional<double> sort_value;  // only finite numbers
    std::string token;
    std::optional<std::string> text_color;
    // The sort value only for a present, finite number; no colour.
    static ExportCell make(std::string text, std::optional<double> number, std::string token);
    friend bool operator==(const ExportCell&, const ExportCell&) = default;
};

// Cells belong to the section's columns by position, so a column without a value still needs an
// empty cell if others follow it. A divider row shows the text of its first cell only.
struct ExportRow {
    std::string kind = "data";  // "divider" rows span the table in HTML and stay out of the CSV
    std::vector<ExportCell> cells;
    friend bool operator==(const ExportRow&, const ExportRow&) = default;
};

// The id fills the "Section" field of each CSV line; the title is the heading above the HTML
// table, left out when empty.
struct ExportSection {
    std::string id;
    std::string title;
    std::vector<ExportColumn> columns;
    std::vector<ExportRow> rows;
    friend bool operator==(const ExportSection&, const ExportSection&) = default;
};

// Data for drawing a plot, carried beside the tables; neither the CSV nor the HTML text is made
// from it. It holds its own copy of the request's options.
struct ExportPlot {
    std::string kind;
    json::Value prepared_payload;
    std::vector<uint8_t> packed_bytes;
    json::Value options;
    friend bool operator==(const ExportPlot&, const ExportPlot&) = default;
};

// The csv and html members are computed once, in from_sections. Changing sections, title or header
// lines afterwards leaves both texts as they were.
struct ExportDocument {
    std::string contract_name{kExportDocumentContract};
    uint32_t contract_version = kExportDocumentVersion;
    std::string window_id;
    std::string title;
    uint64_t model_revision = 0;
    uint64_t selection_revision = 0;
    uint64_t fleet_role_revision = 0;
    std::vector<std::string> header_lines;
    std::vector<ExportSection> sections;
    std::optional<ExportPlot> plot;
    std::string csv;
    std::string html;
    // The CSV text and HTML page of the sections, and the document around them; never fails.
    static ExportDocument from_sections(std::string window_id, std::string title, uint64_t model_revision,
                                        uint64_t selection_revision, uint64_t fleet_role_revision,
                                        std::vector<std::string> header_lines, std::vector<ExportSection> sections,
                                        std::optional<ExportPlot> plot, std::optional<bool> light_mode);
    friend bool operator==(const ExportDocument&, const ExportDocument&) = default;
};

}  // namespace tillerwise::core::windows

namespace tillerwise::core::json {

template <>
struct RecordContract<windows::ExportDocumentRequest> {
    using T = windows::ExportDocumentRequest;
    static constexpr std::string_view name = "ExportDocumentRequest";
    // The JSON names are spelled out beside the member pointers, so renaming a member leaves the
    // format alone, while changing a string here changes what callers must send. The five fields
    // from headerLines on are marked as defaulted; the first four are not.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("windowId", &T::window_id), field("windowRequest", &T::window_request),
        field("headerLines", &T::header_lines).defaulted(),
        field("expectedModelRevision", &T::expected_model_revision).defaulted(),
        field("expectedSelectionRevision", &T::expected_selection_revision).defaulted(),
        field("expectedFleetRoleRevision", &T::expected_fleet_role_revision).defaulted(),
        field("options", &T::options).defaulted());
};
// Pairs with the TW_JSON_CODECS line of the same arguments in export_contracts_codecs.cpp; change
// the two together.
TW_JSON_CODECS_EXTERN(windows::ExportDocumentRequest, read_text);

template <>
struct RecordContract<windows::ExportColumn> {
    using T = windows::ExportColumn;
    static constexpr std::string_view name = "ExportColumn";
    // A column from ExportColumn::make has no colour, so this optional field is usually the one
    // subject to omission.
    static constexpr auto fields = std::make_tuple(field("key", &T::key), field("label", &T::label),
                                                   field("units", &T::units),
                                                   field("textColor", &T::text_color).omit_when_absent());
};

template <>
struct RecordContract<windows::ExportCell> {
    using T = windows::ExportCell;
    static constexpr std::string_view name = "ExportCell";
    // Both optional members are marked for omission, so a reader of the JSON must cope with a cell
    // that has only text and token.
    static constexpr auto fields =
        std::make_tuple(field("text", &T::text), field("sortValue", &T::sort_value).omit_when_absent(),
                        field("token", &T::token), field("textColor", &T::text_color).omit_when_absent());
};

template <>
struct RecordContract<windows::ExportRow> {
    using T = windows::ExportRow;
    static constexpr std::string_view name = "ExportRow";
    static constexpr auto fields = std::make_tuple(field("kind", &T::kind), field("cells", &T::cells));
};

template <>
struct RecordContract<windows::ExportSection> {
    using T = windows::ExportSection;
    static constexpr std::string_view name = "ExportSection";
    static constexpr auto fields = std::make_tuple(field("id", &T::id), field("title", &T::title),
                                                   field("columns", &T::columns), field("rows", &T::rows));
};

template <>
struct RecordContract<windows::ExportPlot> {
    using T = windows::ExportPlot;
    static constexpr std::string_view name = "ExportPlot";
    static constexpr auto fields =
        std::make_tuple(field("kind", &T::kind), field("preparedPayload", &T::prepared_payload),
                        field("packedBytes", &T::packed_bytes), field("options", &T::options));
};

template <>
struct RecordContract<windows::ExportDocument> {
    using T = windows::ExportDocument;
    static constexpr std::string_view name = "ExportDocument";
    // The nested sections and the plot are written through their own contracts above, which is why
    // only the document has a codec line.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("windowId", &T::window_id), field("title", &T::title), field("modelRevision", &T::model_revision),
        field("selectionRevision", &T::selection_revision), field("fleetRoleRevision", &T::fleet_role_revision),
        field("headerLines", &T::header_lines), field("sections", &T::sections),
        field("plot", &T::plot).omit_when_absent(), field("csv", &T::csv), field("html", &T::html));
};
TW_JSON_CODECS_EXTERN(windows::ExportDocument, write_text);

}  // namespace tillerwise::core::json
