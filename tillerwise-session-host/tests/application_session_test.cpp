// Application session operations: the step loops of open, close, import and restore, failures
// and cancels, the log setters and the load-time normalisation.

#include "application_session/application_session.hpp"

#include "json/value.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tillerwise::host::application_session {
namespace {

namespace json = core::json;
using Kind = ApplicationOperationKind;
using Phase = ApplicationOperationPhase;
using Outcome = ApplicationAdvanceOutcome;

std::string tag(const ApplicationSessionEffect& e) {
    return std::string(json::TaggedContract<ApplicationSessionEffect>::names[e.index()]);
}

std::string phase_name(const ApplicationSessionState& s) {
    return s.operation ? std::string(json::variant_name(s.operation->phase)) : "none";
}

// "phase: tag item, tag item" for one transition.
std::string describe(const ApplicationSessionState& s, const ApplicationSessionEffects& effects) {
    std::string out = phase_name(s) + ":";
    for (const auto& e : effects) {
        out += " " + tag(e);
        std::visit(
            [&](const auto& effect) {
                if constexpr (requires { effect.item_id; }) {
                    if (!effect.item_id.empty()) out += "/" + effect.item_id;
                }
                if constexpr (requires { effect.action; }) out += "=" + effect.action;
            },
            e);
    }
    return out;
}

// What the page does with a step effect: the outcome to report and the item it names.
struct Report {
    Outcome outcome;
    std::string item_id;
};
std::optional<Report> report_for(const ApplicationSessionEffect& e) {
    return std::visit(
        [](const auto& effect) -> std::optional<Report> {
            using T = std::decay_t<decltype(effect)>;
            if constexpr (std::is_same_v<T, AcquireSourceEffect>) return Report{Outcome::source_acquired, effect.item_id};
            if constexpr (std::is_same_v<T, ReadSourceEffect>) return Report{Outcome::source_read, effect.item_id};
            if constexpr (std::is_same_v<T, CoreAttachEffect>) return Report{Outcome::attached, effect.item_id};
            if constexpr (std::is_same_v<T, CoreDetachEffect>) return Report{Outcome::detached, effect.item_id};
            if constexpr (std::is_same_v<T, PresentBasicDisplayEffect>) return Report{Outcome::basic_display_presented, ""};
            if constexpr (std::is_same_v<T, InitializeAnalysisEffect>) return Report{Outcome::analysis_initialized, ""};
            if constexpr (std::is_same_v<T, PersistCatalogueEffect>) return Report{Outcome::catalogue_persisted, ""};
            if constexpr (std::is_same_v<T, RefreshWorkspaceEffect>) return Report{Outcome::workspace_refreshed, ""};
            if constexpr (std::is_same_v<T, CatalogueTransactionEffect>) {
                if (effect.action == "stage") return Report{Outcome::staged, effect.item_id};
                if (effect.action == "verify") return Report{Outcome::verified, effect.item_id};
                if (effect.action == "commit") return Report{Outcome::committed, effect.item_id};
                return Report{Outcome::rollback_completed, effect.item_id};
            }
            return std::nullopt;
        },
        e);
}

// Runs the page's loop from the begin's effects until a transition carries no step effect.
// `fail_step` may turn a step into a failure report. The item id is the log id it produces.
std::vector<std::string> run_loop(ApplicationSessionState& s, ApplicationSessionEffects effects,
                                  const std::function<bool(const std::string& tag, const std::string& item)>& fail_step = {}) {
    std::vector<std::string> trace{describe(s, effects)};
    for (int guard = 0; guard < 64; ++guard) {
        const ApplicationSessionEffect* step = nullptr;
        std::optional<Report> report;
        for (const auto& e : effects) {
            if ((report = report_for(e))) {
                step = &e;
                break;
            }
        }
        if (step == nullptr) return trace;
        std::optional<std::string> item = report->item_id.empty() ? std::nullopt : std::optional(report->item_id);
        Result<ApplicationSessionEffects> next = ApplicationSessionEffects{};
        if (fail_step && fail_step(tag(*step), report->item_id)) {
            next = fail_operation(s, s.operation->operation_id, item,
                                  {report->item_id.empty() ? "operation" : report->item_id, "adapter-failed", "boom", true});
        } else {
            next = advance_operation(s, s.operation->operation_id, item, report->outcome, item, {});
        }
        EXPECT_TRUE(next) << next.error();
        if (!next) return trace;
        effects = std::move(next).value();
        trace.push_back(describe(s, effects));
    }
    ADD_FAILURE() << "loop did not end";
    return trace;
}

using Trace = std::vector<std::string>;

TEST(ApplicationSessionTest, OpenOfTwoItemsWithProgressiveDisplay) {
    ApplicationSessionState s;
    auto begun = begin_operation_with_progressive(s, " op-1 ", Kind::open, {"a", " a ", "", "b"}, true, true);
    ASSERT_TRUE(begun);
    EXPECT_EQ(s.operation->operation_id, "op-1");
    EXPECT_EQ(s.operation->item_ids, (std::vector<std::string>{"a", "b"}));

    std::vector<PresentBasicDisplayEffect> displays;
    Trace trace = run_loop(s, *begun);
    EXPECT_EQ(trace, (Trace{
                         "acquiring: acquire-source/a",
                         "reading: read-source/a",
                         "attaching: core-attach/a",
                         "presenting-basic-display: present-basic-display",
                         "acquiring: acquire-source/b",
                         "reading: read-source/b",
                         "attaching: core-attach/b",
                         "presenting-basic-display: present-basic-display",
                         "initializing-analysis: initialize-analysis",
                         "persisting: persist-catalogue",
                         "refreshing: refresh-workspace",
                         "completed:",
                     }));
    EXPECT_EQ(s.open_log_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.active_log_id, "a");

    // The two displays, replayed on a fresh run, count items and mark only the first.
    ApplicationSessionState r;
    (void)begin_operation_with_progressive(r, "op-2", Kind::open, {"a", "b"}, true, true);
    for (auto outcome : {Outcome::source_acquired, Outcome::source_read}) (void)advance_operation(r, "op-2", "a", outcome, {}, {});
    auto first = advance_operation(r, "op-2", "a", Outcome::attached, "a", {});
    ASSERT_TRUE(first);
    EXPECT_EQ(json::encode_text((*first)[0]),
              R"({"type":"present-basic-display","operationId":"op-2","logIds":["a"],"completed":1,"total":2,"firstDisplay":true})");
    (void)advance_operation(r, "op-2", std::nullopt, Outcome::basic_display_presented, {}, {});
    for (auto outcome : {Outcome::source_acquired, Outcome::source_read}) (void)advance_operation(r, "op-2", "b", outcome, {}, {});
    auto second = advance_operation(r, "op-2", "b", Outcome::attached, "b", {});
    ASSERT_TRUE(second);
    EXPECT_EQ(json::encode_text((*second)[0]),
              R"({"type":"present-basic-display","operationId":"op-2","logIds":["a","b"],"completed":2,"total":2,"firstDisplay":false})");
    auto init = advance_operation(r, "op-2", std::nullopt, Outcome::basic_display_presented, {}, {});
    ASSERT_TRUE(init);
    EXPECT_EQ(json::encode_text((*init)[0]),
              R"({"type":"initialize-analysis","operationId":"op-2","logIds":["a","b"],"operationType":"open"})");
}

TEST(ApplicationSessionTest, ImportWithoutAttachCommitsAndClosesWithoutAnalysis) {
    ApplicationSessionState s;
    s.open_log_ids = {"x"};
    auto begun = begin_operation_with_progressive(s, "imp", Kind::import, {"web-import-batch"}, false, true);
    ASSERT_TRUE(begun);
    EXPECT_FALSE(s.operation->progressive_display);
    EXPECT_EQ(run_loop(s, *begun), (Trace{
                                       "acquiring: acquire-source/web-import-batch",
                                       "reading: read-source/web-import-batch",
                                       "staging: catalogue-transaction/web-import-batch=stage",
                                       "verifying: catalogue-transaction/web-import-batch=verify",
                                       "committing: catalogue-transaction/web-import-batch=commit",
                                       "persisting: persist-catalogue",
                                       "refreshing: refresh-workspace",
                                       "completed:",
                                   }));
    EXPECT_EQ(s.open_log_ids, (std::vector<std::string>{"x"}));
    EXPECT_EQ(s.operation->successful_items, (std::vector<ApplicationItemSuccess>{{"web-import-batch", "web-import-batch"}}));

    // Committed with neither logIds nor logId records the current item id.
    ApplicationSessionState t;
    (void)begin_operation_with_progressive(t, "i2", Kind::import, {"item"}, false, false);
    for (auto o : {Outcome::source_acquired, Outcome::source_read, Outcome::staged, Outcome::verified, Outcome::committed})
        ASSERT_TRUE(advance_operation(t, "i2", std::nullopt, o, std::nullopt, {}));
    EXPECT_EQ(t.operation->successful_items, (std::vector<ApplicationItemSuccess>{{"item", "item"}}));
}

TEST(ApplicationSessionTest, ImportWithAttachRestoreAndClose) {
    ApplicationSessionState s;
    auto imported = begin_operation_with_progressive(s, "imp", Kind::import, {"f"}, true, false);
    ASSERT_TRUE(imported);
    EXPECT_EQ(run_loop(s, *imported), (Trace{
                                          "acquiring: acquire-source/f",
                                          "reading: read-source/f",
                                          "staging: catalogue-transaction/f=stage",
                                          "verifying: catalogue-transaction/f=verify",
                                          "committing: catalogue-transaction/f=commit",
                                          "attaching: core-attach/f",
                                          "initializing-analysis: initialize-analysis",
                                          "persisting: persist-catalogue",
                                          "refreshing: refresh-workspace",
                                          "completed:",
                                      }));

    auto restored = begin_operation_with_progressive(s, "res", Kind::restore, {"g", "h"}, true, false);
    ASSERT_TRUE(restored);
    EXPECT_EQ(run_loop(s, *restored), (Trace{
                                          "reading: read-source/g",
                                          "attaching: core-attach/g",
                                          "reading: read-source/h",
                                          "attaching: core-attach/h",
                                          "initializing-analysis: initialize-analysis",
                                          "persisting: persist-catalogue",
                                          "refreshing: refresh-workspace",
                                          "completed:",
                                      }));
    EXPECT_EQ(s.open_log_ids, (std::vector<std::string>{"f", "g", "h"}));
    EXPECT_EQ(s.active_log_id, "f");

    // Detaching the active log makes the first remaining log active; the last clears it.
    s.selected_log_ids = {"f", "h"};
    auto closed = begin_operation_with_progressive(s, "cls", Kind::close, {"f", "g"}, true, true);
    ASSERT_TRUE(closed);
    EXPECT_FALSE(s.operation->progressive_display);
    EXPECT_EQ(run_loop(s, *closed), (Trace{
                                        "detaching: core-detach/f",
                                        "detaching: core-detach/g",
                                        "persisting: persist-catalogue",
                                        "refreshing: refresh-workspace",
                                        "completed:",
                                    }));
    EXPECT_EQ(s.open_log_ids, (std::vector<std::string>{"h"}));
    EXPECT_EQ(s.selected_log_ids, (std::vector<std::string>{"h"}));
    EXPECT_EQ(s.active_log_id, "h");
    ASSERT_TRUE(run_loop(s, *begin_operation_with_progressive(s, "c2", Kind::close, {"h"}, true, false)).size() > 1);
    EXPECT_TRUE(s.open_log_ids.empty());
    EXPECT_FALSE(s.active_log_id);
}

TEST(ApplicationSessionTest, FailuresMoveTheOperationOn) {
    // Attaching the first item fails: rollback, then the second item runs; the operation completes.
    ApplicationSessionState s;
    auto begun = begin_operation_with_progressive(s, "op", Kind::open, {"a", "b"}, true, false);
    ASSERT_TRUE(begun);
    Trace trace = run_loop(s, *begun, [](const std::string& t, const std::string& item) {
        return t == "core-attach" && item == "a";
    });
    EXPECT_EQ(trace, (Trace{
                         "acquiring: acquire-source/a",
                         "reading: read-source/a",
                         "attaching: core-attach/a",
                         "rolling-back: user-facing-diagnostic catalogue-transaction/a=rollback",
                         "acquiring: acquire-source/b",
                         "reading: read-source/b",
                         "attaching: core-attach/b",
                         "initializing-analysis: initialize-analysis",
                         "persisting: persist-catalogue",
                         "refreshing: refresh-workspace",
                         "completed:",
                     }));
    EXPECT_EQ(s.operation->failures, (std::vector<ApplicationItemFailure>{{"a", "adapter-failed", "boom", true}}));
    ASSERT_TRUE(s.recoverable_diagnostic);
    EXPECT_EQ(json::encode_text(*s.recoverable_diagnostic),
              R"({"code":"adapter-failed","message":"boom","recoverable":true,"operationId":"op","itemId":"a"})");

    // Every closing step can fail; only the failure while refreshing ends in failed.
    ApplicationSessionState f;
    auto all_fail = begin_operation_with_progressive(f, "op", Kind::restore, {"a"}, true, false);
    EXPECT_EQ(run_loop(f, *all_fail, [](const std::string& t, const std::string&) { return t != "read-source" && t != "core-attach"; }),
              (Trace{
                  "reading: read-source/a",
                  "attaching: core-attach/a",
                  "initializing-analysis: initialize-analysis",
                  "persisting: user-facing-diagnostic persist-catalogue",
                  "refreshing: user-facing-diagnostic refresh-workspace",
                  "failed: user-facing-diagnostic",
              }));

    // A second failure of the same item is not recorded, but still moves the phase; a
    // non-recoverable failure clears the diagnostic.
    ApplicationSessionState d;
    (void)begin_operation_with_progressive(d, "op", Kind::open, {"a", "b"}, true, false);
    ASSERT_TRUE(fail_operation(d, "op", std::nullopt, {"", "c1", "m1", true}));
    EXPECT_EQ(d.operation->current_item_id, "b");
    d.operation->current_item_id = "a";  // a late second report for the same item
    ASSERT_TRUE(fail_operation(d, "op", std::nullopt, {"a", "c2", "m2", false}));
    EXPECT_EQ(d.operation->failures, (std::vector<ApplicationItemFailure>{{"a", "c1", "m1", true}}));
    EXPECT_FALSE(d.recoverable_diagnostic);

    auto blank = fail_operation(d, "op", std::nullopt, {"b", " ", "m", true});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "application failure requires code and message");
}

