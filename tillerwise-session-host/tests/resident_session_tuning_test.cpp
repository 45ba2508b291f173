// The tuning runs of the resident session: the request text, the core's refusal as one
// "tuning_request_rejected" diagnostic, and written detection and preview results.

#include "resident_session_slot.hpp"

#include "json/record.hpp"
#include "tests/tuning/tuning_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host {
namespace {

namespace json = core::json;
using namespace core::tuning_testing;

// Builds the snapshot by hand and loads it through its JSON text, so each test starts from a slot
// holding logs "a" and "b". The load is checked with EXPECT because gtest's ASSERT macros need a
// function returning void.
ResidentSessionSlot loaded_pair() {
    core::portable_state::CoreStateSnapshot s;
    s.common_origin = core::portable_state::CommonOrigin{kLat0, kLon0};
    s.revisions = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    s.logs.push_back(boat_snapshot(straight_boat("a", 0, 400)));
    s.logs.push_back(boat_snapshot(straight_boat("b", 20, 400)));
    ResidentSessionSlot slot;
    EXPECT_TRUE(slot.load_snapshot_json(json::encode_text(s)));
    return slot;
}

// Has no closing brace, so each call adds its own last members and then the brace.
const std::string kHead =
    R"({"contractName":"TillerwiseTuningRequest","contractVersion":1,"focusLogId":"a","partnerLogIds":["b"],)"
    R"("rangeScope":"whole-logs","windAngleDeg":0,"referenceLengthM":10)";

TEST(ResidentSessionTuning, DetectAndPreviewJson) {
    ResidentSessionSlot slot = loaded_pair();
    // The text is well-formed JSON, so "invalid_json" also covers requests that parse but do not
    // decode.
    auto bad = slot.detect_tuning_runs_json(R"({"contractName":"x"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_json");
    EXPECT_EQ(bad.error().operation, "detectTuningRuns");

    // Both operations have one signature, so a member pointer runs the same refusal through each.
    // The size is asserted before diagnostics[0] is read.
    for (auto call : {&ResidentSessionSlot::detect_tuning_runs_json, &ResidentSessionSlot::preview_tuning_run_json}) {
        auto refused = (slot.*call)(kHead + R"(,"sensitivity":2})");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, "core_rejected");
        ASSERT_EQ(refused.error().diagnostics.size(), 1u);
        EXPECT_EQ(refused.error().diagnostics[0].code, "tuning_request_rejected");
        EXPECT_EQ(refused.error().diagnostics[0].message, "Invalid tuning controls");
    }

    auto found = slot.detect_tuning_runs_json(kHead + "}");
    ASSERT_TRUE(found) << found.error().detail;
    auto value = json::parse(*found);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->find("contractName")->as_string(), "TillerwiseTuningResult");
    ASSERT_EQ(value->find("candidates")->as_array().size(), 1u);
    EXPECT_TRUE(value->find("preview")->is_null());

    // The preview is an array of log id, start and end, here a span of 100000. Detection fills the
    // candidates and leaves "preview" null, while a preview request fills the points and leaves
    // the candidates empty.
    auto previewed = slot.preview_tuning_run_json(kHead + R"(,"preview":["b",1700000100000,1700000200000]})");
    ASSERT_TRUE(previewed) << previewed.error().detail;
    auto pv = json::parse(*previewed);
    ASSERT_TRUE(pv);
    EXPECT_EQ(pv->find("preview")->find("points")->as_array().size(), 161u);
    EXPECT_TRUE(pv->find("candidates")->as_array().empty());
}

}  // namespace
}  // namespace tillerwise::host
