// Open preflight: mismatch detection, the confirmation, revisions, the finish, abort and
// settle of an opening, and the session's open logs that the arms change.

#include "open_preflight/open_preflight.hpp"

#include "json/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tillerwise::host::open_preflight {
namespace {

namespace json = core::json;
using Ids = std::vector<std::string>;

constexpr double kHour = 3600000.0;

OpenLogEvidence log(std::string id, double from_h, double to_h, std::string title = "") {
    return {std::move(id), std::move(title), LogCoverage{from_h * kHour, to_h * kHour}};
}
OpenLogEvidence unknown(std::string id) { return {std::move(id), "", std::nullopt}; }

TEST(OpenPreflightTest, MismatchesUseKnownCoverageWithInclusiveEnds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<OpenLogEvidence> incoming;
        std::string phase;
        size_t mismatches;
    };
    const std::vector<Case> cases = {
        {"touching ends", {log("in", 10, 11)}, "ready", 0},
        {"disjoint", {log("in", 13, 14)}, "confirmation", 1},
        {"unknown", {unknown("in")}, "ready", 0},
        {"start after end", {log("in", 14, 13)}, "ready", 0},
        {"not finite", {{"in", "", LogCoverage{nan, 1}}}, "ready", 0},
    };
    for (const auto& c : cases) {
        OpenPreflight preflight;
        auto plan = preflight.begin_with_verification("op", c.incoming, {log("ex", 11, 12)}, false);
        ASSERT_TRUE(plan) << c.name;
        EXPECT_EQ(plan->phase, c.phase) << c.name;
        EXPECT_EQ(plan->mismatches.size(), c.mismatches) << c.name;
        EXPECT_EQ(plan->presentation.has_value(), c.phase == "confirmation") << c.name;
        EXPECT_EQ(preflight.pending()->confirmed, c.phase == "ready") << c.name;
    }
    OpenPreflight preflight;
    EXPECT_EQ(preflight.begin_with_verification("  ", {}, {}, false).error(), "opening operation ID is required");
    EXPECT_EQ(preflight.revision_counter(), 0u);
}

TEST(OpenPreflightTest, ConfirmationPlanIsWrittenInFull) {
    OpenPreflight preflight;
    auto plan = preflight.begin_with_verification(
        "op", {log("a", 1, 2, "Race A"), log(" b ", 3, 4, "  "), log("b", 9, 9), log("open", 0, 1), {" ", "", {}}},
        {log("open", 10, 12, "Open one"), unknown("u"), log("w", 10, 11)}, false);
    ASSERT_TRUE(plan);
    // "open" is already open and leaves the incoming list; the repeated and blank ids go too.
    EXPECT_EQ(plan->incoming_log_ids, (Ids{"a", "b"}));
    EXPECT_EQ(open_preflight_plan_json(*plan),
              R"({"contractName":"TillerwiseOpenPreflight","contractVersion":1,"operationId":"op","revision":1,)"
              R"("phase":"confirmation","incomingLogIds":["a","b"],"mismatches":[)"
              R"({"incoming":{"logId":"a","title":"Race A","coverage":{"startTs":3600000.0,"endTs":7200000.0}},)"
              R"("existing":{"logId":"open","title":"Open one","coverage":{"startTs":36000000.0,"endTs":43200000.0}}},)"
              R"({"incoming":{"logId":"a","title":"Race A","coverage":{"startTs":3600000.0,"endTs":7200000.0}},)"
              R"("existing":{"logId":"w","title":"","coverage":{"startTs":36000000.0,"endTs":39600000.0}}},)"
              R"({"incoming":{"logId":"b","title":"  ","coverage":{"startTs":10800000.0,"endTs":14400000.0}},)"
              R"("existing":{"logId":"open","title":"Open one","coverage":{"startTs":36000000.0,"endTs":43200000.0}}},)"
              R"({"incoming":{"logId":"b","title":"  ","coverage":{"startTs":10800000.0,"endTs":14400000.0}},)"
              R"("existing":{"logId":"w","title":"","coverage":{"startTs":36000000.0,"endTs":39600000.0}}}],)"
              R"("detachLogIds":[],"presentation":{"titleCode":"open_time_ranges","title":"Different time ranges",)"
              R"("messageCode":"open_time_overlap","message":"New logs do not overlap 2 out of 3 already-open logs.",)"
              R"("mismatchedExistingCount":2,"existingCount":3,"choices":[)"
              R"({"id":"replace","label":"Close existing and open","role":"confirm"},)"
              R"({"id":"keep","label":"Keep existing and open","role":"alternate"},)"
              R"({"id":"cancel","label":"Cancel","role":"cancel"}],"cancelChoiceId":"cancel","details":[)"
              R"({"incomingLogId":"a","incomingTitle":"Race A","incomingStartTs":3600000.0,"incomingEndTs":7200000.0,)"
              R"("existingLogId":"open","existingTitle":"Open one","existingStartTs":36000000.0,"existingEndTs":43200000.0},)"
              R"({"incomingLogId":"a","incomingTitle":"Race A","incomingStartTs":3600000.0,"incomingEndTs":7200000.0,)"
              R"("existingLogId":"w","existingTitle":"w","existingStartTs":36000000.0,"existingEndTs":39600000.0},)"
              R"({"incomingLogId":"b","incomingTitle":"b","incomingStartTs":10800000.0,"incomingEndTs":14400000.0,)"
              R"("existingLogId":"open","existingTitle":"Open one","existingStartTs":36000000.0,"existingEndTs":43200000.0},)"
              R"({"incomingLogId":"b","incomingTitle":"b","incomingStartTs":10800000.0,"incomingEndTs":14400000.0,)"
              R"("existingLogId":"w","existingTitle":"w","existingStartTs":36000000.0,"existingEndTs":39600000.0}],)"
              R"("continuation":{"commandType":"resolve-open-preflight","operationId":"op","revision":1,)"
              R"("requiresFreshExistingEvidence":true,"verifyIncomingBeforeDetach":true,"rollbackIncomingOnFailure":true}}})");
}