TEST(ApplicationSessionTest, CancelRollsBackOnlyCommittedImports) {
    struct Case {
        std::vector<Outcome> before;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{Outcome::source_acquired, Outcome::source_read, Outcome::staged},
         "cancelled: persist-catalogue refresh-workspace user-facing-diagnostic"},
        {{Outcome::source_acquired, Outcome::source_read, Outcome::staged, Outcome::verified},
         "cancelled: catalogue-transaction/f=rollback persist-catalogue refresh-workspace user-facing-diagnostic"},
    };
    for (const auto& c : cases) {
        ApplicationSessionState s;
        (void)begin_operation_with_progressive(s, "imp", Kind::import, {"f"}, true, false);
        for (auto o : c.before) ASSERT_TRUE(advance_operation(s, "imp", std::nullopt, o, {}, {}));
        auto effects = cancel_operation(s, "imp");
        EXPECT_EQ(describe(s, effects), c.expected);
        EXPECT_EQ(s.recoverable_diagnostic->code, "operation-cancelled");
        EXPECT_EQ(s.recoverable_diagnostic->item_id, "f");
        // A finished operation ignores every further command.
        EXPECT_TRUE(cancel_operation(s, "imp").empty());
        EXPECT_TRUE(advance_operation(s, "imp", std::nullopt, Outcome::catalogue_persisted, {}, {})->empty());
        EXPECT_FALSE(complete_operation(s, "imp"));
    }
}

