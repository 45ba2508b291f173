// The resident cross-log recompute: hands every resident log's inputs to the kernel as columns,
// runs it with the session's timeline cache and writes the seven series back through one atomic
// mutation batch.

#include "analyses/analysis_demand.hpp"
#include "analyses/cross_log_recompute/cross_log_recompute.hpp"
#include "base/bit_cast.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "crosslog/kernel.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "model/column_helpers.hpp"
#include "model/core_session.hpp"
#include "model/hydration.hpp"
#include "model/resident_log.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <span>

namespace tillerwise::core::analyses {

using namespace diagnostics;
using namespace edits;
using namespace model;

namespace {

using calculation_timing::OperationStopwatch;
using calculation_timing::OperationTimingStage;
using calculation_timing::operation_timing_stage;

constexpr std::string_view kRecomputeCrossLogOperation = "recomputeCrossLog";
// Milliseconds (60 * 60 * 1000), allowed on either side of a log's time range.
constexpr double kRaceStartWindowMs = 3600000.0;

// The append below copies raw memory, so the host's byte order becomes that of the packed bytes; a
// big-endian build stops here.
static_assert(std::endian::native == std::endian::little, "packed inputs are copied as they lie in memory");

// Appends the values' bytes (little-endian) in one step.
template <typename T>
void cross_log_append_values(std::vector<uint8_t>& out, const std::vector<T>& values) {
    // The write position is kept as an offset, not a pointer, because the resize may move the
    // buffer. An empty vector skips the copy, as its data pointer may be null.
    const std::size_t at = out.size();
    out.resize(at + sizeof(T) * values.size());
    if (!values.empty()) std::memcpy(out.data() + at, values.data(), sizeof(T) * values.size());
}

// The one builder for every mutation of the recompute. A derived column sets values only, a subset
// series sets all four optional parts, and a delete sets none, so the key and command alone
// describe it.
CoreSessionMutationRequest cross_log_mutation_request(uint64_t handle, std::string_view command, std::string_view key,
                                                      std::optional<std::vector<float>> values,
                                                      std::optional<std::vector<int32_t>> indexes,
                                                      std::optional<std::vector<double>> timestamps,
                                                      std::optional<json::Value> subset_metadata) {
    CoreSessionMutationRequest r;
    r.command = std::string(command);
    r.log_handle = handle;
    r.key = std::string(key);
    r.values = std::move(values);
    r.indexes = std::move(indexes);
    r.timestamps = std::move(timestamps);
    r.subset_metadata = std::move(subset_metadata);
    return r;
}

// The kernel's columns hold NaN where there is no value.
uint64_t cross_log_count(const std::vector<float>& values) {
    // Zero is a value and counts: 1, NaN, 0 gives 2.
    uint64_t n = 0;
    for (const float v : values) n += !std::isnan(v);
    return n;
}

CoreSessionMutationRequest cross_log_set_derived_column(uint64_t handle, std::string_view key,
                                                        std::vector<float> values) {
    return cross_log_mutation_request(handle, "setDerivedColumn", key, std::move(values), std::nullopt, std::nullopt,
                                      std::nullopt);
}

// A delete only for a column of that kind that the log has under that exact key.
void cross_log_delete_requests(const ResidentLeanLog& log, uint64_t handle, SourceKind kind, std::string_view key,
                               std::vector<CoreSessionMutationRequest>& out) {
    if (log.metric_entry(kind, key) == nullptr) return;
    // Any kind other than derived becomes a subset delete; the callers here pass only those two
    // kinds.
    out.push_back(cross_log_mutation_request(handle,
                                             kind == SourceKind::derived ? "deleteDerivedColumn" : "deleteSubsetSeries",
                                             key, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
}

// Turns a value per row into a change-only series: three parallel vectors with the row, time and
// value of each change. With finite times, the values NaN, 2, 2, NaN, 2, 3 keep rows 1 and 5; the
// gap does not start the 2 again.
void cross_log_subset_series_requests(const ResidentLeanLog& log, uint64_t handle, std::string_view key,
                                      const std::vector<float>& series, std::span<const double> ts,
                                      std::vector<CoreSessionMutationRequest>& out) {
    std::vector<int32_t> indexes;
    std::vector<double> timestamps;
    std::vector<float> values;
    for (std::size_t row = 0; row < series.size(); ++row) {
        const float v = series[row];
        // The bounds test stands before the read of the time, since the times may be fewer than
        // the rows. A change that falls on a row without a finite time is not lost: if the value
        // still holds on the next row with one, it is kept there.
        if (std::isnan(v) || row >= ts.size() || !std::isfinite(ts[row])) continue;
        if (!values.empty() && values.back() == v) continue;
        // Row numbers are stored as int32, so a row beyond 2147483647 is held at that limit
        // instead of wrapping to a negative number.
        indexes.push_back(static_cast<int32_t>(std::min<std::size_t>(row, 2147483647u)));
        timestamps.push_back(ts[row]);
        values.push_back(v);
    }
    // With nothing to write, a series left by an earlier run is removed, so that old values do not
    // stand as the new result.
    if (values.empty()) {
        cross_log_delete_requests(log, handle, SourceKind::subset, key, out);
        return;
    }
    json::Value meta = json::Value::object();
    meta.set("source", json::Value::string("derived"));
    meta.set("derivedKey", json::Value::string(std::string(key)));
    out.push_back(cross_log_mutation_request(handle, "setSubsetSeries", key, std::move(values), std::move(indexes),
                                             std::move(timestamps), std::move(meta)));
}

}  // namespace

SessionDiagnostic cross_log_error(std::string_view code, std::string message) {
    return SessionDiagnostic::error_owned(code, std::move(message));
}

// Works byte by byte and does not join neighbouring hyphens: " Wind shift #2! " becomes
// "Wind-shift--2". A character of two UTF-8 bytes gives two hyphens.
std::string cross_log_key_slug(std::string_view label) {
    std::string trimmed = std::string(text::trim_unicode_whitespace(label));
    for (char& c : trimmed) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!keep) c = '-';
    }
    const std::size_t a = trimmed.find_first_not_of('-');
    if (a == std::string::npos) return "settled";
    const std::size_t b = trimmed.find_last_not_of('-');
    return trimmed.substr(a, b - a + 1);
}

// Reads the column over the whole log length, as doubles with NaN for rows without a value. A
// missing metric is an error that names the log and key, so this serves the required inputs; the
// leg series go through cross_log_change_series, where a missing column is allowed.
Result<std::vector<double>, SessionDiagnostic> cross_log_source_column(const ResidentLeanLog& log,
                                                                       std::string_view key) {
    const ResidentMetricColumn* column = log.metric_by_key(key);
    if (column == nullptr) {
        return Err<SessionDiagnostic>{cross_log_error(
            "cross_log_source_missing", "Log " + log.log_id + " has no resident " + std::string(key) + " metric")};
    }
    return collect_column_values_or_nan(*column, 0, log.length);
}

Result<crosslog::CrossLogInputColumnRef, SessionDiagnostic> append_cross_log_input(const ResidentLeanLog& log,
                                                                                   std::string_view key,
                                                                                   std::vector<uint8_t>& packed) {
    auto values = cross_log_source_column(log, key);
    if (!values) return Err<SessionDiagnostic>{std::move(values).error()};
    crosslog::CrossLogInputColumnRef ref;
    ref.key = std::string(key);
    ref.type = "float64";
    // Taken before the append, so that it points at the first byte about to be written. Three rows
    // added to 24 packed bytes give offset 24 and byte length 24, and leave 48 bytes in the
    // buffer.
    ref.bytes.offset = packed.size();
    ref.bytes.byte_length = 8 * static_cast<uint64_t>(values->size());
    ref.length = values->size();
    // Infinities and every NaN pattern are reduced to the one quiet NaN, so the kernel's input has
    // a single form for "no value".
    for (double& v : *values) {
        if (!std::isfinite(v)) v = std::numeric_limits<double>::quiet_NaN();
    }
    cross_log_append_values(packed, *values);
    return ref;
}

namespace {

// A column's change-only series: the rows whose finite value differs from the last one kept.
struct CrossLogChangeSeries {
    // Parallel to `values`: entry i of both describes the same change, and rows ascend.
    std::vector<int32_t> rows;
    std::vector<double> values;
};

// Gives nothing both for a column the log lacks and for one without a finite value; callers treat
// the two alike, as a log without that series.
std::optional<CrossLogChangeSeries> cross_log_change_series(const ResidentLeanLog& log, std::string_view key) {
    const ResidentMetricColumn* column = log.metric_by_key(key);
    if (column == nullptr) return std::nullopt;
    CrossLogChangeSeries out;
    // Reading in blocks keeps the buffer at 32 KiB (4096 doubles) whatever the log's length. A log
    // of 10000 rows is read as 4096, 4096 and 1808.
    constexpr std::size_t kBlock = 4096;
    std::array<double, kBlock> block;
    for (std::size_t start = 0; start < log.length; start += kBlock) {
        const std::size_t n = std::min<std::size_t>(kBlock, log.length - start);
        read_column_values_or_nan(*column, start, std::span<double>(block.data(), n));
        for (std::size_t i = 0; i < n; ++i) {
            const double v = block[i];
            if (!std::isfinite(v)) continue;
            // Compares with the last value kept, not with the previous row of the block, so a run
            // that crosses a block border or a gap still gives one entry.
            if (!out.values.empty() && out.values.back() == v) continue;
            // The block's start is added back to get the row in the log, with the same int32 limit
            // as for the written subset series.
            out.rows.push_back(static_cast<int32_t>(std::min<std::size_t>(start + i, 2147483647u)));
            out.values.push_back(v);
        }
    }
    if (out.rows.empty()) return std::nullopt;
    return out;
}

// Packs the row numbers first and the values right behind them. Three changes appended at offset
// 96 put 12 bytes of rows at 96 and 24 bytes of values at 108. Each offset must be read just
// before its own append, or it would point at the wrong block.
std::optional<crosslog::CrossLogSeriesRef> append_cross_log_series(std::string_view key,
                                                                   const std::optional<CrossLogChangeSeries>& series,
                                                                   std::vector<uint8_t>& packed) {
    if (!series) return std::nullopt;
    crosslog::CrossLogSeriesRef ref;
    ref.idx.key = std::string(key) + ":idx";
    ref.idx.type = "int32";
    ref.idx.bytes.offset = packed.size();
    ref.idx.bytes.byte_length = 4 * static_cast<uint64_t>(series->rows.size());
    ref.idx.length = series->rows.size();
    cross_log_append_values(packed, series->rows);
    ref.val.key = std::string(key) + ":val";
    ref.val.type = "float64";
    ref.val.bytes.offset = packed.size();
    ref.val.bytes.byte_length = 8 * static_cast<uint64_t>(series->values.size());
    ref.val.length = series->values.size();
    cross_log_append_values(packed, series->values);
    return ref;
}

// Sizes the parallel arrays of both input paths, which pair an input with its slot by position; a
// new dense input needs an entry in each of them.
constexpr std::size_t kCrossLogDenseInputs = 4;  // ts, x, y, updistabs as f64

// The entry's race flag, race start (within an hour of the log's times) and length.
void cross_log_entry_facts(const ResidentLeanLog& log, crosslog::CurrentLegEntryRequest& entry);

// A dense f64 column's rows in place when it stores every row and each is finite or the NaN
// that reading it out would give (so that its values are those read out, bit for bit); else empty.
std::span<const double> cross_log_stored_rows(const ResidentMetricColumn* column, uint64_t rows) {
    const std::span<const double> stored = stored_f64_rows(column, rows);
    // An empty span means "not readable in place", so a column that stores fewer rows than the
    // log, or a log without rows, takes the caller's copying path.
    if (rows == 0 || stored.size() != rows) return {};
    // NaN never equals NaN, so the test compares bits. An infinity or a NaN with another pattern
    // sends the column to the copying path, which normalises it.
    const uint64_t nan_bits = bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN());
    for (const double v : stored) {
        if (!std::isfinite(v) && bit_cast<uint64_t>(v) != nan_bits) return {};
    }
    return stored;
}

// A dense f32 column's rows in place when it stores every row (each reads as its copy would:
// finite, else NaN); else empty.
std::span<const float> cross_log_stored_f32_rows(const ResidentMetricColumn* column, uint64_t rows) {
    const std::span<const float> stored = stored_f32_rows(column, rows);
    return rows == 0 || stored.size() != rows ? std::span<const float>() : stored;
}

// The log's inputs for the kernel as columns, each dense one read in place or read out once
// (already NaN where the value is not finite).
Result<crosslog::CrossLogEntryColumns, SessionDiagnostic> cross_log_log_columns(const ResidentLeanLog& log) {
    crosslog::CrossLogEntryColumns out;
    out.entry.log_id = log.log_id;
    // The four arrays below run in parallel: index i is the same input in each. For every input
    // one of the three forms is filled: the f64 view, the f32 view or the owned copy.
    std::vector<double>* dense[kCrossLogDenseInputs] = {&out.ts, &out.x, &out.y, &out.updistabs};
    std::span<const double>* stored[kCrossLogDenseInputs] = {&out.stored_ts, &out.stored_x, &out.stored_y,
                                                             &out.stored_updistabs};
    // x, y and updistabs are read in place as f32 too (the kernel reads them by row).
    std::span<const float>* stored_f32[kCrossLogDenseInputs] = {nullptr, &out.stored_x_f32, &out.stored_y_f32,
                                                                &out.stored_updistabs_f32};
    const std::string_view keys[kCrossLogDenseInputs] = {"ts", "x", "y", "updistabs"};
    for (std::size_t i = 0; i < kCrossLogDenseInputs; ++i) {
        const ResidentMetricColumn* column = log.metric_by_key(keys[i]);
        if (const std::span<const double> rows = cross_log_stored_rows(column, log.length); !rows.empty()) {
            *stored[i] = rows;
            // A span does not own its rows, so the column's values go along in `stored_owners`
            // with each view handed out.
            out.stored_owners.push_back(column->values);
            continue;
        }
        // The null slot is that of "ts": times have no f32 view, so a time column not usable as
        // f64 is read out to doubles below.
        if (stored_f32[i] != nullptr) {
            if (const std::span<const float> rows = cross_log_stored_f32_rows(column, log.length); !rows.empty()) {
                *stored_f32[i] = rows;
                out.stored_owners.push_back(column->values);
                continue;
            }
        }
        // The last resort for other storage forms, and the place where a missing column turns into
        // the log's failure.
        auto values = cross_log_source_column(log, keys[i]);
        if (!values) return Err<SessionDiagnostic>{std::move(values).error()};
        *dense[i] = std::move(*values);
    }
    // Both leg series are optional: without one the slot keeps its default and the log is still
    // handed to the kernel.
    for (const auto& [key, series] : {std::pair{"leg", &out.leg}, std::pair{"leg_kind", &out.leg_kind}}) {
        if (auto changes = cross_log_change_series(log, key)) {
            *series = crosslog::CrossLogEntryColumns::Series{std::move(changes->rows), std::move(changes->values)};
        }
    }
    cross_log_entry_facts(log, out.entry);
    return out;
}

// Shared by the packed and the column path, so that both describe a log to the kernel with the
// same facts.
void cross_log_entry_facts(const ResidentLeanLog& log, crosslog::CurrentLegEntryRequest& entry) {
    entry.is_race_log = is_cross_log_race_log(log.metadata.race_type, log.metadata.is_sail_gp_csv);
    const std::optional<double> start = log.metadata.race_start_time;
    // The race start stays unset unless it is finite and near the log's own times. For times from
    // 10000000 to 12000000 ms, starts from 6400000 to 15600000 are taken, both ends included. A
    // time column without a finite range gives no start either.
    if (start && std::isfinite(*start)) {
        if (const ResidentMetricColumn* ts = log.metric_by_key("ts")) {
            if (const auto range = ts->finite_range();
                range && *start >= range->first - kRaceStartWindowMs && *start <= range->second + kRaceStartWindowMs) {
                entry.race_start_time = *start;
            }
        }
    }
    entry.length = log.length;
}

}  // namespace

