/*
 * Runs the store commands end to end on an app with a fake backend: received and dropped files,
 * the video media registry, the log cache and the import stages. Calls carry JSON or raw bodies,
 * and the tests check the reply, the events sent to the page and the files left on disk. Two life
 * cycles recur: a received batch is listed, read by token and acknowledged, and an import is
 * staged under an id, perhaps rewritten, then committed under an entry name or aborted. Dropped
 * files and media need a drop before their commands accept a path. Some import tests read real
 * logs from the folder named by TW_REAL_LOGS and fail without it.
 */
#include "codec/hex.hpp"
#include "codec/sha256.hpp"
#include "imports/source_import.hpp"
#include "incoming_files/incoming_files.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "command_support/ipc_arguments.hpp"
#include "command_support/store_arguments.hpp"
#include "json/portable_binary/portable_binary.hpp"
#include "lib/launch.hpp"
#include "platform/files/files.hpp"
#include "store_fixtures.hpp"
#include "sw2/cache/cache_store.hpp"
#include "command_support/ipc_byte_envelope.hpp"
#include "sw2_v4/file.hpp"
#include "test_app.hpp"
#include "tests/imports/vkx_writer.hpp"
#include "video_media/video_media.hpp"
#include "video_media/video_media_registry_state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace tillerwise::shell {
namespace {

using platform::IpcReply;
using testing::TempFolder;
using testing::ipc;
using testing::write_bytes;

// A refusal is a JSON string; this takes off the quoting so that tests can compare plain text. A
// reply that is no JSON string comes back unchanged, which puts its raw text into the failure
// output.
std::string message(const IpcReply& reply) {
    auto parsed = core::json::parse(reply.data);
    return parsed && parsed->is_string() ? parsed->as_string() : reply.data;
}

// Compares the whole message. Where part of the text is the decoder's own wording, the tests check
// a prefix instead.
void expect_rejected(const IpcReply& reply, const std::string& text) {
    EXPECT_FALSE(reply.ok) << reply.data;
    EXPECT_EQ(message(reply), text);
}

// Admits paths as a real drop does, through handle_drop. Repeated calls add to what was dropped
// before, which the staging test relies on when it drops its two files separately.
void drop(testing::TestApp& t, const std::vector<std::string>& paths) {
    platform::DropEvent event;
    event.paths = paths;
    t.app->handle_drop(t.backend->main(), event);
}

TEST(StoreCommandsTest, ArgumentsAreReadByKeyWithTheShellsErrors) {
    testing::TestApp t;
    expect_rejected(ipc(*t.app, "acknowledge_incoming_logs", "{}"),
                    "invalid args `id` for command `acknowledge_incoming_logs`: command acknowledge_incoming_logs "
                    "missing required key id");
    // A string where a list is expected fails on its type. Only the text up to the type
    // description is compared.
    const IpcReply typed = ipc(*t.app, "stage_dropped_logs", R"({"paths":"a.sw2"})");
    EXPECT_FALSE(typed.ok);
    EXPECT_EQ(message(typed).rfind("invalid args `paths` for command `stage_dropped_logs`: invalid type: ", 0), 0u);
    expect_rejected(ipc(*t.app, "stat_sw2_cache_entry", "", std::string("x")),
                    "invalid args `entryName` for command `stat_sw2_cache_entry`: command stat_sw2_cache_entry "
                    "expected a value for key entryName but the IPC call used a bytes payload");
    // No batch exists in this app, so the token 0:0 could not be found either. That the error is
    // about start shows that the arguments are decoded before the token is looked up.
    expect_rejected(ipc(*t.app, "read_incoming_log", R"({"token":"0:0","start":-1,"end":2})"),
                    "invalid args `start` for command `read_incoming_log`: invalid type: integer `-1`, expected u64");
}

// A body that is not JSON is refused with the decoder's reading error, also by a command whose
// arguments are all optional (it used to run as if called with "{}").
TEST(StoreCommandsTest, ABodyThatIsNotJsonIsRefused) {
    testing::TestApp t;
    const struct {
        const char* command;
        const char* key;
        const char* body;
    } cases[] = {
        {"stat_sw2_cache_entry", "entryName", R"({"entryName":"a.sw2")"},
        {"list_sw2_cache_entry_meta", "limit", "{limit: 2}"},
        {"acknowledge_incoming_logs", "id", "not json"},
    };
    for (const auto& c : cases) {
        platform::IpcCall call;
        call.command = c.command;
        call.body = {platform::IpcBody::Kind::json, c.body};
        const std::string expected = IpcArguments(call).body_failure(c.key).value_or("(readable)");
        EXPECT_EQ(expected.rfind("invalid args `" + std::string(c.key) + "` for command `" + c.command + "`: ", 0), 0u)
            << expected;
        // A missing-key error would mean that the broken body had been taken for an empty object.
        EXPECT_EQ(expected.find("missing required key"), std::string::npos) << expected;
        expect_rejected(ipc(*t.app, c.command, c.body), expected);
    }
}

// A whole metadata argument read with its large members straight from the text is the value
// read through a tree, its large members held as the same bytes; bodies that do not read so
// (a repeated key, a member too deep for the encoding, no JSON) are read through the tree.
TEST(StoreCommandsTest, AWholeMetadataArgumentReadsAsThroughATree) {
    std::string starts;
    // 3000 small objects make about 74 KB of text, so the events member is the large one that a
    // reader may keep in encoded form.
    for (int i = 0; i < 3000; ++i) starts += std::string(i ? "," : "") + "{\"t\":" + std::to_string(i) + ",\"side\":\"port\"}";
    // The keys are not in alphabetical order at either level, so a reading that ordered them
    // differently from the tree would show when the texts are compared.
    const std::string large = "{\"z\":1,\"starts\":[" + starts + "],\"a\":{\"y\":[],\"x\":-1.5}}";
    const std::string deep = std::string(70, '[') + std::string(70, ']');
    // The first body is the ordinary case, with small members beside the large one. The others
    // vary it: a key repeated inside the metadata, a deeply nested member, null, an array in place
    // of an object, patchedMeta itself repeated, a missing closing brace, no patchedMeta, and a
    // body that is no object.
    const std::string bodies[] = {
        R"({"stageId":"s","patchedMeta":{"timeZone":"UTC","events":)" + large + R"(,"small":[1,2]},"entryName":"a.sw2"})",
        R"({"patchedMeta":{"events":)" + large + R"(,"events":[]}})",
        R"({"patchedMeta":{"events":)" + large + R"(,"deep":)" + deep + "}}",
        R"({"patchedMeta":null,"entryName":"a.sw2"})",
        R"({"patchedMeta":[)" + large + "]}",
        R"({"patchedMeta":{"a":1},"patchedMeta":{"events":)" + large + "}}",
        R"({"patchedMeta":{"events":)" + large + "}",
        R"({"entryName":"a.sw2"})",
        "[1]",
    };
    for (const std::string& body : bodies) {
        platform::IpcCall call;
        call.command = "commit_sw2_v4_import_stage";
        call.body = {platform::IpcBody::Kind::json, body};
        StoreArguments through_tree(call);
        // The list of keys is the one difference between the two readers: it names the arguments
        // to read straight from the text. Both work on the same call, so a difference below comes
        // from the way of reading.
        StoreArguments from_text(call, {"patchedMeta"});
        const auto a = through_tree.optional_document("patchedMeta");
        const auto b = from_text.optional_document("patchedMeta");
        const std::string what = body.substr(0, 60);
        // Checked after the document was asked for, so that an error left by that reading is
        // compared as well.
        EXPECT_EQ(from_text.error(), through_tree.error()) << what;
        EXPECT_EQ(from_text.text("entryName"), through_tree.text("entryName")) << what;
        // The result is an optional inside an optional. Both levels must agree between the two
        // readers before either value may be dereferenced.
        ASSERT_EQ(a.has_value(), b.has_value()) << what;
        if (!a) continue;
        ASSERT_EQ(a->has_value(), b->has_value()) << what;
        if (!*a) continue;
        EXPECT_EQ(**b, **a) << what;
        EXPECT_EQ(core::json::to_text(**b), core::json::to_text(**a)) << what;
        if (!(*a)->is_object()) continue;
        for (const core::json::Member& m : (*a)->members()) {
            const core::json::Value* other = (*b)->find(m.first);
            ASSERT_NE(other, nullptr) << what << m.first;
            // Equal text is not enough here: both readers must also choose the same members to
            // keep in encoded form, or later code would meet a different representation depending
            // on the road taken.
            EXPECT_EQ(other->deferred_content() != nullptr, m.second.deferred_content() != nullptr) << what << m.first;
            if (m.second.deferred_content() == nullptr) continue;
            // The comparison gives an optional bool. Matching it against a filled true makes an
            // empty result fail just as false does.
            EXPECT_EQ(core::json::portable_binary::same_encoded_values(*other, m.second), std::optional<bool>(true))
                << what << m.first;
        }
    }
}

TEST(StoreCommandsTest, ReceivedFilesAreListedReadAndAcknowledged) {
    testing::TestApp t;
    TempFolder dir;
    // The character at each offset is the offset itself, so a range read back shows which bytes
    // were taken.
    const std::string log = dir.file("race.sw2", "0123456789");
    // The file is given by a relative name and the folder as the second launch's working
    // directory; the listing below finds it, so the name is resolved against that folder. The
    // first argument is the program name and yields no file.
    on_second_instance(*t.app, {"tillerwise-beta", "race.sw2"}, dir.path);
    ASSERT_EQ(t.backend->main().events.size(), 1u);
    EXPECT_EQ(t.backend->main().events[0].first, "tw:incoming-logs");

    IpcReply batches = ipc(*t.app, "incoming_log_batches");
    ASSERT_TRUE(batches.ok) << batches.data;
    // The token joins the batch id and the file's index in the batch, here 0:0. The prefix ends
    // before the modification time, which differs from run to run.
    EXPECT_EQ(batches.data.rfind(R"([{"id":"0","files":[{"token":"0:0","name":"race.sw2","size":10,"lastModified":)", 0),
              0u)
        << batches.data;
    // Listing does not use a batch up: the same text comes back until the batch is acknowledged.
    EXPECT_EQ(ipc(*t.app, "incoming_log_batches").data, batches.data);

    // The range is half open: 2 to 5 gives the three bytes 234. An empty range at the very end, 10
    // to 10, is allowed and gives no bytes.
    IpcReply bytes = ipc(*t.app, "read_incoming_log", R"({"token":"0:0","start":2,"end":5})");
    ASSERT_TRUE(bytes.ok) << bytes.data;
    EXPECT_EQ(bytes.kind, IpcReply::Kind::bytes);
    EXPECT_EQ(bytes.data, "234");
    EXPECT_EQ(ipc(*t.app, "read_incoming_log", R"({"token":"0:0","start":10,"end":10})").data, "");
    expect_rejected(ipc(*t.app, "read_incoming_log", R"({"token":"0:0","start":5,"end":4})"),
                    "Invalid shared-file range");
    // One read may span at most 8 MiB, which is 8388608 bytes. One byte more is an invalid range;
    // exactly 8388608 passes that check and then fails below for another reason, because the file
    // holds only ten bytes.
    expect_rejected(ipc(*t.app, "read_incoming_log", R"({"token":"0:0","start":0,"end":8388609})"),
                    "Invalid shared-file range");
    expect_rejected(ipc(*t.app, "read_incoming_log", R"({"token":"0:0","start":0,"end":8388608})"),
                    "The shared file changed. Share it again.");
    // The range is reversed as well, yet the message is about the handoff, so the token is looked
    // up before the range is judged.
    expect_rejected(ipc(*t.app, "read_incoming_log", R"({"token":"9:0","start":5,"end":4})"),
                    "This file handoff has expired. Share the file again.");

    EXPECT_TRUE(ipc(*t.app, "acknowledge_incoming_logs", R"({"id":"0"})").ok);
    EXPECT_TRUE(std::filesystem::exists(log));  // the user's own file stays
    EXPECT_EQ(ipc(*t.app, "incoming_log_batches").data, "[]");
    expect_rejected(ipc(*t.app, "read_incoming_log", R"({"token":"0:0","start":0,"end":1})"),
                    "This file handoff has expired. Share the file again.");
    // An id that names no batch is acknowledged without an error, so a page may send an
    // acknowledgement again.
    EXPECT_TRUE(ipc(*t.app, "acknowledge_incoming_logs", R"({"id":"77"})").ok);
}

TEST(StoreCommandsTest, ReadyInboxBatchesAreQueuedOnceAndAcknowledgedOneByOne) {
    testing::TestApp t;
    // The root is built from the test's own home folder and the app's identifier, so batches
    // written here are the ones this app finds.
    const std::string inbox = share_inbox_root(t.home_folder.path, t.app->context().configuration.identifier);
    // Builds a batch as it lies on disk: a subfolder holding the file, a stray file directly in
    // the batch folder, and the .ready marker. The marker is written last because it is what makes
    // a batch count as complete.
    const auto batch = [&](const std::string& name, bool ready) {
        const std::string folder = inbox + "/" + name;
        std::filesystem::create_directories(folder + "/f");
        write_bytes(folder + "/f/" + name + ".gpx", testing::Bytes{'x'});
        write_bytes(folder + "/loose.gpx", testing::Bytes{'y'});
        if (ready) write_bytes(folder + "/.ready", {});
        return folder;
    };
    const std::string one = batch("one", true);
    const std::string two = batch("two", true);
    const std::string waiting = batch("waiting", false);

    IpcReply listed = ipc(*t.app, "incoming_log_batches");
    ASSERT_TRUE(listed.ok) << listed.data;
    auto batches = core::json::parse(listed.data).value();
    ASSERT_EQ(batches.as_array().size(), 2u) << listed.data;
    // One event for each of the two ready batches; the unmarked one adds none. The stray loose.gpx
    // must not show up in the listing, since files are taken from the subfolders.
    EXPECT_EQ(t.backend->main().events.size(), 2u);
    EXPECT_EQ(listed.data.find("loose"), std::string::npos);
    EXPECT_EQ(ipc(*t.app, "incoming_log_batches").data, listed.data);

    // Acknowledging deletes only the batch folder of that batch.
    const std::string first_id = batches.as_array()[0].find("id")->as_string();
    // The order in which the two batches are listed is not assumed. The name of the first one's
    // file tells which folder its acknowledgement should delete.
    const std::string first_name = batches.as_array()[0].find("files")->as_array()[0].find("name")->as_string();
    ASSERT_TRUE(ipc(*t.app, "acknowledge_incoming_logs", "{\"id\":\"" + first_id + "\"}").ok);
    const std::string gone = first_name == "one.gpx" ? one : two;
    const std::string kept = first_name == "one.gpx" ? two : one;
    EXPECT_FALSE(std::filesystem::exists(gone));
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_TRUE(std::filesystem::exists(waiting));
    EXPECT_TRUE(std::filesystem::exists(inbox));

    // The waiting batch is taken once its marker exists.
    write_bytes(waiting + "/.ready", {});
    // Two again: the batch not yet acknowledged and the one that has just got its marker.
    EXPECT_EQ(core::json::parse(ipc(*t.app, "incoming_log_batches").data)->as_array().size(), 2u);
}

// The share program may delete a marked batch after the application listed it (the hand-over
// failed): reading its files fails, the other batch and the acknowledgement are untouched.
TEST(StoreCommandsTest, AMarkedBatchDeletedAfterListingFailsOnlyItsOwnReads) {
    testing::TestApp t;
    const std::string inbox = share_inbox_root(t.home_folder.path, t.app->context().configuration.identifier);
    for (const std::string name : {"kept", "vanishing"}) {
        std::filesystem::create_directories(inbox + "/" + name + "/F");
        write_bytes(inbox + "/" + name + "/F/" + name + ".gpx", testing::Bytes{'a', 'b', 'c'});
        write_bytes(inbox + "/" + name + "/.ready", {});
    }
    auto batches = core::json::parse(ipc(*t.app, "incoming_log_batches").data).value();
    ASSERT_EQ(batches.as_array().size(), 2u);
    // Removed after the listing, so the app still holds a token for a file that is no longer
    // there.
    std::filesystem::remove_all(inbox + "/vanishing");
    for (const auto& batch : batches.as_array()) {
        const auto& file = batch.find("files")->as_array()[0];
        // The whole file is three bytes, so this range covers it; both batches are read with the
        // same range and differ in the token.
        const std::string read = "{\"token\":\"" + file.find("token")->as_string() + "\",\"start\":0,\"end\":3}";
        if (file.find("name")->as_string() == "vanishing.gpx") {
            expect_rejected(ipc(*t.app, "read_incoming_log", read),
                            "The shared file could not be read. Save it locally and try again.");
        } else {
            IpcReply bytes = ipc(*t.app, "read_incoming_log", read);
            ASSERT_TRUE(bytes.ok) << bytes.data;
            EXPECT_EQ(bytes.data, "abc");
        }
        // Done for both batches: acknowledging one whose folder has already gone succeeds too, and
        // afterwards the queue is empty.
        EXPECT_TRUE(ipc(*t.app, "acknowledge_incoming_logs", "{\"id\":\"" + batch.find("id")->as_string() + "\"}").ok);
    }
    EXPECT_EQ(ipc(*t.app, "incoming_log_batches").data, "[]");
    EXPECT_FALSE(std::filesystem::exists(inbox + "/kept"));
}

// A ready batch offers the regular files of its own per-file folders only: a link (to a file
// of the user's elsewhere), a FIFO or a folder is not read. A batch with nothing else is refused
// and removed at once; the others go when acknowledged.
TEST(StoreCommandsTest, AnInboxBatchOffersItsOwnRegularFilesOnly) {
    testing::TestApp t;
    const std::string inbox = share_inbox_root(t.home_folder.path, t.app->context().configuration.identifier);
    // The target of the links below, outside the inbox. It must still exist after the refused
    // batch is removed and after the other one is acknowledged, so deleting a batch must remove a
    // link and not what it points to.
    const std::string secret = t.home_folder.file("private/key.txt", "secret");
    // Here the marker is written before the files. That does no harm, because the app does not
    // look at the inbox until the listing call further down.
    const auto batch = [&](const std::string& name) {
        std::filesystem::create_directories(inbox + "/" + name + "/F");
        write_bytes(inbox + "/" + name + "/.ready", {});
        return inbox + "/" + name;
    };
    // One real file next to a link: the batch is accepted and offers the real file alone.
    const std::string mixed = batch("mixed");
    write_bytes(mixed + "/F/race.gpx", testing::Bytes{'g'});
    std::filesystem::create_directories(mixed + "/L");
    ::symlink(secret.c_str(), (mixed + "/L/key.gpx").c_str());
    // A link, a FIFO and a folder, all with a .gpx name: nothing in this batch can be offered.
    const std::string hostile = batch("hostile");
    ::symlink(secret.c_str(), (hostile + "/F/key.gpx").c_str());
    ::mkfifo((hostile + "/F/pipe.gpx").c_str(), 0600);
    std::filesystem::create_directories(hostile + "/F/folder.gpx");
    // A batch folder that is a link, and a marker that is a link, are no batches.
    std::filesystem::create_directories(t.home_folder.path + "/elsewhere/F");
    // Apart from being reached through a link, this is a complete batch with a file and a marker,
    // so the link alone is the reason it is not taken.
    write_bytes(t.home_folder.path + "/elsewhere/F/x.gpx", testing::Bytes{'x'});
    write_bytes(t.home_folder.path + "/elsewhere/.ready", {});
    ::symlink((t.home_folder.path + "/elsewhere").c_str(), (inbox + "/linked").c_str());
    // The file in this batch is regular. Its marker is replaced by a link to an existing file, so
    // following the link would make the batch look ready.
    const std::string marked = batch("marked");
    write_bytes(marked + "/F/m.gpx", testing::Bytes{'m'});
    std::filesystem::remove(marked + "/.ready");
    ::symlink(secret.c_str(), (marked + "/.ready").c_str());

    IpcReply listed = ipc(*t.app, "incoming_log_batches");
    ASSERT_TRUE(listed.ok) << listed.data;
    auto batches = core::json::parse(listed.data).value();
    // Of the four folders in the inbox, only mixed is left as a batch.
    ASSERT_EQ(batches.as_array().size(), 1u) << listed.data;
    const auto& files = batches.as_array()[0].find("files")->as_array();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].find("name")->as_string(), "race.gpx");
    // The batch with nothing to offer is deleted by the listing itself, since no id is handed out
    // with which it could be acknowledged.
    EXPECT_FALSE(std::filesystem::exists(hostile));
    EXPECT_TRUE(std::filesystem::exists(secret));
    EXPECT_TRUE(std::filesystem::exists(t.home_folder.path + "/elsewhere/F/x.gpx"));

    ASSERT_TRUE(ipc(*t.app, "acknowledge_incoming_logs", "{\"id\":\"" + batches.as_array()[0].find("id")->as_string() + "\"}").ok);
    EXPECT_FALSE(std::filesystem::exists(mixed));
    EXPECT_TRUE(std::filesystem::exists(secret));
    EXPECT_EQ(ipc(*t.app, "incoming_log_batches").data, "[]");
}

