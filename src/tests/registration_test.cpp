/*
 * Checks the order in which register_application fills an AppBuilder, the states a test app starts
 * with, and how building and running fail. The order tests read the builder's own record and never
 * build an app, while the others go through TestApp, a FakeBackend build or the context alone.
 */
#include "core_session/core_session_host_state.hpp"
#include "incoming_files/incoming_files.hpp"
#include "lib/run.hpp"
#include "sw2/cache/import_stage_state.hpp"
#include "test_app.hpp"
#include "video_media/video_media_registry_state.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

namespace tillerwise::shell {
namespace {

// Shared by both modes and compared element by element, so a moved entry fails as surely as a lost
// one. Passing true puts the single-instance plugin ahead of these 13, making 14; passing false
// gives exactly these.
const std::vector<std::string> kAfterHandOver = {
    "state:IncomingFiles",  "page-load-hook",   "state:CoreSessionHostState", "state:Sw2ImportStageState",
    "state:VideoMediaRegistryState", "menu", "menu-event-handler", "plugin:dialog", "plugin:fs", "plugin:updater",
    "plugin:process", "setup", "invoke-handler",
};

TEST(RegistrationTest, RunRegistersInItsFixedOrder) {
    platform::AppBuilder desktop;
    register_application(desktop, true, "tillerwise://localhost", "/build/x/");
    std::vector<std::string> expected = {"plugin:single-instance"};
    expected.insert(expected.end(), kAfterHandOver.begin(), kAfterHandOver.end());
    EXPECT_EQ(desktop.registrations(), expected);

    platform::AppBuilder serve;
    register_application(serve, false, "tillerwise://localhost", "/build/x/");
    EXPECT_EQ(serve.registrations(), kAfterHandOver);
}

TEST(RegistrationTest, TheFourStatesAreManagedFromTheStart) {
    testing::TestApp t;
    EXPECT_TRUE(t.app->state<IncomingFiles>());
    EXPECT_TRUE(t.app->state<CoreSessionHostState>());
    EXPECT_TRUE(t.app->state<Sw2ImportStageState>());
    EXPECT_TRUE(t.app->state<VideoMediaRegistryState>());
    auto incoming = t.app->state<IncomingFiles>();
    EXPECT_EQ(incoming->batch_counter.load(), 0u);
    EXPECT_TRUE(incoming->queue.lock().value()->empty());
    EXPECT_TRUE(t.app->has_service(platform::Service::updater));
}

// A minimal state type: its kStateName is the name the duplicate error is expected to carry.
struct Marker {
    static constexpr std::string_view kStateName = "Marker";
};

TEST(RegistrationTest, AStateManagedTwiceFailsTheBuild) {
    platform::AppBuilder builder;
    builder.manage(std::make_shared<Marker>());
    // The second manage reports nothing here; the duplicate surfaces as the error of build().
    builder.manage(std::make_shared<Marker>());
    auto built = builder.build(build_application_context(&testing::test_assets()), std::make_unique<testing::FakeBackend>());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "state Marker is managed twice");
}

TEST(RegistrationTest, TheContextIsBuiltOnAnEightMebibyteStack) {
    auto context = build_context_on_large_stack(&testing::test_assets());
    ASSERT_TRUE(context);
    EXPECT_EQ(context->configuration.identifier, "com.tillerwise.beta");
    // Compares addresses: the context must point at the caller's assets, not at a copy.
    EXPECT_EQ(context->assets, &testing::test_assets());
}

TEST(RegistrationTest, ASetupFailureStopsTheRun) {
    testing::TestApp t;
    // Declared after the app, so the app is built under the earlier home and run() meets this one.
    testing::ScopedHome no_home("");
    EXPECT_EQ(t.app->run(), 1);  // the fake shell's loop ends with the setup's failure
}

}  // namespace
}  // namespace tillerwise::shell
