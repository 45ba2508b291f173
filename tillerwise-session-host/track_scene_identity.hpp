#pragma once
// The identity of a track scene source: the prepared-source identity, the two revisions of the
// scene context and the presentation settings of the request, as one text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::host {

struct TrackSceneIdentityParts {
    std::string_view prepared_source_identity;
    uint64_t session_revision = 0;
    uint64_t selection_revision = 0;
    std::string_view value_metric_key;
    bool show_values_along_track = false;
    std::string_view values_along_track_metric_key;
    double values_along_track_density_percent = 0;
    std::string_view color_metric_key;
    std::string_view speed_unit;
    std::string_view bearing_reference;
    double wind_angle_deg = 0;
    // The workspace overlays as compact JSON text; none when they cannot be written.
    std::optional<std::string_view> workspace_overlays_json;
};

// "<identity>|session:<n>|selection:<n>|value:<key>|along:<true|false>:<key>:<percent>|color:<key>
// |speed:<unit>|bearing:<ref>|wind:<deg in [0, 360), 6 decimals>|workspace:<16 hex digits>", the
// workspace piece the 64-bit FNV-1a of the overlays text (0 without one).
std::string track_scene_identity(const TrackSceneIdentityParts& parts);

}  // namespace tillerwise::host