TEST(ApplicationSessionTest, BeginReplacesAndGuardsRefuseStaleSteps) {
    ApplicationSessionState s;
    (void)begin_operation_with_progressive(s, "old", Kind::open, {"a"}, true, false);
    (void)advance_operation(s, "old", std::nullopt, Outcome::source_acquired, {}, {});
    s.recoverable_diagnostic = ApplicationSessionDiagnostic{"c", "m", true, "old", "a"};

    auto begun = begin_operation_with_progressive(s, "new", Kind::close, {"x"}, true, false);
    ASSERT_TRUE(begun);
    EXPECT_EQ(describe(s, *begun), "detaching: core-detach/x");
    EXPECT_EQ(s.operation->operation_id, "new");
    EXPECT_FALSE(s.recoverable_diagnostic);

    // Steps naming the replaced operation, or another item, change nothing.
    const ApplicationSessionState before = s;
    EXPECT_TRUE(advance_operation(s, "old", std::nullopt, Outcome::source_read, {}, {})->empty());
    EXPECT_TRUE(advance_operation(s, "new", "y", Outcome::detached, {}, {})->empty());
    EXPECT_TRUE(fail_operation(s, "old", std::nullopt, {"a", "c", "m", true})->empty());
    EXPECT_TRUE(cancel_operation(s, "old").empty());
    EXPECT_EQ(s, before);

    auto wrong = advance_operation(s, "new", std::nullopt, Outcome::attached, {}, {});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "application outcome Attached is invalid for phase Detaching");
    // A blank result log fails before anything moves.
    auto blank = advance_operation(s, "new", std::nullopt, Outcome::detached, " ", {" ", ""});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "application result requires at least one log ID");
    EXPECT_EQ(s, before);

    EXPECT_EQ(begin_operation_with_progressive(s, "  ", Kind::open, {"a"}, true, false).error(),
              "application operation ID must not be empty");
    EXPECT_EQ(begin_operation_with_progressive(s, "n", Kind::open, {" ", ""}, true, false).error(),
              "application operation requires at least one item");
    EXPECT_EQ(s, before);

    EXPECT_TRUE(complete_operation(s, "new"));
    EXPECT_EQ(s.operation->phase, Phase::completed);
}