// A file put in place of a received one after the listing (a link, a FIFO) is not read.
TEST(StoreCommandsTest, AReceivedFileReplacedByALinkOrAFifoIsNotRead) {
    TempFolder dir;
    const std::string secret = dir.file("secret.txt", "secret");
    const std::string link = dir.path + "/link.gpx";
    ::symlink(secret.c_str(), link.c_str());
    const std::string fifo = dir.path + "/pipe.gpx";
    ::mkfifo(fifo.c_str(), 0600);
    // The target of the link is readable, as the last check shows by reading the same file under
    // its own name. It is the link that is refused.
    EXPECT_FALSE(read_incoming_range(link, 0, 3));
    EXPECT_FALSE(read_incoming_range(fifo, 0, 3));  // at once: no writer is waited for
    EXPECT_EQ(read_incoming_range(secret, 0, 3).value(), "sec");
}

TEST(StoreCommandsTest, OnlyDroppedFilesCanBeStaged) {
    testing::TestApp t;
    TempFolder dir;
    const std::string a = dir.file("a.sw2", "abc");
    const std::string b = dir.file("b.sw2", "de");
    // Names the first file twice, to show below that a repeated path is staged once.
    const std::string args = "{\"paths\":[\"" + a + "\",\"" + b + "\",\"" + a + "\"]}";
    expect_rejected(ipc(*t.app, "stage_dropped_logs", args), "This file was not dropped into Tillerwise.");
    // Only the first file is covered by this drop. The call is refused as a whole and does not
    // stage the part that was dropped.
    drop(t, {a, dir.path + "/sub"});
    expect_rejected(ipc(*t.app, "stage_dropped_logs", args), "This file was not dropped into Tillerwise.");
    drop(t, {b});
    IpcReply staged = ipc(*t.app, "stage_dropped_logs", args);
    ASSERT_TRUE(staged.ok) << staged.data;
    auto batch = core::json::parse(staged.data).value();
    // Three paths, two files: the duplicate is dropped and the order of first appearance is kept,
    // so a has index 0 and b index 1.
    EXPECT_EQ(batch.find("files")->as_array().size(), 2u);
    const std::string id = batch.find("id")->as_string();
    // A staged drop is answered directly to the page that asked for it. It is neither announced as
    // an incoming log nor listed among the batches, yet its files are read with the same kind of
    // token.
    for (const auto& event : t.backend->main().events) EXPECT_NE(event.first, "tw:incoming-logs");
    EXPECT_EQ(ipc(*t.app, "incoming_log_batches").data, "[]");
    EXPECT_EQ(ipc(*t.app, "read_incoming_log", "{\"token\":\"" + id + ":1\",\"start\":0,\"end\":2}").data, "de");

    // This file was not dropped either, but the message says it is unavailable, so existence is
    // checked before the drop.
    expect_rejected(ipc(*t.app, "stage_dropped_logs", "{\"paths\":[\"" + dir.path + "/missing.sw2\"]}"),
                    "A dropped file is unavailable. Drop it again.");
    // Dropping a folder does not make the folder itself something that can be staged.
    drop(t, {dir.path});
    expect_rejected(ipc(*t.app, "stage_dropped_logs", "{\"paths\":[\"" + dir.path + "\"]}"),
                    "This file was not dropped into Tillerwise.");
    std::string many = "{\"paths\":[";
    // The same path 10001 times. The limit applies to the paths as given, before duplicates are
    // removed; otherwise this would count as one file.
    for (int i = 0; i < 10001; ++i) many += std::string(i ? "," : "") + "\"" + a + "\"";
    expect_rejected(ipc(*t.app, "stage_dropped_logs", many + "]}"), "Choose fewer files (up to 10,000).");
    // Takes off the last item, which is a comma, two quotes and the path, hence the path's length
    // plus 3. Exactly 10000 paths remain, and those are accepted.
    many = many.substr(0, many.size() - (a.size() + 3));
    const IpcReply most = ipc(*t.app, "stage_dropped_logs", many + "]}");
    EXPECT_TRUE(most.ok) << most.data.substr(0, 300);
}

