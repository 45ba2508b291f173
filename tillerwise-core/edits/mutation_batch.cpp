/*
 * Runs a list of mutations as one unit: they are applied in order to a copy of the session, and
 * the copy replaces the session only after the last one succeeded. Validation and the model
 * revision check come first, so a malformed or stale batch costs no copy. A malformed batch comes
 * back as an error with its findings, while a stale or failing one comes back as a normal result
 * with committed left false. Both public overloads end in run_batch; the one that takes an rvalue
 * also lets payloads be moved out and freed along the way. During the copy, maneuver datasets that
 * the batch is about to replace are lifted out of the session and then put back.
 */
#include "edits/mutation_batch.hpp"

#include "model/core_session.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <utility>

namespace tillerwise::core::edits {

using namespace diagnostics;
using namespace model;

namespace {

std::string level_name(DiagnosticLevel level) {
    switch (level) {
        case DiagnosticLevel::error: return "error";
        case DiagnosticLevel::warning: return "warning";
        case DiagnosticLevel::debug: return "debug";
    }
    // Reached only when the value is none of the enumerators; it is then reported at the strictest
    // level.
    return "error";
}

// Commands whose handlers never read a log's maneuver dataset.
bool leaves_maneuver_data_unread(std::string_view command) {
    // A command may join this list only if its handler does not read the dataset: in the working
    // copy a held dataset is simply missing, and a handler that reads it would see a log without
    // maneuvers.
    for (std::string_view c : {"setManeuverData", "setSubsetSeries", "deleteSubsetSeries", "setValueColumn",
                               "deleteValueColumn", "setDerivedColumn", "deleteDerivedColumn", "setMultiscaleLevel",
                               "deleteMultiscaleLevel", "setWindAnnotations"}) {
        if (command == c) return true;
    }
    // An unknown command counts as a reader, which ends the scan in HeldManeuverDatasets and costs
    // at most an extra copy.
    return false;
}

// The maneuver datasets that the batch replaces, held out of the session while it is copied for
// the batch, and put back when this goes: a log's dataset is held when a "setManeuverData" of
// the batch names the log before any mutation that could read a dataset runs. Should the batch
// fail, the session still has them; should it commit, they were replaced.
class HeldManeuverDatasets {
public:
    HeldManeuverDatasets(CoreSession& session, const AtomicMutationBatchRequest& request) {
        std::set<uint64_t> seen;
        for (const CoreSessionMutationRequest& m : request.mutations) {
            // Stops at the first command that might read a dataset. For setManeuverData on log 1,
            // shiftLogTime, setManeuverData on log 2, the dataset of log 1 is held and that of log
            // 2 is copied as usual.
            if (!leaves_maneuver_data_unread(m.command)) break;
            // The insert is evaluated last, so a handle enters the set only for a setManeuverData
            // that names a log; a second one for the same log is skipped.
            if (m.command != "setManeuverData" || !m.log_handle || !seen.insert(*m.log_handle).second) continue;
            ResidentLeanLog* log = session.log_mut(*m.log_handle);
            if (log == nullptr || !log->maneuver_data) continue;
            held_.emplace_back(log, std::move(log->maneuver_data));
            // A moved-from optional still counts as holding a value, so it has to be reset for the
            // copy to see no dataset.
            log->maneuver_data.reset();
        }
    }
    // Writes back through the stored pointers, so the session's logs must not be added, removed or
    // moved while this object lives.
    ~HeldManeuverDatasets() {
        for (auto& [log, data] : held_) log->maneuver_data = std::move(data);
    }
    // A copy would restore the same logs a second time from its own datasets, so copying is ruled
    // out.
    HeldManeuverDatasets(const HeldManeuverDatasets&) = delete;
    HeldManeuverDatasets& operator=(const HeldManeuverDatasets&) = delete;

private:
    std::vector<std::pair<ResidentLeanLog*, std::optional<json::Value>>> held_;
};

// The rows a given-up request carries, freed once it ran: the session holds its own copy, so
// the batch never holds every request's rows and every copy at once. Its command and key stay.
void release_rows(CoreSessionMutationRequest& request) {
    request.values.reset();
    request.indexes.reset();
    request.timestamps.reset();
    request.removed_indexes.reset();
}

// The batch body; `owned`, when given, is `request` itself, whose payloads may be moved.
Result<AtomicMutationBatchResult, SessionDiagnostics> run_batch(CoreSession& session,
                                                                const AtomicMutationBatchRequest& request,
                                                                std::vector<std::optional<PreparedDerivedInput>>* prepared,
                                                                AtomicMutationBatchRequest* owned);

}  // namespace

// Builds the result of a batch that did not commit. The flags committed and changed keep their
// false defaults, and results of mutations that had succeeded on the working copy are not
// reported, since their effects are gone with it.
AtomicMutationBatchResult AtomicMutationBatchResult::failed(std::string transaction_id,
                                                            const portable_state::RevisionSnapshot& current,
                                                            uint64_t attempted_count,
                                                            std::vector<MutationDiagnostic> diagnostics,
                                                            AtomicMutationFailure failure) {
    AtomicMutationBatchResult out;
    out.transaction_id = std::move(transaction_id);
    out.attempted_count = attempted_count;
    // The before and after snapshots are the same and no revision name is listed, because the
    // session did not move.
    out.revisions = {current, current, {}};
    out.diagnostics = std::move(diagnostics);
    out.failure = std::move(failure);
    return out;
}

SessionDiagnostics validate_atomic_mutation_batch(const AtomicMutationBatchRequest& request) {
    SessionDiagnostics out;
    check_request_contract(out, "atomic_mutation_batch_contract_name", "atomic_mutation_batch_contract_version",
                           kAtomicMutationBatchRequestContract, "atomic mutation batch", request.contract_name,
                           request.contract_version);
    // An id of nothing but whitespace counts as empty.
    if (text::trim_unicode_whitespace(request.transaction_id).empty()) {
        out.push_back(SessionDiagnostic::error("atomic_mutation_batch_transaction_id",
                                               "Atomic mutation batch transactionId must be non-empty"));
    }
    if (request.mutations.empty()) {
        out.push_back(SessionDiagnostic::error("atomic_mutation_batch_mutations",
                                               "Atomic mutation batch requires at least one mutation"));
        return out;
    }
    for (std::size_t i = 0; i < request.mutations.size(); ++i) {
        for (SessionDiagnostic& d : validate_mutation_request(request.mutations[i])) {
            // Overwrites the query id the mutation's own validation may have set, so the caller
            // can tell which entry of the batch a finding belongs to.
            d.query_id = "mutation:" + std::to_string(i);
            out.push_back(std::move(d));
        }
    }
    return out;
}

Result<AtomicMutationBatchResult, SessionDiagnostics> run_atomic_mutation_batch(
    CoreSession& session, const AtomicMutationBatchRequest& request,
    std::vector<std::optional<PreparedDerivedInput>>* prepared) {
    // Without an owned request each payload stays with the caller, and whatever the session keeps
    // is copied.
    return run_batch(session, request, prepared, nullptr);
}

Result<AtomicMutationBatchResult, SessionDiagnostics> run_atomic_mutation_batch(
    CoreSession& session, AtomicMutationBatchRequest&& request,
    std::vector<std::optional<PreparedDerivedInput>>* prepared) {
    // The same object is passed twice, as the const request to read and as the pointer that
    // permits moving out of it.
    return run_batch(session, request, prepared, &request);
}

namespace {

Result<AtomicMutationBatchResult, SessionDiagnostics> run_batch(CoreSession& session,
                                                                const AtomicMutationBatchRequest& request,
                                                                std::vector<std::optional<PreparedDerivedInput>>* prepared,
                                                                AtomicMutationBatchRequest* owned) {
    SessionDiagnostics findings = validate_atomic_mutation_batch(request);
    if (!findings.empty()) return Err<SessionDiagnostics>{std::move(findings)};
    // The trimmed id is what the result carries: " tx-7 " comes back as "tx-7".
    std::string transaction_id(text::trim_unicode_whitespace(request.transaction_id));
    // Taken by value, because the session is replaced further down and the result still needs the
    // old revisions.
    const portable_state::RevisionSnapshot before = session.revisions();

    // Compared for equality, so an expected revision ahead of the session is refused as well.
    // Nothing has run yet, hence an attempted count of 0 and no mutation index.
    if (request.expected_model_revision != before.model_revision) {
        std::vector<MutationDiagnostic> diagnostics;
        diagnostics.push_back({"warning", "stale_model_revision",
                               "Expected model revision " + std::to_string(request.expected_model_revision) +
                                   ", current revision is " + std::to_string(before.model_revision),
                               "", ""});
        return AtomicMutationBatchResult::failed(std::move(transaction_id), before, 0, std::move(diagnostics),
                                                 {std::nullopt, "", "stale_model_revision"});
    }

    // The rollback point is the session itself: the mutations run on a copy that shares its
    // column buffers, and the copy replaces the session only when every mutation applied.
    // Datasets that the batch replaces are not copied.
    CoreSession working = [&] {
        // The returned copy is built before this object is destroyed, so the copy lacks the held
        // datasets and the session has them back when the lambda ends.
        const HeldManeuverDatasets held(session, request);
        return CoreSession(session);
    }();
    std::vector<MutationResult> results;
    results.reserve(request.mutations.size());
    for (std::size_t i = 0; i < request.mutations.size(); ++i) {
        const CoreSessionMutationRequest& mutation = request.mutations[i];
        PreparedDerivedInput* input = nullptr;
        // The vector may be shorter than the batch or have empty entries; those mutations are
        // dispatched without prepared input.
        if (prepared && i < prepared->size() && (*prepared)[i]) input = &*(*prepared)[i];
        // The move only selects the rvalue overload of dispatch_mutation; `mutation` names the
        // same object, and its command and key are still read below.
        auto outcome = owned ? dispatch_mutation(working, std::move(owned->mutations[i]), input)
                             : dispatch_mutation(working, mutation, input);
        // Runs before the outcome is examined, so the rows are freed on failure too.
        if (owned) release_rows(owned->mutations[i]);
        if (!outcome) {
            const SessionDiagnostics& errors = outcome.error();
            std::vector<MutationDiagnostic> diagnostics;
            for (const SessionDiagnostic& d : errors) {
                diagnostics.push_back({level_name(d.level), d.code, d.message, "", mutation.key});
            }
            std::string code = errors.empty() ? std::string("mutation_request_invalid") : errors.front().code;
            // The attempted count includes the mutation that failed: a failure at index 2 gives a
            // count of 3 and a mutation index of 2.
            return AtomicMutationBatchResult::failed(std::move(transaction_id), before, i + 1, std::move(diagnostics),
                                                     {i, mutation.command, std::move(code)});
        }
        // Any level other than "info" fails the batch, so a handler that reports a refusal as a
        // mere warning still undoes the mutations before it.
        auto failing = std::find_if(outcome->diagnostics.begin(), outcome->diagnostics.end(),
                                    [](const MutationDiagnostic& d) { return d.level != "info"; });
        if (failing != outcome->diagnostics.end()) {
            // Copied first, because `failing` points into the diagnostics that are moved into the
            // result next.
            std::string code = failing->code;
            return AtomicMutationBatchResult::failed(std::move(transaction_id), before, i + 1,
                                                     std::move(outcome->diagnostics),
                                                     {i, mutation.command, std::move(code)});
        }
        results.push_back(std::move(*outcome));
    }

    // The commit point. Each return above leaves the session's content untouched, and nothing
    // below can refuse the batch any more.
    session = std::move(working);

    AtomicMutationBatchResult out;
    out.transaction_id = std::move(transaction_id);
    out.committed = true;
    out.attempted_count = request.mutations.size();
    for (const MutationResult& r : results) {
        // One changed mutation is enough. A batch in which each mutation found its data already in
        // place commits with changed still false.
        out.changed = out.changed || r.changed;
        out.changed_log_ids.insert(out.changed_log_ids.end(), r.changed_log_ids.begin(), r.changed_log_ids.end());
        out.changed_keys.extend(r.changed_keys);
        out.diagnostics.insert(out.diagnostics.end(), r.diagnostics.begin(), r.diagnostics.end());
        out.effects.insert(out.effects.end(), r.effects.begin(), r.effects.end());
    }
    // std::unique drops only neighbouring duplicates, so the ids are sorted first: b, a, b becomes
    // a, b, b and then a, b.
    std::sort(out.changed_log_ids.begin(), out.changed_log_ids.end());
    out.changed_log_ids.erase(std::unique(out.changed_log_ids.begin(), out.changed_log_ids.end()),
                              out.changed_log_ids.end());
    out.changed_keys.sort_dedup();
    // Read from the session, since `working` has been moved from.
    const portable_state::RevisionSnapshot& after = session.revisions();
    out.revisions = {before, after, changed_revision_names(before, after)};
    // Moved last, after the loop above has copied out of the results.
    out.mutation_results = std::move(results);
    return out;
}

}  // namespace

// Looks at the first finding only, so the order in which validation adds findings decides which
// message a user sees.
std::string atomic_batch_failure_message(const SessionDiagnostics& errors) {
    return errors.empty() ? std::string("Atomic mutation batch request failed") : errors.front().message;
}

Result<AtomicMutationBatchResult, SessionDiagnostics> apply_atomic_mutation_batch(
    CoreSession& session, const AtomicMutationBatchRequest& request) {
    return run_atomic_mutation_batch(session, request, nullptr);
}

}  // namespace tillerwise::core::edits

// The compiled codecs of the records of mutation_batch.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(edits::AtomicMutationBatchRequest, read_text, read_value, to_value);
TW_JSON_CODECS(edits::AtomicMutationBatchResult, write_text, binary);
}  // namespace tillerwise::core::json
