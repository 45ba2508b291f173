/*
 * Declares the result and query types passed between the lines window and the selection logic,
 * with the JSON contracts of those that are serialized. A query is built, validated and then used
 * to filter observations, while the results carry a selection together with an account of how it
 * came about. The contracts at the end bind members to JSON keys, so a renamed member needs its
 * entry there changed too.
 */
#pragma once
// The selection in force among the context's, the open race files' and the persisted one;
// the lines query of the lines window; "Use Nearest Start".

#include "json/contract.hpp"
#include "lines/observation.hpp"
#include "lines/race_lines.hpp"
#include "lines/selection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::lines {

// Tells how far the embedded files were from agreeing: candidate_count covers all of them,
// inconsistent ones included, and tied_cluster_count is the number of groups sharing the largest
// size.
struct SelectionConflict {
    uint64_t candidate_count = 0;
    uint64_t tied_cluster_count = 0;
    std::string message;
    friend bool operator==(const SelectionConflict&, const SelectionConflict&) = default;
};

// The source is "session", "embedded_race_majority", "persisted" or "conflict". Only "conflict"
// fills selection_conflict, and the selection is then the persisted one or the default.
struct EffectiveSelection {
    LineSelection selection;
    std::string selection_source;
    std::optional<SelectionConflict> selection_conflict;
};

// Milliseconds, both ends inclusive and in either order; validation refuses non-finite ends.
struct LinesTimeRange {
    double from_ts_ms = 0;
    double to_ts_ms = 0;
    friend bool operator==(const LinesTimeRange&, const LinesTimeRange&) = default;
};

inline constexpr std::string_view kLinesQueryContractName = "TillerwiseLinesQuery";

// A default-constructed query fails validation, since its contract name is empty and its version
// 0.
struct LinesQuery {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::vector<LinesTimeRange> utc_ranges;
    std::vector<std::string> kinds;
    std::vector<std::string> sides;
    uint64_t page_size = 200;
    std::optional<std::string> page_token;
    // When set, utc_ranges are ignored for matching, though validation still checks them.
    bool all_history = false;
    std::vector<std::string> pinned_observation_ids;
    // Contract, page size 200, every history, nothing else.
    static LinesQuery all();
    friend bool operator==(const LinesQuery&, const LinesQuery&) = default;
};

EffectiveSelection resolve_effective_selection(const std::optional<LineSelection>& context,
                                               const std::vector<RaceLines>& embedded,
                                               const std::optional<LineSelection>& persisted);
Status<LinesError> validate_lines_query(const LinesQuery& query);
bool observation_matches_query(const LineObservation& observation, const LinesQuery& query);

// The summary has one message for each start slot left empty, in the order port, starboard, time,
// and is empty when all three were found.
struct NearestStart {
    LineSelection selection;
    std::vector<std::string> summary;
};
Result<NearestStart, LinesError> use_nearest_start(const std::vector<LineObservation>& observations,
                                                   const LinesQuery& query, const LineSelection& selection,
                                                   double anchor_ms, double now_ms);

}  // namespace tillerwise::core::lines

namespace tillerwise::core::json {

template <>
struct RecordContract<lines::SelectionConflict> {
    using T = lines::SelectionConflict;
    static constexpr std::string_view name = "SelectionConflict";
    static constexpr auto fields =
        std::make_tuple(field("candidateCount", &T::candidate_count), field("tiedClusterCount", &T::tied_cluster_count),
                        field("message", &T::message));
};

template <>
struct RecordContract<lines::LinesTimeRange> {
    using T = lines::LinesTimeRange;
    static constexpr std::string_view name = "LinesTimeRange";
    static constexpr auto fields = std::make_tuple(field("fromTsMs", &T::from_ts_ms), field("toTsMs", &T::to_ts_ms));
};

template <>
struct RecordContract<lines::LinesQuery> {
    using T = lines::LinesQuery;
    static constexpr std::string_view name = "LinesQuery";
    // The page size default here repeats the struct's own 200, and validation accepts 1 to 200;
    // keep the three in step.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("utcRanges", &T::utc_ranges).defaulted(), field("kinds", &T::kinds).defaulted(),
        field("sides", &T::sides).defaulted(), field("pageSize", &T::page_size).defaulted(uint64_t{200}).usize(),
        field("pageToken", &T::page_token).defaulted(), field("allHistory", &T::all_history).defaulted(),
        field("pinnedObservationIds", &T::pinned_observation_ids).defaulted());
};

}  // namespace tillerwise::core::json
