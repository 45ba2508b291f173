/*
 * Turns the bytes of an SW2 file into version 4 bytes with a summary, an integrity result and a
 * JSON report, in two stages. In the first, a version 4 input is verified and kept byte for byte
 * unless normalising changes its boat number, while an older one is parsed, encoded anew and
 * compared with its parsed columns. The second stage adds automatic wind where the metadata calls
 * for it, rewrites the file and runs the first stage again on the outcome, keeping the identity of
 * the original input. An opened file travels together with its bytes, and may read from them in
 * place, so vectors are moved between the steps and not copied. Errors end the work at the step
 * where they occur.
 */
#include "sw2_v4/prepared_import.hpp"

#include "codec/blake3.hpp"
#include "json/record.hpp"
#include "sw2/file_version.hpp"
#include "sw2/thumbnail.hpp"
#include "sw2_v4/analyses.hpp"
#include "sw2_v4/columnar.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4/integrity_bytes.hpp"
#include "sw2_v4/metadata_rewrite.hpp"
#include "sw2_v4/reader.hpp"
#include "wind/automatic_wind.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace tillerwise::core::sw2_v4 {
namespace {

// The same count as kRewriteThumbnailPoints in metadata_rewrite.cpp, with which the stored
// thumbnail keys are built; here it serves both the lookup in the metadata and the thumbnail
// rebuilt from columns.
constexpr uint64_t kPreparedThumbnailPoints = 200;
// The columns that save_wind decodes before it works out the wind. The array size is written out:
// with fewer names than 14 the rest would silently be empty keys, with more the code does not
// compile.
constexpr std::array<std::string_view, 14> kAutomaticWindKeys = {
    "sog", "cog", "gps_cog_deg", "heading_deg", "heading", "hdg", "hdgtrue",
    "heel", "heel_deg", "twd", "twd_mag", "twd_sgp_deg", "twd_deg", "swd"};

// Both first-stage paths go through here, so that logIntegrity has one shape in their reports.
json::Value report_member_integrity(const log_integrity::LogIntegrityResult& result) {
    return json::encode_value(result);
}

// The first stage of a version 4 file already opened and verified; `bytes`, when given, are
// its bytes as the result is to carry them when nothing has to change (else a copy is made).
Result<Sw2V4PreparedImportFile> prepare_verified_v4(Sw2V4VerifiedFile verified, std::optional<std::vector<uint8_t>> bytes,
                                                    const Sw2V4WritePolicy& policy,
                                                    const log_integrity::LogIntegrityContext& context) {
    Sw2V4PreparedImport out;
    out.source_version = 4;
    // Taken before any repair, because `verified` may be replaced below and its digest would then
    // be that of the rewritten file.
    out.source_blake3 = blake3_hex(verified.digest);

    // Its array and object members stay in the file's bytes: a source archive can be large.
    auto metadata = verified.file->metadata_encoded();
    if (!metadata) return Err{std::move(metadata).error()};
    const json::Value* stored = metadata->find("boatNumber");
    const std::optional<json::Value> before = stored ? std::optional<json::Value>(*stored) : std::nullopt;
    // Normalising works on a copy, so the stored metadata stays as read for the steps that follow
    // when there is nothing to repair.
    json::Value normalized = *metadata;
    set_normalized_boat_number(normalized);
    const json::Value* after = normalized.find("boatNumber");
    // True when the entry appeared, vanished or changed its value. No entry before and one after
    // gives true; no entry on both sides, or an equal value on both, gives false and spares the
    // rewrite.
    const bool repaired = before.has_value() != (after != nullptr) || (before && after && !(*before == *after));

    if (repaired) {
        auto rewritten = rewrite_verified_sw2_v4_metadata(verified, normalized, policy);
        if (!rewritten) return Err{std::move(rewritten).error()};
        // The new file reads these bytes where they lie. Moving the vector keeps its buffer, so
        // the file stays usable once it is moved out as well.
        out.bytes = std::move(rewritten->output.bytes);
        verified = std::move(rewritten->file);
        // Read again from the new file, since the members of the earlier value may still lie in
        // the bytes of the file just replaced.
        metadata = verified.file->metadata_encoded();
        if (!metadata) return Err{std::move(metadata).error()};
    } else if (bytes) {
        // A move and not a copy: a caller may have opened `verified` over this very buffer, which
        // has to live on in the result.
        out.bytes = std::move(*bytes);
    } else {
        const auto held = verified.file->bytes();
        out.bytes.assign(held.begin(), held.end());
    }
    // Bound only now, after a repair may have put another file into `verified`.
    const Sw2V4File& file = *verified.file;

    const bool race_cut_slice = is_race_cut_slice_metadata(*metadata);
    auto meta = sw2_v4::meta_only(file);
    if (!meta) return Err{std::move(meta).error()};
    out.meta_only = std::move(*meta);
    out.summary = summarize_sw2_v4_meta(out.meta_only);
    // A race cut slice has its thumbnail drawn from its own rows even if the metadata holds one.
    // Otherwise the columns are decoded only when the metadata gave no thumbnail, the case for
    // which summarize_sw2_v4_meta passes "empty".
    if (race_cut_slice || out.summary.thumbnail.source == "empty") {
        auto columnar = to_columnar(file);
        if (!columnar) return Err{std::move(columnar).error()};
        out.summary.thumbnail = sw2::build_library_thumbnail_payload_from_core(*columnar, kPreparedThumbnailPoints);
        // Set along with the thumbnail, so that the summary does not keep the points from the
        // metadata beside a rebuilt one.
        out.summary.thumb_points = out.summary.thumbnail.points;
    }
    auto integrity = analyze_log_integrity(file, context);
    if (!integrity) return Err{std::move(integrity).error()};
    out.log_integrity = std::move(*integrity);

    json::Members report;
    report.emplace_back("schema", json::Value::string(std::string(kImportPreparationSchema)));
    report.emplace_back("sourceVersion", json::Value::unsigned_integer(4));
    report.emplace_back("sourceBlake3", json::Value::string(out.source_blake3));
    report.emplace_back("transcoded", json::Value::boolean(false));
    // Without a repair the output is the input's bytes moved or copied, hence exact; with one it
    // is a newly encoded file.
    report.emplace_back("byteExact", json::Value::boolean(!repaired));
    report.emplace_back("boatNumberRepaired", json::Value::boolean(repaired));
    report.emplace_back("logicalContentBlake3", json::Value::string(logical_content_blake3(file)));
    report.emplace_back("logIntegrity", report_member_integrity(out.log_integrity));
    out.report = json::Value::ordered_object(std::move(report));
    return Sw2V4PreparedImportFile{std::move(out), std::move(verified)};
}

// Keeps the opened file beside the encoder's output, so that the import can go on to the second
// stage without opening and verifying it again.
struct TranscodedFile {
    Sw2V4Transcoded transcoded;
    Sw2V4VerifiedFile file;
};

// Encodes parsed legacy columns as version 4 and gives the file out only after it has been opened,
// verified and compared with those columns. `bytes` must be the input that `columnar` was parsed
// from, as the provenance is taken from it.
Result<TranscodedFile> transcode_legacy(std::span<const uint8_t> bytes, const sw2::Sw2ParsedColumnar& columnar,
                                        const Sw2V4WritePolicy& policy) {
    auto provenance = legacy_sw2_provenance(bytes);
    if (!provenance) return Err{std::move(provenance).error()};
    // This encoder takes the columns as const and leaves them whole for the parity check below,
    // unlike the releasing one used by the metadata rewrite.
    auto encoded = encode_sw2_v4_columnar(columnar, policy, provenance->provenance);
    if (!encoded) return Err{std::move(encoded).error()};
    auto file = open_verified_sw2_v4_bytes(encoded->bytes, policy.decoded_cache_budget_bytes);
    if (!file) return Err{std::move(file).error()};
    if (auto parity = check_sw2_v4_rewrite_parity(*file->file, columnar); !parity) return Err{std::move(parity).error()};
    return TranscodedFile{Sw2V4Transcoded{std::move(*encoded), std::move(provenance->source_blake3), provenance->version},
                          std::move(*file)};
}

// The first stage for older versions. Summary and integrity come from the parsed source columns,
// while meta_only is read from the new version 4 file.
Result<Sw2V4PreparedImportFile> prepare_legacy(std::span<const uint8_t> bytes, const Sw2V4WritePolicy& policy,
                                               log_integrity::LogIntegrityContext context, double now_ms) {
    auto columnar = sw2_v4::parse_sw2_columnar_bytes(bytes, std::nullopt);
    if (!columnar) return Err{std::move(columnar).error()};
    Sw2V4PreparedImport out;
    out.summary = sw2::build_sw2_import_summary_from_columnar(*columnar);
    // The caller's clock only fills a gap: a time already in the context wins, and NaN, infinity
    // or a negative value such as -1 is ignored, while 0 is accepted.
    if (!context.now_ms && std::isfinite(now_ms) && now_ms >= 0) context.now_ms = now_ms;
    // Can only switch the flag on; a true value set by the caller stays true whatever the metadata
    // says.
    if (log_integrity::metadata_ignores_large_time_gaps(columnar->meta)) context.ignore_large_time_gaps = true;
    out.log_integrity = sw2_v4::analyze_sw2_columnar_integrity(*columnar, context);

    auto result = transcode_legacy(bytes, *columnar, policy);
    if (!result) return Err{std::move(result).error()};
    // Points into `result`, which stays alive to the end. Moving output.bytes out below leaves
    // output.report intact for the JSON report.
    Sw2V4Transcoded* transcoded = &result->transcoded;
    out.source_blake3 = transcoded->source_blake3;
    out.source_version = transcoded->source_version;
    out.bytes = std::move(transcoded->output.bytes);
    auto meta = sw2_v4::meta_only(*result->file.file);
    if (!meta) return Err{std::move(meta).error()};
    out.meta_only = std::move(*meta);

    json::Members report;
    report.emplace_back("schema", json::Value::string(std::string(kImportPreparationSchema)));
    report.emplace_back("sourceVersion", json::Value::unsigned_integer(out.source_version));
    report.emplace_back("sourceBlake3", json::Value::string(out.source_blake3));
    report.emplace_back("transcoded", json::Value::boolean(true));
    report.emplace_back("byteExact", json::Value::boolean(false));
    // The whole encode report is nested here, so logicalContentBlake3 sits inside it and not at
    // the top level as for a version 4 input.
    report.emplace_back("report", json::encode_value(transcoded->output.report));
    report.emplace_back("logIntegrity", report_member_integrity(out.log_integrity));
    out.report = json::Value::ordered_object(std::move(report));
    return Sw2V4PreparedImportFile{std::move(out), std::move(result->file)};
}

// Does nothing when `from` lacks the key. An existing member is overwritten where it stands, so
// the order of the report is kept; a new one goes to the end.
void copy_member(const json::Value& from, json::Value& to, std::string_view key) {
    const json::Value* value = from.find(key);
    if (value == nullptr) return;
    for (auto& [k, v] : to.members()) {
        if (k == key) {
            v = *value;
            return;
        }
    }
    to.members().emplace_back(std::string(key), *value);
}

// Same placing as copy_member, but with a value handed over by the caller.
void set_member(json::Value& to, std::string_view key, json::Value value) {
    for (auto& [k, v] : to.members()) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    to.members().emplace_back(std::string(key), std::move(value));
}

// The second stage over `opened`, a file opened over `first.bytes` and verified already when
// `verified` holds; a file that is not is verified before it is rewritten.
Result<Sw2V4PreparedImportFile> save_wind(Sw2V4PreparedImport first, Sw2V4VerifiedFile opened, bool verified,
                                          const Sw2V4WritePolicy& policy) {
    // The metadata decides first, so that a file which needs no wind costs no column decoding.
    auto metadata = opened.file->metadata_encoded();
    if (!metadata) return Err{std::move(metadata).error()};
    if (!wind::needs_automatic_wind(*metadata)) return Sw2V4PreparedImportFile{std::move(first), std::move(opened)};

    const std::vector<std::string> keep(kAutomaticWindKeys.begin(), kAutomaticWindKeys.end());
    // Decodes just the listed columns. That is enough because only the metadata of this partial
    // set is used later; the rewrite reads the telemetry from the opened file itself.
    auto columnar = sw2_v4_to_columnar(*opened.file, keep, false, ColumnarMetadata::encoded);
    if (!columnar) return Err{std::move(columnar).error()};
    // Here too the first stage's result goes back unchanged. With `verified` false the file
    // returned beside it is still unverified.
    if (!wind::prepare_automatic_wind(*columnar)) return Sw2V4PreparedImportFile{std::move(first), std::move(opened)};

    // Verification is put off until a rewrite is certain. It also supplies the digest, which the
    // rewrite records as the parent's in the provenance.
    if (!verified) {
        auto checked = verify_sw2_v4_file(std::move(opened.file));
        if (!checked) return Err{std::move(checked).error()};
        opened = std::move(*checked);
    }
    auto rewritten = rewrite_verified_sw2_v4_metadata(opened, columnar->meta, policy);
    if (!rewritten) return Err{std::move(rewritten).error()};
    // The old file has served its purpose once the rewrite has returned, so it is let go before
    // the new one is prepared.
    opened = {};
    // An empty context is enough, since the integrity result made here is replaced by the first
    // stage's below.
    auto second = prepare_verified_v4(std::move(rewritten->file), std::move(rewritten->output.bytes), policy, {});
    if (!second) return Err{std::move(second).error()};
    Sw2V4PreparedImport& out = second->prepared;
    // The second pass took the rewritten file for its source. Source digest, source version and
    // integrity are set back to those of the original input, in the struct and in the report
    // alike.
    out.source_blake3 = first.source_blake3;
    out.source_version = first.source_version;
    out.log_integrity = first.log_integrity;
    for (std::string_view key : {"sourceVersion", "sourceBlake3", "transcoded", "logIntegrity"}) {
        copy_member(first.report, out.report, key);
    }
    // The second pass compared the rewritten file with itself and can report true, but relative to
    // the original input the bytes have changed.
    set_member(out.report, "byteExact", json::Value::boolean(false));
    // Appended only on this path; a report without the member means that no wind was saved.
    set_member(out.report, "automaticWindSaved", json::Value::boolean(true));
    return second;
}

}  // namespace

