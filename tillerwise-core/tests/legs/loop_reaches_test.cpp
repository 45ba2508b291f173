#include "legs/loop_reaches.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tillerwise::core::legs {
namespace {

constexpr double kT0 = 1.7e12;
const double kLoopNaN = std::nan("");

// Constant velocity for `seconds` rows at 1 Hz, every row with the leg kind the kernel gave.
struct Sail {
    int seconds;
    double east_mps;
    double north_mps;
    double kind;
};

// A boat of an outer/inner loop course, wind from 0 degrees (north is upwind).
LegSourceRecord loop_boat(std::string id, double x, double y, const std::vector<Sail>& sails,
                          std::string race_type = "Outer/Inner-Loop") {
    LegSourceRecord r;
    r.log_id = std::move(id);
    r.fleet_key = "F";
    r.race_type = std::move(race_type);
    double ts = kT0;
    std::vector<double> tss, xs, ys;
    auto push = [&](double kind) {
        tss.push_back(ts);
        xs.push_back(x);
        ys.push_back(y);
        r.leg_kind.push_back(kind);
    };
    push(sails.front().kind);
    for (const Sail& s : sails) {
        for (int k = 0; k < s.seconds; ++k) {
            ts += 1000;
            x += s.east_mps;
            y += s.north_mps;
            push(s.kind);
        }
    }
    r.ts = std::move(tss);
    r.x = std::move(xs);
    r.y = std::move(ys);
    r.upwindleg = r.leg_kind;
    r.leg = r.leg_kind;
    return r;
}

// Up to the windward mark at (x, 1000), 150 s reaching 300 m to the right, then downwind.
LegSourceRecord reacher(std::string id, double x) {
    return loop_boat(std::move(id), x, 0, {{500, 0, 2, 1}, {150, 2, 0, -1}, {500, 0, -2, -1}});
}
// Up to the windward mark and straight back down.
LegSourceRecord runner(std::string id) { return loop_boat(std::move(id), 0, 0, {{500, 0, 2, 1}, {650, 0, -2, -1}}); }

std::vector<std::size_t> rows_of_kind(const std::vector<double>& kinds, double code) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (kinds[i] == code) out.push_back(i);
    }
    return out;
}

std::vector<std::size_t> span(std::size_t from, std::size_t to) {
    std::vector<std::size_t> out;
    for (std::size_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

TEST(LoopReaches, TurnsOfALegKindList) {
    EXPECT_EQ(upwind_to_downwind_turns({0, 1, 1.4, -1, -0.6, 2, 1, -1, kLoopNaN, 1, -1}),
              (std::vector<TurnSpan>{{1, 3, 5}, {6, 7, 8}, {9, 10, 11}}));
    EXPECT_TRUE(upwind_to_downwind_turns({-1, 1, 1, 2, -1}).empty());
}

TEST(LoopReaches, AReachRightAfterTheRounding) {
    const LegSourceRecord a = reacher("a", 0);
    const auto reach = loop_reach_candidate(a, upwind_to_downwind_turns(a.leg_kind).at(0), 0, 100);
    ASSERT_TRUE(reach);
    EXPECT_EQ(reach->start_row, 501u);
    EXPECT_EQ(reach->end_row, 650u);  // the corner
    EXPECT_DOUBLE_EQ(reach->mark_u, 300);
    EXPECT_DOUBLE_EQ(reach->mark_v, 1000);
    EXPECT_DOUBLE_EQ(reach->score, 0);
    // The same course with the wind from the east: nothing is a reach across it any more.
    EXPECT_FALSE(loop_reach_candidate(a, upwind_to_downwind_turns(a.leg_kind).at(0), 90, 100));

    // A corner 9 s after the rounding is never the end of the reach: the first row 12 s after it is.
    const LegSourceRecord fast = loop_boat("f", 0, 0, {{500, 0, 2, 1}, {10, 30, 0, -1}, {500, 0, -2, -1}});
    const auto quick = loop_reach_candidate(fast, upwind_to_downwind_turns(fast.leg_kind).at(0), 0, 100);
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->start_row, 501u);
    EXPECT_EQ(quick->end_row, 513u);

    // The turn itself as the mark at the end of a reach sailed before it (backward search).
    const LegSourceRecord before = loop_boat("b", 0, 0, {{300, 0, 2, 1}, {150, 2, 0, 1}, {400, 0, -2, -1}});
    const auto back = loop_reach_candidate(before, upwind_to_downwind_turns(before.leg_kind).at(0), 0, 100);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->start_row, 300u);
    EXPECT_EQ(back->end_row, 451u);
    EXPECT_DOUBLE_EQ(back->mark_u, 300);
    EXPECT_DOUBLE_EQ(back->mark_v, 598);
}