TEST(OpenPreflightTest, ResolveRevisesOnlyWhenTheOpenLogsChanged) {
    OpenPreflight preflight;
    const std::vector<OpenLogEvidence> existing = {log("x", 10, 11, "X"), log("y", 10, 11)};
    ASSERT_TRUE(preflight.begin_with_verification("op", {log("in", 1, 2)}, existing, false));

    EXPECT_EQ(preflight.resolve("op", 1, "Replace", existing).error(), "invalid opening choice");
    EXPECT_FALSE(preflight.resolve("op", 2, "keep", existing).value());
    EXPECT_FALSE(preflight.resolve("other", 1, "keep", existing).value());

    // A renamed title or another order is not a change: "ready" under the same revision.
    auto same = preflight.resolve("op", 1, "keep", {log("y", 10, 11), log("x", 10, 11, "renamed")});
    ASSERT_TRUE(same && *same);
    EXPECT_EQ((*same)->phase, "ready");
    EXPECT_EQ((*same)->revision, 1u);
    EXPECT_FALSE(preflight.pending()->replace_existing);

    // A new open log revises the plan and asks again; the old revision is then stale.
    auto more = preflight.resolve("op", 1, "replace", {log("x", 10, 11), log("y", 10, 11), log("z", 1, 3)});
    ASSERT_TRUE(more && *more);
    EXPECT_EQ((*more)->phase, "confirmation");
    EXPECT_EQ((*more)->revision, 2u);
    EXPECT_EQ((*more)->presentation->continuation.revision, 2u);
    EXPECT_FALSE(preflight.pending()->replace_existing);
    EXPECT_FALSE(preflight.resolve("op", 1, "replace", existing).value());

    // Coverage moved so that nothing mismatches: "ready", and a later finish detaches nothing
    // even after "replace".
    auto overlapping = preflight.resolve("op", 2, "replace", {log("x", 1, 11), log("y", 1, 11), log("z", 1, 3)});
    ASSERT_TRUE(overlapping && *overlapping);
    EXPECT_EQ((*overlapping)->phase, "ready");
    EXPECT_EQ((*overlapping)->revision, 3u);
    auto done = preflight.finish_with_evidence("op", {"in"}, {"x", "y", "z", "in"}, false, std::nullopt);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->phase, "completed");
    EXPECT_TRUE(done->detach_log_ids.empty());

    // An incoming log dropped as already open stays dropped.
    OpenPreflight shrink;
    ASSERT_TRUE(shrink.begin_with_verification("op", {log("a", 1, 2), log("b", 1, 2)}, {log("a", 1, 2), log("e", 5, 6)}, false));
    auto revised = shrink.resolve("op", 1, "keep", {log("e", 5, 7)});
    ASSERT_TRUE(revised && *revised);
    EXPECT_EQ((*revised)->incoming_log_ids, (Ids{"b"}));

    auto cancelled = shrink.resolve("op", 2, "cancel", {});
    ASSERT_TRUE(cancelled && *cancelled);
    EXPECT_EQ((*cancelled)->phase, "cancelled");
    EXPECT_FALSE(shrink.pending());
}

