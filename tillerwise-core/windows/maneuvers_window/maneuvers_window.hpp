/*
 * Turns a JSON request and a read-only session into a maneuvers list that can be written back as
 * JSON. A request is decoded, passes validate_maneuvers_window_request, and goes to
 * prepare_maneuvers_window_payload, which gives either a payload or diagnostics.
 * GatheredManeuverEvent carries one event and its log into the detail row builder. Overall cells
 * are aggregated from finished detail rows, so the detail rows have to be built first. Cells and
 * columns are tied together by key alone. The RecordContract specialisations at the end fix the
 * JSON names and reuse the default functions of the member initialisers.
 */
#pragma once
// The maneuvers window: the maneuvers of one type that the open logs' stored datasets hold
// inside the selection, one detail row per maneuver with the type's columns, and one overall
// row per boat aggregating its checked maneuvers; with the type options, counts and the reason
// shown when nothing is listed. The export document builds its maneuver sections from it too.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "maneuver/presentation.hpp"
#include "model/core_session.hpp"
#include "model/fleet_roles.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

namespace maneuvers_window {
// These are functions so that one source serves two places: the member initialisers of
// ManeuversWindowRequest and the defaulted_by entries of its JSON contract. A request built in C++
// and one parsed without the key then start from the same value. Writing a literal in either place
// would let the two drift apart.
std::string default_active_type();
std::string default_view_mode();
std::string default_aggregate_mode();
std::string default_sort_key();
std::string default_sort_direction();
std::string default_speed_unit();
std::string default_selected_draw_mode();
}  // namespace maneuvers_window

// The payload fills in its own name by default, while a request starts with an empty one, so code
// that builds a request has to assign this name itself.
inline constexpr std::string_view kManeuversWindowRequestContract = "TillerwiseManeuversWindowRequest";
inline constexpr std::string_view kManeuversWindowPayloadContract = "TillerwiseManeuversWindowPayload";

// What to list and how to order and show it. A default-built request has an empty contract name
// and version 0, so it does not identify itself until the caller sets both. Equality compares
// member by member, and the id lists compare in order: the ids a, b and b, a make two unequal
// requests.
struct ManeuversWindowRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    // The only list here that the JSON contract does not mark as defaulted; the prefixes and both
    // id lists below may be left out of the JSON.
    std::vector<std::string> allowed_type_ids;
    std::vector<std::string> allowed_type_prefixes;
    std::string active_type = maneuvers_window::default_active_type();
    std::string view_mode = maneuvers_window::default_view_mode();
    std::string aggregate_mode = maneuvers_window::default_aggregate_mode();
    std::string sort_key = maneuvers_window::default_sort_key();
    std::string sort_direction = maneuvers_window::default_sort_direction();
    // Independent of the alternate colour list below: an event id may be in both, in one or in
    // neither, and the rows carry a separate flag for each.
    std::vector<std::string> selected_event_ids;
    std::vector<std::string> alternate_color_event_ids;
    model::FleetRoleScope fleet_role_scope;
    std::string speed_unit = maneuvers_window::default_speed_unit();
    friend bool operator==(const ManeuversWindowRequest&, const ManeuversWindowRequest&) = default;
};

struct ManeuverTypeOption {
    std::string type, family, label, short_label, cross_label;
    uint64_t event_count = 0;
};

// Describes a column once for the whole list. Rows hold cells only, so a reader needs the column
// with the same key for the label, units and alignment, and format_maneuver_cell_value takes it to
// produce the display text.
struct ManeuversWindowColumn {
    std::string key, label, kind, metric_key, units, alignment;
    bool sortable = false;
};

// One value in three forms: the number, the text, and the string to show. The display string is
// derived for one column and one speed unit, so a cell whose number or unit changes has to be
// formatted again, or it would show the old value.
struct ManeuversWindowCell {
    std::string key;
    // Empty means that there is no number, which is different from 0; code that reads it has to
    // test it first.
    std::optional<double> numeric_value;  // finite when present
    std::string text_value;
    std::string display_value;
};

