/*
 * Defines the plain records that carry a selection's answer and, beside them, the tables that pair
 * each member with its JSON name. The records nest: runs sit in a per-log entry, those entries in
 * SelectionResult, and that whole result in SelectionProjectionResult. Nothing here computes or
 * checks values; whoever fills the records keeps counts, keys and runs consistent. A new member
 * needs an entry in its table too, since the defaulted comparison picks it up by itself but the
 * table does not.
 */
#pragma once
// The answer of a selection evaluation: the echo of the request, the keys of the evaluation,
// the runs of selected rows of every log, the overall rounding cut positions and the effects;
// and the projection result that adds the filter stage's rows.

#include "json/record.hpp"
#include "model/selection.hpp"
#include "model/selection_request.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tillerwise::core::selection {

// These texts are the default contract_name of the two top-level records and so appear as values
// in the JSON; changing one changes what readers of the output see.
inline constexpr std::string_view kSelectionResultContract = "TillerwiseSelectionResult";
inline constexpr std::string_view kSelectionProjectionResultContract = "TillerwiseSelectionProjectionResult";

// Ties a log's id to its runs. The same type serves the selected rows and the filter stage's rows,
// so only the member holding it tells which is meant.
struct SelectionLogIntervals {
    std::string log_id;
    std::vector<model::SelectionIntervalRun> intervals;
    friend bool operator==(const SelectionLogIntervals&, const SelectionLogIntervals&) = default;
};

struct SelectionDiagnostic {
    std::string level;
    std::string code;
    std::string message;
    std::string log_id;
    friend bool operator==(const SelectionDiagnostic&, const SelectionDiagnostic&) = default;
};

// Unlike a diagnostic, which has room for one log id, an effect can name several logs.
struct SelectionEffect {
    std::string type;
    std::vector<std::string> log_ids;
    std::string reason;
    friend bool operator==(const SelectionEffect&, const SelectionEffect&) = default;
};

// Equality compares every member, the contract fields included. A NaN wind angle would make a
// result unequal even to its own copy.
struct SelectionResult {
    // Braces are needed because std::string converts from string_view only explicitly; writing it
    // with = would not compile.
    std::string contract_name{kSelectionResultContract};
    uint32_t contract_version = 1;
    bool changed = false;
    std::string request_reason;
    double wind_angle_deg = 0;
    model::SelectionTimeRange time_range;
    model::SelectionRevisions revisions;
    std::string selected_key;
    std::string filter_key;
    // Both counts are plain numbers that are stored separately from the lists below, so code that
    // changes the lists must update them too.
    uint64_t selected_count = 0;
    uint64_t log_count = 0;
    std::vector<SelectionLogIntervals> intervals_by_log;
    std::vector<model::SelectionRoundingCutPosition> overall_rounding_cut_positions;
    std::vector<SelectionDiagnostic> diagnostics;
    std::vector<SelectionEffect> effects;
    friend bool operator==(const SelectionResult&, const SelectionResult&) = default;
};

// Embeds the full result instead of extending it, so the JSON has a contractName at the top and
// another inside "selection".
struct SelectionProjectionResult {
    std::string contract_name{kSelectionProjectionResultContract};
    uint32_t contract_version = 1;
    SelectionResult selection;
    std::vector<SelectionLogIntervals> filter_intervals_by_log;
    friend bool operator==(const SelectionProjectionResult&, const SelectionProjectionResult&) = default;
};

}  // namespace tillerwise::core::selection

namespace tillerwise::core::json {

// A specialization must be declared before its first use for that type, so the tables run from the
// innermost record outwards.
template <>
struct RecordContract<model::SelectionIntervalRun> {
    using T = model::SelectionIntervalRun;
    static constexpr std::string_view name = "SelectionIntervalRun";
    // The end is exclusive: startIndex 4 with endIndexExclusive 9 covers rows 4 to 8.
    static constexpr auto fields =
        std::make_tuple(field("startIndex", &T::start_index), field("endIndexExclusive", &T::end_index_exclusive),
                        field("count", &T::count));
};

template <>
struct RecordContract<selection::SelectionLogIntervals> {
    using T = selection::SelectionLogIntervals;
    static constexpr std::string_view name = "SelectionLogIntervals";
    static constexpr auto fields = std::make_tuple(field("logId", &T::log_id), field("intervals", &T::intervals));
};

template <>
struct RecordContract<selection::SelectionDiagnostic> {
    using T = selection::SelectionDiagnostic;
    static constexpr std::string_view name = "SelectionDiagnostic";
    // All four members are strings, so a name paired with the wrong member would still compile and
    // put the text under the wrong key.
    static constexpr auto fields = std::make_tuple(field("level", &T::level), field("code", &T::code),
                                                   field("message", &T::message), field("logId", &T::log_id));
};

template <>
struct RecordContract<selection::SelectionEffect> {
    using T = selection::SelectionEffect;
    static constexpr std::string_view name = "SelectionEffect";
    static constexpr auto fields =
        std::make_tuple(field("type", &T::type), field("logIds", &T::log_ids), field("reason", &T::reason));
};

template <>
struct RecordContract<selection::SelectionResult> {
    using T = selection::SelectionResult;
    static constexpr std::string_view name = "SelectionResult";
    // Lists all fifteen members of the struct in their declared order, which makes a missing one
    // easy to spot.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("changed", &T::changed), field("requestReason", &T::request_reason),
        field("windAngleDeg", &T::wind_angle_deg), field("timeRange", &T::time_range),
        field("revisions", &T::revisions), field("selectedKey", &T::selected_key),
        field("filterKey", &T::filter_key), field("selectedCount", &T::selected_count),
        field("logCount", &T::log_count), field("intervalsByLog", &T::intervals_by_log),
        field("overallRoundingCutPositions", &T::overall_rounding_cut_positions),
        field("diagnostics", &T::diagnostics), field("effects", &T::effects));
};
TW_JSON_CODECS_EXTERN(selection::SelectionResult, write_text);

template <>
struct RecordContract<selection::SelectionProjectionResult> {
    using T = selection::SelectionProjectionResult;
    static constexpr std::string_view name = "SelectionProjectionResult";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("selection", &T::selection), field("filterIntervalsByLog", &T::filter_intervals_by_log));
};
TW_JSON_CODECS_EXTERN(selection::SelectionProjectionResult, write_text);

}  // namespace tillerwise::core::json
