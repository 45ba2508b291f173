// Commands that reach the other host modules through the dispatch: application operations
// with their loop and replacement, the open preflight's open logs, fleet roles and their
// follow-up effects, import outputs and the planning commands.

#include "host_application_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tillerwise::host::host_application {
namespace {

using namespace testing;

// rfind with start position 0 matches at the very beginning alone, so a transition that merely
// contains "error: " further in still counts as a success. Commands report a refusal as such a
// text, which is why the tests compare strings instead of catching exceptions.
bool host_application_session_ok(const std::string& transition) { return transition.rfind("error: ", 0) != 0; }
std::string persist() { return R"([{"type":"persist-snapshot"}])"; }

// Makes `ids` the open logs through an open preflight begin with them as the existing logs.
std::string open_logs(HostApplication& app, const std::vector<std::string>& ids) {
    // The opening bracket makes the size 1 before the first id, so the size test leaves out the
    // comma just there: {"a","b"} gives [{"logId":"a"},{"logId":"b"}] and an empty vector gives
    // []. Ids go in unescaped and must be plain text.
    std::string existing = "[";
    for (const std::string& id : ids) existing += (existing.size() > 1 ? ",{\"logId\":\"" : "{\"logId\":\"") + id + "\"}";
    existing += "]";
    // The incoming log "new" does not become open through this call; after open_logs(app, {"a",
    // "b"}) the session lists a and b.
    return run(app, "begin-open-preflight",
               R"("operationId":"pre","incoming":[{"logId":"new"}],"existing":)" + existing);
}

// The per-surface follow-up of a fleet-role change with the shipped registry and the default
// tablet-landscape layout (track, polar, table and graph visible).
std::string surface_follow_up(uint64_t revision) {
    // The result starts with a comma and has no brackets, so it can be spliced in right behind the
    // fleet-roles-committed effect. The tests compare whole strings, so the order of the ids below
    // is part of the expectation.
    std::string out;
    for (const char* id : {"track", "start", "polar", "boat", "boxplot", "distribution", "segments", "race", "table",
                           "xy", "graph", "maneuvers-list", "maneuvers-summary", "maneuvers-track",
                           "maneuvers-graph", "buttons"}) {
        const std::string s(id);
        // The visible surfaces are fixed here and not read from the application, so the result
        // fits just as long as the test has not changed any visibility. A visible surface yields
        // two effects without a revision, a hidden one yields a single effect that carries it.
        if (s == "track" || s == "polar" || s == "table" || s == "graph") {
            out += R"(,{"type":"cancel-surface","surfaceId":")" + s + R"("},{"type":"refresh-surface","surfaceId":")" + s + "\"}";
        } else {
            out += R"(,{"type":"mark-surface-dirty","surfaceId":")" + s +
                   R"(","reason":"fleet-role-change","revision":)" + std::to_string(revision) + "}";
        }
    }
    return out;
}

// The same ids in the same order as the loop in surface_follow_up; a surface added to one has to
// be added to the other.
constexpr std::string_view kConsumers =
    R"(["track","start","polar","boat","boxplot","distribution","segments","race","table","xy","graph","maneuvers-list","maneuvers-summary","maneuvers-track","maneuvers-graph","buttons"])";

