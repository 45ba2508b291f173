// The analysis pipeline's operations of the resident session: request decoding, refusals, the
// three results, and the applied wind direction action with its 180-degree toggle.

#include "resident_session_slot.hpp"

#include "json/record.hpp"
#include "json/value.hpp"
#include "tests/wind/wind_fleet_fixture.hpp"
#include "tests/portable_state_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tillerwise::host {
namespace {

namespace json = core::json;
namespace ps = core::portable_state;

// A log of dense f64 value columns beside the six core columns (x 0, y counting up).
ps::LeanLogSnapshot analysis_log(const std::string& id, const std::vector<double>& ts,
                                 const std::vector<std::pair<std::string, std::vector<double>>>& values) {
    const std::size_t n = ts.size();
    ps::LeanLogSnapshot log;
    log.log_id = id;
    log.length = n;
    log.metadata = core::testing::metadata_for(id);
    log.revisions = {1, 1};
    std::vector<double> lat(n, 52.0), lon(n, 4.0);
    std::vector<float> x(n, 0.f), y(n);
    std::vector<int32_t> seq(n);
    for (std::size_t r = 0; r < n; ++r) {
        y[r] = static_cast<float>(r);
        seq[r] = static_cast<int32_t>(r);
    }
    auto add = [&](const std::string& kind, const std::string& key, const auto& column) {
        const std::string buffer = kind + ":" + key + ":values";
        log.buffers.push_back(ps::PackedBuffer::of(buffer, column));
        log.metric_sources.push_back(core::testing::source(kind, key, "dense", n, n, buffer));
    };
    add("core", "ts", ts);
    add("core", "lat", lat);
    add("core", "lon", lon);
    add("core", "x", x);
    add("core", "y", y);
    add("core", "seq", seq);
    for (const auto& [key, column] : values) {
        add("value", key, column);
        log.value_keys.push_back(key);
    }
    std::sort(log.value_keys.begin(), log.value_keys.end());
    std::sort(log.metric_sources.begin(), log.metric_sources.end(), ps::canonical_source_less);
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const ps::PackedBuffer& a, const ps::PackedBuffer& b) { return a.id < b.id; });
    return log;
}

// Two boats of the synthetic fleet about a wind from 73 degrees, as resident logs.
ResidentSessionSlot fleet_slot() {
    core::wind::testing::FleetShape shape;
    shape.wind_deg = 73;
    shape.boats = 2;
    const auto fleet = core::wind::testing::synthetic_fleet(shape);
    core::portable_state::CoreStateSnapshot snapshot;
    snapshot.common_origin = core::portable_state::CommonOrigin{52.0, 4.0};
    snapshot.revisions = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (int boat = 0; boat < 2; ++boat) {
        std::vector<double> ts, sog, cog, heel;
        for (std::size_t i = 0; i < fleet.track.size(); ++i) {
            if (fleet.track[i].boat_index != boat) continue;
            ts.push_back(fleet.track[i].ts_ms);
            sog.push_back(fleet.track[i].speed_kn);
            cog.push_back(fleet.track[i].course_deg);
            heel.push_back(fleet.heel[i].heel_deg);
        }
        snapshot.logs.push_back(analysis_log(boat == 0 ? "a" : "b", ts, {{"cog", cog}, {"heel", heel}, {"sog", sog}}));
    }
    ResidentSessionSlot slot;
    EXPECT_TRUE(slot.load_snapshot_json(json::encode_text(snapshot)));
    return slot;
}

std::string intent(const std::string& members = "", double wind = 10) {
    return R"({"contractName":"TillerwiseAnalysisControlIntent","contractVersion":1,"reason":"wind:suggest","windDeg":)" +
           std::to_string(wind) + members + "}";
}

json::Value parsed(const HostResult<std::string>& answer) {
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().detail);
    if (!answer) return json::Value();
    auto value = json::parse(*answer);
    EXPECT_TRUE(value);
    return value ? *value : json::Value();
}