TEST(StoreCommandsTest, TheMediaRegistryRemembersPickedFilesOnly) {
    testing::TestApp t;
    TempFolder dir;
    // The upper-case extension is deliberate: the clip must be recognised as media whatever the
    // case of its ending.
    const std::string clip = dir.file("clip.MOV", std::string(100, 'v'));
    dir.file("notes.txt", "n");
    dir.file("deep/photo.jpg", "p");
    ::symlink(clip.c_str(), (dir.path + "/link.mp4").c_str());
    // The registry lies in the app's data folder under the test's home. The test builds the path
    // itself so that it can check the file's mode and exact text.
    const std::string registry = t.home_folder.path + "/.local/share/" + t.app->context().configuration.identifier +
                                 "/video-media-references-v1.json";

    // Forgetting an unknown id answers false and does not create the registry file.
    EXPECT_EQ(ipc(*t.app, "forget_video_media_file", R"({"persistentId":"v1"})").data, "false");
    EXPECT_FALSE(std::filesystem::exists(registry));
    // The spaces around the id are part of the test: the reply and the registry hold it trimmed,
    // as v1.
    const std::string remember = "{\"persistentId\":\" v1 \",\"path\":\"" + clip + "\"}";
    expect_rejected(ipc(*t.app, "remember_video_media_file", remember), "media file was not selected by the user");
    expect_rejected(ipc(*t.app, "list_video_media_files", "{\"paths\":[\"" + dir.path + "\"]}"),
                    "Folder was not selected by the user");

    drop(t, {dir.path});
    IpcReply listed = ipc(*t.app, "list_video_media_files", "{\"paths\":[\"" + dir.path + "\"]}");
    // The listing goes into subfolders and leaves out both the text file and the link, although
    // the link has a media ending and points to a real clip.
    EXPECT_EQ(listed.data, "[\"" + clip + "\",\"" + dir.path + "/deep/photo.jpg\"]");
    IpcReply remembered = ipc(*t.app, "remember_video_media_file", remember);
    ASSERT_TRUE(remembered.ok) << remembered.data;
    EXPECT_EQ(remembered.data.rfind("{\"persistentId\":\"v1\",\"path\":\"" + clip + "\",\"name\":\"clip.MOV\",\"size\":100,", 0),
              0u);
    struct stat st {};
    ASSERT_EQ(::stat(registry.c_str(), &st), 0);
    // The mask keeps the permission bits alone; the file may be read and written by its owner and
    // by nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testing::read_text(registry), "{\"contractVersion\":1,\"entries\":{\"v1\":\"" + clip + "\"}}");

    // An end beyond the file is cut back to its size: from 90 to 200 in a file of 100 bytes gives
    // the last ten.
    IpcReply range = ipc(*t.app, "read_video_media_file_range", R"({"persistentId":"v1","start":90,"end":200})");
    EXPECT_EQ(range.data, std::string(10, 'v'));
    // The limit is 64 MiB, 67108864 bytes, and is measured on the range asked for, not on the
    // bytes there are. One byte more is refused even though the file holds just 100.
    expect_rejected(ipc(*t.app, "read_video_media_file_range", R"({"persistentId":"v1","start":0,"end":67108865})"),
                    "media range is invalid");
    EXPECT_TRUE(ipc(*t.app, "read_video_media_file_range", R"({"persistentId":"v1","start":0,"end":67108864})").ok);
    // An id with a slash is malformed and gets its own message; v2 is well formed but unknown.
    expect_rejected(ipc(*t.app, "reopen_video_media_file", R"({"persistentId":"v/1"})"), "invalid media reference");
    expect_rejected(ipc(*t.app, "reopen_video_media_file", R"({"persistentId":"v2"})"), "media reference was not found");

    // A new process reopens the remembered file and may serve it again.
    {
    // This app has its own home folder and has seen no drop. The registry file copied into it is
    // its one source of knowledge about the clip.
    testing::TestApp later;
    const std::string later_registry = later.home_folder.path + "/.local/share/" +
                                       later.app->context().configuration.identifier + "/video-media-references-v1.json";
    std::filesystem::create_directories(std::filesystem::path(later_registry).parent_path());
    std::filesystem::copy_file(registry, later_registry);
    // The registry entry alone grants nothing. The reopen is what admits the clip, and it admits
    // that file only, not its neighbour in the folder.
    EXPECT_FALSE(later.app->access_scope().allows(clip));
    EXPECT_TRUE(ipc(*later.app, "reopen_video_media_file", R"({"persistentId":"v1"})").ok);
    EXPECT_TRUE(later.app->access_scope().allows(clip));
    EXPECT_FALSE(later.app->access_scope().allows(dir.path + "/notes.txt"));
    }

    std::filesystem::remove(clip);
    // A missing file does not remove its entry: the id is still there to be forgotten, and so the
    // next call answers true.
    expect_rejected(ipc(*t.app, "reopen_video_media_file", R"({"persistentId":"v1"})"), "media file is missing");
    EXPECT_EQ(ipc(*t.app, "forget_video_media_file", R"({"persistentId":"v1"})").data, "true");
}