TEST(LoopReaches, AnOrdinalNeedsMostBoatsToAgree) {
    // Three boats at the first rounding: two reaches ending within 200 m of their median accept it
    // (3 < 2 x 2); the third boat sails straight down, far from both centres, and keeps its kinds.
    std::vector<LegSourceRecord> records = {reacher("a", 0), reacher("b", 10), runner("c")};
    const std::vector<double> c_before = records[2].leg_kind;
    detect_loop_reaches(records, 0, 100);
    EXPECT_EQ(rows_of_kind(records[0].leg_kind, 2), span(501, 650));
    EXPECT_EQ(rows_of_kind(records[0].upwindleg, 2), span(501, 650));
    EXPECT_EQ(rows_of_kind(records[1].leg_kind, 2), span(501, 650));
    EXPECT_EQ(records[2].leg_kind, c_before);

    // One reach among three boats does not.
    records = {reacher("a", 0), runner("b"), runner("c")};
    const std::vector<double> a_before = records[0].leg_kind;
    detect_loop_reaches(records, 0, 100);
    EXPECT_EQ(records[0].leg_kind, a_before);

    // Other courses, SailGP records and other fleets are left alone.
    records = {reacher("a", 0), reacher("b", 10)};
    records[0].race_type = "ww/lw";
    records[1].sail_gp = true;
    detect_loop_reaches(records, 0, 100);
    EXPECT_TRUE(rows_of_kind(records[0].leg_kind, 2).empty());
    EXPECT_TRUE(rows_of_kind(records[1].leg_kind, 2).empty());
}

TEST(LoopReaches, ABoatWithoutItsOwnReachFollowsTheCentresWhenLongEnough) {
    // c reaches 150 m and then sails diagonally down: its own search finds no corner, but its track
    // passes within 250 m of both centres, 238 m apart.
    auto fleet = [] {
        return std::vector<LegSourceRecord>{
            reacher("a", 0), reacher("b", 10),
            loop_boat("c", 0, 0, {{500, 0, 2, 1}, {75, 2, 0, -1}, {100, std::sqrt(2.0), -std::sqrt(2.0), -1}, {400, 0, -2, -1}})};
    };
    std::vector<LegSourceRecord> records = fleet();
    ASSERT_FALSE(loop_reach_candidate(records[2], upwind_to_downwind_turns(records[2].leg_kind).at(0), 0, 100));
    detect_loop_reaches(records, 0, 100);
    const auto c_rows = rows_of_kind(records[2].leg_kind, 2);
    ASSERT_FALSE(c_rows.empty());
    EXPECT_EQ(c_rows.front(), 503u);  // nearest the start centre (7, 1000), the first of two rows 1 m off
    EXPECT_GT(c_rows.back(), 575u);  // past the end of its reach, nearest the end centre

    records = fleet();
    detect_loop_reaches(records, 0, 250);
    EXPECT_EQ(rows_of_kind(records[0].leg_kind, 2), span(501, 650));
    EXPECT_TRUE(rows_of_kind(records[2].leg_kind, 2).empty());
}

TEST(LoopReaches, TheFinalReachToTheFinish) {
    // Down from the mark for 500 s, then 150 s reaching to the finish; ten rows after the finish
    // carry no leg kind.
    auto finisher = [](std::string id, double x) {
        LegSourceRecord r = loop_boat(std::move(id), x, 1000, {{500, 0, -2, -1}, {150, 2, 0, -1}, {10, 0, 0, kLoopNaN}});
        return r;
    };
    std::vector<LegSourceRecord> records = {finisher("a", 0), finisher("b", 20), finisher("c", 40)};
    const auto reach = final_reach_candidate(records[0], 0, 650, 0, 100);
    ASSERT_TRUE(reach);
    EXPECT_EQ(reach->start_row, 500u);
    EXPECT_EQ(reach->end_row, 651u);
    detect_loop_reaches(records, 0, 100);
    for (const LegSourceRecord& r : records) {
        EXPECT_EQ(rows_of_kind(r.leg_kind, 2), span(500, 651)) << r.log_id;
        EXPECT_TRUE(std::isnan(r.leg_kind[651]));
    }

    // A corner less than 12 s before the end: the row 12 s before the end is taken instead.
    const LegSourceRecord fast = loop_boat("f", 0, 1000, {{500, 0, -2, -1}, {10, 30, 0, -1}});
    const auto late = final_reach_candidate(fast, 0, 510, 0, 100);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->start_row, 498u);

    // A group without any upwind-to-downwind turn or downwind run is unchanged.
    records = {loop_boat("u", 0, 0, {{600, 0, 2, 1}})};
    const std::vector<double> before = records[0].leg_kind;
    detect_loop_reaches(records, 0, 100);
    EXPECT_EQ(records[0].leg_kind, before);
}

}  // namespace
}  // namespace tillerwise::core::legs
