// The wind recompute session operation and the analysis pipeline's wind request.

#include "analyses/wind_recompute.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "model/reads/projection.hpp"
#include "wind_session_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace analyses;
using namespace diagnostics;

using namespace model;

namespace {

using testing::ColumnSpec;
using testing::LogSpec;
using testing::ramp;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The boat starts at the origin and gains 2 in y per row, one row per second, with x held at 0. It
// has no speed, course or heel unless given in extra, whose columns should have n values like the
// core ones.
LogSpec recompute_boat(const std::string& id, std::vector<ColumnSpec> extra = {}, std::size_t n = 6) {
    LogSpec spec{id, {{"core", "ts", ramp(n, 1.7e12, 1000)}, {"core", "x", ramp(n, 0, 0)}, {"core", "y", ramp(n, 0, 2)}},
                 ""};
    for (ColumnSpec& c : extra) spec.columns.push_back(std::move(c));
    return spec;
}

std::vector<double> constant(std::size_t n, double v) { return std::vector<double>(n, v); }

WindRecomputeRequest request(std::vector<uint64_t> handles, double wind) {
    WindRecomputeRequest r;
    r.log_handles = std::move(handles);
    r.wind_deg = wind;
    return r;
}

// Joins code and message so that one vector comparison checks the text, the number and the order
// of the findings. The level is not included and has to be checked on its own.
std::vector<std::string> recompute_codes(const SessionDiagnostics& d) {
    std::vector<std::string> out;
    for (const auto& x : d) out.push_back(x.code + "|" + x.message);
    return out;
}

// Compared before and after a refused request. The revisions are part of the text, so a counter
// that moved shows up even where the rest reads the same.
std::string recompute_state_text(const CoreSession& s) {
    return json::encode_text(model::read_projection(s)) + json::encode_text(s.revisions()) +
           json::encode_text(s.value_registry());
}

// Gives an empty vector when the column or its values are absent, so comparing with a filled
// vector fails cleanly. The handle itself must exist, and callers that index the result rely on
// the column being there. NaN never compares equal, so rows without a result need isnan.
std::vector<float> derived(const CoreSession& s, uint64_t handle, std::string_view key) {
    const ResidentMetricColumn* c = s.log(handle)->metric_entry(SourceKind::derived, key);
    std::vector<float> out;
    if (!c || !c->values) return out;
    for (std::size_t i = 0; i < c->values->size(); ++i) out.push_back(static_cast<float>(c->values->at(i)));
    return out;
}

TEST(WindRecompute, ValidationCollectsEveryFindingInOrder) {
    CoreSession s = testing::spec_session({recompute_boat("a"), recompute_boat("b"), recompute_boat("c")});
    const std::string before = recompute_state_text(s);
    // Four things are wrong at once: name, version, angle and the empty handle list. All four must
    // be reported, which shows that the check does not stop at the first.
    WindRecomputeRequest bad = request({}, kNan);
    bad.contract_name = "X";
    bad.contract_version = 2;
    auto out = recompute_wind(s, bad);
    ASSERT_FALSE(out);
    EXPECT_EQ(recompute_codes(out.error()),
              (std::vector<std::string>{"wind_recompute_contract_name|Expected TillerwiseWindRecomputeRequest, got X",
                                        "wind_recompute_contract_version|Expected wind recompute version 1, got 2",
                                        "wind_recompute_angle|Wind direction must be finite",
                                        "wind_recompute_handles|Wind recompute requires at least one log handle"}));
    // Three logs give the handles 1 to 3, so 3 is known but repeated, and 9 is unknown. The
    // contract fields keep their defaults here, which leaves the handle findings alone in the
    // list.
    auto handles = recompute_wind(s, request({3, 3, 9}, 0));
    ASSERT_FALSE(handles);
    EXPECT_EQ(recompute_codes(handles.error()),
              (std::vector<std::string>{"wind_recompute_duplicate_handle|Duplicate wind recompute log handle 3",
                                        "wind_recompute_unknown_handle|Unknown wind recompute log handle 9"}));
    EXPECT_EQ(recompute_state_text(s), before);
}

TEST(WindRecompute, WritesEveryLogInOneBatchWithWarnings) {
    // Log 1: no sog, no course, no heel; log 2: course only as "hdg", heel only as "heel_deg".
    CoreSession s = testing::spec_session(
        {recompute_boat("a"), recompute_boat("b", {{"value", "hdg", constant(6, 45)}, {"value", "heel_deg", constant(6, 8)},
                               {"value", "sog", constant(6, 5)}})});
    // The angle is brought into the 0 to 360 range before use: -90 becomes 270, both in the result
    // and in the transaction id.
    auto out = recompute_wind(s, request({1, 2}, -90));
    ASSERT_TRUE(out) << out.error().front().message;
    EXPECT_EQ(out->wind_deg, 270);
    EXPECT_EQ(out->mutation.transaction_id, "wind:270.000000");
    EXPECT_TRUE(out->mutation.committed);
    std::vector<std::string> diagnostics = recompute_codes(out->diagnostics);
    // The count is asserted first because the lines below index up to 4. Log 2 gets no finding for
    // cog, since hdg stands in for it, yet heel is still reported although heel_deg supplies the
    // values.
    ASSERT_EQ(diagnostics.size(), 5u);
    EXPECT_EQ(diagnostics[0], "wind_optional_source_missing|Metric sog is unavailable for wind recompute on log handle 1");
    EXPECT_EQ(diagnostics[1], "wind_optional_source_missing|Metric cog is unavailable for wind recompute on log handle 1");
    EXPECT_EQ(diagnostics[2], "wind_optional_source_missing|Metric heel is unavailable for wind recompute on log handle 1");
    EXPECT_EQ(diagnostics[3], "wind_optional_source_missing|Metric heel is unavailable for wind recompute on log handle 2");
    EXPECT_EQ(out->diagnostics[4].code, "wind_calculation_profile");
    EXPECT_EQ(out->diagnostics[4].level, DiagnosticLevel::debug);
    ASSERT_EQ(out->logs.size(), 2u);
    EXPECT_EQ(out->logs[1].log_id, "b");
    EXPECT_EQ(out->logs[1].output_keys.front(), "updistabs");
    // Course 45 against wind 270: atw = -135 (port); heel_deg drives both heel columns.
    EXPECT_EQ(derived(s, 2, "atw"), std::vector<float>(6, -135));
    // On port tack a windward value keeps its recorded sign, so 8 stays 8 in both columns.
    EXPECT_EQ(derived(s, 2, "heel_deg_windward"), std::vector<float>(6, 8));
    EXPECT_EQ(derived(s, 2, "heel_windward"), std::vector<float>(6, 8));
    // The reference comes from the first log's first row: both logs start at 0.
    EXPECT_EQ(derived(s, 1, "updistabs")[0], 0);
    // Log 1 has no course, so its angle to the wind is NaN and not a plausible-looking 0.
    EXPECT_TRUE(std::isnan(derived(s, 1, "atw")[0]));
    // The request's keys: heel in capitals skipped, atw computed, a two-word key bound.
    CoreSession t = testing::spec_session({recompute_boat("c", {{"value", "hdg", constant(6, 10)},
                                                      {"value", "rudder_angle", constant(6, 2)}})});
    WindRecomputeRequest keyed = request({1}, 0);
    // Keys match without regard to case, and a space matches an underscore. The key "missing" has
    // no column and is dropped without failing the request.
    keyed.point_mode_windward_keys = {"HEEL", "AtW", "rudder angle", "missing"};
    auto keyed_out = recompute_wind(t, keyed);
    ASSERT_TRUE(keyed_out);
    const std::vector<std::string>& keys = keyed_out->logs[0].output_keys;
    // Skips the 11 keys that come ahead of the requested ones. The offset has to move if the
    // recompute gains or loses one of those outputs.
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 11, keys.end()),
              (std::vector<std::string>{"atw_windward", "rudder_angle_windward"}));
    EXPECT_EQ(derived(t, 1, "rudder_angle_windward"), std::vector<float>(6, 2));  // port tack
}