TEST(StoreCommandsTest, TheMediaRegistryKeepsItsLimits) {
    TempFolder dir;
    VideoMediaRegistryState state;
    const std::string registry = dir.path + "/video-media-references-v1.json";
    const std::string clip = dir.file("c.mp4", "x");
    // Accepts every path, so that a refusal below comes from the registry's limits and not from
    // the user's selection.
    const auto allowed = [](const std::string&) { return true; };
    video_media::VideoMediaRegistry full;
    // Fills the registry to its limit of 10000 entries. A new id is then refused, while id5, which
    // is already present, can be written again because the count does not grow.
    for (int i = 0; i < 10000; ++i) full.entries["id" + std::to_string(i)] = clip;
    ASSERT_TRUE(video_media::write_registry(registry, full));
    EXPECT_EQ(video_media::remember_video_media_file(registry, state, "new", clip, allowed).error(),
              "video media registry is full");
    EXPECT_TRUE(video_media::remember_video_media_file(registry, state, "id5", clip, allowed));
    // Neither a temporary file nor a backup may remain beside the registry after a successful
    // write.
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/video-media-references-v1.json.tmp"));
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/video-media-references-v1.json.bak"));

    // A repeated key, a trailing space and the members given by position in an array are accepted.
    // Another contract version, an entry that is not a string, a missing entries member and text
    // after the document are refused.
    const struct {
        std::string text;
        bool valid;
    } documents[] = {
        {R"({"contractVersion":1,"entries":{"b":"x","a":"y","a":"z"}} )", true},
        {R"([1,{}])", true},
        {R"({"contractVersion":2,"entries":{}})", false},
        {R"({"contractVersion":1,"entries":{"a":1}})", false},
        {R"({"contractVersion":1})", false},
        {R"({"contractVersion":1,"entries":{}}{})", false},
    };
    for (const auto& d : documents) {
        write_bytes(registry, testing::Bytes(d.text.begin(), d.text.end()));
        auto read = video_media::read_registry(registry);
        EXPECT_EQ(static_cast<bool>(read), d.valid) << d.text;
        if (!read) {
            EXPECT_EQ(read.error(), "video media registry is invalid");
        }
    }
    // Of two entries with the same key the later one counts, so a gives z and not y.
    const std::string repeated = R"({"contractVersion":1,"entries":{"b":"x","a":"y","a":"z"}})";
    write_bytes(registry, testing::Bytes(repeated.begin(), repeated.end()));
    EXPECT_EQ(video_media::read_registry(registry).value().entries.at("a"), "z");
    write_bytes(registry, testing::Bytes(4194305, ' '));
    EXPECT_EQ(video_media::read_registry(registry).error(), "video media registry is invalid");
    std::filesystem::remove(registry);
    ::symlink(clip.c_str(), registry.c_str());
    EXPECT_EQ(video_media::read_registry(registry).error(), "video media registry is invalid");
    // An id may have up to 192 characters; 193 is one too many.
    EXPECT_EQ(video_media::check_persistent_id(std::string(192, 'a')).value().size(), 192u);
    EXPECT_FALSE(video_media::check_persistent_id(std::string(193, 'a')));
    // This file exists, so its ending is what gets it refused. On the next line the ending is fine
    // and the folder is missing.
    EXPECT_EQ(video_media::validate_media_path(dir.file("x.mkv", "m")).error(), "unsupported media file type");
    EXPECT_EQ(video_media::validate_media_path(dir.path + "/nofolder/x.mp4").error(), "media file is unavailable");
}

TEST(StoreCommandsTest, CacheSideFilesAreWrittenOnlyUnderTheirOwnNames) {
    testing::TestApp t;
    const auto named = [](std::string name) { return std::vector<platform::IpcHeader>{{"x-tillerwise-cache-entry", name}}; };
    const auto side = named("sailgp-session-race-catalog.json");
    IpcReply written = ipc(*t.app, "write_cache_side_file", "", std::string(R"({"sessions":[]})"), side);
    ASSERT_TRUE(written.ok) << written.data;
    auto dir = sw2::cache::sw2_cache_dir(*t.app);
    ASSERT_TRUE(dir);
    EXPECT_EQ(testing::read_text(*dir + "/sailgp-session-race-catalog.json"), R"({"sessions":[]})");

    const struct {
        std::vector<platform::IpcHeader> headers;
        // An empty optional stands for a call without a raw body; the loop below then sends a JSON
        // body in its place.
        std::optional<std::string> raw;
        std::string message;
    } refused[] = {
        {named("../sailgp-session-race-catalog.json"), "{}",
         "Cache entry name must not contain path separators or control characters."},
        {named("other.json"), "{}", "Cache side file name is not one the page keeps."},
        {named("race.sw2"), "{}", "Cache side file name is not one the page keeps."},
        {side, "not json", "Cache side file bytes are not a JSON document."},
        {side, "", "Cache side file bytes are empty."},
        {side, std::string(sw2::cache::kCacheSideFileMaxBytes + 1, ' '), "Cache side file is larger than 16 MiB."},
        {side, std::nullopt, "Cache side file write requires a raw IPC body."},
    };
    for (const auto& c : refused) {
        expect_rejected(ipc(*t.app, "write_cache_side_file", c.raw ? "" : "{}", c.raw, c.headers), c.message);
    }
    // A refused write leaves the stored file as it was; the side file is not listed as a log.
    EXPECT_EQ(testing::read_text(*dir + "/sailgp-session-race-catalog.json"), R"({"sessions":[]})");
    IpcReply listing = ipc(*t.app, "list_sw2_cache_entry_meta", R"({"limit":null,"deadlineMs":0})");
    ASSERT_TRUE(listing.ok) << listing.data;
    EXPECT_NE(listing.data.find("\"scanned\":0"), std::string::npos) << listing.data;
}

