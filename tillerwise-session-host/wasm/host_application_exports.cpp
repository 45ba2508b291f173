// The host application of the WebAssembly module: the page's browser-mode stand-in for the
// desktop bridge's host-application group. One object per page; each keeps the answer of its
// last call, which the page reads in place.

#include "wasm/exports.hpp"

#include "host_application/host_application.hpp"
#include "host_session_error.hpp"
#include "session_operation.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::host {
namespace {

// app stays empty until a load succeeds. answer owns the text whose address the last call gave
// out, so freeing the object ends that text too.
struct WasmHostApplication {
    std::optional<host_application::HostApplication> app;
    std::string answer;
};

constexpr std::string_view kHostApplicationNotLoadedText = "host application is not loaded";

// Runs one method and returns its text or an error, leaving h.answer to the exported caller. Only
// "load" replaces the application; the other methods need one that is already loaded.
HostResult<std::string> wasm_host_application_call(WasmHostApplication& h, std::string_view method,
                                                   std::string_view first, std::string_view second,
                                                   bool second_given) {
    auto failed = [](std::string_view operation, std::string_view code, std::string message) {
        return HostResult<std::string>(
            core::Err<HostSessionError>{HostSessionError::with_message(operation, code, std::move(message))});
    };
    if (method == "load") {
        constexpr std::string_view operation = "loadHostApplication";
        // An absent snapshot and an empty one are different inputs: without second_given the
        // optional stays empty, while a given text of length 0 is passed on as text.
        std::optional<std::string_view> stored;
        if (second_given) stored = second;
        auto built = host_application::HostApplication::from_json(first, stored);
        if (!built) return failed(operation, error_code::session_unavailable, std::move(built).error());
        auto snapshot = built->snapshot_json();
        if (!snapshot) return failed(operation, error_code::serialization_failed, std::move(snapshot).error());
        // The new application is stored only after its snapshot has been written. If either step
        // fails, the one loaded before stays in use.
        h.app = std::move(*built);
        return std::move(*snapshot);
    }
    // Each known method maps to an operation name that differs from it, and an unknown one maps to
    // itself. The comparison below therefore finds unknown methods: "snapshot" becomes
    // "hostApplicationSnapshot" and goes on, "reset" stays "reset" and is refused. A new method
    // needs a name here and a branch in the call further down.
    const std::string_view operation = method == "dispatch"       ? std::string_view("dispatchHostApplication")
                                       : method == "snapshot"     ? std::string_view("hostApplicationSnapshot")
                                       : method == "runtimeState" ? std::string_view("hostApplicationRuntimeState")
                                                                  : method;
    if (operation == method) {
        return failed(method, error_code::session_unavailable, "The host application has no method of this name");
    }
    if (!h.app) return failed(operation, error_code::session_unavailable, std::string(kHostApplicationNotLoadedText));
    // Unknown names have been turned away by now, so the last branch is reached by "runtimeState"
    // alone.
    auto text = method == "dispatch"   ? h.app->dispatch_json(first)
                               : method == "snapshot" ? h.app->snapshot_json()
                                                      : h.app->runtime_state_json();
    if (!text) {
        // A failed dispatch and a failed read get different codes, as the reads can only fail in
        // producing their text.
        return failed(operation, method == "dispatch" ? error_code::session_unavailable : error_code::serialization_failed,
                      std::move(text).error());
    }
    return std::move(*text);
}

}  // namespace
}  // namespace tillerwise::host

extern "C" {

void* tw_host_application_new(void) { return new tillerwise::host::WasmHostApplication(); }

void tw_host_application_free(void* app) { delete static_cast<tillerwise::host::WasmHostApplication*>(app); }

const char* tw_host_application_call(void* app, const char* method, size_t method_size, const char* first,
                                     size_t first_size, const char* second, size_t second_size,
                                     int32_t second_given, size_t* out_size, int32_t* status) {
    using namespace tillerwise::host;
    // app must be a live pointer from tw_host_application_new; it is not checked for null.
    auto& h = *static_cast<WasmHostApplication*>(app);
    // Drops the previous answer before the method runs, so the arguments must not point into it.
    h.answer = std::string();
    auto result = wasm_host_application_call(h, {method, method_size}, {first, first_size}, {second, second_size},
                                             second_given != 0);
    if (!result) {
        *status = 1;
        h.answer = host_session_error_json(result.error());
    } else {
        *status = 0;
        h.answer = std::move(*result);
    }
    *out_size = h.answer.size();
    return h.answer.data();
}

}  // extern "C"
