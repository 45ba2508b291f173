// The guided race pane's workspace actions through the application read: capture, add, resolve
// against the logs open now, edit, review and saved, and the refusals of each.

#include "application_read/application_read.hpp"

#include "json/value.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host::application_read {
namespace {

namespace json = core::json;

// Both arguments are raw JSON pasted into the request, so strings must come with their quotes. The
// workspace travels with each request and the new one comes back as the result, which is why the
// tests pass one result on as the next call's input.
json::Value guided(const std::string& workspace, const std::string& action) {
    const std::string text = R"({"contractName":"TillerwiseApplicationReadRequest","contractVersion":1,)"
                             R"("operation":"guided-race-workspace","workspace":)" + workspace + R"(,"action":)" + action + "}";
    auto out = application_read_json(text);
    // A refusal is returned as a JSON string, so tests can compare it through the same text
    // helper; that is why expected errors have quotes inside the raw literal.
    if (!out) return json::Value::string("error: " + out.error());
    auto parsed = json::parse(*out);
    return parsed ? *parsed->find("result") : json::Value();
}

std::string text(const json::Value& v) { return json::to_text(v); }
// Refers into the given workspace, which must outlive the reference and hold at least one draft.
const json::Value& draft0(const json::Value& ws) { return ws.find("drafts")->as_array().at(0); }
// The key has to be present, since the found pointer is dereferenced; a member that may be missing
// needs a separate check.
std::string member(const json::Value& v, std::string_view key) { return text(*v.find(key)); }

// Holds three sources, one more than the draft uses, so that a test can tell the draft's own
// sources from the whole search.
const std::string kEvidence =
    R"({"scope":{"fromTsMs":0,"toTsMs":100},"startEvents":[],"sources":[{"logId":"a","sourceFingerprint":"fa"},)"
    R"({"logId":"b","sourceFingerprint":"fb"},{"logId":"c","sourceFingerprint":"fc"}]})";

// Capture comes first because the draft takes its scope and sources from the captured evidence.
// The null workspace shows that the first action needs no stored one.
json::Value with_draft() {
    const json::Value captured = guided("null", R"({"type":"capture","evidence":)" + kEvidence + "}");
    return guided(text(captured), R"({"type":"add","draft":{"id":"r1","logIds":["a","b"],"title":"Race 1","savedAtMs":5}})");
}

TEST(GuidedRaceWorkspaceRead, AddKeepsTheSearchScopeAndSourcesOfItsBoats) {
    const json::Value ws = with_draft();
    const json::Value& d = draft0(ws);
    // The status, reviewed plan and receipts were not part of the add action; they are the
    // starting values a new draft receives.
    EXPECT_EQ(member(d, "status"), R"("draft")");
    EXPECT_EQ(member(d, "reviewedPlanId"), "null");
    EXPECT_EQ(member(d, "receipts"), "[]");
    EXPECT_EQ(member(d, "scope"), R"({"fromTsMs":0,"toTsMs":100})");
    // Source c is missing because the draft names only the logs a and b.
    EXPECT_EQ(member(d, "sources"), R"([{"logId":"a","sourceFingerprint":"fa"},{"logId":"b","sourceFingerprint":"fb"}])");
    EXPECT_EQ(member(d, "savedAtMs"), "5");
    EXPECT_EQ(text(guided(text(ws), R"({"type":"add","draft":{"id":"r1"}})")),
              R"("error: A race draft with this id already exists")");
    // The id must be a JSON string; the number 7 is refused, not converted.
    EXPECT_EQ(text(guided(text(ws), R"({"type":"add","draft":{"id":7}})")), R"("error: A race draft needs a text id")");
    EXPECT_EQ(text(guided(text(ws), R"({"type":"capture","evidence":[1]})")),
              R"("error: Captured guided evidence must be an object")");
    EXPECT_EQ(text(guided(text(ws), R"({"type":"drop"})")), R"("error: Unknown guided workspace action drop")");
}

TEST(GuidedRaceWorkspaceRead, ResolveMapsDraftLogsByFingerprintAndFlagsMissingOnes) {
    // The calls below all start from this same text, so the second resolve does not see the
    // mapping made by the first.
    const std::string ws = text(with_draft());
    // "a" reopened under another id, "b" unchanged.
    json::Value out = guided(ws, R"({"type":"resolve","sources":[{"logId":"a2","sourceFingerprint":"fa"},)"
                                 R"({"logId":"b","sourceFingerprint":"fb"}]})");
    // Keys are the draft's log ids, values the ids of the open logs with the same fingerprint: fa
    // is now found under a2.
    EXPECT_EQ(member(draft0(out), "resolvedLogIds"), R"({"a":"a2","b":"b"})");
    EXPECT_EQ(member(draft0(out), "needsSourceReview"), "false");
    // "b" is gone and "a" is ambiguous: both unresolved.
    out = guided(ws, R"({"type":"resolve","sources":[{"logId":"x","sourceFingerprint":"fa"},)"
                     R"({"logId":"y","sourceFingerprint":"fa"}]})");
    // Two open logs carry fa, so neither is picked, and no open log carries fb. A log without a
    // match has no entry at all, and one such log is enough to ask for a source review.
    EXPECT_EQ(member(draft0(out), "resolvedLogIds"), "{}");
    EXPECT_EQ(member(draft0(out), "needsSourceReview"), "true");
    EXPECT_EQ(text(guided(ws, R"({"type":"resolve","sources":{}})")), R"("error: Guided sources must be a list")");
}

TEST(GuidedRaceWorkspaceRead, EditReviewAndSavedFollowTheDraftsLife) {
    const std::string ws = text(with_draft());
    EXPECT_EQ(text(guided(ws, R"({"type":"review","draftId":"r1","evidence":{"planId":"guided-v1-x","canSave":false}})")),
              R"("error: Only a race that can be saved is reviewed")");
    const json::Value reviewed =
        guided(ws, R"({"type":"review","draftId":"r1","evidence":{"planId":"guided-v1-x","canSave":true}})");
    // The plan id of the evidence is stored in the draft, and the review also marks the draft as
    // selected.
    EXPECT_EQ(member(draft0(reviewed), "reviewedPlanId"), R"("guided-v1-x")");
    EXPECT_EQ(member(draft0(reviewed), "status"), R"("reviewed")");
    EXPECT_EQ(member(draft0(reviewed), "selected"), "true");

    // An edit drops the review; reserved members are not patched; new boats clear the mapping.
    const json::Value edited = guided(text(reviewed), R"({"type":"edit","draftId":"r1","patch":{"title":"<b>x</b>",)"
                                                      R"("id":"other","receipts":[1],"logIds":["a"]}})");
    // The patch asked for the id "other" and a receipts list. Both are ignored without refusing
    // the patch, and its title is still applied, with the markup characters unchanged.
    EXPECT_EQ(member(draft0(edited), "id"), R"("r1")");
    EXPECT_EQ(member(draft0(edited), "title"), R"("<b>x</b>")");
    EXPECT_EQ(member(draft0(edited), "receipts"), "[]");
    EXPECT_EQ(member(draft0(edited), "reviewedPlanId"), "null");
    EXPECT_EQ(member(draft0(edited), "status"), R"("draft")");
    EXPECT_EQ(member(draft0(edited), "resolvedLogIds"), "{}");
    EXPECT_EQ(text(guided(ws, R"({"type":"edit","draftId":"nope","patch":{}})")), R"("error: Unknown race draft")");
    EXPECT_EQ(text(guided(ws, R"({"type":"edit","draftId":"r1","patch":[]})")),
              R"("error: A race draft patch must be an object")");

    // A partial save keeps the draft open; the retry's receipts replace those of the same output.
    const json::Value partial = guided(text(reviewed), R"({"type":"saved","draftId":"r1","failureCount":1,"receipts":[)"
                                                       R"({"outputId":"o1","ok":true},{"outputId":"o2","ok":false}]})");
    // One failed output is enough for the partial status, and such a draft still accepts another
    // save.
    EXPECT_EQ(member(draft0(partial), "status"), R"("partial")");
    // Starts from the partial workspace, not the reviewed one, because the earlier receipts are
    // needed for the merge.
    const json::Value saved = guided(text(partial), R"({"type":"saved","draftId":"r1","failureCount":0,)"
                                                    R"("receipts":[{"outputId":"o2","ok":true}]})");
    EXPECT_EQ(member(draft0(saved), "status"), R"("saved")");
    // Receipts are matched by outputId: o1 stays from the first save, and the failed o2 is
    // replaced by the new one instead of being listed twice.
    EXPECT_EQ(member(draft0(saved), "receipts"), R"([{"ok":true,"outputId":"o1"},{"ok":true,"outputId":"o2"}])");
    EXPECT_EQ(text(guided(text(saved), R"({"type":"edit","draftId":"r1","patch":{"title":"y"}})")),
              R"("error: A saved race cannot be changed")");
    EXPECT_EQ(text(guided(ws, R"({"type":"saved","draftId":"r1","receipts":{}})")),
              R"("error: A save needs its receipts and failure count")");
}

TEST(GuidedRaceWorkspaceRead, StoredWorkspacesOfAnyShapeNormalise) {
    const std::string def = R"({"contractName":"TillerwiseGuidedRaceWorkspace","contractVersion":1,"drafts":[],"search":null})";
    // Drafts must be a list, so the object form gives an empty one. The last entry has a usable
    // draft but version 2, and is replaced by the default as a whole.
    for (const char* stored : {"null", "[1,2]", "\"text\"", R"({"drafts":{"id":"a"}})", R"({"contractVersion":2,"drafts":[{"id":"a"}]})"}) {
        EXPECT_EQ(text(guided(stored, R"({"type":"normalize"})")), def) << stored;
    }
    // A workspace without a contract version keeps its drafts. Of two drafts with the id a the
    // first wins, so n is gone, and the 5 is dropped because it is not an object.
    EXPECT_EQ(text(*guided(R"({"drafts":[{"id":"a"},{"id":"a","n":2},5]})", R"({"type":"normalize"})").find("drafts")),
              R"([{"id":"a"}])");
}

}  // namespace
}  // namespace tillerwise::host::application_read