TEST(StoreCommandsTest, CacheCommandsAnswerThroughTheTable) {
    testing::TestApp t;
    const std::string log = testing::text_of(testing::v4_log());
    const std::vector<platform::IpcHeader> header = {{"x-tillerwise-cache-entry", "race.sw2"}};
    expect_rejected(ipc(*t.app, "write_sw2_cache_entry_binary", "", log), "Missing x-tillerwise-cache-entry request header.");
    // The header value holds a letter outside ASCII in UTF-8. It is reported as an invalid header,
    // not as a missing one.
    expect_rejected(ipc(*t.app, "write_sw2_cache_entry_binary", "", log, {{"x-tillerwise-cache-entry", "r\xC3\xA9.sw2"}}),
                    "Invalid x-tillerwise-cache-entry request header.");
    expect_rejected(ipc(*t.app, "write_sw2_cache_entry_binary", "[1,2]", std::nullopt, header),
                    "SW2 cache write requires a raw binary IPC body; JSON byte arrays are forbidden.");
    IpcReply written = ipc(*t.app, "write_sw2_cache_entry_binary", "", log, header);
    ASSERT_TRUE(written.ok) << written.data;
    // The size is the number of bytes sent. The prefix ends before the modification time, whose
    // value is not fixed.
    EXPECT_EQ(written.data.rfind("{\"name\":\"race.sw2\",\"size\":" + std::to_string(log.size()) + ",\"last_modified\":", 0),
              0u);

    IpcReply listing = ipc(*t.app, "list_sw2_cache_entry_meta", R"({"limit":null,"deadlineMs":0})");
    ASSERT_TRUE(listing.ok) << listing.data;
    // With limit null and deadlineMs 0 the one entry is still scanned and parsed, so these values
    // do not cut the listing short here.
    EXPECT_NE(listing.data.find("\"scanned\":1,\"parsed\":1"), std::string::npos);
    expect_rejected(ipc(*t.app, "list_sw2_cache_entry_meta", R"({"limit":1.5})"),
                    "invalid args `limit` for command `list_sw2_cache_entry_meta`: invalid type: floating point `1.5`, "
                    "expected u32");
    EXPECT_EQ(ipc(*t.app, "get_sw2_cache_dir_state").data,
              R"({"name":"Tillerwise app cache","boatNumberRepairError":null})");
    IpcReply bytes = ipc(*t.app, "read_sw2_cache_entry_binary", R"({"entryName":"race.sw2"})");
    EXPECT_EQ(bytes.kind, IpcReply::Kind::bytes);
    EXPECT_EQ(bytes.data, log);
    expect_rejected(ipc(*t.app, "scan_sw2_cache_entry_meta", R"({"entryName":"../race.sw2"})"),
                    "Cache entry name must not contain path separators or control characters.");
    EXPECT_TRUE(ipc(*t.app, "get_sw2_cache_manifest_stats").ok);
    expect_rejected(ipc(*t.app, "prepare_saved_log_cache_entry_packed", R"({"entryName":"x.txt"})"),
                    "Cache entry name must identify an .sw2 file.");

    IpcReply staged = ipc(*t.app, "stage_sw2_v4_import", "", log);
    ASSERT_TRUE(staged.ok) << staged.data;
    const std::string id = core::json::parse(staged.data)->find("stageId")->as_string();
    IpcReply committed =
        ipc(*t.app, "commit_sw2_v4_import_stage", "{\"stageId\":\"" + id + "\",\"entryName\":\"race.sw2\"}");
    // The same bytes are already stored under race.sw2, so the commit succeeds by keeping the
    // existing entry and says so.
    ASSERT_TRUE(committed.ok) << committed.data;
    EXPECT_NE(committed.data.find("\"reusedExisting\":true"), std::string::npos);
    // The commit has used the stage up. An abort that comes after it finds nothing and answers
    // false, which is not an error.
    EXPECT_EQ(ipc(*t.app, "abort_sw2_v4_import_stage", "{\"stageId\":\"" + id + "\"}").data, "false");
    EXPECT_EQ(ipc(*t.app, "remove_sw2_cache_entry", R"({"entryName":"race.sw2"})").data, "null");

    // A member nested too deeply for the value tree is reported under its own key.
    const std::string deep = "{\"entryName\":\"race.sw2\",\"patchedMeta\":" + std::string(100000, '[') +
                             std::string(100000, ']') + "}";
    // 100000 nested arrays must end in an ordinary refusal, not in an exhausted stack. The error
    // names patchedMeta, although entryName in the same body is fine.
    const IpcReply nested = ipc(*t.app, "rewrite_sw2_cache_entry_metadata", deep);
    EXPECT_FALSE(nested.ok);
    EXPECT_EQ(message(nested).rfind("invalid args `patchedMeta` for command `rewrite_sw2_cache_entry_metadata`: ", 0), 0u)
        << message(nested).substr(0, 200);

    // The file browser opens beside the page only when the page is on this screen.
    t.backend->page_on_this_screen = false;
    expect_rejected(ipc(*t.app, "open_sw2_cache_dir"),
                    "Failed to open SW2 cache directory: the page is not shown on this computer's screen.");
}

// Writes bytes as a JSON array of decimal numbers, the form a page uses without a raw body. The
// cast to unsigned char matters: on a platform with signed char the byte 0xFF would otherwise come
// out as -1 and not as 255.
std::string byte_array(std::string_view bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    return out + "]";
}

// Only composes the path. The folder itself is made by the app, so a test that writes into it
// directly must have stored an entry before.
std::string cache_folder(testing::TestApp& t) {
    return t.home_folder.path + "/.local/share/" + t.app->context().configuration.identifier + "/sw2-cache";
}

// A recorder's GPX imported as the page does it (parse, stage, commit), then prepared for
// opening: the packed reply holds the import framework's preparation of the stored entry.
TEST(StoreCommandsTest, ACachedGpxLogIsPreparedForOpening) {
    testing::TestApp t;
    const char* logs = std::getenv("TW_REAL_LOGS");
    ASSERT_NE(logs, nullptr);
    const std::string gpx = testing::read_text(std::string(logs) + "/gpx/garmin-forerunner-10.gpx");
    ASSERT_FALSE(gpx.empty()) << "missing real GPX log";
    // First step of the page's road: the source goes in as a byte array and the converted log
    // comes back in the reply's bytes member, which is then staged as a raw body.
    IpcReply parsed = ipc(*t.app, "parse_import_source_native",
                          R"({"request":{"providerId":"gpx","fileName":"garmin-forerunner-10.gpx","bytes":)" +
                              byte_array(gpx) + R"(,"payloadMode":"raw"}})");
    ASSERT_TRUE(parsed.ok) << parsed.data.substr(0, 400);
    const auto sw2 = core::json::decode_value<std::vector<uint8_t>>(*core::json::parse(parsed.data)->find("bytes"));
    ASSERT_TRUE(sw2);

    IpcReply staged = ipc(*t.app, "stage_sw2_v4_import", "", testing::text_of(*sw2));
    ASSERT_TRUE(staged.ok) << staged.data.substr(0, 400);
    const std::string id = core::json::parse(staged.data)->find("stageId")->as_string();
    IpcReply committed =
        ipc(*t.app, "commit_sw2_v4_import_stage", "{\"stageId\":\"" + id + "\",\"entryName\":\"forerunner.sw2\"}");
    ASSERT_TRUE(committed.ok) << committed.data;
    // Read back from the cache and used below as the reference for the payload and the size, so
    // the test does not assume that the commit left the staged bytes unchanged.
    const std::string stored = ipc(*t.app, "read_sw2_cache_entry_binary", R"({"entryName":"forerunner.sw2"})").data;

    // The planning preflight reads the entry where it lies; its coverage is the preparation's (below).
    IpcReply inspected = ipc(*t.app, "inspect_saved_log_cache_entry", R"({"entryName":"forerunner.sw2"})");
    ASSERT_TRUE(inspected.ok) << inspected.data;
    EXPECT_EQ(inspected.kind, IpcReply::Kind::json);
    const auto preflight = core::json::parse(inspected.data);
    ASSERT_TRUE(preflight && preflight->is_object()) << inspected.data;
    EXPECT_EQ(preflight->find("contractName")->as_string(), "TillerwiseSavedLogOpenPreflight");
    // The preflight does not claim to have verified the log. It only says that planning can go on
    // without the full preparation.
    EXPECT_FALSE(preflight->find("verified")->as_bool());
    EXPECT_FALSE(preflight->find("requiresFullPreparationForPlanning")->as_bool());
    EXPECT_EQ(preflight->find("sourceVersion")->as_unsigned(), 4u);
    expect_rejected(ipc(*t.app, "inspect_saved_log_cache_entry", R"({"entryName":"x.txt"})"),
                    "Cache entry name must identify an .sw2 file.");
    EXPECT_FALSE(ipc(*t.app, "inspect_saved_log_cache_entry", R"({"entryName":"missing.sw2"})").ok);
    // A cut copy is refused, not planned.
    {
        // Written straight into the folder, because the write command would refuse half a log. The
        // block closes the stream, so the bytes are on disk before the inspection reads them.
        std::ofstream cut(cache_folder(t) + "/cut.sw2", std::ios::binary);
        cut << stored.substr(0, stored.size() / 2);
    }
    EXPECT_FALSE(ipc(*t.app, "inspect_saved_log_cache_entry", R"({"entryName":"cut.sw2"})").ok);

    // The same request twice: the first reply is freshly prepared, the second reuses that work.
    // The preparationReused member is expected in the second round and absent in the first.
    for (const bool reused : {false, true}) {
        IpcReply prepared = ipc(*t.app, "prepare_saved_log_cache_entry_packed", R"({"entryName":"forerunner.sw2"})");
        ASSERT_TRUE(prepared.ok) << prepared.data.substr(0, 400);
        ASSERT_EQ(prepared.kind, IpcReply::Kind::bytes);
        const std::string& packed = prepared.data;
        ASSERT_GE(packed.size(), 4u);
        uint32_t n = 0;
        // The reply is a four-byte length, low byte first, then a JSON header of that length, then
        // the payload. Going from byte 3 down to byte 0, the bytes 2C 01 00 00 build up to 0x12C,
        // a header of 300 bytes.
        for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<uint8_t>(packed[static_cast<std::size_t>(i)]);
        ASSERT_LE(4u + n, packed.size());
        const std::string header_text = packed.substr(4, n);
        EXPECT_EQ(header_text.rfind(R"({"contractName":"TillerwiseSavedLogOpenPreparation","contractVersion":1,)"
                                    R"("diagnostics":{)",
                                    0),
                  0u)
            << header_text.substr(0, 200);
        auto header = core::json::parse(header_text);
        ASSERT_TRUE(header && header->is_object()) << header_text.substr(0, 200);
        const core::json::Value& d = *header->find("diagnostics");
        EXPECT_EQ(d.find("schema")->as_string(), "TillerwiseSavedLogOpenPreparation/v1");
        EXPECT_EQ(d.find("sourceVersion")->as_unsigned(), 4u);
        EXPECT_TRUE(d.find("byteExact")->as_bool());
        EXPECT_EQ(d.find("sourceBytes")->as_unsigned(), stored.size());
        // 64 hexadecimal digits are the 32 bytes of a BLAKE3 digest.
        EXPECT_EQ(d.find("sourceBlake3")->as_string().size(), 64u);
        EXPECT_EQ(d.find("cacheEntryName")->as_string(), "forerunner.sw2");
        EXPECT_TRUE(d.find("queueMs")->is_number() && d.find("acquisitionMs")->is_number());
        EXPECT_TRUE(d.find("logIntegrity")->is_object());
        EXPECT_EQ(d.find("preparationReused") != nullptr, reused);
        EXPECT_TRUE(header->find("meta")->is_object());
        const core::json::Value* coverage = header->find("summary")->find("coverage");
        ASSERT_TRUE(coverage != nullptr && coverage->is_object()) << header_text.substr(0, 400);
        EXPECT_LT(coverage->find("startTs")->to_double(), coverage->find("endTs")->to_double());
        for (const char* end : {"startTs", "endTs"}) {
            // Compared exactly, without a tolerance: the preflight and the preparation must give
            // the same times, or a plan made from the first would not fit the log that is opened.
            EXPECT_EQ(preflight->find("coverage")->find(end)->to_double(), coverage->find(end)->to_double()) << end;
        }
        // The payload is the stored SW2 v4 file itself.
        EXPECT_TRUE(packed.compare(4 + n, std::string::npos, stored) == 0);
    }
}

