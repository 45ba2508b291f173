/*
 * Holds the session's data model and its JSON form: the state, the operation inside it, a record
 * for each effect, and contracts that map members to JSON names. A caller begins an operation,
 * carries out the returned effects and feeds each result to advance_operation or fail_operation
 * until the phase is completed, cancelled or failed. The functions work on a state the caller owns
 * and keep nothing elsewhere between calls. A member added to a record needs a field in its
 * contract to reach the JSON, and a new effect needs both a place in the variant and a tag at the
 * same place in its names list.
 */
#pragma once
// The application session: the open, active and selected logs, and the one application
// operation (open, close, import, restore) with its phase. The host emits one effect per step;
// the page carries it out and reports the outcome back.
//
// Every operation that answers a message leaves the state exactly as it was.

#include "application_session/application_operation.hpp"
#include "base/result.hpp"
#include "json/contract.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tillerwise::host::application_session {

using core::Result;
using core::Status;

// normalize_state compares a stored state with this name and the version below. Changing either
// one makes it answer the default state for sessions stored before the change.
inline constexpr std::string_view kApplicationSessionContractName = "TillerwiseApplicationSession";
inline constexpr uint32_t kApplicationSessionContractVersion = 1;

// One entry stands for one log, so an item that yields two logs has two entries with the same
// item_id. For a close, log_id names a log that was closed.
struct ApplicationItemSuccess {
    std::string item_id;  // the current item, or empty when there was none
    std::string log_id;
    friend bool operator==(const ApplicationItemSuccess&, const ApplicationItemSuccess&) = default;
};

// fail_operation adds at most one of these per item, the first. Code and message must hold more
// than white space, or the failure is refused.
struct ApplicationItemFailure {
    // Empty when the failure came in a closing step, where no item is current and the report named
    // none.
    std::string item_id;
    std::string code;
    std::string message;
    bool recoverable = false;
    friend bool operator==(const ApplicationItemFailure&, const ApplicationItemFailure&) = default;
};

// Sent to the page inside UserFacingDiagnosticEffect and, if recoverable, also kept in the state.
// Unlike the entries in failures, it carries the operation's id, so it can be read on its own.
struct ApplicationSessionDiagnostic {
    std::string code;
    std::string message;
    bool recoverable = false;
    std::optional<std::string> operation_id;
    // Absent when an operation is cancelled in a closing step. fail_operation fills it in each
    // case, with empty text if there is no item.
    std::optional<std::string> item_id;
    friend bool operator==(const ApplicationSessionDiagnostic&, const ApplicationSessionDiagnostic&) = default;
};

// The progress of one operation. The phase says which outcome is awaited and current_item_id which
// item it concerns; the other members are settings from the start or results gathered on the way.
struct ApplicationOperationState {
    std::string operation_id;
    ApplicationOperationKind operation_type = ApplicationOperationKind::open;
    ApplicationOperationPhase phase = ApplicationOperationPhase::acquiring;
    // Trimmed and without repeats when set by begin_operation_with_progressive. The step to the
    // next item looks up the current one by value, so a repeated id would break the walk.
    std::vector<std::string> item_ids;
    // For an import it decides whether an attach follows the commit. For an open it does not
    // prevent the attach, but without it the operation skips the analysis and the progressive
    // display.
    bool attach_after_commit = true;
    // Begin sets this only for an open or restore that also has attach_after_commit; it adds a
    // display step after each attach.
    bool progressive_display = false;
    // Becomes true with the first presented display and stays so for the rest of the operation.
    bool basic_display_ready = false;
    // Set from the start until the last item is settled, then absent through analysis, persisting
    // and refreshing.
    std::optional<std::string> current_item_id;
    // In the order the logs were reported. Its distinct items give the completed count, and its
    // logs are what the analysis receives.
    std::vector<ApplicationItemSuccess> successful_items;
    std::vector<ApplicationItemFailure> failures;
    friend bool operator==(const ApplicationOperationState&, const ApplicationOperationState&) = default;
};

