// Mutation results: the effect policy, sorted keys and ids, revision names, both JSON forms,
// and the changed keys of a whole log.

#include "json/record.hpp"
#include "json/writer.hpp"
#include "model/mutations/mutation_result.hpp"
#include "portable_state_fixture.hpp"
#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tillerwise::core::session {

using namespace model;

namespace {

using portable_state::RevisionSnapshot;

TEST(MutationResultTest, AppliedResultsSortKeysAndFollowTheEffectPolicy) {
    // All counters start at 1, so any counter that moves shows up against this snapshot.
    RevisionSnapshot before{1, 1, 1, 1, 1, 1, 1, 1, 1};
    RevisionSnapshot after = before;
    // A name given twice counts twice, so modelRevision goes from 1 to 3. A name that is no
    // counter is ignored.
    bump_revisions(after, {"modelRevision", "modelRevision", "valueRevision", "notACounter"});
    EXPECT_EQ(after.model_revision, 3u);
    // The names come from comparing the two snapshots, so modelRevision appears once although it
    // moved by two.
    EXPECT_EQ(changed_revision_names(before, after), (std::vector<std::string>{"modelRevision", "valueRevision"}));

    ChangedKeys keys;
    keys.columns = {"sog", "ts"};
    keys.values = {"twd", "sog", "sog"};
    // The log id "b" and the value key "sog" are passed twice and out of order to show that the
    // result sorts its lists and drops duplicates.
    const MutationResult upsert = MutationResult::applied("upsertLog", before, after, {"b", "a", "b"}, keys);
    EXPECT_TRUE(upsert.changed);
    EXPECT_EQ(upsert.changed_log_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(upsert.changed_keys.values, (std::vector<std::string>{"sog", "twd"}));
    ASSERT_EQ(upsert.effects.size(), 6u);
    const std::vector<std::string> types = {"needsMetadataProjection", "needsMultiscaleRebuild", "needsWindRecompute",
                                            "needsSelectionRefresh", "needsRenderRefresh", "needsDebugPublish"};
    // Each effect carries the union of the column and value keys. "sog" is in both groups but
    // appears once.
    for (std::size_t i = 0; i < types.size(); ++i) {
        EXPECT_EQ(upsert.effects[i].type, types[i]);
        EXPECT_EQ(upsert.effects[i].keys, (std::vector<std::string>{"sog", "ts", "twd"}));
        EXPECT_EQ(upsert.effects[i].reason, "mutation:upsertLog");
    }

    // Policy rows.
    const struct {
        const char* command;
        std::size_t effects;
    } rows[] = {{"updateMeta", 5}, {"setValueColumn", 5}, {"deleteMultiscaleLevel", 2}, {"setMultiscaleLevel", 0},
                {"recomputeCommonOrigin", 0}, {"setDerivedColumn", 3}};
    // Here the key groups are empty and some commands have no effects, yet the result still counts
    // as changed: that flag does not depend on either.
    for (const auto& row : rows) {
        const MutationResult r = MutationResult::applied_to_log(row.command, before, after, "a", {});
        EXPECT_EQ(r.effects.size(), row.effects) << row.command;
        EXPECT_TRUE(r.changed);
        EXPECT_EQ(r.changed_log_ids, (std::vector<std::string>{"a"}));
    }

    RevisionSnapshot top = before;
    top.model_revision = std::numeric_limits<uint64_t>::max();
    // A counter at its maximum stays there. Wrapping to 0 would make a newer state look older.
    bump_revisions(top, {"modelRevision"});
    EXPECT_EQ(top.model_revision, std::numeric_limits<uint64_t>::max());
}

TEST(MutationResultTest, BothWritersWriteEveryKey) {
    // The revisions are left at their defaults, so the text below shows 0 for each counter.
    const MutationResult none = MutationResult::not_applied("updateMeta", {}, "", "", "log_not_found");
    EXPECT_FALSE(none.changed);
    // Comparing the whole text fixes the order of the keys and shows that empty lists and empty
    // strings are written, not left out. The message is a general one because the call supplies
    // only the code.
    EXPECT_EQ(json::encode_text(none),
              "{\"contractName\":\"TillerwiseMutationResult\",\"contractVersion\":1,\"command\":\"updateMeta\","
              "\"changed\":false,\"changedLogIds\":[],\"changedKeys\":{\"columns\":[],\"metadata\":[],\"values\":[],"
              "\"derived\":[],\"subsets\":[],\"multiscale\":[],\"maneuvers\":[]},\"revisions\":{\"before\":{"
              "\"modelRevision\":0,\"metadataRevision\":0,\"valueRevision\":0,\"derivedRevision\":0,"
              "\"subsetRevision\":0,\"multiscaleRevision\":0,\"maneuverRevision\":0,\"selectionRevision\":0,"
              "\"projectionRevision\":0},\"after\":{\"modelRevision\":0,\"metadataRevision\":0,\"valueRevision\":0,"
              "\"derivedRevision\":0,\"subsetRevision\":0,\"multiscaleRevision\":0,\"maneuverRevision\":0,"
              "\"selectionRevision\":0,\"projectionRevision\":0},\"changed\":[]},\"diagnostics\":[{\"level\":"
              "\"warning\",\"code\":\"log_not_found\",\"message\":\"Mutation was not applied\",\"logId\":\"\","
              "\"key\":\"\"}],\"effects\":[]}");
    // The tree lists its members in sorted order, unlike the text above, so this part checks which
    // keys exist and not the order of writing. A result without changes must have all nine as
    // well.
    const json::Value tree = json::encode_value(MutationResult::unchanged("closeLog", {}));
    std::vector<std::string> keys;
    for (const auto& [k, v] : tree.members()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"changed", "changedKeys", "changedLogIds", "command", "contractName",
                                              "contractVersion", "diagnostics", "effects", "revisions"}));
}

TEST(MutationResultTest, ChangedKeysOfALogCoverEveryGroup) {
    // One log with the default shape; the expected names below depend on what the fixture
    // generates for it.
    const CoreSession session = testing::restore(testing::generated_snapshot({"a"}, {}));
    const ChangedKeys keys = changed_keys_for_log(session.logs().front());
    EXPECT_EQ(keys.columns, (std::vector<std::string>{"lat", "lon", "seq", "ts", "x", "y"}));
    EXPECT_EQ(keys.values, (std::vector<std::string>{"v00", "v01", "v02", "v03", "v04"}));
    // Derived keys mix plain names with a dotted path for a member of a group, and both kinds are
    // sorted together.
    EXPECT_EQ(keys.derived, (std::vector<std::string>{"derivedGroups.performance", "legList", "vmg", "wind"}));
    EXPECT_EQ(keys.subsets, (std::vector<std::string>{"heel_deg"}));
    EXPECT_EQ(keys.multiscale, (std::vector<std::string>{"v00"}));
    EXPECT_EQ(keys.maneuvers, (std::vector<std::string>{"maneuverData"}));
    // The metadata keys are checked by their properties instead of by a full list, so the fixture
    // may gain members. They must be sorted, leave out the contract name and hold the log id
    // exactly once.
    EXPECT_FALSE(keys.metadata.empty());
    EXPECT_TRUE(std::is_sorted(keys.metadata.begin(), keys.metadata.end()));
    EXPECT_EQ(std::count(keys.metadata.begin(), keys.metadata.end(), "contractName"), 0);
    EXPECT_EQ(std::count(keys.metadata.begin(), keys.metadata.end(), "logId"), 1);
}

}  // namespace
}  // namespace tillerwise::core::session
