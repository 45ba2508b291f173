/*
 * Feeds a resident log's columns to two packed kernels and turns their answers into step results.
 * Both steps look up the columns, check that the log and the time span agree in length, append
 * each column as f64 values to one byte buffer, keep the returned column references in the
 * request, and run the kernel on it. Missing optional input gives an empty or absent result,
 * whereas a length mismatch or kernel error becomes a diagnostic that names the log. The invert
 * step also packs the tacks and gybes, in an order its output rows depend on.
 */
#include "analyses/maneuver_detection/sailgp_steps.hpp"

#include "maneuver/packed_columns.hpp"
#include "maneuver/sailgp_invert_timing.hpp"
#include "model/column_helpers.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <utility>

namespace tillerwise::core::analyses {

using namespace diagnostics;
using namespace model;

namespace {

constexpr std::string_view kCa1Key = "angle_ca1_deg";

// A resident column of the log, or none when the log lacks it or it is not resident.
const ResidentMetricColumn* sgp_step_column(const ResidentLeanLog& log, std::string_view key) {
    // A column can be known to the log without its values being loaded; both cases count as
    // missing, so callers may dereference the values of what they get.
    const ResidentMetricColumn* column = log.metric_by_key(key);
    return column == nullptr || !column->values ? nullptr : column;
}

// The column's first `rows` values as f64 (as dense_f64_values gives them) appended to the
// request's bytes; a dense column is read straight into them.
maneuver::ManeuverInputColumnRef sgp_append_column(std::vector<uint8_t>& buffer, std::string_view key,
                                                   const ResidentMetricColumn& column, uint64_t rows) {
    // Other storage modes are first expanded into a temporary vector of one value per row, which
    // is then copied into the buffer.
    if (column.storage_mode != StorageMode::dense) {
        return maneuver::append_f64_column(buffer, key, column.dense_f64_values(rows));
    }
    // The callback may be given the column in pieces, so it reads from the start row it is handed
    // and not from row 0.
    return maneuver::append_f64_column_filled(buffer, key, static_cast<std::size_t>(rows),
                                              [&](std::size_t start, std::span<double> out) {
                                                  read_column_values_or_nan(column, start, out);
                                              });
}

SessionDiagnostic sgp_step_failure(std::string_view code, const ResidentLeanLog& log, std::string_view reason) {
    std::string message = "Log ";
    message += log.log_id;
    message += ": ";
    message += reason;
    return SessionDiagnostic::error_owned(code, std::move(message));
}

constexpr std::string_view kTransitionFailed = "maneuver_sailgp_transition_failed";
constexpr std::string_view kInvertFailed = "maneuver_sailgp_invert_timing_failed";

}  // namespace

std::string_view sailgp_transition_reason_key(uint8_t reason_code) {
    switch (reason_code) {
        case 1: return "short_forward_window";
        case 2: return "no_future_modes";
        case 3: return "future_not_higher";
        case 4: return "unclassified";
        case 5: return "duplicate";
        case 6: return "pre_instability";
        case 7: return "no_upward_mode_step";
        default: return "unknown";
    }
}

bool is_sailgp_log(const ResidentLeanLog& log) {
    if (log.metadata.is_sail_gp_csv) return true;
    return text::equals_ascii_ignoring_case(text::trim_unicode_whitespace(log.metadata.source_type), "influx");
}

Result<SailGpTransitionStepResult, SessionDiagnostic> detect_sailgp_transitions(const ResidentLeanLog& log,
                                                                                std::span<const double> ts,
                                                                                const ManeuverDetectionConfig& config) {
    const std::size_t n = ts.size();
    auto mode = sgp_step_column(log, "sailgpmode");
    // The column checks come before the length check, so a log that lacks a needed column gives an
    // empty result even if its length differs. Either of the two heel columns is enough.
    if (!mode) return SailGpTransitionStepResult{};
    auto ride_height = sgp_step_column(log, "length_rh_lw_mm");
    if (!ride_height) return SailGpTransitionStepResult{};
    auto heel = sgp_step_column(log, "heel_windward");
    auto heel_deg = sgp_step_column(log, "heel_deg_windward");
    if (!heel && !heel_deg) return SailGpTransitionStepResult{};
    // Each column is read over the log's rows.
    if (log.length != n) {
        return Err{sgp_step_failure(kTransitionFailed, log,
                                    "Resident SailGP transition columns must have one aligned length.")};
    }
    // A transition needs at least two rows, so a shorter log gives the empty result without
    // running the kernel.
    if (n < 2) return SailGpTransitionStepResult{};

    maneuver::SailGpTransitionPackedRequest request;
    request.row_count = n;
    request.pre_sec = config.sail_gp_transition_pre_sec;
    request.post_sec = config.sail_gp_transition_post_sec;
    request.pre_stable_sec = config.sail_gp_transition_pre_stable_sec;
    request.pre_hiccup_max_sec = config.sail_gp_transition_pre_hiccup_max_sec;
    // Eight bytes for each value of ts, mode, ride height and one or two heel columns: 1000 rows
    // take 40000 bytes with both heel columns and 32000 with one.
    request.packed_bytes.reserve(n * 8 * (heel && heel_deg ? 5 : 4));
    auto& c = request.columns;
    c.ts = maneuver::append_f64_column(request.packed_bytes, "ts", ts);
    c.sailgpmode = sgp_append_column(request.packed_bytes, "sailgpmode", *mode, n);
    if (heel) {
        c.heel_windward = sgp_append_column(request.packed_bytes, "heel_windward", *heel, n);
        if (heel_deg) c.heel_deg_windward = sgp_append_column(request.packed_bytes, "heel_deg_windward", *heel_deg, n);
    } else {
        c.heel_windward = sgp_append_column(request.packed_bytes, "heel_windward", *heel_deg, n);
        // With just the degree column present, its values are packed once under the first heel
        // name and the second reference points at the same bytes, with its own key. In the
        // opposite case, where the degree column is the missing one, the second reference stays
        // unset.
        c.heel_deg_windward = c.heel_windward;
        c.heel_deg_windward->key = "heel_deg_windward";
    }
    c.length_rh_lw_mm = sgp_append_column(request.packed_bytes, "length_rh_lw_mm", *ride_height, n);

    auto result = maneuver::compute_maneuver_sailgp_transitions_packed(request);
    if (!result) return Err{sgp_step_failure(kTransitionFailed, log, result.error())};

    SailGpTransitionStepResult out;
    for (const maneuver::SailGpTransitionRecord& d : result->diagnostics) {
        // Status 1 is not a rejection; every other returned diagnostic is counted under its reason
        // key, and codes without a key of their own add up under "unknown".
        if (d.statusCode != 1) ++out.rejection_counts[std::string(sailgp_transition_reason_key(d.reasonCode))];
    }
    out.transitions = std::move(result->rows);
    // This total includes diagnostics the kernel truncated, so it can exceed what the rejection
    // counts were built from. The first term is widened so that the sum is made in 64 bits.
    out.diagnostic_count = uint64_t{result->profile.diagnosticsReturned} + result->profile.diagnosticsTruncated;
    return out;
}

Result<std::optional<InvertTimingResult>, SessionDiagnostic> compute_sailgp_invert_timing(
    const ResidentLeanLog& log, std::span<const double> ts, const std::vector<maneuver::SideChangeRecord>& tacks,
    const std::vector<maneuver::SideChangeRecord>& gybes, std::string_view twa_source) {
    // An unset optional means the step does not apply to this log. A log that qualifies but has
    // fewer than two rows instead gets a set result with no timing rows, further down.
    if (!is_sailgp_log(log) || (tacks.empty() && gybes.empty())) return std::optional<InvertTimingResult>{};
    auto ca1 = sgp_step_column(log, kCa1Key);
    if (!ca1) return std::optional<InvertTimingResult>{};

    const std::size_t m = tacks.size() + gybes.size();
    std::vector<double> type_code, source_index, event_ts, start_ts, end_ts;
    type_code.reserve(m);
    source_index.reserve(m);
    event_ts.reserve(m);
    start_ts.reserve(m);
    end_ts.reserve(m);
    // The five vectors grow together, so entry i of each describes one event. Tacks go first, then
    // gybes, and callers match timing rows to events by that order.
    for (const auto* list : {&tacks, &gybes}) {
        for (const maneuver::SideChangeRecord& e : *list) {
            type_code.push_back(e.typeCode);
            source_index.push_back(e.sourceIndex);
            event_ts.push_back(e.eventTs);
            start_ts.push_back(e.maneuverStartTs);
            end_ts.push_back(e.maneuverEndTs);
        }
    }

    const std::size_t n = ts.size();
    if (log.length != n) {
        return Err{sgp_step_failure(kInvertFailed, log, "Resident SailGP invert columns must have one aligned length.")};
    }
    InvertTimingResult out;
    out.invert_twa_source = std::string(twa_source);
    if (n < 2) return std::optional<InvertTimingResult>{std::move(out)};

    maneuver::SailGpInvertTimingPackedRequest request;
    request.row_count = n;
    request.event_count = m;
    request.invert_twa_source = std::string(twa_source);
    request.ca1_source = std::string(kCa1Key);
    // Two columns have one value per row and five have one per event: 1000 rows and 10 events make
    // 2050 values, or 16400 bytes.
    request.packed_bytes.reserve((2 * n + 5 * m) * 8);
    auto& c = request.columns;
    c.ts = maneuver::append_f64_column(request.packed_bytes, "ts", ts);
    c.angle_ca1_deg = sgp_append_column(request.packed_bytes, kCa1Key, *ca1, n);
    c.event_type_code = maneuver::append_f64_column(request.packed_bytes, "event_type_code", type_code);
    c.event_source_index = maneuver::append_f64_column(request.packed_bytes, "event_source_index", source_index);
    c.event_ts = maneuver::append_f64_column(request.packed_bytes, "event_ts", event_ts);
    c.maneuver_start_ts = maneuver::append_f64_column(request.packed_bytes, "maneuver_start_ts", start_ts);
    c.maneuver_end_ts = maneuver::append_f64_column(request.packed_bytes, "maneuver_end_ts", end_ts);

    auto result = maneuver::compute_maneuver_sailgp_invert_timing_packed(request);
    if (!result) return Err{sgp_step_failure(kInvertFailed, log, result.error())};
    out.rows.reserve(result->rows.size());
    // The rows are copied in kernel order, which keeps row i with event i once the event index is
    // left behind.
    for (const maneuver::SailGpInvertTimingRecord& r : result->rows) {
        InvertTimingRow row;
        row.twa_flip_ts = r.twaFlipTs;
        row.ca1_flip_ts = r.ca1FlipTs;
        row.invert_time_sec = r.invertTimeSec;
        row.maneuver_start_ts = r.maneuverStartTs;
        row.maneuver_end_ts = r.maneuverEndTs;
        row.source_index = r.sourceIndex;
        row.type_code = r.typeCode;
        row.status_code = r.statusCode;
        row.reason_code = r.reasonCode;
        out.rows.push_back(row);
    }
    return std::optional<InvertTimingResult>{std::move(out)};
}

}  // namespace tillerwise::core::analyses
