#pragma once
// Wind recompute: one true wind direction applied to chosen resident logs. Every log's inputs
// are bound as resident columns of the wind base kernel, and every column the kernel returns is
// written as a derived column, all logs in one atomic mutation batch. Also the request that the
// analysis pipeline derives from the session itself.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "edits/mutation_batch.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {
class CoreSession;
}  // namespace tillerwise::core::model

namespace tillerwise::core::analyses {

inline constexpr std::string_view kWindRecomputeRequestContract = "TillerwiseWindRecomputeRequest";
inline constexpr std::string_view kWindRecomputeResultContract = "TillerwiseWindRecomputeResult";

struct WindRecomputePortStarboardPair {
    std::string port_key;
    std::string stbd_key;
    std::string ww_key;
    std::string lw_key;
    friend bool operator==(const WindRecomputePortStarboardPair&, const WindRecomputePortStarboardPair&) = default;
};

struct WindRecomputeRequest {
    std::string contract_name{kWindRecomputeRequestContract};
    uint32_t contract_version = 1;
    std::vector<uint64_t> log_handles;
    double wind_deg = 0;
    std::optional<double> up_ref_y;
    std::vector<std::string> point_mode_windward_keys;
    std::vector<std::string> point_mode_legwise_keys;
    std::vector<WindRecomputePortStarboardPair> portstarboard_pairs;
    std::string sail_gp_port_starboard_source;
    std::optional<double> updistabs_changes_min_peak;
    std::optional<double> updistabs_changes_min_time_ms;
    std::optional<double> updistabs_changes_frequency;
    friend bool operator==(const WindRecomputeRequest&, const WindRecomputeRequest&) = default;
};

struct WindRecomputeLogOutput {
    uint64_t log_handle = 0;
    std::string log_id;
    std::vector<std::string> output_keys;
};

struct WindRecomputeResult {
    std::string contract_name{kWindRecomputeResultContract};
    uint32_t contract_version = 1;
    double wind_deg = 0;
    edits::AtomicMutationBatchResult mutation;
    std::vector<WindRecomputeLogOutput> logs;
    diagnostics::SessionDiagnostics diagnostics;
};

// The body of the recompute. `pipeline` writes "starboard" as a change-only subset series
// (deleting a derived "starboard" first) instead of a derived column.
Result<WindRecomputeResult, diagnostics::SessionDiagnostics> run_wind_recompute(model::CoreSession& session,
                                                                                const WindRecomputeRequest& request,
                                                                                bool pipeline);
// The session operation "wind.recompute": the body with the pipeline flag off.
Result<WindRecomputeResult, diagnostics::SessionDiagnostics> recompute_wind(model::CoreSession& session,
                                                                            const WindRecomputeRequest& request);

// The analysis pipeline's request for these logs and this wind: windward and leg-wise keys
// from the registry flags and the logs' columns, pairs from the port/starboard naming.
WindRecomputeRequest recompute_analysis_wind(const model::CoreSession& session,
                                             const std::vector<uint64_t>& log_handles, double wind_deg);

}  // namespace tillerwise::core::analyses

namespace tillerwise::core::json {

template <>
struct RecordContract<analyses::WindRecomputePortStarboardPair> {
    using T = analyses::WindRecomputePortStarboardPair;
    static constexpr std::string_view name = "WindRecomputePortStarboardPair";
    static constexpr auto fields = std::make_tuple(field("portKey", &T::port_key), field("stbdKey", &T::stbd_key),
                                                   field("wwKey", &T::ww_key), field("lwKey", &T::lw_key));
};

template <>
struct RecordContract<analyses::WindRecomputeRequest> {
    using T = analyses::WindRecomputeRequest;
    static constexpr std::string_view name = "WindRecomputeRequest";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("logHandles", &T::log_handles), field("windDeg", &T::wind_deg), field("upRefY", &T::up_ref_y).defaulted(),
        field("pointModeWindwardKeys", &T::point_mode_windward_keys).defaulted(),
        field("pointModeLegwiseKeys", &T::point_mode_legwise_keys).defaulted(),
        field("portstarboardPairs", &T::portstarboard_pairs).defaulted(),
        field("sailGpPortStarboardSource", &T::sail_gp_port_starboard_source).defaulted(),
        field("updistabsChangesMinPeak", &T::updistabs_changes_min_peak).defaulted(),
        field("updistabsChangesMinTimeMs", &T::updistabs_changes_min_time_ms).defaulted(),
        field("updistabsChangesFrequency", &T::updistabs_changes_frequency).defaulted());
};
TW_JSON_CODECS_EXTERN(analyses::WindRecomputeRequest, read_text);

template <>
struct RecordContract<analyses::WindRecomputeLogOutput> {
    using T = analyses::WindRecomputeLogOutput;
    static constexpr std::string_view name = "WindRecomputeLogOutput";
    static constexpr auto fields = std::make_tuple(field("logHandle", &T::log_handle), field("logId", &T::log_id),
                                                   field("outputKeys", &T::output_keys));
};

template <>
struct RecordContract<analyses::WindRecomputeResult> {
    using T = analyses::WindRecomputeResult;
    static constexpr std::string_view name = "WindRecomputeResult";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("windDeg", &T::wind_deg), field("mutation", &T::mutation), field("logs", &T::logs),
        field("diagnostics", &T::diagnostics));
};
TW_JSON_CODECS_EXTERN(analyses::WindRecomputeResult, write_text);

}  // namespace tillerwise::core::json