// Self-contained result of one gathered event: it holds ids and names by value and no pointer into
// the log, so it can outlive the session data it was built from. The boat identity key is also
// present in the overall rows, which lets the two kinds of row be matched.
struct ManeuversWindowDetailRow {
    std::string event_id;
    std::string maneuver_type;
    std::string family;
    std::string log_id;
    uint64_t log_handle = 0;
    std::string log_name;
    std::string boat_identity_key;
    std::string team_name;
    // Absent is kept apart from 0, so a boat without a number is not shown or compared as boat 0.
    std::optional<int32_t> boat_number;
    std::string time_zone;
    double event_ts = 0.0;
    // Optional because 0 is a usable index and could not also mean that none is known.
    std::optional<uint64_t> source_index;
    bool selected = false;
    bool alternate_color = false;
    model::FleetRole fleet_role = model::FleetRole::normal;
    std::vector<ManeuversWindowCell> cells;
};

// Its cells have the same form as those of a detail row, but belong to the payload's
// overall_columns, not its detail_columns. The count says how many maneuvers stand behind the
// aggregated cells.
struct ManeuversWindowOverallRow {
    std::string boat_identity_key;
    std::string log_id;
    std::string team_name;
    std::optional<int32_t> boat_number;
    model::FleetRole fleet_role = model::FleetRole::normal;
    uint64_t count = 0;
    std::vector<ManeuversWindowCell> cells;
};

// The complete answer to one request. Name and version are preset, so a default-built payload
// already identifies itself. The settings are carried along with the rows, so a reader can tell
// which type, sorting and unit the rows belong to without keeping the request.
struct ManeuversWindowPayload {
    std::string contract_name{kManeuversWindowPayloadContract};
    uint32_t contract_version = 1;
    // Five separate counters instead of one, so that two payloads can be compared input by input:
    // a new wind revision can be told from a new selection revision.
    uint64_t model_revision = 0;
    uint64_t selection_revision = 0;
    uint64_t wind_revision = 0;
    uint64_t maneuver_revision = 0;
    uint64_t fleet_role_revision = 0;
    std::string active_type;
    std::string view_mode;
    std::string aggregate_mode;
    std::string sort_key;
    std::string sort_direction;
    std::string speed_unit;
    maneuver::ManeuverTypePresentation active_type_presentation;
    std::vector<ManeuverTypeOption> type_options;
    std::vector<ManeuversWindowColumn> detail_columns;
    std::vector<ManeuversWindowColumn> overall_columns;
    std::vector<ManeuversWindowDetailRow> detail_rows;
    std::vector<ManeuversWindowOverallRow> overall_rows;
    uint64_t total_count = 0;
    uint64_t visible_count = 0;
    uint64_t selected_count = 0;
    uint64_t alternate_color_count = 0;
    uint64_t boat_count = 0;
    std::string filter_context_label;
    std::string empty_reason;
    // Travels inside a successful payload. A request refused by the checks yields no payload at
    // all, and its diagnostics come back as the error side of the Result.
    diagnostics::SessionDiagnostics diagnostics;
};

// One event of the active type that the list shows, as gathered from a log.
struct GatheredManeuverEvent {
    std::string event_id;
    // Borrowed, like the log pointer below: this record owns neither, so the session's event data
    // and log have to stay alive and unmoved while gathered events are in use. Both start null and
    // have to be set before anything reads through them. The record has no JSON contract and is
    // for passing between the functions here only.
    const json::Value* event = nullptr;
    const model::ResidentLeanLog* log = nullptr;
    double event_ts = 0.0;
    bool selected = false;
    bool alternate_color = false;
    model::FleetRole fleet_role = model::FleetRole::normal;
};

// The request from a parsed JSON value (the export document's section request); the reader's
// message on failure.
Result<ManeuversWindowRequest, std::string> deserialize_maneuvers_window_request_value(json::Value value);

// The four request checks, every failure in check order; empty accepts the request.
diagnostics::SessionDiagnostics validate_maneuvers_window_request(const ManeuversWindowRequest& request);

// The payload, or the diagnostics of the request checks. Reads the session only.
Result<ManeuversWindowPayload, diagnostics::SessionDiagnostics> prepare_maneuvers_window_payload(
    const model::CoreSession& session, const ManeuversWindowRequest& request);

// "kn", "kmh" or "ms" for any text (trimmed, any ASCII case; unknown and empty give "kn").
std::string normalize_maneuvers_speed_unit(std::string_view unit);

// The data column keys of the active type over the gathered events.
std::vector<std::string> maneuver_detail_column_keys(const maneuver::ManeuverTypePresentation& presentation,
                                                     const std::vector<GatheredManeuverEvent>& events);

