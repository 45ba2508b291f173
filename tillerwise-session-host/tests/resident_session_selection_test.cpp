// The selection operations of the resident session: the result and projection documents, the
// top-level "detached" member, and decoding errors and refusals that leave the stored
// selection and its revision alone.

#include "resident_session_slot.hpp"

#include "json/record.hpp"
#include "model/selection_request.hpp"
#include "tests/portable_state_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host {
namespace {

namespace json = core::json;
using core::model::SelectionRequest;

template <typename T>
std::string selection_outcome(const HostResult<T>& r) {
    if (r) return "ok";
    return r.error().code + " " + r.error().operation + ": " + r.error().detail;
}

void load_selection_session(ResidentSessionSlot& slot) {
    core::testing::LogShape shape;
    shape.rows = 4;
    shape.value_columns = 1;
    shape.extras = false;
    ASSERT_TRUE(slot.load_snapshot_json(json::encode_text(core::testing::generated_snapshot({"b", "a"}, shape))));
}

SelectionRequest request_for(const ResidentSessionSlot& slot) {
    SelectionRequest r;
    r.reason = "test";
    r.time_range.key = "k";
    r.filters.selected_race = "all";
    r.filters.selected_leg = "all";
    r.filters.advanced = json::Value::object();
    r.filters.polar.state_key = "off";
    r.filters.polar.angle_source = "atw";
    r.filters.maneuver.tack = {0, 0, 5};
    r.filters.maneuver.gybe = {0, 0, 5};
    for (const auto& log : slot.session()->core().logs()) {
        r.logs.push_back({log.log_id, log.length, log.revisions.derived_revision, "leg", "leg_kind", "", {}});
        r.open_log_ids.push_back(log.log_id);
    }
    return r;
}

// The request text with extra top-level members (e.g. R"("detached":true)").
std::string text_of(const SelectionRequest& r, std::string_view extra = {}) {
    std::string t = json::encode_text(r);
    if (!extra.empty()) t.insert(t.size() - 1, "," + std::string(extra));
    return t;
}

json::Value parse_selection_text(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

uint64_t selection_revision(const ResidentSessionSlot& slot) {
    return slot.session()->core().revisions().selection_revision;
}

TEST(ResidentSessionSelection, ResolvesReusesAndRunsDetached) {
    ResidentSessionSlot slot;
    load_selection_session(slot);
    const SelectionRequest request = request_for(slot);
    const uint64_t before = selection_revision(slot);

    auto first = slot.get_selection_result_json(text_of(request));
    ASSERT_TRUE(first) << selection_outcome(first);
    const json::Value result = parse_selection_text(*first);
    EXPECT_EQ(result.find("contractName")->as_string(), "TillerwiseSelectionResult");
    EXPECT_TRUE(result.find("changed")->as_bool());
    EXPECT_EQ(result.find("selectedCount")->as_unsigned(), 8u);
    // Members in their written order.
    EXPECT_NE(first->find(R"("changed":true,"requestReason":"test","windAngleDeg":0.0,)"
                          R"("timeRange":{"fromTsMs":null,"toTsMs":null,"key":"k"},"revisions":{"pointsRevision":0},)"),
              std::string::npos)
        << *first;
    EXPECT_NE(first->find(R"("selectedCount":8,"logCount":2,"intervalsByLog":)"
                          R"([{"logId":"a","intervals":[{"startIndex":0,"endIndexExclusive":4,"count":4}]},)"
                          R"({"logId":"b","intervals":[{"startIndex":0,"endIndexExclusive":4,"count":4}]}],)"
                          R"("overallRoundingCutPositions":[],"diagnostics":[],)"
                          R"("effects":[{"type":"needsFilteredAverageRefresh","logIds":["a","b"],"reason":"test"}]})"),
              std::string::npos)
        << *first;
    EXPECT_EQ(selection_revision(slot), before + 1);

    // A detached call with other filters changes neither the stored selection nor its revision.
    SelectionRequest narrowed = request;
    narrowed.time_range.to_ts_ms = 1700000000100.0;
    const auto stored = slot.session()->core().selection();
    auto detached = slot.get_selection_result_json(text_of(narrowed, R"("detached":true)"));
    ASSERT_TRUE(detached) << selection_outcome(detached);
    EXPECT_EQ(parse_selection_text(*detached).find("selectedCount")->as_unsigned(), 4u);
    EXPECT_EQ(slot.session()->core().selection(), stored);
    EXPECT_EQ(selection_revision(slot), before + 1);

    // Only the boolean true detaches.
    SelectionRequest again = request;
    again.reason = "again";
    auto reused = slot.get_selection_result_json(text_of(again, R"("detached":"true")"));
    ASSERT_TRUE(reused) << selection_outcome(reused);
    const json::Value reuse = parse_selection_text(*reused);
    EXPECT_FALSE(reuse.find("changed")->as_bool());
    EXPECT_EQ(reuse.find("requestReason")->as_string(), "again");
    EXPECT_EQ(json::encode_text(*reuse.find("effects")), "[]");
    EXPECT_EQ(selection_revision(slot), before + 1);
}

TEST(ResidentSessionSelection, BadRequestsLeaveTheSelectionAlone) {
    ResidentSessionSlot slot;
    load_selection_session(slot);
    SelectionRequest request = request_for(slot);
    ASSERT_TRUE(slot.get_selection_result_json(text_of(request)));
    const auto stored = slot.session()->core().selection();
    const uint64_t revision = selection_revision(slot);

    EXPECT_EQ(selection_outcome(slot.get_selection_result_json("{")).substr(0, 33), "invalid_json getSelectionResult: ");
    std::string no_reason = text_of(request);
    no_reason.replace(no_reason.find(R"("reason":"test",)"), 16, "");
    EXPECT_EQ(selection_outcome(slot.prepare_selection_projection_json(no_reason)).substr(0, 63),
              "invalid_json prepareSelectionProjection: missing field `reason`");
    request.logs[0].length = 99;
    for (const char* extra : {"", R"("detached":true)"}) {
        auto refused = slot.get_selection_result_json(text_of(request, extra));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, "core_rejected");
        EXPECT_EQ(refused.error().operation, "getSelectionResult");
        auto projection = slot.prepare_selection_projection_json(text_of(request, extra));
        ASSERT_FALSE(projection);
        EXPECT_EQ(projection.error().operation, "prepareSelectionProjection");
    }
    EXPECT_EQ(slot.session()->core().selection(), stored);
    EXPECT_EQ(selection_revision(slot), revision);
}

TEST(ResidentSessionSelection, ProjectionCarriesTheFilterRows) {
    ResidentSessionSlot slot;
    load_selection_session(slot);
    SelectionRequest request = request_for(slot);
    request.time_range.from_ts_ms = 1700000000200.0;
    const uint64_t revision = selection_revision(slot);
    auto detached = slot.prepare_selection_projection_json(text_of(request, R"("detached":true)"));
    ASSERT_TRUE(detached) << selection_outcome(detached);
    const json::Value projection = parse_selection_text(*detached);
    EXPECT_EQ(projection.find("contractName")->as_string(), "TillerwiseSelectionProjectionResult");
    EXPECT_EQ(projection.find("selection")->find("selectedCount")->as_unsigned(), 4u);
    // The filter rows in handle order ("b" came first), before the time range cut them.
    EXPECT_NE(detached->find(R"("filterIntervalsByLog":)"
                             R"([{"logId":"b","intervals":[{"startIndex":0,"endIndexExclusive":4,"count":4}]},)"
                             R"({"logId":"a","intervals":[{"startIndex":0,"endIndexExclusive":4,"count":4}]}]})"),
              std::string::npos)
        << *detached;
    EXPECT_FALSE(slot.session()->core().selection().evaluated);
    EXPECT_EQ(selection_revision(slot), revision);

    auto stored = slot.prepare_selection_projection_json(text_of(request));
    ASSERT_TRUE(stored) << selection_outcome(stored);
    EXPECT_TRUE(slot.session()->core().selection().evaluated);
    EXPECT_EQ(selection_revision(slot), revision + 1);
}

}  // namespace
}  // namespace tillerwise::host
