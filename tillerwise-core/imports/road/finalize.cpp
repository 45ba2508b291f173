/*
 * Turns a parsed import into a finished result. The boat number source, the summary and the parser
 * diagnostics are taken from the parsed import first, because it is then moved into the encode
 * request. The columns are prepared together with their integrity result, then written as SW2 v4
 * bytes; an error from either step is returned at once. What comes out is gathered in an
 * EncodedImport and merged with the parts set aside earlier.
 */
#include "imports/road/finalize.hpp"

#include "base/le_bytes.hpp"
#include "base/saturating.hpp"
#include "imports/road/canonical_columnar.hpp"
#include "imports/road/import_helpers.hpp"
#include "json/record.hpp"
#include "log_integrity/log_integrity.hpp"
#include "log_metadata/log_metadata.hpp"
#include "sw2/provenance.hpp"
#include "sw2/thumbnail.hpp"
#include "sw2_v4/encoder.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::imports {

namespace {

// A value that cannot be read, a NaN and an infinity all become null, so the summary carries a
// finite number or nothing.
json::Value finite_or_null(const std::vector<uint8_t>& column, uint64_t index) {
    const auto v = read_le<double>(column, index);
    return v && std::isfinite(*v) ? json::Value::floating(*v) : json::Value();
}

}  // namespace

// Adds the largest skipped count found, not the sum: 990 rows with counts of 10 and 4 in the
// diagnostics give 1000.
uint32_t source_row_count(uint32_t rows, const json::Value& parser_diagnostics) {
    return saturating_add(rows, max_skipped_invalid_core_rows(parser_diagnostics));
}

json::Value native_import_summary(const sw2::Sw2CoreColumnBytes& core, uint32_t rows,
                                  std::vector<std::string> value_keys, json::Value thumbnail) {
    // The keys are this function's own copy, so sorting them leaves the caller's column order as
    // it was.
    std::stable_sort(value_keys.begin(), value_keys.end());
    json::Value summary = json::Value::object();
    summary.set("rows", json::Value::unsigned_integer(rows));
    summary.set("firstTs", finite_or_null(core.ts, 0));
    // The last time only when the column holds every row.
    summary.set("lastTs", rows > 0 && le_count<double>(core.ts) >= rows ? finite_or_null(core.ts, rows - 1) : json::Value());
    summary.set("firstLat", finite_or_null(core.lat, 0));
    summary.set("firstLon", finite_or_null(core.lon, 0));
    // Points into the thumbnail, so the text has to be copied out before the thumbnail is moved
    // into the summary below. A thumbnail without a text under "points" gives an empty string.
    const json::Value* points = thumbnail.is_object() ? thumbnail.find("points") : nullptr;
    summary.set("thumbPoints", points != nullptr && points->is_string() ? *points : json::Value::string(""));
    summary.set("thumbLatLon", json::Value::string(""));
    summary.set("thumbnail", std::move(thumbnail));
    summary.set("importedValueNames", json::Value::unsigned_integer(value_keys.size()));
    json::Array keys;
    keys.reserve(value_keys.size());
    for (std::string& key : value_keys) keys.push_back(json::Value::string(std::move(key)));
    summary.set("importedValueKeys", json::Value::array(std::move(keys)));
    return summary;
}