// The event's number under the key: at its top level when it has the key with a number there
// (none unless finite), else in its "values" object when finite.
std::optional<double> maneuver_event_numeric_value(const json::Value& event, std::string_view key);

// The text shown for a cell's number or text under the column and the normalised speed unit.
std::string format_maneuver_cell_value(std::optional<double> number, std::string_view text,
                                       const ManeuversWindowColumn& column, std::string_view speed_unit);

// Pass the unit as normalize_maneuvers_speed_unit returns it, since the formatting works on the
// normalised form; a raw text such as " KMH " has to become "kmh" first. The whole column is
// needed, not just its key, because the display text depends on it.
ManeuversWindowCell build_maneuvers_detail_cell(const json::Value& event, const ManeuversWindowColumn& column,
                                                std::string_view speed_unit);

// Use one column list for all rows of a list. The overall cells are later taken from these rows by
// column key, so a row built with other columns would have nothing to offer under a missing key.
// The gathered pointers have to be valid during the call.
ManeuversWindowDetailRow build_maneuvers_detail_row(const GatheredManeuverEvent& gathered,
                                                    const maneuver::ManeuverTypePresentation& presentation,
                                                    const std::vector<ManeuversWindowColumn>& columns,
                                                    std::string_view speed_unit);

// One aggregated cell of the rows' first cells under the column's key ("average" or "median").
ManeuversWindowCell build_maneuvers_overall_cell(const std::vector<const ManeuversWindowDetailRow*>& rows,
                                                 const ManeuversWindowColumn& column, bool average,
                                                 std::string_view speed_unit);

// Stable sorts by the key (case-sensitive); ties by event id, overall rows by team name.
void sort_maneuvers_detail_rows(std::vector<ManeuversWindowDetailRow>& rows, std::string_view key, bool descending);
// Sorts in place. Two rows that agree in both the key and the team name keep the order they came
// in, because the sort is stable, so the order in which the rows were built can still show in the
// result.
void sort_maneuvers_overall_rows(std::vector<ManeuversWindowOverallRow>& rows, std::string_view key, bool descending);

}  // namespace tillerwise::core::windows

namespace tillerwise::core::json {

// Ties each JSON key to a member. The quoted names are the external format: renaming a member only
// needs the pointer changed here, while changing a quoted name breaks the senders of existing
// requests. A new member stays out of the JSON until it is added to this tuple.
template <>
struct RecordContract<windows::ManeuversWindowRequest> {
    using T = windows::ManeuversWindowRequest;
    static constexpr std::string_view name = "ManeuversWindowRequest";
    // The contract name, the version and allowedTypeIds carry no default mark. The lists and the
    // scope marked defaulted() need no function, while the text settings name theirs, because an
    // empty string would not be their default.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("allowedTypeIds", &T::allowed_type_ids), field("allowedTypePrefixes", &T::allowed_type_prefixes).defaulted(),
        field("activeType", &T::active_type).defaulted_by(&windows::maneuvers_window::default_active_type),
        field("viewMode", &T::view_mode).defaulted_by(&windows::maneuvers_window::default_view_mode),
        field("aggregateMode", &T::aggregate_mode).defaulted_by(&windows::maneuvers_window::default_aggregate_mode),
        field("sortKey", &T::sort_key).defaulted_by(&windows::maneuvers_window::default_sort_key),
        field("sortDirection", &T::sort_direction).defaulted_by(&windows::maneuvers_window::default_sort_direction),
        field("selectedEventIds", &T::selected_event_ids).defaulted(),
        field("alternateColorEventIds", &T::alternate_color_event_ids).defaulted(),
        field("fleetRoleScope", &T::fleet_role_scope).defaulted(),
        field("speedUnit", &T::speed_unit).defaulted_by(&windows::maneuvers_window::default_speed_unit));
};
// Requests are only read, so no writing codec is declared. The operations listed here have to be
// matched by a TW_JSON_CODECS line in one source file, or linking fails.
TW_JSON_CODECS_EXTERN(windows::ManeuversWindowRequest, read_text, read_value);

template <>
struct RecordContract<windows::ManeuverTypeOption> {
    using T = windows::ManeuverTypeOption;
    static constexpr std::string_view name = "ManeuverTypeOption";
    static constexpr auto fields = std::make_tuple(
        field("type", &T::type), field("family", &T::family), field("label", &T::label),
        field("shortLabel", &T::short_label), field("crossLabel", &T::cross_label), field("eventCount", &T::event_count));
};

