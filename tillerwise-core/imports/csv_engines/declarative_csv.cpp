#include "imports/csv_engines/declarative_csv.hpp"

#include "imports/road/csv_columns.hpp"
#include "imports/csv_engines/engine_text.hpp"

#include <array>
#include <string>

namespace tillerwise::core::imports {

namespace {

using csv_engines::has_key_of;

struct DeclarativeCsvProfile {
    std::string_view provider_id;
    std::string_view format_id;
    std::string_view label;
    std::string_view flag_key;
    std::vector<TimestampKind> timestamp_kinds;
    bool drop_consecutive_duplicate_positions = false;
    bool (*signature)(const std::vector<std::string>& keys) = nullptr;
};

bool njord_signature(const std::vector<std::string>& k) {
    return has_key_of(k, {"timestamp"}) && has_key_of(k, {"lat"}) && has_key_of(k, {"lon"}) && has_key_of(k, {"tws"});
}
bool airmar_signature(const std::vector<std::string>& k) { return has_key_of(k, {"tw_dirn"}); }
bool sailmon_signature(const std::vector<std::string>& k) {
    return has_key_of(k, {"time", "timestamp"}) && has_key_of(k, {"sog_speedoverground", "sog_speedoverground_m_s"});
}
bool easywind_signature(const std::vector<std::string>& k) {
    return has_key_of(k, {"timestamp"}) && has_key_of(k, {"latitude_mean"}) && has_key_of(k, {"longitude_mean"}) &&
           has_key_of(k, {"rol_max"});
}
bool gbr_wind_signature(const std::vector<std::string>& k) {
    if (!has_key_of(k, {"ts"}) || !has_key_of(k, {"lat"}) || !has_key_of(k, {"lng"})) return false;
    for (const std::string& key : k) {
        if (key.find("owsname") != std::string::npos) return true;
    }
    return false;
}
bool velocitek_signature(const std::vector<std::string>& k) {
    return has_key_of(k, {"time"}) && has_key_of(k, {"latitude"}) && has_key_of(k, {"longitude"}) &&
           has_key_of(k, {"headingmagnetic", "mag_heading"});
}
bool yacht_devices_signature(const std::vector<std::string>& k) {
    return has_key_of(k, {"time"}) && has_key_of(k, {"latitude"}) && has_key_of(k, {"longitude"}) &&
           has_key_of(k, {"stw"});
}

const std::array<DeclarativeCsvProfile, 7>& declarative_profiles() {
    using K = TimestampKind;
    static const std::array<DeclarativeCsvProfile, 7> profiles = {{
        {"njord-csv", "njord_csv", "Njord CSV", "isNjordCsv", {K::month_first_slash, K::iso_year_first}, false,
         njord_signature},
        {"airmar-csv", "airmar_csv", "Airmar CSV", "isAirmarCsv", {K::numeric_auto, K::iso_year_first}, false,
         airmar_signature},
        {"sailmon-csv", "sailmon_csv", "SailMon CSV", "isSailMonCsv", {K::numeric_auto, K::iso_year_first}, false,
         sailmon_signature},
        {"easywind-csv", "easywind_csv", "EasyWind CSV", "isEasyWindCsv", {K::iso_year_first}, true,
         easywind_signature},
        {"gbr-wind-csv", "gbr_wind_csv", "GBR Wind CSV", "isGbrWindCsv", {K::month_first_slash, K::iso_year_first},
         false, gbr_wind_signature},
        {"velocitek-csv", "velocitek_csv", "Velocitek CSV", "isVelocitekCsv", {K::numeric_auto, K::iso_year_first},
         false, velocitek_signature},
        {"yacht-devices-csv", "yacht_devices_csv", "Yacht Devices CSV", "isYachtDevicesCsv", {K::iso_year_first}, true,
         yacht_devices_signature},
    }};
    return profiles;
}

const DeclarativeCsvProfile* declarative_profile_of(std::string_view provider_id) {
    for (const DeclarativeCsvProfile& profile : declarative_profiles()) {
        if (profile.provider_id == provider_id) return &profile;
    }
    return nullptr;
}

Result<NativeImportParseResult> read_declarative_csv_import(std::string_view provider_id,
                                                            const std::vector<uint8_t>& bytes,
                                                            std::vector<uint8_t>* owned, std::string_view file_name,
                                                            std::optional<json::Value> caller_metadata_patch) {
    if (bytes.empty()) return err(std::string(provider_id) + " import bytes are empty.");
    const DeclarativeCsvProfile* profile = declarative_profile_of(provider_id);
    if (profile == nullptr) {
        return err("Declarative CSV parser is not available for provider: " + std::string(provider_id));
    }
    const std::string label(profile->label);
    CsvSource source;
    if (!csv_engines::load_engine_source(bytes, source)) return err("CSV header row not found.");
    const std::string_view header_line = source.lines[source.header_index];
    if (auto wide = refuse_wide_csv_header(label, header_line, ',')) return err(std::move(*wide));
    const std::vector<std::string> fields = split_csv_line(header_line);
    if (fields.empty()) return err(label + " header row is empty.");
    if (!profile->signature(csv_engines::normalized_keys(fields))) {
        return err("CSV does not match the " + label + " signature.");
    }

    CsvImportSpec spec;
    spec.header_keys.reserve(fields.size());
    for (const std::string& field : fields) spec.header_keys.push_back(map_declarative_core_columns(provider_id, field));
    if (!find_core_csv_columns(spec.header_keys)) return err(label + " is missing timestamp/lat/lon columns.");
    spec.scales.reserve(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        spec.scales.push_back(infer_speed_unit_scale(provider_id, fields[i], spec.header_keys[i]));
    }

    spec.reader_metadata = json::Value::object();
    spec.reader_metadata.set("bearingSourceMetadata", csv_heading_reference_metadata(fields, spec.header_keys));
    spec.reader_metadata.set("timestampInterpretation",
                             json::Value::string("timezone-unspecified values are treated as UTC"));
    spec.extra_diagnostics = json::Value::object();
    spec.extra_diagnostics.set("declarativeCsvProvider", json::Value::boolean(true));
    spec.extra_diagnostics.set("timezoneAssumption", json::Value::string("UTC when source carries no offset"));

    spec.caller_metadata_patch = std::move(caller_metadata_patch);
    spec.profile = {std::string(profile->provider_id), std::string(profile->format_id), label,
                    std::string(profile->flag_key)};
    spec.preferred_kinds = profile->timestamp_kinds;
    spec.header_line_index = source.header_index;
    spec.flags.allow_missing_position = false;
    spec.flags.drop_consecutive_duplicate_locations = profile->drop_consecutive_duplicate_positions;
    spec.flags.sort_chronologically = false;
    if (owned != nullptr) spec.release_text = release_read_text(*owned, source);
    return build_csv_import_result(source.lines, file_name, std::move(spec));
}

}  // namespace

Result<NativeImportParseResult> parse_declarative_csv_import(std::string_view provider_id,
                                                             const std::vector<uint8_t>& bytes,
                                                             std::string_view file_name,
                                                             std::optional<json::Value> caller_metadata_patch) {
    return read_declarative_csv_import(provider_id, bytes, nullptr, file_name, std::move(caller_metadata_patch));
}

Result<NativeImportParseResult> parse_declarative_csv_import(std::string_view provider_id, std::vector<uint8_t>&& bytes,
                                                             std::string_view file_name,
                                                             std::optional<json::Value> caller_metadata_patch) {
    return read_declarative_csv_import(provider_id, bytes, &bytes, file_name, std::move(caller_metadata_patch));
}

}  // namespace tillerwise::core::imports