TEST(HostSessionTest, FleetRoleChangesAndPruningAppendTheirFollowUp) {
    HostApplication app = load();
    // The logs are opened first because a role can be given to an open log alone; zz below is
    // refused for that reason.
    ASSERT_TRUE(host_application_session_ok(open_logs(app, {"a", "b"})));
    EXPECT_EQ(app.snapshot().application_session.open_log_ids, (std::vector<std::string>{"a", "b"}));

    EXPECT_EQ(run(app, "set-fleet-role", R"("logId":"zz","role":"focus")").rfind("error: ", 0), 0u);
    const std::string focus = run(app, "set-fleet-role", R"("logId":"a","role":"focus")");
    EXPECT_EQ(changed_of(focus), kConsumers);
    // The refused command for zz used up no revision, so this first accepted change is revision 1.
    // The closing recompute goes with primaryFocusChanged being true.
    EXPECT_EQ(effects_of(focus), R"([{"type":"fleet-roles-committed","revision":1,"primaryFocusChanged":true})" +
                                     surface_follow_up(1) +
                                     R"(,{"type":"recompute-analysis-control","primaryFocusLogId":"a","fleetRoleRevision":1}])");

    // Giving b the watch role leaves a as the primary focus, so the revision rises to 2 but no
    // recompute follows.
    const std::string watch = run(app, "set-fleet-role", R"("logId":"b","role":"watch")");
    EXPECT_EQ(effects_of(watch),
              R"([{"type":"fleet-roles-committed","revision":2,"primaryFocusChanged":false})" + surface_follow_up(2) + "]");

    // A hidden consumer is marked dirty instead of being refreshed.
    ASSERT_TRUE(host_application_session_ok(run(app, "set-visible", R"("surfaceId":"track","visible":false)")));

    // Closing the focused log drops its role behind the command's own effects; without a
    // primary focus left, the recompute names none.
    const std::string closed = open_logs(app, {"b"});
    // Passing b alone as the existing logs is what closes a. The plan in the middle of the list is
    // long, so the effects are checked by their start, one inner stretch and their end.
    const std::string effects = effects_of(closed);
    EXPECT_EQ(effects.rfind(R"([{"type":"open-preflight-planned","plan":{"contractName":"TillerwiseOpenPreflight")", 0), 0u);
    // The leading brace ties persist-snapshot directly to the end of the plan object, which proves
    // that the follow-up comes behind the command's own effects. The stretch ends in the dirty
    // mark for track, the surface hidden above.
    EXPECT_NE(effects.find(R"(},{"type":"persist-snapshot"},{"type":"fleet-roles-committed","revision":3,"primaryFocusChanged":true},{"type":"mark-surface-dirty","surfaceId":"track")"),
              std::string::npos);
    EXPECT_TRUE(effects.ends_with(R"(,{"type":"recompute-analysis-control","fleetRoleRevision":3}])")) << effects;
    // The watch role of b is the one assignment left.
    EXPECT_EQ(app.runtime_state().fleet_roles.assignments.size(), 1u);

    // Nothing to prune: no follow-up.
    EXPECT_EQ(effects_of(run(app, "reset-profile")), R"([{"type":"persist-snapshot"}])");
    // surface_follow_up expects a refresh for track, so this also shows that reset-profile brought
    // the hidden track back. Dropping the watch role of b changes no primary focus, hence no
    // recompute.
    EXPECT_EQ(effects_of(run(app, "reset-fleet-roles")),
              R"([{"type":"fleet-roles-committed","revision":4,"primaryFocusChanged":false})" + surface_follow_up(4) + "]");
}

