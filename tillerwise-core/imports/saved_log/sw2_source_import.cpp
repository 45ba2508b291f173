/*
 * Imports a source that is already an SW2 file and answers version 4 bytes with metadata, summary
 * and diagnostics. The source is prepared once, then either the user's patch or the automatic wind
 * is applied, which yields a second preparation. The result's metadata, summary and coverage are
 * read from that second file, while the diagnostics also carry facts about the source kept from
 * the first. Each preparation is released as soon as its last value has been taken.
 */
#include "imports/saved_log/sw2_source_import.hpp"

#include "imports/road/import_helpers.hpp"
#include "imports/saved_log/saved_log_open.hpp"
#include "json/record.hpp"
#include "log_metadata/log_identity.hpp"
#include "sw2/open_summary.hpp"
#include "sw2_v4/analyses.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4/metadata_rewrite.hpp"
#include "sw2_v4/prepared_import.hpp"

namespace tillerwise::core::imports {

namespace {

// A missing key or a value that is not a boolean counts as false.
bool report_flag(const json::Value& report, std::string_view key) {
    const json::Value* v = report.find(key);
    return v != nullptr && v->is_bool() && v->as_bool();
}

// The prepared bytes with the patch applied over their metadata, prepared again.
Result<sw2_v4::Sw2V4PreparedImportFile> patched(const sw2_v4::Sw2V4PreparedImportFile& first, json::Value patch,
                                                const sw2_v4::Sw2V4WritePolicy& policy) {
    auto metadata = first.file.file->metadata_value();
    if (!metadata) return Err{std::move(metadata).error()};
    const json::Value changed = apply_import_metadata_patch(std::move(*metadata), std::move(patch));
    // The rewrite answers its result opened and verified, so it is not verified again.
    auto rewritten = sw2_v4::rewrite_verified_sw2_v4_metadata(first.file, changed, policy);
    if (!rewritten) return Err{std::move(rewritten).error()};
    return sw2_v4::prepare_verified_sw2_v4_import(std::move(rewritten->file), std::move(rewritten->output.bytes), policy);
}

}  // namespace

Result<NativeImportSourceResult> import_sw2_source(std::vector<uint8_t> bytes,
                                                   std::optional<json::Value> metadata_patch, double now_ms) {
    const sw2_v4::Sw2V4WritePolicy policy = sw2_v4::Sw2V4WritePolicy::speed_first(sw2_v4::Sw2V4Codec::lz4);
    auto first = sw2_v4::prepare_sw2_import_file(bytes, policy, {}, now_ms);
    // Swapping with an empty temporary frees the input's storage at once, where clear() would keep
    // its capacity through the steps below.
    std::vector<uint8_t>().swap(bytes);
    if (!first) return Err{std::move(first).error()};
    // These values describe the source and are copied out now, because the wind path moves the
    // whole first preparation away.
    const uint32_t source_version = first->prepared.source_version;
    const std::string source_blake3 = first->prepared.source_blake3;
    json::Value preparation = first->prepared.report;
    json::Value integrity = json::encode_value(first->prepared.log_integrity);
    const bool has_patch = metadata_patch.has_value();

    // The two changes exclude each other: with a patch, even an empty one, the automatic wind step
    // does not run.
    auto done = has_patch ? patched(*first, std::move(*metadata_patch), policy)
                          : sw2_v4::save_automatic_wind_into_verified_sw2_v4(std::move(*first), policy);
    if (!done) return Err{std::move(done).error()};
    // Assigning an error destroys what is left of the first preparation, so first must not be read
    // from here on.
    first = Err{std::string()};
    sw2_v4::Sw2V4PreparedImport* prepared = &done->prepared;
    const sw2_v4::Sw2V4File& file = *done->file.file;

    auto metadata = file.metadata_value();
    if (!metadata) return Err{std::move(metadata).error()};
    const bool wind_saved =
        report_flag(prepared->report, "automaticWindSaved") || report_flag(*metadata, "automaticWindSaved");
    auto meta = sw2_v4::meta_only(file);
    if (!meta) return Err{std::move(meta).error()};
    sw2::Sw2ImportSummary summary = sw2_v4::summarize_sw2_v4_meta(*meta);
    // A summary without a thumbnail source is replaced as a whole by the one from the preparation,
    // not just in its thumbnail.
    if (summary.thumbnail.source == "empty") summary = prepared->summary;
    json::Value summary_value = sw2::serialize_sw2_import_summary_value(summary);
    if (!summary_value.is_object()) return err(import_summary_serialization_error("the summary is not an object"));
    auto coverage = sw2_v4_timestamp_coverage(file);
    if (!coverage) return Err{std::move(coverage).error()};
    summary_value.set("coverage", std::move(*coverage));
    // This ends the life of the object behind the reference file, so metadata, summary and
    // coverage have to be read before it. prepared stays valid, and its bytes are moved out below.
    done->file = {};

    json::Value diagnostics = json::Value::object();
    diagnostics.set("schema", json::Value::string(std::string(kNativeSw2ImportSchema)));
    diagnostics.set("providerId", json::Value::string("sw2"));
    diagnostics.set("sourceVersion", json::Value::unsigned_integer(source_version));
    diagnostics.set("sourceBlake3", json::Value::string(source_blake3));
    diagnostics.set("canonicalVersion", json::Value::unsigned_integer(4));
    diagnostics.set("transcoded", json::Value::boolean(source_version < 4));
    diagnostics.set("metadataPatched", json::Value::boolean(has_patch));
    // A boat number repaired by the preparation changes the bytes too.
    diagnostics.set("byteExact", json::Value::boolean(source_version == 4 && !has_patch && !wind_saved &&
                                                      report_flag(preparation, "byteExact")));
    diagnostics.set("automaticWindSaved", json::Value::boolean(wind_saved));
    diagnostics.set("preparation", std::move(preparation));
    diagnostics.set("logIntegrity", std::move(integrity));

    NativeImportSourceResult result;
    result.provider_id = "sw2";
    result.bytes = std::move(prepared->bytes);
    result.meta = log_metadata::normalize_log_identity(std::move(*metadata));
    result.summary = std::move(summary_value);
    result.diagnostics = std::move(diagnostics);
    result.native = true;
    return result;
}

}  // namespace tillerwise::core::imports