// The span refers to a constant array and stays valid for the whole run.
std::span<const std::string_view> automatic_wind_keep_keys() { return kAutomaticWindKeys; }

// Strict about the type: an unsigned 1 matches, while a missing member, 2 or the text "1" does
// not.
bool is_race_cut_slice_metadata(const json::Value& metadata) {
    const json::Value* version = metadata.find("raceCutSliceVersion");
    return version != nullptr && version->kind() == json::Value::Kind::unsigned_integer && version->as_unsigned() == 1;
}

// Builds the summary from metadata alone, without decoding columns. Missing thumbnail texts become
// empty strings, and missing timestamps leave the summary's defaults.
sw2::Sw2ImportSummary summarize_sw2_v4_meta(const sw2::Sw2MetaOnly& meta) {
    sw2::Sw2ImportSummary out;
    out.rows = meta.rows_count;
    if (meta.first_ts) out.first_ts = static_cast<double>(*meta.first_ts);
    if (meta.last_ts) out.last_ts = static_cast<double>(*meta.last_ts);
    out.first_lat = meta.first_lat;
    out.first_lon = meta.first_lon;
    out.thumb_points = meta.thumbnail_points.value_or("");
    out.thumb_lat_lon = meta.thumbnail_lat_lon.value_or("");
    if (auto thumbnail = sw2::library_thumbnail_payload_from_meta(meta, kPreparedThumbnailPoints)) {
        out.thumbnail = std::move(*thumbnail);
    } else {
        out.thumbnail = sw2::empty_library_thumbnail_payload(kPreparedThumbnailPoints, "missing_or_obsolete_metadata", "empty");
    }
    out.imported_value_keys = meta.schema_columns;
    // Sorting comes first because std::unique drops only neighbouring duplicates: sog, cog, sog
    // becomes cog, sog, and the count below is 2.
    std::sort(out.imported_value_keys.begin(), out.imported_value_keys.end());
    out.imported_value_keys.erase(std::unique(out.imported_value_keys.begin(), out.imported_value_keys.end()),
                                  out.imported_value_keys.end());
    out.imported_value_names = out.imported_value_keys.size();
    return out;
}

