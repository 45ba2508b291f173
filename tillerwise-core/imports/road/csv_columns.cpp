/*
 * Maps the header texts of CSV logs to a small set of canonical keys and works out what the units
 * and bearing references of those columns are. A header is normalised and then looked up in alias
 * tables, with a provider's own table tried before the shared one on the declarative path. The
 * later steps take the key list and the header fields side by side, matched by index, since a key
 * no longer shows the unit or reference that its header carried. Nothing here keeps state between
 * calls.
 */
#include "imports/road/csv_columns.hpp"

#include "imports/road/field_key.hpp"
#include "imports/road/import_helpers.hpp"
#include "text/ascii.hpp"

#include <map>

namespace tillerwise::core::imports {

namespace {

struct Alias {
    std::string_view from;
    std::string_view to;
};

// Compared with keys that are already normalised and stripped of a boat prefix, so the left side
// must be written in that form. One lookup is made and its result is not looked up again, so an
// alias must name its final key directly.
constexpr Alias kCoreAliases[] = {
    {"time", "timestamp"},
    {"datetime", "timestamp"},
    {"timestamp_ms", "timestamp"},
    {"timestamp_utc", "timestamp"},
    {"date_time_utc", "timestamp"},
    {"isodatetimeutc", "timestamp"},
    {"secondssince1970", "timestamp"},
    {"seconds_since_1970", "timestamp"},
    {"lat", "latitude"},
    {"latitude_gps_unk", "latitude"},
    {"bow_position_latitude", "latitude"},
    {"lon", "longitude"},
    {"lng", "longitude"},
    {"longitude_gps_unk", "longitude"},
    {"bow_position_longitude", "longitude"},
    {"roll", "heel"},
    {"trim", "heel"},
    {"heel_deg", "heel"},
    {"roll_deg", "heel"},
    {"pitch_deg", "pitch"},
    {"gps_cog_deg", "cog"},
    {"course_over_ground_m", "cog"},
    {"cog_course_over_ground", "cog"},
    {"sog_speed_over_ground", "sog"},
    {"speed_over_ground_m_s", "sog"},
    {"heading_true", "heading"},
    {"hdt_heading_true", "heading"},
    {"boat_speed_water", "bsp"},
    {"bsp_boat_speed_water", "bsp"},
    {"app_wind_speed", "aws_kn"},
    {"aws_app_wind_speed", "aws_kn"},
    {"apparent_wind_speed", "aws_kn"},
    {"app_wind_angle", "awa"},
    {"awa_app_wind_angle", "awa"},
    {"apparent_wind_angle", "awa"},
    {"true_wind_speed", "tws_kn"},
    {"tws_true_wind_speed", "tws_kn"},
    {"true_wind_angle", "twa"},
    {"twa_true_wind_angle", "twa"},
    {"true_wind_direction", "twd"},
    {"twd_true_wind_direction", "twd"},
    {"velocity_made_good", "vmg"},
    {"vmg_velocity_made_good", "vmg"},
};

struct ProviderAlias {
    std::string_view provider;
    std::string_view from;
    std::string_view to;
};

// Matched against the whole normalised header, with neither the bracketed part nor a boat prefix
// removed. For "velocitek-csv" a plain "heading" becomes "heading_source", which leaves "heading"
// to the magnetic columns.
constexpr ProviderAlias kDeclarativeAliases[] = {
    {"njord-csv", "lat", "latitude"},
    {"njord-csv", "lon", "longitude"},
    {"airmar-csv", "hdt", "heading"},
    {"airmar-csv", "timer", "timestamp"},
    {"airmar-csv", "tw_dirn", "twd"},
    {"airmar-csv", "sog_m_s", "sog"},
    {"airmar-csv", "tw_speed", "tws_kn"},
    {"airmar-csv", "tw_speed_m_s", "tws_kn"},
    {"airmar-csv", "trim_fore_aft", "pitch"},
    {"sailmon-csv", "hdt", "heading"},
    {"sailmon-csv", "time", "timestamp"},
    {"sailmon-csv", "trim_fore_aft", "pitch"},
    {"sailmon-csv", "hdt_heading_true", "heading"},
    {"sailmon-csv", "sog_speedoverground", "sog"},
    {"sailmon-csv", "sog_speedoverground_m_s", "sog"},
    {"sailmon-csv", "tws_true_wind_speed", "tws_kn"},
    {"sailmon-csv", "tws_true_wind_speed_m_s", "tws_kn"},
    {"sailmon-csv", "cog_courseoverground", "cog"},
    {"sailmon-csv", "cog_course_over_ground", "cog"},
    {"sailmon-csv", "cog_course_over_ground_deg", "cog"},
    {"sailmon-csv", "aws_apparent_wind_speed", "aws_kn"},
    {"sailmon-csv", "aws_apparent_wind_speed_m_s", "aws_kn"},
    {"sailmon-csv", "twd_true_wind_direction", "twd"},
    {"easywind-csv", "rol_max", "heel"},
    {"easywind-csv", "sog_mean", "sog"},
    {"easywind-csv", "cog_mean", "cog"},
    {"easywind-csv", "latitude_mean", "latitude"},
    {"easywind-csv", "longitude_mean", "longitude"},
    {"gbr-wind-csv", "ts", "timestamp"},
    {"gbr-wind-csv", "lat", "latitude"},
    {"gbr-wind-csv", "lng", "longitude"},
    {"velocitek-csv", "time", "timestamp"},
    {"velocitek-csv", "sog_kts", "sog"},
    {"velocitek-csv", "heading", "heading_source"},
    {"velocitek-csv", "mag_heading", "heading"},
    {"velocitek-csv", "headingmagnetic", "heading"},
    {"yacht-devices-csv", "stw", "bsp"},
    {"yacht-devices-csv", "time", "timestamp"},
    {"yacht-devices-csv", "roll", "heel"},
    {"yacht-devices-csv", "roll_deg", "heel"},
};

// Multiplying by these gives knots: 10 km/h is about 5.4 and 10 m/s about 19.4.
constexpr float kKmhToKnots = 0.539957f;
constexpr float kMetresPerSecondToKnots = 1.9438444f;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool has_key(const std::vector<std::string>& keys, std::string_view key) {
    for (const std::string& k : keys) {
        if (k == key) return true;
    }
    return false;
}

// "b<digits>_<rest>" with a non-empty rest gives the rest.
std::string_view strip_boat_prefix(std::string_view key) {
    // "b12_sog" gives "sog". "bsp_x" stays whole because "sp" is not digits, and so do "b_x", with
    // no digits, and "b1_", with nothing after the underscore. The result is a view into the
    // argument, so that text must stay alive.
    if (key.size() < 2 || key[0] != 'b') return key;
    const std::size_t underscore = key.find('_', 1);
    if (underscore == std::string_view::npos || underscore == 1 || underscore + 1 >= key.size()) return key;
    for (std::size_t i = 1; i < underscore; ++i) {
        if (!text::is_ascii_digit(key[i])) return key;
    }
    return key.substr(underscore + 1);
}

std::string normalized_header_at(const std::vector<std::string>& fields, std::size_t index) {
    // An index past the fields gives an empty text, which the reference checks treat as a header
    // without any hint.
    return index < fields.size() ? normalize_field_key(fields[index]) : std::string();
}

std::string_view cog_reference(std::string_view h) {
    if (contains(h, "mag")) return "magnetic";
    // Without this guard the subtraction below would wrap round for a text of fewer than two
    // characters.
    if (h.size() < 2) return "true";
    // The "_m" ending marks a magnetic course: "course_over_ground_m" is magnetic,
    // "course_over_ground" falls through to true.
    if (h.size() >= 2 && h.substr(h.size() - 2) == "_m") return "magnetic";
    return "true";
}

std::string_view heading_reference(std::string_view h) {
    // Signs of a true heading are tested first, so "hdg_true" is true although "hdg" alone counts
    // as magnetic. Unlike a course, a plain "heading" gives "unknown" rather than true.
    if (contains(h, "true") || (h.size() >= 3 && h.substr(0, 3) == "hdt")) return "true";
    if (contains(h, "mag")) return "magnetic";
    if (h.size() < 3) return "unknown";
    if (h.substr(0, 3) == "hdg") return "magnetic";
    return "unknown";
}

}  // namespace

std::string canonical_core_column_key(std::string_view header) {
    if (const std::size_t bracket = header.find('['); bracket != std::string_view::npos) {
        // Cut before normalising, so the unit cannot become part of the key and hide an alias.
        header = header.substr(0, bracket);
    }
    const std::string normalized = normalize_field_key(header);
    // The prefix goes before the alias lookup, so "b1_lat" becomes "lat" and then "latitude". This
    // view points into the normalised string above, which must stay in scope until the result is
    // copied out.
    const std::string_view key = strip_boat_prefix(normalized);
    for (const Alias& alias : kCoreAliases) {
        if (alias.from == key) return std::string(alias.to);
    }
    return std::string(key);
}

// Gives exactly one key per field, in order and with duplicates kept. Callers rely on this to use
// one index for both lists.
std::vector<std::string> collect_canonical_column_keys(const std::vector<std::string>& fields) {
    std::vector<std::string> keys;
    keys.reserve(fields.size());
    for (const std::string& field : fields) keys.push_back(canonical_core_column_key(field));
    return keys;
}

bool find_core_csv_columns(const std::vector<std::string>& keys) {
    return has_key(keys, "timestamp") && (has_key(keys, "latitude") || has_key(keys, "lat")) &&
           (has_key(keys, "longitude") || has_key(keys, "lon") || has_key(keys, "lng"));
}

std::string canonical_key_for_provider(std::string_view provider_id, std::string_view header) {
    // The shared aliases would turn "trim" into "heel". The exception needs the bare key, so
    // "b1_trim" still becomes "heel" for this provider.
    if (provider_id == "e1-racing-csv" && normalize_field_key(header) == "trim") return "trim";
    return canonical_core_column_key(header);
}

std::string map_declarative_core_columns(std::string_view provider_id, std::string_view header) {
    const std::string normalized = normalize_field_key(header);
    for (const ProviderAlias& alias : kDeclarativeAliases) {
        if (alias.provider == provider_id && alias.from == normalized) return std::string(alias.to);
    }
    // A header without an entry for this provider still gets bracket removal, prefix removal and
    // the shared aliases.
    return canonical_core_column_key(header);
}

std::vector<DerivedColumn> derive_sog_cog_columns(const std::vector<std::string>& keys,
                                                  const std::vector<std::string>& fields, bool knots) {
    std::vector<DerivedColumn> out;
    if (!has_key(keys, "sog")) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const std::string& k = keys[i];
            // The first match in column order is used, whichever of the four names it has.
            if (k != "speed" && k != "boatspeed" && k != "boat_speed" && k != "speed_over_ground") continue;
            float scale = 1.0f;
            if (!knots) {
                // The full header is read again because the key has lost any unit given in
                // brackets.
                const std::string h = normalized_header_at(fields, i);
                // A header that is just "boatspeed" or "boat_speed" is taken as km/h, so 10
                // becomes about 5.4. The test is for equality, so one with more text needs a km/h
                // mark to be scaled.
                if (contains(h, "kmh") || contains(h, "km_h") || h == "boatspeed" || h == "boat_speed") {
                    scale = kKmhToKnots;
                }
            }
            out.push_back(DerivedColumn{"sog", i, scale});
            break;
        }
    }
    if (!has_key(keys, "cog")) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // Heading and course columns rank equally, so the leftmost one supplies "cog".
            if (keys[i] != "heading" && keys[i] != "course_over_ground") continue;
            out.push_back(DerivedColumn{"cog", i, 1.0f});
            break;
        }
    }
    return out;
}