// A value-initialised state is the default state.
struct ApplicationSessionState {
    // Both contract members are part of the stored data, so a reader can tell another format apart
    // before using the rest.
    std::string contract_name{kApplicationSessionContractName};
    uint32_t contract_version = kApplicationSessionContractVersion;
    std::vector<std::string> open_log_ids;  // attach order
    // One of open_log_ids or absent. The first log opened fills it when it is absent, and closing
    // the active log passes it to the first one still open.
    std::optional<std::string> active_log_id;
    std::vector<std::string> selected_log_ids;  // a subset of open_log_ids
    // A finished operation stays here until the next begin, so its successes and failures can
    // still be read; reports no longer move it.
    std::optional<ApplicationOperationState> operation;
    // The latest recoverable failure or cancellation. A new begin and an unrecoverable failure
    // clear it; a successful step leaves it.
    std::optional<ApplicationSessionDiagnostic> recoverable_diagnostic;

    static ApplicationSessionState default_state() { return ApplicationSessionState{}; }
    friend bool operator==(const ApplicationSessionState&, const ApplicationSessionState&) = default;
};

// ---- effects --------------------------------------------------------------------------------
// One record per effect kind; the host transition writes each under the same `type` tag.

struct AcquireSourceEffect {
    std::string operation_id;
    std::string item_id;
    ApplicationOperationKind operation_type = ApplicationOperationKind::open;
    friend bool operator==(const AcquireSourceEffect&, const AcquireSourceEffect&) = default;
};
// Follows source_acquired in an open or import, and is the first effect for an item of a restore.
struct ReadSourceEffect {
    std::string operation_id;
    std::string item_id;
    ApplicationOperationKind operation_type = ApplicationOperationKind::open;
    friend bool operator==(const ReadSourceEffect&, const ReadSourceEffect&) = default;
};
// One record serves four steps of the catalogue work. After stage, verify and commit the matching
// outcomes are staged, verified and committed; after rollback it is rollback_completed.
struct CatalogueTransactionEffect {
    std::string operation_id;
    std::string item_id;
    std::string action;  // "stage", "verify", "commit" or "rollback"
    friend bool operator==(const CatalogueTransactionEffect&, const CatalogueTransactionEffect&) = default;
};
// Answered by the attached outcome, whose log ids may differ from item_id; if the report gives
// none, the item id itself is taken as the log id.
struct CoreAttachEffect {
    std::string operation_id;
    std::string item_id;
    friend bool operator==(const CoreAttachEffect&, const CoreAttachEffect&) = default;
};
// The only item effect of a close. The detached outcome then removes the reported logs from the
// open and selected lists.
struct CoreDetachEffect {
    std::string operation_id;
    std::string item_id;
    friend bool operator==(const CoreDetachEffect&, const CoreDetachEffect&) = default;
};
// Emitted after each attach of a progressive operation, before the next item starts, so the page
// can show what is there already.
struct PresentBasicDisplayEffect {
    std::string operation_id;
    // All logs gathered so far in the operation, not just those of the last item.
    std::vector<std::string> log_ids;
    // Items with at least one success, counted once each. With four items where the first failed
    // and the second was just attached, completed is 1 and total is 4, so completed need not reach
    // total.
    uint64_t completed = 0;
    uint64_t total = 0;
    // True until a display has been reported as presented; if the first one fails, the next effect
    // carries true again.
    bool first_display = false;
    friend bool operator==(const PresentBasicDisplayEffect&, const PresentBasicDisplayEffect&) = default;
};
// Emitted at most once per operation, after its last item, and not for a close. A failure of this
// step still leads on to persisting.
struct InitializeAnalysisEffect {
    std::string operation_id;
    std::vector<std::string> log_ids;
    ApplicationOperationKind operation_type = ApplicationOperationKind::open;
    friend bool operator==(const InitializeAnalysisEffect&, const InitializeAnalysisEffect&) = default;
};
// Emitted even when items have failed, and also by a cancel. It names no item, since it concerns
// the whole operation.
struct PersistCatalogueEffect {
    std::string operation_id;
    friend bool operator==(const PersistCatalogueEffect&, const PersistCatalogueEffect&) = default;
};
// The last step of an operation. Its outcome gives completed and a failure gives failed; after a
// cancel the phase stays cancelled either way.
struct RefreshWorkspaceEffect {
    std::string operation_id;
    friend bool operator==(const RefreshWorkspaceEffect&, const RefreshWorkspaceEffect&) = default;
};
// Comes first in the list when a step fails, and last when an operation is cancelled.
struct UserFacingDiagnosticEffect {
    ApplicationSessionDiagnostic diagnostic;
    friend bool operator==(const UserFacingDiagnosticEffect&, const UserFacingDiagnosticEffect&) = default;
};

