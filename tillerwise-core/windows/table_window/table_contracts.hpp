/*
 * Declares the plain records that cross the JSON boundary of the table and pairs each with a
 * RecordContract specialization that maps its members to JSON names. A TableWindowRequest leads to
 * a TableWindowPayload; a TableExportDocumentRequest wraps such a request, and the resulting
 * TableExportDocument embeds the payload it was rendered from. Columns, cells and split values are
 * joined by a shared key string, while matrix cells and boat headers follow row order. Requests
 * are compiled for reading and results for writing, so adding a member means touching its struct,
 * its field list and the code that fills or reads it.
 */
#pragma once
// The table window's records: its request, its payload (one row per log, one cell per key,
// fleet ranks, port and starboard splits), and the export document request and document.

#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "model/fleet_roles.hpp"
#include "model/reads/metric_aggregate.hpp"
#include "model/reads/metric_read.hpp"
#include "windows/display_values.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::windows {

inline constexpr std::string_view kTableWindowRequestContract = "TillerwiseTableWindowRequest";
inline constexpr uint32_t kTableWindowRequestVersion = 2;
// Initial value of TableWindowPayload::contract_name. The payload holds its version 2 as a literal
// of its own, so raising kTableWindowRequestVersion leaves the payload's version unchanged.
inline constexpr std::string_view kTableWindowPayloadContract = "TillerwiseTableWindowPayload";
// Compared for exact equality by build_table_export_document, together with version 1; a request
// with another name is refused before a payload is built.
inline constexpr std::string_view kTableExportDocumentRequestContract = "TillerwiseTableExportDocumentRequest";
inline constexpr std::string_view kTableExportDocumentContract = "TillerwiseTableExportDocument";

namespace table_window {
// Passed by address to defaulted_by for bearingReference. It returns text, not a boolean, and must
// agree with the initializer of TableWindowRequest::bearing_reference, or requests read from JSON
// and requests built in C++ would start from different references.
std::string default_bearing_reference();  // "true"
// Has the same tie to the initializer of TableWindowRequest::speed_unit: change both together.
std::string default_speed_unit();         // "kn"
}  // namespace table_window

struct TableWindowLegTarget {
    std::string log_id;
    int64_t leg = 0;
    double x = 0;
    double y = 0;
    // Compares the doubles exactly, so points that differ only by rounding are unequal, and a NaN
    // coordinate makes a target unequal even to itself.
    friend bool operator==(const TableWindowLegTarget&, const TableWindowLegTarget&) = default;
};

struct TableWindowRequest {
    // Starts empty, unlike the names in the payload and the export document, so code that builds a
    // request in C++ has to fill in the name and the version itself.
    std::string contract_name;
    uint32_t contract_version = 0;
    std::vector<std::string> metric_keys;
    model::MetricAggregateMode aggregate_mode = model::MetricAggregateMode::avg;
    // Optional so that "no size given" stays distinct from a size of 0.
    std::optional<double> mode_bucket_size;
    bool use_absolute = false;
    std::vector<std::string> absolute_metric_keys;
    std::optional<double> wind_degrees;
    std::optional<std::string> sort_metric_key;
    bool sort_descending = false;
    // Read twice in an export: it travels with the request to the payload builder, and
    // render_table_export_document reads it again to decide whether cells print a port/starboard
    // pair.
    bool port_starboard_split = false;
    std::vector<TableWindowSelectionLog> selection_logs;
    std::vector<TableWindowLegTarget> leg_targets;
    model::FleetRoleScope fleet_role_scope;
    std::string speed_unit = "kn";
    std::string bearing_reference = "true";
    friend bool operator==(const TableWindowRequest&, const TableWindowRequest&) = default;
};

