// The tuning window's application reads: eligibility, the workspace actions and the source
// resolution of saved reviews.

#include "application_read/application_read.hpp"

#include "json/value.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host::application_read {
namespace {

namespace json = core::json;

// Sends one read request and returns its "result" value. fields is raw JSON text, one or more
// members without the outer braces, and is pasted in after the operation.
json::Value read_tuning(std::string_view operation, const std::string& fields) {
    const std::string text = R"({"contractName":"TillerwiseApplicationReadRequest","contractVersion":1,"operation":")" +
                             std::string(operation) + "\"," + fields + "}";
    auto out = application_read_json(text);
    // A refusal becomes a JSON string starting with "error: ", so tests can handle it as a value
    // like any other result.
    if (!out) return json::Value::string("error: " + out.error());
    auto parsed = json::parse(*out);
    // The result is copied out, because the parsed document ends with this function.
    return parsed ? *parsed->find("result") : json::Value();
}

// Anything but a string gives an empty text, so a request that wrongly succeeds fails the
// comparison with the expected message.
std::string error_of(const json::Value& v) { return v.is_string() ? v.as_string() : std::string(); }

// This constant must stay above the two below: they are built from it when the program starts, and
// constants in one file are initialised in the order they are written.
const std::string kSources =
    R"([{"logId":"a","sourceFingerprint":"fa"},{"logId":"b","sourceFingerprint":"fb"}])";
// The interval from 10000 to 80000 lies inside the scope from 0 to 100000, which leaves room to
// trim it and to step outside the scope.
const std::string kCandidate =
    R"({"id":"c1","focusLogId":"a","partnerLogId":"b","startMs":10000,"endMs":80000,"overlapGroup":1,)"
    R"("wind":{"mode":"set"},"geometry":{"status":"wind-unassessed"},)"
    R"("evidence":{"scope":{"fromTsMs":0,"toTsMs":100000},"sources":)" + kSources + "}}";
const std::string kSearch = R"({"request":{"focusLogId":"a"},"sources":)" + kSources +
                            R"(,"candidates":[)" + kCandidate + "]}";

// A log without a kind or a class is eligible, but null metadata is not. The kind "rc" and the
// class "RaceSense Mark" each exclude a log on their own.
TEST(TuningReads, EligibilityLeavesOutMarksAndCommitteeBoats) {
    EXPECT_TRUE(read_tuning("tuning-log-eligibility", R"("metadata":{"logId":"x"})").find("eligible")->as_bool());
    EXPECT_FALSE(read_tuning("tuning-log-eligibility", R"("metadata":{"logKind":"rc"})").find("eligible")->as_bool());
    EXPECT_FALSE(read_tuning("tuning-log-eligibility", R"("metadata":{"sailingClass":"RaceSense Mark"})").find("eligible")->as_bool());
    EXPECT_FALSE(read_tuning("tuning-log-eligibility", R"("metadata":null)").find("eligible")->as_bool());
}

TEST(TuningReads, WorkspaceActionsCaptureKeepTrimAndAdd) {
    const std::string empty = R"({"contractName":"TillerwiseTuningWorkspace","contractVersion":1,"search":null,"reviews":[]})";
    // A capture stores the search result in the workspace, where later review actions look up
    // their candidates by id.
    json::Value ws = read_tuning("tuning-workspace", R"("workspace":)" + empty + R"(,"action":{"type":"capture","result":)" + kSearch + "}");
    ASSERT_TRUE(ws.find("search")->is_object());
    // Each request carries the whole workspace, so a returned one is written back to text to
    // become the input of the next action.
    const std::string captured = json::to_text(ws);

    json::Value kept = read_tuning("tuning-workspace", R"("workspace":)" + captured + R"(,"action":{"type":"review","id":"c1","status":"kept"})");
    // This stops the test before the first review is indexed below.
    ASSERT_EQ(kept.find("reviews")->as_array().size(), 1u);
    const json::Value& review = kept.find("reviews")->as_array()[0];
    EXPECT_EQ(review.find("status")->as_string(), "kept");
    EXPECT_EQ(review.find("original")->find("candidate")->find("id")->as_string(), "c1");
    // The action sent only an id and a status; the scope comes from the evidence of the captured
    // candidate.
    EXPECT_EQ(review.find("scope")->find("toTsMs")->to_double(), 100000);

    // A trim keeps the id and replaces the boundaries; outside the scope it is refused.
    json::Value trimmed = read_tuning("tuning-workspace", R"("workspace":)" + json::to_text(kept) +
        R"(,"action":{"type":"review","id":"c1","startMs":20000,"endMs":70000,"notes":"<b>n</b>","status":"rejected"})");
    const json::Value& t = trimmed.find("reviews")->as_array()[0];
    // The notes come back as they were sent, markup included.
    EXPECT_EQ(t.find("startMs")->to_double(), 20000);
    EXPECT_EQ(t.find("notes")->as_string(), "<b>n</b>");
    EXPECT_EQ(t.find("status")->as_string(), "rejected");
    // The start is inside the scope, but the end of 170000 passes its limit of 100000. The request
    // starts from kept again, so the trim above plays no part.
    EXPECT_EQ(error_of(read_tuning("tuning-workspace", R"("workspace":)" + json::to_text(kept) +
                                   R"(,"action":{"type":"review","id":"c1","startMs":20000,"endMs":170000})")),
              "error: Review boundaries must stay inside captured search scope");
    // One character over the limit.
    EXPECT_EQ(error_of(read_tuning("tuning-workspace", R"("workspace":)" + json::to_text(kept) +
                                   R"(,"action":{"type":"review","id":"c1","notes":")" + std::string(4001, 'x') + R"("})")),
              "error: Review notes are limited to 4,000 characters");
    EXPECT_EQ(error_of(read_tuning("tuning-workspace", R"("workspace":)" + captured + R"(,"action":{"type":"review","id":"nope"})")),
              "error: The interval is not among the captured candidates");

    json::Value added = read_tuning("tuning-workspace", R"("workspace":)" + json::to_text(kept) +
        R"(,"action":{"type":"add","review":{"id":"manual:1","focusLogId":"a","partnerLogId":"b","startMs":1000,"endMs":9000,)"
        R"("scope":{"fromTsMs":0,"toTsMs":100000},"validationPreview":{"request":{"focusLogId":"a"},"sources":)" + kSources + "}}}");
    // The new review goes after the existing one, which keeps its place at index 0.
    ASSERT_EQ(added.find("reviews")->as_array().size(), 2u);
    const json::Value& m = added.find("reviews")->as_array()[1];
    // The request has neither a manual flag nor a status; the add action sets both.
    EXPECT_TRUE(m.find("manual")->as_bool());
    EXPECT_EQ(m.find("status")->as_string(), "kept");
    EXPECT_EQ(m.find("original")->find("sources")->as_array().size(), 2u);
    EXPECT_EQ(error_of(read_tuning("tuning-workspace", R"("workspace":)" + json::to_text(added) +
        R"(,"action":{"type":"add","review":{"id":"x","startMs":1,"endMs":2}})")),
              R"(error: A manual review id starts with "manual:")");
}

