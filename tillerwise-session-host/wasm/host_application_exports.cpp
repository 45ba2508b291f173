// The host application object of the WebAssembly module: one HostApplication per object, with
// the four operations of the desktop IPC commands and the same answers and error records.

#include "wasm/exports.hpp"

#include "host_application/host_application_operations.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::host {
namespace {

struct WasmHostApplication {
    std::optional<host_application::HostApplication> application;
    std::string answer;  // of the last call
};

HostResult<std::string> call_host_application(WasmHostApplication& h, std::string_view name, std::string_view first,
                                              std::string_view second) {
    namespace ha = host_application;
    auto* app = h.application ? &*h.application : nullptr;
    if (name == "load") {
        // A blank snapshot text is the absent one: the default state.
        auto loaded = ha::load_host_application(first, second.empty() ? std::nullopt : std::optional(second));
        if (!loaded) return core::Err<HostSessionError>{std::move(loaded).error()};
        h.application = std::move(loaded->application);
        return std::move(loaded->snapshot_json);
    }
    if (name == "dispatch") return ha::dispatch_host_application(app, first);
    if (name == "snapshot") return ha::host_application_snapshot(app);
    if (name == "runtimeState") return ha::host_application_runtime_state(app);
    return core::Err<HostSessionError>{HostSessionError::new_error(
        name, error_code::session_unavailable, "The host application has no method of this name")};
}

}  // namespace
}  // namespace tillerwise::host

extern "C" {

void* tw_host_application_new(void) { return new tillerwise::host::WasmHostApplication(); }

void tw_host_application_free(void* app) { delete static_cast<tillerwise::host::WasmHostApplication*>(app); }

const char* tw_host_application_call(void* app, const char* method, size_t method_size, const uint8_t* first,
                                     size_t first_size, const uint8_t* second, size_t second_size, size_t* out_size,
                                     int32_t* status) {
    using namespace tillerwise::host;
    auto& h = *static_cast<WasmHostApplication*>(app);
    h.answer = std::string();
    auto result = call_host_application(h, {method, method_size}, {reinterpret_cast<const char*>(first), first_size},
                                        {reinterpret_cast<const char*>(second), second_size});
    *status = result ? 0 : 1;
    h.answer = result ? std::move(*result) : host_session_error_json(result.error());
    *out_size = h.answer.size();
    return h.answer.data();
}

}