TEST(ApplicationSessionTest, ActiveAndSelectedLogSetters) {
    ApplicationSessionState s;
    s.open_log_ids = {"a", "b"};
    EXPECT_EQ(set_active_log(s, " b ").value(), true);
    EXPECT_EQ(s.active_log_id, "b");
    EXPECT_EQ(set_active_log(s, "b").value(), false);
    EXPECT_EQ(set_active_log(s, " ").error(), "active log ID must not be empty");
    EXPECT_EQ(set_active_log(s, "z").error(), "active log must be open");
    EXPECT_EQ(set_active_log(s, std::nullopt).value(), true);
    EXPECT_EQ(set_active_log(s, std::nullopt).value(), false);

    EXPECT_EQ(set_selected_logs(s, {"b", " a", "b"}).value(), true);
    EXPECT_EQ(s.selected_log_ids, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(set_selected_logs(s, {"b", "a"}).value(), false);
    EXPECT_EQ(set_selected_logs(s, {"a", "z"}).error(), "selected logs must be open");
    EXPECT_EQ(s.selected_log_ids, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(set_selected_logs(s, {}).value(), true);
}

TEST(ApplicationSessionTest, NormalizeStateOnLoad) {
    struct Case {
        const char* stored;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"contractName":"TillerwiseApplicationSession","contractVersion":1,"openLogIds":[],"activeLogId":"gone"})",
         R"({"contractName":"TillerwiseApplicationSession","contractVersion":1,"openLogIds":[],"selectedLogIds":[]})"},
        {R"({"contractName":"TillerwiseApplicationSession","contractVersion":1,"openLogIds":[" a","b","a",""],)"
         R"("activeLogId":"c","selectedLogIds":["c","b","b"]})",
         R"({"contractName":"TillerwiseApplicationSession","contractVersion":1,"openLogIds":["a","b"],"activeLogId":"a","selectedLogIds":["b"]})"},
        {R"(["TillerwiseApplicationSession",1,["a"],"a"])",
         R"({"contractName":"TillerwiseApplicationSession","contractVersion":1,"openLogIds":["a"],"activeLogId":"a","selectedLogIds":[]})"},
        // Another contract, or a state that does not decode, loads as the default.
        {R"({"contractName":"TillerwiseApplicationSession","contractVersion":2,"openLogIds":["a"]})",
         R"({"contractName":"TillerwiseApplicationSession","contractVersion":1,"openLogIds":[],"selectedLogIds":[]})"},
        {R"({"contractName":"TillerwiseApplicationSession","contractVersion":1,"openLogIds":null})",
         R"({"contractName":"TillerwiseApplicationSession","contractVersion":1,"openLogIds":[],"selectedLogIds":[]})"},
        {"5", R"({"contractName":"TillerwiseApplicationSession","contractVersion":1,"openLogIds":[],"selectedLogIds":[]})"},
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.stored);
        ASSERT_TRUE(value) << c.stored;
        EXPECT_EQ(application_session_json(normalize_state(*value)), c.expected) << c.stored;
    }

    // A running operation is restored in its phase, written with its defaults left out, and a
    // new begin replaces it.
    auto stored = json::parse(
        R"({"contractName":"TillerwiseApplicationSession","contractVersion":1,"openLogIds":["a"],)"
        R"("operation":["op","import","committing",["f"],true,false,false,"f",[["f","f"]]],"recoverableDiagnostic":null})");
    ASSERT_TRUE(stored);
    ApplicationSessionState s = normalize_state(*stored);
    ASSERT_TRUE(s.operation);
    EXPECT_EQ(application_session_json(s),
              R"({"contractName":"TillerwiseApplicationSession","contractVersion":1,"openLogIds":["a"],"selectedLogIds":[],)"
              R"("operation":{"operationId":"op","operationType":"import","phase":"committing","itemIds":["f"],)"
              R"("attachAfterCommit":true,"currentItemId":"f","successfulItems":[{"itemId":"f","logId":"f"}],"failures":[]}})");
    ASSERT_TRUE(begin_operation_with_progressive(s, "next", Kind::open, {"b"}, true, false));
    EXPECT_EQ(s.operation->phase, Phase::acquiring);
}

