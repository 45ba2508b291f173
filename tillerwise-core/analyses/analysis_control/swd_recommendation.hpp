#pragma once
// The analysis pipeline's wind direction estimate over the selected intervals: the track and
// heel evidence of the resident logs, its fingerprint, the SailGP fleet wind direction, and
// the recommendation behind the session's two cache slots.

#include "base/result.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "selection/result.hpp"
#include "wind/swd_estimate.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tillerwise::core::model {
class CoreSession;
}  // namespace tillerwise::core::model

namespace tillerwise::core::analyses {

struct SwdSamples {
    std::vector<wind::SwdTrackSample> track;  // empty when resampled
    wind::SwdResampledTrack seconds;          // when asked for instead of the track
    // Finite heel angles of classes whose heel the estimate reads: it reads no other.
    std::vector<wind::SwdHeelSample> heel;
    bool heel_logged = false;                          // a finite heel angle in any row
    std::vector<wind::SwdWindAngleSample> wind_angle;  // finite values only
    // When asked for: swd_evidence_fingerprint of the samples with a heel sample for every row
    // (NaN where the row has no finite heel angle).
    std::string fingerprint;
};

// "fnv1a64:" and 16 lower-case hexadecimal digits; wind angle samples, when there are any, count
// after the others.
std::string swd_evidence_fingerprint(const std::vector<wind::SwdTrackSample>& track,
                                     const std::vector<wind::SwdHeelSample>& heel,
                                     const std::vector<wind::SwdWindAngleSample>& wind_angle = {});

// One track sample per row of every span, spans clipped to the log's rows, a heel sample per row
// that has a finite one the estimate reads, and a wind angle sample per row that has a finite one;
// with `fingerprint`, the samples' fingerprint too, hashed as the rows are walked. With
// `resample`, the track comes resampled to whole seconds instead (fed to the resampler as the
// rows are walked when they run in boat and time order, so the track is never held whole).
SwdSamples collect_swd_source_samples(const model::CoreSession& session,
                                      const std::vector<selection::SelectionLogIntervals>& intervals,
                                      uint64_t total_selected_rows, bool fingerprint = false, bool resample = false);

// The circular mean over SailGP logs (each weighing the same) of their own "twd_sgp_deg"
// direction, in [0, 360); none when no log gives one or the directions cancel out.
std::optional<double> swd_sail_gp_fleet_direction(const model::CoreSession& session,
                                                  const std::vector<selection::SelectionLogIntervals>& intervals);

// Decodes every column the estimate may read; the hydration's message on failure.
Status<std::string> hydrate_swd_inputs(model::CoreSession& session);

// Hydrates, then collects the evidence of the selection.
Result<SwdSamples> read_interval_swd_samples(model::CoreSession& session, const selection::SelectionResult& selection);

// The recommendation over the selection, reusing the cached evidence and estimate where they
// still hold; appends its stages to `stages`.
Result<wind::SwdRecommendation> recommend_interval_swd(model::CoreSession& session,
                                                       const selection::SelectionResult& selection,
                                                       std::vector<calculation_timing::OperationTimingStage>& stages,
                                                       double anchor_deg);

}  // namespace tillerwise::core::analyses
