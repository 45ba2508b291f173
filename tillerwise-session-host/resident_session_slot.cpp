/*
 * Holds at most one resident session and passes operations on to it. Loading fills the slot and
 * release empties it; the operations in between go through forward, which refuses them while the
 * slot is empty. Most methods are generated from the operation lists of resident_session.hpp, so
 * the slot and the session stay in step. The track window methods also frame the session's payload
 * into its envelope before answering.
 */
#include "resident_session_slot.hpp"

#include <utility>

namespace tillerwise::host {

namespace {
constexpr std::string_view kResidentSessionSlotLoadSnapshot = "loadSnapshot";
constexpr std::string_view kRelease = "release";

// The loaded flag follows from whether info is present: "loaded" comes with the session info and
// gives true, "released" comes with nullopt and gives false.
std::string lifecycle_json(std::string_view action, std::optional<CoreSessionInfo> info) {
    CoreSessionLifecycleResult result;
    result.action = std::string(action);
    result.loaded = info.has_value();
    result.session_info = std::move(info);
    return write_json_result(result);
}
}  // namespace

// The one gate to the session. The return type is that of the callable, so the callable must
// return a HostResult for the error branch to convert to it. The operation name is used only for
// the missing-session error; errors from the session pass through unchanged.
template <typename F>
auto ResidentSessionSlot::forward(std::string_view operation, F&& call)
    -> decltype(call(std::declval<ResidentSession&>())) {
    // Declared before the check so that it lives through the whole call, the refusal included.
    HostOperationClock clock;
    if (!session_) return core::Err<HostSessionError>{HostSessionError::session_not_loaded(operation)};
    return call(*session_);
}

HostResult<std::string> ResidentSessionSlot::load_snapshot_json(std::string_view snapshot_json) {
    HostOperationClock clock;
    // A second load never replaces the resident session; the caller has to release first. The
    // check comes before the snapshot text is looked at.
    if (session_) return core::Err<HostSessionError>{HostSessionError::session_already_loaded(kResidentSessionSlotLoadSnapshot)};
    auto session = ResidentSession::from_snapshot_json(snapshot_json);
    // A failed restore leaves the slot empty, so another load can follow.
    if (!session) return core::Err<HostSessionError>{std::move(session).error()};
    // Read before the move below, which leaves the local session in a moved-from state.
    CoreSessionInfo info = session->session_info();
    session_.emplace(std::move(*session));
    return lifecycle_json("loaded", std::move(info));
}

HostResult<std::string> ResidentSessionSlot::release() {
    HostOperationClock clock;
    std::optional<ResidentSession> taken = std::move(session_);
    // Moving from an optional leaves it engaged with a moved-from value. Without this reset the
    // slot would still count as loaded and forward would call into an emptied session.
    session_.reset();
    // A release of an empty slot, such as a second release in a row, is an error and not a silent
    // success.
    if (!taken) return core::Err<HostSessionError>{HostSessionError::session_not_loaded(kRelease)};
    // The session is destroyed here, before the answer is written and while the clock still lives.
    taken.reset();
    return lifecycle_json("released", std::nullopt);
}

HostResult<std::string> ResidentSessionSlot::session_info_json() {
    // The session returns a plain string here, so the lambda names HostResult itself; forward
    // takes its own return type from it.
    return forward("sessionInfo", [](ResidentSession& s) -> HostResult<std::string> { return s.session_info_json(); });
}

HostResult<std::optional<uint64_t>> ResidentSessionSlot::log_handle_for_id(std::string_view log_id) {
    // Two kinds of absence stay apart: an error means no session is loaded, while a successful
    // result holding an empty optional means the id is unknown.
    return forward("logHandleForId", [&](ResidentSession& s) -> HostResult<std::optional<uint64_t>> {
        return s.log_handle_for_id(log_id);
    });
}

HostResult<std::string> ResidentSessionSlot::read_metrics_json(std::string_view request_json) {
    return forward("readMetrics", [&](ResidentSession& s) { return s.read_metrics_json(request_json); });
}

HostResult<std::string> ResidentSessionSlot::read_value_registry_json(std::string_view request_json) {
    return forward("readValueRegistry", [&](ResidentSession& s) { return s.read_value_registry_json(request_json); });
}

HostResult<PackedBytes> ResidentSessionSlot::read_session_projection_packed() {
    return forward("readSessionProjectionPacked", [](ResidentSession& s) { return s.read_session_projection_packed(); });
}

HostResult<PackedBytes> ResidentSessionSlot::read_incremental_projection_packed(std::span<const uint8_t> request) {
    return forward("readIncrementalProjectionPacked",
                   [&](ResidentSession& s) { return s.read_incremental_projection_packed(request); });
}

HostResult<PackedBytes> ResidentSessionSlot::read_projection_sources_packed(std::span<const uint8_t> request) {
    return forward("readProjectionSourcesPacked",
                   [&](ResidentSession& s) { return s.read_projection_sources_packed(request); });
}

HostResult<std::string> ResidentSessionSlot::analyze_log_integrity_json(std::string_view request_json) {
    return forward("analyzeLogIntegrity",
                   [&](ResidentSession& s) { return s.analyze_log_integrity_json(request_json); });
}

HostResult<PackedBytes> ResidentSessionSlot::attach_sw2_v4_bytes_packed(
    std::vector<uint8_t> file_bytes, std::optional<std::string> log_id, uint64_t decoded_cache_budget_bytes,
    std::optional<std::vector<std::string>> keep_keys) {
    // The local owns the bytes for the whole call. The lambda moves them on only if it runs, so
    // with no session loaded they are freed on return.
    std::vector<uint8_t> owned = std::move(file_bytes);
    return forward("attachSw2V4Packed", [&](ResidentSession& s) {
        return s.attach_sw2_v4_bytes_packed(std::move(owned), std::move(log_id), decoded_cache_budget_bytes,
                                            std::move(keep_keys));
    });
}

HostResult<PackedBytes> ResidentSessionSlot::attach_sw2_v4_buffer_packed(
    std::shared_ptr<core::sw2_v4::AlignedBuffer> file_buffer, std::optional<std::string> log_id,
    uint64_t decoded_cache_budget_bytes, std::optional<std::vector<std::string>> keep_keys) {
    // Takes the caller's handed-over reference in the same way; if the slot is empty, that
    // reference is dropped on return.
    std::shared_ptr<core::sw2_v4::AlignedBuffer> owned = std::move(file_buffer);
    return forward("attachSw2V4Packed", [&](ResidentSession& s) {
        return s.attach_sw2_v4_buffer_packed(std::move(owned), std::move(log_id), decoded_cache_budget_bytes,
                                             std::move(keep_keys));
    });
}

// Defines one forwarding method per list entry. For example, X(calculate_legs_json,
// "calculateLegs") becomes ResidentSessionSlot::calculate_legs_json, which calls the session
// method of the same name and reports a missing session under "calculateLegs". A new entry
// therefore also needs a matching declaration in the slot class.
#define TW_FORWARD_JSON(method, name)                                                     \
    HostResult<std::string> ResidentSessionSlot::method(std::string_view request_json) { \
        return forward(name, [&](ResidentSession& s) { return s.method(request_json); }); \
    }
// These are the same lists from which ResidentSession declares its methods. An empty list expands
// to nothing and can stay in place.
TW_HOST_MUTATION_JSON_OPERATIONS(TW_FORWARD_JSON)
TW_HOST_LINES_JSON_OPERATIONS(TW_FORWARD_JSON)
TW_HOST_SELECTION_JSON_OPERATIONS(TW_FORWARD_JSON)
TW_HOST_LEGS_JSON_OPERATIONS(TW_FORWARD_JSON)
TW_HOST_COURSE_JSON_OPERATIONS(TW_FORWARD_JSON)
TW_HOST_WIND_JSON_OPERATIONS(TW_FORWARD_JSON)
TW_HOST_ANALYSIS_JSON_OPERATIONS(TW_FORWARD_JSON)
TW_HOST_RACE_CUT_JSON_OPERATIONS(TW_FORWARD_JSON)
TW_HOST_TUNING_JSON_OPERATIONS(TW_FORWARD_JSON)
TW_HOST_PENDING_JSON_OPERATIONS(TW_FORWARD_JSON)
TW_HOST_CHART_JSON_OPERATIONS(TW_FORWARD_JSON)
TW_HOST_TABLE_JSON_OPERATIONS(TW_FORWARD_JSON)
TW_HOST_RACE_WINDOW_JSON_OPERATIONS(TW_FORWARD_JSON)
TW_HOST_EXPORT_DOCUMENT_JSON_OPERATIONS(TW_FORWARD_JSON)
TW_HOST_BOAT_WINDOW_JSON_OPERATIONS(TW_FORWARD_JSON)
TW_HOST_VIDEO_WINDOW_JSON_OPERATIONS(TW_FORWARD_JSON)
TW_HOST_MANEUVERS_JSON_OPERATIONS(TW_FORWARD_JSON)
TW_HOST_SUMMARY_WINDOW_JSON_OPERATIONS(TW_FORWARD_JSON)
#undef TW_FORWARD_JSON

#define TW_FORWARD_REDUCER(method, name)                                                             \
    HostResult<std::string> ResidentSessionSlot::method(std::string_view state_json,                \
                                                        std::string_view action_json) {              \
        return forward(name, [&](ResidentSession& s) { return s.method(state_json, action_json); }); \
    }
TW_HOST_PENDING_REDUCER_OPERATIONS(TW_FORWARD_REDUCER)
TW_HOST_MANEUVERS_REDUCER_OPERATIONS(TW_FORWARD_REDUCER)
TW_HOST_CHART_REDUCER_OPERATIONS(TW_FORWARD_REDUCER)
#undef TW_FORWARD_REDUCER

#define TW_FORWARD_PACKED(method, name)                                                       \
    HostResult<PackedBytes> ResidentSessionSlot::method(std::span<const uint8_t> request) { \
        return forward(name, [&](ResidentSession& s) { return s.method(request); });         \
    }
TW_HOST_PENDING_PACKED_OPERATIONS(TW_FORWARD_PACKED)
TW_HOST_MANEUVERS_PACKED_OPERATIONS(TW_FORWARD_PACKED)
#undef TW_FORWARD_PACKED

HostResult<PackedBytes> ResidentSessionSlot::apply_atomic_mutation_batch_packed(std::span<const uint8_t> envelope) {
    return forward("applyAtomicMutationBatchPacked",
                   [&](ResidentSession& s) { return s.apply_atomic_mutation_batch_packed(envelope); });
}

// The envelope is a borrowed view, used within the call, so the caller must keep its bytes alive
// until this returns.
HostResult<PackedBytes> ResidentSessionSlot::compute_crosslog_detached_packed(std::span<const uint8_t> envelope) {
    return forward("computeCrosslogDetachedPacked",
                   [&](ResidentSession& s) { return s.compute_crosslog_detached_packed(envelope); });
}

// The kind is accepted only to fit the shape of the lists. These methods return the payload
// unframed, unlike the track window methods further down.
#define TW_FORWARD_WINDOW(method, name, kind)                                                       \
    HostResult<PreparedWindowPayload> ResidentSessionSlot::method(std::string_view request_json) { \
        return forward(name, [&](ResidentSession& s) { return s.method(request_json); });            \
    }
TW_HOST_PENDING_WINDOW_PAYLOAD_OPERATIONS(TW_FORWARD_WINDOW)
TW_HOST_CHART_WINDOW_PAYLOAD_OPERATIONS(TW_FORWARD_WINDOW)
TW_HOST_START_WINDOW_PAYLOAD_OPERATIONS(TW_FORWARD_WINDOW)
TW_HOST_MANEUVER_WINDOW_PAYLOAD_OPERATIONS(TW_FORWARD_WINDOW)
#undef TW_FORWARD_WINDOW

namespace {
// Passes a failure on untouched and encodes only a prepared payload, which is moved into the
// envelope.
HostResult<PackedBytes> framed(const track_geometry_binary::WindowEnvelopeKind& kind,
                               HostResult<PreparedWindowPayload>&& prepared) {
    if (!prepared) return core::Err<HostSessionError>{std::move(prepared).error()};
    return track_geometry_binary::encode_window_envelope(kind, std::move(*prepared));
}
}  // namespace

// Prepares and frames inside one forward call, so both steps run under the same session check and
// clock. The answer stays in pieces rather than one contiguous buffer.
HostResult<core::PiecedBytes> ResidentSessionSlot::prepare_track_window_payload_pieced(std::string_view request_json) {
    return forward("prepareTrackWindowPayloadPacked", [&](ResidentSession& s) -> HostResult<core::PiecedBytes> {
        auto prepared = s.prepare_track_window_payload(request_json);
        if (!prepared) return core::Err<HostSessionError>{std::move(prepared).error()};
        return track_geometry_binary::encode_pieced_window_envelope(track_geometry_binary::kTrackWindowPayloadEnvelope,
                                                                    std::move(*prepared));
    });
}

// Builds on the pieced form and gathers it into one buffer. It needs no forward of its own, since
// the call below already checks the session and reports its absence under this packed operation's
// name.
HostResult<PackedBytes> ResidentSessionSlot::prepare_track_window_payload_packed(std::string_view request_json) {
    auto pieced = prepare_track_window_payload_pieced(request_json);
    if (!pieced) return core::Err<HostSessionError>{std::move(pieced).error()};
    return pieced->take_gathered();
}

// The scene source is framed as a whole by framed, with no pieced form in between.
HostResult<PackedBytes> ResidentSessionSlot::prepare_track_window_scene_source_packed(std::string_view request_json) {
    return forward("prepareTrackWindowSceneSourcePacked", [&](ResidentSession& s) {
        return framed(track_geometry_binary::kTrackSceneSourceEnvelope,
                      s.prepare_track_window_scene_source(request_json));
    });
}

}  // namespace tillerwise::host
