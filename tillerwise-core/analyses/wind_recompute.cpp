/*
 * Turns one wind angle and a set of log handles into new columns on those logs. A run checks the
 * request, hydrates the source metrics, settles the angle and one upwind reference shared by the
 * logs, then for each log binds inputs, calls the kernel and plans mutations. Nothing is submitted
 * until the last log is computed, so a failure on any log leaves all of them without new columns.
 * Two lists run in parallel through the planning: the mutations, and the prepared values that
 * belong to them by index. A separate function builds a request from the session's registry and
 * columns, without running it.
 */
#include "analyses/wind_recompute.hpp"

#include "calculation_timing/calculation_timing.hpp"
#include "model/core_session.hpp"
#include "model/hydration.hpp"
#include "model/metric_keys.hpp"
#include "model/mutations/mutation_request.hpp"
#include "portstarboard_aliases/portstarboard_aliases.hpp"
#include "text/ascii.hpp"
#include "wind_base/wind_base_columns.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>
#include <set>

namespace tillerwise::core::analyses {

using namespace diagnostics;
using namespace edits;
using namespace model;

namespace {

using calculation_timing::OperationStopwatch;
using calculation_timing::OperationTimingStage;
using calculation_timing::operation_timing_stage;
using calculation_timing::report_operation_progress;
using wind_base::WindInputColumnRef;

constexpr std::string_view kRecomputeWindOperation = "recomputeWind";
// The order is a priority: the first of these found in a log is bound as its course, and the rest
// are not looked at.
constexpr std::array<std::string_view, 6> kCourseKeys = {"cog", "gps_cog_deg", "heading_deg", "heading", "hdg", "hdgtrue"};
// Every metric that the run reads by a fixed name is listed here, because this list is what gets
// hydrated. A new fixed input needs an entry here as well as its binding.
constexpr std::array<std::string_view, 12> kBaseInputKeys = {"ts",      "x",   "y",      "sog",  "cog",  "gps_cog_deg",
                                                             "heading_deg", "heading", "hdg", "hdgtrue", "heel", "heel_deg"};

// One log's inputs: the resident table and the descriptors into it.
struct WindBinding {
    // Descriptors refer to columns by position in this table, so entries are only appended, never
    // removed or reordered.
    std::vector<const ResidentMetricColumn*> table;
    // Set this before the first bind, since each descriptor copies it as its length.
    uint64_t rows = 0;
};

// Describes a source with no resident column behind it: only the key, the type and the length are
// set, and the table gets no slot.
WindInputColumnRef computed_wind_source(std::string_view key, uint64_t rows) {
    WindInputColumnRef ref;
    ref.key = std::string(key);
    ref.type = "computed";
    ref.length = rows;
    return ref;
}

// The first part of `bytes` is the slot the column is about to take, so it is read before the
// push. The second is the size of the rows as 8-byte values: the third column bound for a log of
// 1000 rows gets {2, 8000}. Binding the same column twice gives two slots.
WindInputColumnRef bind_wind_column(WindBinding& b, std::string_view key, const ResidentMetricColumn* column) {
    WindInputColumnRef ref;
    ref.key = std::string(key);
    ref.type = "f64";
    ref.bytes = {b.table.size(), b.rows * 8};
    ref.length = b.rows;
    b.table.push_back(column);
    return ref;
}

// A metric the log lacks gives nullopt and leaves the table unchanged, so callers can try one key
// after another.
std::optional<WindInputColumnRef> resident_wind_source(WindBinding& b, const ResidentLeanLog& log, std::string_view key) {
    const ResidentMetricColumn* column = log.metric_by_key(key);
    if (!column) return std::nullopt;
    return bind_wind_column(b, key, column);
}

// Despite the name, this is the lookup for required metrics: it returns the bound descriptor when
// the metric exists, and the error only when it does not.
Result<WindInputColumnRef, SessionDiagnostics> missing_wind_source_error(WindBinding& b, const ResidentLeanLog& log,
                                                                         std::string_view key) {
    if (auto ref = resident_wind_source(b, log, key)) return std::move(*ref);
    return Err<SessionDiagnostics>{SessionDiagnostics{SessionDiagnostic::error_owned(
        "wind_required_source_missing", "Metric " + std::string(key) + " is required for wind recompute")}};
}

// Windward sources. The heel keys are turned away here because the run binds them separately as
// optional columns, and "atw" becomes a computed source even if the log holds a column of that
// name.
std::optional<WindInputColumnRef> resolve_wind_source_atw(WindBinding& b, const ResidentLeanLog& log,
                                                          std::string_view raw) {
    const std::string key = normalize_metric_key(raw);
    if (key.empty() || key == "heel" || key == "heel_deg") return std::nullopt;
    if (key == "atw") return computed_wind_source("atw", b.rows);
    return resident_wind_source(b, log, key);
}

// The leg-wise counterpart: "vmg" is the computed key here, and the heel keys get no special
// treatment.
std::optional<WindInputColumnRef> resolve_wind_source_vmg(WindBinding& b, const ResidentLeanLog& log,
                                                          std::string_view raw) {
    const std::string key = normalize_metric_key(raw);
    if (key.empty()) return std::nullopt;
    if (key == "vmg") return computed_wind_source("vmg", b.rows);
    return resident_wind_source(b, log, key);
}

// A pair survives with one side only, the other staying empty, and is dropped when the log has
// neither. The ww and lw keys travel as names and are not looked up in the log.
std::optional<wind_base::WindPortStarboardPairRequest> resolve_wind_pair_sources(WindBinding& b, const ResidentLeanLog& log,
                                                                            const WindRecomputePortStarboardPair& p) {
    wind_base::WindPortStarboardPairRequest out;
    out.port_key = normalize_metric_key(p.port_key);
    out.stbd_key = normalize_metric_key(p.stbd_key);
    out.ww_key = normalize_metric_key(p.ww_key);
    out.lw_key = normalize_metric_key(p.lw_key);
    if (!out.port_key.empty()) out.port = resident_wind_source(b, log, out.port_key);
    if (!out.stbd_key.empty()) out.stbd = resident_wind_source(b, log, out.stbd_key);
    if (!out.port && !out.stbd) return std::nullopt;
    return out;
}

// The empty `values` is deliberate: the column's numbers go in the prepared list at the same index
// as this mutation.
CoreSessionMutationRequest wind_set_derived_column_request(uint64_t handle, std::string key) {
    CoreSessionMutationRequest r;
    r.command = "setDerivedColumn";
    r.log_handle = handle;
    r.key = std::move(key);
    r.values = std::vector<float>{};
    return r;
}

// Keeps a row only where the value differs from the last kept one. A gap does not reset the
// comparison: with every time finite, the values 1, 1, NaN, 1, 0, 0 keep just rows 0 and 4.
[[gnu::noinline]] CoreSessionMutationRequest starboard_subset_series_request(uint64_t handle,
                                                                             std::span<const float> values,
                                                                             const ResidentMetricColumn* ts) {
    CoreSessionMutationRequest r;
    r.command = "setSubsetSeries";
    r.log_handle = handle;
    r.key = "starboard";
    std::vector<int32_t> indexes;
    std::vector<double> timestamps;
    std::vector<float> kept;
    std::optional<float> last;
    for (std::size_t row = 0; row < values.size(); ++row) {
        const float v = values[row];
        // A repeat of the last kept value is skipped before its time is looked up.
        if (!std::isfinite(v) || (last && *last == v)) continue;
        // A row without a finite time is passed over and `last` stays as it was, so a change that
        // falls on such a row is recorded at the next row that has both the value and a time.
        const std::optional<double> t = ts ? ts->has_finite_value_at(row) : std::nullopt;
        if (!t) continue;
        indexes.push_back(static_cast<int32_t>(row));
        timestamps.push_back(*t);
        kept.push_back(v);
        last = v;
    }
    // The three lists grow together, so entry i of each describes the same kept row; the indexes
    // count rows of the full log.
    r.indexes = std::move(indexes);
    r.timestamps = std::move(timestamps);
    r.values = std::move(kept);
    json::Value meta = json::Value::object();
    meta.set("source", json::Value::string("derived"));
    meta.set("derivedKey", json::Value::string("starboard"));
    r.subset_metadata = std::move(meta);
    return r;
}

// Infinities and every NaN become the quiet NaN. Most columns need no change, so a read-only scan
// of the bits (exponent all ones, not the quiet NaN) comes first.
void quiet_non_finite(portable_state::FloatColumn& values) {
    constexpr float kQuietNan = std::numeric_limits<float>::quiet_NaN();
    constexpr float kMaxFloat = std::numeric_limits<float>::max();
    uint32_t rewrite = 0;
    const float* scanned = values.data();
    for (std::size_t r = 0; r < values.size(); ++r) {
        uint32_t bits;
        // Copying the bytes reads the float's bits without breaking the aliasing rules.
        std::memcpy(&bits, scanned + r, sizeof bits);
        const uint32_t magnitude = bits & 0x7fffffffu;
        // With the sign bit masked off, 0x7f800000 is infinity and anything above it is a NaN. A
        // quiet NaN with its sign bit set is 0xffc00000, which is not the accepted pattern, so it
        // also triggers the rewrite.
        rewrite |= static_cast<uint32_t>(magnitude >= 0x7f800000u) & static_cast<uint32_t>(bits != 0x7fc00000u);
    }
    if (rewrite != 0) {
        // Any comparison with a NaN is false, so this one test replaces NaNs as well as both
        // infinities and keeps every finite value.
        for (float& v : values) v = std::fabs(v) <= kMaxFloat ? v : kQuietNan;
    }
}

// One computed column of a log: its values settled, its key listed and its mutations planned.
// Out of line and called column by column, so that the module runs the later columns optimised
// (a loop of a function entered once runs baseline code to its end).
[[gnu::noinline]] void plan_wind_output_column(wind_base::WindBaseOutputColumn& column, const ResidentLeanLog& log,
                                               uint64_t handle, const ResidentMetricColumn* ts, bool pipeline,
                                               WindRecomputeLogOutput& output,
                                               std::vector<CoreSessionMutationRequest>& mutations,
                                               std::vector<std::optional<PreparedDerivedInput>>& prepared) {
    // A column whose key normalizes to nothing is left out altogether: no output key, no mutation
    // and no prepared entry.
    std::string key = normalize_metric_key(column.key);
    if (key.empty()) return;
    quiet_non_finite(column.values);
    // The key is copied here because the last step moves it into the mutation.
    output.output_keys.push_back(key);
    if (pipeline && key == "starboard") {
        // The deletion has to be queued ahead of the subset series that takes over the key. It is
        // queued only when a derived "starboard" exists.
        if (log.metric_entry(SourceKind::derived, "starboard")) {
            CoreSessionMutationRequest drop;
            drop.command = "deleteDerivedColumn";
            drop.log_handle = handle;
            drop.key = "starboard";
            mutations.push_back(std::move(drop));
            // A mutation without prepared values still adds an empty entry; without it, every
            // later column would be paired with the wrong mutation.
            prepared.emplace_back();
        }
        mutations.push_back(starboard_subset_series_request(handle, column.values, ts));
        prepared.emplace_back();
        return;
    }
    mutations.push_back(wind_set_derived_column_request(handle, std::move(key)));
    // The values are moved, not copied, so the kernel's column is spent after this call.
    prepared.emplace_back(std::move(column.values));
}

std::string unknown_mutation_failure() { return "unknown mutation failure"; }

// Either the metadata flag or the source type is enough; the type is compared trimmed and in lower
// case, so " Influx " counts.
bool log_is_sail_gp(const ResidentLeanLog& log) {
    return log.metadata.is_sail_gp_csv || text::trimmed_lower_ascii(log.metadata.source_type) == "influx";
}

SessionDiagnostics one_error(std::string_view code, std::string message) {
    return SessionDiagnostics{SessionDiagnostic::error_owned(code, std::move(message))};
}

// Six decimals are always printed, so 225.5 gives "wind:225.500000". Winds that differ only beyond
// the sixth decimal share an id.
std::string wind_transaction_id(double w) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "wind:%.6f", w);
    return buffer;
}

}  // namespace

