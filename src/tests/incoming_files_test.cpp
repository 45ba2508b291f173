/*
 * Checks how incoming paths become numbered batches in a locked queue, how a batch is written as
 * JSON, and how queuing reaches the windows. The first tests call intake_incoming_paths on a bare
 * IncomingFiles, while the last one runs a whole TestApp and reads what its backend recorded. The
 * intake takes the queue's lock itself, so a test has to let go of its own guard before it calls
 * the intake again.
 */
#include "incoming_files/incoming_files.hpp"
#include "test_app.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tillerwise::shell {
namespace {

using testing::TempFolder;

TEST(IncomingFilesTest, TheIntakeQueuesRegularFilesOnceInNumberedBatches) {
    TempFolder dir;
    const std::string a = dir.file("a.sw2", "12345");
    const std::string b = dir.file("sub/b.gpx", "");
    ::symlink(a.c_str(), (dir.path + "/link.sw2").c_str());
    IncomingFiles files;

    EXPECT_FALSE(intake_incoming_paths(files, {}));
    // A folder, an absent path and a device yield no batch, and the counter stays at 0: a call
    // that queues nothing uses up no number.
    EXPECT_FALSE(intake_incoming_paths(files, {dir.path, dir.path + "/missing.sw2", "/dev/null"}));
    EXPECT_EQ(files.batch_counter.load(), 0u);

    // Four paths name two files, since the dotted path and the symlink both lead to a.sw2. The
    // first spelling given is the one kept.
    ASSERT_TRUE(intake_incoming_paths(files, {a, dir.path + "/sub/../a.sw2", dir.path + "/link.sw2", b}));
    {
        auto queue = files.queue.lock();
        ASSERT_EQ((*queue)->size(), 1u);
        const IncomingBatchEntry& entry = (**queue)[0];
        EXPECT_EQ(entry.id, "0");
        EXPECT_TRUE(entry.announced);
        EXPECT_EQ(entry.paths, (std::vector<std::string>{a, b}));
        ASSERT_EQ(entry.files.size(), 2u);
        EXPECT_EQ(entry.files[0].token, "0:0");
        EXPECT_EQ(entry.files[0].name, "a.sw2");
        EXPECT_EQ(entry.files[0].size, 5u);
        // The bound tells milliseconds from seconds: a present-day time in seconds is near 1.7e9
        // and would fail here.
        EXPECT_GT(entry.files[0].last_modified, 1600000000000u);
        EXPECT_EQ(entry.files[1].token, "0:1");
        EXPECT_EQ(entry.files[1].size, 0u);
        EXPECT_EQ(IncomingFiles::resolve_token(entry, "0:1"), b);
        EXPECT_EQ(IncomingFiles::resolve_token(entry, "0:2"), std::nullopt);
        EXPECT_EQ(IncomingFiles::resolve_token(entry, "0:1 "), std::nullopt);
    }
    // Files already queued add nothing; a new one makes the next batch.
    EXPECT_FALSE(intake_incoming_paths(files, {a, b}));
    const std::string c = dir.file("c.sw2", "x");
    ASSERT_TRUE(intake_incoming_paths(files, {a, c}));
    auto queue = files.queue.lock();
    ASSERT_EQ((*queue)->size(), 2u);
    EXPECT_EQ((**queue)[1].id, "1");
    EXPECT_EQ((**queue)[1].paths, std::vector<std::string>{c});
    EXPECT_EQ((**queue)[1].files[0].token, "1:0");
}

TEST(IncomingFilesTest, APoisonedQueueDropsTheCall) {
    TempFolder dir;
    IncomingFiles files;
    // The guard is a temporary that ends with this statement, so the intake below meets a poisoned
    // lock and not a held one.
    files.queue.lock()->poison();
    EXPECT_FALSE(intake_incoming_paths(files, {dir.file("a.sw2", "x")}));
}

TEST(IncomingFilesTest, BatchesAreWrittenWithTheirKeysInOrder) {
    IncomingBatchEntry entry;
    entry.id = "7";
    entry.files = {{"7:0", "Log \"One\".sw2", 12, 1700000000123}, {"7:1", "b", 0, 0}};
    EXPECT_EQ(incoming_log_batch_json(entry),
              "{\"id\":\"7\",\"files\":[{\"token\":\"7:0\",\"name\":\"Log \\\"One\\\".sw2\",\"size\":12,"
              "\"lastModified\":1700000000123},{\"token\":\"7:1\",\"name\":\"b\",\"size\":0,\"lastModified\":0}]}");
}

TEST(IncomingFilesTest, QueuingAnnouncesToEveryWindowAndRevealsOnlyWhenAccepted) {
    testing::TestApp t;
    const std::string a = t.home_folder.file("a.sw2", "x");
    queue_incoming_paths(*t.app, {a});
    auto& main = t.backend->main();
    EXPECT_EQ(main.events, (std::vector<std::pair<std::string, std::string>>{{"tw:incoming-logs", "null"}}));
    EXPECT_EQ(main.requests, (std::vector<std::string>{"unminimize", "show", "focus"}));
    queue_incoming_paths(*t.app, {a});  // already queued: no event, no reveal
    EXPECT_EQ(main.events.size(), 1u);
    EXPECT_EQ(main.requests.size(), 3u);
}

}  // namespace
}  // namespace tillerwise::shell