TEST(OpenPreflightTest, FinishDecidesCompletionOrRollback) {
    const std::vector<OpenLogEvidence> existing = {log("x", 10, 11)};
    const std::vector<OpenLogEvidence> incoming = {log("a", 1, 2), log("b", 1, 2)};
    struct Case {
        const char* name;
        std::string choice;
        bool verify;
        Ids successful;
        Ids current;
        bool failed;
        std::optional<std::vector<OpenLogEvidence>> evidence;
        std::string phase;
        Ids detach;
    };
    const std::vector<Case> cases = {
        {"replace", "replace", false, {"a", "b"}, {"x", "a", "b"}, false, std::nullopt, "completed", {"x"}},
        {"keep", "keep", false, {"a", "b"}, {"x", "a", "b"}, false, std::nullopt, "completed", {}},
        {"failed", "replace", false, {"a", "b"}, {"x", "a", "b"}, true, std::nullopt, "rollback", {"a", "b"}},
        {"one not attached", "replace", false, {"a"}, {"x", "a"}, false, std::nullopt, "rollback", {"a"}},
        {"unexpected log open", "replace", false, {"a", "b"}, {"x", "a", "b", "q"}, false, std::nullopt, "rollback",
         {"a", "b"}},
        {"evidence missing", "replace", true, {"a", "b"}, {"x", "a", "b"}, false, std::nullopt, "rollback", {"a", "b"}},
        {"evidence differs", "replace", true, {"a", "b"}, {"x", "a", "b"}, false,
         std::vector<OpenLogEvidence>{log("a", 1, 2), log("b", 1, 3)}, "rollback", {"a", "b"}},
        {"evidence verified", "replace", true, {"a", "b"}, {"x", "a", "b"}, false,
         std::vector<OpenLogEvidence>{log("b", 1, 2, "t"), log(" a", 1, 2)}, "completed", {"x"}},
    };
    for (const auto& c : cases) {
        OpenPreflight preflight;
        ASSERT_TRUE(preflight.begin_with_verification("op", incoming, existing, c.verify));
        // Not confirmed yet: a finish is ignored and the record stays.
        EXPECT_FALSE(preflight.finish_with_evidence("op", c.successful, c.current, c.failed, c.evidence)) << c.name;
        ASSERT_TRUE(preflight.resolve("op", 1, c.choice, existing).value()) << c.name;
        EXPECT_FALSE(preflight.finish_with_evidence("other", c.successful, c.current, c.failed, c.evidence)) << c.name;
        auto plan = preflight.finish_with_evidence("op", c.successful, c.current, c.failed, c.evidence);
        ASSERT_TRUE(plan) << c.name;
        EXPECT_EQ(plan->phase, c.phase) << c.name;
        EXPECT_EQ(plan->detach_log_ids, c.detach) << c.name;
        EXPECT_FALSE(plan->presentation) << c.name;
        EXPECT_FALSE(preflight.pending()) << c.name;
        EXPECT_EQ(preflight.settlement(), plan) << c.name;
    }
}

TEST(OpenPreflightTest, AbortAndSettle) {
    auto completed = [] {
        OpenPreflight p;
        (void)p.begin_with_verification("op", {log("a", 1, 2)}, {log("x", 10, 11), log("y", 10, 11)}, false);
        (void)p.resolve("op", 1, "replace", {log("x", 10, 11), log("y", 10, 11)});
        (void)p.finish_with_evidence("op", {"a"}, {"x", "y", "a"}, false, std::nullopt);
        return p;
    };
    // The existing logs all stayed open: roll the incoming ones back.
    OpenPreflight p = completed();
    auto rollback = p.abort("op", {"x", "y", "a"});
    ASSERT_TRUE(rollback);
    EXPECT_EQ(rollback->phase, "rollback");
    EXPECT_EQ(rollback->detach_log_ids, (Ids{"a"}));

    // Some planned logs are closed already: completed with the rest.
    OpenPreflight q = completed();
    auto rest = q.abort("op", {"y", "a"});
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->phase, "completed");
    EXPECT_EQ(rest->detach_log_ids, (Ids{"y"}));
    EXPECT_FALSE(q.abort("other", {}));

    EXPECT_EQ(q.settle("op", {"y", "x"}).error(), "unplanned opening detach");
    ASSERT_TRUE(q.settlement());
    EXPECT_TRUE(q.settle("other", {"y"})->empty());
    ASSERT_TRUE(q.settlement());
    EXPECT_EQ(q.settle("op", {" y"}).value(), (Ids{"y"}));
    EXPECT_FALSE(q.settlement());

    OpenPreflight r = completed();
    EXPECT_TRUE(r.settle("op", {})->empty());
    EXPECT_FALSE(r.settlement());

    // A new begin drops the settlement and keeps counting revisions.
    OpenPreflight s = completed();
    auto next = s.begin_with_verification("op2", {}, {}, false);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->revision, 2u);
    EXPECT_FALSE(s.settlement());
}

