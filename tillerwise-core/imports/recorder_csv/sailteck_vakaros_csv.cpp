/*
 * Reads Sailteck and Vakaros exports through one shared routine driven by a profile. A profile
 * supplies the signature test, the column renames and the identifying texts. The routine
 * normalises the header, tests the signature on those keys, renames them and passes the table to
 * the shared CSV result assembly. The test has to come before the renames, since it looks for
 * names such as "sog_kts" that the renames replace.
 */
#include "imports/recorder_csv/recorder_csv.hpp"

#include "imports/road/csv_text.hpp"

#include <algorithm>
#include <initializer_list>

namespace tillerwise::core::imports {

namespace {

// What differs between the two recorders. Both function pointers are called without a null check,
// so every profile must set them.
struct SailteckVakarosProfile {
    const char* provider_id;
    const char* format_id;
    const char* label;
    const char* flag_key;
    const char* recorder;  // the name in the signature message
    bool (*signature)(const std::vector<std::string>&);
    std::string_view (*rename)(std::string_view);
};

// Order and additional columns do not matter, so a file with more columns than the signature still
// passes.
bool sv_has_all_keys(const std::vector<std::string>& keys, std::initializer_list<std::string_view> wanted) {
    return std::all_of(wanted.begin(), wanted.end(), [&keys](std::string_view key) {
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    });
}

// Maps recorder names to the common value keys and leaves other keys as they are. The result views
// either a literal or the argument, so the caller has to copy it while the argument lives.
std::string_view sailteck_rename(std::string_view key) {
    if (key == "sog_kts") return "sog";
    if (key == "cog_true") return "cog";
    if (key == "hdg_mag" || key == "heading_mag") return "heading";
    if (key == "trim") return "pitch";
    return key;
}

// The course column is already called "cog" in these files, so it needs no entry.
std::string_view vakaros_rename(std::string_view key) {
    if (key == "sog_kts") return "sog";
    if (key == "hdg_true") return "heading";
    if (key == "trim") return "pitch";
    return key;
}

Result<NativeImportParseResult> parse_sailteck_or_vakaros(const SailteckVakarosProfile& profile,
                                                          const std::vector<uint8_t>& bytes, std::string_view file_name,
                                                          std::optional<json::Value> caller_metadata_patch) {
    CsvSource source;
    if (auto failure = read_csv_source(bytes, profile.label, source)) return err(std::move(*failure));
    const std::vector<std::string>& fields = source.header_fields;
    std::vector<std::string> normalized;
    normalized.reserve(fields.size());
    for (const std::string& field : fields) normalized.push_back(normalize_field_key(field));
    if (!profile.signature(normalized)) {
        return err(std::string("CSV is not ") + profile.label + ": missing " + profile.recorder +
                   " column signature.");
    }
    CsvImportSpec spec;
    spec.header_keys.reserve(normalized.size());
    // Copies the renamed key into the spec. Positions stay the same, so key i still belongs to
    // field i.
    for (const std::string& key : normalized) spec.header_keys.emplace_back(profile.rename(key));
    spec.reader_metadata = json::Value::object();
    // Gets the original header fields along with the keys, because after the rename "heading" no
    // longer tells a magnetic column from a true one.
    spec.reader_metadata.set("bearingSourceMetadata", csv_heading_reference_metadata(fields, spec.header_keys));
    // No column is scaled: "sog_kts" is already in knots.
    spec.scales.assign(fields.size(), 1.0f);
    spec.caller_metadata_patch = std::move(caller_metadata_patch);
    spec.profile = {profile.provider_id, profile.format_id, profile.label, profile.flag_key};
    spec.preferred_kinds = {TimestampKind::iso_year_first, TimestampKind::numeric_auto};
    spec.header_line_index = source.header_index;
    return build_csv_import_result(source.lines, file_name, std::move(spec));
}

}  // namespace

// Either spelling of the magnetic heading will do, but one of them is required. The course must be
// "cog_true"; a plain "cog" does not count here.
bool has_sailteck_columns(const std::vector<std::string>& keys) {
    return sv_has_all_keys(keys, {"timestamp", "latitude", "longitude", "sog_kts", "cog_true", "trim"}) &&
           (sv_has_all_keys(keys, {"hdg_mag"}) || sv_has_all_keys(keys, {"heading_mag"}));
}

// Vakaros exports without a compass leave out "hdg_true"; speed (knots), course, heel and trim
// are there either way.
bool has_vakaros_csv_columns(const std::vector<std::string>& keys) {
    return sv_has_all_keys(keys, {"timestamp", "latitude", "longitude", "sog_kts", "cog", "heel", "trim"});
}

Result<NativeImportParseResult> parse_sailteck_csv_import(const std::vector<uint8_t>& bytes,
                                                          std::string_view file_name,
                                                          std::optional<json::Value> caller_metadata_patch) {
    // Built once, on the first call, and shared by later calls; it is constant and holds nothing
    // from an import.
    static const SailteckVakarosProfile kSailteck = {"sailteck-csv", "sailteck_csv", "Sailteck CSV", "isSailteckCsv",
                                                     "Sailteck", has_sailteck_columns, sailteck_rename};
    return parse_sailteck_or_vakaros(kSailteck, bytes, file_name, std::move(caller_metadata_patch));
}

Result<NativeImportParseResult> parse_vakaros_csv_import(const std::vector<uint8_t>& bytes,
                                                         std::string_view file_name,
                                                         std::optional<json::Value> caller_metadata_patch) {
    static const SailteckVakarosProfile kVakaros = {"vakaros-csv", "vakaros_csv", "Vakaros CSV", "isVakarosCsv",
                                                    "Vakaros", has_vakaros_csv_columns, vakaros_rename};
    return parse_sailteck_or_vakaros(kVakaros, bytes, file_name, std::move(caller_metadata_patch));
}

}  // namespace tillerwise::core::imports