// The items are taken as JSON text, so a test can pass blanks and duplicates as they are.
std::string begin_operation(HostApplication& app, std::string_view id, std::string_view items) {
    return run(app, "begin-application-operation",
               std::string(R"("operationId":")") + std::string(id) + R"(","operationType":"open","itemIds":)" +
                   std::string(items));
}

TEST(HostSessionTest, OperationsRunAsALoopAndABeginReplacesTheRunningOne) {
    HostApplication app = load();
    // The answer to a begin is the first step to carry out. Reporting that step's outcome yields
    // the next one, here acquire-source and then read-source, and a snapshot is asked for along
    // with each.
    EXPECT_EQ(effects_of(begin_operation(app, "op1", R"(["x"])")),
              R"([{"type":"acquire-source","operationId":"op1","itemId":"x","operationType":"open"},{"type":"persist-snapshot"}])");
    const std::string read = run(app, "advance-application-operation", R"("operationId":"op1","itemId":"x","outcome":"source-acquired")");
    EXPECT_EQ(effects_of(read),
              R"([{"type":"read-source","operationId":"op1","itemId":"x","operationType":"open"},{"type":"persist-snapshot"}])");
    // Stale reports change nothing.
    EXPECT_EQ(effects_of(run(app, "advance-application-operation", R"("operationId":"old","itemId":"x","outcome":"source-read")")),
              "[]");
    // An id that is not running gives an empty effect list and not an error, for cancel as for
    // advance.
    EXPECT_EQ(effects_of(run(app, "cancel-application-operation", R"("operationId":"old")")), "[]");

    // A new begin replaces the running operation, also after a reload that restored it.
    const std::string stored = *app.snapshot_json();
    // Without op1 in the stored text the reload would have no operation to restore, and the
    // replacement below would prove nothing.
    ASSERT_NE(stored.find(R"("operationId":"op1")"), std::string::npos);
    HostApplication reloaded = load(stored);
    EXPECT_EQ(*reloaded.snapshot_json(), stored);
    // The item id " y " comes out trimmed as y, and neither the duplicate nor the empty id makes
    // the begin fail.
    EXPECT_EQ(effects_of(begin_operation(reloaded, "op2", R"([" y ","y",""])")),
              R"([{"type":"acquire-source","operationId":"op2","itemId":"y","operationType":"open"},{"type":"persist-snapshot"}])");
    // op1 was replaced by op2, so a report for it is now stale even though it was running when the
    // snapshot was stored.
    EXPECT_EQ(effects_of(run(reloaded, "advance-application-operation", R"("operationId":"op1","itemId":"x","outcome":"source-read")")),
              "[]");
    // A blank operation id is refused, unlike a blank item id. The refusal leaves op2 in place,
    // which the failure report below relies on.
    EXPECT_EQ(run(reloaded, "begin-application-operation", R"("operationId":" ","operationType":"open","itemIds":["x"])"),
              "error: application operation ID must not be empty");

    // Failing the step reports it; the failed operation stays readable.
    const std::string failed = run(reloaded, "fail-application-operation",
                                   R"("operationId":"op2","itemId":"y","failure":{"itemId":"y","code":"read","message":"gone"})");
    ASSERT_TRUE(host_application_session_ok(failed));
    EXPECT_NE(effects_of(failed).find(R"({"type":"user-facing-diagnostic","diagnostic":{"code":"read")"), std::string::npos);

    // No log is open in this application, so a selection naming one is refused, while setting no
    // active log when there is none is simply no change.
    EXPECT_EQ(run(reloaded, "set-selected-logs", R"("logIds":["nope"])"), "error: selected logs must be open");
    EXPECT_EQ(effects_of(run(reloaded, "set-active-log", "")), "[]");
}

// The outcome the page reports for a step effect, or empty for an effect that is no step.
std::string outcome_for(const core::json::Value& effect) {
    const std::string type = effect.find("type")->as_string();
    if (type == "acquire-source") return "source-acquired";
    if (type == "read-source") return "source-read";
    if (type == "core-attach") return "attached";
    if (type == "core-detach") return "detached";
    if (type == "present-basic-display") return "basic-display-presented";
    if (type == "initialize-analysis") return "analysis-initialized";
    if (type == "persist-catalogue") return "catalogue-persisted";
    if (type == "refresh-workspace") return "workspace-refreshed";
    // Four steps share this effect type and differ in their action. Whatever is not stage, verify
    // or commit is answered as a completed rollback.
    if (type == "catalogue-transaction") {
        const std::string action = effect.find("action")->as_string();
        return action == "stage" ? "staged" : action == "verify" ? "verified" : action == "commit" ? "committed" : "rollback-completed";
    }
    // The closing loop below stops when a transition holds no effect with an outcome, so a new
    // step type has to be added above or the loop ends early.
    return "";
}

TEST(HostSessionTest, ClosingTheLastLogClearsThePolarFilters) {
    namespace json = core::json;
    // A fresh snapshot serves as the template, so replacing two members is enough to get a text
    // that loads.
    auto stored = json::parse(*load().snapshot_json());
    ASSERT_TRUE(stored);
    auto session = json::parse(R"({"contractName":"TillerwiseApplicationSession","contractVersion":1,"openLogIds":["a"],"activeLogId":"a","selectedLogIds":["a"]})");
    stored->set("applicationSession", std::move(*session));
    // The values differ from the defaults on purpose of the check at the end: enabled is false,
    // the slider is 10 and one polar filter is set. The entry starts at revision 4, so one commit
    // brings it to 5.
    auto settings = json::parse(R"({"contractName":"TillerwiseFeatureSettingsState","contractVersion":1,"diagnostics":[],"entries":{"filters":{"settingsContractName":"TillerwiseAnalysisFiltersFeatureSettings","settingsContractVersion":2,"revision":4,"applied":true,"value":{"commonPolar":{"enabled":false,"sliderPct":10},"polar":{"filters":[{"type":"tws"}]}}}}})");
    stored->set("featureSettings", std::move(*settings));
    HostApplication app = load(json::to_text(*stored));

    std::string t = run(app, "begin-application-operation", R"("operationId":"close","operationType":"close","itemIds":["a"])");
    std::vector<std::string> kinds;
    std::string all_effects;
    // The limit keeps an operation that does not finish from hanging the test; the checks after
    // the loop then decide the result.
    for (int guard = 0; guard < 20; ++guard) {
        ASSERT_TRUE(host_application_session_ok(t)) << t;
        all_effects += effects_of(t);
        auto effects = json::parse(effects_of(t));
        ASSERT_TRUE(effects);
        std::string next;
        std::string item;
        for (const json::Value& e : effects->as_array()) {
            kinds.push_back(e.find("type")->as_string());
            // The first effect with an outcome is taken as the step to report; the others are
            // merely recorded. Some effects may lack an itemId, and the report then leaves it out
            // too.
            if (next.empty() && !outcome_for(e).empty()) {
                next = outcome_for(e);
                if (const json::Value* id = e.find("itemId")) item = id->as_string();
            }
        }
        if (next.empty()) break;
        t = run(app, "advance-application-operation",
                R"("operationId":"close","outcome":")" + next + "\"" + (item.empty() ? "" : R"(,"itemId":")" + item + "\""));
    }
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "core-detach"), kinds.end());
    // The closing bracket in the searched text pins these two effects to the end of one effect
    // list: the filters are committed first and the snapshot is persisted after them.
    EXPECT_NE(all_effects.find(R"({"type":"feature-settings-committed","featureId":"filters","revision":5,"restored":false,"refreshSurfaceIds":[]},{"type":"persist-snapshot"}])"),
              std::string::npos)
        << all_effects;
    EXPECT_TRUE(app.snapshot().application_session.open_log_ids.empty());
    const json::Value* entry = app.snapshot().feature_settings.find("entries")->find("filters");
    // The stored slider of 10 is back at 25.0, enabled is true again and the filter list is empty,
    // with the missing members filled in.
    EXPECT_EQ(json::to_text(*entry->find("value")),
              R"({"commonPolar":{"enabled":true,"grouping":"boat","mode":"top_percentage","sliderPct":25.0},)"
              R"("commonPolarDefaults":{"grouping":"boat","mode":"top_percentage"},)"
              R"("contractName":"TillerwiseAnalysisFiltersFeatureSettings","contractVersion":2,"polar":{"filters":[]}})");
    EXPECT_EQ(entry->find("revision")->as_unsigned(), 5u);
}

