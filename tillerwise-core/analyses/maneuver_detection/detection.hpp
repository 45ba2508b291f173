#pragma once
// Maneuver detection over resident logs: side changes (tacks, gybes, wind crossings), mark
// roundings, SailGP transitions with invert timing and special moments, stored per log as its
// maneuver dataset with six flag series, all logs committed in one atomic mutation batch.
// Two entries (the analysis pipeline's, which stamps the dataset itself, and the host
// operation's, whose caller gives the stamp) share one body.

#include "analyses/maneuver_detection/detection_config.hpp"
#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "edits/mutation_batch.hpp"
#include "json/record.hpp"
#include "model/reads/maneuver_dataset.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {
class CoreSession;
}  // namespace tillerwise::core::model

namespace tillerwise::core::analyses {

inline constexpr std::string_view kManeuverRecomputeRequestContract = "TillerwiseManeuverRecomputeRequest";
inline constexpr std::string_view kManeuverDetectionRequestContract = "TillerwiseManeuverDetectionRequest";
inline constexpr std::string_view kManeuverDetectionResultContract = "TillerwiseManeuverDetectionResult";
inline constexpr std::string_view kManeuverRecomputeReceiptContract = "TillerwiseManeuverRecomputeCommitReceipt";

// The host operation's request: the detection with the caller's dataset stamp.
struct ManeuverRecomputeRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::string reason;
    std::vector<uint64_t> log_handles;
    double wind_deg = 0;
    std::string dataset_key;
    std::string wind_key;
    uint64_t generation = 0;
    double updated_at_ms = 0;
    uint64_t expected_model_revision = 0;
    ManeuverDetectionConfig config;
};

// The detection itself, built in memory.
struct ManeuverDetectionRequest {
    std::string contract_name{kManeuverDetectionRequestContract};
    uint32_t contract_version = 1;
    std::string reason;
    double wind_deg = 0;
    std::vector<uint64_t> log_handles;
    ManeuverDetectionConfig config;
};

// What every dataset of a run is stored with, and the revision the commit is checked against.
struct ManeuverDatasetStamp {
    std::string dataset_key;
    std::string wind_key;
    uint64_t generation = 0;
    double updated_at_ms = 0;
    uint64_t expected_model_revision = 0;
};

struct ManeuverDetectionLogOutput {
    uint64_t log_handle = 0;
    std::string log_id;
    uint64_t row_count = 0;
    uint64_t wind_cross_count = 0;
    uint64_t tack_count = 0;
    uint64_t gybe_count = 0;
    uint64_t rounding_count = 0;
    std::map<std::string, uint64_t> rounding_counts;
    uint64_t sail_gp_transition_count = 0;
    std::map<std::string, uint64_t> sail_gp_transition_counts;
    uint64_t sail_gp_transition_diagnostic_count = 0;
    std::map<std::string, uint64_t> sail_gp_transition_rejection_counts;
    uint64_t special_moment_configured_count = 0;
    uint64_t special_moment_enabled_count = 0;
    uint64_t special_moment_count = 0;
    std::map<std::string, uint64_t> special_moment_counts;
    uint64_t candidate_diagnostic_count = 0;
    std::map<std::string, uint64_t> candidate_rejection_counts;
};

struct ManeuverDetectionResult {
    std::string contract_name{kManeuverDetectionResultContract};
    uint32_t contract_version = 1;
    double wind_deg = 0;
    edits::AtomicMutationBatchResult mutation;
    std::vector<ManeuverDetectionLogOutput> logs;
    diagnostics::SessionDiagnostics diagnostics;
    std::vector<model::ManeuverDetectionSummary> summaries;
};

struct ManeuverRecomputeCommitReceipt {
    std::string contract_name{kManeuverRecomputeReceiptContract};
    uint32_t contract_version = 1;
    double wind_deg = 0;
    edits::AtomicMutationBatchResult mutation;
    std::vector<model::ManeuverDetectionSummary> summaries;
    diagnostics::SessionDiagnostics diagnostics;
};

