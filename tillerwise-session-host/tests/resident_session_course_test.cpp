// The course editor operation of the resident session: request decoding, the editor's refusal
// as one diagnostic, and a result.

#include "resident_session_slot.hpp"

#include "json/record.hpp"
#include "tests/portable_state_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host {
namespace {

namespace json = core::json;

TEST(ResidentSessionCourse, CourseEditorJson) {
    ResidentSessionSlot slot;
    core::testing::LogShape shape;
    shape.rows = 4;
    ASSERT_TRUE(slot.load_snapshot_json(json::encode_text(core::testing::generated_snapshot({"a", "b"}, shape))));
    const std::string revisions = json::encode_text(slot.session()->core().revisions());
    auto request = [&](std::string action, std::string extra = "") {
        return R"({"contractName":"TillerwiseCourseEditorRequest","contractVersion":1,"action":")" + action +
               R"(","expectedRevisions":)" + revisions + extra + "}";
    };

    auto bad = slot.course_editor_json(R"({"contractName":"TillerwiseCourseEditorRequest"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_json");
    EXPECT_EQ(bad.error().operation, "courseEditor");

    auto refused = slot.course_editor_json(request("Apply"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    ASSERT_EQ(refused.error().diagnostics.size(), 1u);
    EXPECT_EQ(refused.error().diagnostics[0].code, "course_request_rejected");
    EXPECT_EQ(refused.error().diagnostics[0].message, "Invalid Course request.");
    auto unknown = slot.course_editor_json(request("review", R"(,"raceKey":"x","recordedPosition":[1,{"a":null}])"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().diagnostics.at(0).message, "Choose one available race.");

    // Logs without race metadata form no race: the chooser answers.
    auto chooser = slot.course_editor_json(request("review"));
    ASSERT_TRUE(chooser) << chooser.error().detail;
    auto value = json::parse(*chooser);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->find("contractName")->as_string(), "TillerwiseCourseEditorResult");
    EXPECT_TRUE(value->find("races")->as_array().empty());
    EXPECT_EQ(value->find("sources")->as_array().size(), 2u);
}

TEST(ResidentSessionCourse, DetectOffsetMarksJson) {
    ResidentSessionSlot slot;
    core::testing::LogShape shape;
    shape.rows = 20;
    ASSERT_TRUE(slot.load_snapshot_json(json::encode_text(core::testing::generated_snapshot({"a", "b"}, shape))));
    auto request = [](std::string window, std::string queries) {
        return R"({"contractName":"TillerwiseOffsetDetectionRequest","contractVersion":1,"windDeg":10,"windowMs":)" +
               window + R"(,"minDistanceM":0,"applied":true,"queries":)" + queries + "}";
    };
    auto message = [&](const std::string& text) {
        auto r = slot.detect_offset_marks_json(text);
        if (r) return std::string("ok");
        if (r.error().diagnostics.empty()) return r.error().code;
        return r.error().code + " " + r.error().diagnostics[0].code + ": " + r.error().diagnostics[0].message;
    };
    const std::string invalid = "core_rejected offset_detection_request: Invalid offset detection contract or settings";
    EXPECT_EQ(message(request("14999.9", "[]")), invalid);
    EXPECT_EQ(message(request("3600000.5", "[]")), invalid);
    EXPECT_EQ(message(request("15000", "[]")), "ok");
    EXPECT_EQ(message(request("3600000", "[]")), "ok");
    EXPECT_EQ(message(request("60000", R"([{"logId":"a","raceKey":"r","pivots":[]},{"logId":"a","raceKey":"s","pivots":[]}])")),
              "core_rejected offset_detection_request: Duplicate offset detection log");
    EXPECT_EQ(message(request("60000", R"([{"logId":"zz","raceKey":"r","pivots":[]}])")),
              "core_rejected offset_detection_request: Offset detection log is not open");
    EXPECT_EQ(message(request("60000", R"([{"logId":"a","raceKey":"r"}])")), "invalid_json");

    // Pivots beyond the rows are dropped, not refused.
    auto r = slot.detect_offset_marks_json(
        request("60000", R"([{"logId":"a","raceKey":"r","pivots":[5,99999]},{"logId":"b","raceKey":"r","pivots":[]}])"));
    ASSERT_TRUE(r) << r.error().detail;
    auto value = json::parse(*r);
    ASSERT_TRUE(value);
    EXPECT_EQ(r->substr(0, 108),
              R"({"contractName":"TillerwiseOffsetDetectionResult","contractVersion":1,"revision":"joint_offset_v1","modelRev)");
    EXPECT_NE(r->find(R"(,"episodes":[)"), std::string::npos);
    EXPECT_EQ(r->substr(r->size() - 18), R"(,"diagnostics":[]})");
    EXPECT_EQ(value->find("revision")->as_string(), "joint_offset_v1");
    EXPECT_EQ(value->find("modelRevision")->as_unsigned(), slot.session()->core().revisions().model_revision);
}

}  // namespace
}  // namespace tillerwise::host
