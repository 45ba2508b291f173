// The maneuver visual requests: the flattened common part as the decoders read it, and the
// checks of the common part, the graph window and the track window with their codes.

#include "visual_fixture.hpp"

#include "json/record.hpp"
#include "windows/maneuver_visuals/graph_window.hpp"
#include "windows/maneuver_visuals/track_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace diagnostics;
using namespace model;
using namespace windows;
namespace {

// Picks the decoder for one of the two request types and folds its result into one string, so a
// table row can hold either outcome: "ok" for success, the error message otherwise.
std::string text_error(std::string_view text, bool graph) {
    if (graph) {
        auto r = json::decode_text<ManeuverGraphWindowRequest>(text);
        return r ? "ok" : r.error().message;
    }
    auto r = json::decode_text<ManeuverTrackWindowRequest>(text);
    return r ? "ok" : r.error().message;
}

// Keeps the order and any repeats of the diagnostics, so comparing with a plain vector checks
// which codes came, in what order and how often.
std::vector<std::string> codes(const SessionDiagnostics& d) {
    std::vector<std::string> out;
    for (const SessionDiagnostic& x : d) out.push_back(x.code);
    return out;
}

TEST(ManeuverVisualRequest, DecodesTheFlattenedCommonPart) {
    // The text ends in a comma so that a case can put its own members right after it. A case that
    // uses it must therefore add at least one member, or the JSON itself is malformed.
    const std::string graph = R"("contractName":"TillerwiseManeuverGraphWindowRequest","contractVersion":1,)";
    struct Case {
        std::string text;
        bool graph;
        std::string message;  // prefix of the error, or "ok"
    };
    // The rows show which slips the decoders forgive: the unknown key `foo` and a null
    // `modelRevision` pass, while a null `windAngleDeg`, a repeated key and a fractional revision
    // do not. `sailGpFilter` may also be written as an array by position, and the eighth element
    // here is one too many.
    const Case cases[] = {
        {"{}", true, "missing field `contractName`"},
        {R"({"activeType":"tack"})", true, "missing field `contractName`"},
        {"{" + graph + R"("activeType":"tack"})", true, "missing field `metricEntries`"},
        {"{" + graph + R"("metricEntries":["sog"]})", true, "missing field `activeType`"},
        {"{" + graph + R"("metricEntries":[],"activeType":"a","activeType":"b"})", true, "duplicate field `activeType`"},
        {R"(["TillerwiseManeuverTrackWindowRequest",1])", false,
         "invalid type: sequence, expected struct ManeuverTrackWindowRequest"},
        {R"({"contractName":"c","contractVersion":1,"activeType":"t","sailGpFilter":["off",{},true,1,3,5,1,0]})", false,
         "invalid length 8, expected 7 elements in sequence"},
        {R"({"contractName":"c","contractVersion":1,"activeType":"t","windAngleDeg":null})", false,
         "invalid type: null, expected f64"},
        {R"({"contractName":"c","contractVersion":1,"activeType":"t","modelRevision":3.5})", false,
         "invalid type: floating point `3.5`, expected u64"},
        {R"({"contractName":"c","contractVersion":1,"activeType":"t","modelRevision":null,"foo":[[[1]]]})", false, "ok"},
    };
    for (const Case& c : cases) {
        const std::string got = text_error(c.text, c.graph);
        // `substr` clamps to the length of the text, so an error shorter than the expected prefix
        // fails the comparison instead of throwing.
        EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.text;
    }

    // Only `speedUnit` is given beyond the required keys. Its check shows that a supplied value is
    // kept, and the checks after it pin the defaults of what was left out.
    auto defaults = json::decode_text<ManeuverGraphWindowRequest>(
        "{" + graph + R"("speedUnit":"kmh","metricEntries":["sog"],"activeType":"tack"})");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->speed_unit, "kmh");
    EXPECT_EQ(defaults->axis_tick_count, 6u);
    EXPECT_EQ(defaults->bearing_reference, "true");
    EXPECT_TRUE(defaults->include_thin && defaults->include_typical && !defaults->clip_travel_span);
    EXPECT_EQ(defaults->common.active_type, "tack");
    EXPECT_EQ(defaults->common.boat_filter_log_id, "__all");
    EXPECT_EQ(defaults->common.selected_draw_mode, "emphasize");
    EXPECT_EQ(defaults->common.fleet_role_scope, FleetRoleScope::default_scope());
    EXPECT_EQ(defaults->common.sail_gp_filter, ManeuverSailGpFilterConfig{});
    // An omitted revision stays unset rather than becoming 0, which the validator would compare: a
    // wind revision of 0 counts as stale in the next test.
    EXPECT_FALSE(defaults->common.model_revision || defaults->common.maneuver_revision);