// Describes one metric column; its key is what cells, split values and export row specs refer to.
// Nothing here enforces unique keys, and the export takes the first column that matches.
struct TableWindowColumn {
    std::string key;
    std::string label;
    std::string abbreviation;
    std::string units;
    uint8_t digits = 0;
    std::string point_mode;
    // Gates the pair text in the export: when false, the combined display value is printed even if
    // the row holds a split value for this key.
    bool supports_port_starboard_split = false;
    friend bool operator==(const TableWindowColumn&, const TableWindowColumn&) = default;
};

struct TableWindowCell {
    std::string key;
    // Absent or non-finite means there is no usable number. Zero is a real value and is enough to
    // keep its column in omit_empty_metric_columns.
    std::optional<double> value;
    // Printed by the export as it stands. It is not formatted again from value, so whoever changes
    // value must change this text too.
    std::string display_value;
    std::optional<model::MetricAggregateSource> source;
    std::optional<uint64_t> fleet_rank;
    // The export colours exactly "best" and "worst"; any other text, including the initial "none",
    // is drawn as neutral.
    std::string comparison_kind = "none";
    friend bool operator==(const TableWindowCell&, const TableWindowCell&) = default;
};

// The two sides are independent: one may be absent while the other holds a number, and one finite
// side is enough to keep the column.
struct TableWindowSplitValue {
    std::optional<double> port;
    std::optional<double> starboard;
    std::string port_display_value;
    std::string starboard_display_value;
    friend bool operator==(const TableWindowSplitValue&, const TableWindowSplitValue&) = default;
};

struct TableWindowRow {
    // Also the key under which an export request supplies a replacement boat header in
    // boat_header_labels.
    std::string log_id;
    uint64_t log_handle = 0;
    std::string title;
    std::string team_name;
    // Picks the boat's text colour in the HTML export. Absent, zero and negative numbers give no
    // colour.
    std::optional<int32_t> boat_number;
    model::FleetRole fleet_role = model::FleetRole::normal;
    uint64_t selected_sample_count = 0;
    // Searched by key, not by column index, so a row may lack a cell for a column; the export then
    // prints "-" if it has no split pair to show.
    std::vector<TableWindowCell> values;
    // Keyed by column key and therefore iterated in key order, not column order. An empty map is
    // left out of the JSON text by omit_if_empty().
    std::map<std::string, TableWindowSplitValue> split_values;
    friend bool operator==(const TableWindowRow&, const TableWindowRow&) = default;
};

// Carries its own log_id, so an entry can be matched to a row without relying on its position in
// the list.
struct TableProgressDiagnostic {
    std::string log_id;
    std::string source;
    uint64_t eligible_fragment_count = 0;
    double eligible_seconds = 0;
    uint64_t exact_target_fragment_count = 0;
    uint64_t wind_axis_fragment_count = 0;
    uint64_t rejected_fragment_count = 0;
    friend bool operator==(const TableProgressDiagnostic&, const TableProgressDiagnostic&) = default;
};

struct TableWindowPayload {
    // Braces are needed here: std::string's constructor from a string_view is explicit, so
    // initializing with "=" would not compile.
    std::string contract_name{kTableWindowPayloadContract};
    uint32_t contract_version = 2;
    // The three revisions identify the state this payload was built from. An export compares them
    // with the revisions its caller expected and refuses on the first mismatch.
    uint64_t model_revision = 0;
    uint64_t fleet_role_revision = 0;
    uint64_t selection_revision = 0;
    model::MetricAggregateMode aggregate_mode = model::MetricAggregateMode::avg;
    // Not reduced by omit_empty_metric_columns, so after that call this list may name keys that no
    // longer have a column.
    std::vector<std::string> available_metric_keys;
    std::map<std::string, std::string> comparison_modes;
    std::vector<TableWindowColumn> columns;
    std::vector<TableWindowRow> rows;
    std::vector<TableProgressDiagnostic> progress_diagnostics;
    diagnostics::SessionDiagnostics diagnostics;

    // Drops every column in which no row has a finite value or a finite split value, with
    // its cells and split values; orders kept.
    void omit_empty_metric_columns();
    friend bool operator==(const TableWindowPayload&, const TableWindowPayload&) = default;
};

