#include "incoming_files/incoming_files.hpp"
#include "lib/launch.hpp"
#include "lib/run.hpp"
#include "test_app.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tillerwise::shell {
namespace {

using testing::TestApp;

TEST(LaunchArgumentTest, TurnsEachArgumentIntoAtMostOnePath) {
    struct Case {
        const char* argument;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"-psn_0_12345", std::nullopt},
        {"--flag", std::nullopt},
        {"-", std::nullopt},
        {"file:///Users/a/Log%20One.sw2", "/Users/a/Log One.sw2"},
        {"file://localhost/tmp/x.sw2", "/tmp/x.sw2"},
        {"file://server/share/x.sw2", std::nullopt},
        {"file:notes/a.sw2", "/notes/a.sw2"},
        {"file:///a/b/../c.sw2", "/a/c.sw2"},
        {"file:///a/%00b", std::nullopt},
        {"FILE:///tmp/x.sw2", std::nullopt},
        {"smb://server/x.sw2", std::nullopt},
        {"/abs/race.sw2", "/abs/race.sw2"},
        {"logs/race.sw2", "/Users/a/logs/race.sw2"},
        {"../race.sw2", "/Users/a/../race.sw2"},
        {"", "/Users/a/"},
    };
    for (const Case& c : cases) EXPECT_EQ(path_from_launch_argument("/Users/a", c.argument), c.path) << c.argument;

    EXPECT_EQ(paths_from_launch_arguments({"/usr/bin/tillerwise-beta", "a.sw2", "--x", "/b.sw2", "a.sw2"}, "/w"),
              (std::vector<std::string>{"/w/a.sw2", "/b.sw2", "/w/a.sw2"}));
    EXPECT_TRUE(paths_from_launch_arguments({"/usr/bin/tillerwise-beta"}, "/w").empty());
}

TEST(LaunchArgumentTest, OpenRequestsKeepOnlyLocalFileUrls) {
    EXPECT_EQ(paths_from_opened_urls({"file:///tmp/a%20b.sw2", "file://server/x.sw2", "https://example.com/x.sw2",
                                      "file://localhost/tmp/c.sw2", "not a url", "smb://host/"}),
              (std::vector<std::string>{"/tmp/a b.sw2", "/tmp/c.sw2"}));
    EXPECT_TRUE(paths_from_opened_urls({"https://example.com/a", "file://remote/b"}).empty());
}

TEST(LaunchModeTest, ReadsServeAndPort) {
    auto desktop = launch_mode({"tw", "a.sw2"});
    ASSERT_TRUE(desktop);
    EXPECT_FALSE(desktop->serve);
    auto serve = launch_mode({"tw", "--serve"});
    ASSERT_TRUE(serve);
    EXPECT_TRUE(serve->serve);
    EXPECT_EQ(serve->port, kDefaultServePort);
    auto any = launch_mode({"tw", "--serve", "--port=0"});
    ASSERT_TRUE(any);
    EXPECT_EQ(any->port, 0);
    for (const char* bad : {"--port=", "--port=65536", "--port=8a", "--port=-1"}) EXPECT_FALSE(launch_mode({"tw", bad})) << bad;
    auto tiles = launch_mode({"tw", "--serve", "--map-tile-origin=http://127.0.0.1:9"});
    ASSERT_TRUE(tiles);
    EXPECT_EQ(tiles->map_tile_origin, "http://127.0.0.1:9");
    EXPECT_FALSE(launch_mode({"tw", "--map-tile-origin=http://127.0.0.1:9"})) << "only the serve mode takes tile origins";
    auto services = launch_mode({"tw", "--serve", "--service-origin=sailGpRaceXml=http://127.0.0.1:7", "--service-origin=b=x=y"});
    ASSERT_TRUE(services);
    EXPECT_EQ(services->service_origins, (std::vector<std::pair<std::string, std::string>>{
                                             {"sailGpRaceXml", "http://127.0.0.1:7"}, {"b", "x=y"}}));
    for (const char* bad : {"--service-origin=http://127.0.0.1:7", "--service-origin==http://127.0.0.1:7"}) {
        EXPECT_FALSE(launch_mode({"tw", "--serve", bad})) << bad;
    }
    EXPECT_FALSE(launch_mode({"tw", "--service-origin=sailGpRaceXml=http://127.0.0.1:7"})) << "only the serve mode takes service origins";
}

