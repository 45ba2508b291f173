/*
 * Runs the session's state machine: a reported outcome or failure moves the operation to its next
 * phase and yields the effect that starts that phase's work. Items are handled one at a time;
 * after the last one the operation goes through analysis (when logs were attached), persisting and
 * refreshing. Changes that can be refused are checked first or made on a copy, so an error leaves
 * the state untouched. Reports that do not address the running operation are ignored rather than
 * refused. The active log is kept among the open ones when it is set, when logs close and when a
 * stored state is normalised.
 */
#include "application_session/application_session.hpp"

#include "text/unicode.hpp"

#include <algorithm>
#include <set>

namespace tillerwise::host::application_session {

namespace {

using Kind = ApplicationOperationKind;
using Phase = ApplicationOperationPhase;
using Outcome = ApplicationAdvanceOutcome;

// Returns an owned copy, so the result stays valid after the caller's view is gone.
std::string trimmed(std::string_view text) { return std::string(core::text::trim_unicode_whitespace(text)); }

bool contains(const std::vector<std::string>& list, std::string_view id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// "presenting-basic-display" -> "PresentingBasicDisplay".
std::string display_name(std::string_view json_name) {
    std::string out;
    bool upper = true;
    for (char c : json_name) {
        if (c == '-') {
            upper = true;
            continue;
        }
        // Only a to z is raised, and only at the start or after a hyphen; other characters pass
        // unchanged.
        out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        upper = false;
    }
    return out;
}

// A terminal operation stays in the state for reading, but addresses_running no longer matches it,
// so later reports cannot move it.
bool is_terminal(Phase phase) {
    return phase == Phase::completed || phase == Phase::cancelled || phase == Phase::failed;
}

// Must agree with item_start_effect: the phase set here has to accept the outcome of the effect
// emitted there. An import starts at acquiring with AcquireSourceEffect, a close at detaching with
// CoreDetachEffect, and a restore skips acquiring and starts at reading with ReadSourceEffect.
Phase starting_phase(Kind kind) {
    switch (kind) {
        case Kind::open:
        case Kind::import:
            return Phase::acquiring;
        case Kind::close:
            return Phase::detaching;
        case Kind::restore:
            return Phase::reading;
    }
    return Phase::acquiring;
}

// The only phase in which each outcome is accepted.
Phase accepting_phase(Outcome outcome) {
    switch (outcome) {
        case Outcome::source_acquired: return Phase::acquiring;
        case Outcome::source_read: return Phase::reading;
        case Outcome::staged: return Phase::staging;
        case Outcome::verified: return Phase::verifying;
        case Outcome::committed: return Phase::committing;
        case Outcome::attached: return Phase::attaching;
        case Outcome::basic_display_presented: return Phase::presenting_basic_display;
        case Outcome::detached: return Phase::detaching;
        case Outcome::rollback_completed: return Phase::rolling_back;
        case Outcome::analysis_initialized: return Phase::initializing_analysis;
        case Outcome::catalogue_persisted: return Phase::persisting;
        case Outcome::workspace_refreshed: return Phase::refreshing;
    }
    // A value outside the enumerators maps to completed, which a running operation cannot be in,
    // so advance_operation refuses it.
    return Phase::completed;
}

// Gives back the trimmed id, which callers store in place of the raw text. The label opens the
// message, as in "active log ID must not be empty".
Result<std::string> require_id(std::string_view id, std::string_view label) {
    std::string out = trimmed(id);
    if (out.empty()) return core::err(std::string(label) + " must not be empty");
    return out;
}

// Empty text stands for no current item, as in the closing steps after settle_current_item has
// reset it.
std::string current_item(const ApplicationOperationState& op) { return op.current_item_id.value_or(std::string()); }

ApplicationSessionEffect item_start_effect(const std::string& operation_id, const std::string& item_id, Kind kind) {
    switch (kind) {
        case Kind::open:
        case Kind::import:
            return AcquireSourceEffect{operation_id, item_id, kind};
        case Kind::close:
            return CoreDetachEffect{operation_id, item_id};
        case Kind::restore:
            return ReadSourceEffect{operation_id, item_id, kind};
    }
    return AcquireSourceEffect{operation_id, item_id, kind};
}

// The action text alone tells the transaction steps apart: apply_outcome passes stage, verify and
// commit, while fail_operation and cancel_operation pass rollback.
ApplicationSessionEffect catalogue_transaction_effect(const ApplicationOperationState& op, std::string action) {
    return CatalogueTransactionEffect{op.operation_id, current_item(op), std::move(action)};
}

// Picks the logs a finished step produced: the list if it has entries, else the single log, else
// the current item's own id. The sources are not merged, and the choice is made before blanks are
// dropped, so a list holding just one blank id ends in the error even when log_id is set.
Result<std::vector<std::string>> result_log_ids(const std::optional<std::string>& current_item_id,
                                                const std::optional<std::string>& log_id,
                                                const std::vector<std::string>& log_ids) {
    std::vector<std::string> raw;
    if (!log_ids.empty()) {
        raw = log_ids;
    } else if (log_id) {
        raw.push_back(*log_id);
    } else {
        raw.push_back(current_item_id.value_or(std::string()));
    }
    auto out = normalize_id_list(raw);
    if (out.empty()) return core::err("application result requires at least one log ID");
    return out;
}

// Covers the whole operation so far, not just the current item. A log reported by two items
// appears once, at its first place.
std::vector<std::string> success_log_ids(const ApplicationOperationState& op) {
    std::vector<std::string> ids;
    ids.reserve(op.successful_items.size());
    for (const auto& s : op.successful_items) ids.push_back(s.log_id);
    return normalize_id_list(ids);
}

// After an item's work or failure: the next item, or the closing steps.
Result<ApplicationSessionEffects> settle_current_item(ApplicationSessionState& state) {
    if (!state.operation) return core::err("application operation is unavailable");
    ApplicationOperationState& op = *state.operation;
    const std::string current = current_item(op);
    // Finds the place by value, which relies on item_ids holding no repeats, as
    // begin_operation_with_progressive arranges. With {a, b, c} and current b the next item is c;
    // a second b at the end would lead the walk back to c again.
    auto it = std::find(op.item_ids.begin(), op.item_ids.end(), current);
    if (it != op.item_ids.end() && std::next(it) != op.item_ids.end()) {
        op.current_item_id = *std::next(it);
        op.phase = starting_phase(op.operation_type);
        return ApplicationSessionEffects{item_start_effect(op.operation_id, *op.current_item_id, op.operation_type)};
    }
    // From here on no item is current, so addresses_running ignores a report that names one; the
    // closing steps have to be reported without an item.
    op.current_item_id.reset();
    std::vector<std::string> logs = success_log_ids(op);
    // Analysis is asked for once, with the logs of the whole operation. A close records successes
    // too but needs no analysis, and an operation whose items all failed has no logs; both go
    // straight to persisting.
    if (op.operation_type != Kind::close && op.attach_after_commit && !logs.empty()) {
        op.phase = Phase::initializing_analysis;
        return ApplicationSessionEffects{InitializeAnalysisEffect{op.operation_id, std::move(logs), op.operation_type}};
    }
    op.phase = Phase::persisting;
    return ApplicationSessionEffects{PersistCatalogueEffect{op.operation_id}};
}

void open_result_logs(ApplicationSessionState& state, const std::vector<std::string>& logs) {
    ApplicationOperationState& op = *state.operation;
    for (const auto& log : logs) {
        // A log that is already open keeps its place in the list but still counts as a success of
        // this item.
        if (!contains(state.open_log_ids, log)) state.open_log_ids.push_back(log);
        // Fills an empty active slot only, so opening further logs leaves the present choice
        // alone.
        if (!state.active_log_id) state.active_log_id = log;
        op.successful_items.push_back({current_item(op), log});
    }
}

void close_result_logs(ApplicationSessionState& state, const std::vector<std::string>& logs) {
    ApplicationOperationState& op = *state.operation;
    for (const auto& log : logs) {
        std::erase(state.open_log_ids, log);
        std::erase(state.selected_log_ids, log);
        // The log has been erased by now, so front() cannot be the one just closed: closing active
        // b out of {a, b, c} makes a active. If a is closed later in the same call, the loop moves
        // on to c.
        if (state.active_log_id && *state.active_log_id == log) {
            if (state.open_log_ids.empty()) {
                state.active_log_id.reset();
            } else {
                state.active_log_id = state.open_log_ids.front();
            }
        }
        op.successful_items.push_back({current_item(op), log});
    }
}

PresentBasicDisplayEffect basic_display_effect(const ApplicationOperationState& op) {
    // A set, since one item can yield several logs: with items {a, b, c} and two logs from a,
    // completed is 1 of 3, not 2.
    std::set<std::string> items;
    for (const auto& s : op.successful_items) items.insert(s.item_id);
    // The last value is first_display, true until a presented display has been reported for this
    // operation.
    return PresentBasicDisplayEffect{op.operation_id, success_log_ids(op), items.size(), op.item_ids.size(),
                                     !op.basic_display_ready};
}

// One step of the state table on a running operation whose phase accepts `outcome`.
Result<ApplicationSessionEffects> apply_outcome(ApplicationSessionState& state, Outcome outcome,
                                                const std::optional<std::string>& log_id,
                                                const std::vector<std::string>& log_ids) {
    ApplicationOperationState& op = *state.operation;
    const std::string item = current_item(op);
    switch (outcome) {
        case Outcome::source_acquired:
            op.phase = Phase::reading;
            return ApplicationSessionEffects{ReadSourceEffect{op.operation_id, item, op.operation_type}};
        case Outcome::source_read:
            // Only an import goes through stage, verify and commit; an open or a restore goes from
            // reading straight to attaching.
            if (op.operation_type == Kind::import) {
                op.phase = Phase::staging;
                return ApplicationSessionEffects{catalogue_transaction_effect(op, "stage")};
            }
            op.phase = Phase::attaching;
            return ApplicationSessionEffects{CoreAttachEffect{op.operation_id, item}};
        case Outcome::staged:
            op.phase = Phase::verifying;
            return ApplicationSessionEffects{catalogue_transaction_effect(op, "verify")};
        case Outcome::verified:
            op.phase = Phase::committing;
            return ApplicationSessionEffects{catalogue_transaction_effect(op, "commit")};
        case Outcome::committed: {
            // When an attach follows, the successes are recorded by the attached outcome;
            // recording them here as well would enter them twice.
            if (op.attach_after_commit) {
                op.phase = Phase::attaching;
                return ApplicationSessionEffects{CoreAttachEffect{op.operation_id, item}};
            }
            auto logs = result_log_ids(op.current_item_id, log_id, log_ids);
            if (!logs) return core::err(std::move(logs).error());
            // Recorded as successes without touching the open logs, since nothing was attached.
            for (const auto& log : *logs) op.successful_items.push_back({item, log});
            return settle_current_item(state);
        }
        case Outcome::attached: {
            auto logs = result_log_ids(op.current_item_id, log_id, log_ids);
            if (!logs) return core::err(std::move(logs).error());
            // Must come before settle_current_item, which moves the current item on; the successes
            // would otherwise be booked to the next item.
            open_result_logs(state, *logs);
            if (op.progressive_display) {
                op.phase = Phase::presenting_basic_display;
                return ApplicationSessionEffects{basic_display_effect(op)};
            }
            return settle_current_item(state);
        }
        case Outcome::basic_display_presented:
            // Set for the whole operation rather than per item, so from the next item on
            // first_display is false.
            op.basic_display_ready = true;
            return settle_current_item(state);
        case Outcome::detached: {
            auto logs = result_log_ids(op.current_item_id, log_id, log_ids);
            if (!logs) return core::err(std::move(logs).error());
            close_result_logs(state, *logs);
            return settle_current_item(state);
        }
        // No success is added, so an item that was rolled back gives no log to the analysis.
        case Outcome::rollback_completed:
            return settle_current_item(state);
        case Outcome::analysis_initialized:
            op.phase = Phase::persisting;
            return ApplicationSessionEffects{PersistCatalogueEffect{op.operation_id}};
        case Outcome::catalogue_persisted:
            op.phase = Phase::refreshing;
            return ApplicationSessionEffects{RefreshWorkspaceEffect{op.operation_id}};
        case Outcome::workspace_refreshed:
            // No effect follows, so the end shows in the phase alone. The operation, with its
            // successes and failures, stays in the state until another begin.
            op.phase = Phase::completed;
            return ApplicationSessionEffects{};
    }
    return ApplicationSessionEffects{};
}

// A running operation with this id (and, when an item is named, this current item).
bool addresses_running(const ApplicationSessionState& state, std::string_view operation_id,
                       const std::optional<std::string>& item_id) {
    // Ids are compared as given, while begin stored them trimmed, so a report has to use the ids
    // carried by the effects.
    if (!state.operation || state.operation->operation_id != operation_id || is_terminal(state.operation->phase))
        return false;
    // An omitted item matches whatever is current. A named one must be the current item, so a late
    // report for a cannot advance b.
    if (item_id && (!state.operation->current_item_id || *state.operation->current_item_id != *item_id)) return false;
    return true;
}

}  // namespace

// Keeps first-seen order: {" b ", "a", "b"} gives {b, a}.
std::vector<std::string> normalize_id_list(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    out.reserve(ids.size());
    std::set<std::string, std::less<>> seen;
    for (const auto& id : ids) {
        std::string t = trimmed(id);
        // insert takes a copy of t, so t can still be moved into the output below.
        if (t.empty() || !seen.insert(t).second) continue;
        out.push_back(std::move(t));
    }
    return out;
}

Result<ApplicationSessionEffects> begin_operation_with_progressive(ApplicationSessionState& state,
                                                                   std::string_view operation_id,
                                                                   ApplicationOperationKind operation_type,
                                                                   const std::vector<std::string>& item_ids,
                                                                   bool attach_after_commit, bool progressive_display) {
    // Both checks come before the first write, so a refused begin leaves the old operation and
    // diagnostic in place.
    auto id = require_id(operation_id, "application operation ID");
    if (!id) return core::err(std::move(id).error());
    std::vector<std::string> items = normalize_id_list(item_ids);
    if (items.empty()) return core::err("application operation requires at least one item");

    state.recoverable_diagnostic.reset();
    ApplicationOperationState op;
    op.operation_id = std::move(id).value();
    op.operation_type = operation_type;
    op.phase = starting_phase(operation_type);
    op.attach_after_commit = attach_after_commit;
    // Asking for progressive display is not enough: it also takes attaching and an open or
    // restore. An import started here therefore goes from attaching to the next item without a
    // display step.
    op.progressive_display = progressive_display && attach_after_commit &&
                             (operation_type == Kind::open || operation_type == Kind::restore);
    // Has to be read before items is moved from on the next line.
    op.current_item_id = items.front();
    op.item_ids = std::move(items);
    // Built before op is moved into the state, because it reads the ids from op.
    ApplicationSessionEffects effects{item_start_effect(op.operation_id, *op.current_item_id, operation_type)};
    state.operation = std::move(op);
    return effects;
}

Result<ApplicationSessionEffects> advance_operation(ApplicationSessionState& state, std::string_view operation_id,
                                                    const std::optional<std::string>& item_id,
                                                    ApplicationAdvanceOutcome outcome,
                                                    const std::optional<std::string>& log_id,
                                                    const std::vector<std::string>& log_ids) {
    // This is not an error: a report that arrives after a cancel, or after a new begin took over,
    // gets an empty effect list.
    if (!addresses_running(state, operation_id, item_id)) return ApplicationSessionEffects{};
    const Phase phase = state.operation->phase;
    // Refuses an outcome out of turn: source_read while acquiring gives "application outcome
    // SourceRead is invalid for phase Acquiring".
    if (accepting_phase(outcome) != phase) {
        return core::err("application outcome " + display_name(core::json::variant_name(outcome)) +
                         " is invalid for phase " + display_name(core::json::variant_name(phase)));
    }
    // The step works on a copy that replaces the state only on success, so whatever apply_outcome
    // has changed when it meets an error is dropped.
    ApplicationSessionState next = state;
    auto effects = apply_outcome(next, outcome, log_id, log_ids);
    if (effects) state = std::move(next);
    return effects;
}

// A failed item does not end the operation: it is recorded and the walk goes on. Only a failure in
// refreshing leads to the failed phase; one in persisting still moves to refreshing, so an
// operation can reach completed with failures listed.
Result<ApplicationSessionEffects> fail_operation(ApplicationSessionState& state, std::string_view operation_id,
                                                 const std::optional<std::string>& item_id,
                                                 ApplicationItemFailure failure) {
    if (!addresses_running(state, operation_id, item_id)) return ApplicationSessionEffects{};
    // addresses_running has matched item_id with the current item, so it outranks the id inside
    // the failure. With neither given, the current item is used, which is empty text in the
    // closing steps.
    if (item_id) failure.item_id = *item_id;
    if (trimmed(failure.item_id).empty()) failure.item_id = current_item(*state.operation);
    if (trimmed(failure.code).empty() || trimmed(failure.message).empty())
        return core::err("application failure requires code and message");

    ApplicationSessionState next = state;
    ApplicationOperationState& op = *next.operation;
    // One entry is kept per item: if an attach fails and its rollback fails too, the list holds
    // the first failure, while the second still goes out as a diagnostic.
    const bool recorded = std::any_of(op.failures.begin(), op.failures.end(),
                                      [&](const ApplicationItemFailure& f) { return f.item_id == failure.item_id; });
    // Copies the texts out of failure before the push below moves from it.
    ApplicationSessionDiagnostic diagnostic{failure.code, failure.message, failure.recoverable, op.operation_id,
                                            failure.item_id};
    if (!recorded) op.failures.push_back(std::move(failure));
    // The state keeps a recoverable diagnostic only; an unrecoverable one clears what was there
    // and goes out just as an effect.
    if (diagnostic.recoverable) {
        next.recoverable_diagnostic = diagnostic;
    } else {
        next.recoverable_diagnostic.reset();
    }

    ApplicationSessionEffects effects{UserFacingDiagnosticEffect{std::move(diagnostic)}};
    switch (op.phase) {
        // The current item stays in place here, so the rollback effect names it;
        // rollback_completed settles it later. In attaching this holds for an open or restore as
        // well as an import.
        case Phase::committing:
        case Phase::attaching:
            op.phase = Phase::rolling_back;
            effects.push_back(catalogue_transaction_effect(op, "rollback"));
            break;
        case Phase::initializing_analysis:
            op.phase = Phase::persisting;
            effects.push_back(PersistCatalogueEffect{op.operation_id});
            break;
        case Phase::persisting:
            op.phase = Phase::refreshing;
            effects.push_back(RefreshWorkspaceEffect{op.operation_id});
            break;
        case Phase::refreshing:
            op.phase = Phase::failed;
            break;
        // The other phases just settle the item. A failed rollback lands here too, so the walk
        // moves on instead of asking for a second rollback. After a failed display the item's logs
        // stay open and still count as successes.
        default: {
            auto settled = settle_current_item(next);
            if (!settled) return core::err(std::move(settled).error());
            for (auto& e : *settled) effects.push_back(std::move(e));
            break;
        }
    }
    state = std::move(next);
    return effects;
}

// Writes to the state directly, since nothing after the first check can be refused. Logs opened by
// earlier items stay open.
ApplicationSessionEffects cancel_operation(ApplicationSessionState& state, std::string_view operation_id) {
    if (!addresses_running(state, operation_id, std::nullopt)) return {};
    ApplicationOperationState& op = *state.operation;
    // Saved because the phase is overwritten below, while the rollback test needs the old one.
    const Phase before = op.phase;
    ApplicationSessionDiagnostic diagnostic{"operation-cancelled", "The application operation was cancelled.", true,
                                            op.operation_id, op.current_item_id};
    op.phase = Phase::cancelled;
    state.recoverable_diagnostic = diagnostic;

    ApplicationSessionEffects effects;
    if (op.operation_type == Kind::import &&
        (before == Phase::committing || before == Phase::attaching || before == Phase::rolling_back)) {
        effects.push_back(catalogue_transaction_effect(op, "rollback"));
    }
    // The operation is already terminal, so outcomes reported for these effects are ignored and
    // the phase stays cancelled.
    effects.push_back(PersistCatalogueEffect{op.operation_id});
    effects.push_back(RefreshWorkspaceEffect{op.operation_id});
    effects.push_back(UserFacingDiagnosticEffect{std::move(diagnostic)});
    return effects;
}

// Jumps to completed from whatever running phase it finds, without effects and without settling
// the remaining items.
bool complete_operation(ApplicationSessionState& state, std::string_view operation_id) {
    if (!addresses_running(state, operation_id, std::nullopt)) return false;
    state.operation->phase = Phase::completed;
    return true;
}

Result<bool> set_active_log(ApplicationSessionState& state, const std::optional<std::string>& log_id) {
    // No id means clearing the choice, which counts as a change only if there was one.
    if (!log_id) {
        const bool changed = state.active_log_id.has_value();
        state.active_log_id.reset();
        return changed;
    }
    auto id = require_id(*log_id, "active log ID");
    if (!id) return core::err(std::move(id).error());
    if (!contains(state.open_log_ids, *id)) return core::err("active log must be open");
    // An empty active_log_id is unequal to any id, so a first choice counts as a change.
    const bool changed = state.active_log_id != *id;
    state.active_log_id = std::move(id).value();
    return changed;
}

Result<bool> set_selected_logs(ApplicationSessionState& state, const std::vector<std::string>& log_ids) {
    std::vector<std::string> ids = normalize_id_list(log_ids);
    // One id that is not open refuses the whole selection. An empty list passes and clears it.
    for (const auto& id : ids) {
        if (!contains(state.open_log_ids, id)) return core::err("selected logs must be open");
    }
    // Order counts: replacing {a, b} by {b, a} is a change. The comparison has to come before ids
    // is moved from.
    const bool changed = ids != state.selected_log_ids;
    state.selected_log_ids = std::move(ids);
    return changed;
}

ApplicationSessionState normalize_state(const core::json::Value& value) {
    // The reader takes its argument by value, so this passes a copy and the caller's tree stays
    // intact.
    auto decoded = deserialize_application_session_state_value(value);
    if (!decoded) return ApplicationSessionState::default_state();
    return normalize_state(std::move(decoded).value());
}

ApplicationSessionState normalize_state(ApplicationSessionState state) {
    // There is no conversion between versions: a state with another contract name or version is
    // dropped for the default one.
    if (state.contract_name != kApplicationSessionContractName ||
        state.contract_version != kApplicationSessionContractVersion) {
        return ApplicationSessionState::default_state();
    }
    // Done first, because the checks on the selected and active logs compare against this list.
    state.open_log_ids = normalize_id_list(state.open_log_ids);
    std::vector<std::string> selected;
    for (auto& id : normalize_id_list(state.selected_log_ids)) {
        if (contains(state.open_log_ids, id)) selected.push_back(std::move(id));
    }
    state.selected_log_ids = std::move(selected);
    // An absent active log stays absent even when logs are open; only one that is not open is
    // replaced.
    if (state.active_log_id && !contains(state.open_log_ids, *state.active_log_id)) {
        if (state.open_log_ids.empty()) {
            state.active_log_id.reset();
        } else {
            state.active_log_id = state.open_log_ids.front();
        }
    }
    return state;
}

Result<ApplicationSessionState, core::json::Error> deserialize_application_session_state_value(
    core::json::Value value) {
    return core::json::decode_value<ApplicationSessionState>(std::move(value));
}
Result<ApplicationOperationState, core::json::Error> deserialize_application_operation_state_value(
    core::json::Value value) {
    return core::json::decode_value<ApplicationOperationState>(std::move(value));
}
Result<ApplicationSessionDiagnostic, core::json::Error> deserialize_application_session_diagnostic_value(
    core::json::Value value) {
    return core::json::decode_value<ApplicationSessionDiagnostic>(std::move(value));
}
Result<ApplicationItemSuccess, core::json::Error> deserialize_application_item_success_value(core::json::Value value) {
    return core::json::decode_value<ApplicationItemSuccess>(std::move(value));
}
Result<ApplicationItemFailure, core::json::Error> deserialize_application_item_failure_value(core::json::Value value) {
    return core::json::decode_value<ApplicationItemFailure>(std::move(value));
}

std::string application_session_json(const ApplicationSessionState& state) { return core::json::encode_text(state); }

}  // namespace tillerwise::host::application_session

// The compiled codecs of the records of application_session.hpp.
TW_JSON_CODECS(tillerwise::host::application_session::ApplicationSessionDiagnostic, write_text);
TW_JSON_CODECS(tillerwise::host::application_session::ApplicationSessionState, read_text);
