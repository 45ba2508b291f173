#pragma once
// Open preflight: before an explicit opening, asks once when logs to be opened cover time
// ranges disjoint from those already open (close the existing ones, keep both, or cancel),
// then follows the opening to its end: which logs to detach on completion or rollback, and
// which detaches were planned. Process-local: never part of the snapshot.

#include "application_session/application_session.hpp"
#include "base/result.hpp"
#include "json/contract.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "model/reads/projection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::host::open_preflight {

using core::Result;
using core::Status;

inline constexpr std::string_view kOpenPreflightContractName = "TillerwiseOpenPreflight";
inline constexpr uint32_t kOpenPreflightContractVersion = 1;

using core::model::LogCoverage;

struct OpenLogEvidence {
    std::string log_id;
    std::string title;
    std::optional<LogCoverage> coverage;  // unknown when absent
    friend bool operator==(const OpenLogEvidence&, const OpenLogEvidence&) = default;
};

struct OpenMismatch {
    OpenLogEvidence incoming;
    OpenLogEvidence existing;
    friend bool operator==(const OpenMismatch&, const OpenMismatch&) = default;
};

struct OpenPreflightChoice {
    std::string id;
    std::string label;
    std::string role;
    friend bool operator==(const OpenPreflightChoice&, const OpenPreflightChoice&) = default;
};

struct OpenPreflightDetail {
    std::string incoming_log_id;
    std::string incoming_title;
    double incoming_start_ts = 0;
    double incoming_end_ts = 0;
    std::string existing_log_id;
    std::string existing_title;
    double existing_start_ts = 0;
    double existing_end_ts = 0;
    friend bool operator==(const OpenPreflightDetail&, const OpenPreflightDetail&) = default;
};

struct OpenPreflightContinuation {
    std::string command_type;
    std::string operation_id;
    uint64_t revision = 0;
    bool requires_fresh_existing_evidence = false;
    bool verify_incoming_before_detach = false;
    bool rollback_incoming_on_failure = false;
    friend bool operator==(const OpenPreflightContinuation&, const OpenPreflightContinuation&) = default;
};

struct OpenPreflightPresentation {
    std::string title_code;
    std::string title;
    std::string message_code;
    std::string message;
    uint64_t mismatched_existing_count = 0;
    uint64_t existing_count = 0;
    std::vector<OpenPreflightChoice> choices;
    std::string cancel_choice_id;
    std::vector<OpenPreflightDetail> details;
    OpenPreflightContinuation continuation;
    friend bool operator==(const OpenPreflightPresentation&, const OpenPreflightPresentation&) = default;
};

struct OpenPreflightPlan {
    std::string contract_name{kOpenPreflightContractName};
    uint32_t contract_version = kOpenPreflightContractVersion;
    std::string operation_id;
    uint64_t revision = 0;
    std::string phase;  // "confirmation", "ready", "cancelled", "completed" or "rollback"
    std::vector<std::string> incoming_log_ids;
    std::vector<OpenMismatch> mismatches;
    std::vector<std::string> detach_log_ids;
    std::optional<OpenPreflightPresentation> presentation;  // written as null when absent
    friend bool operator==(const OpenPreflightPlan&, const OpenPreflightPlan&) = default;
};

struct PendingOpenPreflight {
    std::string operation_id;  // as received
    std::vector<OpenLogEvidence> incoming;
    std::vector<OpenLogEvidence> existing;
    uint64_t revision = 0;
    bool replace_existing = false;
    bool confirmed = false;
    bool verify_incoming_evidence = false;
};

// Ids trimmed, blank and repeated ids dropped (first wins), coverage kept only when both
// bounds are finite and start <= end.
std::vector<OpenLogEvidence> normalize_evidence(const std::vector<OpenLogEvidence>& evidence);

// The embedded presentation document "TillerwiseOpenPreflight", parsed once.
const core::json::Value& presentation_document();
// Its choices, read through the OpenPreflightChoice reader.
Result<std::vector<OpenPreflightChoice>, std::string> presentation_choices();
Result<OpenPreflightChoice, core::json::Error> deserialize_open_preflight_choice_value(core::json::Value value);

class OpenPreflight {
public:
    // Error: "opening operation ID is required".
    Result<OpenPreflightPlan> begin_with_verification(std::string_view operation_id,
                                                      const std::vector<OpenLogEvidence>& incoming,
                                                      const std::vector<OpenLogEvidence>& existing,
                                                      bool verify_incoming_evidence);
    // No plan for a stale call. Error: "invalid opening choice".
    Result<std::optional<OpenPreflightPlan>> resolve(std::string_view operation_id, uint64_t revision,
                                                     std::string_view choice,
                                                     const std::vector<OpenLogEvidence>& existing);
    std::optional<OpenPreflightPlan> finish_with_evidence(std::string_view operation_id,
                                                          const std::vector<std::string>& successful_log_ids,
                                                          const std::vector<std::string>& current_log_ids, bool failed,
                                                          const std::optional<std::vector<OpenLogEvidence>>& current_evidence);
    std::optional<OpenPreflightPlan> abort(std::string_view operation_id,
                                           const std::vector<std::string>& current_log_ids);
    // The accepted detached ids. Error: "unplanned opening detach".
    Result<std::vector<std::string>> settle(std::string_view operation_id,
                                            const std::vector<std::string>& detached_log_ids);