    // One array element fills only `mode`; the other filter settings keep their defaults, such as
    // 5 seconds for the mode 3 exit. The integer 45 is also accepted for a floating point angle.
    auto track = json::decode_text<ManeuverTrackWindowRequest>(
        R"({"activeType":"gybe","contractName":"c","contractVersion":1,"windAngleDeg":45,"sailGpFilter":["mode2"]})");
    ASSERT_TRUE(track);
    EXPECT_TRUE(track->include_thin && track->include_per_boat_typical && track->include_fleet_typical &&
                track->include_checked_typical && !track->same_side);
    EXPECT_EQ(track->common.wind_angle_deg, 45.0);
    EXPECT_EQ(track->common.sail_gp_filter.mode, "mode2");
    EXPECT_EQ(track->common.sail_gp_filter.mode3_exit_seconds, 5.0);
}

// One request breaks many rules at once, which shows that the common checks collect their failures
// instead of stopping at the first.
TEST(ManeuverVisualRequest, CommonChecksReportEveryFailureInOrder) {
    CoreSession s = testing::visual_session({{.log_id = "a"}});
    ManeuverVisualCommonRequest r;
    r.active_type = " Tack ";
    // The baseline: a padded, capitalised type with everything else at its default passes, so the
    // codes expected below come from the changes made in between.
    EXPECT_TRUE(validate_maneuver_visual_request(s, r, "N", 1, "N").empty());

    // A blank type gives two codes, one for being blank and one because the empty name is not
    // among the allowed ids.
    r.active_type = "  ";
    r.allowed_type_ids = {"tack"};
    // Draw modes are compared with their case: the default "emphasize" passes above, this spelling
    // does not.
    r.selected_draw_mode = "Emphasize";
    r.wind_angle_deg = std::nan("");
    // Only the minimum is changed, so this relies on the default mode 2 maximum being below 4.
    r.sail_gp_filter.mode2_min_seconds = 4;
    r.model_revision = 99;
    // The current revision is the control among the three: it must add no code, while 99 and 0 are
    // reported as stale.
    r.maneuver_revision = s.revisions().maneuver_revision;
    r.wind_revision = 0;
    r.fleet_role_scope.assignments.push_back({"a", FleetRole::normal});
    const SessionDiagnostics d = validate_maneuver_visual_request(s, r, "Other", 2, "Expected");
    // The order is that of the validator, not of the assignments above. The message checks below
    // index into this list, so a new check in the middle shifts them.
    EXPECT_EQ(codes(d), (std::vector<std::string>{
                            "maneuver_visual_request_contract_name", "maneuver_visual_request_contract_version",
                            "maneuver_visual_fleet_role_scope", "maneuver_visual_active_type",
                            "maneuver_visual_active_type_not_allowed", "maneuver_visual_selected_draw_mode",
                            "maneuver_visual_wind_angle", "maneuver_visual_sail_gp_filter",
                            "maneuver_visual_stale_model_revision", "maneuver_visual_stale_wind_revision"}));
    EXPECT_EQ(d[0].message, "Expected Expected, got Other");
    EXPECT_EQ(d[1].message, "Expected Maneuver visual request version 1, got 2");
    // The two spaces are intended: the trimmed type between them is empty.
    EXPECT_EQ(d[4].message, "Maneuver type  is not allowed by the host projection");
    EXPECT_EQ(d[9].message, "Maneuver visual wind revision is stale");

    // Allowed ids are exact, prefixes are byte prefixes of the lower-cased type.
    ManeuverVisualCommonRequest allowed;
    allowed.allowed_type_ids = {"tack"};
    allowed.allowed_type_prefixes = {"moment:"};
    // " TACK" is trimmed and lower-cased to "tack", which equals the allowed id. "Moment:x"
    // becomes "moment:x" and so starts with "moment:". "gybe" fits neither list.
    for (const auto& [type, ok] : std::vector<std::pair<std::string, bool>>{
             {"tack", true}, {" TACK", true}, {"moment:heel", true}, {"Moment:x", true}, {"gybe", false}}) {
        allowed.active_type = type;
        EXPECT_EQ(validate_maneuver_visual_request(s, allowed, "N", 1, "N").empty(), ok) << type;
    }
}

