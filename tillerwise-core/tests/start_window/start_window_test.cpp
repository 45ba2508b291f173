// The start window: request checks and decoding, the status payloads, the row order, the
// packing of paths and hulls, and a three-boat start with a hidden boat against a golden
// payload and packed buffer (TW_UPDATE_GOLDEN=1 rewrites the golden files).

#include "start_fixture.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"
#include "windows/start_line.hpp"
#include "windows/start_window/start_window.hpp"
#include "windows/team_labels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tillerwise::core::session {
using namespace diagnostics;
using namespace model;
using namespace windows;
namespace {

using testing::kGunMs;
using testing::kNone;
using testing::start_lat_lon;
using testing::StartBoat;

// The smallest request that passes every check; the other fields keep their struct defaults. Each
// test starts here and changes just the fields it is about, so an error code in a result can be
// traced to that change.
StartWindowRequest base_request() {
    StartWindowRequest r;
    r.contract_name = "TillerwiseStartWindowRequest";
    r.contract_version = 1;
    r.wind_angle_deg = 0.0;
    return r;
}

// Keeps the order of the diagnostics, so comparing the result with a list also pins the order in
// which the checks run.
std::vector<std::string> codes(const SessionDiagnostics& d) {
    std::vector<std::string> out;
    for (const SessionDiagnostic& x : d) out.push_back(x.code);
    return out;
}

TEST(StartWindowRequestTest, ChecksCollectEveryFailureInOrder) {
    StartWindowRequest r = base_request();
    // Three unrelated fields are broken at once: a validator that stopped at its first failure
    // would return one code here instead of three.
    r.contract_version = 2;
    r.wind_angle_deg = std::nan("");
    r.max_path_points = 0;
    auto d = validate_start_window_request(r);
    ASSERT_TRUE(d);
    EXPECT_EQ(codes(*d), (std::vector<std::string>{"start_window_contract_unsupported", "start_window_wind_invalid",
                                                   "start_window_point_budget_invalid"}));
    EXPECT_EQ((*d)[0].message, "The Start window request contract is unsupported.");

    struct Case {
        double from, to;
        std::string unit, reference;
        std::optional<double> fallback;
        std::vector<std::string> codes;
    };
    // The range may be a single instant (-3 to -3) but may not run backwards or reach infinity.
    // The speed unit is trimmed and matched without regard to case, while the bearing reference is
    // trimmed but case-sensitive: " true " passes and "True" does not. In the last row "magnetic"
    // is itself accepted, and the NaN fallback time is what fails.
    const std::vector<Case> cases = {
        {5, -10, "kn", "true", {}, {"start_window_path_range_invalid"}},
        {-10, 0, "kn", "true", {}, {}},
        {-3, -3, "kn", "true", {}, {}},
        {-10, INFINITY, "kn", "true", {}, {"start_window_path_range_invalid"}},
        {-10, 0, " KM/H ", " true ", {}, {}},
        {-10, 0, "mph", "True", {}, {"start_window_speed_unit", "start_window_bearing_reference"}},
        {-10, 0, "kn", "magnetic", NAN, {"start_window_fallback_start_time_invalid"}},
    };
    for (const Case& c : cases) {
        StartWindowRequest q = base_request();
        q.path_from_gun_seconds = c.from;
        q.path_to_gun_seconds = c.to;
        q.speed_unit = c.unit;
        q.bearing_reference = c.reference;
        q.fallback_start_time_ms = c.fallback;
        auto found = validate_start_window_request(q);
        // The validator returns no value for an accepted request, so that is mapped to an empty
        // list and good and bad cases share one comparison.
        EXPECT_EQ(found ? codes(*found) : std::vector<std::string>{}, c.codes) << c.from << " " << c.unit;
    }
    StartWindowRequest hidden_scope = base_request();
    // A fault inside the nested role scope surfaces as one code belonging to the start window.
    hidden_scope.fleet_role_scope.contract_version = 7;
    auto scope = validate_start_window_request(hidden_scope);
    ASSERT_TRUE(scope);
    EXPECT_EQ(codes(*scope), std::vector<std::string>{"start_window_fleet_role_scope"});
}

TEST(StartWindowRequestTest, ObjectArrayAndValueForms) {
    // Three fields are required and the rest take the defaults checked below. Decoding accepts the
    // contract name "x", so a decoded request still has to go through
    // validate_start_window_request.
    auto object = json::decode_text<StartWindowRequest>(R"({"contractName":"x","contractVersion":1,"windAngleDeg":45})");
    ASSERT_TRUE(object);
    EXPECT_EQ(object->value_metric_key, "sog");
    EXPECT_EQ(object->sort_key, "lineDistAtGun");
    EXPECT_EQ(object->sort_direction, "asc");
    EXPECT_EQ(object->path_from_gun_seconds, -10.0);
    EXPECT_EQ(object->path_to_gun_seconds, 0.0);
    EXPECT_EQ(object->max_path_points, 20000u);
    EXPECT_EQ(object->speed_unit, "kn");
    EXPECT_EQ(object->bearing_reference, "true");
    EXPECT_EQ(object->fleet_role_scope, FleetRoleScope::default_scope());
    EXPECT_FALSE(object->fallback_start_time_ms);

    // The array form is positional. It may stop after the third element, and the missing tail then
    // takes the same defaults as missing object keys.
    auto array = json::decode_text<StartWindowRequest>(R"(["x",1,45])");
    ASSERT_TRUE(array);
    EXPECT_EQ(*array, *object);

    struct Case {
        std::string text, error;
    };
    // Two elements are too few because the third, the wind angle, has no default, yet the message
    // still quotes the full count of 13. The second case holds 14 elements and fails at the other
    // end. In the last case an explicit null is a type error: a default applies to an absent key,
    // not to a null one.
    const std::vector<Case> failures = {
        {R"(["x",1])", "invalid length 2, expected struct StartWindowRequest with 13 elements"},
        {R"(["x",1,45,"sog",)" + json::encode_text(FleetRoleScope::default_scope()) +
             R"(,"a","asc",-10,0,5,"kn","true",null,1])",
         "invalid length 14, expected fewer elements in array"},
        {R"({"contractName":"x","contractVersion":1})", "missing field `windAngleDeg`"},
        {R"({"contractName":"x","contractVersion":1,"windAngleDeg":45,"maxPathPoints":2.5})",
         "invalid type: floating point `2.5`, expected usize"},
        {R"({"contractName":"x","contractVersion":1,"windAngleDeg":45,"pathFromGunSeconds":null})",
         "invalid type: null, expected f64"},
    };
    for (const Case& c : failures) {
        // Parsing has to succeed first, so that the compared error comes from decoding the value
        // and not from bad JSON syntax.
        auto parsed = json::parse(c.text);
        ASSERT_TRUE(parsed) << c.text;
        auto decoded = deserialize_start_window_request_value(std::move(*parsed));
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
    // The fallback time is optional, so null is allowed here and means the same as leaving the key
    // out.
    auto with_null = json::parse(R"({"contractName":"x","contractVersion":1,"windAngleDeg":45,"fallbackStartTimeMs":null})");
    ASSERT_TRUE(with_null);
    auto decoded = deserialize_start_window_request_value(std::move(*with_null));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *object);
}

TEST(StartWindowLabelsTest, WindLabelsAndTexts) {
    // Rounding and wrapping interact. 359.6 rounds to 360 and must wrap to 0 afterwards, while
    // -90.5 wraps to 269.5 and then rounds to 270; rounding it half away from zero first would
    // give -91 and end at 269.
    EXPECT_EQ(true_wind_label(359.6), "0°T");
    EXPECT_EQ(true_wind_label(-90.5), "270°T");
    EXPECT_EQ(true_wind_label(225), "225°T");
    EXPECT_EQ(magnetic_wind_label(12.5), "13°M");
    EXPECT_EQ(trimmed_or("  x ", "Unnamed"), "x");
    EXPECT_EQ(trimmed_or(" \t", "Unnamed"), "Unnamed");
    // Both sides are trimmed and case-folded before comparing. The last argument asks for
    // descending order and flips the sign, as the next two lines show.
    EXPECT_EQ(compare_texts_folded(" Alpha", "alpha ", false), 0);
    EXPECT_EQ(compare_texts_folded("alp", "alpha", false), -1);
    EXPECT_EQ(compare_texts_folded("alp", "alpha", true), 1);
}

// The metrics not set here stay empty, which is what lets the vmcAtGun case sort by a key that no
// row has a value for.
StartWindowRow sort_row(std::string id, std::string team, std::optional<double> sog, double dist = 0.0) {
    StartWindowRow r;
    r.log_id = std::move(id);
    r.team_name = std::move(team);
    r.sog_at_gun = sog;
    r.line_dist_at_gun = dist;
    r.distance_basis_label = "Hull";
    return r;
}

// The rows come in by value, so sorting works on a copy and each case starts from the same
// unsorted list.
std::vector<std::string> order_of(std::vector<StartWindowRow> rows, std::string key, std::string direction) {
    sort_start_rows(rows, key, direction);
    std::vector<std::string> ids;
    for (const StartWindowRow& r : rows) ids.push_back(r.log_id);
    return ids;
}

TEST(StartWindowOrderTest, SortKeysDirectionsAndTies) {
    // The list is out of order for every key and carries the awkward values on purpose: two boats
    // without a speed, two names that differ by case and a trailing space, and a negative and a
    // positive zero distance.
    const std::vector<StartWindowRow> rows = {sort_row("d", "Delta", 4.0, 30), sort_row("b", "bravo", std::nullopt, 10),
                                              sort_row("a", "Alpha", 6.0, 20), sort_row("c", "Bravo ", 5.0, -0.0),
                                              sort_row("e", "Echo", std::nullopt, 0.0)};
    struct Case {
        std::string key, direction;
        std::vector<std::string> ids;
    };
    // Descending reverses the rows that have a value, but those without one stay last in the same
    // order; "Echo" precedes "bravo" because capitals sort first by bytes. The direction is
    // trimmed and case-folded, and an unknown word such as "descending" sorts ascending. In the
    // last case c still comes before b, so the tie-break between equal names is not reversed with
    // the direction.
    const std::vector<Case> cases = {
        {"sogAtGun", "asc", {"d", "c", "a", "e", "b"}},  // without a value last, by team bytes
        {"sogAtGun", " DESC ", {"a", "c", "d", "e", "b"}},
        {"sogAtGun", "descending", {"d", "c", "a", "e", "b"}},
        {"lineDistAtGun", "asc", {"c", "e", "b", "a", "d"}},  // -0 before +0 (total order)
        {"cogAtGun", "", {"c", "e", "b", "a", "d"}},          // unknown to the value list: line distance
        {"vmcAtGun", "asc", {"a", "c", "d", "e", "b"}},       // no row has a value: team bytes
        {" team ", "asc", {"a", "c", "b", "d", "e"}},        // "Bravo " and "bravo" fold equal: bytes, then id
        {"team", "desc", {"e", "d", "c", "b", "a"}},
    };
    for (const Case& c : cases) EXPECT_EQ(order_of(rows, c.key, c.direction), c.ids) << c.key << " " << c.direction;
}

TEST(StartWindowPackTest, DecimationRunsAcrossSeries) {
    // With step 2 the points are counted 0 to 8 across both paths, 0 to 4 in a and 5 to 8 in b.
    // Restarting the count for b would keep x = 10 and 12 instead of 11 and 13.
    ComputedStartRow a, b;
    for (int i = 0; i < 5; ++i) a.path.push_back({double(i), 0});
    for (int i = 0; i < 4; ++i) b.path.push_back({double(10 + i), 1});
    b.hulls = {{{0, 1}, {1, -1}, {-1, -1}}};
    const std::vector<const ComputedStartRow*> rows = {&a, &b};
    auto [series, packed] = pack_start_series(rows, 2);
    ASSERT_EQ(series.size(), 2u);
    // A packed range is a first point and a count, both in points rather than bytes. The source
    // count stays at the length before thinning.
    EXPECT_EQ(series[0].path, (StartPackedRange{0, 3}));
    EXPECT_EQ(series[0].source_path_point_count, 5u);
    EXPECT_EQ(series[1].path, (StartPackedRange{3, 2}));
    // The hull starts after the five kept path points and keeps all three corners; thinning a
    // polygon would change its shape.
    EXPECT_EQ(series[1].hull_polygons, (std::vector<StartPackedRange>{{5, 3}}));
    // Three and two path points plus three hull corners, at eight bytes a point.
    ASSERT_EQ(packed.size(), 8u * 8u);
    // Builds the float from its bytes, lowest first, so the check pins a little-endian buffer
    // whatever the host's byte order. The init capture gives the lambda an ordinary reference,
    // since a structured binding could not be captured by name before C++20.
    auto x_at = [&packed = packed](std::size_t point) {
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits |= uint32_t(packed[point * 8 + i]) << (8 * i);
        return std::bit_cast<float>(bits);
    };
    // Points 0, 2, 4 of the first path, then global indexes 6 and 8 (its points 1 and 3).
    EXPECT_EQ((std::vector<float>{x_at(0), x_at(1), x_at(2), x_at(3), x_at(4), x_at(5)}),
              (std::vector<float>{0, 2, 4, 11, 13, 0}));
}

// ---- whole payloads ------------------------------------------------------------------------------

// A boat sailing north at `speed` m/s from (x, y0) at `first` s to `last` s around the gun.
StartBoat north_boat(std::string id, std::string meta, double x, double y0, double speed, bool angles,
                     double first = -20, double last = 70) {
    StartBoat b;
    b.log_id = std::move(id);
    b.metadata = std::move(meta);
    std::vector<double> sog, cog, heading, dtl;
    // One sample a second with both ends included, so the default span gives 91 samples.
    for (double t = first; t <= last; t += 1.0) {
        b.seconds.push_back(t);
        b.x.push_back(x);
        // Time is counted from the gun, so y0 is the boat's y at t = 0. With y0 = -20 and 5 m/s it
        // is at -120 when t = -20 and crosses y = 0 at t = 4.
        b.y.push_back(y0 + speed * t);
        // Metres per second to knots: 5 m/s becomes about 9.72.
        sog.push_back(speed * 3600.0 / 1852.0);
        cog.push_back(angles ? 2.0 : kNone);
        heading.push_back(angles ? 358.0 : kNone);
        // There is no value before the gun; after it the distance falls by one each second, so the
        // value expected at 30 s is 70.
        dtl.push_back(t >= 0 ? 100.0 - t : kNone);
    }
    // The order matters: NearestAnglesColourSlotsAndBias reaches cog as columns[1] and heading as
    // columns[2].
    b.columns = {{"sog", sog}, {"cog", cog}, {"heading", heading}, {"dtl", dtl}};
    return b;
}

// A 200 m line along the x axis at y = 0, so a boat's distance behind the line is simply its
// negative y and a wind of 0° is square to it.
const std::pair<double, double> kPort = start_lat_lon(-100, 0);
const std::pair<double, double> kStarboard = start_lat_lon(100, 0);

// At the gun the boats lie 20, 25 and 30 m behind the line, which fixes their ranking. The third
// has no course or heading, so its hull cannot be oriented and its distance is measured from the
// device.
std::vector<StartBoat> three_boats() {
    return {north_boat("a", R"(,"teamName":"Alpha","boatNumber":3,"sailingClass":"49er")", -50, -20, 5, true),
            north_boat("b", R"(,"teamName":"Bravo","sailingClass":"49er")", 0, -25, 5, true),
            north_boat("c", R"(,"teamName":"Charlie")", 50, -30, 4, false)};
}

std::string golden_path(const std::string& name) {
    // Without TW_FIXTURES the golden files are looked up under the current directory.
    const char* dir = std::getenv("TW_FIXTURES");
    return (std::filesystem::path(dir ? dir : ".") / "start_window" / name).string();
}

// Returns void because the ASSERT macros need it. A failed ASSERT leaves this helper but not the
// calling test, which goes on to its next check.
void check_golden(const std::string& name, const std::string& actual) {
    const std::string path = golden_path(name);
    // Being set is enough, whatever the value. In this mode the file is written and nothing is
    // compared, so the new golden files need reading before they are kept.
    if (std::getenv("TW_UPDATE_GOLDEN") != nullptr) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // Binary mode here and in the read below stops newline translation, so the comparison is
        // byte for byte on each platform.
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str()) << name;
}

