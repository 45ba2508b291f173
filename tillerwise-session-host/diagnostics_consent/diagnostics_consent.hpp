/*
 * Declares the stored state, the command and the answering transition, and maps each to its JSON
 * keys. A caller hands in the state text and a command text and gets a transition that contains
 * the complete next state. The default member values matter: they are what "init" returns, and the
 * contract name and version are compared with the same constants when a state is read back. A new
 * member therefore needs both a default here and an entry in the matching field table.
 */
#pragma once
// Diagnostics consent: every change of, and every question about, the user's decision to send
// error reports and usage summaries. A pure function over JSON texts; the page keeps the state.

#include "base/result.hpp"
#include "json/contract.hpp"
#include "json/record.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::host::diagnostics_consent {

using core::Result;
using core::Status;

inline constexpr std::string_view kDiagnosticsConsentContractName = "TillerwiseDiagnosticsConsent";
inline constexpr std::string_view kDiagnosticsConsentTransitionContractName = "TillerwiseDiagnosticsConsentTransition";
// Shared by state and transition. Raising it changes both, and makes the reader refuse each state
// stored under the former number.
inline constexpr uint32_t kDiagnosticsConsentContractVersion = 1;
// Applies to the state text and the command text separately, not to their sum.
inline constexpr std::size_t kMaxConsentJsonBytes = 16384;

// A value-initialised state is the default: nothing consented, invitation not seen, revision 0.
struct DiagnosticsConsentState {
    std::string contract_name{kDiagnosticsConsentContractName};
    uint32_t contract_version = kDiagnosticsConsentContractVersion;
    bool error_reports = false;
    bool usage_summaries = false;
    bool invitation_seen = false;
    // Goes up by one for each command that changes something, however many flags it changes.
    uint64_t revision = 0;
    friend bool operator==(const DiagnosticsConsentState&, const DiagnosticsConsentState&) = default;
};

// Members that not every command needs are optional, so that a missing choice can be told from an
// explicit false. The command function checks which ones its branch requires.
struct DiagnosticsConsentCommand {
    std::string command;  // "init", "validate", "authorize", "setChoices", "markInvitationSeen"
    std::optional<bool> error_reports;
    std::optional<bool> usage_summaries;
    std::optional<std::string> category;
    // The state revision the asker last saw; "authorize" demands an exact match, so a higher
    // number fails as well.
    std::optional<uint64_t> expected_revision;
    friend bool operator==(const DiagnosticsConsentCommand&, const DiagnosticsConsentCommand&) = default;
};

// The state is filled in even when nothing changed, so the caller can store it without looking at
// the flag.
struct DiagnosticsConsentTransition {
    std::string contract_name{kDiagnosticsConsentTransitionContractName};
    uint32_t contract_version = kDiagnosticsConsentContractVersion;
    DiagnosticsConsentState state;
    // True exactly when the revision was raised by this command.
    bool changed = false;
    std::optional<bool> authorized;  // only in the answer to "authorize"
    // Filled by "setChoices" alone, with "errorReports" ahead of "usageSummaries" when both are
    // withdrawn.
    std::vector<std::string> categories_to_purge;
    friend bool operator==(const DiagnosticsConsentTransition&, const DiagnosticsConsentTransition&) = default;
};

// Reads and checks a stored state text (none: "Diagnostics consent command requires state.").
Result<DiagnosticsConsentState> read_consent_state(const std::optional<std::string_view>& state_json);
// Applies no size limit and checks nothing, unlike the reader.
std::string write_consent_transition(const DiagnosticsConsentTransition& transition);

// The transition as compact JSON text, or one English message.
Result<std::string> diagnostics_consent_command_json(const std::optional<std::string_view>& state_json,
                                                     std::string_view command_json);

}  // namespace tillerwise::host::diagnostics_consent

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::diagnostics_consent::DiagnosticsConsentState> {
    using R = tillerwise::host::diagnostics_consent::DiagnosticsConsentState;
    static constexpr std::string_view name = "DiagnosticsConsentState";
    static constexpr unsigned options = kRefuseUnknownKeys;
    static constexpr auto fields = std::make_tuple(
        field("contractName", &R::contract_name), field("contractVersion", &R::contract_version),
        field("errorReports", &R::error_reports), field("usageSummaries", &R::usage_summaries),
        field("invitationSeen", &R::invitation_seen), field("revision", &R::revision));
};

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::diagnostics_consent::DiagnosticsConsentCommand> {
    using R = tillerwise::host::diagnostics_consent::DiagnosticsConsentCommand;
    static constexpr std::string_view name = "DiagnosticsConsentCommand";
    static constexpr unsigned options = kRefuseUnknownKeys;
    // The optional members are marked as defaulted, so their absence passes decoding and is
    // reported later with a message that names the member.
    static constexpr auto fields = std::make_tuple(
        field("command", &R::command), field("errorReports", &R::error_reports).defaulted(),
        field("usageSummaries", &R::usage_summaries).defaulted(), field("category", &R::category).defaulted(),
        field("expectedRevision", &R::expected_revision).defaulted());
};
// Must name the same record and codec as the TW_JSON_CODECS line at the end of
// diagnostics_consent.cpp.
TW_JSON_CODECS_EXTERN(tillerwise::host::diagnostics_consent::DiagnosticsConsentCommand, read_text);

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::diagnostics_consent::DiagnosticsConsentTransition> {
    using R = tillerwise::host::diagnostics_consent::DiagnosticsConsentTransition;
    // Only "authorized" is left out when it has no value, so a reader can tell "not asked" from a
    // refusal.
    static constexpr std::string_view name = "DiagnosticsConsentTransition";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &R::contract_name), field("contractVersion", &R::contract_version),
        field("state", &R::state), field("changed", &R::changed),
        field("authorized", &R::authorized).defaulted().omit_when_absent(),
        field("categoriesToPurge", &R::categories_to_purge));
};
