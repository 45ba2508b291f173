/*
 * Defines the request and result records of the lines window, their JSON field names, and the
 * functions that work on the session's lines context. One request type serves all actions, so most
 * of its fields matter only to some of them. A request is read from JSON, passed to
 * apply_lines_request, and answered with a result that is written back as JSON. Windows that only
 * need the lines in force use refresh_and_resolve_lines instead and build no request.
 */
#pragma once
// The lines window's requests and their results.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "lines/effective.hpp"
#include "lines/observation.hpp"
#include "lines/projection.hpp"
#include "lines/race_lines.hpp"
#include "lines/selection.hpp"
#include "session/lines/events_csv.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::session {

// The contract name and version are checked before anything else is read. An action checks for
// itself that the optional inputs it needs are present and returns its own diagnostic if not.
struct LinesRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::string action;
    std::string context_id;
    // Missing or non-finite values are taken as 0.
    std::optional<double> now_ms;
    // Replaces the context's list for "project", even when empty; "select" and "use_nearest_start"
    // replace it only when this is not empty. The CSV import, "project_hidden" and
    // "extract_imported" use it as input without storing it.
    std::vector<lines::LineObservation> observations;
    std::optional<lines::LineObservation> observation;
    std::string observation_id;
    std::string selection_slot;
    // False empties selection_slot; true or absent selects observation_id into it.
    std::optional<bool> active;
    // When present it becomes the context's query and stays for later requests, except in
    // "project_hidden", which requires it and uses it once.
    std::optional<lines::LinesQuery> query;
    std::optional<lines::LineSelection> persisted_selection;
    std::vector<lines::RaceLines> embedded_race_lines;
    // Required by "use_nearest_start", as the time around which the start is searched.
    std::optional<double> anchor_ts_ms;
    std::optional<double> race_start_time;
    std::optional<json::Value> legacy_state;
    std::optional<json::Value> legacy_active;
    std::optional<std::string> events_csv_text;
};

// Counts and checksum of one legacy migration, copied from the migration's outcome. The converted
// observations travel separately in the result's upserts.
struct LinesMigrationSummary {
    std::string checksum;
    uint64_t source_count = 0;
    uint64_t converted_count = 0;
    uint64_t skipped_count = 0;
};

struct LinesResult {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::string action;
    std::string context_id;
    // Observations the action created or changed, for the caller to store. Actions such as
    // "extract_imported" and "migrate_legacy" report them here without adding them to the
    // context's list.
    std::vector<lines::LineObservation> upserts;
    // Filled for every successful action, including those that did not change it, so the caller
    // can store it as it comes.
    lines::LineSelection persisted_selection;
    lines::LinesProjection projection;
    std::optional<LinesMigrationSummary> migration;
    std::optional<EventsCsvAdmission> events_csv;
    // Set only by "race_snapshot", from the effective selection and the exact race start time.
    std::optional<lines::RaceLines> race_lines;
    std::vector<std::string> summary;
    diagnostics::SessionDiagnostics diagnostics;
};

}  // namespace tillerwise::core::session

namespace tillerwise::core::json {

template <>
struct RecordContract<session::LinesRequest> {
    using T = session::LinesRequest;
    static constexpr std::string_view name = "LinesRequest";
    // Maps JSON names to members. The contract name, version and action are the only fields not
    // marked as defaulted; a new optional input needs the mark too, or requests that lack it are
    // treated differently from the rest.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("action", &T::action), field("contextId", &T::context_id).defaulted(),
        field("nowMs", &T::now_ms).defaulted(), field("observations", &T::observations).defaulted(),
        field("observation", &T::observation).defaulted(), field("observationId", &T::observation_id).defaulted(),
        field("selectionSlot", &T::selection_slot).defaulted(), field("active", &T::active).defaulted(),
        field("query", &T::query).defaulted(), field("persistedSelection", &T::persisted_selection).defaulted(),
        field("embeddedRaceLines", &T::embedded_race_lines).defaulted(),
        field("anchorTsMs", &T::anchor_ts_ms).defaulted(), field("raceStartTime", &T::race_start_time).defaulted(),
        field("legacyState", &T::legacy_state).defaulted(), field("legacyActive", &T::legacy_active).defaulted(),
        field("eventsCsvText", &T::events_csv_text).defaulted());
};
// Requests are only read and results only written, so each record declares one direction. The
// matching definitions are in the source file and must name the same direction.
TW_JSON_CODECS_EXTERN(session::LinesRequest, read_text);

template <>
struct RecordContract<session::LinesMigrationSummary> {
    using T = session::LinesMigrationSummary;
    static constexpr std::string_view name = "LinesMigration";
    static constexpr auto fields =
        std::make_tuple(field("checksum", &T::checksum), field("sourceCount", &T::source_count),
                        field("convertedCount", &T::converted_count), field("skippedCount", &T::skipped_count));
};

template <>
struct RecordContract<session::LinesResult> {
    using T = session::LinesResult;
    static constexpr std::string_view name = "LinesResult";
    // Among the optional parts, only eventsCsv is marked to be left out when absent; migration and
    // raceLines carry no such mark.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("action", &T::action), field("contextId", &T::context_id), field("upserts", &T::upserts),
        field("persistedSelection", &T::persisted_selection), field("projection", &T::projection),
        field("migration", &T::migration), field("eventsCsv", &T::events_csv).omit_when_absent(),
        field("raceLines", &T::race_lines), field("summary", &T::summary), field("diagnostics", &T::diagnostics));
};
TW_JSON_CODECS_EXTERN(session::LinesResult, write_text);

}  // namespace tillerwise::core::json

namespace tillerwise::core::model {
class CoreSession;
}

namespace tillerwise::core::session {

// One lines request against the session's lines context; refused with one error diagnostic.
Result<LinesResult, diagnostics::SessionDiagnostics> apply_lines_request(model::CoreSession& core,
                                                                         const LinesRequest& request);
// Follows the open logs: a new set of logs rebuilds the open-log context.
Status<diagnostics::SessionDiagnostics> refresh_resident_lines(model::CoreSession& core);
// Recomputes the effective selection and the projection; with `allow_auto_selection`, a
// pending open-log context also gets its starting selection.
Status<diagnostics::SessionDiagnostics> rebuild_lines_context(model::CoreSession& core, bool allow_auto_selection);

// The entry of the windows that show the lines in force: refreshes the open-log context and
// resolves its selection. A failed refresh gives one "lines_open_context_initialization_failed"
// error with the refresh's first message.
Result<lines::EffectiveSelection, diagnostics::SessionDiagnostics> refresh_and_resolve_lines(model::CoreSession& session);

std::vector<lines::RaceLines> resident_race_lines(const model::CoreSession& session);
// Empty when the handle has no log, the log has no "ts" rows, or its first or last value is not
// finite. Callers must test it before use.
std::optional<std::pair<double, double>> resident_log_time_span(const model::CoreSession& session, uint64_t handle);

}  // namespace tillerwise::core::session