float infer_speed_unit_scale(std::string_view provider_id, std::string_view header, std::string_view key) {
    const bool speed = key == "tws_kn" || key == "aws_kn" || key == "sog" || key == "bsp";
    if (!speed) return 1.0f;
    // Tested before the provider rule, so a header marked this way is scaled for every provider.
    if (contains(normalize_field_key(header), "m_s")) return kMetresPerSecondToKnots;
    // For these two providers speeds count as metres per second even when the header names no
    // unit: a "sog" of 5 becomes about 9.72.
    if (provider_id == "airmar-csv" || provider_id == "sailmon-csv") return kMetresPerSecondToKnots;
    return 1.0f;
}

json::Value csv_heading_reference_metadata(const std::vector<std::string>& fields,
                                           const std::vector<std::string>& keys) {
    // The map sorts the keys and holds one reference for each; if two columns share a key, the
    // later one decides. The views point to string literals, so they stay valid after the loop.
    std::map<std::string, std::string_view> references;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string& key = keys[i];
        std::string_view reference;
        if (key == "cog") {
            reference = cog_reference(normalized_header_at(fields, i));
        } else if (key == "twd" || key == "swd") {
            // Wind directions count as true unless the header says otherwise, and so never give
            // "unknown".
            reference = contains(normalized_header_at(fields, i), "mag") ? "magnetic" : "true";
        } else if (key == "twd_mag") {
            reference = "magnetic";
        } else if (key == "heading" || key == "heading_deg") {
            reference = heading_reference(normalized_header_at(fields, i));
        } else {
            // Columns that are not bearings add no entry.
            continue;
        }
        references[key] = reference;
    }
    // Returns null rather than an empty list, so a log without bearing columns yields no bearing
    // metadata.
    if (references.empty()) return json::Value();
    std::vector<BearingSourceEntry> entries;
    entries.reserve(references.size());
    for (const auto& [key, reference] : references) entries.push_back({key, std::string(reference), std::nullopt});
    return bearing_source_metadata_value(entries);
}

}  // namespace tillerwise::core::imports