TEST(ApplicationSessionTest, RecordReadersAndTheirErrors) {
    struct Case {
        const char* text;
        const char* error;  // empty: reads
    };
    const Case operations[] = {
        {R"(["op","open","reading",["a"]])", ""},
        {R"({"operationId":"op","operationType":{"import":null},"phase":"rolling-back","itemIds":[]})", ""},
        {R"(["op","open","reading"])", "invalid length 3, expected struct ApplicationOperationState with 10 elements"},
        {R"({"operationId":"op","operationType":"pause","phase":"reading","itemIds":[]})",
         "unknown variant `pause`, expected one of `open`, `close`, `import`, `restore`"},
        {R"({"operationId":"op","operationType":"open","phase":"rolling_back","itemIds":[]})", "unknown variant"},
        {"true", "invalid type: boolean `true`, expected struct ApplicationOperationState"},
    };
    for (const auto& c : operations) {
        auto value = json::parse(c.text);
        ASSERT_TRUE(value);
        auto op = deserialize_application_operation_state_value(std::move(value).value());
        if (*c.error == '\0') {
            ASSERT_TRUE(op) << c.text << ": " << op.error().message;
            EXPECT_TRUE(op->attach_after_commit);
            EXPECT_FALSE(op->progressive_display || op->basic_display_ready);
        } else {
            ASSERT_FALSE(op) << c.text;
            EXPECT_NE(op.error().message.find(c.error), std::string::npos) << op.error().message;
        }
    }
    auto failure = deserialize_application_item_failure_value(*json::parse(R"(["a","c","m"])"));
    ASSERT_TRUE(failure);
    EXPECT_FALSE(failure->recoverable);
    auto diagnostic = deserialize_application_session_diagnostic_value(*json::parse(R"({"code":"c","message":"m"})"));
    ASSERT_FALSE(diagnostic);
    EXPECT_NE(diagnostic.error().message.find("missing field `recoverable`"), std::string::npos);
    auto state = deserialize_application_session_state_value(json::Value::unsigned_integer(5));
    ASSERT_FALSE(state);
    EXPECT_NE(state.error().message.find("invalid type: integer `5`, expected struct ApplicationSessionState"),
              std::string::npos);
}

