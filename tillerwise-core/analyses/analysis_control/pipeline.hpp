#pragma once
// The analysis pipeline: one intent puts the whole analysis into the state the user asked for.
// Projection, wind commit, legs, cross-log values, maneuvers and derived values run in that
// order on a copy of the session, then (full mode) the selection and the wind direction
// estimate; the copy replaces the session only when every step succeeded.

#include "analyses/analysis_control/intent.hpp"
#include "analyses/analysis_control/selection_request.hpp"
#include "analyses/auto_derived.hpp"
#include "analyses/cross_log_recompute/cross_log_recompute.hpp"
#include "analyses/wind_recompute.hpp"
#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "model/mutations/mutation_result.hpp"
#include "portable_state/snapshot.hpp"
#include "selection/result.hpp"
#include "wind/swd_estimate.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tillerwise::core::model {
class CoreSession;
}  // namespace tillerwise::core::model

namespace tillerwise::core::analyses {

inline constexpr std::string_view kAnalysisControlResultContract = "TillerwiseAnalysisControlResult";
inline constexpr std::string_view kAnalysisWindSettlementResultContract = "TillerwiseAnalysisWindSettlementResult";
inline constexpr std::string_view kAnalysisWindResultContract = "TillerwiseAnalysisWindResult";

struct AnalysisControlResult {
    std::string contract_name{kAnalysisControlResultContract};
    uint32_t contract_version = 1;
    std::string reason;
    double wind_deg = 0;
    bool wind_committed = false;
    uint64_t wind_applied_log_count = 0;
    portable_state::RevisionSnapshot revisions;
    selection::SelectionResult selection;
    std::vector<std::string> operations;
    std::optional<model::MutationResult> projection_result;
    std::optional<TimeViewDirective> time_view_directive;
    std::optional<WindRecomputeResult> wind_result;
    std::optional<AutoDerivedResult> auto_derived_result;
    std::optional<json::Value> leg_calculation_result;
    std::optional<json::Value> maneuver_detection_result;
    std::optional<CrossLogRecomputeResult> cross_log_result;
    std::optional<wind::SwdRecommendation> swd_recommendation;
    std::optional<std::vector<wind::SwdSeriesPoint>> swd_series;
    std::optional<wind::SwdSeriesStats> swd_series_stats;
    std::optional<json::Value> swd_series_diagnostics;
};

struct AnalysisWindSettlementResult {
    std::string contract_name{kAnalysisWindSettlementResultContract};
    uint32_t contract_version = 1;
    std::string reason;
    double wind_deg = 0;
    bool wind_committed = true;
    uint64_t wind_applied_log_count = 0;
    portable_state::RevisionSnapshot revisions;
    std::vector<std::string> operations;
    std::optional<model::MutationResult> projection_result;
    WindRecomputeResult wind_result;
    std::optional<AutoDerivedResult> auto_derived_result;
    std::optional<json::Value> leg_calculation_result;
    std::optional<json::Value> maneuver_detection_result;
    std::optional<CrossLogRecomputeResult> cross_log_result;
    diagnostics::SessionDiagnostics diagnostics;
};

struct AnalysisWindResult {
    std::string contract_name{kAnalysisWindResultContract};
    uint32_t contract_version = 1;
    double wind_deg = 0;
    portable_state::RevisionSnapshot revisions;
    bool stored_wind_applied = false;  // the wind is the open logs' own (stored or logged)
};

// The rank by which a log's wind annotations are ordered (stable) by kind: "legList" 0,
// "offsetLegOverlay" 1, "windwardArrangement" 2, "reachStartM1" 3, "reachStartDebug" 4,
// "reachStartFirstLeg" 5, "gateDetection" 6, any other kind 7.
int wind_annotation_kind_rank(std::string_view kind);

// The wind a request uses, reduced into [0, 360), and whether it is the logs' own.
struct ResolvedAnalysisWind {
    double wind_deg = 0;
    bool from_logs = false;
};

// The columns a log records its true wind direction in, in the order they are tried.
inline constexpr std::array<std::string_view, 4> kLoggedWindKeys = {"twd_sgp_deg", "twd", "twd_deg",
                                                                    "true_wind_direction"};

// A log's own wind: its stored wind, else the circular mean of the first column of
// `kLoggedWindKeys` that holds a finite value; none without either.
std::optional<double> log_own_wind(const model::ResidentLeanLog& log);

// The intent's wind; when the intent asks for the stored wind and the resident logs that have
// an own wind all lie within 30 degrees of the last such log's, that log's own wind instead (a
// log without one leaves the choice to the others; logs that disagree keep the intent's wind).
ResolvedAnalysisWind resolve_analysis_wind(const model::CoreSession& session, const AnalysisControlIntent& intent);

// Full mode gives an AnalysisControlResult, settlement mode an AnalysisWindSettlementResult.
// Runs on the session it is given (the operations below give it a copy).
using AnalysisPipelineResult = std::variant<AnalysisControlResult, AnalysisWindSettlementResult>;
Result<AnalysisPipelineResult, diagnostics::SessionDiagnostics> run_analysis_pipeline(
    model::CoreSession& session, const AnalysisControlIntent& intent, bool full_mode);

// "analysis.apply-control-intent": all or nothing.
Result<AnalysisControlResult, diagnostics::SessionDiagnostics> apply_analysis_control_intent(
    model::CoreSession& session, const AnalysisControlIntent& intent);
// "analysis.settle-wind": the model-changing steps only, all or nothing.
Result<AnalysisWindSettlementResult, diagnostics::SessionDiagnostics> settle_analysis_wind(
    model::CoreSession& session, const AnalysisWindSettlementRequest& request);
// "analysis.read-wind": reads only.
Result<AnalysisWindResult, diagnostics::SessionDiagnostics> read_analysis_wind(model::CoreSession& session,
                                                                               const AnalysisControlIntent& intent);

}  // namespace tillerwise::core::analyses

