#pragma once
// An application over the fake shell, built with the program's own registrations.

#include "fake_shell.hpp"
#include "lib/app_context.hpp"
#include "platform/assets/asset_store.hpp"
#include "platform/ipc/ipc.hpp"

#include <memory>

namespace tillerwise::shell {
const platform::PackedAssetTable& test_asset_table();
}

namespace tillerwise::shell::testing {

const platform::AssetStore& test_assets();

struct TestApp {
    // The registrations of `run` (without the single-instance hand-over unless asked) over a
    // fake shell, with HOME set to a temporary folder.
    explicit TestApp(bool hand_over = false);
    TempFolder home_folder;
    ScopedHome home{home_folder.path};
    FakeBackend* backend = nullptr;
    std::unique_ptr<platform::App> app;
    std::string cache_folder() const { return home_folder.path + "/.cache/com.tillerwise.beta"; }
};

// `bytes` as a raw body held in an unnamed file of `folder`, mapped, as a spooled upload's is.
platform::IpcBody spooled_body(const std::string& bytes, const std::string& folder);

}  // namespace tillerwise::shell::testing
