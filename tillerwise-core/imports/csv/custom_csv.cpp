/*
 * Reads custom CSV files, including the application's own exports, which are recognised by a type
 * line above the header. Both kinds need a UTC time column and must not have the TF35 columns. An
 * own export also has to carry a format version and a JSON metadata line in its preamble, and that
 * metadata becomes the base for the caller's patch. Both public overloads share
 * read_custom_csv_import, which fills a CsvImportSpec and leaves the rows to
 * build_csv_import_result.
 */
#include "imports/csv/custom_csv.hpp"

#include "imports/csv/tf35_csv.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/import_helpers.hpp"

#include <algorithm>

namespace tillerwise::core::imports {

namespace {

const std::string kLabel = "Custom CSV";
constexpr std::string_view kMetadataPrefix = "#Metadata:";

// Looks only at lines before `end`, which callers set to the header index, so a data row with the
// same text cannot count as a marker. The whole trimmed line must match, including letter case.
bool any_line_is(const TextLines& lines, std::size_t end, std::string_view wanted) {
    for (std::size_t i = 0; i < end; ++i) {
        if (trim_text(lines[i]) == wanted) return true;
    }
    return false;
}

bool contains(const std::vector<std::string>& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The metadata of an own export's preamble, with the request's patch laid over it.
Result<json::Value> own_export_patch(const TextLines& lines, std::size_t header,
                                     std::optional<json::Value> caller_patch) {
    // The version is checked before the metadata is looked for, so a file of another version gets
    // the version message even if its metadata is missing or malformed.
    if (!any_line_is(lines, header, "#FormatVersion:1")) return err("Unsupported Tillerwise CSV format version.");
    std::optional<std::string_view> json_text;
    // Stops at the first metadata line; later ones are ignored.
    for (std::size_t i = 0; i < header && !json_text; ++i) {
        const std::string_view line = trim_text(lines[i]);
        // substr shortens its result on a line shorter than the prefix, so such a line simply
        // compares unequal.
        if (line.substr(0, kMetadataPrefix.size()) == kMetadataPrefix) json_text = line.substr(kMetadataPrefix.size());
    }
    if (!json_text) return err("Tillerwise CSV metadata is missing.");
    auto parsed = json::parse(*json_text);
    if (!parsed) return err("Invalid Tillerwise CSV metadata: " + parsed.error().text());
    json::Value meta = std::move(parsed).value();
    if (!meta.is_object()) return err("Tillerwise CSV metadata must be an object.");
    // Fills `logName` from `headerTitle` only when it is absent, and `comments` from
    // `headerComments` likewise. This happens before the caller's patch, so the patch is applied
    // to the completed metadata.
    if (meta.find("logName") == nullptr) {
        if (const json::Value* title = meta.find("headerTitle")) meta.set("logName", *title);
    }
    if (meta.find("comments") == nullptr) {
        if (const json::Value* comments = meta.find("headerComments")) meta.set("comments", *comments);
    }
    return apply_import_metadata_patch(std::move(meta), std::move(caller_patch).value_or(json::Value()));
}

}  // namespace

// Maps the accepted time headers to the one key `timestamp`. A `timestamp_utc` column is renamed
// only for an own export; in any other file it keeps its name and does not count as the time
// column.
std::string custom_csv_column_key(std::string_view header, bool own_export) {
    std::string key = normalize_field_key(header);
    if (key == "isodatetimeutc" || (own_export && key == "timestamp_utc")) return "timestamp";
    return key;
}

namespace {

// `owned` is either null or the same buffer as `bytes`, passed again as something that may be
// given up.
Result<NativeImportParseResult> read_custom_csv_import(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* owned,
        std::string_view file_name, std::optional<json::Value> caller_metadata_patch) {
    CsvSource source;
    if (auto failure = read_csv_source(bytes, kLabel, source)) return err(std::move(*failure));
    const TextLines& lines = source.lines;
    const std::size_t header = source.header_index;
    const std::vector<std::string>& fields = source.header_fields;
    std::vector<std::string> normalized;
    normalized.reserve(fields.size());
    for (const std::string& field : fields) normalized.push_back(normalize_field_key(field));

    const bool own_export = any_line_is(lines, header, "#Type:Tillerwise");
    // Tests the plain normalised names, before custom_csv_column_key turns them into `timestamp`.
    // A header that already reads `timestamp` therefore does not satisfy this check.
    const bool has_time = contains(normalized, "isodatetimeutc") || (own_export && contains(normalized, "timestamp_utc"));
    if (!has_time) return err("CSV is not CustomCSV: missing ISODateTimeUTC column.");

    CsvImportSpec spec;
    spec.header_keys.reserve(fields.size());
    for (const std::string& field : fields) spec.header_keys.push_back(custom_csv_column_key(field, own_export));
    // Uses keys built by the TF35 rules rather than the ones just stored. As the time check comes
    // first, a TF35 file without an accepted time column gets the missing-column message instead.
    if (has_tf35_columns(tf35_header_keys(fields))) return err("CSV is TF35, not CustomCSV.");

    if (own_export) {
        // The caller's patch is moved in exactly one of the two branches: here it is merged into
        // the preamble's metadata, below it is passed on alone.
        auto patch = own_export_patch(lines, header, std::move(caller_metadata_patch));
        if (!patch) return err(std::move(patch).error());
        spec.caller_metadata_patch = std::move(patch).value();
    } else {
        spec.caller_metadata_patch = std::move(caller_metadata_patch);
    }
    spec.reader_metadata = json::Value::object();
    spec.reader_metadata.set("bearingSourceMetadata", csv_heading_reference_metadata(fields, spec.header_keys));
    spec.scales.assign(fields.size(), 1.0f);
    spec.profile = {"custom-csv", "custom_csv", kLabel, "isCustomCsv"};
    spec.preferred_kinds = {TimestampKind::iso_year_first, TimestampKind::numeric_auto};
    spec.header_line_index = header;
    // Only own exports may have rows without a position.
    spec.flags.allow_missing_position = own_export;
    // Done as the last step before the assembly, since it involves the buffer that the text was
    // read from. With a const input there is nothing to give up and `release_text` keeps its
    // default.
    if (owned != nullptr) spec.release_text = release_read_text(*owned, source);
    return build_csv_import_result(lines, file_name, std::move(spec));
}

}  // namespace

Result<NativeImportParseResult> parse_custom_csv_import(const std::vector<uint8_t>& bytes,
                                                        std::string_view file_name,
                                                        std::optional<json::Value> caller_metadata_patch) {
    return read_custom_csv_import(bytes, nullptr, file_name, std::move(caller_metadata_patch));
}

// A named rvalue reference is an lvalue, so `bytes` binds to the const parameter while its address
// lets the reader release the buffer. The caller should not count on the vector's contents
// afterwards.
Result<NativeImportParseResult> parse_custom_csv_import(std::vector<uint8_t>&& bytes,
                                                        std::string_view file_name,
                                                        std::optional<json::Value> caller_metadata_patch) {
    return read_custom_csv_import(bytes, &bytes, file_name, std::move(caller_metadata_patch));
}

}  // namespace tillerwise::core::imports