// The shared body: checks, the per-log pipeline, the commit and the summaries.
Result<ManeuverDetectionResult, diagnostics::SessionDiagnostics> run_maneuver_detection(
    model::CoreSession& session, const ManeuverDetectionRequest& request, const ManeuverDatasetStamp& stamp);
// The pipeline's entry: stamps generation = maneuver revision + 1 and a key from the wind.
Result<ManeuverDetectionResult, diagnostics::SessionDiagnostics> recompute_maneuvers(
    model::CoreSession& session, const ManeuverDetectionRequest& request);
// The host entry's inner step: the request's stamp checked, then the body.
Result<ManeuverDetectionResult, diagnostics::SessionDiagnostics> run_maneuver_recompute(
    model::CoreSession& session, const ManeuverRecomputeRequest& request);
// The host operation "recomputeManeuversV1": the detection result without its per-log outputs.
Result<ManeuverRecomputeCommitReceipt, diagnostics::SessionDiagnostics> recompute_maneuvers_v1(
    model::CoreSession& session, const ManeuverRecomputeRequest& request);

// ---- the parts of the body, for their tests ---------------------------------------------------

// `w` in [0, 360): the floating remainder by 360, plus 360 when negative.
double normalize_maneuver_wind(double wind_deg);
// One "maneuver_detection_config" diagnostic per configuration number that is not finite or is
// negative, then one "maneuver_special_moment_config" per special-moment number not finite.
diagnostics::SessionDiagnostics maneuver_config_findings(const ManeuverDetectionConfig& config);
// The clamped copy the steps run with.
ManeuverDetectionConfig normalize_maneuver_config(const ManeuverDetectionConfig& config);
// The keys made resident before the steps run: the fixed list and every special moment's
// metric and compare keys, sorted and without duplicates.
std::vector<std::string> maneuver_source_keys(const ManeuverDetectionConfig& config);
// "maneuvers:" + w with 6 decimals + ":" + the reason slug ("settled" when empty).
std::string maneuver_transaction_id(double w, std::string_view reason);

}  // namespace tillerwise::core::analyses

namespace tillerwise::core::analyses::detail {
inline std::string default_detection_port_starboard_source() { return std::string(default_sailgp_portstarboard_source); }
}  // namespace tillerwise::core::analyses::detail

namespace tillerwise::core::json {

template <>
struct RecordContract<analyses::ManeuverDetectionTypeConfig> {
    using T = analyses::ManeuverDetectionTypeConfig;
    static constexpr std::string_view name = "ManeuverDetectionTypeConfig";
    static constexpr auto fields = std::make_tuple(
        field("minAngleDeg", &T::min_angle_deg), field("minLateralDistBL", &T::min_lateral_dist_bl).alias("minLateralDistBl"),
        field("preSec", &T::pre_sec), field("postSec", &T::post_sec), field("sailBeforeSec", &T::sail_before_sec),
        field("sailAfterSec", &T::sail_after_sec));
};

template <>
struct RecordContract<analyses::ManeuverDetectionConfig> {
    using T = analyses::ManeuverDetectionConfig;
    static constexpr std::string_view name = "ManeuverDetectionConfig";
    static constexpr auto fields = std::make_tuple(
        field("enabled", &T::enabled).defaulted(true),
        field("minTimeBetweenTacksSec", &T::min_time_between_tacks_sec).defaulted(5.0),
        field("minTimeBetweenGybesSec", &T::min_time_between_gybes_sec).defaulted(5.0),
        field("gybeEnabled", &T::gybe_enabled).defaulted(true),
        field("tack", &T::tack).defaulted_by(&analyses::default_tack_config),
        field("gybe", &T::gybe).defaulted_by(&analyses::default_gybe_config),
        field("roundingPreSec", &T::rounding_pre_sec).defaulted(10.0),
        field("roundingPostSec", &T::rounding_post_sec).defaulted(10.0),
        field("sailGpTransitionsEnabled", &T::sail_gp_transitions_enabled).defaulted(true),
        field("sailGpTransitionPreSec", &T::sail_gp_transition_pre_sec).defaulted(5.0),
        field("sailGpTransitionPostSec", &T::sail_gp_transition_post_sec).defaulted(5.0),
        field("sailGpTransitionPreStableSec", &T::sail_gp_transition_pre_stable_sec).defaulted(5.0),
        field("sailGpTransitionPreHiccupMaxSec", &T::sail_gp_transition_pre_hiccup_max_sec).defaulted(3.0),
        field("sailGpPortStarboardSource", &T::sail_gp_port_starboard_source)
            .defaulted_by(&analyses::detail::default_detection_port_starboard_source),
        field("specialMoments", &T::special_moments).defaulted());
};
TW_JSON_CODECS_EXTERN(analyses::ManeuverDetectionConfig, read_text, read_value);

template <>
struct RecordContract<analyses::ManeuverRecomputeRequest> {
    using T = analyses::ManeuverRecomputeRequest;
    static constexpr std::string_view name = "ManeuverRecomputeRequest";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("reason", &T::reason), field("logHandles", &T::log_handles), field("windDeg", &T::wind_deg),
        field("datasetKey", &T::dataset_key), field("windKey", &T::wind_key), field("generation", &T::generation),
        field("updatedAtMs", &T::updated_at_ms), field("expectedModelRevision", &T::expected_model_revision),
        field("config", &T::config).defaulted());
};
TW_JSON_CODECS_EXTERN(analyses::ManeuverRecomputeRequest, read_text);