TEST(OpenPreflightTest, SessionLogsFollowTheEvidenceAndTheSettledDetaches) {
    using application_session::ApplicationOperationPhase;
    application_session::ApplicationSessionState state;
    state.open_log_ids = {"a", "b"};
    state.active_log_id = "b";
    state.selected_log_ids = {"b", "a"};
    EXPECT_TRUE(take_open_logs_from_evidence(state, {log(" a", 1, 2), unknown("c"), unknown("a"), unknown(" ")}));
    EXPECT_EQ(state.open_log_ids, (Ids{"a", "c"}));
    EXPECT_EQ(state.selected_log_ids, (Ids{"a"}));
    EXPECT_EQ(state.active_log_id, "a");
    EXPECT_FALSE(take_open_logs_from_evidence(state, {unknown("a"), unknown("c")}));

    application_session::ApplicationOperationState op;
    op.operation_id = "open-op";
    op.phase = ApplicationOperationPhase::initializing_analysis;
    op.basic_display_ready = true;
    op.successful_items = {{"i1", "c"}, {"i2", "d"}};
    state.operation = op;
    EXPECT_TRUE(remove_settled_logs(state, {"a"}));
    EXPECT_EQ(state.open_log_ids, (Ids{"c"}));
    EXPECT_EQ(state.active_log_id, "c");
    EXPECT_TRUE(state.selected_log_ids.empty());
    EXPECT_TRUE(state.operation->basic_display_ready);
    EXPECT_TRUE(remove_settled_logs(state, {"c", "d"}));
    EXPECT_TRUE(state.open_log_ids.empty());
    EXPECT_FALSE(state.active_log_id);
    EXPECT_TRUE(state.operation->successful_items.empty());
    EXPECT_FALSE(state.operation->basic_display_ready);
    EXPECT_FALSE(remove_settled_logs(state, {}));
}

TEST(OpenPreflightTest, ChoiceReader) {
    struct Case {
        const char* text;
        const char* error;  // empty: reads as keep
    };
    const Case cases[] = {
        {R"({"id":"keep","label":"Keep existing and open","role":"alternate"})", ""},
        {R"(["keep","Keep existing and open","alternate"])", ""},
        {R"({"id":"keep","label":"Keep existing and open"})", "missing field `role`"},
        {"{}", "missing field `id`"},
        {R"({"id":"x","label":"y","role":null})", "invalid type: null, expected a string"},
        {R"(["cancel","Cancel"])", "invalid length 2, expected struct OpenPreflightChoice with 3 elements"},
        {"7", "expected struct OpenPreflightChoice"},
    };
    for (const auto& c : cases) {
        auto choice = deserialize_open_preflight_choice_value(*json::parse(c.text));
        if (*c.error == '\0') {
            ASSERT_TRUE(choice) << c.text;
            EXPECT_EQ(*choice, (OpenPreflightChoice{"keep", "Keep existing and open", "alternate"}));
        } else {
            ASSERT_FALSE(choice) << c.text;
            EXPECT_NE(choice.error().message.find(c.error), std::string::npos) << choice.error().message;
        }
    }
    ASSERT_TRUE(presentation_choices());
    EXPECT_EQ(presentation_choices()->size(), 3u);
    EXPECT_EQ(presentation_document().find("owner")->as_string(), "tillerwise-session-host::HostApplication::OpenPreflight");
}

}  // namespace
}  // namespace tillerwise::host::open_preflight
