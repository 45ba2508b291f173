#include "test_app.hpp"

#include "lib/run.hpp"

#include <cstdlib>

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
    backend = backend_owner.get();
    auto built = builder.build(build_application_context(&test_assets()), std::move(backend_owner));
    if (!built) std::abort();
    app = std::move(built).value();
}

}  // namespace tillerwise::shell::testing
