/*
 * Finds the real header of a RaceBox CSV beneath any preamble, translates its columns and passes
 * the lines to the shared CSV builder. A row becomes the header only if it has a latitude column
 * and the RaceBox signature has been seen on it or on an earlier row. Keys and speed factors are
 * then derived from that row, matched by column index, and the preamble length is reported in the
 * diagnostics.
 */
#include "imports/recorder_csv/recorder_csv.hpp"

#include "imports/road/csv_text.hpp"
#include "text/utf8.hpp"

namespace tillerwise::core::imports {

namespace {

const std::string kRaceBoxLabel = "RaceBox CSV";
// Multiplier for speeds in km/h: 100 km/h becomes about 54 kn.
constexpr float kRaceBoxKmhToKnots = 0.5399569869041443f;

bool racebox_key_contains(std::string_view key, std::string_view part) {
    return key.find(part) != std::string_view::npos;
}

}  // namespace

// Latitude and longitude match anywhere in the normalised name, whereas the short forms must match
// exactly, so that a word merely containing "lat" or "lon" is not taken for a position. Other
// names pass through normalised.
std::string racebox_column_key(std::string_view field) {
    std::string key = normalize_field_key(field);
    if (racebox_key_contains(key, "latitude")) return "latitude";
    if (racebox_key_contains(key, "longitude")) return "longitude";
    if (key == "lat") return "latitude";
    if (key == "lon" || key == "lng") return "longitude";
    if (key == "time") return "timestamp";
    if (key == "speed") return "sog";
    return key;
}

std::vector<std::string> racebox_column_keys(const std::vector<std::string>& fields) {
    std::vector<std::string> keys;
    keys.reserve(fields.size());
    for (const std::string& field : fields) keys.push_back(racebox_column_key(field));
    return keys;
}

// Both tests are needed: a header already called "sog" gets the same key as "speed" but keeps
// factor 1, since only "speed" is treated as km/h.
std::vector<float> racebox_speed_scales(const std::vector<std::string>& keys, const std::vector<std::string>& fields) {
    std::vector<float> scales(keys.size(), 1.0f);
    for (std::size_t i = 0; i < keys.size() && i < fields.size(); ++i) {
        if (keys[i] == "sog" && normalize_field_key(fields[i]) == "speed") scales[i] = kRaceBoxKmhToKnots;
    }
    return scales;
}

Result<NativeImportParseResult> parse_racebox_csv_import(const std::vector<uint8_t>& bytes,
                                                         std::string_view file_name,
                                                         std::optional<json::Value> caller_metadata_patch) {
    if (bytes.empty()) return err(kRaceBoxLabel + " import bytes are empty.");
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string storage;
    // Filled only when the bytes are not valid UTF-8. Otherwise it stays empty, and the next line
    // takes that as the sign to read the caller's bytes in place.
    if (!text::is_valid_utf8(view)) storage = decode_source_text(bytes);
    const TextLines lines(storage.empty() ? view : std::string_view(storage));

    // Lives outside the loop because the signature may stand in a preamble row above the header;
    // once set, it holds for the rows that follow.
    bool signature = false;
    std::optional<std::size_t> header;
    std::vector<std::string> header_fields;
    for (std::size_t i = 0; i < lines.size() && !header; ++i) {
        const std::string_view trimmed = trim_text(lines[i]);
        // Blank and "#" lines are passed over without being split, so a signature inside a "#"
        // line does not count.
        if (trimmed.empty() || trimmed.front() == '#') continue;
        std::vector<std::string> fields = split_csv_line(lines[i]);
        bool has_latitude = false;
        for (const std::string& field : fields) {
            const std::string key = normalize_field_key(field);
            if (key.size() >= 7 && key.compare(0, 7, "racebox") == 0) signature = true;
            if (racebox_key_contains(key, "latitude") || key == "lat") has_latitude = true;
        }
        if (has_latitude && signature) {
            // Setting the header also ends the search through the loop condition, so the first
            // qualifying row wins.
            header = i;
            header_fields = std::move(fields);
        }
    }
    if (!header) {
        // The two messages separate a file with the signature but no usable header from one that
        // lacks the signature altogether.
        return err(signature ? "RaceBox CSV header row not found after RaceBox signature."
                             : "CSV is not RaceBox CSV: missing RaceBox signature.");
    }
    if (auto wide = refuse_wide_csv_header(kRaceBoxLabel, lines[*header], ',')) return err(std::move(*wide));

    CsvImportSpec spec;
    spec.header_keys = racebox_column_keys(header_fields);
    spec.scales = racebox_speed_scales(spec.header_keys, header_fields);
    spec.extra_columns = derive_sog_cog_columns(spec.header_keys, header_fields, false);
    spec.reader_metadata = json::Value::object();
    spec.reader_metadata.set("bearingSourceMetadata", csv_heading_reference_metadata(header_fields, spec.header_keys));
    spec.extra_diagnostics = json::Value::object();
    // The zero-based header index equals the number of lines above it, blank and "#" lines
    // included: a header at index 12 reports 12.
    spec.extra_diagnostics.set("skippedPreambleRows", json::Value::unsigned_integer(*header));
    // This and the status below are fixed values, the same for each file that gets this far.
    spec.extra_diagnostics.set("imuFusionApplied", json::Value::boolean(false));
    spec.extra_diagnostics.set("imuFusionStatus", json::Value::string("deferred_no_canonical_motion_owner"));
    spec.caller_metadata_patch = std::move(caller_metadata_patch);
    spec.profile = {"racebox-csv", "racebox_csv", kRaceBoxLabel, "isRaceBoxCsv"};
    spec.preferred_kinds = {TimestampKind::iso_year_first, TimestampKind::day_first_dotted,
                            TimestampKind::numeric_auto};
    // An index into the same line list that is handed to the builder, so the two must be passed
    // together.
    spec.header_line_index = *header;
    return build_csv_import_result(lines, file_name, std::move(spec));
}

}  // namespace tillerwise::core::imports