// The stages an earlier call left in the cache folder.
std::vector<std::string> stage_files(testing::TestApp& t) {
    // The prefix twwrite- marks a file that has not been given an entry name. The error code keeps
    // a cache folder that does not exist yet from throwing; the list is then empty.
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(cache_folder(t), error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("twwrite-", 0) == 0) names.push_back(name);
    }
    return names;
}

// A spooled upload's body (an unnamed file, mapped) is staged as the same body in memory: the
// SailGP reader reads it in place, the others a copy; the stages and answers are alike.
TEST(StoreCommandsTest, ASpooledUploadIsStagedAsTheSameBodyInMemory) {
    testing::TestApp t;
    const char* logs = std::getenv("TW_REAL_LOGS");
    ASSERT_NE(logs, nullptr);
    for (const auto& [provider, file] : {std::pair<std::string, std::string>{"sailgp-csv", "sailgp/CAN.csv"},
                                         {"gpx", "gpx/garmin-forerunner-10.gpx"}}) {
        SCOPED_TRACE(provider);
        const std::string source = testing::read_text(std::string(logs) + "/" + file);
        ASSERT_FALSE(source.empty());
        // The bytes member is left empty in the JSON because the source travels as a block of the
        // envelope. The modification time is fixed so that both ways of sending are given the same
        // request.
        const std::string json = R"({"request":{"providerId":")" + provider +
                                 R"(","fileName":"log","sourceModifiedAtMs":1700000000000,"payloadMode":"raw","bytes":[]}})";
        // The block only points into the source string, which therefore has to outlive the
        // building of the envelope.
        const std::vector<std::span<const uint8_t>> blocks = {
            {reinterpret_cast<const uint8_t*>(source.data()), source.size()}};
        const std::string envelope = write_ipc_byte_envelope(json, blocks).value();

        platform::IpcCall spooled;
        // The call is put together by hand because its body is a mapped file with a holder, which
        // the plain helper does not build.
        spooled.command = "stage_import_source_native";
        spooled.window = "main";
        spooled.body = testing::spooled_body(envelope, t.home_folder.path);
        ASSERT_TRUE(spooled.body.holder);
        // Taken before the call is moved away. A weak pointer does not keep the mapping alive, so
        // it shows whether the app has let go of the last reference.
        std::weak_ptr<const void> spool = spooled.body.holder;

        const IpcReply from_spool = testing::ipc_call(*t.app, std::move(spooled));
        EXPECT_TRUE(spool.expired());  // let go once staged
        const IpcReply in_memory = ipc(*t.app, "stage_import_source_native", "", envelope);
        ASSERT_TRUE(from_spool.ok && in_memory.ok) << from_spool.data.substr(0, 300) << in_memory.data.substr(0, 300);
        const auto a = core::json::parse(from_spool.data).value();
        const auto b = core::json::parse(in_memory.data).value();
        // The whole replies cannot be compared, since stage ids and timings differ between two
        // runs. The result, the digest of the source and the listed stage members have to match.
        EXPECT_EQ(core::json::to_text(*a.find("result")), core::json::to_text(*b.find("result")));
        EXPECT_EQ(a.find("sourceSha256")->as_string(), core::codec::to_hex(core::codec::sha256(source.data(), source.size())));
        EXPECT_EQ(a.find("sourceSha256")->as_string(), b.find("sourceSha256")->as_string());
        const auto& sa = a.find("stages")->as_array();
        const auto& sb = b.find("stages")->as_array();
        ASSERT_EQ(sa.size(), 1u);
        ASSERT_EQ(sb.size(), 1u);
        for (const char* key : {"sourceBytes", "stagedBytes", "meta", "summary", "logIntegrity", "diagnostics"}) {
            EXPECT_EQ(core::json::to_text(*sa[0].find(key)), core::json::to_text(*sb[0].find(key))) << key;
        }
        // Both stages are given up in each round, so that the check after the loop finds the
        // folder free of them.
        for (const auto* stage : {&sa[0], &sb[0]}) {
            EXPECT_TRUE(ipc(*t.app, "abort_sw2_v4_import_stage", "{\"stageId\":\"" + stage->find("stageId")->as_string() + "\"}").ok);
        }
    }
    EXPECT_TRUE(stage_files(t).empty());
}

