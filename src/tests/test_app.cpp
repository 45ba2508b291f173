/*
 * Builds an application around a fake backend and makes memory-mapped request bodies for tests.
 * TestApp's members create the folder and set HOME before the constructor body runs, so
 * registration and build already see the temporary HOME.
 */
#include "test_app.hpp"

#include "lib/run.hpp"
#include "platform/files/files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace tillerwise::shell::testing {

const platform::AssetStore& test_assets() {
    static const platform::AssetStore store(test_asset_table());
    return store;
}

TestApp::TestApp(bool hand_over) {
    platform::AppBuilder builder;
    register_application(builder, hand_over, std::string(kAppOrigin), test_assets().entry_prefix());
    auto backend_owner = std::make_unique<FakeBackend>();
    backend_owner->hand_over = hand_over;
    // Keep the raw pointer now: the build call below takes ownership and leaves backend_owner
    // null.
    backend = backend_owner.get();
    auto built = builder.build(build_application_context(&test_assets()), std::move(backend_owner));
    if (!built) std::abort();
    app = std::move(built).value();
}

platform::IpcBody spooled_body(const std::string& bytes, const std::string& folder) {
    platform::IpcBody body{platform::IpcBody::Kind::raw, {}};
    const int fd = platform::create_unnamed_file(folder);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(platform::write_all(fd, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
    auto mapped = platform::MappedFile::map(fd, "spool");
    ::close(fd);
    EXPECT_TRUE(mapped) << mapped.error();
    if (!mapped) return body;
    auto file = std::make_shared<const platform::MappedFile>(std::move(*mapped));
    // The span is taken before file is moved away. Moving the shared_ptr does not move the mapped
    // object, so the view stays valid while body holds it.
    const std::span<const uint8_t> held = file->bytes();
    body.hold(std::move(file), {reinterpret_cast<const char*>(held.data()), held.size()});
    return body;
}

}  // namespace tillerwise::shell::testing
