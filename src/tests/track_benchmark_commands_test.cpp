/*
 * Checks the benchmark commands from name validation through to the files on disk. Most tests send
 * JSON through a TestApp, whose temporary HOME holds the config and results, while one dispatches
 * directly on its own command table to cover the variant with the benchmark off.
 */
#include "json/value.hpp"
#include "lib/track_benchmark_commands.hpp"
#include "store_fixtures.hpp"
#include "test_app.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace tillerwise::shell {
namespace {

using platform::IpcReply;
using testing::ipc;

std::string benchmark_dir(const testing::TestApp& t) {
    return t.home_folder.path + "/.local/share/com.tillerwise.beta/track-benchmark";
}

// A reply that is a JSON string is unquoted, and other data comes back as it is, so a failed
// comparison still shows the raw reply.
std::string reply_message(const IpcReply& reply) {
    auto parsed = core::json::parse(reply.data);
    return parsed && parsed->is_string() ? parsed->as_string() : reply.data;
}

TEST(TrackBenchmarkCommandsTest, ResultNamesAreSafeCharactersEndingInJson) {
    for (std::string_view good : {"track-benchmark-fleet24-run_1.json", "a.json", "A.B-c_9.json"}) {
        EXPECT_TRUE(is_track_benchmark_result_name(good)) << good;
    }
    // Several of these use only permitted characters and still fail: ".json" has nothing before
    // the extension and ".hidden.json" starts with a dot. The last one ends in a newline, so the
    // suffix must match at the very end.
    for (std::string_view bad : {"", ".json", "../x.json", "a/b.json", ".hidden.json", "x.txt", "x json.json",
                                 "x\\y.json", "caf\xc3\xa9.json", "x.json\n"}) {
        EXPECT_FALSE(is_track_benchmark_result_name(bad)) << bad;
    }
    // The limit counts the extension: 116 + 5 = 121 characters is refused, 115 + 5 = 120 is
    // accepted.
    EXPECT_FALSE(is_track_benchmark_result_name(std::string(116, 'a') + ".json"));
    EXPECT_TRUE(is_track_benchmark_result_name(std::string(115, 'a') + ".json"));
}

TEST(TrackBenchmarkCommandsTest, ConfigIsOffWithoutAFileAndReadWithOne) {
    testing::TestApp t;
    IpcReply off = ipc(*t.app, "get_track_benchmark_config", "{}");
    ASSERT_TRUE(off.ok) << off.data;
    EXPECT_EQ(off.data, R"({"enabled":false})");

    std::filesystem::create_directories(benchmark_dir(t));
    std::ofstream(benchmark_dir(t) + "/config.json") << R"({"enabled":true,"moveCount":4})";
    IpcReply on = ipc(*t.app, "get_track_benchmark_config", "{}");
    ASSERT_TRUE(on.ok) << on.data;
    auto parsed = core::json::parse(on.data);
    ASSERT_TRUE(parsed && parsed->is_object());
    EXPECT_TRUE(parsed->find("enabled")->as_bool());

    // Valid JSON of the wrong type must give an error, not the "off" answer that a missing file
    // gives. The same app sees each change, so the config is read again on each call.
    std::ofstream(benchmark_dir(t) + "/config.json") << "[1,2]";
    IpcReply bad = ipc(*t.app, "get_track_benchmark_config", "{}");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(reply_message(bad), "Track benchmark config is not a JSON object.");
}

TEST(TrackBenchmarkCommandsTest, WithoutTheBenchmarkTheConfigReadAnswersOff) {
    platform::IpcCommandTable table;
    register_track_benchmark_off(table);
    EXPECT_FALSE(table.contains("write_track_benchmark_result"));
    testing::TestApp t;
    std::filesystem::create_directories(benchmark_dir(t));
    // The file says enabled, so an "off" answer shows that this registration does not follow the
    // config.
    std::ofstream(benchmark_dir(t) + "/config.json") << R"({"enabled":true})";
    platform::IpcCall call;
    call.command = "get_track_benchmark_config";
    call.body.data = "{}";
    std::optional<IpcReply> answer;
    platform::IpcResponder r(call.command, [&](IpcReply reply) { answer = reply; });
    ASSERT_TRUE(table.dispatch(*t.app, call, r));
    // The reply is checked straight after dispatch, so the handler must respond before dispatch
    // returns.
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->data, R"({"enabled":false})");
}

TEST(TrackBenchmarkCommandsTest, ResultsAreWrittenIntoTheOneFolderUnderASafeName) {
    testing::TestApp t;
    // The text field is itself a JSON string: its escaped quotes are decoded once, and the file
    // receives {"ok":1}.
    IpcReply written = ipc(*t.app, "write_track_benchmark_result", R"({"name":"track-benchmark-f-e.json","text":"{\"ok\":1}"})");
    ASSERT_TRUE(written.ok) << written.data;
    std::ifstream in(benchmark_dir(t) + "/results/track-benchmark-f-e.json");
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), R"({"ok":1})");

    for (const char* name : {"../escape.json", "/tmp/x.json", "sub/x.json", ".json"}) {
        IpcReply refused = ipc(*t.app, "write_track_benchmark_result",
                               std::string(R"({"name":")") + name + R"(","text":"{}"})");
        EXPECT_FALSE(refused.ok) << name;
        EXPECT_EQ(reply_message(refused),
                  "Track benchmark result name must be letters, digits, '.', '-' or '_' ending in .json.");
    }
    // Results go to the results subfolder, so "../escape.json" would have landed here, one level
    // up.
    EXPECT_FALSE(std::filesystem::exists(benchmark_dir(t) + "/escape.json"));
    // The name is valid here, so the refusal comes from the missing text.
    EXPECT_FALSE(ipc(*t.app, "write_track_benchmark_result", R"({"name":"a.json"})").ok);
}

}  // namespace
}  // namespace tillerwise::shell