TEST(ManeuverVisualRequest, SailGpFilterValidityAndEffectiveModes) {
    // Applies one change to a default configuration, so each expectation below differs from the
    // defaults only in what its lambda sets.
    auto filter = [](auto change) {
        ManeuverSailGpFilterConfig f;
        change(f);
        return f;
    };
    // The mode is trimmed but not lower-cased: " off " is valid here, "Mode3_only" below is not.
    EXPECT_TRUE(sail_gp_filter_is_valid(filter([](auto& f) { f.mode = " off "; })));
    // Negative zero compares equal to zero, so it must pass the check that refuses -1. A test of
    // the sign bit would wrongly reject it.
    EXPECT_TRUE(sail_gp_filter_is_valid(filter([](auto& f) { f.mode2_min_seconds = -0.0; })));
    EXPECT_FALSE(sail_gp_filter_is_valid(filter([](auto& f) { f.mode = "Mode3_only"; })));
    // Entries per type are checked as well: the general mode is still the default here, and the
    // entry for "tack" alone makes the filter invalid.
    EXPECT_FALSE(sail_gp_filter_is_valid(filter([](auto& f) { f.mode_by_type["tack"] = "mode2"; })));
    EXPECT_FALSE(sail_gp_filter_is_valid(filter([](auto& f) { f.mode3_exit_seconds = INFINITY; })));
    EXPECT_FALSE(sail_gp_filter_is_valid(filter([](auto& f) { f.quick_change_forgiveness_seconds = -1; })));
    // Both numbers are acceptable alone; the filter fails because the minimum of 4 exceeds the
    // maximum of 3.
    EXPECT_FALSE(sail_gp_filter_is_valid(filter([](auto& f) {
        f.mode2_min_seconds = 4;
        f.mode2_max_seconds = 3;
    })));

    // The general mode does not reach every type: with the same filter a tack gets touch-and-go,
    // while a gybe falls back to "off".
    const auto touch = filter([](auto& f) { f.mode = "touch_and_go"; });
    EXPECT_EQ(effective_sail_gp_filter_mode(" Tack", touch), "touch_and_go");
    EXPECT_EQ(effective_sail_gp_filter_mode("gybe", touch), "off");
    EXPECT_EQ(sail_gp_filter_label("tack", touch), "Touch-and-go");
    // The general mode is left at its default, so the result must come from the entry for "tack".
    const auto by_type = filter([](auto& f) { f.mode_by_type["tack"] = "mode3_only"; });
    EXPECT_EQ(effective_sail_gp_filter_mode("tack", by_type), "mode3_only");
    EXPECT_EQ(sail_gp_filter_label("tack", by_type), "Foiling");
    EXPECT_EQ(effective_sail_gp_filter_mode("roundup", filter([](auto& f) { f.mode = "mode3_only"; })), "off");
}

TEST(ManeuverVisualRequest, WindowChecks) {
    CoreSession s = testing::visual_session({{.log_id = "a"}});
    ManeuverGraphWindowRequest g;
    g.contract_name = std::string(kManeuverGraphWindowRequestContractName);
    g.contract_version = 1;
    g.common.active_type = "tack";
    // None of these entries counts as a metric: two are dividers, one of them with a leading "!",
    // and the last is blank. The list is not empty, yet the request is refused for having no
    // metric.
    g.metric_entries = {"divider:x", "!divider_y", " "};
    g.axis_tick_count = 13;
    // Both smoothing values are bad, one above 30 and one not a number, but they share a single
    // `maneuver_graph_smoothing` code.
    g.thin_smoothing_seconds = 30.5;
    g.typical_smoothing_seconds = std::nan("");
    g.bearing_reference = "True";
    g.speed_unit = "mph";
    g.common.selected_draw_mode = "x";
    auto refused = prepare_maneuver_graph_window_payload(s, g);
    ASSERT_FALSE(refused);
    // The common checks come first, here the draw mode, and the graph's own checks are added to
    // the same list.
    EXPECT_EQ(codes(refused.error()),
              (std::vector<std::string>{"maneuver_visual_selected_draw_mode", "maneuver_graph_smoothing",
                                        "maneuver_graph_tick_count", "maneuver_graph_bearing_reference",
                                        "maneuver_graph_speed_unit", "maneuver_graph_metric_keys"}));
    EXPECT_EQ(refused.error()[5].message, "Maneuver Graph requires at least one metric");
    // 13 was too many ticks and 1 is too few. Everything else is now valid, so this is the one
    // code left.
    g.axis_tick_count = 1;
    // Exactly 30 is still allowed.
    g.thin_smoothing_seconds = g.typical_smoothing_seconds = 30;
    // Both texts are trimmed, but only the unit ignores case: " KTS" passes, whereas "True" was
    // refused as a bearing reference above.
    g.bearing_reference = " magnetic ";
    g.speed_unit = " KTS";
    g.metric_entries = {"sog"};
    g.common.selected_draw_mode = "selected_only";
    EXPECT_EQ(codes(prepare_maneuver_graph_window_payload(s, g).error()),
              std::vector<std::string>{"maneuver_graph_tick_count"});

    // A bad smoothing is the track window's only error; otherwise the common checks speak.
    ManeuverTrackWindowRequest t;
    // The contract name is wrong from the start, but the smoothing error hides it until the
    // smoothing is put right below.
    t.contract_name = "Wrong";
    t.contract_version = 1;
    t.common.active_type = "tack";
    t.thin_smoothing_seconds = 31;
    auto smoothing = prepare_maneuver_track_window_payload(s, t);
    ASSERT_FALSE(smoothing);
    EXPECT_EQ(codes(smoothing.error()), std::vector<std::string>{"maneuver_track_smoothing"});
    EXPECT_EQ(smoothing.error()[0].message, "Maneuver Track smoothing must be between 0 and 30 seconds");
    t.thin_smoothing_seconds = 0;
    EXPECT_EQ(codes(prepare_maneuver_track_window_payload(s, t).error()),
              std::vector<std::string>{"maneuver_visual_request_contract_name"});
}

}  // namespace
}  // namespace tillerwise::core::session