TEST(ResidentSessionAnalysis, DecodingRefusalsAndResults) {
    ResidentSessionSlot slot = fleet_slot();
    struct Op {
        const char* name;
        HostResult<std::string> (ResidentSessionSlot::*method)(std::string_view);
    };
    for (const Op& op : {Op{"applyAnalysisControlIntent", &ResidentSessionSlot::apply_analysis_control_intent_json},
                         Op{"settleAnalysisWind", &ResidentSessionSlot::settle_analysis_wind_json},
                         Op{"readAnalysisWind", &ResidentSessionSlot::read_analysis_wind_json}}) {
        auto bad = (slot.*op.method)(R"({"contractName":"x"})");
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().code, "invalid_json") << op.name;
        EXPECT_EQ(bad.error().operation, op.name);
    }
    auto refused = slot.apply_analysis_control_intent_json(
        R"({"contractName":"TillerwiseAnalysisControlIntent","contractVersion":1,"reason":" ","windDeg":1})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    EXPECT_EQ(refused.error().diagnostics.at(0).code, "analysis_control_reason");

    const json::Value read = parsed(slot.read_analysis_wind_json(intent("", -30)));
    EXPECT_EQ(read.find("contractName")->as_string(), "TillerwiseAnalysisWindResult");
    EXPECT_EQ(read.find("windDeg")->to_double(), 330);

    const json::Value applied = parsed(slot.apply_analysis_control_intent_json(intent()));
    EXPECT_EQ(applied.find("contractName")->as_string(), "TillerwiseAnalysisControlResult");
    EXPECT_EQ(applied.find("selection")->find("contractName")->as_string(), "TillerwiseSelectionResult");
    EXPECT_TRUE(applied.find("swdSeries")->is_null());

    const json::Value settled = parsed(slot.settle_analysis_wind_json(
        R"({"contractName":"TillerwiseAnalysisWindSettlementRequest","contractVersion":1,"intent":)" +
        intent(R"(,"commitWind":true)", 73) + "}"));
    EXPECT_EQ(settled.find("contractName")->as_string(), "TillerwiseAnalysisWindSettlementResult");
    EXPECT_TRUE(settled.find("windCommitted")->as_bool());
    EXPECT_EQ(settled.find("selection"), nullptr);
    EXPECT_EQ(settled.find("diagnostics")->as_array().size(), 1u);
}

TEST(ResidentSessionAnalysis, ApplyingTheSameSuggestionTwiceTurnsTheWindAround) {
    ResidentSessionSlot slot = fleet_slot();
    const std::string apply = R"(,"commitWind":true,"recommendSwd":true,"applySwd":true)";
    const json::Value first = parsed(slot.apply_analysis_control_intent_json(intent(apply, 10)));
    ASSERT_NE(first.find("swdRecommendation"), nullptr);
    const double proposed = first.find("swdRecommendation")->find("swdDeg")->to_double();
    EXPECT_NEAR(proposed, 73, 2);
    const double w1 = first.find("windDeg")->to_double();
    EXPECT_EQ(w1, std::round(proposed));
    EXPECT_TRUE(first.find("windCommitted")->as_bool());
    ASSERT_TRUE(slot.session()->swd_action_memory().applied);
    // A refused call keeps the memory, even when it asked for a reset.
    const swd_action::SwdActionMemory kept = slot.session()->swd_action_memory();
    ASSERT_FALSE(slot.apply_analysis_control_intent_json(
        R"({"contractName":"TillerwiseAnalysisControlIntent","contractVersion":1,"reason":" ","windDeg":1,"applySwd":true,"resetSwdAction":true})"));
    EXPECT_EQ(slot.session()->swd_action_memory(), kept);

    const json::Value second = parsed(slot.apply_analysis_control_intent_json(intent(apply, w1)));
    EXPECT_EQ(second.find("windDeg")->to_double(), std::fmod(w1 + 180, 360));

    // A reset applies the proposal again.
    const double w2 = second.find("windDeg")->to_double();
    const json::Value reset =
        parsed(slot.apply_analysis_control_intent_json(intent(apply + R"(,"resetSwdAction":true)", w2)));
    EXPECT_EQ(reset.find("windDeg")->to_double(), w1);

    // With the stored wind the action is not possible: one plain pass; "yes" is not true.
    const json::Value stored =
        parsed(slot.apply_analysis_control_intent_json(intent(R"(,"useStoredWind":true,"applySwd":true)", 5)));
    EXPECT_EQ(stored.find("windDeg")->to_double(), 5);
    EXPECT_EQ(stored.find("swdRecommendation"), nullptr);
    const json::Value yes = parsed(slot.apply_analysis_control_intent_json(intent(R"(,"applySwd":"yes")", 6)));
    EXPECT_EQ(yes.find("windDeg")->to_double(), 6);

    // A committing intent that is not a suggestion empties the memory.
    ASSERT_TRUE(slot.session()->swd_action_memory().applied);
    const std::string commit = R"({"contractName":"TillerwiseAnalysisControlIntent","contractVersion":1,"reason":"wind:commit","windDeg":40,"commitWind":true})";
    ASSERT_TRUE(slot.apply_analysis_control_intent_json(commit));
    EXPECT_FALSE(slot.session()->swd_action_memory().applied);

    // The SailGP variant without a SailGP direction answers the recommendation pass alone.
    const json::Value sailgp =
        parsed(slot.apply_analysis_control_intent_json(intent(R"(,"commitWind":true,"applySailGpSwd":true)", 40)));
    EXPECT_FALSE(sailgp.find("windCommitted")->as_bool());
    EXPECT_EQ(sailgp.find("windDeg")->to_double(), 40);
}

}  // namespace
}  // namespace tillerwise::host