using ApplicationSessionEffect =
    std::variant<AcquireSourceEffect, ReadSourceEffect, CatalogueTransactionEffect, CoreAttachEffect,
                 CoreDetachEffect, PresentBasicDisplayEffect, InitializeAnalysisEffect, PersistCatalogueEffect,
                 RefreshWorkspaceEffect, UserFacingDiagnosticEffect>;
using ApplicationSessionEffects = std::vector<ApplicationSessionEffect>;

// ---- operations -----------------------------------------------------------------------------

// Each id trimmed of surrounding white space, blank ids dropped, later duplicates dropped.
std::vector<std::string> normalize_id_list(const std::vector<std::string>& ids);

// Starts an operation, replacing whatever operation the state held (also a running one).
// Messages: "application operation ID must not be empty", "application operation requires at
// least one item". Effects: the first item's start effect.
Result<ApplicationSessionEffects> begin_operation_with_progressive(ApplicationSessionState& state,
                                                                   std::string_view operation_id,
                                                                   ApplicationOperationKind operation_type,
                                                                   const std::vector<std::string>& item_ids,
                                                                   bool attach_after_commit, bool progressive_display);

// Reports the outcome of the current step. A missing, finished or other operation (or another
// item than the current one) gives no effects and no change.
Result<ApplicationSessionEffects> advance_operation(ApplicationSessionState& state, std::string_view operation_id,
                                                    const std::optional<std::string>& item_id,
                                                    ApplicationAdvanceOutcome outcome,
                                                    const std::optional<std::string>& log_id,
                                                    const std::vector<std::string>& log_ids);

// Reports a failed step: the diagnostic effect, then the step the phase leads to.
Result<ApplicationSessionEffects> fail_operation(ApplicationSessionState& state, std::string_view operation_id,
                                                 const std::optional<std::string>& item_id,
                                                 ApplicationItemFailure failure);

// Cancels the running operation with this id; anything else gives no effects.
ApplicationSessionEffects cancel_operation(ApplicationSessionState& state, std::string_view operation_id);

// The running operation with this id reaches completed; returns whether it did.
bool complete_operation(ApplicationSessionState& state, std::string_view operation_id);

// Returns whether the active log changed. Messages: "active log ID must not be empty",
// "active log must be open".
Result<bool> set_active_log(ApplicationSessionState& state, const std::optional<std::string>& log_id);

// Returns whether the selection changed. Message: "selected logs must be open".
Result<bool> set_selected_logs(ApplicationSessionState& state, const std::vector<std::string>& log_ids);

// A stored state as a JSON value: decoded, checked against the contract, its lists normalised
// and the active and selected logs kept within the open ones; the default state when it does
// not decode. The operation passes unchanged, so a stored running operation is restored in its
// phase (a later begin replaces it).
ApplicationSessionState normalize_state(const core::json::Value& value);
// The same for a state already read (its JSON value would read back as it is).
ApplicationSessionState normalize_state(ApplicationSessionState state);

// Value-tree readers (object and array form).
Result<ApplicationSessionState, core::json::Error> deserialize_application_session_state_value(core::json::Value value);
// The readers below hand back a decode error instead of a default, and they check no session
// rules; normalize_state is where a stored state is brought into order.
Result<ApplicationOperationState, core::json::Error> deserialize_application_operation_state_value(
    core::json::Value value);
Result<ApplicationSessionDiagnostic, core::json::Error> deserialize_application_session_diagnostic_value(
    core::json::Value value);
Result<ApplicationItemSuccess, core::json::Error> deserialize_application_item_success_value(core::json::Value value);
Result<ApplicationItemFailure, core::json::Error> deserialize_application_item_failure_value(core::json::Value value);

// Compact JSON text of the state, as the snapshot's `applicationSession` member holds it.
std::string application_session_json(const ApplicationSessionState& state);

namespace detail {
// Takes a reference to the flag, as omit_if in the operation contract gets it by address. True
// means that the member is left out.
constexpr bool is_false(const bool& flag) { return !flag; }
}  // namespace detail

}  // namespace tillerwise::host::application_session