TEST(WindRecompute, UpwindReferenceFromFirstLogWithAFiniteRow) {
    // The first two rows have no position, so row 2 is the first that can supply the reference.
    // The y of 10 has no weight at wind 90, where the cosine is 0.
    std::vector<double> late_x = {kNan, kNan, 4, 4, 4, 4};
    LogSpec first{"first", {{"core", "ts", ramp(6, 0, 1000)}, {"core", "x", late_x}, {"core", "y", ramp(6, 10, 0)}}, ""};
    LogSpec second = recompute_boat("second");  // valid from row 0 with y = 0
    CoreSession s = testing::spec_session({first, second});
    // Wind 90: the reference is s·x + c·y = 4 from the first log in request order.
    auto out = recompute_wind(s, request({1, 2}, 90));
    ASSERT_TRUE(out);
    EXPECT_FLOAT_EQ(derived(s, 1, "updistabs")[2], 0);
    // The second log projects to 0 at its first row, and 0 - 4 = -4. The reference is shared by
    // both logs, which keeps their distances comparable.
    EXPECT_FLOAT_EQ(derived(s, 2, "updistabs")[0], -4);
    // A given reference is used as it is.
    WindRecomputeRequest given = request({2, 1}, 90);
    // Log 2 now comes first and would supply a reference of 0 by itself, giving 0 at its first
    // row. Only the given 1 leads to 0 - 1 = -1.
    given.up_ref_y = 1;
    ASSERT_TRUE(recompute_wind(s, given));
    EXPECT_FLOAT_EQ(derived(s, 2, "updistabs")[0], -1);
}

