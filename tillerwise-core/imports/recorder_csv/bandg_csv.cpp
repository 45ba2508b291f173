/*
 * Reads a B&G CSV by translating its header into the system's column keys, checking that the
 * needed columns are there, and handing the lines with a filled import spec to the shared CSV
 * builder. Keys, raw header fields and scale factors are parallel lists joined by column index, so
 * none of them may be reordered or filtered alone. The unit is judged from the raw header text,
 * not from the key, which is why both lists travel together. Metadata gathered on the way covers
 * bearing references, value descriptions and the team found in the file name.
 */
#include "imports/recorder_csv/recorder_csv.hpp"

#include "imports/road/csv_text.hpp"

#include <algorithm>
#include <set>

namespace tillerwise::core::imports {

namespace {

const std::string kBandGLabel = "B&G CSV";
// Multiplier for a column in metres per second: 10 m/s becomes about 19.44 kn.
constexpr float kBandGMetresPerSecondToKnots = 1.9438444f;

struct BandGAlias {
    std::string_view from;
    std::string_view to;
};

// The left side is compared with the normalised header, so an entry must be written in that form.
// An alias only renames: a name such as "tws_kn" does not convert the values, which
// bandg_scale_factors decides separately.
constexpr BandGAlias kBandGAliases[] = {
    {"trim", "pitch"},
    {"trim_fore_aft", "pitch"},
    {"heading_m", "heading"},
    {"bowpositionlatitude", "latitude"},
    {"bowpositionlongitude", "longitude"},
    {"speedovergroundm_s", "sog"},
    {"speedoverground_m_s", "sog"},
    {"speed_over_ground_m_s", "sog"},
    {"courseoverground_m", "cog"},
    {"true_wind_speed_m_s", "tws_kn"},
    {"true_wind_direction_m", "twd_mag"},
    {"apparent_wind_speed_m_s", "aws_kn"},
};

bool bandg_is_speed_key(std::string_view key) {
    return key == "tws_kn" || key == "aws_kn" || key == "sog" || key == "bsp";
}

bool bandg_has_key(const std::vector<std::string>& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Only the text is lowered, and only for ASCII letters, so the suffix must be given in lower case:
// "(M/S)" matches "(m/s)", while a suffix written "(M/S)" could match nothing.
bool bandg_ends_with_ci(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    const std::string_view tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

// "Team Blue" and 7 of ".../Team Blue-07.csv".
void bandg_team_from_file_name(std::string_view file_name, json::Value& meta) {
    if (const std::size_t slash = file_name.rfind('/'); slash != std::string_view::npos) {
        file_name.remove_prefix(slash + 1);
    }
    if (file_name.size() >= 4 && file_name.substr(file_name.size() - 4) == ".csv") {
        file_name.remove_suffix(4);
    }
    // Splitting at the last dash lets the team name contain dashes itself: "Team-Blue-07" gives
    // "Team-Blue" and 7.
    const std::size_t dash = file_name.rfind('-');
    if (dash == std::string_view::npos) return;
    std::string_view number = file_name.substr(dash + 1);
    // The limit of three characters includes an optional plus sign and keeps the number at 999 or
    // below, so the sum in the loop cannot overflow.
    if (number.empty() || number.size() > 3) return;
    if (number.front() == '+') number.remove_prefix(1);
    if (number.empty()) return;
    int64_t value = 0;
    for (const char c : number) {
        if (c < '0' || c > '9') return;
        value = value * 10 + (c - '0');
    }
    const std::string_view team = trim_text(file_name.substr(0, dash));
    // Both values are written only after the last check, so the metadata receives team and number
    // together or neither. A number of "00" counts as absent.
    if (value == 0 || team.empty()) return;
    meta.set("teamName", json::Value::string(std::string(team)));
    meta.set("boatNumber", json::Value::signed_integer(value));
}

}  // namespace

// Doubles as the test for a metres-per-second column: a value means the header carries the unit
// and gives the name without it, so "Speed (m/s)" yields "Speed". A header that is nothing but the
// unit yields none, as there would be no name left.
std::optional<std::string> strip_meters_per_second_suffix(std::string_view field) {
    const std::string_view trimmed = trim_text(field);
    if (trimmed.empty()) return std::nullopt;
    for (const std::string_view suffix : {"(m/s)", "[m/s]", "m/s"}) {
        if (!bandg_ends_with_ci(trimmed, suffix)) continue;
        const std::string_view base = trim_text(trimmed.substr(0, trimmed.size() - suffix.size()));
        if (!base.empty()) return std::string(base);
        if (suffix == "m/s") break;
    }
    return std::nullopt;
}

// Aliases win over the canonical lookup. The "_kn" ending is added only when that lookup gave back
// the header's own normalised name, with or without the unit; a real core key is kept. A unit
// column whose base normalises to "vmg" and has no core key therefore becomes "vmg_kn".
std::string bandg_header_key(std::string_view field) {
    const std::string normalized = normalize_field_key(field);
    for (const BandGAlias& alias : kBandGAliases) {
        if (alias.from == normalized) return std::string(alias.to);
    }
    std::string key = canonical_core_column_key(field);
    if (const std::optional<std::string> base = strip_meters_per_second_suffix(field)) {
        std::string base_key = normalize_field_key(*base);
        if (key == normalized || key == base_key) return base_key + "_kn";
    }
    return key;
}

std::vector<std::string> bandg_header_keys(const std::vector<std::string>& fields) {
    std::vector<std::string> keys;
    keys.reserve(fields.size());
    for (const std::string& field : fields) keys.push_back(bandg_header_key(field));
    return keys;
}

// Works on translated keys, so a file qualifies whichever header spelling led to them. Seven keys
// are required, plus a true wind direction that may be either plain or magnetic; further columns
// do not matter.
bool has_bandg_columns(const std::vector<std::string>& keys) {
    for (const std::string_view key : {"timestamp", "latitude", "longitude", "sog", "cog", "tws_kn", "aws_kn"}) {
        if (!bandg_has_key(keys, key)) return false;
    }
    return bandg_has_key(keys, "twd") || bandg_has_key(keys, "twd_mag");
}

// A factor of 1 leaves a column unchanged. Besides headers with a metres-per-second suffix, one
// header is converted without showing its unit: the one normalising to "sog_speed_over_ground",
// provided its key is a speed key.
std::vector<float> bandg_scale_factors(const std::vector<std::string>& keys, const std::vector<std::string>& fields) {
    std::vector<float> scales(keys.size(), 1.0f);
    for (std::size_t i = 0; i < keys.size() && i < fields.size(); ++i) {
        if (strip_meters_per_second_suffix(fields[i]) ||
            (bandg_is_speed_key(keys[i]) && normalize_field_key(fields[i]) == "sog_speed_over_ground")) {
            scales[i] = kBandGMetresPerSecondToKnots;
        }
    }
    return scales;
}

Result<NativeImportParseResult> parse_b_and_g_csv_import(const std::vector<uint8_t>& bytes,
                                                         std::string_view file_name,
                                                         std::optional<json::Value> caller_metadata_patch) {
    CsvSource source;
    if (auto failure = read_csv_source(bytes, kBandGLabel, source)) return err(std::move(*failure));
    const std::vector<std::string>& fields = source.header_fields;
    CsvImportSpec spec;
    spec.header_keys = bandg_header_keys(fields);
    // Refers into the spec, so it must not be used once the spec has been moved into the builder
    // at the end.
    const std::vector<std::string>& keys = spec.header_keys;
    if (!has_bandg_columns(keys)) return err("CSV is not B&G CSV: missing B&G column signature.");
    spec.scales = bandg_scale_factors(keys, fields);
    spec.extra_columns = derive_sog_cog_columns(keys, fields, false);

    // Every converted column is described to the value registry under its unique key.
    json::Array patches;
    std::set<std::string> used;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string& key = keys[i];
        if (key.empty() || is_core_field_key(key)) continue;
        // Runs before the unit test so that columns without conversion also go through the same
        // set of used names. Moving it below the check would leave them out when repeated keys are
        // made unique.
        std::string unique = unique_field_key(key, used);
        const std::optional<std::string> base =
            i < fields.size() ? strip_meters_per_second_suffix(fields[i]) : std::nullopt;
        if (!base) continue;
        json::Value patch = json::Value::object();
        patch.set("unit", json::Value::string("kn"));
        patch.set("isspeedvalue", json::Value::string("TRUE"));
        // The known speed keys get just the unit and the speed flag. Another converted column also
        // takes its header text without the unit as its display name and abbreviation.
        if (!bandg_is_speed_key(key)) {
            patch.set("showname", json::Value::string(*base));
            patch.set("abbreviation", json::Value::string(*base));
        }
        json::Value entry = json::Value::object();
        entry.set("key", json::Value::string(std::move(unique)));
        entry.set("patch", std::move(patch));
        patches.push_back(std::move(entry));
    }
    spec.reader_metadata = json::Value::object();
    spec.reader_metadata.set("bearingSourceMetadata", csv_heading_reference_metadata(fields, keys));
    spec.reader_metadata.set("valueRegistryPatches", json::Value::array(std::move(patches)));
    bandg_team_from_file_name(file_name, spec.reader_metadata);

    spec.caller_metadata_patch = std::move(caller_metadata_patch);
    spec.profile = {"b-and-g-csv", "b_and_g_csv", kBandGLabel, "isBAndGCsv"};
    spec.preferred_kinds = {TimestampKind::iso_year_first, TimestampKind::day_first_dotted,
                            TimestampKind::numeric_auto};
    spec.header_line_index = source.header_index;
    // Requests time order from the builder through a flag; the rows are not sorted here.
    spec.flags.sort_chronologically = true;
    return build_csv_import_result(source.lines, file_name, std::move(spec));
}

}  // namespace tillerwise::core::imports
