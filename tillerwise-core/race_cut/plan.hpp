/*
 * Declares the outcome of planning and the JSON shape it is sent in. plan_race_cut either fills
 * one RaceCutPlanResult or puts diagnostics on the error side of its Result, so a caller tests the
 * Result before reading any plan. Inside the result, planned logs and skipped logs sit in separate
 * lists, next to the lines and times they share. The RecordContract specialisations pair each
 * member with its JSON key.
 */
#pragma once
// The race cut plan: for every boat's log the time range of its race, from the slider range,
// the start source and the finish method, with the recording gaps at the finish that need a
// decision. Reads the session only.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "lines/race_lines.hpp"
#include "log_metadata/finish_gap.hpp"
#include "race_cut/plan_request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {
// A forward declaration is enough because the header only takes the session by reference.
class CoreSession;
}  // namespace tillerwise::core::model

namespace tillerwise::core::race_cut {

inline constexpr std::string_view kRaceCutPlanResultName = "TillerwiseRaceCutPlanResult";

struct RaceCutLogPlan {
    uint64_t log_handle = 0;
    std::string log_id;
    std::string label;
    double start_ts = 0;
    double end_ts = 0;
    std::string end_source;
    uint64_t crossing_count = 0;
    std::optional<log_metadata::RaceCutFinishGap> finish_gap;
    // Memberwise comparison follows double rules, so two plans that both hold NaN in start_ts or
    // end_ts compare unequal.
    friend bool operator==(const RaceCutLogPlan&, const RaceCutLogPlan&) = default;
};

struct RaceCutPlanResult {
    // Left out of the written JSON when absent, unlike the other optional members, whose contract
    // entries carry no such option.
    std::optional<json::Value> guided;
    std::string contract_name{kRaceCutPlanResultName};
    uint32_t contract_version = 1;
    std::string reason;
    double start_ts_selected = 0;
    double cut_start_ts = 0;
    double anchor_end_ts = 0;
    std::optional<double> nearest_start_event_ts;
    std::optional<double> target_updist_abs;
    std::optional<log_metadata::RaceCutLine> resolved_start_line;
    std::optional<log_metadata::RaceCutLine> resolved_finish_line;
    lines::RaceLines race_lines;
    std::vector<RaceCutLogPlan> per_log;
    std::vector<RaceCutSkippedLog> skipped;
    diagnostics::SessionDiagnostics diagnostics;
};

// The plan, or one error diagnostic. Hydrates the deferred "updistabs" sources it reads.
Result<RaceCutPlanResult, diagnostics::SessionDiagnostics> plan_race_cut(model::CoreSession& session,
                                                                     const RaceCutPlanRequest& request);

}  // namespace tillerwise::core::race_cut

namespace tillerwise::core::json {

// A member added to the struct reaches the JSON only if it is also listed here. null_as_nan lets a
// null stand for a NaN time, since JSON has no number for it.
template <>
struct RecordContract<race_cut::RaceCutLogPlan> {
    using T = race_cut::RaceCutLogPlan;
    static constexpr std::string_view name = "RaceCutLogPlan";
    static constexpr auto fields = std::make_tuple(
        field("logHandle", &T::log_handle), field("logId", &T::log_id), field("label", &T::label),
        field("startTs", &T::start_ts).null_as_nan(), field("endTs", &T::end_ts).null_as_nan(),
        field("endSource", &T::end_source), field("crossingCount", &T::crossing_count),
        field("finishGap", &T::finish_gap));
};

// The key strings are what readers of the JSON depend on, so a C++ member can be renamed freely
// while its key stays as it is.
template <>
struct RecordContract<race_cut::RaceCutPlanResult> {
    using T = race_cut::RaceCutPlanResult;
    static constexpr std::string_view name = "RaceCutPlanResult";
    static constexpr auto fields = std::make_tuple(
        field("guided", &T::guided).defaulted().omit_when_absent(), field("contractName", &T::contract_name),
        field("contractVersion", &T::contract_version), field("reason", &T::reason),
        field("startTsSelected", &T::start_ts_selected).null_as_nan(),
        field("cutStartTs", &T::cut_start_ts).null_as_nan(), field("anchorEndTs", &T::anchor_end_ts).null_as_nan(),
        field("nearestStartEventTs", &T::nearest_start_event_ts), field("targetUpdistAbs", &T::target_updist_abs),
        field("resolvedStartLine", &T::resolved_start_line), field("resolvedFinishLine", &T::resolved_finish_line),
        field("raceLines", &T::race_lines), field("perLog", &T::per_log), field("skipped", &T::skipped),
        field("diagnostics", &T::diagnostics));
};
// Only declares the codec, so including this header does not compile it again in every source
// file.
TW_JSON_CODECS_EXTERN(race_cut::RaceCutPlanResult, write_text);

}  // namespace tillerwise::core::json
