#pragma once
// The pipeline's legs and maneuvers steps, each reached through one call: the session's leg
// calculation and its maneuver detection (stamped by the session, or with the resident wind's
// dataset stamp checked against the model revision).

#include "analyses/analysis_control/intent.hpp"
#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::model {
class CoreSession;
}  // namespace tillerwise::core::model

namespace tillerwise::core::analyses {

struct AnalysisLegsStepRequest {
    std::string reason;
    std::vector<uint64_t> log_handles;
    double wind_deg = 0;
    bool shared_day_legs = false;
    AnalysisLegCalculationOptions options;
};

struct AnalysisManeuversStepRequest {
    std::string reason;
    std::vector<uint64_t> log_handles;
    double wind_deg = 0;
    std::optional<json::Value> configuration;           // none: the default configuration
    std::optional<AnalysisManeuverDataset> dataset;     // set: the validated recompute
    uint64_t expected_model_revision = 0;
};

// None: the step is not available and runs as not requested. Otherwise the step's result (its
// JSON value, written under the result's member) or the diagnostics of its failure.
using AnalysisStepOutcome = std::optional<Result<json::Value, diagnostics::SessionDiagnostics>>;

AnalysisStepOutcome calculate_analysis_legs(model::CoreSession& session, const AnalysisLegsStepRequest& request);
AnalysisStepOutcome detect_analysis_maneuvers(model::CoreSession& session, const AnalysisManeuversStepRequest& request);

}  // namespace tillerwise::core::analyses
