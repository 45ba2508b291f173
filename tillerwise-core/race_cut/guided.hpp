#pragma once
// The guided race search: the context built from the request's search scope (sources, wind,
// reference origin, boundary points, evidence document), the guided upwind distance and the
// final step that adds proposals, the plan id and the review check to a plan result.

#include "base/result.hpp"
#include "json/value.hpp"
#include "race_cut/plan_request.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {
class CoreSession;
struct ResidentLeanLog;
}  // namespace tillerwise::core::model

namespace tillerwise::core::race_cut {

struct RaceCutPlanResult;

// A local east/north frame in metres around one position.
struct GuidedReferenceOrigin {
    double lat = 0;
    double lon = 0;
    double m_lon = 0;
    double m_lat = 0;
};

struct GuidedContext {
    std::optional<double> wind_direction_deg;
    std::optional<GuidedReferenceOrigin> reference_origin;
    json::Value evidence;         // "TillerwiseGuidedRaceCutEvidence"
    json::Value boundary_points;  // log id -> {start, reference}
    double scope_start_ts = 0;
    double scope_end_ts = 0;
    bool evidence_only = false;
};

// Nothing in plain mode; else the context, or the message of the first failed check.
Result<std::optional<GuidedContext>> build_guided_context(model::CoreSession& session,
                                                          const RaceCutPlanRequest& request);

// The log's upwind distance along the guided wind from the reference origin, metres; none
// without wind, origin or positions.
std::optional<std::vector<double>> guided_updist_series(const GuidedContext& context, const model::ResidentLeanLog& log);

// Completes the result's guided evidence in place, or a message.
Status<std::string> finish_guided_plan(const GuidedContext& context, const model::CoreSession& session,
                                       const RaceCutPlanRequest& request, RaceCutPlanResult& result);

// "TillerwiseGuidedCourseTopology" of a course setup value.
json::Value guided_course_topology(const json::Value& course);
// The interpolated position of the log at time `x` ({ts, lat, lon, estimated}), or null.
json::Value guided_track_point_at(const model::ResidentLeanLog& log, double x);
// The wind object of the evidence over the window [from, to].
json::Value guided_wind_object(const GuidedRaceCutRequest& guided,
                               const std::vector<const model::ResidentLeanLog*>& participants, double from,
                               double to);
// `prefix` and the SHA-256 of the compact sorted-key text of `identity`, in lower-case hex.
std::string guided_identity_id(std::string_view prefix, const json::Value& identity);

}  // namespace tillerwise::core::race_cut