TEST(SetupTest, QueuesTheLaunchFilesRevealsTheWindowAndRefreshes) {
    TestApp t;
    const std::string log = t.home_folder.file("logs/race.sw2", "data");
    auto setup = setup_application_with(*t.app, {"/usr/bin/tillerwise-beta", "logs/race.sw2", "--verbose", "missing.sw2"},
                                        t.home_folder.path);
    ASSERT_TRUE(setup) << setup.error();
    auto files = t.app->state<IncomingFiles>();
    auto queue = files->queue.lock();
    ASSERT_EQ((*queue)->size(), 1u);
    EXPECT_EQ((**queue)[0].paths, std::vector<std::string>{log});
    auto& main = t.backend->main();
    ASSERT_EQ(main.events.size(), 1u);
    EXPECT_EQ(main.events[0], (std::pair<std::string, std::string>{"tw:incoming-logs", "null"}));
    // Revealed by the intake and by the setup step itself; the refresh asked for the caches.
    EXPECT_EQ(main.count("unminimize"), 2);
    EXPECT_EQ(main.requests.back(), "clear-caches");
}

TEST(SetupTest, NoLaunchFilesStillRevealsAndRefreshes) {
    TestApp t;
    ASSERT_TRUE(setup_application_with(*t.app, {"/usr/bin/tillerwise-beta"}, t.home_folder.path));
    auto& main = t.backend->main();
    EXPECT_TRUE(main.events.empty());
    EXPECT_EQ(main.requests, (std::vector<std::string>{"unminimize", "show", "focus", "clear-caches"}));
}

TEST(SetupTest, AnUnreadableWorkingDirectoryStopsBeforeAnythingHappens) {
    TestApp t;
    auto setup = setup_application_with(*t.app, {"/usr/bin/tillerwise-beta", "/tmp/x.sw2"},
                                        core::err("cannot read the working directory: No such file or directory"));
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error(), "cannot read the working directory: No such file or directory");
    EXPECT_TRUE(t.backend->main().requests.empty());
}

TEST(SetupTest, TheWorkingDirectoryOfThisProcessIsReadable) {
    auto cwd = current_working_directory();
    ASSERT_TRUE(cwd) << cwd.error();
    EXPECT_EQ(cwd->front(), '/');
}

TEST(SecondLaunchTest, QueuesItsFilesAndBringsTheWindowForward) {
    TestApp t;
    const std::string a = t.home_folder.file("a.sw2", "x");
    on_second_instance(*t.app, {"/usr/bin/tillerwise-beta", "a.sw2", "a.sw2", "/nonexistent.sw2"}, t.home_folder.path);
    auto queue = t.app->state<IncomingFiles>()->queue.lock();
    ASSERT_EQ((*queue)->size(), 1u);
    EXPECT_EQ((**queue)[0].paths, std::vector<std::string>{a});
    auto& main = t.backend->main();
    EXPECT_EQ(main.events.size(), 1u);
    EXPECT_EQ(main.count("focus"), 2);  // by the intake and by the hand-over
}

TEST(SecondLaunchTest, WithoutFilesOnlyBringsTheWindowForward) {
    TestApp t;
    on_second_instance(*t.app, {"/usr/bin/tillerwise-beta"}, "/somewhere");
    auto& main = t.backend->main();
    EXPECT_TRUE(main.events.empty());
    EXPECT_EQ(main.requests, (std::vector<std::string>{"unminimize", "show", "focus"}));
}

TEST(SecondLaunchTest, WithoutAWorkingDirectoryRelativeArgumentsAreDropped) {
    TestApp t;
    const std::string a = t.home_folder.file("a.sw2", "x");
    on_second_instance(*t.app, {"/usr/bin/tillerwise-beta", "a.sw2", a}, "");
    auto queue = t.app->state<IncomingFiles>()->queue.lock();
    ASSERT_EQ((*queue)->size(), 1u);
    EXPECT_EQ((**queue)[0].paths, std::vector<std::string>{a});
}

TEST(SecondLaunchTest, AMissingMainWindowIsIgnored) {
    TestApp t;
    t.backend->closed = true;
    const std::string a = t.home_folder.file("a.sw2", "x");
    on_second_instance(*t.app, {"/usr/bin/tillerwise-beta", a}, "/");
    EXPECT_EQ(t.app->state<IncomingFiles>()->queue.lock().value()->size(), 1u);
}

TEST(RunEventTest, OpenRequestsQueueOneBatchAndOthersAreIgnored) {
    TestApp t;
    const std::string a = t.home_folder.file("a b.sw2", "x");
    on_run_event(*t.app, {platform::RunEvent::Kind::ready, {}});
    on_run_event(*t.app, {platform::RunEvent::Kind::opened_urls, {"file://remote/x.sw2"}});
    EXPECT_TRUE(t.backend->main().requests.empty());
    on_run_event(*t.app, {platform::RunEvent::Kind::opened_urls, {"file://" + t.home_folder.path + "/a%20b.sw2", "file://server/y"}});
    auto queue = t.app->state<IncomingFiles>()->queue.lock();
    ASSERT_EQ((*queue)->size(), 1u);
    EXPECT_EQ((**queue)[0].paths, std::vector<std::string>{a});
    EXPECT_EQ(t.backend->main().count("focus"), 1);
}

}  // namespace
}  // namespace tillerwise::shell