// The packed counterpart of cross_log_log_columns. It appends ts, x, y, updistabs, then leg and
// leg_kind, and each reference holds its offset in `packed`. A missing dense column ends it with
// an error, and the inputs appended before it stay in the buffer.
Result<crosslog::CurrentLegEntryRequest, SessionDiagnostic> cross_log_log_inputs(const ResidentLeanLog& log,
                                                                                 std::vector<uint8_t>& packed) {
    crosslog::CurrentLegEntryRequest entry;
    entry.log_id = log.log_id;
    const std::pair<std::string_view, crosslog::CrossLogInputColumnRef*> dense[kCrossLogDenseInputs] = {
        {"ts", &entry.ts}, {"x", &entry.x}, {"y", &entry.y}, {"updistabs", &entry.updistabs}};
    for (const auto& [key, ref] : dense) {
        auto appended = append_cross_log_input(log, key, packed);
        if (!appended) return Err<SessionDiagnostic>{std::move(appended).error()};
        *ref = std::move(*appended);
    }
    // Each change series is built completely before its bytes are appended; one that does not
    // exist adds no bytes and leaves its reference unset.
    entry.leg_series = append_cross_log_series("leg", cross_log_change_series(log, "leg"), packed);
    entry.leg_kind_series = append_cross_log_series("leg_kind", cross_log_change_series(log, "leg_kind"), packed);
    cross_log_entry_facts(log, entry);
    return entry;
}