TEST(TuningReads, SourceResolutionMarksChangedSourcesAndRestoresTheFocus) {
    // This workspace has no contract name or version and is still accepted. Its one review is made
    // from the captured candidate c1, with a as focus and b as partner.
    json::Value ws = read_tuning("tuning-workspace",
        R"("workspace":{"search":)" + kSearch + R"(,"reviews":[]},"action":{"type":"review","id":"c1","status":"kept"})");
    const std::string saved = json::to_text(ws);
    // The same sources: resolved to themselves.
    json::Value same = read_tuning("tuning-source-resolution", R"("workspace":)" + saved + R"(,"sources":)" + kSources +
                                   R"(,"requestedFocusLogId":"","restorePreviousFocus":true)");
    // The requested focus is empty, so "a" comes from the saved workspace.
    EXPECT_EQ(same.find("focusLogId")->as_string(), "a");
    EXPECT_FALSE(same.find("focusUnavailable")->as_bool());
    const json::Value& r = same.find("workspace")->find("reviews")->as_array()[0];
    EXPECT_FALSE(r.find("needsSourceReview")->as_bool());
    EXPECT_EQ(r.find("resolvedPartnerLogId")->as_string(), "b");
    // The focus reopened under another id with the same content; the partner changed.
    json::Value moved = read_tuning("tuning-source-resolution", R"("workspace":)" + saved +
        R"(,"sources":[{"logId":"a2","sourceFingerprint":"fa"},{"logId":"b","sourceFingerprint":"other"}],)"
        R"("requestedFocusLogId":"","restorePreviousFocus":true)");
    // The previous focus is found by its fingerprint "fa", not by its log id, so it resolves to
    // a2.
    EXPECT_EQ(moved.find("focusLogId")->as_string(), "a2");
    // The partner is still called b, but its fingerprint went from "fb" to "other", and that is
    // enough to ask for a new look at the source.
    EXPECT_TRUE(moved.find("workspace")->find("reviews")->as_array()[0].find("needsSourceReview")->as_bool());
    // The previous focus is gone.
    json::Value gone = read_tuning("tuning-source-resolution", R"("workspace":)" + saved +
        R"(,"sources":[{"logId":"b","sourceFingerprint":"fb"}],"requestedFocusLogId":"b","restorePreviousFocus":true)");
    // Log b is both present and requested, yet it does not stand in for the lost focus while
    // restoring is on: the focus is null and marked unavailable.
    EXPECT_TRUE(gone.find("focusUnavailable")->as_bool());
    EXPECT_TRUE(gone.find("focusLogId")->is_null());
    // Without restoring, the requested focus is used.
    json::Value chosen = read_tuning("tuning-source-resolution", R"("workspace":)" + saved + R"(,"sources":)" + kSources +
                                     R"(,"requestedFocusLogId":"b","restorePreviousFocus":false)");
    // The saved focus a is also among the sources here, so the result shows that the request wins
    // when restoring is off.
    EXPECT_EQ(chosen.find("focusLogId")->as_string(), "b");
}

}  // namespace
}  // namespace tillerwise::host::application_read