// An import source parsed and staged in one call stages what the parse and the stage of the
// page's road stage: the same files, committed as those are. The JSON form and the byte envelope
// answer alike; a split log stages each of its outputs; a parse that fails stages nothing.
TEST(StoreCommandsTest, AnImportSourceIsParsedAndStagedInOneCall) {
    testing::TestApp t;
    const char* logs = std::getenv("TW_REAL_LOGS");
    ASSERT_NE(logs, nullptr);
    const std::string gpx = testing::read_text(std::string(logs) + "/gpx/garmin-forerunner-10.gpx");
    ASSERT_FALSE(gpx.empty()) << "missing real GPX log";
    // Starts with a comma and closes both objects, so it fits directly behind the value of bytes
    // in either form of the request.
    const std::string rest = R"(,"fileName":"forerunner.gpx","sourceModifiedAtMs":1700000000000,"payloadMode":"raw"}})";
    const auto request = [&](const std::string& provider, const std::string& bytes) {
        return R"({"request":{"providerId":")" + provider + R"(","bytes":)" + byte_array(bytes) + rest;
    };

    IpcReply parsed = ipc(*t.app, "parse_import_source_native", request("gpx", gpx));
    ASSERT_TRUE(parsed.ok) << parsed.data.substr(0, 400);
    const auto sw2 = core::json::decode_value<std::vector<uint8_t>>(*core::json::parse(parsed.data)->find("bytes"));
    ASSERT_TRUE(sw2);
    IpcReply staged = ipc(*t.app, "stage_sw2_v4_import", "", testing::text_of(*sw2));
    ASSERT_TRUE(staged.ok) << staged.data.substr(0, 400);
    // The answer of the two-call road, kept as the reference for the one-call stages below. Its
    // own stage stays open until it is aborted after the loop.
    const auto road = core::json::parse(staged.data).value();

    const std::string envelope_json = R"({"request":{"providerId":"gpx","bytes":[])" + rest;
    const std::vector<std::span<const uint8_t>> blocks = {
        {reinterpret_cast<const uint8_t*>(gpx.data()), gpx.size()}};
    const std::string envelope = write_ipc_byte_envelope(envelope_json, blocks).value();
    for (const bool in_envelope : {false, true}) {
        SCOPED_TRACE(in_envelope ? "byte envelope" : "JSON form");
        IpcReply one = in_envelope ? ipc(*t.app, "stage_import_source_native", "", envelope)
                                   : ipc(*t.app, "stage_import_source_native", request("gpx", gpx));
        ASSERT_TRUE(one.ok) << one.data.substr(0, 400);
        const auto answer = core::json::parse(one.data).value();
        EXPECT_TRUE(answer.find("stageError")->is_null());
        EXPECT_TRUE(answer.find("parseMs")->is_number() && answer.find("stageMs")->is_number());
        // The digest is of the source as sent, not of the file it gave.
        EXPECT_EQ(answer.find("sourceSha256")->as_string(), core::codec::to_hex(core::codec::sha256(gpx.data(), gpx.size())));
        const core::json::Value& result = *answer.find("result");
        EXPECT_EQ(result.find("providerId")->as_string(), "gpx");
        // The converted file is already in the stage, so the result leaves its bytes out and does
        // not send them back to the page.
        EXPECT_TRUE(result.find("bytes")->as_array().empty());
        EXPECT_TRUE(result.find("meta")->is_object());
        const auto& stages = answer.find("stages")->as_array();
        ASSERT_EQ(stages.size(), 1u);
        const core::json::Value& stage = stages[0];
        EXPECT_EQ(stage.find("formatVersion")->as_unsigned(), 4u);
        EXPECT_EQ(stage.find("sourceBytes")->as_unsigned(), sw2->size());
        // Size, row count and thumbnail are compared with the two-call stage; the ids necessarily
        // differ.
        EXPECT_EQ(stage.find("stagedBytes")->as_unsigned(), road.find("stagedBytes")->as_unsigned());
        EXPECT_EQ(stage.find("summary")->find("rows")->as_unsigned(), road.find("summary")->find("rows")->as_unsigned());
        EXPECT_EQ(core::json::to_text(*stage.find("summary")->find("thumbnail")),
                  core::json::to_text(*road.find("summary")->find("thumbnail")));
        EXPECT_TRUE(stage.find("logIntegrity")->is_object());
        // Each round commits under its own name, so the second does not meet the entry that the
        // first one stored.
        const std::string entry = in_envelope ? "one-call-envelope.sw2" : "one-call.sw2";
        // The closing brace is left off on purpose: one branch adds patchedMeta before it, the
        // other closes the object at once.
        const std::string commit_args =
            "{\"stageId\":\"" + stage.find("stageId")->as_string() + "\",\"entryName\":\"" + entry + "\"";
        if (in_envelope) {
            // The metadata the file is to carry goes with the commit: the staged file takes it
            // before it takes the entry's name.
            core::json::Value patched = *stage.find("meta");
            bool set = false;
            // An existing eventName is replaced in place, and one is appended only if none was
            // found, so the object does not end up with the key twice.
            for (auto& [key, value] : patched.members()) {
                if (key == "eventName") value = core::json::Value::string("Spring Cup"), set = true;
            }
            if (!set) patched.members().emplace_back("eventName", core::json::Value::string("Spring Cup"));
            IpcReply committed = ipc(*t.app, "commit_sw2_v4_import_stage",
                                     commit_args + ",\"patchedMeta\":" + core::json::to_text(patched) + "}");
            ASSERT_TRUE(committed.ok) << committed.data.substr(0, 300);
            const auto commit_answer = core::json::parse(committed.data).value();
            const core::json::Value* answer_meta = commit_answer.find("meta");
            ASSERT_NE(answer_meta, nullptr) << committed.data.substr(0, 300);
            EXPECT_EQ(answer_meta->find("eventName")->as_string(), "Spring Cup");
        } else {
            IpcReply committed = ipc(*t.app, "commit_sw2_v4_import_stage", commit_args + "}");
            ASSERT_TRUE(committed.ok) << committed.data;
            // Without patched metadata the commit has nothing new to report, and its answer
            // carries no meta member.
            EXPECT_EQ(committed.data.find("\"meta\""), std::string::npos);
        }
        IpcReply meta = ipc(*t.app, "scan_sw2_cache_entry_meta", "{\"entryName\":\"" + entry + "\"}");
        ASSERT_TRUE(meta.ok) << meta.data.substr(0, 300);
        const auto stored = core::json::parse(meta.data).value();
        EXPECT_EQ(stored.find("rowsCount")->as_unsigned(), road.find("summary")->find("rows")->as_unsigned());
        const core::json::Value* event = stored.find("eventName");
        // The stored entry must hold the name given with the commit in the envelope round and none
        // in the other, so the two entries cannot have been mixed up.
        EXPECT_EQ(event != nullptr && event->is_string() ? event->as_string() : "", in_envelope ? "Spring Cup" : "");
    }
    EXPECT_TRUE(ipc(*t.app, "abort_sw2_v4_import_stage",
                    "{\"stageId\":\"" + road.find("stageId")->as_string() + "\"}").ok);
    EXPECT_TRUE(stage_files(t).empty());

    // A VKX log with its RaceSense marks: one stage per split output, none for the main file.
    core::testing::VkxWriter w;
    // 120 positions one second apart, each 0.00001 degrees further north, give the marks written
    // next a track to lie on.
    for (int s = 0; s < 120; ++s) w.position(1'700'000'000'000 + 1000 * s, 50.0 + s * 1e-5, 8.0, 2.0f);
    w.racesense_feed(1'700'000'000'000, 120, 50.0f, 8.0f, 50.002f, 8.003f);
    const std::string vkx(reinterpret_cast<const char*>(w.bytes.data()), w.bytes.size());
    IpcReply split = ipc(*t.app, "stage_import_source_native", request("vkx", vkx));
    ASSERT_TRUE(split.ok) << split.data.substr(0, 400);
    const auto split_answer = core::json::parse(split.data).value();
    const auto& outputs = split_answer.find("result")->find("splitOutputs")->as_array();
    const auto& split_stages = split_answer.find("stages")->as_array();
    ASSERT_GE(outputs.size(), 2u);
    ASSERT_EQ(split_stages.size(), outputs.size());
    // Counting the files on disk shows that the unsplit main file was not staged as well; the
    // answer alone could not show that.
    EXPECT_EQ(stage_files(t).size(), outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        EXPECT_TRUE(outputs[i].find("bytes")->as_array().empty());
        EXPECT_TRUE(ipc(*t.app, "abort_sw2_v4_import_stage",
                        "{\"stageId\":\"" + split_stages[i].find("stageId")->as_string() + "\"}").ok);
    }

    // A source that does not parse is refused with the parse's own message, and stages nothing.
    IpcReply bad_parse = ipc(*t.app, "parse_import_source_native", request("gpx", "not a track"));
    // The same broken source is sent down both roads and the parse command's message is the
    // expected one, so the wording is not fixed here, only that the two agree.
    IpcReply bad = ipc(*t.app, "stage_import_source_native", request("gpx", "not a track"));
    EXPECT_FALSE(bad_parse.ok);
    expect_rejected(bad, message(bad_parse));
    EXPECT_TRUE(stage_files(t).empty());
}

// A source of several mebibytes in a byte envelope reaches the parse whole, though the body is
// given back as its bytes are copied out.
TEST(StoreCommandsTest, ALargeEnvelopedSourceIsParsedWhole) {
    testing::TestApp t;
    std::string csv = "time,lat,lon\n";
    std::size_t rows = 0;
    // The text grows to a little over 5 MiB, with 123 odd bytes so that the target is not a whole
    // number of mebibytes. The counter goes up once for each line added and so ends as the number
    // of data rows, without the heading.
    for (; csv.size() < (std::size_t{5} << 20) + 123; ++rows) {
        csv += std::to_string(1715000000 + rows) + ",45." + std::to_string(rows % 1000) + ",-3.25\n";
    }
    const std::string json = R"({"request":{"providerId":"generic-track-csv","bytes":[],"fileName":"big.csv"}})";
    const std::vector<std::span<const uint8_t>> blocks = {{reinterpret_cast<const uint8_t*>(csv.data()), csv.size()}};
    IpcReply one = ipc(*t.app, "stage_import_source_native", "", write_ipc_byte_envelope(json, blocks).value());
    ASSERT_TRUE(one.ok) << one.data.substr(0, 400);
    const auto answer = core::json::parse(one.data).value();
    // A digest over the entire text would change with a single lost or repeated byte; the row
    // count below confirms that the parser saw the text to its end.
    EXPECT_EQ(answer.find("sourceSha256")->as_string(), core::codec::to_hex(core::codec::sha256(csv.data(), csv.size())));
    const auto& stages = answer.find("stages")->as_array();
    ASSERT_EQ(stages.size(), 1u);
    EXPECT_EQ(stages[0].find("summary")->find("rows")->as_unsigned(), rows);
    EXPECT_TRUE(ipc(*t.app, "abort_sw2_v4_import_stage", "{\"stageId\":\"" + stages[0].find("stageId")->as_string() + "\"}").ok);
}

