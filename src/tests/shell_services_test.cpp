/*
 * Drives the shell's built-in commands the way a page would: the tests build an app on a fake
 * backend, send a call through the blocking helper and compare the raw JSON text of the reply. The
 * fake dialogs hold the answer to give and record the last request, so a test sets save_answer or
 * open_answer before the call and looks at last_save or last_open after it. Order matters, because
 * a dialog answer or a drop is what admits a path; refusals are checked on paths that have gone
 * through neither.
 */
#include "platform/files/files.hpp"
#include "platform/app/shell_services.hpp"
#include "test_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tillerwise::shell {
namespace {

using platform::IpcBody;
using platform::IpcCall;
using platform::IpcReply;
using platform::IpcResponder;

// Calls a command and waits for its reply (replies may come from the worker pool).
IpcReply call(platform::App& app, std::string command, IpcBody body = {}, std::vector<platform::IpcHeader> headers = {},
              std::string window = "main", bool local = true) {
    std::mutex mutex;
    std::condition_variable done;
    // Stays empty until the responder runs, so the wait below can tell a real reply from a
    // spurious wake-up.
    std::optional<IpcReply> reply;
    IpcResponder responder(command, [&](IpcReply r) {
        std::lock_guard<std::mutex> lock(mutex);
        reply = std::move(r);
        done.notify_all();
    });
    // The responder was given its copy of the command name above, before the name is moved from
    // here, so these two statements cannot change places.
    app.handle_ipc(IpcCall{std::move(command), std::move(body), std::move(headers), std::move(window)},
                   std::move(responder), local);
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested before the first wait, so a reply given synchronously inside
    // handle_ipc is found at once and its earlier notification is not missed.
    done.wait_for(lock, std::chrono::seconds(30), [&] { return reply.has_value(); });
    // After 30 seconds without a reply the caller gets a failed one, so a stuck command shows up
    // as a failed comparison and not as a hanging test run.
    return reply.value_or(IpcReply{false, IpcReply::Kind::json, "\"no reply\""});
}

IpcBody json(std::string text) { return {IpcBody::Kind::json, std::move(text)}; }
// A raw body is bytes alone and has no room for arguments; commands that take one receive their
// path or handle id in a header.
IpcBody raw(std::string bytes) { return {IpcBody::Kind::raw, std::move(bytes)}; }

TEST(ShellServicesTest, AFileChosenInTheSaveDialogIsWritableAndNoOtherIs) {
    testing::TestApp t;
    const std::string target = t.home_folder.path + "/export.csv";
    const std::string other = t.home_folder.path + "/other.csv";
    t.backend->fake_dialogs.save_answer = target;

    IpcReply saved = call(*t.app, "shell:dialog.save",
                          json(R"({"defaultPath":"export.csv","filters":[{"name":"CSV","extensions":["csv"]}]})"));
    ASSERT_TRUE(saved.ok) << saved.data;
    // The reply is JSON text, so the path is compared with its quotes. Plain concatenation is
    // enough as long as the temporary path holds no character that JSON escapes.
    EXPECT_EQ(saved.data, "\"" + target + "\"");
    EXPECT_EQ(t.backend->fake_dialogs.last_save.default_path, "export.csv");
    ASSERT_EQ(t.backend->fake_dialogs.last_save.filters.size(), 1u);
    EXPECT_EQ(t.backend->fake_dialogs.last_save.filters[0].extensions, std::vector<std::string>{"csv"});

    IpcReply written = call(*t.app, "shell:fs.write_file", raw("a,b\n1,2\n"), {{"x-tillerwise-path", target}});
    ASSERT_TRUE(written.ok) << written.data;
    EXPECT_EQ(platform::read_file(target, 100).value_or(""), "a,b\n1,2\n");

    IpcReply refused = call(*t.app, "shell:fs.write_file", raw("x"), {{"x-tillerwise-path", other}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.data, "\"forbidden path: " + other + "\"");
    // The read has to fail too: the refusal came before the file was created, not after.
    EXPECT_FALSE(platform::read_file(other, 100));

    // A cancelled dialog answers null and admits nothing.
    t.backend->fake_dialogs.save_answer.reset();
    EXPECT_EQ(call(*t.app, "shell:dialog.save", json("{}")).data, "null");
}

TEST(ShellServicesTest, OpenDialogsAnswerOneOrManyPaths) {
    testing::TestApp t;
    const std::string a = t.home_folder.file("a.mp4", "v");
    const std::string b = t.home_folder.file("b.mov", "v");
    t.backend->fake_dialogs.open_answer = {a, b};
    // With multiple requested, two paths come back as an array; the call below without it gets its
    // one path as a bare string, and an empty choice gives null. A caller has to handle the three
    // shapes.
    EXPECT_EQ(call(*t.app, "shell:dialog.open", json(R"({"multiple":true})")).data, "[\"" + a + "\",\"" + b + "\"]");
    EXPECT_TRUE(t.backend->fake_dialogs.last_open.multiple);
    t.backend->fake_dialogs.open_answer = {a};
    EXPECT_EQ(call(*t.app, "shell:dialog.open", json("{}")).data, "\"" + a + "\"");
    t.backend->fake_dialogs.open_answer = {};
    EXPECT_EQ(call(*t.app, "shell:dialog.open", json("{}")).data, "null");
    // Two later dialogs answered without b, yet it is still allowed: admitted paths add up and a
    // new dialog does not withdraw them.
    EXPECT_TRUE(t.app->access_scope().allows(b));
}

TEST(ShellServicesTest, FileHandlesWriteInChunks) {
    testing::TestApp t;
    const std::string target = t.home_folder.path + "/big.bin";
    t.backend->fake_dialogs.save_answer = target;
    ASSERT_TRUE(call(*t.app, "shell:dialog.save", json("{}")).ok);
    IpcReply opened = call(*t.app, "shell:fs.open", json(R"({"path":")" + target + R"(","options":{"write":true,"create":true,"truncate":true}})"));
    ASSERT_TRUE(opened.ok) << opened.data;
    // The handle id is a number in JSON text, so the same string serves as a header value here and
    // goes unquoted into the close request below.
    const std::string rid = opened.data;
    // A write answers the number of bytes it took. The handle keeps its position between calls, so
    // abc (3) followed by de (2) leaves abcde in the file.
    EXPECT_EQ(call(*t.app, "shell:fs.write", raw("abc"), {{"x-tillerwise-rid", rid}}).data, "3");
    EXPECT_EQ(call(*t.app, "shell:fs.write", raw("de"), {{"x-tillerwise-rid", rid}}).data, "2");
    EXPECT_EQ(call(*t.app, "shell:resources.close", json("{\"rid\":" + rid + "}")).data, "null");
    EXPECT_EQ(platform::read_file(target, 100).value_or(""), "abcde");
    EXPECT_FALSE(call(*t.app, "shell:fs.write", raw("x"), {{"x-tillerwise-rid", rid}}).ok);
    // Reading is not a thing a handle can do.
    EXPECT_FALSE(call(*t.app, "shell:fs.open", json(R"({"path":")" + target + R"(","options":{"read":true}})")).ok);
}

TEST(ShellServicesTest, ThePermissionTableDecidesBeforeAnythingRuns) {
    testing::TestApp t;
    t.backend->fake_dialogs.save_answer = t.home_folder.path + "/x";
    struct Case {
        std::string command;
        std::string window;
        bool local;
        std::string rejection;
    };
    // The first five rows name known commands that are refused for lack of permission: the first
    // for its window, the second because the call is not local, the other three for the command
    // itself. The last two rows are unknown names, which get a different message.
    const Case cases[] = {
        {"shell:dialog.save", "other", true, "\"shell:dialog.save not allowed: the window other holds no permission for it\""},
        {"shell:dialog.save", "main", false, "\"shell:dialog.save not allowed: the window main holds no permission for it\""},
        {"shell:fs.read_file", "main", true, "\"shell:fs.read_file not allowed: the window main holds no permission for it\""},
        {"shell:event.emit", "main", true, "\"shell:event.emit not allowed: the window main holds no permission for it\""},
        {"shell:updater.download", "main", true, "\"shell:updater.download not allowed: the window main holds no permission for it\""},
        {"shell:nothing", "main", true, "\"Command shell:nothing not found\""},
        {"no_such_command", "main", true, "\"Command no_such_command not found\""},
    };
    for (const Case& c : cases) {
        IpcReply r = call(*t.app, c.command, json("{}"), {}, c.window, c.local);
        EXPECT_FALSE(r.ok) << c.command;
        EXPECT_EQ(r.data, c.rejection) << c.command;
    }
    EXPECT_EQ(t.backend->fake_dialogs.last_save.default_path, "");  // no dialog was shown
    EXPECT_EQ(call(*t.app, "shell:app.version", json("{}")).data, "\"fake shell 1\"");
    // Searching backwards from position 0 and expecting 0 is a starts-with test; the tail, which
    // carries the decoder's own wording, is left open.
    EXPECT_EQ(call(*t.app, "shell:dialog.open", json("[1]")).data.rfind("\"invalid args for command shell:dialog.open: ", 0), 0u);
}

TEST(ShellServicesTest, ServicesThatWereNotRegisteredRefuse) {
    testing::TempFolder home_folder;
    testing::ScopedHome home(home_folder.path);
    // The builder is used bare, with no service registered. The call still gets past the
    // permission table and then fails with its own message, so the two refusals can be told apart.
    platform::AppBuilder builder;
    auto built = builder.build(build_application_context(&testing::test_assets()), std::make_unique<testing::FakeBackend>());
    ASSERT_TRUE(built);
    IpcReply r = call(**built, "shell:dialog.save", json("{}"));
    EXPECT_EQ(r.data, "\"shell:dialog.save is not available: its service is not registered\"");
}

TEST(ShellServicesTest, DropsAdmitTheirPathsAndReachThePage) {
    testing::TestApp t;
    const std::string folder = t.home_folder.path + "/clips";
    const std::string clip = t.home_folder.file("clips/a.mp4", "v");
    EXPECT_FALSE(t.app->access_scope().allows(clip));
    // The drop names the folder, not the clip, so the checks below show that admitting a folder
    // also admits the files under it, for reading but not for writing.
    t.app->handle_drop(t.backend->main(), {platform::DropEvent::Kind::drop, {folder}, 10, 20});
    EXPECT_TRUE(t.app->access_scope().allows(clip));
    EXPECT_FALSE(t.app->write_scope().allows(clip));
    ASSERT_EQ(t.backend->main().events.size(), 1u);
    EXPECT_EQ(t.backend->main().events[0].first, "shell:drag-drop");
    // The compared prefix ends right after the digits of x, so it holds whether the position is
    // written as 10 or as 10.0.
    EXPECT_EQ(t.backend->main().events[0].second.rfind("{\"paths\":[\"" + folder + "\"],\"position\":{\"x\":10", 0), 0u);
}

}  // namespace
}  // namespace tillerwise::shell