TEST(WindRecompute, PipelineWritesStarboardAsChangeOnlySeries) {
    std::vector<double> course = {315, 315, 45, 45, 315, 315};
    std::vector<double> ts = ramp(6, 1.7e12, 1000);
    // The course turns back to 315 on this row, but a row without a time cannot carry a change, so
    // the change is expected one row later.
    ts[4] = kNan;
    LogSpec spec{"a", {{"core", "ts", ts}, {"core", "x", ramp(6, 0, 0)}, {"core", "y", ramp(6, 0, 2)},
                       {"value", "cog", course}, {"derived", "starboard", constant(6, 1)}},
                 ""};
    CoreSession s = testing::spec_session({spec});
    // The last argument selects the change-only form. It must also remove the derived "starboard"
    // column that the log started with, or the key would exist in two kinds.
    auto out = run_wind_recompute(s, request({1}, 0), true);
    ASSERT_TRUE(out) << out.error().front().message;
    EXPECT_EQ(s.log(1)->metric_entry(SourceKind::derived, "starboard"), nullptr);
    const ResidentMetricColumn* series = s.log(1)->metric_entry(SourceKind::subset, "starboard");
    ASSERT_NE(series, nullptr);
    ASSERT_EQ(series->indexes->size(), 3u);  // rows 0 (1), 2 (0), 5 (1); row 4 has no time
    EXPECT_EQ(series->indexes->at(0), 0);
    EXPECT_EQ(series->indexes->at(1), 2);
    EXPECT_EQ(series->indexes->at(2), 5);
    EXPECT_EQ(series->values->at(1), 0);
    // Without the flag "starboard" is a derived column.
    ASSERT_TRUE(recompute_wind(s, request({1}, 0)));
    // The dense form needs no time, so row 4 has its 1 here although the series skipped it. Course
    // 315 at wind 0 is starboard tack, 45 is port.
    EXPECT_EQ(derived(s, 1, "starboard"), (std::vector<float>{1, 1, 0, 0, 1, 1}));
}

