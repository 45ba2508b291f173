#pragma once
// The leg calculation's shared-day stage (the day pass with its chooser, from a copy of the
// session's detection cache), the state it leaves when it does not run, the comparison that
// decides whether the shared-day legs changed, and the leg rows of a log's day legs.

#include "analyses/leg_calculation/calculation_work.hpp"
#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "legs/leg_rows.hpp"
#include "model/shared_day_records.hpp"

#include <cstdint>
#include <vector>

namespace tillerwise::core::analyses {

// The session is not changed.
Result<SharedDayStageOutput, diagnostics::SessionDiagnostics> run_shared_day_stage(
    const model::CoreSession& session, const std::vector<uint64_t>& targets, const LegCalculationRequest& request);

// Shared-day legs off: the session's detection cache kept, no day legs, the flag cleared.
model::SharedDayLegState shared_day_state_without_day_legs(const model::SharedDayLegState& current);

// The shared-day result the stage leaves: the session's last one when it repeats it, else its own.
const model::SharedDayLegs* shared_day_stage_result(const model::CoreSession& session,
                                                    const SharedDayStageOutput& stage);

// The flag, the detections and the day legs per log compared.
bool shared_day_states_differ(const model::SharedDayLegState& a, const model::SharedDayLegState& b);

// One row per physical leg of the detection, numbered from 1, with the x and y of its ends.
std::vector<legs::LegSummary> day_leg_rows(const model::DayLegDetection& detection);

}  // namespace tillerwise::core::analyses
