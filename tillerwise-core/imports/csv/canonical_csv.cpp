/*
 * Prepares canonical CSV text for the shared result assembly. It finds and checks the header row,
 * maps each field to a key for the provider, and gathers metadata, diagnostics and row options
 * into one CsvImportSpec. The data rows are left to build_csv_import_result, so failures raised
 * here concern only the header.
 */
#include "imports/csv/canonical_csv.hpp"

#include "imports/road/csv_text.hpp"
#include "imports/road/import_helpers.hpp"

namespace tillerwise::core::imports {

Result<NativeImportParseResult> parse_canonical_csv(const CsvReaderProfile& profile,
                                                    const std::vector<TimestampKind>& preferred_kinds,
                                                    CsvRowFlags flags, CanonicalCsvDocument document,
                                                    std::string_view file_name,
                                                    std::optional<json::Value> caller_metadata_patch) {
    const TextLines lines(document.csv_text);
    const std::optional<std::size_t> header = find_csv_header_line(lines);
    if (!header) return err("Canonical CSV header row not found.");
    // The width check runs on the raw header line, before it is split into fields.
    if (auto wide = refuse_wide_csv_header(profile.label, lines[*header], ',')) return err(std::move(*wide));
    const std::vector<std::string> fields = split_csv_line(lines[*header]);

    CsvImportSpec spec;
    spec.header_keys.reserve(fields.size());
    // Keys stay parallel to `fields`, one per column in the same order, and so do the scales
    // below.
    for (const std::string& field : fields) spec.header_keys.push_back(canonical_key_for_provider(profile.provider_id, field));
    if (!find_core_csv_columns(spec.header_keys)) {
        return err(profile.label + " canonicalization did not produce timestamp/lat/lon columns.");
    }
    // Derived from the finished keys together with the original field names, so it has to follow
    // the mapping above.
    spec.extra_columns = derive_sog_cog_columns(spec.header_keys, fields, false);

    json::Value reader_metadata = json::Value::object();
    reader_metadata.set("bearingSourceMetadata", csv_heading_reference_metadata(fields, spec.header_keys));
    reader_metadata.set("timestampInterpretation",
                        json::Value::string("timezone-unspecified values are treated as UTC"));
    // Only the metadata and diagnostics are moved out of `document`. Its text stays in place
    // because `lines` was built from it and is still needed by the final call.
    spec.reader_metadata = merge_json_objects(std::move(reader_metadata), std::move(document.metadata));

    json::Value extra = json::Value::object();
    extra.set("specializedCsvProvider", json::Value::boolean(true));
    extra.set("timezoneAssumption", json::Value::string("UTC when source carries no offset"));
    spec.extra_diagnostics = merge_json_objects(std::move(extra), std::move(document.diagnostics));

    // A factor of 1 for every column, as no unit conversion is asked for here.
    spec.scales.assign(fields.size(), 1.0f);
    spec.caller_metadata_patch = std::move(caller_metadata_patch);
    spec.profile = profile;
    spec.preferred_kinds = preferred_kinds;
    spec.header_line_index = *header;
    spec.flags = flags;
    return build_csv_import_result(lines, file_name, std::move(spec));
}

}  // namespace tillerwise::core::imports
