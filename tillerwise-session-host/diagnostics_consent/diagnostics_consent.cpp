/*
 * Runs one consent command against a stored state and answers with a transition in JSON text. The
 * command is size-checked and decoded first, then its name picks a branch; each branch except
 * "init" reads the state through the same checked reader. Nothing is kept between calls, so the
 * caller must store the returned state and pass it in again. The revision moves only on a real
 * change, which lets a later "authorize" detect that its caller holds an outdated one.
 */
#include "diagnostics_consent/diagnostics_consent.hpp"

#include <limits>

namespace tillerwise::host::diagnostics_consent {

namespace {

constexpr std::string_view kSizeMessage = "Diagnostics consent JSON exceeds maximum size.";
constexpr std::string_view kExhaustedMessage = "Diagnostics consent revision is exhausted.";
constexpr uint64_t kMaxRevision = std::numeric_limits<uint64_t>::max();

Result<std::string> answer(DiagnosticsConsentTransition transition) { return write_consent_transition(transition); }

}  // namespace

Result<DiagnosticsConsentState> read_consent_state(const std::optional<std::string_view>& state_json) {
    if (!state_json) return core::err("Diagnostics consent command requires state.");
    // Counted in bytes and tested before parsing; exactly 16384 still passes.
    if (state_json->size() > kMaxConsentJsonBytes) return core::err(std::string(kSizeMessage));
    auto state = core::json::decode_text<DiagnosticsConsentState>(*state_json);
    // A text that does not decode, a wrong contract name and a wrong version all share one
    // message.
    if (!state || state->contract_name != kDiagnosticsConsentContractName ||
        state->contract_version != kDiagnosticsConsentContractVersion) {
        return core::err("Diagnostics consent state schema is invalid.");
    }
    return std::move(state).value();
}

std::string write_consent_transition(const DiagnosticsConsentTransition& transition) {
    return core::json::encode_text(transition);
}

Result<std::string> diagnostics_consent_command_json(const std::optional<std::string_view>& state_json,
                                                     std::string_view command_json) {
    if (command_json.size() > kMaxConsentJsonBytes) return core::err(std::string(kSizeMessage));
    auto decoded = core::json::decode_text<DiagnosticsConsentCommand>(command_json);
    if (!decoded) return core::err("Diagnostics consent command schema is invalid.");
    const DiagnosticsConsentCommand& command = *decoded;

    DiagnosticsConsentTransition transition;
    // Answers with the default state and ignores any state passed in, even a malformed one.
    if (command.command == "init") return answer(transition);

    if (command.command == "validate" || command.command == "authorize") {
        auto state = read_consent_state(state_json);
        if (!state) return core::err(std::move(state).error());
        transition.state = std::move(state).value();
        if (command.command == "authorize") {
            // Tested after the state was read, so a bad state is reported ahead of a missing
            // revision.
            if (!command.expected_revision) return core::err("Diagnostics consent authorize requires expectedRevision.");
            const DiagnosticsConsentState& s = transition.state;
            const bool consented = (command.category == "usageSummaries" && s.usage_summaries) ||
                                   (command.category == "errorReports" && s.error_reports);
            // An outdated revision is not an error: with state revision 5 and expectedRevision 4
            // the answer is authorized false. An unknown or absent category also gives false.
            transition.authorized = consented && *command.expected_revision == s.revision;
        }
        return answer(std::move(transition));
    }

    if (command.command == "setChoices") {
        // Both choices must be given, even if only one changes; their absence is reported before
        // any fault in the state.
        if (!command.error_reports) return core::err("Diagnostics consent setChoices requires errorReports.");
        if (!command.usage_summaries) return core::err("Diagnostics consent setChoices requires usageSummaries.");
        auto state = read_consent_state(state_json);
        if (!state) return core::err(std::move(state).error());
        DiagnosticsConsentState& s = *state;
        // Only a step from true to false asks for a purge. The old values are needed here, so this
        // must run before the assignments below.
        if (s.error_reports && !*command.error_reports) transition.categories_to_purge.emplace_back("errorReports");
        if (s.usage_summaries && !*command.usage_summaries) transition.categories_to_purge.emplace_back("usageSummaries");
        if (s.error_reports != *command.error_reports || s.usage_summaries != *command.usage_summaries) {
            // Refused before any field is written, because a wrap to 0 would make old revisions
            // valid again. A command that changes nothing still succeeds at the maximum.
            if (s.revision == kMaxRevision) return core::err(std::string(kExhaustedMessage));
            s.error_reports = *command.error_reports;
            s.usage_summaries = *command.usage_summaries;
            ++s.revision;
            transition.changed = true;
        }
        transition.state = std::move(s);
        return answer(std::move(transition));
    }

    if (command.command == "markInvitationSeen") {
        auto state = read_consent_state(state_json);
        if (!state) return core::err(std::move(state).error());
        DiagnosticsConsentState& s = *state;
        // Repeating the command leaves the revision alone and answers with changed false; nothing
        // here sets the flag back.
        if (!s.invitation_seen) {
            if (s.revision == kMaxRevision) return core::err(std::string(kExhaustedMessage));
            s.invitation_seen = true;
            ++s.revision;
            transition.changed = true;
        }
        transition.state = std::move(s);
        return answer(std::move(transition));
    }

    return core::err("Diagnostics consent command is invalid.");
}

}  // namespace tillerwise::host::diagnostics_consent

// The compiled codecs of the records of diagnostics_consent.hpp.
TW_JSON_CODECS(tillerwise::host::diagnostics_consent::DiagnosticsConsentCommand, read_text);