NativeImportSourceResult assemble_finalized_import(std::string label, EncodedImport encoded, json::Value summary,
                                                   json::Value parser_diagnostics,
                                                   std::string_view boat_number_source) {
    json::Value integrity = json::Value::object();
    integrity.set("logIntegrity", std::move(encoded.log_integrity));
    integrity.set("integrityMs", json::Value::floating(encoded.integrity_ms));
    integrity.set("formatVersion", json::Value::unsigned_integer(4));
    json::Value provider = json::Value::object();
    provider.set("nativeImportProviderId", json::Value::string(label));
    provider.set("parserDiagnostics", std::move(parser_diagnostics));

    NativeImportSourceResult result;
    // Later objects win: a "formatVersion" in the encode report gives way to the 4 set above, and
    // the label and parser diagnostics win over both. A null report adds nothing.
    result.diagnostics =
        merge_json_objects(merge_json_objects(std::move(encoded.encode_report), std::move(integrity)), std::move(provider));
    result.meta = std::move(encoded.meta);
    // Converted before the next key is set, so metadata that arrives as an ordered object leaves
    // as a sorted one.
    if (result.meta.kind() == json::Value::Kind::ordered_object) result.meta = std::move(result.meta).to_sorted_object();
    result.meta.set("boatNumberSource", json::Value::string(std::string(boat_number_source)));
    result.provider_id = std::move(label);
    result.bytes = std::move(encoded.bytes);
    result.summary = std::move(summary);
    result.native = true;
    return result;
}

sw2_v4::Sw2EncodeColumnarRequest finalize_encode_request(NativeParsedImport parsed, std::optional<std::string> payload_mode,
                                                      double now_ms) {
    // The context is filled while the parsed import is still whole, since to_encode_request
    // consumes it. With 500 rows kept and 20 skipped, the invalid count is 20 and the source row
    // count 520.
    log_integrity::LogIntegrityContext context;
    context.now_ms = now_ms;
    context.invalid_coordinate_count = max_skipped_invalid_core_rows(parsed.diagnostics);
    context.source_row_count = saturating_add(parsed.row_count, context.invalid_coordinate_count);
    context.truncated_last_row = log_integrity::metadata_marks_truncated_last_row(parsed.meta);
    sw2_v4::Sw2EncodeColumnarRequest request = to_encode_request(std::move(parsed), std::move(payload_mode));
    request.integrity_context = context;
    return request;
}

Result<NativeImportSourceResult> finalize_native_import(std::string label, NativeParsedImport parsed,
                                                        std::optional<std::string> payload_mode, double now_ms) {
    // Kept as a string of its own: the metadata it is derived from is moved away before the text
    // is used at the end.
    const std::string boat_source(log_metadata::boat_number_source(parsed.meta));
    json::Value summary =
        native_import_summary(parsed.core_columns, parsed.row_count, parsed.schema_columns,
                              sw2::serialize_library_thumbnail_payload_value(sw2::empty_library_thumbnail_payload(
                                  200, "missing_or_obsolete_metadata", sw2::kThumbnailSourceEmpty)));
    // A copy, because the original goes into the encode request with the rest of the import.
    json::Value parser_diagnostics = parsed.diagnostics;
    // The metadata (a FIT source archive can be large) is moved along, never copied.
    auto prepared =
        sw2_v4::encode_native_columnar(finalize_encode_request(std::move(parsed), std::move(payload_mode), now_ms), now_ms);
    if (!prepared) return err(std::move(prepared).error());
    const sw2_v4::Sw2V4WritePolicy policy = sw2_v4::Sw2V4WritePolicy::speed_first(sw2_v4::Sw2V4Codec::lz4);
    // Only the metadata of the prepared log is needed afterwards: its columns go back to the
    // system before the metadata (a FIT source archive can be large) is written.
    auto encoded = sw2_v4::encode_sw2_v4_columnar_releasing_columns(prepared->columnar, policy,
                                                                   sw2::Sw2V4Provenance::canonical_columnar());
    if (!encoded) return err(std::move(encoded).error());

    EncodedImport out;
    out.bytes = std::move(encoded->bytes);
    out.encode_report = json::encode_value(encoded->report);
    out.log_integrity = json::encode_value(prepared->integrity);
    // This is the time the preparing step reports; writing the file afterwards is not part of it.
    out.integrity_ms = prepared->preparation_ms;
    out.meta = std::move(prepared->columnar.meta);
    return assemble_finalized_import(std::move(label), std::move(out), std::move(summary), std::move(parser_diagnostics),
                                     boat_source);
}

}  // namespace tillerwise::core::imports
