// The track map operations of a resident session: the native payload and the scene source
// that the page's in-page core turns into the same payload.

#include "resident_session.hpp"

#include "calculation_timing/calculation_timing.hpp"
#include "json/record.hpp"
#include "track_scene_identity.hpp"
#include "track_scene_store/track_scene_store.hpp"
#include "windows/track_window/leg_preview.hpp"
#include "windows/track_window/payload_json.hpp"
#include "windows/track_window/scene_context.hpp"
#include "windows/track_window/scene_source.hpp"
#include "windows/track_window/track_prepared_source.hpp"

#include <string>
#include <utility>
#include <variant>

namespace tillerwise::host {

namespace {
constexpr std::string_view kPrepareTrackWindowPayload = "prepareTrackWindowPayload";
constexpr std::string_view kPrepareTrackSceneSource = "prepareTrackWindowSceneSource";
}  // namespace

// Brings the store's source up to date with the session, then cuts the payload from it. The source
// stays installed between calls under its identity, so requests on unchanged data skip the
// rebuild.
HostResult<track_geometry_binary::PiecedWindowPayload> ResidentSession::prepare_track_window_payload(std::string_view request_json) {
    auto request = decode_json_request<core::track::window::TrackWindowRequest>(kPrepareTrackWindowPayload, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    // The result has two layers: a failed outer one is an error, while an empty inner one only
    // means that this request has no leg preview.
    auto preview = core::windows::resolve_leg_track_preview(core_, *request);
    if (!preview) {
        return core::Err<HostSessionError>{HostSessionError::core_rejected(kPrepareTrackWindowPayload, std::move(preview).error())};
    }

    core::calculation_timing::report_operation_progress("preparing-track-source-identity");
    auto identity = core::windows::track_prepared_source_identity(core_);
    if (!identity) {
        return core::Err<HostSessionError>{HostSessionError::core_rejected(kPrepareTrackWindowPayload, std::move(identity).error())};
    }
    // Rebuilds on the first request, after a failed install, and whenever the session's identity
    // differs from the installed one.
    if (!installed_track_source_identity_ || *installed_track_source_identity_ != *identity) {
        // The store keeps the session's buffers it reads in place alive, whatever the session
        // does with its columns afterwards.
        auto built = core::windows::build_track_prepared_source(core_, core::windows::TrackSourceColumns::in_place);
        if (!built) {
            return core::Err<HostSessionError>{HostSessionError::core_rejected(kPrepareTrackWindowPayload, std::move(built).error())};
        }
        core::calculation_timing::report_operation_progress("installing-track-source");
        // Taken from the built source, not from the identity computed above. The next call
        // compares the two kinds, so they must be formed alike or every request would rebuild.
        std::string built_identity = built->geometry_identity;
        if (core::Status<std::string> installed = track_window_store_.replace_sources(std::move(built->request)); !installed) {
            // After a failed replacement the old identity no longer vouches for what the store
            // holds. Forgetting it makes the next request build and install again.
            installed_track_source_identity_.reset();
            return core::Err<HostSessionError>{HostSessionError::with_message(
                kPrepareTrackWindowPayload, error_code::session_unavailable, std::move(installed).error())};
        }
        installed_track_source_identity_ = std::move(built_identity);
    }

    // The payload follows at once, so a log's colour series is built only where the store's colour
    // ranks need it.
    auto context = core::windows::build_track_window_scene_context(core_, *request, core::windows::TrackSceneColors::later);
    if (!context) {
        return core::Err<HostSessionError>{HostSessionError::core_rejected(kPrepareTrackWindowPayload, std::move(context).error())};
    }
    // This context was built for this request alone, so it can be moved into the store's call.
    core::track::window::TrackWindowPayloadOutcome outcome = track_window_store_.prepare_window_payload(*request, std::move(*context));
    // Only a finished payload can carry the preview; a refusal or a superseded outcome has no
    // place for it. It must be set before the outcome is written below, because that step turns
    // the payload into JSON.
    if (auto* result = std::get_if<core::track::window::TrackWindowPayloadResult>(&outcome.value); result && *preview) {
        result->payload.legPreview = core::json::encode_value(**preview);
    }
    return write_track_payload_outcome(kPrepareTrackWindowPayload, std::move(outcome));
}

// Packs geometry and context for a TrackSceneStore to install instead of cutting a payload. It
// neither reads nor changes track_window_store_ or its installed identity, so the two operations
// can be called in any order.
HostResult<PreparedWindowPayload> ResidentSession::prepare_track_window_scene_source(std::string_view request_json) {
    namespace tw = core::track::window;
    auto request = decode_json_request<tw::TrackWindowRequest>(kPrepareTrackSceneSource, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto identity = core::windows::track_prepared_source_identity(core_);
    if (!identity) {
        return core::Err<HostSessionError>{HostSessionError::core_rejected(kPrepareTrackSceneSource, std::move(identity).error())};
    }
    // The request text is parsed a second time, as a plain value, so that knownGeometryIdentity
    // can be looked up by name.
    auto value = parse_json_request_value(kPrepareTrackSceneSource, request_json);
    if (!value) return core::Err<HostSessionError>{std::move(value).error()};
    const core::json::Value* known = value->find("knownGeometryIdentity");
    // A missing, non-text or outdated identity is no error; it only means that the full geometry
    // is sent. A caller that knows "g1" while the session is at "g2" gets the geometry of "g2".
    const bool reused = known != nullptr && known->is_string() && known->as_string() == *identity;
    core::track::TrackPreparedSourceRequest geometry;
    if (reused) {
        // An empty geometry takes the place of the one the caller already has. The reused flag
        // passed below tells the receiver to keep its own.
        geometry = core::track::TrackPreparedSourceRequest::make(0, 0, {}, {});
    } else {
        auto built = core::windows::build_track_prepared_source(core_);
        if (!built) {
            return core::Err<HostSessionError>{HostSessionError::core_rejected(kPrepareTrackSceneSource, std::move(built).error())};
        }
        geometry = std::move(built->request);
    }
    auto context = core::windows::build_track_window_scene_context(core_, *request);
    if (!context) {
        return core::Err<HostSessionError>{HostSessionError::core_rejected(kPrepareTrackSceneSource, std::move(context).error())};
    }
    // Kept in a local because parts only holds a view of it, which must stay valid until the
    // identity text is made.
    const std::string overlays = write_json_result(request->workspaceOverlays);
    // The text members are views into identity, request and overlays; none of these may be moved
    // from or changed before track_scene_identity has run.
    TrackSceneIdentityParts parts;
    parts.prepared_source_identity = *identity;
    parts.session_revision = context->sessionRevision;
    parts.selection_revision = context->selectionRevision;
    parts.value_metric_key = request->valueMetricKey;
    parts.show_values_along_track = request->settings.showValuesAlongTrack;
    parts.values_along_track_metric_key = request->settings.valuesAlongTrackMetricKey;
    parts.values_along_track_density_percent = request->settings.valuesAlongTrackDensityPercent;
    parts.color_metric_key = request->colorMetricKey;
    parts.speed_unit = request->speedUnit;
    parts.bearing_reference = request->bearingReference;
    parts.wind_angle_deg = request->windAngleDeg;
    parts.workspace_overlays_json = overlays;
    // The revisions were copied into parts beforehand, so moving the context here cannot disturb
    // the identity text, whichever argument is evaluated first.
    tw::TrackWindowSceneSource source = tw::TrackWindowSceneSource::qualify_geometry(
        tw::TrackWindowSceneSource::pack(track_scene_identity(parts), std::move(geometry), std::move(*context)), *identity,
        reused);
    PreparedWindowPayload prepared;
    // Written while the source is still whole; the next line moves its packed bytes out.
    prepared.metadata_json = write_json_result(source);
    prepared.packed_bytes = std::move(source.packed);
    return prepared;
}

}  // namespace tillerwise::host