template <>
struct RecordContract<windows::ManeuversWindowColumn> {
    using T = windows::ManeuversWindowColumn;
    static constexpr std::string_view name = "ManeuversWindowColumn";
    static constexpr auto fields = std::make_tuple(
        field("key", &T::key), field("label", &T::label), field("kind", &T::kind), field("metricKey", &T::metric_key),
        field("units", &T::units), field("alignment", &T::alignment), field("sortable", &T::sortable));
};

// Has no codec line of its own, as cells are written as parts of rows. It stands before the row
// contracts because a specialisation has to be declared before the first use that would
// instantiate it.
template <>
struct RecordContract<windows::ManeuversWindowCell> {
    using T = windows::ManeuversWindowCell;
    static constexpr std::string_view name = "ManeuversWindowCell";
    static constexpr auto fields =
        std::make_tuple(field("key", &T::key), field("numericValue", &T::numeric_value),
                        field("textValue", &T::text_value), field("displayValue", &T::display_value));
};

template <>
struct RecordContract<windows::ManeuversWindowDetailRow> {
    using T = windows::ManeuversWindowDetailRow;
    static constexpr std::string_view name = "ManeuversWindowDetailRow";
    static constexpr auto fields = std::make_tuple(
        field("eventId", &T::event_id), field("maneuverType", &T::maneuver_type), field("family", &T::family),
        field("logId", &T::log_id), field("logHandle", &T::log_handle), field("logName", &T::log_name),
        field("boatIdentityKey", &T::boat_identity_key), field("teamName", &T::team_name),
        field("boatNumber", &T::boat_number), field("timeZone", &T::time_zone), field("eventTs", &T::event_ts),
        field("sourceIndex", &T::source_index), field("selected", &T::selected),
        field("alternateColor", &T::alternate_color), field("fleetRole", &T::fleet_role), field("cells", &T::cells));
};
// Lets a single detail row be written as text on its own, as well as inside the payload.
TW_JSON_CODECS_EXTERN(windows::ManeuversWindowDetailRow, write_text);

template <>
struct RecordContract<windows::ManeuversWindowOverallRow> {
    using T = windows::ManeuversWindowOverallRow;
    static constexpr std::string_view name = "ManeuversWindowOverallRow";
    static constexpr auto fields = std::make_tuple(
        field("boatIdentityKey", &T::boat_identity_key), field("logId", &T::log_id), field("teamName", &T::team_name),
        field("boatNumber", &T::boat_number), field("fleetRole", &T::fleet_role), field("count", &T::count),
        field("cells", &T::cells));
};
TW_JSON_CODECS_EXTERN(windows::ManeuversWindowOverallRow, write_text);

// Nests the contracts above for options, columns and rows, while those of the type presentation,
// the fleet role and the diagnostics have to come from the included headers.
template <>
struct RecordContract<windows::ManeuversWindowPayload> {
    using T = windows::ManeuversWindowPayload;
    static constexpr std::string_view name = "ManeuversWindowPayload";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("modelRevision", &T::model_revision), field("selectionRevision", &T::selection_revision),
        field("windRevision", &T::wind_revision), field("maneuverRevision", &T::maneuver_revision),
        field("fleetRoleRevision", &T::fleet_role_revision), field("activeType", &T::active_type),
        field("viewMode", &T::view_mode), field("aggregateMode", &T::aggregate_mode), field("sortKey", &T::sort_key),
        field("sortDirection", &T::sort_direction), field("speedUnit", &T::speed_unit),
        field("activeTypePresentation", &T::active_type_presentation), field("typeOptions", &T::type_options),
        field("detailColumns", &T::detail_columns), field("overallColumns", &T::overall_columns),
        field("detailRows", &T::detail_rows), field("overallRows", &T::overall_rows),
        field("totalCount", &T::total_count), field("visibleCount", &T::visible_count),
        field("selectedCount", &T::selected_count), field("alternateColorCount", &T::alternate_color_count),
        field("boatCount", &T::boat_count), field("filterContextLabel", &T::filter_context_label),
        field("emptyReason", &T::empty_reason), field("diagnostics", &T::diagnostics));
};
// Beside text, the payload can become a json value, which is the form needed to place it inside a
// larger JSON document without parsing text again.
TW_JSON_CODECS_EXTERN(windows::ManeuversWindowPayload, write_text, to_value);

}  // namespace tillerwise::core::json
