// The host's functions that need no resident session, under their "wasm" binding names: the
// binding manifest, the sailing-class functions, the saved-log open preparation, the land and sea
// map tile, the polar comparison, and the static operations whose analysis the core does not offer yet.

#include "wasm/exports.hpp"

#include "application_read/application_read.hpp"
#include "binding_manifest.hpp"
#include "chart_window/polar_comparison.hpp"
#include "host_base/session_operation.hpp"
#include "imports/saved_log/saved_log_open.hpp"
#include "json/record.hpp"
#include "log_edit/log_edit_source.hpp"
#include "json/writer.hpp"
#include "race_cut_slice/race_cut_slice.hpp"
#include "track/land_sea_tile.hpp"
#include "wasm/runtime.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace tillerwise::host {
namespace {

using StaticHandler = HostResult<std::string> (*)(std::string_view first, std::string_view second);

constexpr std::string_view kPrepareSavedLogOpenOperation = "prepareSavedLogOpen";

// The preparation as the page reads it: a u32 (little-endian) header length, the header JSON
// (contract, provider, diagnostics, meta, summary) and the prepared SW2 v4 bytes to the end.
HostResult<std::string> prepare_saved_log_open_packed(std::string_view bytes) {
    // The view is passed on as bytes without a copy, and a failure keeps the core's own message
    // under this operation's name.
    auto prepared = core::imports::prepare_saved_log_open(
        {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    if (!prepared) {
        return core::Err<HostSessionError>{HostSessionError::with_message(
            kPrepareSavedLogOpenOperation, error_code::invalid_binary, std::move(prepared).error())};
    }
    core::json::Value header = core::json::Value::object();
    header.set("contractName", core::json::Value::string("TillerwiseSavedLogOpenPreparation"));
    header.set("contractVersion", core::json::Value::unsigned_integer(1));
    // Diagnostics, meta, provider and summary are moved out of `prepared`, so they are spent from
    // here on; only its log bytes are still read below.
    header.set("diagnostics", std::move(prepared->diagnostics));
    header.set("meta", std::move(prepared->meta));
    header.set("native", core::json::Value::boolean(prepared->native));
    header.set("providerId", core::json::Value::string(std::move(prepared->provider_id)));
    header.set("summary", std::move(prepared->summary));
    // The header has to be complete text before anything is written, because its byte length comes
    // first in the output.
    const std::string text = core::json::to_text(header);
    std::string out;
    // Reserves the exact total, so a large log is not copied again by a growing string.
    out.reserve(4 + text.size() + prepared->bytes.size());
    const auto n = static_cast<uint32_t>(text.size());
    // Writes the lowest byte first, whatever the machine's own order. A header of 300 bytes
    // (0x012C) gives 2C 01 00 00, and the log then starts at offset 304.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out += text;
    out.append(reinterpret_cast<const char*>(prepared->bytes.data()), prepared->bytes.size());
    return out;
}

constexpr std::string_view kInspectSavedLogOpenOperation = "inspectSavedLogOpen";

// The light preflight of a saved log: its coverage for planning, nothing verified.
HostResult<std::string> inspect_saved_log_open_json(std::string_view bytes) {
    // Empty input is answered here with its own message and does not reach the core's reader.
    if (bytes.empty()) {
        return core::Err<HostSessionError>{
            HostSessionError::new_error(kInspectSavedLogOpenOperation, error_code::invalid_binary, "Saved log bytes are empty")};
    }
    auto preflight =
        core::imports::inspect_saved_log_open({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    // The core's failure text is kept, with the same error code as empty input, so a caller can
    // tell the two apart only by the message.
    if (!preflight) {
        return core::Err<HostSessionError>{HostSessionError::with_message(
            kInspectSavedLogOpenOperation, error_code::invalid_binary, std::move(preflight).error())};
    }
    return core::json::encode_text(*preflight);
}

constexpr std::string_view kRenderLandSeaTileOperation = "renderLandSeaTilePng";

// A water-layer vector tile to the PNG of its land and sea raster tile.
HostResult<std::string> render_land_sea_tile_png(std::string_view bytes) {
    // Takes the tile as raw bytes; a failure is reported as invalid binary input with the message
    // of the renderer.
    auto png = core::track::render_land_sea_tile_png(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (!png) {
        return core::Err<HostSessionError>{HostSessionError::with_message(
            kRenderLandSeaTileOperation, error_code::invalid_binary, std::move(png).error())};
    }
    // The string serves as a plain byte container here. PNG data contains zero bytes, so its
    // length must come from the size and not from a search for a closing zero.
    return std::string(png->begin(), png->end());
}

// One row of the static table. The two names are kept apart because they can differ: the row
// "liveTimingsJson" reports its errors as "liveTimings".
struct StaticMethod {
    std::string_view name;       // the "wasm" binding method
    std::string_view operation;  // the name its errors carry
    StaticHandler handler;       // null: not available yet
};

// The table that both the name list and the call read, so a new row is listed and callable at
// once. All handlers share one signature with two views; those that need a single argument ignore
// the second. Where both are used, the log bytes come first and the JSON request second.
const StaticMethod kStaticMethods[] = {
    {"core_session_host_manifest_json", kBindingManifestOperation,
     [](std::string_view, std::string_view) { return host_session_binding_manifest_json(); }},
    {"sailingClassRegistryJson", kSailingClassRegistryOperation,
     [](std::string_view, std::string_view) { return host_sailing_class_registry_json(); }},
    {"resolveSailingClassesJson", kResolveSailingClassesOperation,
     [](std::string_view request, std::string_view) -> HostResult<std::string> {
         // The size limit is applied before the request is parsed, so an oversized request costs
         // no parsing. The condition is true on failure, and the error is then passed on
         // unchanged.
         if (auto size = check_request_size(kResolveSailingClassesOperation, error_code::invalid_json, request.size());
             !size) {
             return core::Err<HostSessionError>{std::move(size).error()};
         }
         return host_resolve_sailing_classes_json(request);
     }},
    {"cutSw2V4", "cutSw2V4",
     [](std::string_view log, std::string_view request) -> HostResult<std::string> {
         // The result is a new log in binary form, copied into a string below so that it fits the
         // common handler type.
         auto cut = cut_sw2_v4_with_request_json(
             "cutSw2V4", {reinterpret_cast<const uint8_t*>(log.data()), log.size()}, request);
         if (!cut) return core::Err<HostSessionError>{std::move(cut).error()};
         return std::string(cut->begin(), cut->end());
     }},
    {"inspectSavedLogOpen", kInspectSavedLogOpenOperation,
     [](std::string_view bytes, std::string_view) { return inspect_saved_log_open_json(bytes); }},
    {"prepareSavedLogOpen", kPrepareSavedLogOpenOperation,
     [](std::string_view bytes, std::string_view) { return prepare_saved_log_open_packed(bytes); }},
    {"renderLandSeaTilePng", kRenderLandSeaTileOperation,
     [](std::string_view bytes, std::string_view) { return render_land_sea_tile_png(bytes); }},
    {"applicationReadJson", application_read::kApplicationReadOperation,
     [](std::string_view request, std::string_view) -> HostResult<std::string> {
         // The same size limit as for the sailing classes, under this operation's own name, and
         // again ahead of the parsing.
         if (auto size = check_request_size(application_read::kApplicationReadOperation, error_code::invalid_json,
                                            request.size());
             !size) {
             return core::Err<HostSessionError>{std::move(size).error()};
         }
         auto answer = application_read::application_read_json(request);
         if (!answer) {
             // The reader's failure is a bare message here, so the operation name and an error
             // code are added to make it a session error. Failures of reading are thus reported as
             // invalid JSON, like those of the size check.
             return core::Err<HostSessionError>{HostSessionError::with_message(
                 application_read::kApplicationReadOperation, error_code::invalid_json, std::move(answer).error())};
         }
         // Moves the text out of the local result, so a long answer is not copied on its way into
         // the returned one.
         return std::move(*answer);
     }},
    {"preparePolarComparisonJson", kPreparePolarComparisonOperation,
     [](std::string_view request, std::string_view) { return prepare_polar_comparison_json(request); }},
    {"boardCycleAllowanceJson", "boardCycleAllowance", nullptr},
    {"boardCycleJson", "boardCycle", nullptr},
    {"createLiveDirtyAirSessionJson", "createLiveDirtyAirSession", nullptr},
    {"liveTimingsJson", "liveTimings", nullptr},
    {"editLogSource", "editLogSource",
     [](std::string_view bytes, std::string_view request) -> HostResult<std::string> {
         // Both arguments are passed straight through; errors and the packed answer come back as
         // that function made them.
         return log_edit::edit_log_source_packed({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, request);
     }},
};

// Copies text to a malloc block that the caller then owns, with a closing zero beyond the reported
// size. Empty text still gives a block of one byte, so null means only that the allocation failed,
// with size 0.
char* copy_text(std::string_view text, size_t* out_size) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) {
        *out_size = 0;
        return nullptr;
    }
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    *out_size = text.size();
    return out;
}

}  // namespace
}  // namespace tillerwise::host

extern "C" {

// One name per line, each ended by a line break. Rows with a null handler are listed too, so a
// listed name may still answer that it is not available.
char* tw_host_static_methods(size_t* out_size) {
    std::string text;
    for (const auto& m : tillerwise::host::kStaticMethods) text.append(m.name).append("\n");
    return tillerwise::host::copy_text(text, out_size);
}

// Runs one static function by name. Status 0 comes with its answer and status 1 with the error as
// JSON text. The caller borrows the returned bytes and must not free them.
const char* tw_host_static_call(const char* method, size_t method_size, const uint8_t* first, size_t first_size,
                                const uint8_t* second, size_t second_size, size_t* out_size, int32_t* status) {
    using namespace tillerwise::host;
    // One string serves the whole module, so each call, whatever its method, ends the pointer that
    // the call before it returned. A caller that needs two answers must copy the first.
    static std::string held;  // the last answer, read in place by the caller
    // Cleared before the handler runs, so the last answer is not kept alongside the new one while
    // it is built.
    held = std::string();
    const std::string_view name(method, method_size);
    const wasm_runtime::ProgressForwarding progress;
    const StaticMethod* found = nullptr;
    // The loop runs to the end, so the last match would win; the names in the table are all
    // different, so at most one row matches.
    for (const auto& m : kStaticMethods) {
        if (m.name == name) found = &m;
    }
    // Three cases share one result type: an unknown name, a known name with a null handler, and a
    // handler to run. The null test must come before the call, which would otherwise go through a
    // null pointer.
    HostResult<std::string> result =
        found == nullptr ? HostResult<std::string>(tillerwise::core::Err<HostSessionError>{HostSessionError::new_error(
                               name, error_code::session_unavailable, "The host has no static function of this name")})
        : found->handler == nullptr
            ? HostResult<std::string>(tillerwise::core::Err<HostSessionError>{analysis_not_available(found->operation)})
            : found->handler({reinterpret_cast<const char*>(first), first_size},
                             {reinterpret_cast<const char*>(second), second_size});
    *status = result ? 0 : 1;
    // The result is moved into the static string before its address is taken, so the pointer
    // outlives this function.
    held = result ? std::move(*result) : host_session_error_json(result.error());
    *out_size = held.size();
    return held.data();
}

}