// Findings about the request are gathered and returned together, while from hydration onwards the
// first failure ends the run. Timing stages are collected along the way and leave with the result.
Result<WindRecomputeResult, SessionDiagnostics> run_wind_recompute(CoreSession& session,
                                                                   const WindRecomputeRequest& request, bool pipeline) {
    const OperationStopwatch total;
    std::vector<OperationTimingStage> stages;
    report_operation_progress("preparing-wind-inputs");

    // Validation: every finding.
    SessionDiagnostics findings;
    check_request_contract(findings, "wind_recompute_contract_name", "wind_recompute_contract_version", kWindRecomputeRequestContract, "wind recompute",
                           request.contract_name, request.contract_version);
    if (!std::isfinite(request.wind_deg)) {
        findings.push_back(SessionDiagnostic::error("wind_recompute_angle", "Wind direction must be finite"));
    }
    if (request.log_handles.empty()) {
        findings.push_back(
            SessionDiagnostic::error("wind_recompute_handles", "Wind recompute requires at least one log handle"));
    }
    std::set<uint64_t> seen;
    for (uint64_t handle : request.log_handles) {
        // A repeated handle is reported as a duplicate and not looked up again. If handle 7 is
        // unknown and given twice, the findings are one unknown handle and one duplicate.
        if (!seen.insert(handle).second) {
            findings.push_back(SessionDiagnostic::error_owned(
                "wind_recompute_duplicate_handle", "Duplicate wind recompute log handle " + std::to_string(handle)));
        } else if (session.log(handle) == nullptr) {
            findings.push_back(SessionDiagnostic::error_owned(
                "wind_recompute_unknown_handle", "Unknown wind recompute log handle " + std::to_string(handle)));
        }
    }
    // Past this point every handle is known to resolve, which is why the loops below use
    // session.log() without a null check.
    if (!findings.empty()) return Err<SessionDiagnostics>{std::move(findings)};

    // Hydration of every key the recompute can read.
    {
        const OperationStopwatch watch;
        std::vector<std::string> keys(kBaseInputKeys.begin(), kBaseInputKeys.end());
        // Normalization only serves to reject keys that come out empty; the key itself is queued
        // as the request spells it.
        auto add = [&](const std::string& k) {
            if (!normalize_metric_key(k).empty()) keys.push_back(k);
        };
        for (const std::string& k : request.point_mode_windward_keys) add(k);
        for (const std::string& k : request.point_mode_legwise_keys) add(k);
        add(request.sail_gp_port_starboard_source);
        // Only the port and stbd keys are hydrated, since the ww and lw keys are never read from a
        // log.
        for (const WindRecomputePortStarboardPair& p : request.portstarboard_pairs) {
            add(p.port_key);
            add(p.stbd_key);
        }
        // One reference for each log and key, repeats included: 3 logs and 20 keys make 60.
        std::vector<MetricHydrationRef> refs;
        refs.reserve(request.log_handles.size() * keys.size());
        for (uint64_t handle : request.log_handles) {
            for (const std::string& k : keys) refs.push_back({handle, k, std::nullopt});
        }
        // Hydration comes before any column pointer is taken; the lookups below and the kernel's
        // table rely on the columns being in place.
        auto hydrated = session.ensure_logs_hydrated(refs);
        if (!hydrated) return Err<SessionDiagnostics>{one_error("sw2_v4_hydration_failed", std::move(hydrated).error())};
        stages.push_back(operation_timing_stage("source_hydration", {}, std::nullopt, "exclusive", 0, watch.elapsed_ms()));
    }

    // The applied wind and the upwind reference.
    const OperationStopwatch reference_watch;
    // fmod keeps the sign of its input, hence the correction: 725 becomes 5, and -30 stays -30
    // until 360 is added to make 330.
    double applied = std::fmod(request.wind_deg, 360.0);
    if (applied < 0) applied += 360.0;
    std::optional<double> up_ref_y;
    // A finite reference from the request wins, and a non-finite one counts as absent. Otherwise
    // the reference is the first usable position, in request order, projected on the wind
    // direction. For x = 10 and y = 5, a wind of 0 gives 5 and a wind of 90 gives 10. If no log
    // has a usable position, it stays empty.
    if (request.up_ref_y && std::isfinite(*request.up_ref_y)) {
        up_ref_y = request.up_ref_y;
    } else {
        const double radians = applied * std::numbers::pi / 180.0;
        const double s = std::sin(radians), c = std::cos(radians);
        for (uint64_t handle : request.log_handles) {
            const ResidentLeanLog* log = session.log(handle);
            const ResidentMetricColumn* xs = log->metric_by_key("x");
            const ResidentMetricColumn* ys = log->metric_by_key("y");
            if (!xs || !ys) continue;
            for (uint64_t row = 0; row < log->length; ++row) {
                const auto x = xs->has_finite_value_at(row);
                const auto y = ys->has_finite_value_at(row);
                if (!x || !y) continue;
                const double v = s * *x + c * *y;
                // Two finite coordinates can still overflow in the sum, in which case the search
                // moves on to the next row.
                if (std::isfinite(v)) {
                    up_ref_y = v;
                    break;
                }
            }
            // The inner break leaves only the row loop; this one stops later logs from replacing
            // the reference.
            if (up_ref_y) break;
        }
    }
    stages.push_back(
        operation_timing_stage("wind_reference", {}, std::nullopt, "exclusive", 0, reference_watch.elapsed_ms()));

    // Every log: bind, compute, plan.
    SessionDiagnostics warnings;
    // Entry i of `prepared` belongs to entry i of `mutations`, across all logs. Add to both or to
    // neither.
    std::vector<CoreSessionMutationRequest> mutations;
    std::vector<std::optional<PreparedDerivedInput>> prepared;
    std::vector<WindRecomputeLogOutput> outputs;
    const uint64_t n = request.log_handles.size();
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t handle = request.log_handles[i];
        const ResidentLeanLog& log = *session.log(handle);
        report_operation_progress("calculating-wind", log.log_id, i, n);
        const OperationStopwatch bind_watch;

        // Each log starts a new table, so slot numbers begin at 0 again and mean nothing outside
        // this iteration.
        WindBinding binding;
        binding.rows = log.length;
        wind_base::WindBasePackedRequest kernel;
        kernel.row_count = log.length;
        kernel.wind_deg = applied;
        kernel.up_ref_y = up_ref_y;
        kernel.is_sail_gp_identity = log_is_sail_gp(log);
        kernel.updistabs_changes_min_peak = request.updistabs_changes_min_peak;
        kernel.updistabs_changes_min_time_ms = request.updistabs_changes_min_time_ms;
        kernel.updistabs_changes_frequency = request.updistabs_changes_frequency;
        // The required columns are bound first and take slots 0, 1 and 2. If one is missing, the
        // whole run ends, including the logs already computed.
        for (auto [key, slot] : {std::pair{std::string_view("ts"), &kernel.core_columns.ts},
                                 std::pair{std::string_view("x"), &kernel.core_columns.x},
                                 std::pair{std::string_view("y"), &kernel.core_columns.y}}) {
            auto bound = missing_wind_source_error(binding, log, key);
            if (!bound) return Err<SessionDiagnostics>{std::move(bound).error()};
            *slot = std::move(*bound);
        }
        wind_base::WindOptionalColumnsRequest optional;
        optional.sog = resident_wind_source(binding, log, "sog");
        // A log with "gps_cog_deg" and "hdg" but no "cog" uses "gps_cog_deg", and the descriptor
        // keeps that key.
        for (std::string_view key : kCourseKeys) {
            optional.cog = resident_wind_source(binding, log, key);
            if (optional.cog) break;
        }
        optional.heel = resident_wind_source(binding, log, "heel");
        optional.heel_deg = resident_wind_source(binding, log, "heel_deg");
        const std::string side_key = normalize_metric_key(request.sail_gp_port_starboard_source);
        // The side source matters only for logs that pass log_is_sail_gp. "atw" is not bound as a
        // side, so with that setting the field stays empty.
        if (log_is_sail_gp(log) && !side_key.empty() && side_key != "atw") {
            optional.sail_gp_side = resident_wind_source(binding, log, side_key);
        }
        // A missing optional metric gives a warning and the run goes on. The one for "cog" means
        // that none of the course keys was found.
        for (auto [missing, key] : {std::pair{!optional.sog, "sog"}, std::pair{!optional.cog, "cog"},
                                    std::pair{!optional.heel, "heel"}}) {
            if (!missing) continue;
            warnings.push_back(SessionDiagnostic::warning_owned(
                "wind_optional_source_missing", "Metric " + std::string(key) +
                                                    " is unavailable for wind recompute on log handle " +
                                                    std::to_string(handle)));
        }
        kernel.optional_columns = std::move(optional);
        std::vector<WindInputColumnRef> windward, legwise;
        // Keys that do not resolve in this log are skipped silently, and the others keep the
        // request's order. The same goes for the leg-wise keys and the pairs.
        for (const std::string& k : request.point_mode_windward_keys) {
            if (auto ref = resolve_wind_source_atw(binding, log, k)) windward.push_back(std::move(*ref));
        }
        for (const std::string& k : request.point_mode_legwise_keys) {
            if (auto ref = resolve_wind_source_vmg(binding, log, k)) legwise.push_back(std::move(*ref));
        }
        std::vector<wind_base::WindPortStarboardPairRequest> pairs;
        for (const WindRecomputePortStarboardPair& p : request.portstarboard_pairs) {
            if (auto pair = resolve_wind_pair_sources(binding, log, p)) pairs.push_back(std::move(*pair));
        }
        kernel.windward_columns = std::move(windward);
        kernel.legwise_columns = std::move(legwise);
        kernel.portstarboard_pairs = std::move(pairs);
        stages.push_back(
            operation_timing_stage("input_bind", {}, log.log_id, "exclusive", log.length, bind_watch.elapsed_ms()));

        // The descriptors hold slot numbers and the span points into the binding's table, so all
        // binding must be finished before this call and `binding` must outlive it.
        auto computed = wind_base::compute_wind_base_columns(
            std::move(kernel), std::span<const ResidentMetricColumn* const>(binding.table.data(), binding.table.size()));
        if (!computed) return Err<SessionDiagnostics>{one_error("wind_kernel_failed", std::move(computed).error())};
        // The kernel's total is filed as inclusive, followed by its own steps, which are given
        // this log's id so that they can be told apart from those of other logs.
        stages.push_back(operation_timing_stage("kernel", {}, log.log_id, "inclusive", log.length,
                                                computed->profile.total_ms));
        for (OperationTimingStage& stage : computed->profile.calculation_steps) {
            stage.log_id = log.log_id;
            stages.push_back(std::move(stage));
        }

        const OperationStopwatch plan_watch;
        WindRecomputeLogOutput output{handle, log.log_id, {}};
        // Not null here, because the required bind above has already found "ts" in this log.
        const ResidentMetricColumn* ts = log.metric_by_key("ts");
        for (wind_base::WindBaseOutputColumn& column : computed->columns) {
            plan_wind_output_column(column, log, handle, ts, pipeline, output, mutations, prepared);
        }
        stages.push_back(operation_timing_stage("output_mutation_plan", {}, log.log_id, "exclusive", log.length,
                                                plan_watch.elapsed_ms()));
        outputs.push_back(std::move(output));
    }

    // Publish.
    report_operation_progress("publishing-wind-results", std::nullopt, n, n);
    const OperationStopwatch commit_watch;
    AtomicMutationBatchRequest batch;
    batch.transaction_id = wind_transaction_id(applied);
    batch.expected_model_revision = session.revisions().model_revision;
    batch.mutations = std::move(mutations);
    // Guards the index pairing before anything is submitted, as a mismatch would attach values to
    // the wrong key.
    if (batch.mutations.size() != prepared.size()) {
        return Err<SessionDiagnostics>{
            one_error("atomic_prepared_column_count", "Prepared columns must match the mutation envelopes")};
    }
    auto ran = run_atomic_mutation_batch(session, batch, &prepared);
    if (!ran) return Err<SessionDiagnostics>{std::move(ran).error()};
    // A batch can fail in two ways: as an error, handled above, or as a result that was not
    // committed. For the second, the message is the first diagnostic's text, or else the failure
    // code. The fallback text is used when both are empty or no failure is given.
    if (!ran->committed) {
        std::string message = unknown_mutation_failure();
        if (ran->failure) {
            if (!ran->diagnostics.empty() && !ran->diagnostics.front().message.empty()) {
                message = ran->diagnostics.front().message;
            } else if (!ran->failure->code.empty()) {
                message = ran->failure->code;
            }
        }
        return Err<SessionDiagnostics>{one_error("wind_mutation_not_committed", std::move(message))};
    }
    stages.push_back(operation_timing_stage("atomic_commit", {}, std::nullopt, "exclusive", 0, commit_watch.elapsed_ms()));

    WindRecomputeResult result;
    result.wind_deg = applied;
    result.mutation = std::move(*ran);
    result.logs = std::move(outputs);
    result.diagnostics = std::move(warnings);
    // The timing profile goes in after the warnings, so a successful result has at least this one
    // diagnostic, and it is the last.
    result.diagnostics.push_back(
        calculation_timing::operation_timing_profile(kRecomputeWindOperation, std::move(stages), total.elapsed_ms()));
    return result;
}

