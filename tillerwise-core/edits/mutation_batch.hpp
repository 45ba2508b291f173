#pragma once
// Atomic mutation batches: an ordered list of mutations applied to the session all or
// nothing, guarded by the model revision its author saw. The rollback point is a copy of the
// session that shares every column buffer with it.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "edits/mutation_dispatch.hpp"
#include "json/record.hpp"
#include "model/mutations/mutation_request.hpp"
#include "model/mutations/mutation_result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {
class CoreSession;
}  // namespace tillerwise::core::model

namespace tillerwise::core::edits {

inline constexpr std::string_view kAtomicMutationBatchRequestContract = "TillerwiseCoreSessionAtomicMutationBatchRequest";
inline constexpr std::string_view kAtomicMutationBatchResultContract = "TillerwiseCoreSessionAtomicMutationBatchResult";

struct AtomicMutationBatchRequest {
    std::string contract_name{kAtomicMutationBatchRequestContract};
    uint32_t contract_version = 1;
    std::string transaction_id;
    uint64_t expected_model_revision = 0;
    std::vector<model::CoreSessionMutationRequest> mutations;
    friend bool operator==(const AtomicMutationBatchRequest&, const AtomicMutationBatchRequest&) = default;
};

struct AtomicMutationFailure {
    std::optional<uint64_t> mutation_index;  // none: the batch failed before any mutation ran
    std::string command;
    std::string code;
    friend bool operator==(const AtomicMutationFailure&, const AtomicMutationFailure&) = default;
};

struct AtomicMutationBatchResult {
    std::string contract_name{kAtomicMutationBatchResultContract};
    uint32_t contract_version = 1;
    std::string transaction_id;
    bool committed = false;
    bool changed = false;
    uint64_t attempted_count = 0;
    std::vector<model::MutationResult> mutation_results;
    std::vector<std::string> changed_log_ids;
    model::ChangedKeys changed_keys;
    model::RevisionChanges revisions;
    std::vector<model::MutationDiagnostic> diagnostics;
    std::vector<model::MutationEffect> effects;
    std::optional<AtomicMutationFailure> failure;

    // Not committed: nothing of the batch is in the session.
    static AtomicMutationBatchResult failed(std::string transaction_id, const portable_state::RevisionSnapshot& current,
                                            uint64_t attempted_count,
                                            std::vector<model::MutationDiagnostic> diagnostics,
                                            AtomicMutationFailure failure);
    friend bool operator==(const AtomicMutationBatchResult&, const AtomicMutationBatchResult&) = default;
};

// Every finding, all level error: contract, version, transaction id, an empty batch, then the
// findings of each mutation with query id "mutation:<index>".
diagnostics::SessionDiagnostics validate_atomic_mutation_batch(const AtomicMutationBatchRequest& request);

// The batch on `session`. `prepared`, when given, holds one entry per mutation, passed to the
// dispatch of that mutation (which may move it into storage). A refusal or a result that did not commit leaves the session as
// it was.
Result<AtomicMutationBatchResult, diagnostics::SessionDiagnostics> run_atomic_mutation_batch(
    model::CoreSession& session, const AtomicMutationBatchRequest& request,
    std::vector<std::optional<PreparedDerivedInput>>* prepared = nullptr);
// The same for a batch its caller gives up: the maneuver documents that the session keeps are
// moved into it rather than copied.
Result<AtomicMutationBatchResult, diagnostics::SessionDiagnostics> run_atomic_mutation_batch(
    model::CoreSession& session, AtomicMutationBatchRequest&& request,
    std::vector<std::optional<PreparedDerivedInput>>* prepared = nullptr);

// All mutations of the batch or none; refused whole with its diagnostics.
Result<AtomicMutationBatchResult, diagnostics::SessionDiagnostics> apply_atomic_mutation_batch(
    model::CoreSession& session, const AtomicMutationBatchRequest& request);

// The message of the first diagnostic of a refused batch, or "Atomic mutation batch request failed".
std::string atomic_batch_failure_message(const diagnostics::SessionDiagnostics& errors);

}  // namespace tillerwise::core::edits

namespace tillerwise::core::json {

template <>
struct RecordContract<edits::AtomicMutationBatchRequest> {
    using T = edits::AtomicMutationBatchRequest;
    static constexpr std::string_view name = "AtomicMutationBatchRequest";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("transactionId", &T::transaction_id), field("expectedModelRevision", &T::expected_model_revision),
        field("mutations", &T::mutations));
};
TW_JSON_CODECS_EXTERN(edits::AtomicMutationBatchRequest, read_text, read_value, to_value);

template <>
struct RecordContract<edits::AtomicMutationFailure> {
    using T = edits::AtomicMutationFailure;
    static constexpr std::string_view name = "AtomicMutationFailure";
    static constexpr auto fields = std::make_tuple(field("mutationIndex", &T::mutation_index),
                                                   field("command", &T::command), field("code", &T::code));
};

template <>
struct RecordContract<edits::AtomicMutationBatchResult> {
    using T = edits::AtomicMutationBatchResult;
    static constexpr std::string_view name = "AtomicMutationBatchResult";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("transactionId", &T::transaction_id), field("committed", &T::committed), field("changed", &T::changed),
        field("attemptedCount", &T::attempted_count), field("mutationResults", &T::mutation_results),
        field("changedLogIds", &T::changed_log_ids), field("changedKeys", &T::changed_keys),
        field("revisions", &T::revisions), field("diagnostics", &T::diagnostics), field("effects", &T::effects),
        field("failure", &T::failure));
};
TW_JSON_CODECS_EXTERN(edits::AtomicMutationBatchResult, write_text, binary);

}  // namespace tillerwise::core::json
