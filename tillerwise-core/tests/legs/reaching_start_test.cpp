#include "legs/reaching_start.hpp"

#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace tillerwise::core::legs {
namespace {

constexpr double kReachT0 = 1.7e12;
const double kDirX = std::sin(-40.0 * std::numbers::pi / 180.0);
const double kDirY = std::cos(-40.0 * std::numbers::pi / 180.0);

// Rows 1 s apart; race start at row 5. From the start the boat sails along windDeg - 40 to
// `reach_m` in 100 s, waits until 125 s after the start and then sails `then` (east or north)
// at 1 m/s. Kinds: prestart, then upwind to row 150, downwind to 200, upwind to the end.
LegSourceRecord reaching_boat(std::string id, double reach_m, char then, std::string race_type = "WW/LW Reaching Start") {
    LegSourceRecord r;
    r.log_id = std::move(id);
    r.fleet_key = "F";
    r.race_key = "3";
    r.race_type = std::move(race_type);
    r.race_start = kReachT0 + 5000.0;
    const std::size_t n = 260;
    double x = 0, y = 0;
    std::vector<double> ts, xs, ys;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) - 5.0;  // seconds since the start
        if (t > 0 && t <= 100) {
            x = kDirX * reach_m * t / 100.0;
            y = kDirY * reach_m * t / 100.0;
        } else if (t > 125) {
            if (then == 'e') x = kDirX * reach_m + (t - 125);
            if (then == 'n') y = kDirY * reach_m + (t - 125);
        }
        ts.push_back(kReachT0 + 1000.0 * static_cast<double>(i));
        xs.push_back(x);
        ys.push_back(y);
        const double kind = i < 5 ? 0.0 : i < 150 ? 1.0 : i < 200 ? -1.0 : 1.0;
        r.leg_kind.push_back(kind);
        r.upwindleg.push_back(kind);
        r.leg.push_back(i < 5 ? 0.0 : i < 150 ? 1.0 : i < 200 ? 2.0 : 3.0);
    }
    r.ts = std::move(ts);
    r.x = std::move(xs);
    r.y = std::move(ys);
    return r;
}

TEST(ReachingStart, MarkOfTheShortestReachRoundingsAndResigning) {
    std::vector<LegSourceRecord> records = {reaching_boat("a", 400, 'n'), reaching_boat("b", 380, 'e'),
                                            reaching_boat("c", 420, 'n')};
    const LegSourceRecord untouched_b = records[1];
    estimate_reaching_start_marks(records, {}, 0.0);
    for (const LegSourceRecord& r : records) {
        ASSERT_TRUE(r.reach_start.has_value()) << r.log_id;
        const json::Value& v = *r.reach_start;
        EXPECT_FALSE(v.find("manual")->as_bool());
        EXPECT_EQ(v.find("source")->as_string(), "auto");
        EXPECT_EQ(v.find("raceKey")->as_string(), "3");
        EXPECT_NEAR(v.find("x")->to_double(), kDirX * 380, 1e-9);
        EXPECT_NEAR(v.find("y")->to_double(), kDirY * 380, 1e-9);
        EXPECT_EQ(v.find("ts"), nullptr);
    }
    // Boat b only touches the mark and turns east: it never crosses the wind line through it.
    EXPECT_EQ(records[1].leg_kind, untouched_b.leg_kind);
    EXPECT_EQ(records[1].leg, untouched_b.leg);

    // Boat a passes the mark's wind line at 95 % of its reach (row 5 + 95 = 100): the reach
    // ends there; upwind, downwind, upwind become -1, +1, -1; the prestart stays.
    const LegSourceRecord& a = records[0];
    std::size_t reach_end = 0;
    for (std::size_t i = 5; i < a.leg_kind.size() && a.leg_kind[i] == 2.0; ++i) reach_end = i;
    EXPECT_NEAR(static_cast<double>(reach_end), 100.0, 1.0);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(a.leg_kind[i], 0.0);
    for (std::size_t i = 5; i <= reach_end; ++i) EXPECT_EQ(a.upwindleg[i], 2.0);
    EXPECT_EQ(a.leg_kind[reach_end + 1], -1.0);
    EXPECT_EQ(a.leg_kind[149], -1.0);
    EXPECT_EQ(a.leg_kind[150], 1.0);
    EXPECT_EQ(a.upwindleg[199], 1.0);
    EXPECT_EQ(a.leg_kind[200], -1.0);
    EXPECT_EQ(a.leg_kind.back(), -1.0);
    // Numbers follow the kinds again: the prestart, then one number per leg.
    EXPECT_EQ(a.leg[0], 0.0);
    EXPECT_LT(a.leg[5], a.leg[reach_end + 1]);
    EXPECT_LT(a.leg[reach_end + 1], a.leg[150]);
    EXPECT_LT(a.leg[150], a.leg[200]);
}

