#pragma once
// Tuning runs: stretches in which two boats sailed side by side on the same course at a similar
// speed. Detection proposes candidate intervals of a selected boat against every partner; the
// preview re-examines one interval. Both read the session and change no analysis state.

#include "analyses/tuning_runs/tuning_request.hpp"
#include "base/result.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {
class CoreSession;
struct ResidentLeanLog;
}  // namespace tillerwise::core::model

namespace tillerwise::core::analyses::tuning_runs {

struct TuningPoint {
    bool heel_valid = false;
    double heel_deg = 0;
    double ts_ms = 0;
    double lat = 0;
    double lon = 0;
    double sog_kn = 0;
    double cog_deg = 0;
    double race = 0;
};

struct TuningSource {
    std::string log_id;
    std::string source_fingerprint;
    std::string resident_identity;
    std::string boat_class;
    std::string original_file_name;
    std::vector<TuningPoint> points;  // strictly increasing in time
    json::Value revisions;
};

struct TuningPolicy {
    uint32_t version = 2;
    double minimum_seconds = 60;
    double maximum_lengths = 20;
    double cog_difference_deg = 10;
    double relative_speed_difference = 0.15;
    double minimum_lateral_lengths = 1;
    double maximum_rung_lengths = 2;
    double cover_base_lengths = 1;
    double cover_expansion_per_downwind_m = 0.25;
};

struct PairScope {
    double from_ms = 0;
    double to_ms = 0;
};

struct PairGeometry {
    double lateral_m = 0;
    std::optional<double> rung_m;
    std::optional<double> crosswind_m;
    std::optional<double> cover_margin_m;
};

// The whole operation: the result object, or one failure sentence.
Result<json::Value> prepare_tuning_runs(model::CoreSession& session, const TuningRequest& request);

// ---- pieces, exposed for their tests -------------------------------------------------------------
TuningPolicy tuning_policy_for_sensitivity(double sensitivity);
json::Value policy_value(const TuningPolicy& policy);
// The source of a log whose ten columns are resident; fails with the fingerprint's message.
Result<TuningSource> build_tuning_source(const model::ResidentLeanLog& log);
json::Value source_value(const TuningSource& source);
std::optional<PairScope> pair_scope(const TuningSource& focus, const TuningSource& partner,
                                    const TuningRequest& request);
// ((x + 180) mod 360, made non-negative) - 180.
double wrap180(double x);
double haversine_m(double lat1, double lon1, double lat2, double lon2);
double median_of(std::vector<double> values);
// The race number a selected race text names (ASCII spaces trimmed), or none.
std::optional<double> selected_race_number(std::string_view text);

// Alignment and smoothing.
std::vector<TuningPoint> clip_points(const std::vector<TuningPoint>& points, double from, double to);
std::optional<TuningPoint> point_at(const std::vector<TuningPoint>& points, double t);
struct AlignedSeconds {
    double t0 = 0;
    std::vector<std::optional<TuningPoint>> focus;
    std::vector<std::optional<TuningPoint>> partner;
};
AlignedSeconds resample_pair(const std::vector<TuningPoint>& focus, const std::vector<TuningPoint>& partner,
                             double from, double to);
std::optional<TuningPoint> smoothed_sample(const std::vector<std::optional<TuningPoint>>& aligned, std::size_t index);

// The pair scan: the candidates (without overlap groups) and the pair evidence object.
struct PairScanResult {
    std::vector<json::Value> candidates;
    json::Value evidence;
};
PairScanResult scan_pair_candidates(const TuningSource& focus, const TuningSource& partner,
                                    const TuningRequest& request, const TuningPolicy& policy, double length_m);

// Position screen and wind evidence.
PairGeometry pair_geometry(const TuningPoint& focus, const TuningPoint& partner, bool wind_usable,
                           const TuningPolicy& policy, double wind_deg, double length_m);
// The reason a second fails the screen, or empty when it passes.
std::string_view screen_failure(const PairGeometry& g, const TuningPolicy& policy, double length_m);
json::Value position_screen(const std::vector<std::pair<TuningPoint, TuningPoint>>& pairs, bool wind_usable,
                            const TuningPolicy& policy, double wind_deg, double length_m);
json::Value wind_evidence(const TuningSource& focus, const TuningSource& partner, const TuningRequest& request,
                          double a, double b, double scope_from, double scope_to);
// The directionDeg of a wind evidence record when it is a number.
std::optional<double> wind_direction_of(const json::Value& wind);

// The preview record of the request's preview, or its failure sentence.
Result<json::Value> build_preview(model::CoreSession& session, const std::vector<TuningSource>& sources,
                                  const TuningSource& focus, const TuningRequest& request, const TuningPolicy& policy,
                                  double length_m);

// Candidates sorted by start then partner, each given its overlapGroup.
void assign_overlap_groups(std::vector<json::Value>& candidates);

}  // namespace tillerwise::core::analyses::tuning_runs