// Text form lets an ordinary diff show which bytes moved. A row holds 32 bytes, which is four
// packed points.
std::string hex_of(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
        out += (i % 32 == 31) ? '\n' : ' ';
    }
    return out;
}

TEST(StartWindowPayloadTest, ThreeBoatsWithAHiddenBoat) {
    CoreSession s = testing::restore(testing::start_snapshot(three_boats()));
    testing::select_start_line(s, kPort, kStarboard, kGunMs);
    StartWindowRequest r = base_request();
    // Hiding b takes it out of the rows and series, but the reference still lists it among the
    // available logs. The revision set next is echoed in the payload.
    r.fleet_role_scope.assignments = {{"b", FleetRole::hidden}};
    r.fleet_role_scope.revision = 5;
    // At one sample a second, -4 to 0 with both ends gives five path points a boat. The two
    // visible boats make ten, and step 2 keeps five of them, within the budget of six; counting b
    // as well would make fifteen and need step 3.
    r.path_from_gun_seconds = -4;
    r.path_to_gun_seconds = 0;
    r.max_path_points = 6;
    auto result = prepare_start_window_payload(s, r);
    ASSERT_TRUE(result) << result.error().front().message;
    const StartWindowPayload& p = result->payload;

    EXPECT_EQ(p.status, "ready");
    EXPECT_EQ(p.wind_label, "0°T");
    EXPECT_EQ(p.fleet_role_revision, 5u);
    ASSERT_TRUE(p.reference);
    EXPECT_EQ(p.reference->start_time_ms, kGunMs);
    EXPECT_NEAR(p.reference->port_local.x, -100, 1e-6);
    EXPECT_NEAR(p.reference->starboard_local.x, 100, 1e-6);
    EXPECT_EQ(p.reference->available_log_ids, (std::vector<std::string>{"a", "b", "c"}));
    // Ranked a (bow nearest the line), b, c (device 30 m behind), then b leaves.
    ASSERT_EQ(p.rows.size(), 2u);
    EXPECT_EQ(p.rows[0].log_id, "a");
    EXPECT_EQ(p.rows[0].rank, 1u);
    EXPECT_EQ(p.rows[1].log_id, "c");
    EXPECT_EQ(p.rows[1].rank, 3u);
    const StartWindowRow& a = p.rows[0];
    const StartWindowRow& c = p.rows[1];
    EXPECT_EQ(a.distance_basis, "hull");
    ASSERT_TRUE(a.line_dist_at_gun_hdg && a.line_dist_at_gun_cog);
    // With both a heading and a course at the gun, the distance based on heading is the one used.
    EXPECT_EQ(a.line_dist_at_gun, *a.line_dist_at_gun_hdg);
    EXPECT_LT(a.line_dist_at_gun, 20.0);  // the bow is ahead of the device
    EXPECT_EQ(a.color_slot, 2u);          // boat number 3
    EXPECT_EQ(a.short_label, team_labels(s, 6).at("Alpha"));
    EXPECT_EQ(c.distance_basis, "device");
    EXPECT_EQ(c.distance_basis_label, "Device");
    EXPECT_NEAR(c.line_dist_at_gun, 30.0, 1e-6);
    ASSERT_TRUE(c.line_time_sec);
    // 30 m to go at 4 m/s.
    EXPECT_NEAR(*c.line_time_sec, 7.5, 1e-6);
    // The third log: its boat number's slot, else its position.
    EXPECT_EQ(c.color_slot, c.boat_number && *c.boat_number >= 1 ? uint64_t(*c.boat_number - 1) % 20 : 2u);
    // This boat was built without angles: with no course there is nothing to project its speed on,
    // so vmg is absent rather than zero.
    EXPECT_FALSE(c.cog_at_gun);
    EXPECT_FALSE(c.vmg_at_gun);
    ASSERT_TRUE(a.vmg_at_gun && a.sog_at_gun);
    EXPECT_NEAR(*a.vmg_at_gun, *a.sog_at_gun * std::cos(2.0 * M_PI / 180.0), 1e-9);  // course 2° off the normal
    ASSERT_TRUE(c.dtl_at30s && c.dtl_at30s_time_sec);
    EXPECT_EQ(*c.dtl_at30s, 70.0);
    EXPECT_EQ(*c.dtl_at30s_time_sec, 30.0);
    EXPECT_FALSE(c.dtl_at0 == std::nullopt);
    // No bias against a wind square to the line: the whole line is equal.
    ASSERT_TRUE(p.bias && a.bias_used_m);
    EXPECT_NEAR(p.bias->line_bias_distance_m, 0.0, 1e-9);

    // Two visible paths of five points, budget six: step 2; the hidden boat's path is not counted.
    EXPECT_EQ(p.render_sample_step, 2u);
    ASSERT_EQ(p.series.size(), 2u);
    EXPECT_EQ(p.series[0].log_id, "a");
    EXPECT_EQ(p.series[1].log_id, "c");
    // Indexes 0, 2 and 4 of the first path are kept, so the packed range has three points while
    // the source count stays at five.
    EXPECT_EQ(p.series[0].path, (StartPackedRange{0, 3}));
    EXPECT_EQ(p.series[0].source_path_point_count, 5u);
    EXPECT_EQ(p.packed_byte_length, result->packed.size());

    // The checks above explain the values that matter most; the golden files then catch a change
    // in any other field or byte.
    check_golden("three_boats_payload.json", json::encode_text(p) + "\n");
    check_golden("three_boats_packed.hex", hex_of(result->packed));
}

