/*
 * Answers three questions about a metric key: which bearing source a log records for it, which
 * north reference its name implies, and whether its values wrap around the compass. The first
 * reads the log's metadata and the last asks the session's definitions before it turns to names.
 * The name tests share the constant key lists below, which are compared with normalised keys, so
 * the functions hold no state and can be called in any order.
 */
#include "model/graph_window.hpp"

#include "model/core_session.hpp"
#include "model/metric_keys.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace tillerwise::core::model {
namespace {

// The array size must equal the number of entries: a larger one compiles but leaves empty views at
// the end, which an empty normalised key would match.
constexpr std::array<std::string_view, 23> kTrueBearingKeys = {
    "cog",
    "hdt",
    "swd",
    "twd",
    "hdgtrue",
    "hdg_true",
    "twd_tm_deg",
    "gps_cog_deg",
    "twd_sgp_deg",
    "heading_true",
    "twd_mdss_deg",
    "twd_bow_tm_deg",
    "twd_mhu_tm_deg",
    "twd_bow_sgp_deg",
    "twd_mhu_sgp_deg",
    "heading_true_deg",
    "hdt_heading_true",
    "true_wind_direction",
    "twd_truewinddirection",
    "start_port_bearing_deg",
    "start_stbd_bearing_deg",
    "start_snapshot_cog_deg",
    "start_line_bearing_deg",
};

constexpr std::array<std::string_view, 6> kMagneticBearingKeys = {
    "hdg", "hdg_mag", "twd_mag", "winddir", "heading_mag", "magnetic_heading",
};

// Compass directions whose name does not tell their reference.
constexpr std::array<std::string_view, 3> kAbsoluteBearingKeys = {"heading", "hdg_deg", "heading_deg"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view key) {
    // Whole-key comparison, with no prefix match: "hdg" is in the magnetic list, while "hdg_deg"
    // is found only in the list without a reference.
    return std::find(list.begin(), list.end(), key) != list.end();
}

}  // namespace

std::optional<bearing_reference::BearingSourceValue> bearing_source_for_metric(
    const ResidentLeanLog& log, std::string_view key, std::optional<std::string_view> alternate_key) {
    const log_metadata::LogMetadata& metadata = log.metadata;
    // The fallback depends on the metadata block being absent. A log that has the block but no
    // matching entry yields nothing at the end and never reaches the fallback.
    if (!metadata.bearing_source_metadata) {
        auto legacy = bearing_reference::legacy_vkx_heading_source(metadata.file_source, metadata.original_file_name, key);
        if (!legacy && alternate_key) {
            legacy = bearing_reference::legacy_vkx_heading_source(metadata.file_source, metadata.original_file_name,
                                                                  *alternate_key);
        }
        return legacy;
    }
    const std::string wanted = normalize_metric_key(key);
    const std::string alternate = alternate_key ? normalize_metric_key(*alternate_key) : std::string();
    for (const bearing_reference::BearingSourceValue& entry : metadata.bearing_source_metadata->values) {
        const std::string entry_key = normalize_metric_key(entry.key);
        // An absent alternate key is held as an empty string, so an entry with an empty key would
        // otherwise match it.
        if (entry_key.empty()) continue;
        if (entry_key == wanted || entry_key == alternate) return entry;
    }
    return std::nullopt;
}

std::string_view classify_bearing_metric(std::string_view key, std::optional<std::string_view> alternate_key) {
    const std::optional<std::string_view> candidates[] = {key, alternate_key};
    // Both lists are tried for the key before the alternate is looked at. A key normalised to
    // "heading" is in neither, so an alternate normalised to "hdt" then decides for "true".
    for (const std::optional<std::string_view>& candidate : candidates) {
        if (!candidate) break;
        const std::string k = normalize_metric_key(*candidate);
        if (listed(kTrueBearingKeys, k)) return "true";
        if (listed(kMagneticBearingKeys, k)) return "magnetic";
    }
    return "unknown";
}

bool metric_is_circular(const CoreSession& session, std::string_view key) {
    // A definition settles the matter either way: a key from the lists below is still not circular
    // if its definition says so.
    if (const portable_state::ValueDefinition* def = session.value_definition(key)) return def->is_360_degrees;
    const std::string k = normalize_metric_key(key);
    // The third list counts here although classify_bearing_metric answers "unknown" for it: such a
    // value wraps at north whatever its reference.
    return listed(kTrueBearingKeys, k) || listed(kMagneticBearingKeys, k) || listed(kAbsoluteBearingKeys, k);
}

}  // namespace tillerwise::core::model