TEST(HostSessionTest, OpenPreflightKeepsTheOpenLogsOfTheSession) {
    HostApplication app = load();
    // The two coverages lie apart, A ending at 10 and B starting at 1000. The plan stops in the
    // confirmation phase, which gives the resolve commands below a question to answer.
    const std::string a = R"({"logId":"a","title":"A","coverage":{"startTs":0,"endTs":10}})";
    const std::string b = R"({"logId":"b","title":"B","coverage":{"startTs":1000,"endTs":2000}})";
    const std::string begun =
        run(app, "begin-open-preflight", R"("operationId":"op","incoming":[)" + b + R"(],"existing":[)" + a + "]");
    EXPECT_NE(begun.find(R"("phase":"confirmation")"), std::string::npos) << begun;
    EXPECT_TRUE(effects_of(begun).ends_with(R"(},{"type":"persist-snapshot"}])"));
    // Beginning makes the existing log the open one; the incoming b is not listed.
    EXPECT_EQ(app.snapshot().application_session.open_log_ids, (std::vector<std::string>{"a"}));
    // The refused choice does not use up the question: revision 1 is still accepted further down.
    EXPECT_EQ(run(app, "resolve-open-preflight", R"("operationId":"op","revision":1,"choice":"maybe","existing":[)" + a + "]"),
              "error: invalid opening choice");
    // A stale answer changes nothing.
    EXPECT_EQ(effects_of(run(app, "resolve-open-preflight", R"("operationId":"op","revision":9,"choice":"replace","existing":[])")),
              "[]");
    EXPECT_EQ(app.snapshot().application_session.open_log_ids, (std::vector<std::string>{"a"}));
    const std::string resolved =
        run(app, "resolve-open-preflight", R"("operationId":"op","revision":1,"choice":"replace","existing":[)" + a + "]");
    EXPECT_NE(resolved.find(R"("phase":"ready")"), std::string::npos) << resolved;
    // With replace chosen, the log to detach is the current one that is not among the successful
    // ones: a, b without b leaves a.
    const std::string finished =
        run(app, "finish-open-preflight", R"("operationId":"op","successfulLogIds":["b"],"currentLogIds":["a","b"])");
    EXPECT_NE(finished.find(R"("detachLogIds":["a"])"), std::string::npos) << finished;
    // Naming a log outside the planned detach is an error, while a foreign operation id is quietly
    // ignored. Neither removes a from the session.
    EXPECT_EQ(run(app, "settle-open-preflight", R"("operationId":"op","detachedLogIds":["zz"])"),
              "error: unplanned opening detach");
    EXPECT_EQ(effects_of(run(app, "settle-open-preflight", R"("operationId":"other","detachedLogIds":["a"])")), "[]");
    EXPECT_EQ(app.snapshot().application_session.open_log_ids, (std::vector<std::string>{"a"}));
    EXPECT_EQ(effects_of(run(app, "settle-open-preflight", R"("operationId":"op","detachedLogIds":["a"])")),
              persist());
    // The list is empty and does not hold b: settling removes the detached log but does not add
    // the successful one.
    EXPECT_TRUE(app.snapshot().application_session.open_log_ids.empty());
}