TEST(StartWindowPayloadTest, StatusPayloads) {
    // No start line is selected yet. That is a normal state and not an error, so the call succeeds
    // and the status tells what is missing.
    CoreSession s = testing::restore(testing::start_snapshot(three_boats()));
    StartWindowRequest r = base_request();
    r.wind_angle_deg = 225;
    auto missing = prepare_start_window_payload(s, r);
    ASSERT_TRUE(missing);
    const StartWindowPayload& m = missing->payload;
    EXPECT_EQ(m.status, "missing_start_reference");
    EXPECT_EQ(m.empty_message, "A complete Start line and gun time are required.");
    EXPECT_EQ(m.wind_label, "225°T");
    EXPECT_TRUE(m.rows.empty() && m.series.empty() && missing->packed.empty());
    EXPECT_EQ(m.packed_byte_length, 0u);
    // The step stays at 1 even with nothing to draw.
    EXPECT_EQ(m.render_sample_step, 1u);
    const std::string text = json::encode_text(m);
    // Absent parts are written as null and empty lists as [], not left out, so a reader finds the
    // same keys in each state.
    EXPECT_NE(text.find(R"("reference":null,"reachStart":null,"bias":null,"rows":[],"series":[])"), std::string::npos);
    // The value tree lists its keys sorted.
    EXPECT_TRUE(json::to_text(json::encode_value(m)).starts_with(R"({"bias":null,"contractName":)"));

    // With no start reference a magnetic wind shows as a dash, whereas the true wind above could
    // still be labelled.
    r.bearing_reference = "magnetic";
    EXPECT_EQ(prepare_start_window_payload(s, r)->payload.wind_label, "-");

    // A line without a gun, and a fallback gun rounded to the millisecond.
    testing::select_start_line(s, kPort, kStarboard, std::nullopt);
    r.bearing_reference = "true";
    // A line alone is not enough: without a gun time or a fallback the status is the same as with
    // no line at all.
    EXPECT_EQ(prepare_start_window_payload(s, r)->payload.status, "missing_start_reference");
    r.fallback_start_time_ms = kGunMs + 0.5;
    auto fallback = prepare_start_window_payload(s, r);
    ASSERT_TRUE(fallback && fallback->payload.reference);
    EXPECT_EQ(fallback->payload.reference->start_time_ms, kGunMs + 1);

    // Both ends at one point.
    testing::select_start_line(s, kPort, kPort, kGunMs);
    // The line still resolves, which separates this state from a missing reference: the ends are
    // known, but the length between them is zero.
    ASSERT_TRUE(resolve_start_line_at(s, {}, std::nullopt));
    auto degenerate = prepare_start_window_payload(s, r);
    ASSERT_TRUE(degenerate);
    EXPECT_EQ(degenerate->payload.status, "invalid_start_line");
    EXPECT_EQ(degenerate->payload.empty_message, "The selected Start line has no usable length.");

    // Every boat starts after the gun.
    CoreSession late = testing::restore(
        testing::start_snapshot({north_boat("a", "", 0, -20, 5, true, 5, 40), north_boat("b", "", 20, -20, 5, true, 1, 9)}));
    // The tracks begin 5 s and 1 s after the gun, so neither boat has a position at the gun to
    // measure from, although the line itself is valid.
    testing::select_start_line(late, kPort, kStarboard, kGunMs);
    auto empty = prepare_start_window_payload(late, base_request());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->payload.status, "empty");
    EXPECT_EQ(empty->payload.empty_message, "No selected boat has sufficient Start data.");

    // Refused requests carry their errors and no payload.
    StartWindowRequest bad = base_request();
    bad.max_path_points = 0;
    auto refused = prepare_start_window_payload(s, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(codes(refused.error()), std::vector<std::string>{"start_window_point_budget_invalid"});
}