    const std::optional<PendingOpenPreflight>& pending() const { return pending_; }
    const std::optional<OpenPreflightPlan>& settlement() const { return settlement_; }
    uint64_t revision_counter() const { return revision_counter_; }

private:
    std::optional<PendingOpenPreflight> pending_;
    std::optional<OpenPreflightPlan> settlement_;
    uint64_t revision_counter_ = 0;
};

// The session's open logs become the ids of `existing` (normalised); the selection and the
// active log are kept within them. Returns whether the session state changed (the caller then
// persists the snapshot).
bool take_open_logs_from_evidence(application_session::ApplicationSessionState& state,
                                  const std::vector<OpenLogEvidence>& existing);

// Removes settled (detached) logs from the open and selected logs, moves the active log, and
// drops their successes from a running operation (clearing its basic-display flag when none is
// left). Returns whether the session state changed.
bool remove_settled_logs(application_session::ApplicationSessionState& state,
                         const std::vector<std::string>& detached_log_ids);

// Compact JSON text of a plan.
std::string open_preflight_plan_json(const OpenPreflightPlan& plan);

}  // namespace tillerwise::host::open_preflight

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::open_preflight::OpenLogEvidence> {
    using R = tillerwise::host::open_preflight::OpenLogEvidence;
    static constexpr std::string_view name = "OpenLogEvidence";
    static constexpr auto fields = std::make_tuple(field("logId", &R::log_id), field("title", &R::title).defaulted(),
                                                   field("coverage", &R::coverage).defaulted());
};

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::open_preflight::OpenMismatch> {
    using R = tillerwise::host::open_preflight::OpenMismatch;
    static constexpr std::string_view name = "OpenMismatch";
    static constexpr auto fields = std::make_tuple(field("incoming", &R::incoming), field("existing", &R::existing));
};

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::open_preflight::OpenPreflightChoice> {
    using R = tillerwise::host::open_preflight::OpenPreflightChoice;
    static constexpr std::string_view name = "OpenPreflightChoice";
    static constexpr auto fields =
        std::make_tuple(field("id", &R::id), field("label", &R::label), field("role", &R::role));
};

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::open_preflight::OpenPreflightDetail> {
    using R = tillerwise::host::open_preflight::OpenPreflightDetail;
    static constexpr std::string_view name = "OpenPreflightDetail";
    static constexpr auto fields = std::make_tuple(
        field("incomingLogId", &R::incoming_log_id), field("incomingTitle", &R::incoming_title),
        field("incomingStartTs", &R::incoming_start_ts), field("incomingEndTs", &R::incoming_end_ts),
        field("existingLogId", &R::existing_log_id), field("existingTitle", &R::existing_title),
        field("existingStartTs", &R::existing_start_ts), field("existingEndTs", &R::existing_end_ts));
};

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::open_preflight::OpenPreflightContinuation> {
    using R = tillerwise::host::open_preflight::OpenPreflightContinuation;
    static constexpr std::string_view name = "OpenPreflightContinuation";
    static constexpr auto fields = std::make_tuple(
        field("commandType", &R::command_type), field("operationId", &R::operation_id),
        field("revision", &R::revision), field("requiresFreshExistingEvidence", &R::requires_fresh_existing_evidence),
        field("verifyIncomingBeforeDetach", &R::verify_incoming_before_detach),
        field("rollbackIncomingOnFailure", &R::rollback_incoming_on_failure));
};

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::open_preflight::OpenPreflightPresentation> {
    using R = tillerwise::host::open_preflight::OpenPreflightPresentation;
    static constexpr std::string_view name = "OpenPreflightPresentation";
    static constexpr auto fields = std::make_tuple(
        field("titleCode", &R::title_code), field("title", &R::title), field("messageCode", &R::message_code),
        field("message", &R::message), field("mismatchedExistingCount", &R::mismatched_existing_count),
        field("existingCount", &R::existing_count), field("choices", &R::choices),
        field("cancelChoiceId", &R::cancel_choice_id), field("details", &R::details),
        field("continuation", &R::continuation));
};

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::open_preflight::OpenPreflightPlan> {
    using R = tillerwise::host::open_preflight::OpenPreflightPlan;
    static constexpr std::string_view name = "OpenPreflightPlan";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &R::contract_name), field("contractVersion", &R::contract_version),
        field("operationId", &R::operation_id), field("revision", &R::revision), field("phase", &R::phase),
        field("incomingLogIds", &R::incoming_log_ids), field("mismatches", &R::mismatches),
        field("detachLogIds", &R::detach_log_ids), field("presentation", &R::presentation));
};