Result<Sw2V4Transcoded> transcode_legacy_sw2_to_v4(std::span<const uint8_t> bytes,
                                                   const sw2::Sw2ParsedColumnar& columnar,
                                                   const Sw2V4WritePolicy& policy) {
    auto result = transcode_legacy(bytes, columnar, policy);
    if (!result) return Err{std::move(result).error()};
    return std::move(result->transcoded);
}

Result<Sw2V4PreparedImportFile> prepare_sw2_import_file(std::span<const uint8_t> bytes, const Sw2V4WritePolicy& policy,
                                                        log_integrity::LogIntegrityContext context, double now_ms) {
    auto version = sw2::sw2_file_version(bytes);
    if (!version) return Err{std::move(version).error()};
    // Anything but 4 takes the legacy path, the only one that uses now_ms; version 4 input is
    // analysed with the context as given.
    if (*version != 4) return prepare_legacy(bytes, policy, std::move(context), now_ms);
    // The seal check also yields the digest of the source bytes.
    auto verified = open_verified_sw2_v4_bytes(bytes, policy.decoded_cache_budget_bytes);
    if (!verified) return Err{std::move(verified).error()};
    // No bytes are handed over, so without a repair the result gets a copy of the file's own.
    return prepare_verified_v4(std::move(*verified), std::nullopt, policy, context);
}