namespace tillerwise::core::json {

template <>
struct RecordContract<analyses::AnalysisControlResult> {
    using T = analyses::AnalysisControlResult;
    static constexpr std::string_view name = "AnalysisControlResult";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("reason", &T::reason), field("windDeg", &T::wind_deg), field("windCommitted", &T::wind_committed),
        field("windAppliedLogCount", &T::wind_applied_log_count), field("revisions", &T::revisions),
        field("selection", &T::selection), field("operations", &T::operations),
        field("projectionResult", &T::projection_result).omit_when_absent(),
        field("timeViewDirective", &T::time_view_directive).omit_when_absent(),
        field("windResult", &T::wind_result).omit_when_absent(),
        field("autoDerivedResult", &T::auto_derived_result).omit_when_absent(),
        field("legCalculationResult", &T::leg_calculation_result).omit_when_absent(),
        field("maneuverDetectionResult", &T::maneuver_detection_result).omit_when_absent(),
        field("crossLogResult", &T::cross_log_result).omit_when_absent(),
        field("swdRecommendation", &T::swd_recommendation).omit_when_absent(),
        field("swdSeries", &T::swd_series), field("swdSeriesStats", &T::swd_series_stats),
        field("swdSeriesDiagnostics", &T::swd_series_diagnostics));
};
TW_JSON_CODECS_EXTERN(analyses::AnalysisControlResult, write_text);

template <>
struct RecordContract<analyses::AnalysisWindSettlementResult> {
    using T = analyses::AnalysisWindSettlementResult;
    static constexpr std::string_view name = "AnalysisWindSettlementResult";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("reason", &T::reason), field("windDeg", &T::wind_deg), field("windCommitted", &T::wind_committed),
        field("windAppliedLogCount", &T::wind_applied_log_count), field("revisions", &T::revisions),
        field("operations", &T::operations), field("projectionResult", &T::projection_result).omit_when_absent(),
        field("windResult", &T::wind_result), field("autoDerivedResult", &T::auto_derived_result).omit_when_absent(),
        field("legCalculationResult", &T::leg_calculation_result).omit_when_absent(),
        field("maneuverDetectionResult", &T::maneuver_detection_result).omit_when_absent(),
        field("crossLogResult", &T::cross_log_result).omit_when_absent(),
        field("diagnostics", &T::diagnostics));
};
TW_JSON_CODECS_EXTERN(analyses::AnalysisWindSettlementResult, write_text);

template <>
struct RecordContract<analyses::AnalysisWindResult> {
    using T = analyses::AnalysisWindResult;
    static constexpr std::string_view name = "AnalysisWindResult";
    static constexpr auto fields =
        std::make_tuple(field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
                        field("windDeg", &T::wind_deg), field("revisions", &T::revisions),
                        field("storedWindApplied", &T::stored_wind_applied).defaulted());
};
TW_JSON_CODECS_EXTERN(analyses::AnalysisWindResult, write_text);

}  // namespace tillerwise::core::json
