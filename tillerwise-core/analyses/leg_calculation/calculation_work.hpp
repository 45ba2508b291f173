#pragma once
// The working state of one leg calculation, passed from the leg sources and the fleet stages
// (operation.cpp) to the output plan, the gates and the commit (output_plan.cpp).

#include "analyses/leg_calculation/leg_calculation.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "legs/leg_source_record.hpp"
#include "legs/offset_legs.hpp"
#include "legs/windward_arrangement.hpp"
#include "model/shared_day_legs.hpp"
#include "portable_state/snapshot.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::analyses {

// What the shared-day stage hands on: the state to install (with its result and cache) and the
// handles the shared-day result does not cover. When the pass would repeat the session's last
// result (`repeats_current`), `state` stays empty: the session's state stands, with the pass's
// counters (`cache_hits`, no samples inspected).
struct SharedDayStageOutput {
    model::SharedDayLegState state;
    std::vector<uint64_t> per_log_handles;
    bool repeats_current = false;
    uint64_t cache_hits = 0;
};

struct LegCalculationWork {
    const LegCalculationRequest* request = nullptr;
    std::string reason;  // trimmed
    calculation_timing::OperationStopwatch operation_watch;
    std::vector<calculation_timing::OperationTimingStage> stages;
    portable_state::RevisionSnapshot revisions_before;
    std::string mode;  // resolved offset leg mode
    std::vector<legs::LegSourceRecord> records;
    std::vector<legs::WindwardArrangementDecision> windward;
    std::vector<legs::OffsetDecision> offset_decisions;
    SharedDayStageOutput shared_day;
    bool shared_day_ran = false;
    // Row buffers the stages are done with (the offset search's rotated tracks), for the pool.
    std::vector<std::vector<double>> spare_rows;
};

// Steps from the fleet-aligned leg numbers on: the output plan, the gates, the commit, the
// shared-day install and the result.
Result<LegCalculationResult, diagnostics::SessionDiagnostics> finish_leg_calculation(model::CoreSession& session,
                                                                                     LegCalculationWork& work);

}  // namespace tillerwise::core::analyses
