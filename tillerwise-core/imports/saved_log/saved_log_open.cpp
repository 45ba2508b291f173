/*
 * Turns the bytes of a saved SW2 log into a result ready to open: file bytes, metadata, a summary
 * with time coverage, and a preparation record. The three prepare functions differ only in what
 * becomes of the input bytes and meet in prepare_saved_log, while the preflight just opens a
 * version 4 container and reads its coverage. A version 4 input passes seal check, cache lookup,
 * logical verification, integrity analysis and coverage in that order; another version is
 * transcoded and goes on to coverage. Later stages use the seal and track sources left by earlier
 * ones.
 */
#include "imports/saved_log/saved_log_open.hpp"

#include "base/large_buffer.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "codec/blake3.hpp"
#include "imports/saved_log/saved_log_cache.hpp"
#include "json/record.hpp"
#include "log_metadata/log_identity.hpp"
#include "sw2/file_version.hpp"
#include "sw2/open_summary.hpp"
#include "sw2_v4/analyses.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/prepared_import.hpp"
#include "sw2_v4/track_sources.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace tillerwise::core::imports {

namespace {

using calculation_timing::OperationStopwatch;
using calculation_timing::report_operation_progress;

json::Value ms_or_null(std::optional<double> ms) { return ms ? json::Value::floating(*ms) : json::Value(); }

// An unset time marks a stage that did not run and becomes null in the record, unlike a stage that
// took 0 ms. A version 4 file leaves conversion_ms unset, a transcoded one logical_verification_ms
// and integrity_ms.
struct StageTimes {
    double source_identity_ms = 0.0;
    std::optional<double> logical_verification_ms;
    std::optional<double> integrity_ms;
    std::optional<double> conversion_ms;
    double coverage_ms = 0.0;
};

json::Value preparation_record(uint32_t version, const std::string& identity, uint64_t source_bytes,
                               const StageTimes& t, double total_ms, json::Value integrity) {
    const bool v4 = version == 4;
    json::Value r = json::Value::object();
    r.set("schema", json::Value::string(std::string(kSavedLogOpenPreparationSchema)));
    r.set("canonicalVersion", json::Value::unsigned_integer(4));
    r.set("sourceVersion", json::Value::unsigned_integer(version));
    r.set("sourceBlake3", json::Value::string(identity));
    r.set("byteExact", json::Value::boolean(v4));
    r.set("automaticWindSaved", json::Value::boolean(false));
    r.set("sourceBytes", json::Value::unsigned_integer(source_bytes));
    r.set("preparationMs", json::Value::floating(total_ms));
    r.set("sourceIdentityMs", json::Value::floating(t.source_identity_ms));
    // The identity of a version 4 file is its verified seal, so that time counts as verification
    // too: 3 ms for the seal and 5 ms for the logical check give 8.
    r.set("verificationMs", ms_or_null(v4 ? std::optional<double>(t.source_identity_ms +
                                                                  t.logical_verification_ms.value_or(0.0))
                                          : std::nullopt));
    r.set("logicalVerificationMs", ms_or_null(t.logical_verification_ms));
    r.set("integrityMs", ms_or_null(t.integrity_ms));
    r.set("conversionMs", ms_or_null(t.conversion_ms));
    r.set("coverageMs", json::Value::floating(t.coverage_ms));
    r.set("timingSchemaVersion", json::Value::unsigned_integer(2));
    r.set("sourceIdentitySharedWithVerification", json::Value::boolean(v4));
    r.set("logIntegrity", std::move(integrity));
    return r;
}

// A copy of the input that fills with few page faults.
std::vector<uint8_t> copy_of(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> out;
    // Reserving first gives the advice a block this function has not written to yet, and the
    // insert then fits without a reallocation that would abandon the advised block.
    out.reserve(bytes.size());
    advise_huge_pages(out.data(), out.capacity());
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

NativeImportSourceResult saved_open_result(std::vector<uint8_t> bytes, SavedLogPreparation prepared) {
    NativeImportSourceResult out;
    out.provider_id = "sw2";
    out.bytes = std::move(bytes);
    out.meta = std::move(prepared.meta);
    out.summary = std::move(prepared.summary);
    out.diagnostics = std::move(prepared.preparation);
    out.native = true;
    return out;
}

// The coverage object of the bytes of a "timestamp" source.
// The smallest and largest finite value in [from, to), the first of equal ones (0 and -0) kept.
void finite_bounds(const uint8_t* from, const uint8_t* to, double& lo, double& hi, bool& any) {
    // The bounds and the flag are continued, not reset, so a caller starts from +inf, -inf and
    // false or hands in the result of an earlier scan. A trailing piece shorter than 8 bytes is
    // left out: 20 bytes hold two values.
    for (; from + sizeof(double) <= to; from += sizeof(double)) {
        double v;
        std::memcpy(&v, from, sizeof v);
        if (!std::isfinite(v)) continue;
        any = true;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
}

json::Value timestamp_coverage_of(std::span<const uint8_t> bytes) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr std::size_t kLanes = 4;
    // Four independent bounds, then the scan in order wherever a zero makes the sign of the
    // answer depend on which of two equal values came first.
    double lanes_lo[kLanes] = {kInf, kInf, kInf, kInf};
    double lanes_hi[kLanes] = {-kInf, -kInf, -kInf, -kInf};
    const std::size_t values = bytes.size() / sizeof(double);
    const std::size_t grouped = values - values % kLanes;
    for (std::size_t i = 0; i < grouped; i += kLanes) {
        for (std::size_t k = 0; k < kLanes; ++k) {
            double v;
            std::memcpy(&v, bytes.data() + (i + k) * sizeof(double), sizeof v);
            // The comparison is false for NaN and for both infinities, so such a value leaves its
            // lane unchanged.
            const bool finite = std::fabs(v) <= std::numeric_limits<double>::max();
            lanes_lo[k] = finite && v < lanes_lo[k] ? v : lanes_lo[k];
            lanes_hi[k] = finite && v > lanes_hi[k] ? v : lanes_hi[k];
        }
    }
    double lo = kInf;
    double hi = -kInf;
    for (std::size_t k = 0; k < kLanes; ++k) {
        lo = std::min(lo, lanes_lo[k]);
        hi = std::max(hi, lanes_hi[k]);
    }
    // With no finite value so far, lo is still +inf and hi -inf, and the comparison is false. The
    // tail scan can still set the flag: of 10 values, the last two are read there.
    bool any = lo <= hi;
    finite_bounds(bytes.data() + grouped * sizeof(double), bytes.data() + bytes.size(), lo, hi, any);
    // Take 5, 0, 7, 8, -0, 9, 9, 9. Lane 0 ends with -0 from index 4 and lane 1 with 0 from index
    // 1, so the merge, which keeps the first of equals, answers -0, though 0 came first. Scanning
    // again from empty bounds gives 0. The test catches both signs because -0 equals 0.0.
    if (lo == 0.0 || hi == 0.0) {
        lo = kInf;
        hi = -kInf;
        any = false;
        finite_bounds(bytes.data(), bytes.data() + bytes.size(), lo, hi, any);
    }
    if (!any) return json::Value();
    json::Value coverage = json::Value::object();
    coverage.set("startTs", json::Value::floating(lo));
    coverage.set("endTs", json::Value::floating(hi));
    return coverage;
}

// Where a version 4 file's prepared copy (the input unchanged) comes from.
enum class InputCopy {
    copied,     // a copy of the input
    handed,     // the caller's vector, moved in
    left_empty  // none: the caller keeps the input as the prepared copy
};

// The preparation of `bytes`; `owned` holds them when `copy` is `handed`.
Result<NativeImportSourceResult> prepare_saved_log(std::span<const uint8_t> bytes, InputCopy copy,
                                                   std::vector<uint8_t>* owned);

// The handed case empties the caller's vector, so it may run only once in a call: a cache hit
// returns right after it, and the other use lies behind that return. Moving a vector keeps its
// heap block, so spans into the input still point at live data.
std::vector<uint8_t> prepared_copy(std::span<const uint8_t> bytes, InputCopy copy, std::vector<uint8_t>* owned) {
    if (copy == InputCopy::handed) return std::move(*owned);
    if (copy == InputCopy::left_empty) return {};
    return copy_of(bytes);
}

}  // namespace

Result<json::Value> sw2_v4_timestamp_coverage(const sw2_v4::Sw2V4File& file) {
    auto ts = file.read_source("timestamp");
    if (!ts) return Err{std::move(ts).error()};
    return timestamp_coverage_of(ts->values.as_bytes());
}

Result<NativeImportSourceResult> prepare_saved_log_open(std::span<const uint8_t> bytes) {
    return prepare_saved_log(bytes, InputCopy::copied, nullptr);
}

Result<NativeImportSourceResult> prepare_saved_log_open_in_place(std::span<const uint8_t> bytes) {
    return prepare_saved_log(bytes, InputCopy::left_empty, nullptr);
}

Result<SavedLogOpenPreflight> inspect_saved_log_open(std::span<const uint8_t> bytes) {
    auto version = sw2::sw2_file_version(bytes);
    if (!version) return Err{std::move(version).error()};
    SavedLogOpenPreflight out;
    out.source_version = *version;
    // Other versions leave with the defaults: null coverage and full preparation required.
    if (*version != 4) return out;
    auto opened = sw2_v4::open_sw2_v4_bytes(bytes, 0);
    if (!opened) return Err{std::move(opened).error()};
    auto coverage = sw2_v4_timestamp_coverage(**opened);
    if (!coverage) return Err{std::move(coverage).error()};
    out.requires_full_preparation_for_planning = coverage->is_null();
    out.coverage = std::move(*coverage);
    return out;
}

Result<NativeImportSourceResult> prepare_saved_log_open_owned(std::vector<uint8_t> bytes) {
    // The view is taken before the vector can be moved out and points at the same block
    // afterwards. For versions other than 4 the vector is not moved from and is freed on return.
    const std::span<const uint8_t> view(bytes);
    return prepare_saved_log(view, InputCopy::handed, &bytes);
}

namespace {

Result<NativeImportSourceResult> prepare_saved_log(std::span<const uint8_t> bytes, InputCopy copy,
                                                   std::vector<uint8_t>* owned) {
    const OperationStopwatch total;
    report_operation_progress("identifying-saved-log");
    const sw2_v4::Sw2V4WritePolicy policy = sw2_v4::Sw2V4WritePolicy::speed_first(sw2_v4::Sw2V4Codec::lz4);
    const uint64_t budget = policy.decoded_cache_budget_bytes;

    auto version = sw2::sw2_file_version(bytes);
    if (!version) return Err{std::move(version).error()};
    const bool v4 = *version == 4;

    std::shared_ptr<sw2_v4::Sw2V4File> file;
    if (v4) {
        // The file reads the input where it lies: the bytes outlive it, and every lease of it
        // is dropped before the call returns.
        auto opened = sw2_v4::Sw2V4File::open_buffer(sw2_v4::AlignedBuffer::borrow(bytes), budget);
        if (!opened) return Err{std::move(opened).error()};
        file = std::move(*opened);
    }

    StageTimes times;
    std::string identity;
    std::optional<codec::Blake3Digest> seal;
    {
        const OperationStopwatch stage;
        if (v4) {
            // The seal is checked on each call, ahead of the lookup, so bytes that fail it never
            // reach a cached entry. The digest then serves as the identity, as the source of the
            // cache key and as input to the logical verification.
            auto verified = sw2_v4::verify_sw2_v4_file_seal(*file);
            if (!verified) return Err{std::move(verified).error()};
            seal = *verified;
            identity = sw2_v4::blake3_hex(*verified);
        } else {
            identity = sw2_v4::blake3_hex(codec::blake3(bytes));
        }
        times.source_identity_ms = stage.elapsed_ms();
    }

    const std::string key = saved_log_cache_key(identity);
    // Only version 4 files are looked up and stored; another version is transcoded anew at each
    // opening.
    if (v4) {
        auto hit = saved_log_preparation_cache().lookup(
            key, SavedLogHitTimes{total.elapsed_ms(), times.source_identity_ms});
        if (hit) return saved_open_result(prepared_copy(bytes, copy, owned), std::move(*hit));
    }

    std::vector<uint8_t> open_bytes;
    json::Value integrity;
    if (v4) {
        open_bytes = prepared_copy(bytes, copy, owned);
    } else {
        const OperationStopwatch stage;
        // The transcoded bytes come back opened and verified.
        auto prepared = sw2_v4::prepare_sw2_import_file(bytes, policy, {}, std::numeric_limits<double>::quiet_NaN());
        if (!prepared) return Err{std::move(prepared).error()};
        integrity = json::encode_value(prepared->prepared.log_integrity);
        open_bytes = std::move(prepared->prepared.bytes);
        file = std::move(prepared->file.file);
        times.conversion_ms = stage.elapsed_ms();
    }

    sw2_v4::Sw2V4TrackSources track;
    if (v4) {
        report_operation_progress("verifying-saved-log");
        {
            const OperationStopwatch stage;
            // The track sources stay leased for the stages after it, which read nothing else.
            if (auto verified = sw2_v4::verify_sw2_v4_logical_identity(*file, *seal, track); !verified) {
                return Err{std::move(verified).error()};
            }
            times.logical_verification_ms = stage.elapsed_ms();
        }
        report_operation_progress("checking-log-integrity");
        const OperationStopwatch stage;
        // The same track object passes from the logical check through this read to the analysis,
        // and the coverage stage below takes its timestamps from it, so it must not be released in
        // between.
        if (auto read = sw2_v4::read_track_sources(*file, track); !read) return Err{std::move(read).error()};
        auto analysed = sw2_v4::analyze_log_integrity(*file, track, {});
        if (!analysed) return Err{std::move(analysed).error()};
        integrity = json::encode_value(*analysed);
        times.integrity_ms = stage.elapsed_ms();
    }

    report_operation_progress("reading-log-coverage");
    SavedLogPreparation prepared;
    {
        const OperationStopwatch stage;
        auto metadata = file->metadata_value();
        if (!metadata) return Err{std::move(metadata).error()};
        prepared.meta = log_metadata::normalize_log_identity(std::move(*metadata));
        // A version 4 file holds its track sources from the stages before; a transcoded one reads them.
        auto meta = v4 ? sw2_v4::meta_only(*file, track) : sw2_v4::meta_only(*file);
        if (!meta) return Err{std::move(meta).error()};
        prepared.summary = sw2::serialize_sw2_import_summary_value(sw2_v4::summarize_sw2_v4_meta(*meta));
        auto coverage = v4 ? Result<json::Value>(timestamp_coverage_of(track.timestamp->values.as_bytes()))
                           : sw2_v4_timestamp_coverage(*file);
        if (!coverage) return Err{std::move(coverage).error()};
        prepared.summary.set("coverage", std::move(*coverage));
        times.coverage_ms = stage.elapsed_ms();
    }
    // The leases go before the file they came from, and both go before the result is handed on:
    // for a handed vector the file still borrows the block that open_bytes now owns.
    track = {};
    file.reset();

    // The source size comes from the span, which keeps the input's length. The handed vector has
    // been moved from by now and would report 0.
    prepared.preparation =
        preparation_record(*version, identity, bytes.size(), times, total.elapsed_ms(), std::move(integrity));
    // Reached only when each stage has succeeded, so a failed preparation leaves no entry. The
    // cache gets a copy because prepared is still needed for the result.
    if (v4) saved_log_preparation_cache().store(key, prepared);
    return saved_open_result(std::move(open_bytes), std::move(prepared));
}

}  // namespace

}  // namespace tillerwise::core::imports

// The compiled codecs of the records of saved_log_open.hpp.
TW_JSON_CODECS(tillerwise::core::imports::SavedLogOpenPreflight, write_text);
