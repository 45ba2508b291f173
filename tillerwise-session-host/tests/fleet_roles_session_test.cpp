// The host's fleet-role session: role changes, the primary focus, reset and pruning.

#include "fleet_roles/fleet_roles.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tillerwise::host::fleet_roles {
namespace {

using Ids = std::vector<std::string>;
// The logs open in most calls below; an id such as "Z" is refused because it is not in this list.
const Ids kOpen = {"A", "B", "C"};

TEST(FleetRoleSessionTest, SetRolesRefusesBadIdsAndChangesNothing) {
    FleetRoleSession s;
    ASSERT_TRUE(s.set_roles(kOpen, {"A"}, core::model::FleetRole::watch));
    // A full copy, so that a refusal which changed some other part of the session would show as
    // well.
    const FleetRoleSession before = s;
    struct Case {
        Ids ids;
        Ids open;
        const char* message;
    };
    // Two rows put the valid "A" before the bad id. A, which is on watch, would turn to focus if
    // ids were applied one by one before all had been checked.
    const Case cases[] = {
        {{}, kOpen, "fleet role command requires at least one log ID"},
        {{"A", "   "}, kOpen, "fleet role log IDs must not be empty"},
        {{"A", "Z"}, kOpen, "fleet roles can only be assigned to open logs"},
        {{"A"}, {}, "fleet roles can only be assigned to open logs"},
    };
    for (const auto& c : cases) {
        auto r = s.set_roles(c.open, c.ids, core::model::FleetRole::focus);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
        EXPECT_EQ(s, before);
    }
    // Giving a log the role it has, or normal to a log without one, is a no-op.
    EXPECT_EQ(s.set_roles(kOpen, {" A", "A"}, core::model::FleetRole::watch).value(), FleetRoleChange{});
    EXPECT_EQ(s.set_roles(kOpen, {"B"}, core::model::FleetRole::normal).value(), FleetRoleChange{});
    EXPECT_EQ(s, before);
}

TEST(FleetRoleSessionTest, FocusOrderAndPrimaryFocus) {
    FleetRoleSession s;
    // In this file's cases the first flag is set when the session changed, the second when the
    // primary focus became another log or none.
    EXPECT_EQ(s.set_roles(kOpen, {"A"}, core::model::FleetRole::focus).value(), (FleetRoleChange{true, true}));
    EXPECT_EQ(s.set_roles(kOpen, {"A"}, core::model::FleetRole::focus).value(), FleetRoleChange{});
    // A already has the role and keeps its place; B is appended and, as the last in the order,
    // becomes primary. The revision is 2 after three calls because the repeated one did not count.
    EXPECT_EQ(s.set_roles(kOpen, {"A", "B"}, core::model::FleetRole::focus).value(), (FleetRoleChange{true, true}));
    EXPECT_EQ(s.focus_order, (Ids{"A", "B"}));
    EXPECT_EQ(s.primary_focus_log_id, "B");
    EXPECT_EQ(s.revision, 2u);
    // A hidden log is listed among the assignments but in neither order, and it leaves the primary
    // focus alone.
    ASSERT_TRUE(s.set_roles(kOpen, {"C"}, core::model::FleetRole::hidden));
    EXPECT_EQ(fleet_role_session_json(s),
              R"({"contractName":"TillerwiseFleetRoleSession","contractVersion":1,"revision":3,)"
              R"("assignments":[{"logId":"A","role":"focus"},{"logId":"B","role":"focus"},{"logId":"C","role":"hidden"}],)"
              R"("watchOrder":[],"focusOrder":["A","B"],"primaryFocusLogId":"B"})");

    EXPECT_EQ(s.make_primary_focus(kOpen, "B").value(), FleetRoleChange{});
    // A has the Focus role but is not in the open list given here, while C on the next line is
    // open without the role, so each refusal has a single cause.
    EXPECT_EQ(s.make_primary_focus({"B"}, "A").error(), "primary Focus log must be open");
    EXPECT_EQ(s.make_primary_focus(kOpen, "C").error(), "primary Focus log must already have the Focus role");
    // The id is trimmed before the lookup. Making A primary moves it to the end, turning A, B into
    // B, A.
    EXPECT_EQ(s.make_primary_focus(kOpen, " A ").value(), (FleetRoleChange{true, true}));
    EXPECT_EQ(s.focus_order, (Ids{"B", "A"}));

    // The primary focus turned to watch: the previous focus log becomes primary.
    EXPECT_EQ(s.set_roles(kOpen, {"A"}, core::model::FleetRole::watch).value(), (FleetRoleChange{true, true}));
    EXPECT_EQ(s.primary_focus_log_id, "B");
    EXPECT_EQ(s.watch_order, (Ids{"A"}));
}

TEST(FleetRoleSessionTest, ResetPruneAndSaturation) {
    FleetRoleSession s;
    // Resetting an empty session is no change and must not raise the revision.
    EXPECT_EQ(s.reset(), FleetRoleChange{});
    EXPECT_EQ(s.revision, 0u);
    ASSERT_TRUE(s.set_roles(kOpen, {"A", "B"}, core::model::FleetRole::focus));
    ASSERT_TRUE(s.set_roles(kOpen, {"C"}, core::model::FleetRole::watch));

    // Closing the primary focus log moves the primary focus back.
    EXPECT_EQ(s.prune_closed({"A", "C"}), (FleetRoleChange{true, true}));
    EXPECT_EQ(s.primary_focus_log_id, "A");
    // Two role changes and one prune make 3; the same prune repeated below adds nothing.
    EXPECT_EQ(s.revision, 3u);
    EXPECT_EQ(s.prune_closed({"A", "C"}), FleetRoleChange{});
    // A was the last focus log, so no log is left to take over and the primary focus becomes
    // empty.
    EXPECT_EQ(s.prune_closed({"C"}), (FleetRoleChange{true, true}));
    EXPECT_FALSE(s.primary_focus_log_id);

    // One more increment would wrap an unsigned 64-bit counter to 0, so the revision has to stay
    // at its maximum. C is still on watch, which gives the reset something to clear, and the
    // second flag stays false because there was no primary focus left.
    s.revision = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(s.reset(), (FleetRoleChange{true, false}));
    EXPECT_EQ(s.revision, std::numeric_limits<uint64_t>::max());
    EXPECT_TRUE(s.assignments.empty() && s.watch_order.empty());
    // Without a primary focus the member primaryFocusLogId is left out, not written as null.
    EXPECT_EQ(fleet_role_session_json(FleetRoleSession{}),
              R"({"contractName":"TillerwiseFleetRoleSession","contractVersion":1,"revision":0,"assignments":[],"watchOrder":[],"focusOrder":[]})");
}

}  // namespace
}  // namespace tillerwise::host::fleet_roles