TEST(ReachingStart, OverridePrecedence) {
    auto run = [](std::vector<ManualReachStartM1Override> overrides) {
        std::vector<LegSourceRecord> records = {reaching_boat("a", 400, 'n'), reaching_boat("b", 380, 'e')};
        estimate_reaching_start_marks(records, overrides, 0.0);
        EXPECT_EQ(records[0].reach_start, records[1].reach_start);
        return records[0].reach_start ? json::to_text(*records[0].reach_start) : std::string("none");
    };
    const ManualReachStartM1Override older{"3", 10, 20, 5.0, 10.0};
    const ManualReachStartM1Override newer{"3", 30, 40, std::nullopt, 20.0};
    const ManualReachStartM1Override all{"all", 50, 60, std::nullopt, 30.0};
    const ManualReachStartM1Override other{"7", 70, 80, std::nullopt, 40.0};
    const ManualReachStartM1Override unusable{"3", std::nan(""), 1, std::nullopt, 50.0};
    const std::string newer_text = R"({"manual":true,"raceKey":"3","source":"manual","ts":null,"x":30.0,"y":40.0})";
    EXPECT_EQ(run({older, newer, all, other, unusable}), newer_text);
    EXPECT_EQ(run({newer, older}), newer_text);
    // Without updatedTs an override counts as the oldest; equal ones keep their order.
    ManualReachStartM1Override undated = older;
    undated.updated_ts.reset();
    EXPECT_EQ(run({undated, newer}), newer_text);
    EXPECT_EQ(run({older, older}), R"({"manual":true,"raceKey":"3","source":"manual","ts":5.0,"x":10.0,"y":20.0})");
    EXPECT_EQ(run({other, all}), R"({"manual":true,"raceKey":"all","source":"manual","ts":null,"x":50.0,"y":60.0})");
    EXPECT_EQ(run({other}).find(R"("source":"auto")"), 1u + std::string(R"("manual":false,"raceKey":"3",)").size());
}

TEST(ReachingStart, OtherCoursesSailGpAndNoStartUnchanged) {
    std::vector<LegSourceRecord> records = {reaching_boat("a", 400, 'n', "ww/lw"), reaching_boat("b", 400, 'n'),
                                            reaching_boat("c", 400, 'n')};
    records[1].sail_gp = true;
    records[2].race_start.reset();
    const std::vector<LegSourceRecord> before = records;
    estimate_reaching_start_marks(records, {{"all", 1, 2, std::nullopt, std::nullopt}}, 0.0);
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_FALSE(records[i].reach_start.has_value());
        EXPECT_EQ(records[i].leg_kind, before[i].leg_kind);
    }
    // A race start after every row leaves the boat out too.
    records = {reaching_boat("d", 400, 'n')};
    records[0].race_start = kReachT0 + 1e9;
    estimate_reaching_start_marks(records, {}, 0.0);
    EXPECT_FALSE(records[0].reach_start.has_value());
}

}  // namespace
}  // namespace tillerwise::core::legs
