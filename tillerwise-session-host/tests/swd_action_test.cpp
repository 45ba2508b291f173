// The wind direction action: its key and the 180-degree toggle.

#include "swd_action/swd_action.hpp"

#include "host_base/host_numbers.hpp"
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tillerwise::host::swd_action {
namespace {

namespace json = core::json;

// The two arguments are the revisions that must show up in the key, as "metadata" and "value".
core::portable_state::RevisionSnapshot revisions(uint64_t metadata, uint64_t value) {
    core::portable_state::RevisionSnapshot r;
    // None of the expected keys contains 99, so a key that picked up the model revision would fail
    // the comparison.
    r.model_revision = 99;
    r.metadata_revision = metadata;
    r.value_revision = value;
    return r;
}

TEST(SwdActionTest, KeyListsItsMembersSortedWithNulls) {
    // Absent filters, times and source are written as null and no logs as an empty list, so every
    // key has the same seven members.
    EXPECT_EQ(swd_action_key({}, revisions(2, 3), {}, std::nullopt),
              R"({"filters":null,"from":null,"logs":[],"metadata":2,"source":null,"to":null,"value":3})");

    auto filters = json::parse(R"({"timeRange":null,"maneuver":{"datasetKey":"d1","kind":"tack"},"legs":[1]})");
    ASSERT_TRUE(filters);
    // The scope holds a pointer to the parsed filters, so filters must outlive it. The infinite
    // end time has no JSON number and is expected as null.
    SwdActionScope scope{&*filters, 1700000000000.0, std::numeric_limits<double>::infinity()};
    // Object members are sorted at each level, but the logs keep the caller's order, 7 before 3.
    // The start time is written with a trailing ".0".
    EXPECT_EQ(swd_action_key(scope, revisions(4, 5), {7, 3}, "sailgp:187.5"),
              R"({"filters":{"legs":[1],"maneuver":{"kind":"tack"},"timeRange":null},"from":1700000000000.0,)"
              R"("logs":[7,3],"metadata":4,"source":"sailgp:187.5","to":null,"value":5})");

    // Only an object maneuver member loses its dataset key.
    auto null_maneuver = json::parse(R"({"maneuver":null,"datasetKey":"kept"})");
    // Here datasetKey sits beside maneuver, not inside it, and has to survive.
    SwdActionScope kept{&*null_maneuver, std::nullopt, 12.5};
    EXPECT_EQ(swd_action_key(kept, revisions(0, 0), {1}, std::nullopt),
              R"({"filters":{"datasetKey":"kept","maneuver":null},"from":null,"logs":[1],"metadata":0,)"
              R"("source":null,"to":12.5,"value":0})");
}

// The calls share one memory and each depends on what the one before stored, so their order
// matters.
TEST(SwdActionTest, NextDirectionTogglesTheSameActionOnly) {
    SwdActionMemory memory;
    // With an empty memory the proposal 44.5 is applied, rounded to 45. The next call finds 45 as
    // the current direction under the same key and turns it to 225, and the third turns 225 + 180
    // = 405 back to 45.
    EXPECT_EQ(next_swd_direction(memory, "k", 10, 44.5), 45);
    EXPECT_EQ(next_swd_direction(memory, "k", 45, 44.5), 225);
    EXPECT_EQ(next_swd_direction(memory, "k", 225, 44.5), 45);
    EXPECT_EQ(memory, (SwdActionMemory{true, 45, "k"}));
    // The stored direction compares with the normalised current one.
    EXPECT_EQ(next_swd_direction(memory, "k", 405, 44.5), 225);
    // Another key, or a wind changed in between, applies the proposal again.
    EXPECT_EQ(next_swd_direction(memory, "k2", 225, 44.5), 45);
    // The memory holds 45 for this key, but the current direction is 46, so the result is the
    // proposal again and not 225.
    EXPECT_EQ(next_swd_direction(memory, "k2", 46, 44.5), 45);

    // Keys that differ only in `to` do not toggle each other.
    const std::string a = swd_action_key({nullptr, 1.0, 2.0}, revisions(1, 1), {1}, "fp");
    const std::string b = swd_action_key({nullptr, 1.0, 3.0}, revisions(1, 1), {1}, "fp");
    SwdActionMemory m2;
    // Key a stores 90. Key b then sees the same direction under a different key, so it applies 90
    // again, and only its second call toggles to 270.
    EXPECT_EQ(next_swd_direction(m2, a, 0, 90), 90);
    EXPECT_EQ(next_swd_direction(m2, b, 90, 90), 90);
    EXPECT_EQ(next_swd_direction(m2, b, 90, 90), 270);
}

// Rounding comes before wrapping, with halves going away from zero: -0.5 becomes -1 and then 359,
// while wrapping first would give 359.5 and end at 0. Likewise 359.5 becomes 360 and then 0.
TEST(SwdActionTest, ProposalsAreRoundedAndNormalised) {
    const struct {
        double proposed;
        double expected;
    } cases[] = {{-90, 270}, {360, 0}, {359.5, 0}, {359.4, 359}, {-0.5, 359}, {720.5, 1}, {-360, 0}};
    for (const auto& c : cases) {
        // A fresh memory for each case keeps a toggle from hiding the rounded proposal.
        SwdActionMemory memory;
        const double next = next_swd_direction(memory, "k", 0, c.proposed);
        EXPECT_EQ(next, c.expected) << c.proposed;
        // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is checked on its own. A case such
        // as -360 can leave a negative zero after a floating-point remainder.
        EXPECT_FALSE(std::signbit(next)) << c.proposed;
    }
    // Adding 360 to -1e-20 gives exactly 360.0 in a double, which must still come out as 0.
    EXPECT_EQ(normalize_degrees(-1e-20), 0.0);
    EXPECT_EQ(normalize_degrees(-90), 270.0);
}

// A previous leg or a stored wind each stops applySwd from applying, but neither stops a reset.
// applySailGpSwd sets both apply and sailgp, even when applySwd is false. Strings, numbers and a
// request that is not an object leave the flags false.
TEST(SwdActionTest, RequestFlagsAcceptOnlyTheBooleanTrue) {
    const struct {
        const char* request;
        bool previous_leg;
        bool stored_wind;
        bool apply, sailgp, reset;
    } cases[] = {
        {R"({"applySwd":true})", false, false, true, false, false},
        {R"({"applySwd":true})", false, true, false, false, false},
        {R"({"applySwd":true})", true, false, false, false, false},
        {R"({"applySailGpSwd":true,"applySwd":false})", false, false, true, true, false},
        {R"({"applySailGpSwd":true,"applySwd":true})", false, false, true, true, false},
        {R"({"applySwd":"yes","applySailGpSwd":1,"resetSwdAction":"true"})", false, false, false, false, false},
        {R"({"resetSwdAction":true})", true, true, false, false, true},
        {R"([true])", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        auto request = json::parse(c.request);
        ASSERT_TRUE(request) << c.request;
        const SwdActionRequest r = read_swd_action_request(*request, c.previous_leg, c.stored_wind);
        EXPECT_EQ(r.apply, c.apply) << c.request;
        EXPECT_EQ(r.sailgp, c.sailgp) << c.request;
        EXPECT_EQ(r.reset, c.reset) << c.request;
    }
}

TEST(SwdActionTest, SourceTextAndCommitRule) {
    // The number is written without a trailing ".0", unlike the times in the action key, so 187.0
    // gives "sailgp:187".
    EXPECT_EQ(swd_action_source(true, 187.5, "fp"), "sailgp:187.5");
    EXPECT_EQ(swd_action_source(true, 187.0, "fp"), "sailgp:187");
    // A missing direction gives no source at all; it does not fall back to the fingerprint.
    EXPECT_EQ(swd_action_source(true, std::nullopt, "fp"), std::nullopt);
    EXPECT_EQ(swd_action_source(false, 187.0, "fp"), "fp");
    EXPECT_EQ(swd_action_source(false, 187.0, std::nullopt), std::nullopt);

    // With true as the first argument, an operation clears the action unless it is one of the two
    // suggest names. The match is case-sensitive, so "Wind:suggest" clears. With false, even a
    // commit leaves the action alone.
    EXPECT_TRUE(commit_clears_swd_action(true, "wind:commit"));
    EXPECT_FALSE(commit_clears_swd_action(true, "wind:suggest"));
    EXPECT_FALSE(commit_clears_swd_action(true, "wind:suggest_gp"));
    EXPECT_TRUE(commit_clears_swd_action(true, "Wind:suggest"));
    EXPECT_FALSE(commit_clears_swd_action(false, "wind:commit"));
}

}  // namespace
}  // namespace tillerwise::host::swd_action
