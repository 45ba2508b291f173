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

}  // namespace
}  // namespace tillerwise::host
