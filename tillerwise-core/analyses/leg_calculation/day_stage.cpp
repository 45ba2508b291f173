/*
 * Decides whether the day pass has to run again or the session's last result can stand, then
 * shapes the outcome for the later steps. The session is only read here: a fresh pass comes back
 * as a new state for the caller to install. On a repeat that state is left empty, so the result
 * has to be fetched through the lookup that checks the repeat flag, never from the state directly.
 */
#include "analyses/leg_calculation/day_stage.hpp"

#include "analyses/shared_day/day_legs.hpp"
#include "model/core_session.hpp"

namespace tillerwise::core::analyses {

using namespace diagnostics;
using namespace model;

namespace {

// The fallback map is static because a reference is returned; a local map would be gone before the
// caller reads it.
const std::map<std::string, DayLegDetection, std::less<>>& day_stage_detections(const SharedDayLegState& s) {
    static const std::map<std::string, DayLegDetection, std::less<>> kNone;
    return s.last_result ? s.last_result->detections : kNone;
}

}  // namespace

Result<SharedDayStageOutput, SessionDiagnostics> run_shared_day_stage(const CoreSession& session,
                                                                      const std::vector<uint64_t>& targets,
                                                                      const LegCalculationRequest& request) {
    const SharedDayLegState& current = session.shared_day_legs();
    if (current.enabled && current.last_result) {
        // The test is on the presence of a count, so a repeat with zero cache hits still takes
        // this path.
        if (const auto hits = shared_day_pass_repeats(session, targets, request.wind_deg, request.min_leg_dist_m,
                                                      current.detection_cache, *current.last_result)) {
            SharedDayStageOutput out;
            out.per_log_handles = logs_outside_shared_day(session, targets, *current.last_result);
            out.repeats_current = true;
            out.cache_hits = *hits;
            return out;
        }
    }
    auto pass = run_shared_day_pass(session, targets, request.wind_deg, request.min_leg_dist_m,
                                    session.shared_day_legs().detection_cache);
    if (!pass) return Err{SessionDiagnostics{std::move(pass).error()}};
    SharedDayStageOutput out;
    // Has to come before the next statement, which moves the pass away together with its legs.
    out.per_log_handles = logs_outside_shared_day(session, targets, pass->legs);
    out.state = shared_day_state_from_pass(std::move(*pass));
    return out;
}

SharedDayLegState shared_day_state_without_day_legs(const SharedDayLegState& current) {
    SharedDayLegState out;
    out.detection_cache = current.detection_cache;
    return out;
}

// The pointer looks into the session or into the stage output, so it must not be kept once either
// is replaced or destroyed. Null means there is no day result.
const SharedDayLegs* shared_day_stage_result(const CoreSession& session, const SharedDayStageOutput& stage) {
    const std::optional<SharedDayLegs>& result =
        stage.repeats_current ? session.shared_day_legs().last_result : stage.state.last_result;
    return result ? &*result : nullptr;
}

// The detection cache is left out on purpose of meaning: two states with the same flag, detections
// and legs count as equal even when their caches differ.
bool shared_day_states_differ(const SharedDayLegState& a, const SharedDayLegState& b) {
    if (a.enabled != b.enabled) return true;
    const auto& da = day_stage_detections(a);
    const auto& db = day_stage_detections(b);
    if (da.size() != db.size() || !shared_day_detections_equal(da, db)) return true;
    return a.legs_by_log != b.legs_by_log;
}

std::vector<legs::LegSummary> day_leg_rows(const DayLegDetection& detection) {
    std::vector<legs::LegSummary> rows;
    int32_t number = 0;
    for (const PhysicalLeg& leg : detection.physical_legs) {
        legs::LegSummary row;
        row.leg_no = ++number;
        row.kind = leg.kind;
        row.start_index = leg.start_index;
        // The detection's end is one past the last sample while a row's end is the sample itself:
        // 120 becomes 119, and 0 stays 0 instead of stepping below the first index.
        row.end_index = leg.end_index > 0 ? leg.end_index - 1 : 0;
        row.start_ts_ms = leg.start_ts_ms;
        row.end_ts_ms = leg.end_ts_ms;
        row.start_location.x = leg.start_x;
        row.start_location.y = leg.start_y;
        row.end_location.x = leg.end_x;
        row.end_location.y = leg.end_y;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace tillerwise::core::analyses
