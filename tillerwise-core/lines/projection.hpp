/*
 * Declares the row and page types, the functions that fill them and their JSON contracts. A caller
 * passes observations, a query and the selection in force to build_lines_projection and gets back
 * a page with an optional token. Giving that token back as the query's page token continues with
 * the unpinned rows after the last one returned, while pinned rows are repeated on each page. The
 * clustering and paging helpers are declared too, so they can be called on their own.
 */
#pragma once
// The lines window's view: observations grouped into rows, a page at a time, with the
// selection in force, its source, status sentences and warnings.

#include "json/record.hpp"
#include "lines/effective.hpp"
#include "lines/observation.hpp"
#include "lines/selection.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tillerwise::core::lines {

// One displayed row: a cluster of observations that agree on kind, side, time and place, or a
// snapshot of a selected slot whose observation is not available.
struct LineRow {
    // Derived from the observation ids, so it changes when the cluster gains or loses a member.
    std::string row_id;
    std::string kind;
    std::optional<std::string> side;
    // Milliseconds; rounded to a whole second for start signals.
    double ts_ms = 0;
    std::optional<double> lat;
    std::optional<double> lon;
    std::string note;
    // Distinct and sorted; empty for a snapshot whose selection entry names no observation.
    std::vector<std::string> observation_ids;
    // Number of observations behind the row; 1 for a snapshot.
    uint64_t provenance_count = 0;
    std::vector<std::string> providers;
    std::vector<std::string> source_log_ids;
    std::vector<std::string> participant_names;
    // Names from SLOT_NAMES whose selected observation is in this row. A row with at least one is
    // also pinned.
    std::vector<std::string> using_slots;
    bool pinned = false;
    friend bool operator==(const LineRow&, const LineRow&) = default;
};

inline constexpr std::string_view kLinesProjectionContractName = "TillerwiseLinesProjection";

// Result for one page. The selection and its completeness flags are filled in for the hidden view
// too, while statuses and warnings stay empty there.
struct LinesProjection {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::vector<LineRow> rows;
    // Absent when no unpinned rows remain after this page.
    std::optional<std::string> next_page_token;
    // Counts observations, whereas flattened_count counts the rows of this page, pinned ones
    // included.
    uint64_t candidate_count = 0;
    uint64_t flattened_count = 0;
    LineSelection effective_selection;
    std::string selection_source;
    std::optional<SelectionConflict> selection_conflict;
    bool start_complete = false;
    bool finish_complete = false;
    std::vector<std::string> statuses;
    std::vector<std::string> warnings;
};

using PinnedIds = std::set<std::string, std::less<>>;

// `hidden` selects tombstoned observations in place of live ones. Without `effective`, the default
// selection is used. A query that fails validation or observations that cannot be deduplicated
// give an error and no partial result.
Result<LinesProjection, LinesError> build_lines_projection(const std::vector<LineObservation>& observations,
                                                           const LinesQuery& query,
                                                           const std::optional<EffectiveSelection>& effective,
                                                           bool hidden);
LineRow build_line_row(const std::vector<const LineObservation*>& cluster, const LineSelection& selection,
                       const PinnedIds& pinned);
// `token` has the form "<milliseconds>|<row id>".
bool row_after_page_token(std::string_view row_id, double ts_ms, std::string_view token);

// Clusters of observations already in row order, as index lists in creation order: the
// indexed lookup the projection uses, and the plain scan over every cluster it must equal.
std::vector<std::vector<std::size_t>> cluster_observations(const std::vector<const LineObservation*>& ordered);
std::vector<std::vector<std::size_t>> cluster_observations_plain(const std::vector<const LineObservation*>& ordered);
// The row order of the projection's observations: time descending, kind, side, id.
bool observation_row_before(const LineObservation& a, const LineObservation& b);

}  // namespace tillerwise::core::lines

namespace tillerwise::core::json {

template <>
struct RecordContract<lines::LineRow> {
    using T = lines::LineRow;
    static constexpr std::string_view name = "LineRow";
    // None of these fields is marked as defaulted, unlike the optional ones of LineObservation.
    static constexpr auto fields = std::make_tuple(
        field("rowId", &T::row_id), field("kind", &T::kind), field("side", &T::side), field("tsMs", &T::ts_ms),
        field("lat", &T::lat), field("lon", &T::lon), field("note", &T::note),
        field("observationIds", &T::observation_ids), field("provenanceCount", &T::provenance_count),
        field("providers", &T::providers), field("sourceLogIds", &T::source_log_ids),
        field("participantNames", &T::participant_names), field("usingSlots", &T::using_slots),
        field("pinned", &T::pinned));
};

template <>
struct RecordContract<lines::LinesProjection> {
    using T = lines::LinesProjection;
    static constexpr std::string_view name = "LinesProjection";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("rows", &T::rows), field("nextPageToken", &T::next_page_token),
        field("candidateCount", &T::candidate_count), field("flattenedCount", &T::flattened_count),
        field("effectiveSelection", &T::effective_selection), field("selectionSource", &T::selection_source),
        field("selectionConflict", &T::selection_conflict), field("startComplete", &T::start_complete),
        field("finishComplete", &T::finish_complete), field("statuses", &T::statuses),
        field("warnings", &T::warnings));
};
// Only the writing codec is declared here; projection.cpp compiles it and has to name the same
// one.
TW_JSON_CODECS_EXTERN(lines::LinesProjection, write_text);

}  // namespace tillerwise::core::json