Result<WindRecomputeResult, SessionDiagnostics> recompute_wind(CoreSession& session,
                                                               const WindRecomputeRequest& request) {
    // With the flag off, "starboard" is written in full like any other derived column.
    return run_wind_recompute(session, request, false);
}

// Handles the session does not know are skipped here without an error; run_wind_recompute reports
// them when the request is run.
WindRecomputeRequest recompute_analysis_wind(const CoreSession& session, const std::vector<uint64_t>& log_handles,
                                             double wind_deg) {
    // `up_ref_y` is left empty, so the run derives the reference from the logs' positions.
    WindRecomputeRequest out;
    out.log_handles = log_handles;
    out.wind_deg = wind_deg;
    // This is the union over the logs: a key held by a single log qualifies for the request, and
    // the logs without it drop it when they bind.
    std::set<std::string> available;
    for (uint64_t handle : log_handles) {
        const ResidentLeanLog* log = session.log(handle);
        if (!log) continue;
        for (const ResidentMetricColumn& c : log->columns) {
            std::string key = normalize_metric_key(c.key);
            if (!key.empty()) available.insert(std::move(key));
        }
    }
    // Sets remove the duplicates that normalization can create and give the keys a sorted order,
    // independent of the registry's.
    std::set<std::string> windward, legwise;
    for (const portable_state::ValueDefinition& d : session.value_registry().rows) {
        const std::string key = normalize_metric_key(d.key);
        if (key.empty()) continue;
        // "atw" needs only its registry flag, not a column, because it resolves to a computed
        // source; "vmg" is treated alike on the leg-wise side.
        if (d.windward && (key == "atw" || available.contains(key))) windward.insert(key);
        if (d.legwise && (key == "vmg" || available.contains(key))) legwise.insert(key);
    }
    // These three go in whatever the registry flags say. The heel keys are filtered out again by
    // resolve_wind_source_atw, so they do not become windward columns.
    windward.insert("heel");
    windward.insert("heel_deg");
    legwise.insert("vmg");
    out.point_mode_windward_keys.assign(windward.begin(), windward.end());
    out.point_mode_legwise_keys.assign(legwise.begin(), legwise.end());
    const std::vector<std::string> keys(available.begin(), available.end());
    for (portstarboard_aliases::PortStarboardGroup& g : portstarboard_aliases::portstarboard_alias_candidates(keys)) {
        const bool both = available.contains(g.port_key) && available.contains(g.stbd_key);
        // A group normally needs both sides among the logs. The one with this lw key is let
        // through regardless, and resolve_wind_pair_sources then drops it for any log that has
        // neither side.
        if (!both && g.lw_key != "length_rh_lw_mm") continue;
        out.portstarboard_pairs.push_back(
            {std::move(g.port_key), std::move(g.stbd_key), std::move(g.ww_key), std::move(g.lw_key)});
    }
    // Set for every request, but it is read only for logs that pass log_is_sail_gp.
    out.sail_gp_port_starboard_source = "twa_sgp_deg";
    return out;
}

}  // namespace tillerwise::core::analyses

// The compiled codecs of the records of wind_recompute.hpp.
namespace tillerwise::core::json {
// The request is only read from text and the result only written, matching the extern declarations
// in the header; a change of direction has to be made in both places.
TW_JSON_CODECS(analyses::WindRecomputeRequest, read_text);
TW_JSON_CODECS(analyses::WindRecomputeResult, write_text);
}  // namespace tillerwise::core::json
