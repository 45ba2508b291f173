#pragma once
// The holder of the one resident session and the only door to it. A load fills the empty slot
// from a snapshot, a release empties it; every other method answers "session_not_loaded" while
// the slot is empty and otherwise forwards to the resident session's method of the same name.
// Every method runs under the host's monotonic clock. The slot has no lock: its caller gives
// each call exclusive access.

#include "resident_session.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::host {

class ResidentSessionSlot {
public:
    bool loaded() const { return session_.has_value(); }
    // The resident session, or null.
    const ResidentSession* session() const { return session_ ? &*session_ : nullptr; }

    // Lifecycle result JSON ("loaded", with the new session's info).
    HostResult<std::string> load_snapshot_json(std::string_view snapshot_json);
    // Lifecycle result JSON ("released", info null); the session is freed before the answer.
    HostResult<std::string> release();
    HostResult<std::string> session_info_json();
    HostResult<std::optional<uint64_t>> log_handle_for_id(std::string_view log_id);

    HostResult<std::string> read_metrics_json(std::string_view request_json);
    HostResult<std::string> read_value_registry_json(std::string_view request_json);
    HostResult<PackedBytes> read_session_projection_packed();
    HostResult<PackedBytes> read_incremental_projection_packed(std::span<const uint8_t> request);
    HostResult<PackedBytes> read_projection_sources_packed(std::span<const uint8_t> request);
    HostResult<std::string> analyze_log_integrity_json(std::string_view request_json);
    // Operation "attachSw2V4Packed" while empty; the bytes are consumed either way.
    HostResult<PackedBytes> attach_sw2_v4_bytes_packed(std::vector<uint8_t> file_bytes,
                                                       std::optional<std::string> log_id,
                                                       uint64_t decoded_cache_budget_bytes,
                                                       std::optional<std::vector<std::string>> keep_keys);
    HostResult<PackedBytes> attach_sw2_v4_buffer_packed(std::shared_ptr<core::sw2_v4::AlignedBuffer> file_buffer,
                                                        std::optional<std::string> log_id,
                                                        uint64_t decoded_cache_budget_bytes,
                                                        std::optional<std::vector<std::string>> keep_keys);

#define TW_DECLARE_JSON(method, name) HostResult<std::string> method(std::string_view request_json);
    TW_HOST_MUTATION_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_LINES_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_SELECTION_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_LEGS_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_COURSE_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_WIND_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_ANALYSIS_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_RACE_CUT_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_TUNING_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_PENDING_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_CHART_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_TABLE_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_RACE_WINDOW_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_EXPORT_DOCUMENT_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_BOAT_WINDOW_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_VIDEO_WINDOW_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_MANEUVERS_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_SUMMARY_WINDOW_JSON_OPERATIONS(TW_DECLARE_JSON)
#undef TW_DECLARE_JSON
#define TW_DECLARE_REDUCER(method, name) \
    HostResult<std::string> method(std::string_view state_json, std::string_view action_json);
    TW_HOST_PENDING_REDUCER_OPERATIONS(TW_DECLARE_REDUCER)
    TW_HOST_MANEUVERS_REDUCER_OPERATIONS(TW_DECLARE_REDUCER)
    TW_HOST_CHART_REDUCER_OPERATIONS(TW_DECLARE_REDUCER)
#undef TW_DECLARE_REDUCER
#define TW_DECLARE_PACKED(method, name) HostResult<PackedBytes> method(std::span<const uint8_t> request);
    TW_HOST_PENDING_PACKED_OPERATIONS(TW_DECLARE_PACKED)
    TW_HOST_MANEUVERS_PACKED_OPERATIONS(TW_DECLARE_PACKED)
#undef TW_DECLARE_PACKED
    HostResult<PackedBytes> apply_atomic_mutation_batch_packed(std::span<const uint8_t> envelope);
    HostResult<PackedBytes> compute_crosslog_detached_packed(std::span<const uint8_t> envelope);

    // The prepared payload; the caller frames it with the window's encoder.
#define TW_DECLARE_WINDOW(method, name, kind) \
    HostResult<PreparedWindowPayload> method(std::string_view request_json);
    TW_HOST_PENDING_WINDOW_PAYLOAD_OPERATIONS(TW_DECLARE_WINDOW)
    TW_HOST_CHART_WINDOW_PAYLOAD_OPERATIONS(TW_DECLARE_WINDOW)
    TW_HOST_START_WINDOW_PAYLOAD_OPERATIONS(TW_DECLARE_WINDOW)
    TW_HOST_MANEUVER_WINDOW_PAYLOAD_OPERATIONS(TW_DECLARE_WINDOW)
#undef TW_DECLARE_WINDOW

    // The two track operations frame their payloads themselves ("TWTRW002", "TWTRS001", alignment 8).
    HostResult<PackedBytes> prepare_track_window_payload_packed(std::string_view request_json);
    // The same envelope as pieces, parts of it read where the session's track store keeps them
    // (and kept alive by the pieces).
    HostResult<core::PiecedBytes> prepare_track_window_payload_pieced(std::string_view request_json);
    HostResult<PackedBytes> prepare_track_window_scene_source_packed(std::string_view request_json);

private:
    // The slot check and the clock around one forwarded call.
    template <typename F>
    auto forward(std::string_view operation, F&& call) -> decltype(call(std::declval<ResidentSession&>()));

    std::optional<ResidentSession> session_;
};

}  // namespace tillerwise::host
