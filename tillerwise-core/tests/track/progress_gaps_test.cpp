/*
 * Checks which boats are paired for a progress gap, and how each gap is measured and labelled. The
 * first test reduces the results to index pairs, so a table can compare pairing and order alone;
 * the second looks at distances and rounded text.
 */
#include "track/progress_gaps/progress_gaps.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::track::progress_gaps {
namespace {

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

Pairs pairs_of(const std::vector<ProgressGap>& gaps) {
    Pairs out;
    for (const ProgressGap& g : gaps) out.emplace_back(g.firstLogIndex, g.secondLogIndex);
    return out;
}

TEST(TrackProgressGaps, PairingTable) {
    const ProgressRow plain0{0, 10, false, false}, plain1{1, 22.49, false, false}, plain2{2, -2.5, false, false};
    const ProgressRow focus3{3, 40, true, false}, leader4{4, 15, false, true}, focus5{5, 0, true, false};
    // A NAN position drops the boat from pairing even though its focus flag is set.
    const ProgressRow unplaced{6, NAN, true, false};
    struct Case {
        const char* name;
        std::vector<ProgressRow> rows;
        uint64_t visible;
        bool lines;
        Pairs pairs;
    } cases[] = {
        {"three boats, no focus", {plain0, plain1, plain2}, 3, true, {{0, 1}, {0, 2}, {1, 2}}},
        {"focus and leader among five", {plain0, focus3, plain1, leader4, plain2}, 5, true, {{3, 4}}},
        {"two focus boats among five", {focus3, plain0, focus5, plain1, plain2}, 5, true, {{3, 5}}},
        {"a boat without a position", {plain0, unplaced, plain1}, 3, true, {{0, 1}}},
        {"no progress lines", {plain0, plain1}, 2, false, {}},
        {"leader with a plain boat", {leader4, plain0, plain1, plain2}, 4, true, {}},
    };
    // With 3 visible, all placed boats pair up; with 4 or 5, both boats must be focus or leader,
    // so leader4 among plain boats yields nothing.
    for (const Case& c : cases) EXPECT_EQ(pairs_of(progress_gaps(c.rows, c.visible, c.lines)), c.pairs) << c.name;
}

TEST(TrackProgressGaps, MetresAndLabels) {
    // Four rows with a visible count of 3 still give 4*3/2 = 6 gaps: the argument decides, not the
    // row count.
    const auto gaps = progress_gaps({{0, 10, false, false}, {1, 22.49, false, false}, {2, -2.5, false, false}, {3, 10, false, false}}, 3, true);
    ASSERT_EQ(gaps.size(), 6u);
    // Distance is unsigned: 10 - 22.49 is negative, yet 12.49 is expected.
    EXPECT_NEAR(gaps[0].meters, 12.49, 1e-12);
    EXPECT_EQ(gaps[0].label, "12 m");
    EXPECT_EQ(gaps[1].label, "13 m");  // 12.5
    EXPECT_EQ(gaps[2].label, "0 m");   // same y
    EXPECT_EQ(gaps[3].label, "25 m");  // 24.99
}

}  // namespace
}  // namespace tillerwise::core::track::progress_gaps