// A FIT file's source archive stays in the stored file on the page's road, though its answers
// leave it out: the import's answer, and a commit and a later edit that send back the stage's
// metadata summary with one member changed (the summary does not hold the archive).
TEST(StoreCommandsTest, AFitSourceArchiveStaysInTheStoredFile) {
    testing::TestApp t;
    const char* logs = std::getenv("TW_REAL_LOGS");
    ASSERT_NE(logs, nullptr);
    const std::string fit = testing::read_text(std::string(logs) + "/fit/garmin-edge-800.fit");
    ASSERT_FALSE(fit.empty()) << "missing real FIT log";
    // Opens the stored file directly instead of asking a command, because the commands' answers
    // leave the archive out. If the file does not open, the failure is recorded and a default
    // value is returned, so the later checks still run.
    const auto stored_metadata = [&](const std::string& entry) {
        const std::string bytes = testing::read_text(cache_folder(t) + "/" + entry);
        auto file = core::sw2_v4::open_sw2_v4_bytes(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
        EXPECT_TRUE(file) << (file ? "" : file.error());
        return file ? (*file)->metadata_value().value() : core::json::Value();
    };
    // Gives the text none when the archive is absent, so absence can be compared like any other
    // content.
    const auto archive_text = [](const core::json::Value& meta) {
        const core::json::Value* extensions = meta.find("extensions");
        const core::json::Value* archive = extensions ? extensions->find("org.tillerwise.fit.v1") : nullptr;
        return archive ? core::json::to_text(*archive) : std::string("none");
    };
    core::imports::NativeImportSourceRequest direct;
    direct.provider_id = "fit";
    direct.file_name = "edge.fit";
    direct.bytes.assign(fit.begin(), fit.end());
    auto imported = core::imports::parse_native_import_source(std::move(direct), 1.8e12);
    ASSERT_TRUE(imported) << imported.error();
    // The metadata goes to text and back before the archive is taken from it, so the expected text
    // has been through the same kind of writing and reading as the stored one.
    const std::string expected = archive_text(core::json::parse(core::json::to_text(imported->meta)).value());
    // Makes sure that there is an archive at all, since none has four characters, and that it is
    // large enough for the size comparison below to mean something.
    ASSERT_GT(expected.size(), 100'000u);

    const std::string request = R"({"request":{"providerId":"fit","bytes":)" + byte_array(fit) +
                                R"(,"fileName":"edge.fit","payloadMode":"raw"}})";
    IpcReply staged = ipc(*t.app, "stage_import_source_native", request);
    ASSERT_TRUE(staged.ok) << staged.data.substr(0, 400);
    // The reply must be less than a quarter of the archive's size, so it cannot be carrying the
    // archive under another name either.
    EXPECT_LT(staged.data.size(), expected.size() / 4);
    const auto answer = core::json::parse(staged.data).value();
    EXPECT_EQ(archive_text(*answer.find("result")->find("meta")), "none");
    EXPECT_TRUE(answer.find("result")->find("meta")->find("valueRegistryPatches")->is_array());
    const core::json::Value& stage = answer.find("stages")->as_array().at(0);

    // This copy of the summary has no archive. Sent back as the new metadata, it must not wipe out
    // the archive in the staged file: the commit has to carry that over.
    core::json::Value patched = *stage.find("meta");
    patched.set("timeZone", core::json::Value::string("Europe/Berlin"));
    IpcReply committed = ipc(*t.app, "commit_sw2_v4_import_stage",
                             R"({"stageId":")" + stage.find("stageId")->as_string() +
                                 R"(","entryName":"edge.sw2","patchedMeta":)" + core::json::to_text(patched) + "}");
    ASSERT_TRUE(committed.ok) << committed.data.substr(0, 300);
    core::json::Value meta = stored_metadata("edge.sw2");
    EXPECT_EQ(archive_text(meta), expected);
    EXPECT_EQ(meta.find("timeZone")->as_string(), "Europe/Berlin");
    EXPECT_TRUE(meta.find("isFit")->as_bool());

    IpcReply scanned = ipc(*t.app, "scan_sw2_cache_entry_meta", R"({"entryName":"edge.sw2"})");
    ASSERT_TRUE(scanned.ok);
    // Starts from the metadata of the stored entry, not of the stage, so this edit also covers the
    // page's later way of changing a log.
    core::json::Value edited = core::json::parse(scanned.data).value();
    edited.set("eventName", core::json::Value::string("Spring Cup"));
    IpcReply rewritten = ipc(*t.app, "rewrite_sw2_cache_entry_metadata",
                             R"({"entryName":"edge.sw2","patchedMeta":)" + core::json::to_text(edited) + "}");
    ASSERT_TRUE(rewritten.ok) << rewritten.data.substr(0, 300);
    meta = stored_metadata("edge.sw2");
    EXPECT_EQ(archive_text(meta), expected);
    EXPECT_EQ(meta.find("eventName")->as_string(), "Spring Cup");
    // The time zone set at the commit survives the second edit because the scanned summary that
    // was sent back already contained it.
    EXPECT_EQ(meta.find("timeZone")->as_string(), "Europe/Berlin");

    // The import's rewrite sent ahead of the commit: the commit then only promotes the stage, and
    // the stored file holds the rewritten summary and the archive.
    IpcReply again = ipc(*t.app, "stage_import_source_native", request);
    ASSERT_TRUE(again.ok) << again.data.substr(0, 400);
    const std::string ahead_id =
        core::json::parse(again.data).value().find("stages")->as_array().at(0).find("stageId")->as_string();
    // The metadata of the first stage serves again, since the second stage comes from the same
    // request; only the time zone is changed to tell the two entries apart.
    patched.set("timeZone", core::json::Value::string("Europe/Rome"));
    const std::string rewrite_args =
        R"({"stageId":")" + ahead_id + R"(","patchedMeta":)" + core::json::to_text(patched) + "}";
    IpcReply ahead = ipc(*t.app, "rewrite_sw2_v4_import_stage_metadata", rewrite_args);
    ASSERT_TRUE(ahead.ok) << ahead.data.substr(0, 300);
    // No patchedMeta this time: the time zone found in the stored file can only come from the
    // rewrite of the stage.
    IpcReply promoted = ipc(*t.app, "commit_sw2_v4_import_stage",
                            R"({"stageId":")" + ahead_id + R"(","entryName":"edge-ahead.sw2"})");
    ASSERT_TRUE(promoted.ok) << promoted.data.substr(0, 300);
    meta = stored_metadata("edge-ahead.sw2");
    EXPECT_EQ(archive_text(meta), expected);
    EXPECT_EQ(meta.find("timeZone")->as_string(), "Europe/Rome");
    // A finalised stage, and an id that names no stage, are refused and write nothing.
    IpcReply finalised = ipc(*t.app, "rewrite_sw2_v4_import_stage_metadata", rewrite_args);
    EXPECT_FALSE(finalised.ok);
    expect_rejected(finalised, "SW2 import stage is missing or already finalized.");
    // The id is shaped like a path to the stored entry. It must be refused as an id, without
    // reaching that file.
    IpcReply bad_id = ipc(*t.app, "rewrite_sw2_v4_import_stage_metadata", R"({"stageId":"../edge.sw2","patchedMeta":{}})");
    EXPECT_FALSE(bad_id.ok);
    EXPECT_TRUE(stage_files(t).empty());
}

// Bytes that no SW2 reader opens are refused before anything is written: the entry of that
// name keeps its old bytes and the manifest stays whole. Logs of every known version go in.
TEST(StoreCommandsTest, ACacheWriteRefusesBytesThatAreNoReadableSw2Log) {
    testing::TestApp t;
    const std::vector<platform::IpcHeader> header = {{"x-tillerwise-cache-entry", "race.sw2"}};
    const std::string log = testing::text_of(testing::v4_log());
    // A good entry has to be in place first, since the test is about what a refused write does to
    // it.
    ASSERT_TRUE(ipc(*t.app, "write_sw2_cache_entry_binary", "", log, header).ok);

    // The fixed seed gives the same mebibyte of noise on each run, so the expected message does
    // not depend on chance.
    std::mt19937 random(20);
    std::string noise(1 << 20, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    std::string future_version = log;
    // Byte 8 holds the format version, as the expected message shows: with 5 written there the log
    // is reported as version 5.
    future_version[8] = 5;
    std::string damaged_header = log;
    // Flips a single bit in the header and leaves the rest of the log intact.
    damaged_header[100] ^= 1;
    const std::string prefix = "SW2 cache write bytes are not a readable SW2 log: ";
    const struct {
        std::string what;
        std::string bytes;
        std::string message;
    } refused[] = {
        {"random bytes", noise, prefix + "Unsupported SW2 file header."},
        {"wrapped random bytes", testing::text_of(testing::wrapped(testing::Bytes(noise.begin(), noise.end()))),
         prefix + "Unsupported SW2 file header."},
        {"a newer version", future_version, prefix + "Unsupported SW2 file version 5."},
        {"a damaged v4 header", damaged_header, prefix + "SW2 v4 header algorithm or reserved-byte mismatch."},
        {"a cut v4 file", log.substr(0, log.size() / 2),
         prefix + "SW2 v4 header counts, offsets, or file length mismatch."},
    };
    // A data block whose checksum does not match: every reader refuses it, so the write does.
    std::string bad_block = log;
    {
        // The log is opened to learn where its last data block lies, because a changed byte has to
        // fall inside a block and not into the header.
        auto file = core::sw2_v4::open_sw2_v4_bytes(
                        std::span(reinterpret_cast<const uint8_t*>(log.data()), log.size()), 0)
                        .value();
        const auto& block = file->blocks().back();
        ASSERT_GT(block.stored_length, 0u);
        // One bit in the middle of the block's stored bytes is flipped. The header still describes
        // the file correctly, so only a check of the block itself can notice the change.
        bad_block[block.stored_offset + block.stored_length / 2] ^= 0x10;
    }
    const IpcReply checksum = ipc(*t.app, "write_sw2_cache_entry_binary", "", bad_block, header);
    EXPECT_FALSE(checksum.ok);
    // Only the common prefix is compared for this case, which is why it stands outside the table
    // of full messages.
    EXPECT_EQ(message(checksum).rfind(prefix, 0), 0u) << checksum.data;
    for (const auto& c : refused) {
        expect_rejected(ipc(*t.app, "write_sw2_cache_entry_binary", "", c.bytes, header), c.message);
        // Read back after each refusal, not once at the end, so a failure names the case that
        // touched the entry.
        EXPECT_EQ(ipc(*t.app, "read_sw2_cache_entry_binary", R"({"entryName":"race.sw2"})").data, log) << c.what;
    }
    for (const auto& item : std::filesystem::directory_iterator(cache_folder(t))) {
        // A refusal must not leave a half-written temporary file in the cache folder.
        EXPECT_NE(item.path().filename().string().rfind("twwrite-", 0), 0u) << item.path();
    }
    auto stats = core::json::parse(ipc(*t.app, "get_sw2_cache_manifest_stats").data).value();
    // The refused writes added nothing to the manifest: it still counts the one good entry.
    EXPECT_EQ(stats.find("manifestEntryCount")->as_unsigned(), 1u);
    EXPECT_FALSE(stats.find("needsRepair")->as_bool());

    // Version 1-3 logs, plain or wrapped, are stored and indexed.
    const testing::Bytes legacy = testing::legacy_log(2, 4);
    for (const auto& [name, bytes] :
         {std::pair{"v2.sw2", legacy}, std::pair{"v2-wrapped.sw2", testing::wrapped(legacy)}}) {
        IpcReply written = ipc(*t.app, "write_sw2_cache_entry_binary", "", testing::text_of(bytes),
                               {{"x-tillerwise-cache-entry", name}});
        EXPECT_TRUE(written.ok) << name << ": " << written.data;
    }
    stats = core::json::parse(ipc(*t.app, "get_sw2_cache_manifest_stats").data).value();
    // Three entries: race.sw2 from the start of the test and the two older logs, one plain and one
    // wrapped.
    EXPECT_EQ(stats.find("validEntryCount")->as_unsigned(), 3u);
    EXPECT_FALSE(stats.find("needsRepair")->as_bool());
}

}  // namespace
}  // namespace tillerwise::shell
