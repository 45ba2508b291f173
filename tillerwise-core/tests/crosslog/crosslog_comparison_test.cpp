#include "crosslog/kernel.hpp"
#include "crosslog_fixture.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::crosslog {
namespace {

using testing::FixtureLog;
using testing::fixture_column;
using testing::fixture_request;
using testing::fixture_windward_leeward;
using testing::kNaN;

CrossLogDerivedPackedResponse run(const std::vector<FixtureLog>& logs, TimelineCacheSlot* slot = nullptr,
                                  std::string_view key = {}) {
    auto response = run_crosslog_kernel(fixture_request(logs), slot, key);
    EXPECT_TRUE(response.ok());
    return response.ok() ? std::move(*response) : CrossLogDerivedPackedResponse{};
}

// A boat and a copy 10 s behind on one upwind leg.
TEST(CrossLogComparison, DelayedCopyRanksBehindTheLeader) {
    const auto r = run({fixture_windward_leeward("a", 0, 30), fixture_windward_leeward("b", 10000, 30)});
    EXPECT_TRUE(r.profile.has_temporal_overlap);
    EXPECT_EQ(r.profile.skip_reason, "");
    const auto rank_a = fixture_column(r, "a", "rank"), rank_b = fixture_column(r, "b", "rank");
    const auto leader_a = fixture_column(r, "a", "leader"), leader_b = fixture_column(r, "b", "leader");
    const auto dtl_a = fixture_column(r, "a", "dtl"), dtl_b = fixture_column(r, "b", "dtl");
    const auto ttl_a = fixture_column(r, "a", "ttl"), ttl_b = fixture_column(r, "b", "ttl");
    // Rows 10..29 of a meet rows 0..19 of b on leg 1.
    for (int j = 0; j < 20; ++j) {
        SCOPED_TRACE(j);
        const int i = j + 10;
        EXPECT_EQ(rank_a[i], 1);
        EXPECT_EQ(leader_a[i], 1);
        EXPECT_EQ(dtl_a[i], 0);
        EXPECT_EQ(ttl_a[i], 0);
        EXPECT_EQ(rank_b[j], 2);
        EXPECT_EQ(leader_b[j], 0);
        EXPECT_NEAR(dtl_b[j], -50, 1e-9);
    }
    // b reaches the levels that a's leading trajectory covers (50 m to 145 m) 10 s later.
    for (int j = 10; j < 30; ++j) EXPECT_NEAR(ttl_b[j], -10, 1e-6) << j;
    EXPECT_TRUE(std::isnan(ttl_b[5]));
    // Before b starts a sails alone: nothing is written.
    EXPECT_TRUE(std::isnan(rank_a[0]));
}

// A long race of three boats 2 s apart: once all have started, every row of every boat is ranked
// in start order, also past the leader's finish (the walk resolves its instants in blocks).
TEST(CrossLogComparison, EveryRowOfALongRaceIsRanked) {
    std::vector<FixtureLog> fleet;
    for (int b = 0; b < 3; ++b) fleet.push_back(fixture_windward_leeward(std::string(1, 'a' + b), 2000.0 * b, 1500));
    const auto r = run(fleet);
    for (int b = 0; b < 3; ++b) {
        SCOPED_TRACE(b);
        const auto rank = fixture_column(r, fleet[b].id, "rank"), leader = fixture_column(r, fleet[b].id, "leader");
        uint64_t checked = 0, wrong = 0;
        for (std::size_t i = 0; i < rank.size(); ++i) {
            if (fleet[b].ts[i] < 4000) continue;
            ++checked;
            wrong += rank[i] != b + 1 || leader[i] != (b == 0 ? 1 : 0);
        }
        EXPECT_GT(checked, 2990u);
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(CrossLogComparison, SkipReasons) {
    struct Case {
        double second_start_after_end_ms;
        std::string reason;
    };
    // a covers [0, 9000]; b starts that long after a's last time.
    for (const Case& c : {Case{60001, "no-overlapping-time-ranges"}, Case{60000, ""}}) {
        SCOPED_TRACE(c.reason);
        const auto r = run({fixture_windward_leeward("a", 0, 5), fixture_windward_leeward("b", 9000 + c.second_start_after_end_ms, 5)});
        EXPECT_EQ(r.profile.skip_reason, c.reason);
        EXPECT_EQ(r.profile.has_temporal_overlap, c.reason.empty());
    }
    TimelineCacheSlot slot = std::make_shared<int>(7);
    const auto single = run({fixture_windward_leeward("a", 0, 5)}, &slot, "k");
    EXPECT_EQ(single.profile.skip_reason, "single-open-log");
    EXPECT_EQ(slot, nullptr);
    for (const char* key : {"rank", "leader", "dtl", "ttl"}) {
        for (double v : fixture_column(single, "a", key)) EXPECT_TRUE(std::isnan(v)) << key;
    }
    EXPECT_FALSE(std::isnan(fixture_column(single, "a", "toturn")[1]));
}

// a finishes first (its log ends), b and c follow 10 s and 20 s behind on the same leg.
TEST(CrossLogComparison, FinishersHoldRanksAndCarryTheOffset) {
    auto leg_only = [](std::string id, double t0) {
        FixtureLog log = fixture_windward_leeward(std::move(id), t0, 20);
        for (auto* v : {&log.ts, &log.x, &log.y, &log.up}) v->resize(20);
        log.leg = {{0, 1}};
        log.kind = {{0, 1}};
        return log;
    };
    const auto r = run({leg_only("a", 0), leg_only("b", 10000), leg_only("c", 20000)});
    const auto rank_a = fixture_column(r, "a", "rank"), rank_b = fixture_column(r, "b", "rank"),
               rank_c = fixture_column(r, "c", "rank");
    const auto dtl_a = fixture_column(r, "a", "dtl"), dtl_b = fixture_column(r, "b", "dtl"),
               dtl_c = fixture_column(r, "c", "dtl");
    EXPECT_EQ(rank_a[19], 1);  // a's terminal row keeps its place
    EXPECT_EQ(dtl_a[19], 0);
    EXPECT_EQ(rank_b[19], 2);
    EXPECT_EQ(rank_c[19], 3);
    EXPECT_GT(r.profile.terminal_held_samples, 0u);
    // At a's finish (19 s) b is 50 m behind; later b and c are measured from a through it.
    EXPECT_NEAR(dtl_b[9], -50, 1e-9);
    EXPECT_NEAR(dtl_b[10], -50, 1e-9);
    EXPECT_NEAR(dtl_c[0], -100, 1e-9);
    EXPECT_NEAR(dtl_c[5], -100, 1e-9);
    // After b finishes too, c keeps its third place and stays 100 m behind the first.
    EXPECT_EQ(rank_c[12], 3);
    EXPECT_NEAR(dtl_c[12], -100, 1e-9);
    // ttl through the leader's trajectory.
    const auto ttl_c = fixture_column(r, "c", "ttl");
    EXPECT_NEAR(ttl_c[12], -20, 1e-6);
}

TEST(CrossLogComparison, OneLegBehindAddsSailedAndToTurn) {
    // At 25 s a is 5 rows into leg 2 (downwind from the mark at 95 m), b is at 75 m on leg 1.
    const auto r = run({fixture_windward_leeward("a", 0, 20), fixture_windward_leeward("b", 10000, 20)});
    const auto dtl_b = fixture_column(r, "b", "dtl");
    // a sailed 25 m of leg 2 (95 -> 70), b has 20 m to its turn.
    EXPECT_NEAR(dtl_b[15], -45, 1e-9);
    EXPECT_NEAR(fixture_column(r, "a", "currentlegsailed")[25], 25, 1e-6);
    EXPECT_NEAR(fixture_column(r, "b", "toturn")[15], 20, 1e-6);
}

TEST(CrossLogComparison, PlainModeOrdersByLevelAndKeepsListOrderOnTies) {
    FixtureLog a = fixture_windward_leeward("a", 0, 5), b = fixture_windward_leeward("b", 0, 5);
    a.race = b.race = false;
    auto r = run({b, a});  // b first in the list
    EXPECT_EQ(fixture_column(r, "b", "rank")[2], 1);
    EXPECT_EQ(fixture_column(r, "a", "rank")[2], 2);
    EXPECT_EQ(fixture_column(r, "a", "dtl")[2], 0);
    for (double v : fixture_column(r, "a", "ttl")) EXPECT_TRUE(std::isnan(v) || v == 0);
}

TEST(CrossLogComparison, BoatsSampledAtDifferentInstantsAreInterpolated) {
    FixtureLog a = fixture_windward_leeward("a", 0, 10);
    FixtureLog b = fixture_windward_leeward("b", 500, 10);  // half a second later on the same track
    const auto r = run({a, b});
    // b's row 4 (20 m at 4.5 s) meets a interpolated between its rows 4 and 5 (22.5 m).
    EXPECT_NEAR(fixture_column(r, "b", "dtl")[4], -2.5, 1e-9);
    EXPECT_EQ(fixture_column(r, "a", "rank")[4], 1);
}

TEST(CrossLogComparison, TimelineCacheHitsOnlyForTheSameKey) {
    const std::vector<FixtureLog> logs = {fixture_windward_leeward("a", 0, 30), fixture_windward_leeward("b", 10000, 30)};
    TimelineCacheSlot slot;
    const auto first = run(logs, &slot, "k1");
    EXPECT_FALSE(first.profile.timeline_cache_hit);
    EXPECT_GT(first.profile.timeline_cache_retained_bytes, 0u);
    ASSERT_NE(slot, nullptr);
    const auto second = run(logs, &slot, "k1");
    EXPECT_TRUE(second.profile.timeline_cache_hit);
    EXPECT_EQ(second.packed_bytes, first.packed_bytes);
    EXPECT_FALSE(run(logs, &slot, "k2").profile.timeline_cache_hit);
    std::vector<FixtureLog> moved = logs;
    moved[1].ts[3] += 1;
    EXPECT_FALSE(run(moved, &slot, "k2").profile.timeline_cache_hit);
    // Without a slot: the same outputs.
    EXPECT_EQ(run(logs).packed_bytes, first.packed_bytes);
}

TEST(CrossLogComparison, UnsortedAndNaNInputsNeverFail) {
    FixtureLog a = fixture_windward_leeward("a", 0, 10), b = fixture_windward_leeward("b", 3000, 10);
    std::swap(a.ts[3], a.ts[7]);
    a.up[5] = kNaN;
    b.ts[2] = kNaN;
    b.x[4] = kNaN;
    b.leg = {{5, 2}, {0, 1}};
    auto request = fixture_request({a, b});
    request.detailed_profiling = true;
    auto response = compute_crosslog_derived_packed(std::move(request));
    ASSERT_TRUE(response.ok());
    EXPECT_EQ(response->profile.profiling_mode, "detailed");
    EXPECT_TRUE(response->profile.driver_resolve_ms.has_value());
}

}  // namespace
}  // namespace tillerwise::core::crosslog