// ---- contracts ------------------------------------------------------------------------------

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::application_session::ApplicationItemSuccess> {
    using R = tillerwise::host::application_session::ApplicationItemSuccess;
    static constexpr std::string_view name = "ApplicationItemSuccess";
    // Neither member has a default here, so an entry is expected to carry both.
    static constexpr auto fields = std::make_tuple(field("itemId", &R::item_id), field("logId", &R::log_id));
};

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::application_session::ApplicationItemFailure> {
    using R = tillerwise::host::application_session::ApplicationItemFailure;
    static constexpr std::string_view name = "ApplicationItemFailure";
    // Only recoverable has a default, the same false as in the struct, so a failure without it
    // counts as unrecoverable.
    static constexpr auto fields = std::make_tuple(field("itemId", &R::item_id), field("code", &R::code),
                                                   field("message", &R::message),
                                                   field("recoverable", &R::recoverable).defaulted());
};

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::application_session::ApplicationSessionDiagnostic> {
    using R = tillerwise::host::application_session::ApplicationSessionDiagnostic;
    static constexpr std::string_view name = "ApplicationSessionDiagnostic";
    // Here recoverable has no default, unlike in ApplicationItemFailure, while the two ids may be
    // absent in both directions.
    static constexpr auto fields = std::make_tuple(
        field("code", &R::code), field("message", &R::message), field("recoverable", &R::recoverable),
        field("operationId", &R::operation_id).defaulted().omit_when_absent(),
        field("itemId", &R::item_id).defaulted().omit_when_absent());
};
// Pairs with the TW_JSON_CODECS line for the same record and direction in application_session.cpp;
// the two should change together.
TW_JSON_CODECS_EXTERN(tillerwise::host::application_session::ApplicationSessionDiagnostic, write_text);

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::application_session::ApplicationOperationState> {
    using R = tillerwise::host::application_session::ApplicationOperationState;
    static constexpr std::string_view name = "ApplicationOperationState";
    // The defaults repeat the struct's initial values, so a flag left out reads back unchanged: a
    // false progressiveDisplay is omitted in writing and false again in reading. attachAfterCommit
    // is the one that defaults to true and has no omit rule.
    static constexpr auto fields = std::make_tuple(
        field("operationId", &R::operation_id), field("operationType", &R::operation_type),
        field("phase", &R::phase), field("itemIds", &R::item_ids),
        field("attachAfterCommit", &R::attach_after_commit).defaulted(true),
        field("progressiveDisplay", &R::progressive_display)
            .defaulted()
            .omit_if(&tillerwise::host::application_session::detail::is_false),
        field("basicDisplayReady", &R::basic_display_ready)
            .defaulted()
            .omit_if(&tillerwise::host::application_session::detail::is_false),
        field("currentItemId", &R::current_item_id).defaulted().omit_when_absent(),
        field("successfulItems", &R::successful_items).defaulted(), field("failures", &R::failures).defaulted());
};

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::application_session::ApplicationSessionState> {
    using R = tillerwise::host::application_session::ApplicationSessionState;
    static constexpr std::string_view name = "ApplicationSessionState";
    // Only the contract name and version lack a default, so a state holding just these two reads
    // as a session with no logs and no operation. The optional members are left out when absent,
    // while the lists have no omit rule.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &R::contract_name), field("contractVersion", &R::contract_version),
        field("openLogIds", &R::open_log_ids).defaulted(),
        field("activeLogId", &R::active_log_id).defaulted().omit_when_absent(),
        field("selectedLogIds", &R::selected_log_ids).defaulted(),
        field("operation", &R::operation).defaulted().omit_when_absent(),
        field("recoverableDiagnostic", &R::recoverable_diagnostic).defaulted().omit_when_absent());
};
// Only the text reader is declared for the state here, just as the diagnostic above has only its
// writer.
TW_JSON_CODECS_EXTERN(tillerwise::host::application_session::ApplicationSessionState, read_text);