// One requested line of the exported matrix. The order of the specs is the order of the lines, and
// repeating a key repeats its line.
struct TableExportRowSpec {
    // "divider" gives a heading line without cells; any other text is handled as a metric line and
    // looked up by key.
    std::string kind;
    std::string key;
    // For a metric line, a blank label falls back to the column's label. For a divider it is used
    // as given, even when blank.
    std::string label;
    friend bool operator==(const TableExportRowSpec&, const TableExportRowSpec&) = default;
};

struct TableExportDocumentRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    // Carries its own contract name and version, separate from those of the enclosing request.
    TableWindowRequest table_request;
    std::vector<std::string> header_lines;
    // Maps log_id to header text. A missing or whitespace-only entry falls back to the team name,
    // then to the title.
    std::map<std::string, std::string> boat_header_labels;
    bool show_fleet_rank = false;
    bool color_best_worst = false;
    bool monochrome_text = false;
    // Each expected revision is checked only when present. With none of the three set, the export
    // accepts whatever state the payload was built from.
    std::optional<uint64_t> expected_model_revision;
    std::optional<uint64_t> expected_fleet_role_revision;
    std::optional<uint64_t> expected_selection_revision;
    // Empty means one metric line per column of the payload, in column order.
    std::vector<TableExportRowSpec> export_rows;
    // Applied before the lines are chosen, so a spec that names a column dropped as empty produces
    // no line.
    bool omit_empty_metric_rows = false;
    friend bool operator==(const TableExportDocumentRequest&, const TableExportDocumentRequest&) = default;
};

struct TableExportMatrixCell {
    std::string text;
    // Comes from the combined cell value even when text shows a port/starboard pair, so sorting
    // follows the combined number and not either side.
    std::optional<double> sort_value;
    std::string comparison_kind = "none";
    std::optional<uint64_t> fleet_rank;
    friend bool operator==(const TableExportMatrixCell&, const TableExportMatrixCell&) = default;
};

struct TableExportMatrixRow {
    std::string kind;
    std::string key;
    std::string label;
    std::string units;
    // Empty for a divider; otherwise one entry per payload row, in the same order as
    // TableExportDocument::boat_headers.
    std::vector<TableExportMatrixCell> cells;
    friend bool operator==(const TableExportMatrixRow&, const TableExportMatrixRow&) = default;
};

struct TableExportDocument {
    std::string contract_name{kTableExportDocumentContract};
    uint32_t contract_version = 1;
    // The payload as exported, which means after empty columns were removed if the request asked
    // for that.
    TableWindowPayload table_payload;
    std::vector<std::string> header_lines;
    std::vector<std::string> boat_headers;
    std::vector<TableExportMatrixRow> matrix_rows;
    std::string aggregation_summary;
    std::string csv;
    std::string html;
    // This flag and the next two repeat the request's choices. The HTML is already rendered with
    // them, so changing them here does not alter it.
    bool show_fleet_rank = false;
    bool color_best_worst = false;
    bool monochrome_text = false;
    friend bool operator==(const TableExportDocument&, const TableExportDocument&) = default;
};

}  // namespace tillerwise::core::windows

