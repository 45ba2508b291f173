#pragma once
// The in-page track window store: the page's worker installs track scene sources ("TWTRS001"
// envelopes) from the native side and cuts track window payloads ("TWTRW002") from them with the
// same operation as the native road.

#include "host_base/host_session_error.hpp"
#include "host_base/session_operation.hpp"
#include "track_geometry_binary/track_geometry_binary.hpp"
#include "windows/track_window/scene_context.hpp"
#include "windows/track_window/window_store.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tillerwise::host {

class TrackSceneStore {
public:
    // Installs the source of one envelope; a source with `geometryReused` keeps the geometry
    // installed before, which must carry its `geometryIdentity`. Nothing changes on failure.
    HostResult<std::string> install_scene_source(std::span<const uint8_t> envelope);
    void cancel_before(uint64_t generation) { store_.cancel_before(generation); }
    // The payload of one request as JSON metadata and packed bytes, or the superseded object
    // as metadata without bytes.
    HostResult<track_geometry_binary::PiecedWindowPayload> prepare_payload(std::string_view request_json);

    const std::optional<std::string>& geometry_identity() const { return geometry_identity_; }
    const std::optional<std::string>& source_identity() const { return source_identity_; }

private:
    core::track::TrackWindowStore store_;
    std::optional<core::track::window::TrackWindowSceneContext> context_;
    std::optional<std::string> geometry_identity_;
    std::optional<std::string> source_identity_;
};

// The store's payload outcome written as the host writes it (shared with the native road).
HostResult<track_geometry_binary::PiecedWindowPayload> write_track_payload_outcome(
    std::string_view operation, core::track::window::TrackWindowPayloadOutcome outcome);

}  // namespace tillerwise::host
