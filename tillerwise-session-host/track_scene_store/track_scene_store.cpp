/*
 * Takes in scene sources as binary envelopes, checks them, and cuts payloads from the one
 * installed last. Installing checks the header, the metadata and the context before it touches the
 * store, then records geometry, context and identity. Preparing a payload needs that context and
 * hands it to the store with the decoded request. The outcome writer turns a refusal, a superseded
 * request or a finished payload into one result shape.
 */
#include "track_scene_store/track_scene_store.hpp"

#include "base/le_bytes.hpp"
#include "json/record.hpp"
#include "windows/track_window/payload_json.hpp"
#include "windows/track_window/scene_source.hpp"

#include <string>
#include <utility>
#include <variant>

namespace tillerwise::host {

namespace {
constexpr std::string_view kInstallTrackSceneSource = "installTrackSceneSource";
constexpr std::string_view kPrepareTrackScenePayload = "prepareTrackScenePayload";

HostSessionError scene_store_invalid(std::string_view operation, std::string message) {
    return HostSessionError::with_message(operation, error_code::invalid_binary, std::move(message));
}
}  // namespace

// A refusal becomes an error, but a superseded request is a success without bytes, so callers must
// look at the metadata to tell it from a payload.
HostResult<track_geometry_binary::PiecedWindowPayload> write_track_payload_outcome(
    std::string_view operation, core::track::window::TrackWindowPayloadOutcome outcome) {
    namespace tw = core::track::window;
    if (auto* refused = std::get_if<core::diagnostics::SessionDiagnostics>(&outcome.value)) {
        return core::Err<HostSessionError>{HostSessionError::core_rejected(operation, std::move(*refused))};
    }
    track_geometry_binary::PiecedWindowPayload prepared;
    // Generation 3 with cancelBefore 5 gives
    // {"status":"superseded","generation":3,"cancelBefore":5}. Only numbers are inserted, so no
    // JSON escaping is needed.
    if (auto* superseded = std::get_if<tw::TrackWindowSuperseded>(&outcome.value)) {
        prepared.metadata_json = "{\"status\":\"superseded\",\"generation\":" + std::to_string(superseded->generation) +
                                 ",\"cancelBefore\":" + std::to_string(superseded->cancelBefore) + "}";
        return prepared;
    }
    auto& result = std::get<tw::TrackWindowPayloadResult>(outcome.value);
    prepared.metadata_json = write_json_result(result.payload);
    prepared.packed_bytes = std::move(result.packed);
    return prepared;
}

HostResult<std::string> TrackSceneStore::install_scene_source(std::span<const uint8_t> envelope) {
    namespace tw = core::track::window;
    const std::string_view op = kInstallTrackSceneSource;
    // The header is 8 bytes of magic and two 4-byte lengths; the reads below rely on all 16 being
    // there.
    if (envelope.size() < 16) return core::Err<HostSessionError>{scene_store_invalid(op, "Track Core scene-source envelope is truncated")};
    const std::string magic(reinterpret_cast<const char*>(envelope.data()), 8);
    if (magic != track_geometry_binary::kTrackSceneSourceEnvelope.magic) {
        return core::Err<HostSessionError>{scene_store_invalid(op, "Unexpected Track Core scene-source envelope " + magic)};
    }
    // Both lengths are widened to 64 bits, so the sum below cannot wrap even when each is the
    // largest 32-bit value.
    const uint64_t m = core::load_u32_le(envelope.data() + 8), p = core::load_u32_le(envelope.data() + 12);
    // The match is exact, so trailing bytes are refused as well: m = 100 and p = 40 need 156
    // bytes. It also keeps the two views below within the envelope.
    if (16 + m + p != envelope.size()) {
        return core::Err<HostSessionError>{scene_store_invalid(op, "Track Core scene-source envelope lengths are invalid")};
    }
    // Metadata and packed are views into the caller's envelope, which must stay alive until this
    // call returns.
    const std::string_view metadata(reinterpret_cast<const char*>(envelope.data() + 16), m);
    const std::span<const uint8_t> packed = envelope.subspan(16 + m, p);
    auto source = core::json::decode_bytes<tw::TrackWindowSceneSource>(metadata);
    if (!source) return core::Err<HostSessionError>{HostSessionError::with_message(op, error_code::invalid_json, source.error().text())};
    if (source->contractName != tw::kTrackSceneSourceContractName || source->contractVersion != 4) {
        return core::Err<HostSessionError>{scene_store_invalid(op, "Unsupported Track Core scene-source contract")};
    }
    if (source->geometryIdentity.empty()) {
        return core::Err<HostSessionError>{scene_store_invalid(op, "Track Core scene-source geometry qualification is missing")};
    }
    if (source->packedByteLength != p) {
        return core::Err<HostSessionError>{scene_store_invalid(op, "Track Core scene-source packed length does not match its directory")};
    }
    if (source->identity.empty()) {
        return core::Err<HostSessionError>{scene_store_invalid(op, "Track Core scene source has no identity")};
    }
    // Unpacked before the geometry is replaced, so a bad context leaves the installed source as it
    // was.
    auto context = tw::unpack_scene_context(source->context, packed);
    if (!context) return core::Err<HostSessionError>{scene_store_invalid(op, std::move(context).error())};
    // A reused source brings no geometry of its own to install. It is accepted only if the
    // geometry recorded here has the same identity; with nothing installed yet it is refused.
    if (source->geometryReused) {
        if (!geometry_identity_ || *geometry_identity_ != source->geometryIdentity) {
            return core::Err<HostSessionError>{HostSessionError::with_message(
                op, error_code::session_unavailable, "Track Core scene-source geometry is not installed")};
        }
    } else {
        // The bytes are copied because the envelope is only borrowed for this call.
        source->geometry.packedBytes.assign(packed.begin(), packed.end());
        if (core::Status<std::string> installed = store_.replace_sources(std::move(source->geometry)); !installed) {
            return core::Err<HostSessionError>{
                HostSessionError::with_message(op, error_code::session_unavailable, std::move(installed).error())};
        }
        // Recorded only after the store has accepted the geometry, since a later reused source is
        // compared with it.
        geometry_identity_ = source->geometryIdentity;
    }
    // Both branches end here: context and source identity change together, after the last step
    // that can fail.
    context_ = std::move(*context);
    source_identity_ = source->identity;
    return source->identity;
}

HostResult<track_geometry_binary::PiecedWindowPayload> TrackSceneStore::prepare_payload(std::string_view request_json) {
    auto request = decode_json_request<core::track::window::TrackWindowRequest>(kPrepareTrackScenePayload, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    // Only a successful install sets the context, so an empty one means that there is no source to
    // cut from.
    if (!context_) {
        return core::Err<HostSessionError>{HostSessionError::core_rejected(
            kPrepareTrackScenePayload,
            {core::diagnostics::SessionDiagnostic::error("track_window_source_unavailable", "Track geometry source is not registered")})};
    }
    // The context is passed without being moved from, so one installed source serves many
    // requests.
    return write_track_payload_outcome(kPrepareTrackScenePayload, store_.prepare_window_payload(*request, *context_));
}

}  // namespace tillerwise::host
