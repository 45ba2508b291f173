/*
 * Joins the parts of a track scene into one text in a fixed order and number format, so that equal
 * parts give equal text.
 */
#include "track_scene_identity.hpp"

#include "codec/fnv1a.hpp"
#include "host_base/host_numbers.hpp"
#include "text/fixed_decimal.hpp"

namespace tillerwise::host {

std::string track_scene_identity(const TrackSceneIdentityParts& parts) {
    // Normalizing first lets angles a whole turn apart, such as -90 and 270, give the same text.
    const double wind = normalize_degrees(parts.wind_angle_deg);
    // Absent overlays give 0, while present but empty text hashes to the non-zero FNV offset
    // basis.
    const uint64_t workspace =
        parts.workspace_overlays_json ? core::codec::fnv1a64(*parts.workspace_overlays_json) : 0;
    static constexpr char kHex[] = "0123456789abcdef";
    char workspace_hex[16];
    // Highest four bits first: i = 0 shifts by 60, i = 15 by 0, so leading zeros are kept.
    for (int i = 0; i < 16; ++i) workspace_hex[i] = kHex[(workspace >> (60 - 4 * i)) & 0xf];

    std::string out(parts.prepared_source_identity);
    out += "|session:";
    out += std::to_string(parts.session_revision);
    out += "|selection:";
    out += std::to_string(parts.selection_revision);
    out += "|value:";
    out += parts.value_metric_key;
    out += "|along:";
    out += parts.show_values_along_track ? "true" : "false";
    out += ':';
    out += parts.values_along_track_metric_key;
    out += ':';
    out += plain_decimal_text(parts.values_along_track_density_percent);
    out += "|color:";
    out += parts.color_metric_key;
    out += "|speed:";
    out += parts.speed_unit;
    out += "|bearing:";
    out += parts.bearing_reference;
    out += "|wind:";
    out += core::text::format_fixed(wind, 6);
    out += "|workspace:";
    // The buffer has no terminating zero, so its length must be passed.
    out.append(workspace_hex, 16);
    return out;
}

}  // namespace tillerwise::host