TEST(WindRecompute, InfinityIsStoredAsNanAndFailuresChangeNothing) {
    std::vector<double> big = constant(6, 1);
    big[1] = 1e300;  // finite, but beyond float range once re-signed
    CoreSession s = testing::spec_session(
        {recompute_boat("a", {{"value", "hdg", constant(6, 10)}, {"value", "big", big}}), recompute_boat("b")});
    // Dropped after the restore because spec_log would fill in a y left out of the spec. Log 1 is
    // complete and comes first in the request, so the unchanged state below shows that nothing is
    // written for it when log 2 fails.
    testing::drop_column(s, 2, SourceKind::core, "y");
    const std::string before = recompute_state_text(s);
    auto failed = recompute_wind(s, request({1, 2}, 0));
    ASSERT_FALSE(failed);
    EXPECT_EQ(recompute_codes(failed.error()),
              (std::vector<std::string>{"wind_required_source_missing|Metric y is required for wind recompute"}));
    EXPECT_EQ(recompute_state_text(s), before);
    WindRecomputeRequest keyed = request({1}, 0);
    keyed.point_mode_windward_keys = {"big"};
    ASSERT_TRUE(recompute_wind(s, keyed));
    const ResidentMetricColumn* ww = s.log(1)->metric_entry(SourceKind::derived, "big_windward");
    ASSERT_NE(ww, nullptr);
    const float stored = ww->values->values<float>()[1];
    // The bits are compared because NaN is unequal even to itself, and isnan would accept any NaN
    // pattern. The copy through memcpy reads them without breaking the aliasing rules.
    uint32_t bits;
    std::memcpy(&bits, &stored, 4);
    EXPECT_EQ(bits, 0x7FC00000u);
    EXPECT_EQ(ww->values->values<float>()[0], 1.0f);  // port tack: as recorded
}

TEST(AnalysisWindRequest, KeysAndPairsFromRegistryAndColumns) {
    auto def = [](std::string key, bool windward, bool legwise) {
        portable_state::ValueDefinition d;
        d.key = std::move(key);
        d.windward = windward;
        d.legwise = legwise;
        return d;
    };
    std::vector<portable_state::ValueDefinition> registry = {
        def("atw", true, false), def("vmg", false, true), def("rudder", true, true), def("unrecorded", true, false),
        def("heel_deg", true, false)};
    // A log without columns shows what is requested regardless of recordings: atw, heel and
    // heel_deg for windward, vmg for legwise. The registry's "rudder" and "unrecorded" stay out
    // because no column holds them.
    CoreSession empty = testing::spec_session({LogSpec{"e", {}, ""}}, registry);
    // Handle 42 does not exist and 400 is beyond a full circle, yet both are passed on as given.
    // Building the request neither validates nor normalises; that is left to the recompute.
    WindRecomputeRequest bare = recompute_analysis_wind(empty, {1, 42}, 400);
    EXPECT_EQ(bare.point_mode_windward_keys, (std::vector<std::string>{"atw", "heel", "heel_deg"}));
    EXPECT_EQ(bare.point_mode_legwise_keys, (std::vector<std::string>{"vmg"}));
    EXPECT_EQ(bare.log_handles, (std::vector<uint64_t>{1, 42}));
    EXPECT_EQ(bare.wind_deg, 400);
    EXPECT_EQ(bare.sail_gp_port_starboard_source, "twa_sgp_deg");
    EXPECT_FALSE(bare.up_ref_y);

    CoreSession s = testing::spec_session(
        {recompute_boat("a", {{"value", "rudder", constant(6, 1)}, {"value", "HEEL DEG", constant(6, 1)},
                    {"value", "rake_p", constant(6, 1)}, {"value", "rake_s", constant(6, 1)},
                    {"value", "flap_p", constant(6, 1)}, {"value", "length_rh_p_mm", constant(6, 1)}}),
         recompute_boat("b")},
        registry);
    WindRecomputeRequest r = recompute_analysis_wind(s, {2, 1}, 10);
    // Recording rudder brings it into both lists, as its definition has both flags. The "HEEL DEG"
    // column does not add a second entry beside heel_deg.
    EXPECT_EQ(r.point_mode_windward_keys, (std::vector<std::string>{"atw", "heel", "heel_deg", "rudder"}));
    EXPECT_EQ(r.point_mode_legwise_keys, (std::vector<std::string>{"rudder", "vmg"}));
    // The rake columns form a full pair. Of the two port columns without a partner, length_rh_p_mm
    // still yields an entry, while flap_p yields none.
    ASSERT_EQ(r.portstarboard_pairs.size(), 2u);
    EXPECT_EQ(r.portstarboard_pairs[0].lw_key, "length_rh_lw_mm");  // kept without its partner
    EXPECT_EQ(r.portstarboard_pairs[1].port_key, "rake_p");
    EXPECT_EQ(r.portstarboard_pairs[1].ww_key, "rake_ww");
}

}  // namespace
}  // namespace tillerwise::core::session