namespace tillerwise::core::json {

template <>
struct RecordContract<windows::TableWindowLegTarget> {
    using T = windows::TableWindowLegTarget;
    static constexpr std::string_view name = "TableWindowLegTarget";
    // None of the four fields carries a default mark, unlike most fields of the request that holds
    // these targets.
    static constexpr auto fields =
        std::make_tuple(field("logId", &T::log_id), field("leg", &T::leg), field("x", &T::x), field("y", &T::y));
};

template <>
struct RecordContract<windows::TableWindowRequest> {
    using T = windows::TableWindowRequest;
    static constexpr std::string_view name = "TableWindowRequest";
    // The first four fields carry no default mark. The last two use defaulted_by with a function
    // because their starting text is "kn" and "true", not an empty string.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("metricKeys", &T::metric_keys), field("aggregateMode", &T::aggregate_mode),
        field("modeBucketSize", &T::mode_bucket_size).defaulted(), field("useAbsolute", &T::use_absolute).defaulted(),
        field("absoluteMetricKeys", &T::absolute_metric_keys).defaulted(),
        field("windDegrees", &T::wind_degrees).defaulted(), field("sortMetricKey", &T::sort_metric_key).defaulted(),
        field("sortDescending", &T::sort_descending).defaulted(),
        field("portStarboardSplit", &T::port_starboard_split).defaulted(),
        field("selectionLogs", &T::selection_logs).defaulted(), field("legTargets", &T::leg_targets).defaulted(),
        field("fleetRoleScope", &T::fleet_role_scope).defaulted(),
        field("speedUnit", &T::speed_unit).defaulted_by(&windows::table_window::default_speed_unit),
        field("bearingReference", &T::bearing_reference).defaulted_by(&windows::table_window::default_bearing_reference));
};
// Pairs with the TW_JSON_CODECS line for the same type and operation in
// table_contracts_codecs.cpp; keep the two lists in step.
TW_JSON_CODECS_EXTERN(windows::TableWindowRequest, read_text);

template <>
struct RecordContract<windows::TableWindowColumn> {
    using T = windows::TableWindowColumn;
    static constexpr std::string_view name = "TableWindowColumn";
    static constexpr auto fields = std::make_tuple(
        field("key", &T::key), field("label", &T::label), field("abbreviation", &T::abbreviation),
        field("units", &T::units), field("digits", &T::digits), field("pointMode", &T::point_mode),
        field("supportsPortStarboardSplit", &T::supports_port_starboard_split));
};

template <>
struct RecordContract<windows::TableWindowCell> {
    using T = windows::TableWindowCell;
    static constexpr std::string_view name = "TableWindowCell";
    static constexpr auto fields = std::make_tuple(
        field("key", &T::key), field("value", &T::value), field("displayValue", &T::display_value),
        field("source", &T::source), field("fleetRank", &T::fleet_rank), field("comparisonKind", &T::comparison_kind));
};

template <>
struct RecordContract<windows::TableWindowSplitValue> {
    using T = windows::TableWindowSplitValue;
    // The JSON record name differs from the C++ type name, so renaming the type does not call for
    // changing this text.
    static constexpr std::string_view name = "TablePortStarboardSplit";
    static constexpr auto fields =
        std::make_tuple(field("port", &T::port), field("starboard", &T::starboard),
                        field("portDisplayValue", &T::port_display_value),
                        field("starboardDisplayValue", &T::starboard_display_value));
};

template <>
struct RecordContract<windows::TableWindowRow> {
    using T = windows::TableWindowRow;
    static constexpr std::string_view name = "TableWindowRow";
    static constexpr auto fields = std::make_tuple(
        field("logId", &T::log_id), field("logHandle", &T::log_handle), field("title", &T::title),
        field("teamName", &T::team_name), field("boatNumber", &T::boat_number), field("fleetRole", &T::fleet_role),
        field("selectedSampleCount", &T::selected_sample_count), field("values", &T::values),
        field("splitValues", &T::split_values).defaulted().omit_if_empty());
};

template <>
struct RecordContract<windows::TableProgressDiagnostic> {
    using T = windows::TableProgressDiagnostic;
    static constexpr std::string_view name = "TableProgressDiagnostic";
    static constexpr auto fields = std::make_tuple(
        field("logId", &T::log_id), field("source", &T::source),
        field("eligibleFragmentCount", &T::eligible_fragment_count), field("eligibleSeconds", &T::eligible_seconds),
        field("exactTargetFragmentCount", &T::exact_target_fragment_count),
        field("windAxisFragmentCount", &T::wind_axis_fragment_count),
        field("rejectedFragmentCount", &T::rejected_fragment_count));
};

