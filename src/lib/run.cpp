/*
 * Holds the steps that the program's start is made of: reading the launch mode, registering state
 * and handlers on the builder, building the application context on a larger stack, and passing
 * opened URLs on as incoming files. The mode is read first, because serving decides whether the
 * single-instance callback is registered.
 */
#include "lib/run.hpp"

#include "core_session/core_session_host_state.hpp"
#include "incoming_files/incoming_files.hpp"
#include "lib/app_menu.hpp"
#include "lib/asset_refresh.hpp"
#include "lib/ipc_dispatch.hpp"
#include "lib/launch.hpp"
#include "lib/store_commands.hpp"
#include "sw2/cache/import_stage_state.hpp"
#include "video_media/video_media_registry_state.hpp"

#include <pthread.h>

namespace tillerwise::shell {

core::Result<LaunchMode> launch_mode(const std::vector<std::string>& arguments) {
    LaunchMode mode;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--serve") {
            mode.serve = true;
        } else if (a.rfind("--port=", 0) == 0) {
            const std::string digits = a.substr(7);
            uint32_t port = 0;
            // Five digits at most keep the sum below 100000, so it cannot overflow; "65536" passes
            // this test and is refused by the range check below. An empty value is refused as
            // well.
            bool ok = !digits.empty() && digits.size() <= 5;
            for (char c : digits) {
                ok = ok && c >= '0' && c <= '9';
                if (ok) port = port * 10 + static_cast<uint32_t>(c - '0');
            }
            if (!ok || port > 65535) return core::err("invalid port: " + digits);
            mode.port = static_cast<uint16_t>(port);
        } else if (a.rfind("--map-tile-origin=", 0) == 0) {
            mode.map_tile_origin = a.substr(18);
        } else if (a.rfind("--service-origin=", 0) == 0) {
            const std::string value = a.substr(17);
            const std::size_t eq = value.find('=');
            if (eq == std::string::npos || eq == 0) return core::err("--service-origin takes NAME=ORIGIN: " + value);
            mode.service_origins.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        }
    }
    // Checked after the loop, so that "--serve" may also come after the options that depend on it.
    if (!mode.map_tile_origin.empty() && !mode.serve) return core::err("--map-tile-origin needs --serve");
    if (!mode.service_origins.empty() && !mode.serve) return core::err("--service-origin needs --serve");
    return mode;
}

void on_run_event(platform::App& app, const platform::RunEvent& event) {
    if (event.kind != platform::RunEvent::Kind::opened_urls) return;
    queue_incoming_paths(app, paths_from_opened_urls(event.urls));
}

void register_application(platform::AppBuilder& builder, bool hand_over_instances, const std::string& app_origin,
                          const std::string& entry_prefix) {
    if (hand_over_instances) builder.single_instance(on_second_instance);
    builder.manage(std::make_shared<IncomingFiles>());
    // The strings are captured by value, because the handler is called after this function and its
    // reference parameters are gone.
    builder.on_page_load([app_origin, entry_prefix](platform::WindowHandle& window, const platform::PageLoad& load) {
        guard_packaged_entry_page(app_origin, entry_prefix, window, load);
    });
    builder.manage(std::make_shared<CoreSessionHostState>());
    builder.manage(std::make_shared<Sw2ImportStageState>());
    builder.manage(std::make_shared<VideoMediaRegistryState>());
    builder.menu(build_app_menu);
    builder.on_menu_event(on_app_menu_event);
    builder.service(platform::Service::dialog);
    builder.service(platform::Service::fs);
    builder.service(platform::Service::updater);
    builder.service(platform::Service::process);
    builder.setup(setup_application);
    builder.invoke_handler(dispatch_ipc_command);
}

namespace {

// Carries the input to the thread and the result back, as a thread function has only one pointer
// to work with.
struct ContextJob {
    const platform::AssetStore* assets;
    std::optional<platform::ApplicationContext> context;
};

void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    job->context = build_application_context(job->assets);
    return nullptr;
}

}  // namespace

std::optional<platform::ApplicationContext> build_context_on_large_stack(const platform::AssetStore* assets) {
    // The job lives on this stack frame while the new thread writes to it. The join below keeps
    // the frame alive until the write is done and makes the result visible here.
    ContextJob job{assets, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::nullopt;
    // Linux allows 15 characters in a thread name; this one has 14.
    pthread_setname_np(thread, "tw-app-context");
    pthread_join(thread, nullptr);
    return std::move(job.context);
}

}  // namespace tillerwise::shell
