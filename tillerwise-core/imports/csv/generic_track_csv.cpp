/*
 * Turns a comma-separated track log into an import result by filling one CsvImportSpec and handing
 * it to the shared result assembly. Both public overloads meet in one reader, which loads the
 * source, maps the header to canonical keys and refuses a file without the core columns before it
 * does any other work. The spec then gathers metadata from the lines above the header, derived
 * columns, excluded keys and the caller's patch. The lines are views that the assembly still
 * reads, so the source must live until it returns.
 */
#include "imports/csv/generic_track_csv.hpp"

#include "imports/road/csv_text.hpp"
#include "text/number_text.hpp"

#include <cmath>
#include <string>

namespace tillerwise::core::imports {

namespace {

const std::string kGenericTrackLabel = "Generic Track CSV";

// A finite decimal as a JSON number (integral values as integers); null otherwise.
json::Value comment_number(std::string_view text) {
    // Text that is no number gives null, "225" gives the integer 225 and "12.5" stays a floating
    // value. The 9.0e15 limit lies just below 2^53, so an integral value that passes it is exact
    // as a double and fits the cast.
    const std::optional<double> v = text::parse_double(text);
    if (!v || !std::isfinite(*v)) return json::Value();
    if (*v == std::floor(*v) && std::fabs(*v) < 9.0e15) return json::Value::signed_integer(static_cast<int64_t>(*v));
    return json::Value::floating(*v);
}

// "# Key: value" lines before the header, in file order; a later key replaces an earlier one.
json::Value comment_metadata(const TextLines& lines, std::size_t header_index) {
    json::Value meta = json::Value::object();
    for (std::size_t i = 0; i < header_index; ++i) {
        std::string_view line = trim_text(lines[i]);
        while (!line.empty() && line.front() == '#') line.remove_prefix(1);
        // The first colon splits the line, so "# Title: Race 3: Final" keeps "Race 3: Final" as
        // its title. Key names are compared with their case, and a line with another key adds
        // nothing.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = trim_text(line.substr(0, colon));
        const std::string_view value = trim_text(line.substr(colon + 1));
        if (key == "TWD") {
            meta.set("twd", comment_number(value));
        } else if (key == "BoatNo") {
            meta.set("boatNumber", comment_number(value));
        } else if (key == "Team") {
            meta.set("teamName", json::Value::string(std::string(value)));
        } else if (key == "Title") {
            meta.set("headerTitle", json::Value::string(std::string(value)));
        } else if (key == "Source") {
            meta.set("fileSource", json::Value::string(std::string(value)));
        }
    }
    return meta;
}

bool key_contains(const std::string& key, std::string_view part) { return key.find(part) != std::string::npos; }

bool has_key(const std::vector<std::string>& keys, std::string_view key) {
    for (const std::string& k : keys) {
        if (k == key) return true;
    }
    return false;
}

Result<NativeImportParseResult> read_generic_track_csv_import(const std::vector<uint8_t>& bytes,
        std::vector<uint8_t>* owned, std::string_view file_name, std::optional<json::Value> caller_metadata_patch) {
    CsvSource source;
    if (auto failure = read_csv_source(bytes, kGenericTrackLabel, source)) return err(std::move(*failure));
    const TextLines& lines = source.lines;
    const std::size_t header = source.header_index;
    const std::vector<std::string>& fields = source.header_fields;

    CsvImportSpec spec;
    spec.header_keys = collect_canonical_column_keys(fields);
    if (!find_core_csv_columns(spec.header_keys)) {
        return err("CSV is not Generic Track CSV: missing timestamp/lat/lon columns.");
    }
    // Logs with per-row counters and pitch targets also carry running totals that are no
    // channel of their own.
    if (has_key(spec.header_keys, "rowcount") && has_key(spec.header_keys, "pitchtarget")) {
        for (const std::string& key : spec.header_keys) {
            if (key_contains(key, "travel") || key_contains(key, "changes")) spec.excluded_keys.push_back(key);
        }
    }
    spec.reader_metadata = comment_metadata(lines, header);
    spec.reader_metadata.set("bearingSourceMetadata", csv_heading_reference_metadata(fields, spec.header_keys));
    spec.extra_columns = derive_sog_cog_columns(spec.header_keys, fields, false);
    // One factor per header field, all 1, so values keep the scale they have in the file.
    spec.scales.assign(fields.size(), 1.0f);
    spec.caller_metadata_patch = std::move(caller_metadata_patch);
    spec.profile = {"generic-track-csv", "generic", kGenericTrackLabel, "isGenericTrackCsv"};
    spec.preferred_kinds = {TimestampKind::numeric_auto, TimestampKind::iso_year_first};
    spec.header_line_index = header;
    // Set after the header and the comment lines have been read, because from here on the text may
    // be given up while the assembly walks the rows. A null pointer means the caller keeps its
    // bytes.
    if (owned != nullptr) spec.release_text = release_read_text(*owned, source);
    return build_csv_import_result(lines, file_name, std::move(spec));
}

}  // namespace

Result<NativeImportParseResult> parse_generic_track_csv_import(const std::vector<uint8_t>& bytes,
                                                               std::string_view file_name,
                                                               std::optional<json::Value> caller_metadata_patch) {
    return read_generic_track_csv_import(bytes, nullptr, file_name, std::move(caller_metadata_patch));
}

Result<NativeImportParseResult> parse_generic_track_csv_import(std::vector<uint8_t>&& bytes,
                                                               std::string_view file_name,
                                                               std::optional<json::Value> caller_metadata_patch) {
    // The named parameter is an lvalue, so the same vector is passed twice: once to be read and
    // once as the permission to release it.
    return read_generic_track_csv_import(bytes, &bytes, file_name, std::move(caller_metadata_patch));
}

}  // namespace tillerwise::core::imports