Result<Sw2V4PreparedImport> prepare_sw2_import_bytes(std::span<const uint8_t> bytes, const Sw2V4WritePolicy& policy,
                                                     log_integrity::LogIntegrityContext context, double now_ms) {
    auto prepared = prepare_sw2_import_file(bytes, policy, std::move(context), now_ms);
    if (!prepared) return Err{std::move(prepared).error()};
    return std::move(prepared->prepared);
}

Result<Sw2V4PreparedImport> save_automatic_wind_into_sw2_v4(Sw2V4PreparedImport first, const Sw2V4WritePolicy& policy,
                                                            double /*now_ms*/) {
    // Opened without the full check. Passing false below makes save_wind verify the file if it has
    // to rewrite it.
    auto file = open_sw2_v4_bytes(first.bytes, policy.decoded_cache_budget_bytes);
    if (!file) return Err{std::move(file).error()};
    auto second = save_wind(std::move(first), Sw2V4VerifiedFile{std::move(*file), {}}, false, policy);
    if (!second) return Err{std::move(second).error()};
    return std::move(second->prepared);
}

// `first.file` must be verified already, as true skips the check before a rewrite.
Result<Sw2V4PreparedImportFile> save_automatic_wind_into_verified_sw2_v4(Sw2V4PreparedImportFile first,
                                                                         const Sw2V4WritePolicy& policy) {
    return save_wind(std::move(first.prepared), std::move(first.file), true, policy);
}