// Effect records: members in their written order.
template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::application_session::AcquireSourceEffect> {
    using R = tillerwise::host::application_session::AcquireSourceEffect;
    static constexpr std::string_view name = "AcquireSourceEffect";
    // Carries the kind, because an open and an import share this step and the page can tell them
    // apart only by this member.
    static constexpr auto fields = std::make_tuple(field("operationId", &R::operation_id),
                                                   field("itemId", &R::item_id),
                                                   field("operationType", &R::operation_type));
};
template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::application_session::ReadSourceEffect> {
    using R = tillerwise::host::application_session::ReadSourceEffect;
    static constexpr std::string_view name = "ReadSourceEffect";
    static constexpr auto fields = std::make_tuple(field("operationId", &R::operation_id),
                                                   field("itemId", &R::item_id),
                                                   field("operationType", &R::operation_type));
};
template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::application_session::CatalogueTransactionEffect> {
    using R = tillerwise::host::application_session::CatalogueTransactionEffect;
    static constexpr std::string_view name = "CatalogueTransactionEffect";
    // The action goes out as plain text, so the four words used in application_session.cpp are
    // part of the JSON form.
    static constexpr auto fields = std::make_tuple(field("operationId", &R::operation_id),
                                                   field("itemId", &R::item_id), field("action", &R::action));
};
template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::application_session::CoreAttachEffect> {
    using R = tillerwise::host::application_session::CoreAttachEffect;
    static constexpr std::string_view name = "CoreAttachEffect";
    static constexpr auto fields = std::make_tuple(field("operationId", &R::operation_id),
                                                   field("itemId", &R::item_id));
};
template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::application_session::CoreDetachEffect> {
    using R = tillerwise::host::application_session::CoreDetachEffect;
    static constexpr std::string_view name = "CoreDetachEffect";
    static constexpr auto fields = std::make_tuple(field("operationId", &R::operation_id),
                                                   field("itemId", &R::item_id));
};
template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::application_session::PresentBasicDisplayEffect> {
    using R = tillerwise::host::application_session::PresentBasicDisplayEffect;
    static constexpr std::string_view name = "PresentBasicDisplayEffect";
    // logIds and completed can differ in size, as one counts logs and the other items.
    static constexpr auto fields = std::make_tuple(field("operationId", &R::operation_id),
                                                   field("logIds", &R::log_ids), field("completed", &R::completed),
                                                   field("total", &R::total),
                                                   field("firstDisplay", &R::first_display));
};
template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::application_session::InitializeAnalysisEffect> {
    using R = tillerwise::host::application_session::InitializeAnalysisEffect;
    static constexpr std::string_view name = "InitializeAnalysisEffect";
    // operationType can be open, import or restore here, since a close does not reach the
    // analysis.
    static constexpr auto fields = std::make_tuple(field("operationId", &R::operation_id),
                                                   field("logIds", &R::log_ids),
                                                   field("operationType", &R::operation_type));
};
template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::application_session::PersistCatalogueEffect> {
    using R = tillerwise::host::application_session::PersistCatalogueEffect;
    static constexpr std::string_view name = "PersistCatalogueEffect";
    static constexpr auto fields = std::make_tuple(field("operationId", &R::operation_id));
};
template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::application_session::RefreshWorkspaceEffect> {
    using R = tillerwise::host::application_session::RefreshWorkspaceEffect;
    static constexpr std::string_view name = "RefreshWorkspaceEffect";
    static constexpr auto fields = std::make_tuple(field("operationId", &R::operation_id));
};
template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::application_session::UserFacingDiagnosticEffect> {
    using R = tillerwise::host::application_session::UserFacingDiagnosticEffect;
    static constexpr std::string_view name = "UserFacingDiagnosticEffect";
    // The diagnostic is nested as an object under its own key rather than spread over the effect.
    static constexpr auto fields = std::make_tuple(field("diagnostic", &R::diagnostic));
};

template <>
struct tillerwise::core::json::TaggedContract<tillerwise::host::application_session::ApplicationSessionEffect> {
    static constexpr std::string_view name = "ApplicationSessionEffect";
    // The tags stand in the order of the variant's alternatives, since position is what links
    // them: CatalogueTransactionEffect is third there and "catalogue-transaction" is third here.
    // Swapping two alternatives without their tags would send effects out under the wrong name.
    static constexpr std::string_view names[] = {
        "acquire-source",      "read-source",       "catalogue-transaction", "core-attach",
        "core-detach",         "present-basic-display", "initialize-analysis", "persist-catalogue",
        "refresh-workspace",   "user-facing-diagnostic",
    };
};