TEST(ApplicationSessionTest, StateReadFromSnapshotText) {
    struct Case {
        const char* text;
        const char* error;  // empty: reads as the default state
    };
    const Case cases[] = {
        {R"({"contractName":"TillerwiseApplicationSession","contractVersion":1})", ""},
        {R"(["TillerwiseApplicationSession",1])", ""},
        {R"({"contractName":"TillerwiseApplicationSession","contractVersion":1,"activeLogId":null,"operation":null,)"
         R"("recoverableDiagnostic":null,"extra":[1]})",
         ""},
        {R"([])", "invalid length 0, expected struct ApplicationSessionState with 7 elements"},
        {R"(["TillerwiseApplicationSession"])", "invalid length 1, expected struct ApplicationSessionState with 7 elements"},
        {R"({"contractVersion":1})", "missing field `contractName`"},
        {R"({"contractName":"x","contractVersion":1,"openLogIds":null})", "invalid type: null"},
        {R"({"contractName":"x","contractVersion":1,"contractVersion":1})", "duplicate field `contractVersion`"},
        {R"({"contractName":"x","contractVersion":-1})", "invalid value"},
    };
    for (const auto& c : cases) {
        auto state = json::decode_text<ApplicationSessionState>(c.text);
        if (*c.error == '\0') {
            ASSERT_TRUE(state) << c.text << ": " << state.error().message;
            EXPECT_EQ(*state, ApplicationSessionState::default_state()) << c.text;
        } else {
            ASSERT_FALSE(state) << c.text;
            EXPECT_NE(state.error().message.find(c.error), std::string::npos) << state.error().message;
        }
    }
    // Another contract still decodes; the normalisation replaces it.
    auto other = json::decode_text<ApplicationSessionState>(R"({"contractName":"Other","contractVersion":7})");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->contract_version, 7u);
}

}  // namespace
}  // namespace tillerwise::host::application_session