TEST(StartWindowPayloadTest, NearestAnglesColourSlotsAndBias) {
    // Heading missing at the gun but present 15 samples earlier; another boat's nearest heading
    // 25 samples away, so it has none.
    StartBoat near = north_boat("a", R"(,"boatNumber":21)", -40, -20, 5, true);
    // This log starts at -50 so that it can hold headings up to -25; from the default -20 it would
    // have none at all, and the reach of the search would go untested.
    StartBoat far = north_boat("b", R"(,"boatNumber":0)", 40, -20, 5, true, -50, 70);
    for (std::size_t r = 0; r < near.seconds.size(); ++r) {
        // The strict comparison keeps the sample at -15 itself, the last heading before the gun.
        if (near.seconds[r] > -15) near.columns[2].second[r] = kNone;
    }
    for (std::size_t r = 0; r < far.seconds.size(); ++r) {
        if (far.seconds[r] > -25) far.columns[2].second[r] = kNone;
        // The course is removed along the whole track, so it cannot stand in for the missing
        // heading and the boat falls back to the device basis.
        far.columns[1].second[r] = kNone;
    }
    CoreSession s = testing::restore(testing::start_snapshot({near, far}));
    // Bias: a wind 10° left of square to the line favours the port end.
    testing::select_start_line(s, kPort, kStarboard, kGunMs);
    StartWindowRequest r = base_request();
    r.wind_angle_deg = -10;
    r.sort_key = "team";
    auto result = prepare_start_window_payload(s, r);
    ASSERT_TRUE(result);
    const StartWindowPayload& p = result->payload;
    ASSERT_EQ(p.rows.size(), 2u);
    // Neither boat is given a team name, so the rows are found by log id instead of relying on how
    // the sort places them.
    const StartWindowRow& a = p.rows[0].log_id == "a" ? p.rows[0] : p.rows[1];
    const StartWindowRow& b = p.rows[0].log_id == "a" ? p.rows[1] : p.rows[0];
    ASSERT_TRUE(a.heading_at_gun);
    EXPECT_NEAR(*a.heading_at_gun, 358.0, 1e-9);
    EXPECT_FALSE(b.heading_at_gun);
    EXPECT_EQ(b.distance_basis, "device");
    // Slots repeat after 20 boats: (21 - 1) % 20 = 0.
    EXPECT_EQ(a.color_slot, 0u);  // boat number 21
    // A number below 1 gives no slot, as subtracting one from 0 would go negative, so the boat's
    // position in the list, 1, is used instead.
    EXPECT_EQ(b.color_slot, b.boat_number && *b.boat_number >= 1 ? uint64_t(*b.boat_number - 1) % 20 : 1u);
    ASSERT_TRUE(p.bias);
    // A negative bias means that the port end is favoured.
    EXPECT_LT(p.bias->line_bias_distance_m, 0.0);
    // Boat b crosses at x = 40 of a line from -100 to 100: t = 0.7, so |b| * 0.3 is used.
    ASSERT_TRUE(b.bias_used_m);
    EXPECT_NEAR(*b.bias_used_m, std::fabs(p.bias->line_bias_distance_m) * 0.3, 1e-6);
}

}  // namespace
}  // namespace tillerwise::core::session