TEST(HostSessionTest, ImportOutputsAndPlans) {
    HostApplication app = load();
    // Sixty-four lowercase hex digits, the form of a SHA-256 hash, so the identity passes the
    // check that "A" and "b" fail below.
    const std::string hash(64, 'a');
    const std::string identity =
        R"("identity":{"sourceSha256":")" + hash + R"(","interpretationSha256":")" + hash + R"("})";
    const std::string reserved =
        run(app, "reserve-import-output", R"("operationId":"imp","itemId":"i1",)" + identity);
    EXPECT_EQ(effects_of(reserved).rfind(R"([{"type":"import-admission","decision":{"contractName":"TillerwiseImportAdmission","contractVersion":1,"action":"import","reservationKey":"v1:)", 0),
              0u);
    EXPECT_EQ(run(app, "reserve-import-output", R"("operationId":"imp","itemId":"i1","identity":{"sourceSha256":"A","interpretationSha256":"b"})"),
              "error: Import identity requires lowercase SHA-256 hashes.");

    // effects_of hands an error text back as it is, so a refusal can be compared through it.
    EXPECT_EQ(effects_of(run(app, "plan-analysis-shortcut",
                             R"("key":"z","hasOpenLogs":true,"filtersForeground":false,"trackVisible":true,"percentileColoringEnabled":false)")),
              "error: unsupported analysis shortcut");

    // The time offset of a library edit: seconds, mm:ss or hh:mm:ss, signed.
    for (auto [text, expected] : std::vector<std::pair<std::string, std::string>>{
             {"", "null"}, {"90", "90000.0"}, {"1:30", "90000.0"}, {"-0:05", "-5000.0"},
             {"1:90", "error: Use seconds, mm:ss or hh:mm:ss for the time offset."},
             {"abc", "error: Use seconds, mm:ss or hh:mm:ss for the time offset."}}) {
        SCOPED_TRACE(text);
        const std::string t = run(app, "plan-library-management",
                                  R"("action":"edit","itemIds":["l"],"records":[{"logId":"l"}],"fields":{"logName":"x","timeOffset":")" +
                                      text + "\"}");
        if (!host_application_session_ok(t)) {
            EXPECT_EQ(t, expected);
            continue;
        }
        const std::string effects = effects_of(t);
        EXPECT_EQ(effects.rfind(R"([{"type":"library-management-planned","plan":{"contractName":"TillerwiseLibraryManagementPlan")", 0), 0u);
        // The comma behind the number makes the match end there, so a longer number with the same
        // beginning would not pass.
        EXPECT_NE(effects.find(R"("timeOffsetMs":)" + expected + ","), std::string::npos) << effects;
    }
}

}  // namespace
}  // namespace tillerwise::host::host_application
