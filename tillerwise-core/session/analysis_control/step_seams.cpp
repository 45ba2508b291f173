/*
 * Both analysis steps ignore their session and request and return an empty outcome, leaving the
 * session untouched.
 */
#include "session/analysis_control/step_seams.hpp"

namespace tillerwise::core::session {

AnalysisStepOutcome calculate_analysis_legs(CoreSession&, const AnalysisLegsStepRequest&) { return std::nullopt; }

AnalysisStepOutcome detect_analysis_maneuvers(CoreSession&, const AnalysisManeuversStepRequest&) {
    return std::nullopt;
}

}  // namespace tillerwise::core::session
