/*
 * Carries out the host state's operations. Session requests go through with_session, which passes
 * the resident slot to a lambda; window payloads are also encoded to bytes inside it. Cache
 * entries are read through one process-wide reader that has to be installed first, and they are
 * read before the session is entered. The host application is kept apart from the session behind
 * its own lock: load replaces it, and the other operations receive a pointer to it that is null
 * until one has been loaded.
 */
#include "core_session/core_session_host_state.hpp"

#include "host_application/host_application_operations.hpp"
#include "race_cut_slice/race_cut_slice.hpp"

#include "track_geometry_binary/track_geometry_binary.hpp"

#include <mutex>
#include <utility>

namespace tillerwise::shell {

namespace {

namespace tgb = host::track_geometry_binary;
using Slot = host::ResidentSessionSlot;

// Carries the error of one result type over to a function that returns another, for example from a
// window payload to PackedBytes. Call it only on a result known to have failed, since it takes the
// error without checking.
template <typename T>
core::Err<HostSessionError> fail(HostResult<T>&& result) {
    return core::Err<HostSessionError>{std::move(result).error()};
}

// Builds the error for something that is not ready yet or cannot be locked. The code is the same
// in each case, so only the detail text tells the causes apart.
HostSessionError unavailable(std::string_view operation, std::string_view detail) {
    return HostSessionError::new_error(operation, host::error_code::session_unavailable, detail);
}

// A function-local static is built on first use, so the lock exists even if a reader is installed
// while other files' globals are still being initialized.
std::mutex& reader_mutex() {
    static std::mutex m;
    return m;
}
// Returns a reference to shared data without locking: hold reader_mutex for as long as the
// reference is used. Until set_cache_entry_bytes_reader has run, the reader is empty.
CacheEntryBytesReader& cache_reader() {
    static CacheEntryBytesReader reader;
    return reader;
}

// The bytes of a log cache entry through the installed reader; a missing reader or entry
// answers "session_unavailable".
HostResult<std::vector<uint8_t>> read_cache_entry(platform::App& app, std::string_view operation,
                                                  std::string_view entry_name) {
    CacheEntryBytesReader reader;
    {
        // Only the copy is made under the lock. The read itself runs after the block ends, so a
        // slow read holds up neither other reads nor the installing of a new reader.
        std::lock_guard<std::mutex> lock(reader_mutex());
        reader = cache_reader();
    }
    if (!reader) return core::Err<HostSessionError>{unavailable(operation, "The SW2 log cache is not available yet")};
    auto bytes = reader(app, entry_name);
    if (!bytes) {
        // The reader reports failure as a text, which becomes the message of the error under the
        // operation of the caller.
        return core::Err<HostSessionError>{HostSessionError::with_message(
            operation, host::error_code::session_unavailable, std::move(bytes).error())};
    }
    return std::move(*bytes);
}

}  // namespace

// Replaces any earlier reader. A read that has already taken its copy finishes with the old one;
// later reads use the new one. Installing an empty reader makes reads answer as unavailable again.
void set_cache_entry_bytes_reader(CacheEntryBytesReader reader) {
    std::lock_guard<std::mutex> lock(reader_mutex());
    cache_reader() = std::move(reader);
}

// JSON-text operations: the slot's text, unchanged.
#define TW_TEXT_METHOD(method, slot_method, operation)                                             \
    HostResult<std::string> CoreSessionHostState::method(std::string_view request_json) {          \
        return with_session(operation, [&](Slot& slot) { return slot.slot_method(request_json); }); \
    }
// The arguments are the method here, the slot method it forwards to and the operation name:
// course_editor(text) runs slot.course_editor_json(text) inside with_session("courseEditor"). The
// operation is repeated in kAsyncCommands for the join failure, so a rename has to be made in both
// places.
TW_TEXT_METHOD(course_editor, course_editor_json, "courseEditor")
TW_TEXT_METHOD(detect_tuning_runs, detect_tuning_runs_json, "detectTuningRuns")
TW_TEXT_METHOD(preview_tuning_run, preview_tuning_run_json, "previewTuningRun")
TW_TEXT_METHOD(prepare_compass_window, prepare_compass_window_json, "prepareCompassWindow")
TW_TEXT_METHOD(build_boat_window_payload, build_boat_window_payload_json, "buildBoatWindowPayload")
TW_TEXT_METHOD(build_race_window_payload, build_race_window_payload_json, "buildRaceWindowPayload")
TW_TEXT_METHOD(build_boxplot_window_payload, build_boxplot_window_payload_json, "buildBoxplotWindowPayload")
TW_TEXT_METHOD(build_segments_window_payload, build_segments_window_payload_json, "buildSegmentsWindowPayload")
TW_TEXT_METHOD(build_distribution_window_payload, build_distribution_window_payload_json,
               "buildDistributionWindowPayload")
#undef TW_TEXT_METHOD

// Window envelopes: the slot's payload framed while the lock is still held.
#define TW_WINDOW_METHOD(method, encoder, operation)                                        \
    HostResult<PackedBytes> CoreSessionHostState::method(std::string_view request_json) {   \
        return with_session(operation, [&](Slot& slot) -> HostResult<PackedBytes> {         \
            auto prepared = slot.method(request_json);                                      \
            if (!prepared) return fail(std::move(prepared));                                \
            return tgb::encoder(std::move(*prepared));                                      \
        });                                                                                 \
    }
TW_WINDOW_METHOD(prepare_xy_window_payload, encode_xy_window_binary, "prepareXyWindowPayload")
TW_WINDOW_METHOD(prepare_graph_window_payload, encode_graph_window_binary, "prepareGraphWindowPayload")
TW_WINDOW_METHOD(prepare_polar_window_payload, encode_polar_window_binary, "preparePolarWindowPayload")
TW_WINDOW_METHOD(prepare_start_window_payload, encode_start_window_binary, "prepareStartWindowPayload")
TW_WINDOW_METHOD(prepare_maneuver_graph_window_payload, encode_maneuver_graph_window_binary,
                 "prepareManeuverGraphWindowPayload")
TW_WINDOW_METHOD(prepare_maneuver_track_window_payload, encode_maneuver_track_window_binary,
                 "prepareManeuverTrackWindowPayload")
#undef TW_WINDOW_METHOD

HostResult<PackedBytes> CoreSessionHostState::prepare_track_window_payload_packed(std::string_view request_json) {
    // The slot returns finished bytes here, so no encoder follows. The operation name ends in
    // Packed, while the row for this command in kAsyncCommands says prepareTrackWindowPayload: an
    // error from the session and a failed join thus name it differently.
    return with_session("prepareTrackWindowPayloadPacked",
                        [&](Slot& slot) { return slot.prepare_track_window_payload_packed(request_json); });
}

HostResult<PackedBytes> CoreSessionHostState::prepare_track_window_scene_source_packed(std::string_view request_json) {
    return with_session("prepareTrackWindowSceneSourcePacked",
                        [&](Slot& slot) { return slot.prepare_track_window_scene_source_packed(request_json); });
}

HostResult<PackedBytes> CoreSessionHostState::read_projection_sources_packed(std::vector<uint8_t> request) {
    // The request is owned by this function, so it outlives the lambda that refers to it.
    return with_session("readProjectionSourcesPacked",
                        [&](Slot& slot) { return slot.read_projection_sources_packed(request); });
}

HostResult<PackedBytes> CoreSessionHostState::attach_sw2_v4_cache_entry_packed(
    platform::App& app, std::string entry_name, std::optional<std::string> log_id,
    std::optional<uint64_t> decoded_cache_budget_bytes, std::optional<std::vector<std::string>> keep_keys) {
    constexpr std::string_view operation = "attachSw2V4Packed";
    // Read before with_session, so the session is not held during the read, and a missing entry
    // fails without touching the slot.
    auto bytes = read_cache_entry(app, operation, entry_name);
    if (!bytes) return core::Err<HostSessionError>{std::move(bytes).error()};
    // Settles the optional budget into one number before the session is entered; the slot is never
    // given an absent budget.
    const uint64_t budget = host::decoded_cache_budget_bytes(decoded_cache_budget_bytes);
    return with_session(operation, [&](Slot& slot) {
        // The bytes, log id and keep keys are moved out of the enclosing function, so the lambda
        // can run only once: a second run would pass on emptied values.
        return slot.attach_sw2_v4_bytes_packed(std::move(*bytes), std::move(log_id), budget, std::move(keep_keys));
    });
}

HostResult<PackedBytes> CoreSessionHostState::cut_sw2_v4_cache_entry_packed(platform::App& app,
                                                                           std::string_view entry_name,
                                                                           std::string_view request_json) {
    constexpr std::string_view operation = "cutSw2V4CacheEntryPacked";
    // The request is checked first, so a bad one is refused without reading the cache entry. Only
    // the error of the check is used; the request text itself goes on to the cut below.
    if (auto checked = host::check_race_cut_slice_request_json(operation, request_json); !checked) {
        return core::Err<HostSessionError>{std::move(checked).error()};
    }
    auto bytes = read_cache_entry(app, operation, entry_name);
    if (!bytes) return core::Err<HostSessionError>{std::move(bytes).error()};
    // Works on the bytes just read and never enters the session, so a cut neither needs nor
    // changes what the slot holds.
    return host::cut_sw2_v4_with_request_json(operation, *bytes, request_json);
}

HostResult<std::string> CoreSessionHostState::host_application_load(std::string_view registry_json,
                                                                   std::optional<std::string_view> snapshot_json) {
    // Built before the lock is taken; the lock is held only for the swap.
    auto built = host::host_application::load_host_application(registry_json, snapshot_json);
    // Returning here leaves the application that is already loaded in place: a failed load
    // replaces nothing.
    if (!built) return core::Err<HostSessionError>{std::move(built).error()};
    // If the lock cannot be had, the newly built application is dropped and the current one stays.
    auto lock = host_application->lock();
    if (!lock) {
        return core::Err<HostSessionError>{
            unavailable(host::host_application::kLoadHostApplicationOperation, kHostApplicationLockPoisoned)};
    }
    **lock = std::move(built->application);
    // This is the snapshot made with the application during the build, so it describes what was
    // just loaded and not what a later dispatch may have changed.
    return std::move(built->snapshot_json);
}

// Shared path of the operations that use the loaded application. The guard is a local, so the lock
// is held for the whole call; the pointer given to `call` must not be kept after it returns.
template <typename F>
HostResult<std::string> CoreSessionHostState::with_host_application(std::string_view operation, F&& call) {
    auto lock = host_application->lock();
    if (!lock) return core::Err<HostSessionError>{unavailable(operation, kHostApplicationLockPoisoned)};
    // The stars peel off the lock result, then the guard, then the holder of the application. An
    // empty holder gives a null pointer, so each callback must accept null as "nothing loaded".
    return call(**lock ? &***lock : nullptr);
}

HostResult<std::string> CoreSessionHostState::host_application_dispatch(std::string_view command_json) {
    return with_host_application(host::host_application::kDispatchHostApplicationOperation,
                                 [&](HostApplicationCell* app) {
                                     // The null case is passed on as it is, so the answer to a
                                     // command sent before any load is decided in
                                     // dispatch_host_application.
                                     return host::host_application::dispatch_host_application(app, command_json);
                                 });
}

HostResult<std::string> CoreSessionHostState::host_application_snapshot() {
    return with_host_application(host::host_application::kHostApplicationSnapshotOperation,
                                 [](HostApplicationCell* app) { return host::host_application::host_application_snapshot(app); });
}

HostResult<std::string> CoreSessionHostState::host_application_runtime_state() {
    return with_host_application(host::host_application::kHostApplicationRuntimeStateOperation,
                                 [](HostApplicationCell* app) {
                                     return host::host_application::host_application_runtime_state(app);
                                 });
}

}  // namespace tillerwise::shell
