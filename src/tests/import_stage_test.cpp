/*
 * Tests the two-step import of a log into the cache: staging converts the bytes into a temporary
 * file, and a commit turns that file into a named entry or an abort drops it. The stage id in the
 * staging reply is also the file's name in the cache folder, so the tests can follow it on disk.
 * An Sw2ImportStageState remembers the open stages of one run; a new state over the same folder
 * plays a restart. The last test checks the file comparison on its own.
 */
#include "json/value.hpp"
#include "store_fixtures.hpp"
#include "sw2/cache/import_stage.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tillerwise::shell::sw2::cache {
namespace {

using testing::TempFolder;
using testing::text_of;
using testing::write_bytes;

std::string stage_id_of(const std::string& reply) {
    auto parsed = core::json::parse(reply);
    return parsed->find("stageId")->as_string();
}

// Lists files and folders alike by their prefix, in whatever order the file system gives, so
// callers that compare names must sort them.
std::vector<std::string> stage_files(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& item : std::filesystem::directory_iterator(dir)) {
        const std::string name = item.path().filename().string();
        if (name.rfind("twwrite-", 0) == 0) out.push_back(name);
    }
    return out;
}

TEST(ImportStageTest, StagesCommitsAndReusesAnIdenticalEntry) {
    TempFolder dir;
    Sw2ImportStageState state;
    const std::string legacy = text_of(testing::legacy_log(2, std::nullopt));
    auto staged = stage_sw2_v4_import(dir.path, state, &legacy);
    ASSERT_TRUE(staged) << staged.error();
    auto reply = core::json::parse(*staged);
    EXPECT_EQ(reply->find("sourceFormatVersion")->as_unsigned(), 2u);
    EXPECT_EQ(reply->find("formatVersion")->as_unsigned(), 4u);
    EXPECT_EQ(reply->find("sourceBytes")->as_unsigned(), legacy.size());
    const std::string first_id = stage_id_of(*staged);
    // The suffix "-import.tmp" has 11 characters; the size test comes first because substr would
    // throw if the subtraction wrapped round.
    EXPECT_EQ(first_id.size() > 11 && first_id.substr(first_id.size() - 11) == "-import.tmp", true);
    // Position 1 is right after the opening brace, which makes stageId the first member.
    EXPECT_EQ(staged->find("\"stageId\""), 1u);
    EXPECT_NE(staged->find("\"logIntegrity\":{"), std::string::npos);
    const uint64_t staged_bytes = reply->find("stagedBytes")->as_unsigned();
    EXPECT_EQ(std::filesystem::file_size(dir.path + "/" + first_id), staged_bytes);

    auto committed = commit_sw2_v4_import_stage(dir.path, state, first_id, "log.sw2");
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_FALSE(committed->reused_existing);
    EXPECT_EQ(committed->size, staged_bytes);
    // The searched text is 23 characters long, so finding it at size - 23 proves that it ends the
    // reply.
    EXPECT_EQ(commit_result_json(*committed).find("\"reusedExisting\":false}"), commit_result_json(*committed).size() - 23);
    EXPECT_EQ(read_cache_manifest(dir.path).entries.at(0).entry_name, "log.sw2");
    // A successful commit uses up the id, so it cannot be committed twice.
    EXPECT_EQ(commit_sw2_v4_import_stage(dir.path, state, first_id, "log.sw2").error(),
              "SW2 import stage is missing or already finalized.");

    // The same log again, wrapped: identical bytes reuse the entry and drop the stage.
    const std::string wrapped = text_of(testing::wrapped(testing::legacy_log(2, std::nullopt)));
    auto again = stage_sw2_v4_import(dir.path, state, &wrapped);
    ASSERT_TRUE(again) << again.error();
    // Counts the bytes as received, wrapper included, not those of the log inside.
    EXPECT_EQ(core::json::parse(*again)->find("sourceBytes")->as_unsigned(), wrapped.size());
    auto reused = commit_sw2_v4_import_stage(dir.path, state, stage_id_of(*again), "log.sw2");
    ASSERT_TRUE(reused) << reused.error();
    EXPECT_TRUE(reused->reused_existing);
    EXPECT_TRUE(stage_files(dir.path).empty());

    // Different bytes: refused, and the stage can still go elsewhere.
    const std::string other = text_of(testing::v4_log(1650000000000));
    const std::string other_id = stage_id_of(stage_sw2_v4_import(dir.path, state, &other).value());
    EXPECT_EQ(commit_sw2_v4_import_stage(dir.path, state, other_id, "log.sw2").error(),
              "SW2 cache entry already exists with different bytes: log.sw2");
    // The refused commit above must leave the stage open, or this second try under another name
    // would fail.
    EXPECT_TRUE(commit_sw2_v4_import_stage(dir.path, state, other_id, "other.sw2"));
}

