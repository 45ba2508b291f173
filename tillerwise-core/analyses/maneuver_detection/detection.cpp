/*
 * Detects maneuvers on a set of resident logs and stores the outcome as a single atomic mutation
 * batch. run_maneuver_detection does the work: it collects the request's findings, hydrates the
 * source columns for all logs together, computes each log's events and queues its mutations, then
 * commits them at the end. An error on one log returns before that commit, so no log receives a
 * new dataset. Two entry points supply the stamp: recompute_maneuvers derives it from the
 * session's revisions, while run_maneuver_recompute checks the one its caller sends.
 * recompute_maneuvers_v1 wraps the latter and reduces its result to a commit receipt.
 */
#include "analyses/maneuver_detection/detection.hpp"

#include "analyses/maneuver_detection/dataset_records.hpp"
#include "analyses/maneuver_detection/flag_series.hpp"
#include "analyses/maneuver_detection/sailgp_steps.hpp"
#include "analyses/maneuver_detection/special_moments.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "json/record.hpp"
#include "maneuver/rounding.hpp"
#include "maneuver/side_change.hpp"
#include "model/column_helpers.hpp"
#include "model/core_session.hpp"
#include "model/hydration.hpp"
#include "model/mutations/mutation_request.hpp"
#include "sailing_class/sailing_class.hpp"
#include "text/ascii.hpp"
#include "text/fixed_decimal.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <type_traits>
#include <utility>

