// Host command documents: the 44 kinds by name and by index, required members, defaults and
// the reader's refusals.

#include "host_application/host_command.hpp"
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tillerwise::host::host_application {
namespace {

// Both arguments are inserted as raw JSON. The type needs its own quotes when it is a name and
// none when it is an index, so "\"move\"" and "6" are both possible. The body is a list of members
// without braces.
std::string envelope(std::string_view type, std::string_view body) {
    std::string text = R"({"contractName":"TillerwiseHostCommand","contractVersion":4,"type":)";
    text += type;
    // An empty body adds no comma, since a trailing one would make the text invalid JSON and hide
    // the error a test is after.
    if (!body.empty()) {
        text += ",";
        text += body;
    }
    text += "}";
    return text;
}

// Folds both results into one string, so a single comparison covers success and failure. On
// success the number is the position of the decoded alternative in the variant.
std::string outcome(std::string_view type, std::string_view body) {
    auto r = decode_host_command(envelope(type, body));
    return r ? "ok " + std::to_string(r->kind.index()) : r.error();
}

constexpr std::string_view kFrame = R"({"x":0,"y":0,"width":1,"height":1})";

// The smallest body each kind accepts, in declaration order.
struct KindCase {
    std::string_view name;
    // An owning string, since several rows are concatenated at run time and a view would point
    // into a temporary that is gone.
    std::string body;
    // The member reported when the body is empty. Where a kind requires several, it is the one the
    // decoder names first, such as surfaceId and not visible for set-visible.
    std::string_view first_required;  // empty: no required member
};

// The position of a row is the variant index the tests expect, and the defaults test also picks
// rows 9 and 25 by number. A new row therefore has to stand where its kind stands in the variant,
// and moving one shifts the expected index of those behind it.
std::vector<KindCase> kinds() {
    const std::string frame(kFrame);
    const std::string identity = R"({"sourceSha256":"a","interpretationSha256":"b"})";
    return {
        {"commit-mobile-feature-settings", R"("pickerState":null,"featureSettings":7)", "pickerState"},
        {"plan-analysis-shortcut",
         R"("key":"k","hasOpenLogs":true,"filtersForeground":false,"trackVisible":true,"percentileColoringEnabled":false)",
         "key"},
        {"plan-library-management", R"("action":"a","itemIds":[],"records":[])", "action"},
        {"activate-profile", R"("profile":"p")", "profile"},
        {"set-visible", R"("surfaceId":"s","visible":true)", "surfaceId"},
        {"focus", R"("surfaceId":"s")", "surfaceId"},
        {"move", R"("surfaceId":"s","frame":)" + frame, "surfaceId"},
        {"resize", R"("surfaceId":"s","frame":)" + frame, "surfaceId"},
        {"fit-on-screen", R"("surfaceId":"s","frame":)" + frame, "surfaceId"},
        {"commit-final-workspace-frame",
         R"("surfaceId":"s","profile":"p","operationType":"move","proposedNormalizedFrame":)" + frame +
             R"(,"hostMeasuredNormalizedSafeBounds":)" + frame + R"(,"hostMeasuredViewportSize":[320,240])",
         "surfaceId"},
        {"set-mode", R"("surfaceId":"s","mode":"floating")", "surfaceId"},
        {"apply-workspace-profile", R"("profile":"p","panels":{})", "profile"},
        {"restore-workspace-layout", R"("workspace":{"contractName":"c","contractVersion":5,"profiles":{}})",
         "workspace"},
        {"close-all-surfaces", "", ""},
        {"set-control-dock-expanded", R"("expanded":false)", "expanded"},
        {"phone-views-draft", R"("action":"begin")", "action"},
        {"enter-phone-split", R"("firstSurfaceId":"a","secondSurfaceId":"b")", "firstSurfaceId"},
        {"leave-phone-split", R"("focusedSurfaceId":"a")", "focusedSurfaceId"},
        {"replace-phone-pane", R"("paneIndex":1,"surfaceId":"a")", "paneIndex"},
        {"swap-phone-panes", "", ""},
        {"focus-phone-pane", R"("surfaceId":"a")", "surfaceId"},
        {"commit-phone-split-ratio", R"("profile":"phone-portrait","ratio":1)", "profile"},
        {"set-phone-split-viewport", R"("profile":"phone-portrait","usableExtent":300)", "profile"},
        {"commit-feature-settings",
         R"("featureId":"f","settingsContractName":"n","settingsContractVersion":1,"value":null)", "featureId"},
        {"restore-feature-settings-defaults", R"("featureId":"f")", "featureId"},
        {"reserve-import-output", R"("operationId":"o","itemId":"i","identity":)" + identity, "operationId"},
        {"finish-import-output", R"("operationId":"o","itemId":"i","reservationKey":"k")", "operationId"},
        {"begin-open-preflight", R"("operationId":"o","incoming":[],"existing":[])", "operationId"},
        {"resolve-open-preflight", R"("operationId":"o","revision":1,"choice":"keep","existing":[])", "operationId"},
        {"abort-open-preflight", R"("operationId":"o","currentLogIds":[])", "operationId"},
        {"settle-open-preflight", R"("operationId":"o","detachedLogIds":[])", "operationId"},
        {"finish-open-preflight", R"("operationId":"o","successfulLogIds":[],"currentLogIds":[])", "operationId"},
        {"begin-application-operation", R"("operationId":"o","operationType":"open","itemIds":["a"])",
         "operationId"},
        {"advance-application-operation", R"("operationId":"o","outcome":"source-acquired")", "operationId"},
        {"cancel-application-operation", R"("operationId":"o")", "operationId"},
        {"complete-application-operation", R"("operationId":"o")", "operationId"},
        {"fail-application-operation", R"("operationId":"o","failure":{"itemId":"i","code":"c","message":"m"})",
         "operationId"},
        {"set-active-log", "", ""},
        {"set-selected-logs", R"("logIds":[])", "logIds"},
        {"set-fleet-role", R"("logId":"l","role":"watch")", "logId"},
        {"set-fleet-roles", R"("logIds":["l"],"role":"focus")", "logIds"},
        {"make-primary-focus", R"("logId":"l")", "logId"},
        {"reset-fleet-roles", "", ""},
        {"reset-profile", "", ""},
    };
}

TEST(HostCommandTest, EveryKindByNameAndByIndexWithItsFirstRequiredMember) {
    const auto table = kinds();
    // A kind added to the variant without a row here stops the test at once, before the loop could
    // pass over a shortened table.
    ASSERT_EQ(table.size(), std::variant_size_v<HostApplicationCommandKind>);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const KindCase& c = table[i];
        SCOPED_TRACE(std::string(c.name));
        const std::string expected = "ok " + std::to_string(i);
        // The name and the bare index must lead to the same alternative: "move" and 6 both give
        // "ok 6".
        EXPECT_EQ(outcome("\"" + std::string(c.name) + "\"", c.body), expected);
        EXPECT_EQ(outcome(std::to_string(i), c.body), expected);
        // Unknown members are ignored by every kind.
        EXPECT_EQ(outcome("\"" + std::string(c.name) + "\"", c.body.empty() ? R"("zz":[1,2])" : c.body + R"(,"zz":null)"),
                  expected);
        // Kinds without a required member decode from an empty body, so there is no missing field
        // to ask about.
        if (!c.first_required.empty()) {
            EXPECT_EQ(outcome("\"" + std::string(c.name) + "\"", ""),
                      "missing field `" + std::string(c.first_required) + "`");
        }
    }
}

TEST(HostCommandTest, DefaultsOfAbsentMembers) {
    // The frame is given as a sequence here, read in the order x, y, width, height, whereas kFrame
    // uses the object form. Both are accepted.
    auto move = decode_host_command(envelope("\"move\"", R"("surfaceId":"s","frame":[0.1,0.2,0.3,0.4])"));
    ASSERT_TRUE(move);
    EXPECT_FALSE(std::get<command::Move>(move->kind).commit);
    EXPECT_EQ(std::get<command::Move>(move->kind).frame, (NormalizedFrame{0.1, 0.2, 0.3, 0.4}));

    // Index 32 is begin-application-operation in the table above. Its two flags have opposite
    // defaults, and an empty item list is no decoding error.
    auto begin = decode_host_command(envelope("32", R"("operationId":"o","operationType":"import","itemIds":[])"));
    ASSERT_TRUE(begin);
    const auto& b = std::get<command::BeginApplicationOperation>(begin->kind);
    EXPECT_TRUE(b.attach_after_commit);
    EXPECT_FALSE(b.progressive_display);
    EXPECT_EQ(b.operation_type, ApplicationOperationKind::import);

    // The row is copied because the vector returned by kinds() is gone at the end of this
    // statement.
    const KindCase frame_case = kinds()[9];
    auto commit = decode_host_command(envelope("\"commit-final-workspace-frame\"", frame_case.body));
    ASSERT_TRUE(commit);
    EXPECT_EQ(std::get<command::CommitFinalWorkspaceFrame>(commit->kind).host_measured_chrome_height, 0.0);

    auto reserve = decode_host_command(envelope("25", kinds()[25].body));
    ASSERT_TRUE(reserve);
    const auto& r = std::get<command::ReserveImportOutput>(reserve->kind);
    // The absent output key becomes the text "0", while the absent canonical hash stays unset, so
    // the two absences do not look alike to later code.
    EXPECT_EQ(r.identity.output_key, "0");
    EXPECT_FALSE(r.identity.canonical_source_sha256);
    EXPECT_TRUE(r.existing.empty());
    EXPECT_FALSE(r.allow_distinct);

    // An empty evidence list that was sent must stay distinguishable from one that was not sent,
    // so the check is on has_value and not on the number of entries.
    auto finish = decode_host_command(envelope("31", R"("operationId":"o","successfulLogIds":[],"currentLogIds":[],"currentEvidence":[])"));
    ASSERT_TRUE(finish);
    EXPECT_TRUE(std::get<command::FinishOpenPreflight>(finish->kind).current_evidence.has_value());

    // Absence and null both mean that no log is active. Null is not accepted in general: commit
    // set to null on a move is refused in the test below.
    for (std::string_view body : {"", R"("logId":null)"}) {
        auto active = decode_host_command(envelope("\"set-active-log\"", body));
        ASSERT_TRUE(active);
        EXPECT_FALSE(std::get<command::SetActiveLog>(active->kind).log_id);
    }

    // The panels form a map, where a repeated key is allowed and the last one wins, unlike a
    // repeated member of a command.
    auto apply = decode_host_command(
        envelope("11", R"("profile":"p","panels":{"b":{"zIndex":3},"a":{},"b":{"mode":"floating"}})"));
    ASSERT_TRUE(apply);
    const auto& panels = std::get<command::ApplyWorkspaceProfile>(apply->kind).panels;
    ASSERT_EQ(panels.size(), 2u);
    EXPECT_EQ(panels.begin()->first, "a");
    // The later b replaces the earlier one as a whole. Its zIndex of 3 is gone and not merged with
    // the mode.
    EXPECT_EQ(panels.at("b"), (WorkspacePanelPatch{std::nullopt, std::nullopt, std::nullopt, "floating"}));

    // The record is a sequence that stops after two values, so the third takes its default of
    // false. The repeated key k in the fields again keeps its last value.
    auto library = decode_host_command(
        envelope("2", R"("action":"a","itemIds":["x"],"records":[["x",true]],"fields":{"k":"1","k":"2"})"));
    ASSERT_TRUE(library);
    const auto& plan = std::get<command::PlanLibraryManagement>(library->kind);
    EXPECT_EQ(plan.records[0], (LibraryRecordEvidence{"x", true, false}));
    EXPECT_EQ(plan.fields.at("k"), "2");

    // The envelope is decoded; its contract is checked by the dispatcher, not here.
    auto old = decode_host_command(R"({"contractName":"x","contractVersion":3,"type":"reset-profile"})");
    ASSERT_TRUE(old);
    // Version 3 comes through unchanged, so the caller can see what was sent and decide on it.
    EXPECT_EQ(old->contract_version, 3u);
}

TEST(HostCommandTest, Refusals) {
    // The expected texts are beginnings of the real messages, which lets the long variant lists be
    // cut after the first name. Several inputs sit right at a limit: index 44 is one past the last
    // of 44 kinds, and 4294967296 is one more than a u32 can hold. A first logId of null still
    // counts for the duplicate check, and 1.0 is not taken as an integer.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {envelope("44", ""), "invalid value: integer `44`, expected variant index 0 <= i < 44"},
        {envelope("-1", ""), "invalid value: integer `-1`, expected variant index 0 <= i < 44"},
        {envelope("\"nope\"", ""), "unknown variant `nope`, expected one of `commit-mobile-feature-settings`"},
        {R"({"contractName":"TillerwiseHostCommand","contractVersion":4})", "missing field `type`"},
        {R"({"contractVersion":4,"type":"reset-profile"})", "missing field `contractName`"},
        {R"({"contractName":"TillerwiseHostCommand","type":"reset-profile"})", "missing field `contractVersion`"},
        {envelope("\"set-visible\"", R"("surfaceId":"s")"), "missing field `visible`"},
        {envelope("\"focus\"", R"("surfaceId":"s","surfaceId":"s")"), "duplicate field `surfaceId`"},
        {envelope("\"set-active-log\"", R"("logId":null,"logId":"a")"), "duplicate field `logId`"},
        {envelope("\"move\"", R"("surfaceId":"s","frame":{"x":0,"y":0,"width":1},"commit":true)"),
         "missing field `height`"},
        {envelope("\"move\"", R"("surfaceId":"s","frame":[0,0,1,1],"commit":null)"),
         "invalid type: null, expected a boolean"},
        {envelope("\"replace-phone-pane\"", R"("paneIndex":-1,"surfaceId":"a")"),
         "invalid value: integer `-1`, expected usize"},
        {envelope("\"replace-phone-pane\"", R"("paneIndex":1.0,"surfaceId":"a")"),
         "invalid type: floating point `1.0`, expected usize"},
        {envelope("\"commit-phone-split-ratio\"", R"("profile":"p","ratio":"1")"),
         "invalid type: string \"1\", expected f64"},
        {envelope("\"commit-feature-settings\"",
                  R"("featureId":"f","settingsContractName":"n","settingsContractVersion":4294967296,"value":1)"),
         "invalid value: integer `4294967296`, expected u32"},
        {envelope("\"plan-library-management\"", R"("action":"a","itemIds":[],"records":[],"fields":null)"),
         "invalid type: null, expected a map"},
        {envelope("\"reserve-import-output\"",
                  R"("operationId":"o","itemId":"i","identity":["a","b"],"existing":[{"logId":"l"}])"),
         "missing field `payloadState`"},
        {envelope("\"set-fleet-role\"", R"("logId":"l","role":2)"), "invalid type: integer `2`, expected string or map"},
        {envelope("\"set-fleet-role\"", R"("logId":"l","role":"Focus")"),
         "unknown variant `Focus`, expected one of `normal`, `watch`, `focus`, `hidden`"},
        {envelope("\"advance-application-operation\"", R"("operationId":"o","outcome":"done")"),
         "unknown variant `done`, expected one of `source-acquired`"},
        {envelope("\"set-selected-logs\"", R"("logIds":"a")"), "invalid type: string \"a\", expected a sequence"},
        {envelope("\"reset-profile\"", "") + " x", "trailing characters"},
        {"[1]", "invalid type: sequence, expected struct HostApplicationCommand"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto r = decode_host_command(text);
        // If decoding succeeded there would be no error to read on the next line, so the test has
        // to stop here.
        ASSERT_FALSE(r);
        // substr shortens itself to what is there, so a message shorter than expected gives a
        // plain mismatch and no exception.
        EXPECT_EQ(r.error().substr(0, expected.size()), expected);
    }
}

}  // namespace
}  // namespace tillerwise::host::host_application