template <>
struct RecordContract<windows::TableWindowPayload> {
    using T = windows::TableWindowPayload;
    static constexpr std::string_view name = "TableWindowPayload";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("modelRevision", &T::model_revision), field("fleetRoleRevision", &T::fleet_role_revision),
        field("selectionRevision", &T::selection_revision), field("aggregateMode", &T::aggregate_mode),
        field("availableMetricKeys", &T::available_metric_keys), field("comparisonModes", &T::comparison_modes),
        field("columns", &T::columns), field("rows", &T::rows),
        field("progressDiagnostics", &T::progress_diagnostics), field("diagnostics", &T::diagnostics));
};
TW_JSON_CODECS_EXTERN(windows::TableWindowPayload, write_text);

template <>
struct RecordContract<windows::TableExportRowSpec> {
    using T = windows::TableExportRowSpec;
    static constexpr std::string_view name = "TableExportRowSpec";
    // Only key is marked defaulted, which lets a divider be sent with just its kind and label.
    static constexpr auto fields =
        std::make_tuple(field("kind", &T::kind), field("key", &T::key).defaulted(), field("label", &T::label));
};
TW_JSON_CODECS_EXTERN(windows::TableExportRowSpec, read_text);

template <>
struct RecordContract<windows::TableExportDocumentRequest> {
    using T = windows::TableExportDocumentRequest;
    static constexpr std::string_view name = "TableExportDocumentRequest";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("tableRequest", &T::table_request), field("headerLines", &T::header_lines).defaulted(),
        field("boatHeaderLabels", &T::boat_header_labels).defaulted(),
        field("showFleetRank", &T::show_fleet_rank).defaulted(),
        field("colorBestWorst", &T::color_best_worst).defaulted(),
        field("monochromeText", &T::monochrome_text).defaulted(),
        field("expectedModelRevision", &T::expected_model_revision).defaulted(),
        field("expectedFleetRoleRevision", &T::expected_fleet_role_revision).defaulted(),
        field("expectedSelectionRevision", &T::expected_selection_revision).defaulted(),
        field("exportRows", &T::export_rows).defaulted(),
        field("omitEmptyMetricRows", &T::omit_empty_metric_rows).defaulted());
};
TW_JSON_CODECS_EXTERN(windows::TableExportDocumentRequest, read_text);

template <>
struct RecordContract<windows::TableExportMatrixCell> {
    using T = windows::TableExportMatrixCell;
    // Another record name that is not the C++ type name; treat it as part of the JSON contract.
    static constexpr std::string_view name = "TableExportCell";
    static constexpr auto fields = std::make_tuple(field("text", &T::text), field("sortValue", &T::sort_value),
                                                   field("comparisonKind", &T::comparison_kind),
                                                   field("fleetRank", &T::fleet_rank));
};

template <>
struct RecordContract<windows::TableExportMatrixRow> {
    using T = windows::TableExportMatrixRow;
    static constexpr std::string_view name = "TableExportMatrixRow";
    static constexpr auto fields = std::make_tuple(field("kind", &T::kind), field("key", &T::key),
                                                   field("label", &T::label), field("units", &T::units),
                                                   field("cells", &T::cells));
};

template <>
struct RecordContract<windows::TableExportDocument> {
    using T = windows::TableExportDocument;
    static constexpr std::string_view name = "TableExportDocument";
    // Member pointers tie each JSON name to its member, so reordering the struct does not change
    // the JSON names, but a new member stays out of the text until it is listed here.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("tablePayload", &T::table_payload), field("headerLines", &T::header_lines),
        field("boatHeaders", &T::boat_headers), field("matrixRows", &T::matrix_rows),
        field("aggregationSummary", &T::aggregation_summary), field("csv", &T::csv), field("html", &T::html),
        field("showFleetRank", &T::show_fleet_rank), field("colorBestWorst", &T::color_best_worst),
        field("monochromeText", &T::monochrome_text));
};
TW_JSON_CODECS_EXTERN(windows::TableExportDocument, write_text);

}  // namespace tillerwise::core::json