namespace tillerwise::core::analyses {

using namespace diagnostics;
using namespace edits;
using namespace model;

namespace {

using calculation_timing::OperationStopwatch;
using calculation_timing::OperationTimingStage;
using calculation_timing::operation_timing_stage;
using calculation_timing::report_operation_progress;

constexpr std::string_view kManeuverOperation = "recomputeManeuversV1";

// Wraps one finding in the list type, so an early exit fails in the same shape as the validation
// step, which may hold several.
SessionDiagnostics maneuver_error(std::string_view code, std::string message) {
    return SessionDiagnostics{SessionDiagnostic::error_owned(code, std::move(message))};
}

// Text made only of Unicode whitespace counts as blank, so a reason of three spaces is refused
// like an empty one.
bool maneuver_blank(std::string_view text) { return text::trim_unicode_whitespace(text).empty(); }

// None means that the log has no such metric. A metric that exists gives a vector, whatever its
// values are.
std::optional<std::vector<double>> maneuver_column(const ResidentLeanLog& log, std::string_view key) {
    const ResidentMetricColumn* column = log.metric_by_key(key);
    if (column == nullptr) return std::nullopt;
    return column->dense_f64_values(log.length);
}

// Integers cannot hold an infinity, so for i32 the scan is compiled out and the answer is false.
// NaN does not count as infinity.
template <typename T>
bool has_infinity(std::span<const T> values) {
    if constexpr (std::is_floating_point_v<T>) {
        for (const T v : values) {
            if (std::isinf(v)) return true;
        }
    }
    return false;
}

// A reader of the column's values where they lie when they read as `dense_f64_values` gives
// them (dense f64, f32 or i32 without infinities, which the copy turns into NaN); otherwise a
// reader over that copy, kept in `copy`. Out of line, as the next one: called column by column,
// their scans run the module's optimised code after the first calls.
[[gnu::noinline]] maneuver::PackedColumn resident_column_reader(const ResidentMetricColumn& column, uint64_t rows,
                                                                std::vector<double>& copy) {
    // On a host that is not little-endian this branch is compiled out and columns of any type go
    // through the copy.
    if constexpr (std::endian::native == std::endian::little) {
        if (column.storage_mode == StorageMode::dense && column.values) {
            const TypedBuffer& buffer = *column.values;
            // The smallest of the three bounds keeps the reader inside the buffer: 100 requested
            // rows and a row count of 100 over 80 stored values give 80.
            const uint64_t readable = std::min({rows, column.row_count, static_cast<uint64_t>(buffer.size())});
            auto in_place = [&](maneuver::PackedScalarType type, auto values) -> std::optional<maneuver::PackedColumn> {
                if (has_infinity(values.first(static_cast<std::size_t>(readable)))) return std::nullopt;
                maneuver::PackedColumn reader;
                reader.type = type;
                // The reader borrows the column's storage, so it must not be used after that
                // buffer is replaced or released.
                reader.base = buffer.storage()->data();
                reader.readable = readable;
                return reader;
            };
            std::optional<maneuver::PackedColumn> reader;
            switch (buffer.type()) {
                case ScalarType::f64: reader = in_place(maneuver::PackedScalarType::f64, buffer.values<double>()); break;
                case ScalarType::f32: reader = in_place(maneuver::PackedScalarType::f32, buffer.values<float>()); break;
                case ScalarType::i32: reader = in_place(maneuver::PackedScalarType::i32, buffer.values<int32_t>()); break;
                // Any other scalar type leaves `reader` empty and falls through to the copy, as a
                // refused in-place read does.
                default: break;
            }
            if (reader) return *reader;
        }
    }
    // The caller owns `copy` and the reader points into it, so the vector must outlive the reader
    // and must not be resized or reassigned meanwhile.
    copy = column.dense_f64_values(rows);
    maneuver::PackedColumn reader;
    reader.type = maneuver::PackedScalarType::f64;
    reader.base = reinterpret_cast<const uint8_t*>(copy.data());
    reader.readable = copy.size();
    return reader;
}

// The `rows` values of a dense f64 column where they lie, when they read as `dense_f64_values`
// gives them (all stored, no infinity); else empty.
[[gnu::noinline]] std::span<const double> stored_f64_in_place(const ResidentMetricColumn* column, uint64_t rows) {
    const std::span<const double> values = stored_f64_rows(column, rows);
    // Empty is the signal to read a copy instead. A column that stores fewer than `rows` values is
    // refused whole, not used in part, and a log of zero rows gives empty too.
    return rows == 0 || values.size() != rows || has_infinity(values) ? std::span<const double>() : values;
}

Result<std::vector<double>, SessionDiagnostics> required_maneuver_column(const ResidentLeanLog& log,
                                                                         std::string_view key) {
    if (auto values = maneuver_column(log, key)) return std::move(*values);
    return Err{maneuver_error("maneuver_required_source_missing", "Metric " + std::string(key) +
                                                                      " is required for maneuver detection on log " +
                                                                      log.log_id)};
}

// Falls back to 7.0 when the class does not resolve or its length is not finite or not positive,
// so the side-change settings get a positive finite length in each case.
double maneuver_reference_length_m(const ResidentLeanLog& log) {
    auto resolved =
        sailing_class::resolve_sailing_class(text::trim_unicode_whitespace(log.metadata.sailing_class), std::nullopt, false);
    if (!resolved || !std::isfinite(resolved->maneuver_reference_length_m) || resolved->maneuver_reference_length_m <= 0) {
        return 7.0;
    }
    return resolved->maneuver_reference_length_m;
}

// The legs of the "legList" entry (an array, or a text holding one); none when it does not decode.
std::vector<maneuver::ManeuverRoundingLeg> maneuver_rounding_legs(const ResidentLeanLog& log) {
    auto entry = log.annotations.find("legList");
    if (entry == log.annotations.end()) return {};
    // A copy, because a text entry is replaced by its parsed form below and the log's own
    // annotation has to stay as it is.
    json::Value list = entry->second;
    if (list.is_string()) {
        auto parsed = json::parse(list.as_string());
        if (!parsed) return {};
        list = std::move(*parsed);
    }
    if (!list.is_array()) return {};
    std::vector<maneuver::ManeuverRoundingLeg> legs;
    for (const json::Value& leg : list.as_array()) {
        auto decoded = maneuver::deserialize_maneuver_rounding_leg_value(leg);
        // One bad leg discards the whole list: if the third of five fails to decode, the result is
        // empty, not the first two.
        if (!decoded) return {};
        legs.push_back(std::move(*decoded));
    }
    return legs;
}

// These keys name the transition counts, and sailgp_transition_type_id is declared with the same
// three pairs for stored events, so a change to one mapping has to be made in both. Transitions
// with any other code are counted together under the empty key.
std::string_view sail_gp_transition_type_key(uint8_t code) {
    switch (code) {
        case 1: return "h2h1";
        case 2: return "h1f";
        case 3: return "h2f";
        default: return "";
    }
}

// The values are matched to the fields of SideChangeThresholds by position, so the order here has
// to follow that declaration.
maneuver::SideChangeThresholds side_change_thresholds(const ManeuverDetectionTypeConfig& t) {
    return {t.min_angle_deg, t.min_lateral_dist_bl, t.pre_sec, t.post_sec, t.sail_before_sec, t.sail_after_sec};
}

// Stage durations measured between marks of the operation's clock.
class ManeuverStageClock {
public:
    // Keeps only a reference, so the stopwatch must outlive the clock; run_maneuver_detection
    // declares it first for that reason.
    explicit ManeuverStageClock(const OperationStopwatch& total) : total_(total) {}
    // Milliseconds since the operation began. A stage's duration is the difference of two
    // readings: marks at 12 and 30 give 18.
    double now() const { return total_.elapsed_ms(); }

private:
    const OperationStopwatch& total_;
};

}  // namespace

// Works through the logs in request order. The stamp is used as given: its generation, keys and
// time go into each log's document and its revision into the batch, so checking it is up to the
// caller.
Result<ManeuverDetectionResult, SessionDiagnostics> run_maneuver_detection(CoreSession& session,
                                                                           const ManeuverDetectionRequest& request,
                                                                           const ManeuverDatasetStamp& stamp) {
    const OperationStopwatch total;
    const ManeuverStageClock clock(total);
    std::vector<OperationTimingStage> stages;

    // 1. Validation: every finding of the group.
    SessionDiagnostics findings;
    // Findings are appended without returning, so a caller sees all the problems of a request in
    // one answer.
    check_request_contract(findings, "maneuver_detection_contract_name", "maneuver_detection_contract_version", kManeuverDetectionRequestContract, "maneuver detection",
                           request.contract_name, request.contract_version);
    if (maneuver_blank(request.reason)) {
        findings.push_back(
            SessionDiagnostic::error("maneuver_detection_reason", "Maneuver detection reason must be non-empty"));
    }
    if (!std::isfinite(request.wind_deg)) {
        findings.push_back(SessionDiagnostic::error("maneuver_detection_wind", "Maneuver detection windDeg must be finite"));
    }
    if (request.log_handles.empty()) {
        findings.push_back(SessionDiagnostic::error("maneuver_detection_handles",
                                                    "Maneuver detection requires at least one log handle"));
    }
    std::set<uint64_t> seen;
    for (uint64_t handle : request.log_handles) {
        // Handles 4, 9, 4 give one duplicate finding, for the second 4. The lookup runs only on
        // the first occurrence, so a repeated unknown handle is reported once as unknown and once
        // as duplicate.
        if (!seen.insert(handle).second) {
            findings.push_back(SessionDiagnostic::error_owned(
                "maneuver_detection_duplicate_handle", "Duplicate maneuver log handle " + std::to_string(handle)));
        } else if (session.log(handle) == nullptr) {
            findings.push_back(SessionDiagnostic::error_owned("maneuver_detection_unknown_handle",
                                                              "Unknown maneuver log handle " + std::to_string(handle)));
        }
    }
    for (SessionDiagnostic& d : maneuver_config_findings(request.config)) findings.push_back(std::move(d));
    // Past this point each handle is unique and names a log, which the per-log loop relies on when
    // it dereferences session.log(handle).
    if (!findings.empty()) return Err{std::move(findings)};

    // 2. The clamped configuration.
    const ManeuverDetectionConfig config = normalize_maneuver_config(request.config);

    // 3. Every source, for all logs at once.
    {
        // The keys come from the clamped configuration, the same one the detection steps use. Each
        // log asks for each key, so 3 logs and 10 keys make 30 references.
        const std::vector<std::string> keys = maneuver_source_keys(config);
        std::vector<MetricHydrationRef> refs;
        refs.reserve(request.log_handles.size() * keys.size());
        for (uint64_t handle : request.log_handles) {
            for (const std::string& key : keys) refs.push_back({handle, key, std::nullopt});
        }
        // Must come before the loop, which reads columns where they lie and treats a missing
        // required one as an error. A failure here ends the run for all logs.
        auto hydrated = session.ensure_logs_hydrated(refs);
        if (!hydrated) return Err{maneuver_error("sw2_v4_hydration_failed", std::move(hydrated).error())};
        // The reading counts from the start of the operation, so this stage's time includes
        // validation and clamping as well as hydration.
        stages.push_back(
            operation_timing_stage("maneuver_source_hydration", {}, std::nullopt, "exclusive", 0, clock.now()));
    }

    // 4. The wind.
    const double w = normalize_maneuver_wind(request.wind_deg);
    // Passed in place of the configured definitions when detection is disabled, so the
    // special-moment step still runs but has none to evaluate. It is declared outside the loop and
    // shared by all logs.
    const std::vector<SpecialMomentDefinitionConfig> no_definitions;

    // 5. Every log.
    std::vector<CoreSessionMutationRequest> mutations;
    std::vector<ManeuverDetectionLogOutput> outputs;
    for (uint64_t handle : request.log_handles) {
        // The loop queues changes instead of applying them, so this reference and the spans taken
        // from the log's columns are not disturbed by work on earlier logs.
        const ResidentLeanLog& log = *session.log(handle);
        const uint64_t rows = log.length;
        const double log_start = clock.now();

        // The times where they lie when they are stored as dense f64, else read out.
        std::vector<double> ts_copy;
        std::span<const double> ts = stored_f64_in_place(log.metric_by_key("ts"), rows);
        // A log of zero rows lands here too, so a missing "ts" is an error even for an empty log.
        if (ts.empty()) {
            auto read = required_maneuver_column(log, "ts");
            if (!read) return Err{std::move(read).error()};
            // The values move to the outer vector first, because `ts` is only a view and `read` is
            // gone at the end of this block.
            ts_copy = std::move(*read);
            ts = ts_copy;
        }

        // Side-change candidates.
        std::vector<maneuver::SideChangeRecord> tacks, gybes, wind_crosses, candidate_diagnostics;
        // Otherwise the four lists stay empty and the five columns below are not demanded. The
        // later steps still run, so the log gets a document with no tacks, gybes or wind crosses.
        if (rows >= 2 && config.enabled) {
            // readers[k] may point into copies[k], so both arrays live in this block until the
            // kernel call has returned.
            std::array<std::vector<double>, 5> copies;
            std::array<maneuver::PackedColumn, 5> readers;
            // The order matters: the readers are handed to the kernel by index, after the times.
            constexpr std::array<std::string_view, 5> kKeys = {"x", "y", "rotated_x", "atw", "starboard"};
            for (std::size_t k = 0; k < kKeys.size(); ++k) {
                const ResidentMetricColumn* column = log.metric_by_key(kKeys[k]);
                if (column == nullptr) {
                    return Err{maneuver_error("maneuver_required_source_missing",
                                              "Metric " + std::string(kKeys[k]) +
                                                  " is required for maneuver detection on log " + log.log_id)};
                }
                readers[k] = resident_column_reader(*column, rows, copies[k]);
            }
            maneuver::SideChangeSettings settings;
            settings.windDeg = w;
            settings.boatLengthM = maneuver_reference_length_m(log);
            settings.minTimeBetweenTacksSec = config.min_time_between_tacks_sec;
            settings.minTimeBetweenGybesSec = config.min_time_between_gybes_sec;
            settings.gybeEnabled = config.gybe_enabled;
            settings.tack = side_change_thresholds(config.tack);
            settings.gybe = side_change_thresholds(config.gybe);
            const maneuver::PackedColumn ts_reader{reinterpret_cast<const uint8_t*>(ts.data()),
                                                   maneuver::PackedScalarType::f64, ts.size()};
            auto candidates = maneuver::compute_maneuver_side_change_candidates(
                {ts_reader, readers[0], readers[1], readers[2], readers[3], readers[4]}, rows, settings);
            if (!candidates) {
                return Err{maneuver_error("maneuver_kernel_failed", "Log " + log.log_id + ": " + candidates.error())};
            }
            // Splits the kept records by type code, 1 for tacks and 2 for gybes, preserving their
            // order. A record with any other code enters neither list.
            for (maneuver::SideChangeRecord& r : candidates->kept) {
                if (r.typeCode == 1) tacks.push_back(r);
                if (r.typeCode == 2) gybes.push_back(r);
            }
            wind_crosses = std::move(candidates->windCrosses);
            candidate_diagnostics = std::move(candidates->diagnostics);
        }
        // The end of one stage serves as the start of the next, so these per-log stages follow
        // each other without gaps.
        double mark = clock.now();
        stages.push_back(operation_timing_stage("maneuver_candidates", {"wind_cross", "tack", "gybe"}, log.log_id,
                                                "shared", rows, mark - log_start));

        // Optional columns and legs: each read where it lies, else out into `optional_columns`.
        maneuver::ManeuverRoundingSeries series;
        // Owns the values behind those spans of `series` that could not be read in place, so it
        // has to live until the roundings are computed.
        std::array<std::optional<std::vector<double>>, 7> optional_columns;
        constexpr std::array<std::string_view, 7> kOptional = {"lat", "lon", "twd", "twd_sgp_deg",
                                                               "sog", "vmg", "updistabs"};
        // Entry k must name the same series as kOptional[k]: k = 4 is "sog" in one and series.sog
        // in the other. A new column has to be added to both at the same position.
        std::optional<std::span<const double>>* const slots[] = {&series.lat, &series.lon, &series.twd, &series.twd_sgp_deg,
                                                                 &series.sog, &series.vmg, &series.updistabs};
        const std::vector<maneuver::ManeuverRoundingLeg> legs = maneuver_rounding_legs(log);
        // Only roundings read them, and without legs there are none.
        if (config.enabled && !legs.empty()) {
            // A column the log does not have leaves its slot unset and is no error, unlike the
            // five required for side changes.
            for (std::size_t k = 0; k < kOptional.size(); ++k) {
                const std::span<const double> in_place = stored_f64_in_place(log.metric_by_key(kOptional[k]), rows);
                if (!in_place.empty()) {
                    *slots[k] = in_place;
                } else if ((optional_columns[k] = maneuver_column(log, kOptional[k]))) {
                    *slots[k] = std::span<const double>(*optional_columns[k]);
                }
            }
        }

        // SailGP transitions and invert timing.
        const bool sail_gp = is_sailgp_log(log);
        // Stays empty unless detection and transitions are both enabled and the log is a SailGP
        // one, so the counts below read as zero without a special case.
        SailGpTransitionStepResult transitions;
        if (config.enabled && config.sail_gp_transitions_enabled && sail_gp) {
            auto detected = detect_sailgp_transitions(log, ts, config);
            if (!detected) return Err{SessionDiagnostics{std::move(detected).error()}};
            transitions = std::move(*detected);
        }
        // Called for each log, whatever its class and even with detection disabled, when the tack
        // and gybe lists are empty. There are two layers to the answer: an error ends the run,
        // while an empty optional means that the step did not apply.
        auto invert = compute_sailgp_invert_timing(log, ts, tacks, gybes, config.sail_gp_port_starboard_source);
        if (!invert) return Err{SessionDiagnostics{std::move(invert).error()}};
        double next = clock.now();
        stages.push_back(operation_timing_stage("maneuver_sources_and_sailgp_transitions",
                                                {"sailgp_transitions", "invert_timing"}, log.log_id, "shared", rows,
                                                next - mark));
        mark = next;

        // Roundings.
        std::vector<maneuver::ManeuverRoundingEvent> roundings;
        // The kernel also runs when there are no legs; `series` then carries only the times.
        if (config.enabled) {
            series.ts = ts;
            auto found = maneuver::compute_maneuver_roundings(series, legs, config.rounding_pre_sec,
                                                              config.rounding_post_sec);
            if (!found) return Err{maneuver_error("maneuver_rounding_failed", "Log " + log.log_id + ": " + found.error())};
            roundings = std::move(*found);
        }
        next = clock.now();
        stages.push_back(operation_timing_stage("roundings", {"rounding"}, log.log_id, "shared", rows, next - mark));
        mark = next;

        // Special moments.
        SpecialMomentsResult moments =
            compute_special_moments(log, ts, config.enabled ? config.special_moments : no_definitions, w);
        next = clock.now();
        stages.push_back(
            operation_timing_stage("special_moments", {"special_moments"}, log.log_id, "shared", rows, next - mark));
        mark = next;

        // Rejections, the document, the mutations.
        std::map<std::string, uint64_t> rejections = candidate_rejection_counts(candidate_diagnostics);
        ManeuverDetectionLogOutput output;
        output.log_handle = handle;
        output.log_id = log.log_id;
        output.row_count = rows;
        output.wind_cross_count = wind_crosses.size();
        output.tack_count = tacks.size();
        output.gybe_count = gybes.size();
        output.rounding_count = roundings.size();
        for (const maneuver::ManeuverRoundingEvent& r : roundings) ++output.rounding_counts[r.type];
        output.sail_gp_transition_count = transitions.transitions.size();
        // Codes 1, 1, 3 give "h2h1" a count of 2 and "h2f" a count of 1; types that did not occur
        // have no entry.
        for (const auto& t : transitions.transitions) {
            ++output.sail_gp_transition_counts[std::string(sail_gp_transition_type_key(t.typeCode))];
        }
        output.sail_gp_transition_diagnostic_count = transitions.diagnostic_count;
        output.sail_gp_transition_rejection_counts = transitions.rejection_counts;
        output.special_moment_configured_count = moments.configured_count;
        output.special_moment_enabled_count = moments.enabled_count;
        // Has to be read before build_maneuver_dataset, which moves the events out of `moments`.
        output.special_moment_count = moments.events.size();
        // Every event is in the list of its own type.
        for (const auto& [type, list] : moments.events_by_type) {
            if (!list.empty()) output.special_moment_counts[type] = list.size();
        }
        output.candidate_diagnostic_count = candidate_diagnostics.size();
        output.candidate_rejection_counts = rejections;

        // The event lists are passed as views, so the vectors behind them must stay alive and
        // unchanged until the document is built.
        ManeuverDatasetInputs inputs;
        inputs.generation = stamp.generation;
        inputs.key = stamp.dataset_key;
        inputs.wind_key = stamp.wind_key;
        inputs.wind_angle = w;
        inputs.updated_at_ms = stamp.updated_at_ms;
        inputs.tacks = tacks;
        inputs.gybes = gybes;
        inputs.wind_crosses = wind_crosses;
        inputs.roundings = roundings;
        inputs.transitions = transitions.transitions;
        // The first dereference opens the result and the second the optional. A null pointer tells
        // the document that invert timing did not apply.
        inputs.invert_timing = invert->has_value() ? &**invert : nullptr;
        inputs.special_moments = &moments;
        inputs.candidate_diagnostics = candidate_diagnostics;
        inputs.rejection_counts = rejections;
        json::Value document = build_maneuver_dataset(log, inputs);

        CoreSessionMutationRequest set;
        set.command = "setManeuverData";
        set.log_handle = handle;
        set.maneuver_data = std::move(document);
        mutations.push_back(std::move(set));
        // The deletion is queued only when the subset series exists, and it shares the batch with
        // the new dataset, so it is not carried out on its own.
        if (log.metric_entry(SourceKind::subset, "tack_change") != nullptr) {
            CoreSessionMutationRequest drop;
            drop.command = "deleteSubsetSeries";
            drop.log_handle = handle;
            drop.key = "tack_change";
            mutations.push_back(std::move(drop));
        }
        const double flags_start = clock.now();
        // The lists are still whole here, because the document was given only const views of them.
        std::vector<ManeuverFlagSeries> flags = maneuver_flag_series(ts, tacks, gybes, wind_crosses);
        // Marked inclusive because `mark` is not advanced: this time also lies within
        // "maneuver_dataset_plan". If the plan takes 10 ms and the flags 3 of them, the total is
        // 10, not 13.
        stages.push_back(operation_timing_stage("maneuver_flag_series", {}, log.log_id, "inclusive", rows,
                                                clock.now() - flags_start));
        for (ManeuverFlagSeries& f : flags) mutations.push_back(set_flag_series_mutation(handle, std::move(f)));
        outputs.push_back(std::move(output));
        next = clock.now();
        stages.push_back(operation_timing_stage("maneuver_dataset_plan", {}, log.log_id, "exclusive", rows, next - mark));
    }

    // 6. One batch for every log.
    const double commit_start = clock.now();
    AtomicMutationBatchRequest batch;
    batch.transaction_id = maneuver_transaction_id(w, request.reason);
    // The revision comes from the stamp and is not read again here, so the batch states the model
    // the request was made against.
    batch.expected_model_revision = stamp.expected_model_revision;
    batch.mutations = std::move(mutations);
    auto ran = run_atomic_mutation_batch(session, std::move(batch));
    if (!ran) return Err{std::move(ran).error()};
    // A batch can run and still not commit, which is a different case from the call failing above.
    // Both end as an error, and no result is returned.
    if (!ran->committed) {
        // The message is the first diagnostic's text if it has one, else the failure's code, else
        // this fixed text.
        std::string message = "unknown mutation failure";
        if (!ran->diagnostics.empty() && !ran->diagnostics.front().message.empty()) {
            message = ran->diagnostics.front().message;
        } else if (ran->failure && !ran->failure->code.empty()) {
            message = ran->failure->code;
        }
        return Err{maneuver_error("maneuver_mutation_not_committed", std::move(message))};
    }
    ManeuverDetectionResult result;
    // The summaries are read back from the logs after the commit, with a fresh lookup of each
    // handle. A log without a readable summary is skipped, so `summaries` can be shorter than
    // `logs` and the two must not be paired by index.
    for (uint64_t handle : request.log_handles) {
        const ResidentLeanLog* log = session.log(handle);
        std::optional<ManeuverDetectionSummary> summary = log ? read_maneuver_dataset_summary(*log) : std::nullopt;
        if (summary) result.summaries.push_back(std::move(*summary));
    }
    stages.push_back(operation_timing_stage("maneuver_atomic_commit_and_summaries", {}, std::nullopt, "exclusive", 0,
                                            clock.now() - commit_start));

    // 7, 8. The profile and the result.
    result.wind_deg = w;
    result.mutation = std::move(*ran);
    result.logs = std::move(outputs);
    // Built last, so that the total covers the whole run and the list holds all stages.
    result.diagnostics.push_back(
        calculation_timing::operation_timing_profile(kManeuverOperation, std::move(stages), total.elapsed_ms()));
    return result;
}

// The entry point for callers without a stamp. It does not validate anything itself; a bad request
// is refused by run_maneuver_detection.
Result<ManeuverDetectionResult, SessionDiagnostics> recompute_maneuvers(CoreSession& session,
                                                                        const ManeuverDetectionRequest& request) {
    // Needed here only for the keys. The run normalises the same request value with the same
    // function, so the key and the stored angle agree.
    const double w = normalize_maneuver_wind(request.wind_deg);
    const uint64_t revision = session.revisions().maneuver_revision;
    ManeuverDatasetStamp stamp;
    // The next generation after the current maneuver revision, so 7 gives 8. At the largest value
    // it stays put, because adding one would wrap to 0, which run_maneuver_recompute refuses as a
    // generation.
    stamp.generation = revision == std::numeric_limits<uint64_t>::max() ? revision : revision + 1;
    stamp.wind_key = text::format_fixed(w, 3);
    // With a wind of 45 and generation 8 the key is "core:45.000:8".
    stamp.dataset_key = "core:" + stamp.wind_key + ":" + std::to_string(stamp.generation);
    // No clock is read on this path, so its documents carry 0 as their update time.
    stamp.updated_at_ms = 0;
    stamp.expected_model_revision = session.revisions().model_revision;
    return run_maneuver_detection(session, request, stamp);
}

// Checks the contract and the caller's stamp, then passes the rest on. Handles, reason, wind and
// configuration are left to the validation in run_maneuver_detection, so their findings appear
// only once the stamp is accepted.
Result<ManeuverDetectionResult, SessionDiagnostics> run_maneuver_recompute(CoreSession& session,
                                                                           const ManeuverRecomputeRequest& request) {
    // Reported before the checks, so a request that is then refused has also announced this phase.
    report_operation_progress("detecting-maneuvers");
    SessionDiagnostics findings;
    if (request.contract_name != kManeuverRecomputeRequestContract || request.contract_version != 1) {
        findings.push_back(
            SessionDiagnostic::error("maneuver_recompute_contract", "Unsupported maneuver recompute contract"));
    }
    // Generation 0 is refused as unset, while an update time of 0 passes, since it only has to be
    // finite.
    if (maneuver_blank(request.dataset_key) || maneuver_blank(request.wind_key) || request.generation == 0 ||
        !std::isfinite(request.updated_at_ms)) {
        findings.push_back(SessionDiagnostic::error("maneuver_recompute_stamp",
                                                    "Maneuver recompute requires finite stamped readiness metadata"));
    }
    // The revisions must be equal, so one that is ahead of the session is refused as well.
    // Checking here avoids a full detection for a request already out of date.
    if (request.expected_model_revision != session.revisions().model_revision) {
        findings.push_back(SessionDiagnostic::error("maneuver_recompute_stale_revision",
                                                    "Maneuver recompute expectedModelRevision is stale"));
    }
    if (!findings.empty()) return Err{std::move(findings)};
    // The contract name and version are not assigned, so their defaults must be the ones that
    // run_maneuver_detection accepts.
    ManeuverDetectionRequest detection;
    detection.reason = request.reason;
    detection.wind_deg = request.wind_deg;
    detection.log_handles = request.log_handles;
    detection.config = request.config;
    // Filled by position, so the order must follow the fields of ManeuverDatasetStamp.
    ManeuverDatasetStamp stamp{request.dataset_key, request.wind_key, request.generation, request.updated_at_ms,
                               request.expected_model_revision};
    return run_maneuver_detection(session, detection, stamp);
}

// The receipt leaves out the per-log outputs in `logs`; a caller that needs them has to use
// run_maneuver_recompute.
Result<ManeuverRecomputeCommitReceipt, SessionDiagnostics> recompute_maneuvers_v1(
    CoreSession& session, const ManeuverRecomputeRequest& request) {
    auto ran = run_maneuver_recompute(session, request);
    if (!ran) return Err{std::move(ran).error()};
    ManeuverRecomputeCommitReceipt receipt;
    receipt.wind_deg = ran->wind_deg;
    receipt.mutation = std::move(ran->mutation);
    receipt.summaries = std::move(ran->summaries);
    receipt.diagnostics = std::move(ran->diagnostics);
    return receipt;
}

}  // namespace tillerwise::core::analyses

// The compiled codecs of the records of detection.hpp.
namespace tillerwise::core::json {
// Each record lists only the directions it is used in: the configuration and the request are read,
// the result and the receipt are written. Only the configuration is also read from an already
// parsed value.
TW_JSON_CODECS(analyses::ManeuverDetectionConfig, read_text, read_value);
TW_JSON_CODECS(analyses::ManeuverRecomputeRequest, read_text);
TW_JSON_CODECS(analyses::ManeuverDetectionResult, write_text);
TW_JSON_CODECS(analyses::ManeuverRecomputeCommitReceipt, write_text);
}  // namespace tillerwise::core::json