// `bytes` must be the very bytes of `file`: without a repair they become the result's bytes as
// they are.
Result<Sw2V4PreparedImportFile> prepare_verified_sw2_v4_import(Sw2V4VerifiedFile file, std::vector<uint8_t> bytes,
                                                               const Sw2V4WritePolicy& policy) {
    auto first = prepare_verified_v4(std::move(file), std::move(bytes), policy, {});
    if (!first) return Err{std::move(first).error()};
    return save_automatic_wind_into_verified_sw2_v4(std::move(*first), policy);
}

Result<Sw2V4PreparedImport> prepare_imported_sw2_v4(std::span<const uint8_t> bytes, const Sw2V4WritePolicy& policy,
                                                    log_integrity::LogIntegrityContext context, double now_ms) {
    auto first = prepare_sw2_import_file(bytes, policy, std::move(context), now_ms);
    if (!first) return Err{std::move(first).error()};
    auto second = save_automatic_wind_into_verified_sw2_v4(std::move(*first), policy);
    if (!second) return Err{std::move(second).error()};
    return std::move(second->prepared);
}

// Takes over the vector, so that version 4 input which needs no change passes through without a
// copy of the file.
Result<Sw2V4PreparedImport> prepare_imported_sw2_v4(std::vector<uint8_t> bytes, const Sw2V4WritePolicy& policy,
                                                    log_integrity::LogIntegrityContext context, double now_ms) {
    auto version = sw2::sw2_file_version(bytes);
    if (!version) return Err{std::move(version).error()};
    // The explicit span selects the other overload; passing the vector itself would call this
    // function again without end.
    if (*version != 4) return prepare_imported_sw2_v4(std::span<const uint8_t>(bytes), policy, std::move(context), now_ms);
    // The file and every value read from it end before the bytes, which the result takes over
    // (a moved vector keeps its bytes in place).
    auto verified = open_verified_sw2_v4_in_place(bytes, policy.decoded_cache_budget_bytes);
    if (!verified) return Err{std::move(verified).error()};
    // The check decoded every block into the cache; the steps after it read a few of them again.
    verified->file->release_cache();
    auto first = prepare_verified_v4(std::move(*verified), std::move(bytes), policy, context);
    if (!first) return Err{std::move(first).error()};
    auto second = save_automatic_wind_into_verified_sw2_v4(std::move(*first), policy);
    if (!second) return Err{std::move(second).error()};
    Sw2V4PreparedImport out = std::move(second->prepared);
    // The file may read the buffer now owned by `out`, so it is closed here, while that buffer is
    // sure to exist.
    second->file = {};
    return out;
}

}  // namespace tillerwise::core::sw2_v4
