// Diagnostics consent: the five commands over JSON texts, their failures and the revision rule.

#include "diagnostics_consent/diagnostics_consent.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host::diagnostics_consent {
namespace {

// Spells a consent state exactly as the command writes it, and serves both as input and inside
// expected answers. Answers are compared as text, so member order and spacing matter. The revision
// is passed as text and inserted without quotes.
std::string state_text(bool errors, bool usage, bool seen, const std::string& revision) {
    return std::string(R"({"contractName":"TillerwiseDiagnosticsConsent","contractVersion":1,"errorReports":)") +
           (errors ? "true" : "false") + R"(,"usageSummaries":)" + (usage ? "true" : "false") +
           R"(,"invitationSeen":)" + (seen ? "true" : "false") + R"(,"revision":)" + revision + "}";
}

// Spells a successful answer. The extra text is inserted as it stands between "changed" and
// "categoriesToPurge", so it must bring its own leading comma, as in ,"authorized":true. The purge
// text is the inside of the array, with its names already quoted.
std::string transition(const std::string& state, bool changed, const std::string& extra = "",
                       const std::string& purge = "") {
    return R"({"contractName":"TillerwiseDiagnosticsConsentTransition","contractVersion":1,"state":)" + state +
           R"(,"changed":)" + (changed ? "true" : "false") + extra + R"(,"categoriesToPurge":[)" + purge + "]}";
}

// This is 2^64 - 1, the largest value an unsigned 64-bit revision can hold.
const std::string kMax = "18446744073709551615";

// A command that alters the state answers with changed true and a revision one higher; one that
// leaves it alike keeps both the state and its revision. Authorize never alters the state. It
// answers true when the category is granted and the expected revision equals the stored one: at
// revision 5, expecting 5 gives true and expecting 4 gives false. A missing category also gives
// false, but a missing expectedRevision is an error.
TEST(DiagnosticsConsentTest, Commands) {
    // This is the state that init answers with: nothing granted, invitation unseen, revision 0.
    // Several cases reuse it as their starting state.
    const std::string fresh = state_text(false, false, false, "0");
    // An absent state is std::nullopt, which differs from an empty text. The answer field holds
    // either the whole transition or the whole error message, because the loop below compares
    // whichever of the two comes back.
    struct Case {
        const char* name;
        std::optional<std::string> state;
        std::string command;
        std::string answer;  // a transition, or the message
    };
    // The order of checks shows in the messages. Init succeeds with 20000 bytes of broken JSON as
    // its state, so neither size nor syntax is looked at there. SetChoices without choices or
    // state complains of errorReports, not of the state. At the largest revision, repeating the
    // same choices succeeds since no increment is needed, while a real change is refused rather
    // than wrapping to 0. Turning both grants off at revision 2 gives revision 3 and lists both
    // categories to purge; granting one lists none.
    const std::vector<Case> cases = {
        {"init ignores any state", std::string(20000, '{'), R"({"command":"init"})", transition(fresh, false)},
        {"validate", state_text(true, false, true, "4"), R"({"command":"validate","category":null})",
         transition(state_text(true, false, true, "4"), false)},
        {"purge both", state_text(true, true, false, "2"),
         R"({"command":"setChoices","errorReports":false,"usageSummaries":false})",
         transition(state_text(false, false, false, "3"), true, "", R"("errorReports","usageSummaries")")},
        {"grant only", fresh, R"({"command":"setChoices","errorReports":true,"usageSummaries":false})",
         transition(state_text(true, false, false, "1"), true)},
        {"same choices at the largest revision", state_text(true, false, false, kMax),
         R"({"command":"setChoices","errorReports":true,"usageSummaries":false})",
         transition(state_text(true, false, false, kMax), false)},
        {"change at the largest revision", state_text(true, false, false, kMax),
         R"({"command":"setChoices","errorReports":false,"usageSummaries":false})",
         "Diagnostics consent revision is exhausted."},
        {"setChoices checks its choices before the state", std::nullopt, R"({"command":"setChoices"})",
         "Diagnostics consent setChoices requires errorReports."},
        {"setChoices without usage", fresh, R"({"command":"setChoices","errorReports":true})",
         "Diagnostics consent setChoices requires usageSummaries."},
        {"invitation seen", fresh, R"({"command":"markInvitationSeen"})",
         transition(state_text(false, false, true, "1"), true)},
        {"invitation seen again", state_text(false, false, true, "1"), R"({"command":"markInvitationSeen"})",
         transition(state_text(false, false, true, "1"), false)},
        {"authorized", state_text(false, true, false, "5"),
         R"({"command":"authorize","category":"usageSummaries","expectedRevision":5})",
         transition(state_text(false, true, false, "5"), false, R"(,"authorized":true)")},
        {"older revision", state_text(false, true, false, "5"),
         R"({"command":"authorize","category":"usageSummaries","expectedRevision":4})",
         transition(state_text(false, true, false, "5"), false, R"(,"authorized":false)")},
        {"no category", state_text(true, true, false, "5"), R"({"command":"authorize","expectedRevision":5})",
         transition(state_text(true, true, false, "5"), false, R"(,"authorized":false)")},
        {"authorize without revision", fresh, R"({"command":"authorize","category":"errorReports"})",
         "Diagnostics consent authorize requires expectedRevision."},
        {"no state", std::nullopt, R"({"command":"validate"})", "Diagnostics consent command requires state."},
        {"unknown command", fresh, R"({"command":"Init"})", "Diagnostics consent command is invalid."},
        {"extra command key", fresh, R"({"command":"validate","extra":1})",
         "Diagnostics consent command schema is invalid."},
        {"repeated command key", fresh, R"({"command":"validate","command":"init"})",
         "Diagnostics consent command schema is invalid."},
        {"negative revision", fresh, R"({"command":"authorize","expectedRevision":-1})",
         "Diagnostics consent command schema is invalid."},
        {"trailing text", fresh, R"({"command":"init"} x)", "Diagnostics consent command schema is invalid."},
        {"extra state key", fresh.substr(0, fresh.size() - 1) + R"(,"x":1})", R"({"command":"validate"})",
         "Diagnostics consent state schema is invalid."},
        {"missing state key", R"({"contractName":"TillerwiseDiagnosticsConsent","contractVersion":1})",
         R"({"command":"validate"})", "Diagnostics consent state schema is invalid."},
        {"state version 2",
         R"({"contractName":"TillerwiseDiagnosticsConsent","contractVersion":2,"errorReports":false,)"
         R"("usageSummaries":false,"invitationSeen":false,"revision":0})",
         R"({"command":"validate"})", "Diagnostics consent state schema is invalid."},
        {"oversized state", std::string(16385, ' '), R"({"command":"validate"})",
         "Diagnostics consent JSON exceeds maximum size."},
    };
    for (const auto& c : cases) {
        // The optional view starts empty, so a case without a state passes none at all. Otherwise
        // it points into the case's own string, which outlives the call.
        std::optional<std::string_view> state;
        if (c.state) state = *c.state;
        auto answer = diagnostics_consent_command_json(state, c.command);
        // Success and failure are reduced to one text, so an unexpected error shows its message in
        // the failure output.
        EXPECT_EQ(answer ? *answer : answer.error(), c.answer) << c.name;
    }
}

// The limit includes the boundary and counts whitespace. The 18-byte command is padded with spaces
// to exactly kMaxConsentJsonBytes and accepted; one more space is refused, although the JSON
// itself is unchanged.
TEST(DiagnosticsConsentTest, CommandSizeLimit) {
    const std::string command = R"({"command":"init"})";
    const std::string at_limit = command + std::string(kMaxConsentJsonBytes - command.size(), ' ');
    EXPECT_TRUE(diagnostics_consent_command_json(std::nullopt, at_limit));
    auto over = diagnostics_consent_command_json(std::nullopt, at_limit + " ");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Diagnostics consent JSON exceeds maximum size.");
}

// Reads the command record directly, below the command function. Here the reader names the unknown
// key and the accepted ones, whereas the command function answers such a text with its general
// schema message.
TEST(DiagnosticsConsentTest, CommandRecordRefusesUnknownKeys) {
    auto command = core::json::decode_text<DiagnosticsConsentCommand>(R"({"command":"validate","extra":1})");
    ASSERT_FALSE(command);
    EXPECT_NE(command.error().message.find("unknown field `extra`, expected one of `command`, `errorReports`, "
                                           "`usageSummaries`, `category`, `expectedRevision`"),
              std::string::npos)
        << command.error().message;
    // An explicit null for an optional member reads like an absent one, so the record equals one
    // holding just the command name.
    auto bare = core::json::decode_text<DiagnosticsConsentCommand>(R"({"command":"validate","expectedRevision":null})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, (DiagnosticsConsentCommand{"validate", {}, {}, {}, {}}));
}

}  // namespace
}  // namespace tillerwise::host::diagnostics_consent
