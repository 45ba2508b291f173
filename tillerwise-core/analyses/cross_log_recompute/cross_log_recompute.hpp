#pragma once
// The fleet comparison over the resident logs: the resident recompute writes the kernel's
// seven series into every log in one atomic batch; the detached computation runs the kernel on
// inputs the caller packed, after proving that they still describe the session.

#include "base/result.hpp"
#include "crosslog/request.hpp"
#include "crosslog/response.hpp"
#include "diagnostics/diagnostics.hpp"
#include "edits/mutation_batch.hpp"
#include "json/record.hpp"
#include "model/mutations/mutation_request.hpp"
#include "portable_state/snapshot.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {
class CoreSession;
struct ResidentLeanLog;
}  // namespace tillerwise::core::model

namespace tillerwise::core::analyses {

inline constexpr std::string_view kCrossLogRecomputeResultContract = "TillerwiseCrossLogRecomputeResult";
inline constexpr std::string_view kCrossLogDetachedRequestContract = "TillerwiseCrossLogDetachedRequest";
inline constexpr std::string_view kCrossLogDetachedResultContract = "TillerwiseCrossLogDetachedResult";

struct CrossLogFiniteCount {
    std::string key;
    uint64_t count = 0;
};

struct CrossLogRecomputeLogOutput {
    uint64_t log_handle = 0;
    std::string log_id;
    std::vector<std::string> output_keys;
    std::vector<CrossLogFiniteCount> finite_counts;
};

struct CrossLogRecomputeResult {
    std::string contract_name{kCrossLogRecomputeResultContract};
    uint32_t contract_version = 1;
    std::string mode{"none"};
    std::vector<std::string> active_log_ids;
    bool temporal_overlap = false;
    std::vector<CrossLogRecomputeLogOutput> outputs;
    edits::AtomicMutationBatchResult mutation;
    diagnostics::SessionDiagnostics diagnostics;
};

struct CrossLogDetachedRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    uint64_t request_id = 0;
    portable_state::RevisionSnapshot expected_revisions;
    std::map<std::string, std::string> expected_log_identities;
    std::map<std::string, portable_state::LeanLogRevisions> expected_log_revisions;
    bool force_fresh = false;
    crosslog::CrossLogDerivedPackedRequest request;
};

struct CrossLogDetachedResult {
    std::string contract_name{kCrossLogDetachedResultContract};
    uint32_t contract_version = 1;
    uint64_t request_id = 0;
    portable_state::RevisionSnapshot revisions;
    std::map<std::string, std::string> expected_log_identities;
    std::map<std::string, portable_state::LeanLogRevisions> expected_log_revisions;
    std::vector<crosslog::CrossLogDerivedOutput> outputs;
    crosslog::CrossLogDerivedProfile profile;
};

struct CrossLogDetachedOutcome {
    CrossLogDetachedResult result;
    std::vector<uint8_t> packed_bytes;
};

// The eligibility group ("none", "race", "non_race") and the eligible log ids in session order.
struct CrossLogEligibilityStatus {
    std::string group;
    std::vector<std::string> log_ids;
};

// The eligibility group of the resident logs and the eligible ids, in session log order.
CrossLogEligibilityStatus cross_log_eligibility_status(const model::CoreSession& session);
// Writes "vmc", "toturn", "currentlegsailed", "dtl", "ttl", "leader" and "rank" of every resident
// log in one atomic batch; refused with diagnostics, the session then unchanged. The analysis
// pipeline's cross-log step.
Result<CrossLogRecomputeResult, diagnostics::SessionDiagnostics> recompute_cross_log_with_profiling(
    model::CoreSession& session, std::string_view reason, bool detailed_profiling);
// The session operation "crosslog.detached": the kernel on the caller's packed inputs once they
// are proved current; one failure text. Writes no log and no revision.
Result<CrossLogDetachedOutcome> compute_crosslog_detached(model::CoreSession& session, CrossLogDetachedRequest request);

// ---- the pieces of the recompute, for its tests ---------------------------------------------
diagnostics::SessionDiagnostic cross_log_error(std::string_view code, std::string message);
// Trimmed; every character other than an ASCII letter, digit or "_" becomes "-"; "-" trimmed
// from both ends; "settled" when nothing is left.
std::string cross_log_key_slug(std::string_view label);
Result<std::vector<double>, diagnostics::SessionDiagnostic> cross_log_source_column(const model::ResidentLeanLog& log,
                                                                                    std::string_view key);
Result<crosslog::CrossLogInputColumnRef, diagnostics::SessionDiagnostic> append_cross_log_input(
    const model::ResidentLeanLog& log, std::string_view key, std::vector<uint8_t>& packed);
// A log's inputs appended to `packed` in the kernel's packed form, with the entry that indexes them.
Result<crosslog::CurrentLegEntryRequest, diagnostics::SessionDiagnostic> cross_log_log_inputs(
    const model::ResidentLeanLog& log, std::vector<uint8_t>& packed);

}  // namespace tillerwise::core::analyses

namespace tillerwise::core::json {

template <>
struct RecordContract<analyses::CrossLogFiniteCount> {
    using T = analyses::CrossLogFiniteCount;
    static constexpr std::string_view name = "CrossLogFiniteCount";
    static constexpr auto fields = std::make_tuple(field("key", &T::key), field("count", &T::count));
};

template <>
struct RecordContract<analyses::CrossLogRecomputeLogOutput> {
    using T = analyses::CrossLogRecomputeLogOutput;
    static constexpr std::string_view name = "CrossLogRecomputeLogOutput";
    static constexpr auto fields =
        std::make_tuple(field("logHandle", &T::log_handle), field("logId", &T::log_id),
                        field("outputKeys", &T::output_keys), field("finiteCounts", &T::finite_counts));
};

template <>
struct RecordContract<analyses::CrossLogRecomputeResult> {
    using T = analyses::CrossLogRecomputeResult;
    static constexpr std::string_view name = "CrossLogRecomputeResult";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("mode", &T::mode), field("activeLogIds", &T::active_log_ids),
        field("temporalOverlap", &T::temporal_overlap), field("outputs", &T::outputs),
        field("mutation", &T::mutation), field("diagnostics", &T::diagnostics));
};

template <>
struct RecordContract<analyses::CrossLogDetachedRequest> {
    using T = analyses::CrossLogDetachedRequest;
    static constexpr std::string_view name = "CrossLogDetachedRequest";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("requestId", &T::request_id), field("expectedRevisions", &T::expected_revisions),
        field("expectedLogIdentities", &T::expected_log_identities),
        field("expectedLogRevisions", &T::expected_log_revisions), field("forceFresh", &T::force_fresh).defaulted(),
        field("request", &T::request));
};
TW_JSON_CODECS_EXTERN(analyses::CrossLogDetachedRequest, read_text);

template <>
struct RecordContract<analyses::CrossLogDetachedResult> {
    using T = analyses::CrossLogDetachedResult;
    static constexpr std::string_view name = "CrossLogDetachedResult";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("requestId", &T::request_id), field("revisions", &T::revisions),
        field("expectedLogIdentities", &T::expected_log_identities),
        field("expectedLogRevisions", &T::expected_log_revisions), field("outputs", &T::outputs),
        field("profile", &T::profile));
};
TW_JSON_CODECS_EXTERN(analyses::CrossLogDetachedResult, write_text);

}  // namespace tillerwise::core::json