TEST(ImportStageTest, RefusesBadBodiesIdsAndNames) {
    TempFolder dir;
    Sw2ImportStageState state;
    // A null body (not raw binary) and an empty one are told apart by their errors.
    EXPECT_EQ(stage_sw2_v4_import(dir.path, state, nullptr).error(),
              "SW2 import requires a raw binary IPC body; JSON byte arrays are forbidden.");
    const std::string empty;
    EXPECT_EQ(stage_sw2_v4_import(dir.path, state, &empty).error(), "SW2 import bytes are empty.");
    const std::string junk = "not a log";
    EXPECT_FALSE(stage_sw2_v4_import(dir.path, state, &junk));
    EXPECT_TRUE(stage_files(dir.path).empty());
    EXPECT_EQ(commit_sw2_v4_import_stage(dir.path, state, "stage-1", "a.sw2").error(), "Cache write id is invalid.");
    EXPECT_EQ(abort_sw2_v4_import_stage(dir.path, state, "../x").error(),
              "Cache entry name must not contain path separators or control characters.");
    // This id was never staged, yet the error is about the entry name: the name is checked before
    // the stage is looked up.
    EXPECT_EQ(commit_sw2_v4_import_stage(dir.path, state, "twwrite-1-1-import.tmp", "../a.sw2").error(),
              "Cache entry name must not contain path separators or control characters.");
    // A well-formed but unknown id is no error for an abort; it just reports false.
    EXPECT_FALSE(abort_sw2_v4_import_stage(dir.path, state, "twwrite-1-1-import.tmp").value());

    const std::string log = text_of(testing::v4_log());
    const std::string id = stage_id_of(stage_sw2_v4_import(dir.path, state, &log).value());
    std::filesystem::remove(dir.path + "/" + id);  // deleted by hand
    // True because the state still held the stage, although its file is gone. The abort forgets
    // the id, so the repeat gives false.
    EXPECT_TRUE(abort_sw2_v4_import_stage(dir.path, state, id).value());
    EXPECT_FALSE(abort_sw2_v4_import_stage(dir.path, state, id).value());
}

TEST(ImportStageTest, TheFirstStagingAfterARestartRemovesOrphanedStages) {
    TempFolder dir;
    const std::string log = text_of(testing::v4_log());
    std::string live_id;
    {
        // The state ends with this block while its stage file stays on disk, as after a process
        // that stopped before committing.
        Sw2ImportStageState earlier_run;
        (void)stage_sw2_v4_import(dir.path, earlier_run, &log).value();
    }
    write_bytes(dir.path + "/twwrite-5-5-direct.tmp", Bytes{1});
    // A folder named like a stage is not ours to remove and blocks nothing.
    std::filesystem::create_directory(dir.path + "/twwrite-6-6-import.tmp");
    // The orphan, the "-direct" file and the folder; without this count the removal below could
    // pass with nothing to remove.
    ASSERT_EQ(stage_files(dir.path).size(), 3u);

    Sw2ImportStageState state;
    live_id = stage_id_of(stage_sw2_v4_import(dir.path, state, &log).value());
    auto left = stage_files(dir.path);
    std::sort(left.begin(), left.end());
    // The orphan is gone. The "-direct.tmp" file stays because it is not an import stage.
    std::vector<std::string> expected = {live_id, "twwrite-5-5-direct.tmp", "twwrite-6-6-import.tmp"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    // The flag is kept in the state object, so the next staging with the same state does not scan
    // again.
    EXPECT_TRUE(**state.orphan_scan_done.lock());

    // No second scan in this run: a stage file left now stays.
    write_bytes(dir.path + "/twwrite-7-7-import.tmp", Bytes{1});
    ASSERT_TRUE(stage_sw2_v4_import(dir.path, state, &log));
    EXPECT_TRUE(std::filesystem::exists(dir.path + "/twwrite-7-7-import.tmp"));
}

TEST(ImportStageTest, ComparesFilesBlockByBlock) {
    TempFolder dir;
    // 3 << 20 is 3,145,728 bytes. The changed byte lies ten from the end, so a comparison that
    // stopped early would wrongly report equality.
    Bytes big(3 << 20, 9);
    write_bytes(dir.path + "/a", big);
    write_bytes(dir.path + "/b", big);
    EXPECT_TRUE(files_have_same_bytes(dir.path + "/a", dir.path + "/b").value());
    big[big.size() - 10] = 1;
    write_bytes(dir.path + "/b", big);
    EXPECT_FALSE(files_have_same_bytes(dir.path + "/a", dir.path + "/b").value());
    // These ten bytes equal the start of the larger file, so the difference lies in the length
    // alone.
    write_bytes(dir.path + "/c", Bytes(10, 9));
    EXPECT_FALSE(files_have_same_bytes(dir.path + "/a", dir.path + "/c").value());
}

}  // namespace
}  // namespace tillerwise::shell::sw2::cache