template <>
struct RecordContract<analyses::ManeuverDetectionLogOutput> {
    using T = analyses::ManeuverDetectionLogOutput;
    static constexpr std::string_view name = "ManeuverDetectionLogOutput";
    static constexpr auto fields = std::make_tuple(
        field("logHandle", &T::log_handle), field("logId", &T::log_id), field("rowCount", &T::row_count),
        field("windCrossCount", &T::wind_cross_count), field("tackCount", &T::tack_count),
        field("gybeCount", &T::gybe_count), field("roundingCount", &T::rounding_count),
        field("roundingCounts", &T::rounding_counts), field("sailGpTransitionCount", &T::sail_gp_transition_count),
        field("sailGpTransitionCounts", &T::sail_gp_transition_counts),
        field("sailGpTransitionDiagnosticCount", &T::sail_gp_transition_diagnostic_count),
        field("sailGpTransitionRejectionCounts", &T::sail_gp_transition_rejection_counts),
        field("specialMomentConfiguredCount", &T::special_moment_configured_count),
        field("specialMomentEnabledCount", &T::special_moment_enabled_count),
        field("specialMomentCount", &T::special_moment_count),
        field("specialMomentCounts", &T::special_moment_counts),
        field("candidateDiagnosticCount", &T::candidate_diagnostic_count),
        field("candidateRejectionCounts", &T::candidate_rejection_counts));
};

template <>
struct RecordContract<analyses::ManeuverDetectionResult> {
    using T = analyses::ManeuverDetectionResult;
    static constexpr std::string_view name = "ManeuverDetectionResult";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("windDeg", &T::wind_deg), field("mutation", &T::mutation), field("logs", &T::logs),
        field("diagnostics", &T::diagnostics), field("summaries", &T::summaries));
};
TW_JSON_CODECS_EXTERN(analyses::ManeuverDetectionResult, write_text);

template <>
struct RecordContract<analyses::ManeuverRecomputeCommitReceipt> {
    using T = analyses::ManeuverRecomputeCommitReceipt;
    static constexpr std::string_view name = "ManeuverRecomputeCommitReceipt";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("windDeg", &T::wind_deg), field("mutation", &T::mutation), field("summaries", &T::summaries),
        field("diagnostics", &T::diagnostics));
};
TW_JSON_CODECS_EXTERN(analyses::ManeuverRecomputeCommitReceipt, write_text);

}  // namespace tillerwise::core::json