// Looks only at the id, race type and csv flag of each log, not at column values. The recompute
// and outside callers share it, so both see the same group.
CrossLogEligibilityStatus cross_log_eligibility_status(const CoreSession& session) {
    std::vector<CrossLogEligibilityInput> inputs;
    inputs.reserve(session.logs().size());
    for (const ResidentLeanLog& log : session.logs()) {
        inputs.push_back({log.log_id, log.metadata.race_type, log.metadata.is_sail_gp_csv});
    }
    CrossLogEligibility e = cross_log_eligibility(inputs);
    return {std::move(e.status), std::move(e.selected_log_ids)};
}

// Hydrates the inputs, runs the kernel, plans the mutations of all logs and commits them in one
// batch. Until that batch, column writes are only collected, so a failure in an earlier step
// applies none of them. `total` times the whole run, while `stage` is restarted for each timed
// part.
Result<CrossLogRecomputeResult, SessionDiagnostics> recompute_cross_log_with_profiling(CoreSession& session,
                                                                                       std::string_view reason,
                                                                                       bool detailed_profiling) {
    const std::vector<ResidentLeanLog>& resident_logs = session.logs();
    const OperationStopwatch total;
    OperationStopwatch stage;
    std::vector<OperationTimingStage> stages;
    auto fail = [](std::string_view code, std::string message) {
        return Err<SessionDiagnostics>{SessionDiagnostics{cross_log_error(code, std::move(message))}};
    };
    auto fail_with = [](SessionDiagnostic d) { return Err<SessionDiagnostics>{SessionDiagnostics{std::move(d)}}; };

    // A reason of only whitespace counts as empty. The trimmed text is used again below for the
    // transaction id.
    const std::string trimmed = std::string(text::trim_unicode_whitespace(reason));
    if (trimmed.empty()) return fail("cross_log_reason", "Cross-log recompute reason must be non-empty");
    if (resident_logs.empty()) return fail("cross_log_logs", "Cross-log recompute requires at least one resident log");

    {
        // All six inputs of all logs are requested in one call, and before anything reads a
        // column. A failure here ends the run with no kernel work done.
        std::vector<MetricHydrationRef> refs;
        for (const ResidentLeanLog& log : resident_logs) {
            for (std::string_view key : {"updistabs", "leg", "leg_kind", "x", "y", "ts"}) {
                refs.push_back({log.log_handle, std::string(key), std::nullopt});
            }
        }
        auto hydrated = session.ensure_logs_hydrated(refs);
        if (!hydrated) return fail("sw2_v4_hydration_failed", std::move(hydrated).error());
    }

    std::vector<std::string> open_ids;
    for (const ResidentLeanLog& log : resident_logs) open_ids.push_back(log.log_id);
    CrossLogEligibilityStatus eligibility = cross_log_eligibility_status(session);
    const std::set<std::string> eligible(eligibility.log_ids.begin(), eligibility.log_ids.end());

    // The kernel packs and decodes one log at a time.
    crosslog::CrossLogDerivedPackedRequest request;
    // Every resident log is open to the kernel, but only the eligible ones are named for the
    // comparison between logs. No entries are set here: the reader below supplies them one by one.
    request.open_log_ids = open_ids;
    request.cross_log_open_log_ids = eligibility.log_ids;
    request.detailed_profiling = detailed_profiling;
    stages.push_back(
        operation_timing_stage("crosslog_hydration_input_pack", {}, std::nullopt, "exclusive", 0, stage.elapsed_ms()));
    const OperationStopwatch kernel_watch;

    std::vector<std::array<std::string, 2>> identities;
    // Pairs each id with the log's handle text, in session order, so a log that returns under the
    // same id with another handle text changes the key. With revisions 4 and 2 and one log the key
    // looks like [4,2,[["a","h1"]]].
    for (const ResidentLeanLog& log : resident_logs) identities.push_back({log.log_id, log.handle_text});
    const std::string cache_key = "[" + std::to_string(session.revisions().metadata_revision) + "," +
                                  std::to_string(session.revisions().selection_revision) + "," +
                                  json::encode_text(identities) + "]";

    // A log whose inputs do not read ends the kernel; its diagnostic is the recompute's failure.
    std::optional<SessionDiagnostic> pack_failure;
    // `k` is a position in the resident logs, whose count is passed to the kernel as the number of
    // entries. The kernel's error carries only text, so the full diagnostic is set aside in
    // `pack_failure`.
    const crosslog::CrossLogEntryReader read = [&](std::size_t k) -> Result<crosslog::CrossLogEntryColumns> {
        auto columns = cross_log_log_columns(resident_logs[k]);
        if (columns) return std::move(*columns);
        pack_failure = std::move(columns).error();
        return err(pack_failure->message);
    };
    auto response = crosslog::run_crosslog_kernel_columns(std::move(request), resident_logs.size(), read,
                                                          &session.analysis_caches_mut().crosslog_derived_series,
                                                          cache_key);
    // Tested before the response, or a missing input would be reported under the general kernel
    // code instead of its own.
    if (pack_failure) return fail_with(std::move(*pack_failure));
    if (!response) return fail("cross_log_kernel_failed", std::move(response).error());
    std::vector<crosslog::CrossLogOutputColumns>& kernel_outputs = response->outputs;
    const crosslog::CrossLogDerivedProfile& kernel_profile = response->profile;
    // Marked inclusive because the kernel's own timings, added as separate stages below, lie
    // within this span.
    stages.push_back(operation_timing_stage("crosslog_kernel",
                                            {"vmc", "toturn", "currentlegsailed", "dtl", "ttl", "rank", "leader"},
                                            std::nullopt, "inclusive", 0, kernel_watch.elapsed_ms()));

    // The profile is read through its JSON form, so its timings are found by field name: a new
    // numeric field ending in "Ms" becomes a stage without a change here, unless the filter below
    // excludes it.
    const json::Value profile_value = json::encode_value(kernel_profile);
    if (profile_value.is_object()) {
        const uint64_t rows = kernel_profile.total_samples;
        std::vector<std::pair<std::string, double>> timed;
        for (const auto& [key, value] : profile_value.members()) {
            // Leaves out whatever is not a number of milliseconds, and also "coreMs" and every
            // name containing "Accounted". A field such as "driverLoopMs" becomes the stage
            // "crosslog_driverLoopMs".
            if (key.size() < 2 || !key.ends_with("Ms") || key.find("Accounted") != std::string::npos ||
                key == "coreMs" || !value.is_number()) {
                continue;
            }
            timed.emplace_back(key, value.to_double());
        }
        // Sorted by name, so the stages come in the same order on every run.
        std::sort(timed.begin(), timed.end());
        for (const auto& [key, ms] : timed) {
            const bool inclusive = key == "driverLoopMs" && detailed_profiling;
            stages.push_back(operation_timing_stage("crosslog_" + key, {}, std::nullopt,
                                                    inclusive ? "inclusive" : "exclusive", rows, ms));
        }
    }

    stage = OperationStopwatch();
    // Whether any eligible log has a rank decides what every log is written; then each log's
    // columns are moved into its mutations.
    bool temporal_overlap = false;
    for (const crosslog::CrossLogOutputColumns& out : kernel_outputs) {
        // One rank is enough for all: if only the second of two eligible logs has ranks, the first
        // is still written as part of the comparison. Ranks of a log that is not eligible do not
        // count.
        if (eligible.contains(out.log_id) && cross_log_count(out.rank) > 0) {
            temporal_overlap = true;
            break;
        }
    }
    std::vector<CoreSessionMutationRequest> mutations;
    CrossLogRecomputeResult result;
    for (crosslog::CrossLogOutputColumns& out : kernel_outputs) {
        const std::optional<uint64_t> handle = session.handle_for_log_id(out.log_id);
        const ResidentLeanLog* log = handle ? session.log(*handle) : nullptr;
        if (log == nullptr) {
            return fail("cross_log_source_missing", "Log " + out.log_id + " has no resident ts metric");
        }
        CrossLogRecomputeLogOutput summary;
        summary.log_handle = *handle;
        summary.log_id = out.log_id;
        // Records a key and its number of values in the log's summary. It must run before the
        // vector is moved into a mutation, since afterwards there would be nothing left to count.
        auto note = [&](std::string_view key, const std::vector<float>& values) {
            summary.output_keys.emplace_back(key);
            summary.finite_counts.push_back({std::string(key), cross_log_count(values)});
        };
        const std::pair<std::string_view, std::vector<float>*> progress[3] = {
            {"toturn", &out.toturn}, {"currentlegsailed", &out.currentlegsailed}, {"vmc", &out.vmc}};
        // These three are written for every log, eligible or not; only the series that compare
        // logs depend on the overlap.
        for (const auto& [key, values] : progress) {
            note(key, *values);
            mutations.push_back(cross_log_set_derived_column(*handle, key, std::move(*values)));
        }
        if (temporal_overlap && eligible.contains(out.log_id)) {
            // The times where they lie when stored as f64 (a time that is not finite is skipped
            // either way), else read out.
            std::vector<double> ts_copy;
            // `ts` may be a view of `ts_copy`, which is therefore declared outside the branch that
            // fills it and lives until both subset series are built.
            std::span<const double> ts = stored_f64_rows(log->metric_by_key("ts"), log->length);
            if (ts.empty()) {
                auto read = cross_log_source_column(*log, "ts");
                if (!read) return fail_with(std::move(read).error());
                ts_copy = std::move(*read);
                ts = ts_copy;
            }
            note("dtl", out.dtl);
            mutations.push_back(cross_log_set_derived_column(*handle, "dtl", std::move(out.dtl)));
            if (eligibility.group == "race") {
                note("ttl", out.ttl);
                mutations.push_back(cross_log_set_derived_column(*handle, "ttl", std::move(out.ttl)));
            } else {
                // Outside the race group there is no "ttl"; one left from an earlier race run is
                // removed in the same batch.
                cross_log_delete_requests(*log, *handle, SourceKind::derived, "ttl", mutations);
            }
            // Counts the kernel's values per row, not the points stored. With finite times, ranks
            // 1, 1, 1, 2 count as 4 while the subset series keeps 2 points. Both keys are also
            // listed when the series is empty and only a delete, or nothing, is requested.
            note("leader", out.leader);
            note("rank", out.rank);
            cross_log_subset_series_requests(*log, *handle, "leader", out.leader, ts, mutations);
            cross_log_subset_series_requests(*log, *handle, "rank", out.rank, ts, mutations);
        } else {
            // Without an overlap, or for a log that is not eligible, results of an earlier
            // comparison are removed, so they do not remain beside the newly written progress
            // columns.
            cross_log_delete_requests(*log, *handle, SourceKind::derived, "dtl", mutations);
            cross_log_delete_requests(*log, *handle, SourceKind::derived, "ttl", mutations);
            cross_log_delete_requests(*log, *handle, SourceKind::subset, "leader", mutations);
            cross_log_delete_requests(*log, *handle, SourceKind::subset, "rank", mutations);
        }
        result.outputs.push_back(std::move(summary));
        // Drops what is left of this log's kernel output before the next log's mutations are
        // built.
        out = {};
    }
    stages.push_back(
        operation_timing_stage("crosslog_output_decode_plan", {}, std::nullopt, "exclusive", 0, stage.elapsed_ms()));

    stage = OperationStopwatch();
    AtomicMutationBatchRequest batch;
    // A reason " leg edit " gives the id "cross-log:leg-edit".
    batch.transaction_id = "cross-log:" + cross_log_key_slug(trimmed);
    // Ties the batch to the model revision the session has at this point.
    batch.expected_model_revision = session.revisions().model_revision;
    batch.mutations = std::move(mutations);
    auto ran = run_atomic_mutation_batch(session, std::move(batch));
    // The batch ends in two kinds of failure: an error returned here with its own diagnostics, and
    // a batch that ran but did not commit, handled next.
    if (!ran) return Err<SessionDiagnostics>{std::move(ran).error()};
    if (!ran->committed) {
        // The text is chosen from the most specific available: the first diagnostic's message,
        // then the failure code, then this general sentence, which also stands when no failure is
        // recorded.
        std::string message = "Cross-log mutation rolled back";
        if (ran->failure) {
            if (!ran->diagnostics.empty() && !ran->diagnostics.front().message.empty()) {
                message = ran->diagnostics.front().message;
            } else if (!ran->failure->code.empty()) {
                message = ran->failure->code;
            }
        }
        return fail("cross_log_atomic_rollback", std::move(message));
    }
    stages.push_back(
        operation_timing_stage("crosslog_atomic_commit", {}, std::nullopt, "exclusive", 0, stage.elapsed_ms()));

    SessionDiagnostic timing =
        calculation_timing::operation_timing_profile(kRecomputeCrossLogOperation, std::move(stages), total.elapsed_ms());
    // The timing message is itself JSON text, so the kernel's profile is added by decoding,
    // extending and writing it again. If it does not decode to an object, it is returned as it
    // was.
    if (auto parsed = json::decode_text<json::Value>(timing.message); parsed && parsed->is_object()) {
        json::Value object = std::move(*parsed);
        object.set("kernelProfile", profile_value);
        timing.message = json::to_text(object);
    }
    // The group comes from eligibility alone, so it can be "race" while `temporal_overlap` is
    // false, namely when no eligible log has a rank.
    result.mode = eligibility.group;
    result.active_log_ids = eligibility.log_ids;
    result.temporal_overlap = temporal_overlap;
    result.mutation = std::move(*ran);
    result.diagnostics.push_back(std::move(timing));
    return result;
}

}  // namespace tillerwise::core::analyses
