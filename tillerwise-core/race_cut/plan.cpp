/*
 * Works out where each selected log should be cut for one race. The request is validated, a start
 * time is fixed, and the finish criterion is settled once: either a line to cross or an upwind
 * distance taken from a reference boat. Each log is then searched for its own end, adjusted for
 * recording gaps, and either planned or listed as skipped with a reason. The race lines and, in
 * guided mode, the evidence are completed last. Trouble with the request or the criterion fails
 * the whole plan, while missing data in a single log skips just that log.
 */
#include "race_cut/plan.hpp"

#include "lines/selection.hpp"
#include "model/core_session.hpp"
#include "model/hydration.hpp"
#include "race_cut/finish_search.hpp"
#include "race_cut/guided.hpp"
#include "text/fixed_decimal.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::race_cut {

using namespace diagnostics;

namespace {

using diagnostics::SessionDiagnostic;
using diagnostics::SessionDiagnostics;

constexpr std::size_t kReferenceWindowRows = 120;

// Distance counts in both directions and the window is inclusive. With anchor 10000 and window
// 5000, signals at 8000 and 12000 are both 2000 away, so the smaller id wins and the result does
// not depend on list order. The pointer refers into `observations`, which must outlive it
// unchanged.
const lines::LineObservation* nearest_start_signal(const std::vector<lines::LineObservation>& observations,
                                                   double anchor, double window) {
    const lines::LineObservation* best = nullptr;
    double best_distance = 0;
    for (const lines::LineObservation& o : observations) {
        if (o.kind != "start_signal" || o.tombstone || !std::isfinite(o.ts_ms)) continue;
        const double d = std::fabs(o.ts_ms - anchor);
        // Written as a negation so that a NaN distance is rejected too.
        if (!(d <= window)) continue;
        if (best == nullptr || d < best_distance || (d == best_distance && o.id < best->id)) {
            best = &o;
            best_distance = d;
        }
    }
    return best;
}

std::optional<log_metadata::RaceCutLine> line_from_slots(const std::optional<lines::LineSelectionEntry>& port,
                                           const std::optional<lines::LineSelectionEntry>& stbd) {
    // One end without a full position makes the whole line unavailable; no half line is passed on.
    if (!port || !stbd || !port->value.lat || !port->value.lon || !stbd->value.lat || !stbd->value.lon) {
        return std::nullopt;
    }
    return log_metadata::RaceCutLine{{*port->value.lat, *port->value.lon}, {*stbd->value.lat, *stbd->value.lon}};
}

std::optional<log_metadata::RaceCutLine> choose_line(const std::optional<log_metadata::RaceCutLine>& requested,
                                       const std::optional<log_metadata::RaceCutLine>& session_line, bool guided) {
    // An unusable requested line is treated like an absent one. Plain mode then falls back to the
    // session's line, while guided mode gets none, so that a line the request did not give cannot
    // enter a guided plan.
    if (requested && race_cut_line_is_usable(*requested)) return requested;
    if (!guided) return session_line;
    return std::nullopt;
}

lines::LineSelectionEntry line_end_entry(std::string_view kind, std::string_view side, const log_metadata::RaceCutLinePoint& p,
                                         double ts) {
    lines::LineSelectionEntry e;
    e.value.kind = std::string(kind);
    e.value.side = std::string(side);
    e.value.ts_ms = std::round(ts);
    e.value.lat = p.lat;
    e.value.lon = p.lon;
    return e;
}

// The line's ends into the port and starboard slots of the start or the finish.
void write_race_cut_line_into_selection(lines::LineSelection& selection, bool start, const log_metadata::RaceCutLine& line,
                                        double ts) {
    const std::string_view kind = start ? "start_line_end" : "finish_line_end";
    (start ? selection.start_port : selection.finish_port) = line_end_entry(kind, "port", line.port, ts);
    (start ? selection.start_starboard : selection.finish_starboard) =
        line_end_entry(kind, "starboard", line.stbd, ts);
}

// Walks back from the last row and skips values that are not finite or lie above the inclusive
// limit. For 1000, 2000, 3000, NaN it gives 3000 without a limit and 2000 with a limit of 2500. It
// returns the last such row, which is the latest time only when the column is in time order.
std::optional<double> last_finite(std::span<const double> ts, std::optional<double> limit) {
    for (std::size_t i = ts.size(); i-- > 0;) {
        if (!std::isfinite(ts[i])) continue;
        if (limit && ts[i] > *limit) continue;
        return ts[i];
    }
    return std::nullopt;
}

std::string gap_seconds_text(const log_metadata::RaceCutFinishGap& gap) {
    return text::format_fixed((gap.after_ts - gap.before_ts) / 1000.0, 1);
}

// What the finish method needs of the reference boat, settled before the logs are planned.
struct ReferenceFinish {
    // Stays 0 unless the request asks for the same or the opposite direction as the reference
    // boat.
    int direction = 0;
    double target = 0;
};

}  // namespace

Result<RaceCutPlanResult, SessionDiagnostics> plan_race_cut(model::CoreSession& session,
                                                            const RaceCutPlanRequest& request) {
    if (auto valid = validate_race_cut_plan_request(request); !valid) return Err{std::move(valid).error()};

    auto built = build_guided_context(session, request);
    if (!built) return race_cut_error_owned("guided_race_cut_rejected", std::move(built).error());
    // Refers into `built`, which therefore must not be moved from or go out of scope before the
    // plan is done.
    const std::optional<GuidedContext>& context = *built;
    const bool guided = context.has_value();

    const auto& lines_context = session.lines_context();
    // Looked up even when the start comes from the slider, because the nearest signal is reported
    // in the result either way. Only the event source treats a missing one as an error.
    const lines::LineObservation* signal =
        nearest_start_signal(lines_context.observations, request.slider_start_ts, request.start_event_window_ms);
    double start_time = request.slider_start_ts;
    if (request.start_source == "event") {
        if (signal == nullptr) {
            return race_cut_error("race_cut_start_event_unavailable",
                                  "No Start event is within the configured snap window of the selected start time.");
        }
        start_time = signal->ts_ms;
    }

    RaceCutPlanResult result;
    result.reason = std::string(text::trim_unicode_whitespace(request.reason));
    result.anchor_end_ts = request.slider_end_ts;
    if (signal != nullptr) result.nearest_start_event_ts = signal->ts_ms;

    // Returns before any log handle is resolved or column loaded, so this answer has no planned or
    // skipped logs. The cut start equals the start time here, without the prestart minutes.
    if (request.preview_start_selection || (guided && context->evidence_only)) {
        if (guided) result.guided = context->evidence;
        result.race_lines = lines::RaceLines::from_selection(lines::LineSelection::default_selection(), start_time, 0);
        result.start_ts_selected = start_time;
        result.cut_start_ts = start_time;
        return result;
    }

    auto resolved = resolve_race_cut_log_handles(session, request);
    if (!resolved) return Err{std::move(resolved).error()};
    const std::vector<uint64_t>& handles = *resolved;

    // Plain mode reads the stored "updistabs" column, so it has to be loaded before any log is
    // read below. Guided mode computes the distance from positions instead and does not need the
    // column.
    if (!guided) {
        std::vector<model::MetricHydrationRef> refs;
        refs.reserve(handles.size());
        for (const uint64_t h : handles) refs.push_back({h, "updistabs", std::nullopt});
        if (auto hydrated = session.ensure_logs_hydrated(refs); !hydrated) {
            return race_cut_error_owned("sw2_v4_hydration_failed", std::move(hydrated).error());
        }
    }

    const lines::EffectiveSelection effective = lines::resolve_effective_selection(
        lines_context.context_selection, lines_context.embedded_race_lines, lines_context.persisted_selection);
    const lines::LineSelection& eff = effective.selection;
    const std::optional<log_metadata::RaceCutLine> start_line =
        choose_line(request.start_line, line_from_slots(eff.start_port, eff.start_starboard), guided);
    const std::optional<log_metadata::RaceCutLine> finish_line =
        choose_line(request.finish_line, line_from_slots(eff.finish_port, eff.finish_starboard), guided);

    // Gives the reference boat and the other logs the same distance source. A target taken from
    // one source and compared with a series from the other would be meaningless.
    auto updist_of = [&](const model::ResidentLeanLog& log) -> std::optional<std::vector<double>> {
        if (guided) return guided_updist_series(*context, log);
        return column_values_f64(log, "updistabs");
    };

    const bool by_reference = request.finish_method == "reference_updist";
    const bool by_start_line = request.finish_method == "start_line";
    std::optional<log_metadata::RaceCutLine> method_line;
    ReferenceFinish reference;
    // The reference boat's columns, read once and reused when its log is planned.
    std::optional<std::vector<double>> ref_ts, ref_series;
    if (!by_reference) {
        method_line = by_start_line ? start_line : finish_line;
        // Checked again here because a line that came from the session's slots has not yet been
        // tested for use.
        if (!method_line || !race_cut_line_is_usable(*method_line)) {
            return race_cut_error_owned("race_cut_line_unavailable", std::string("The selected ") +
                                                                         (by_start_line ? "start" : "finish") +
                                                                         " line is not available.");
        }
    } else {
        if (!request.reference_log_handle) {
            return race_cut_error("race_cut_reference_missing",
                                  "Reference-boat finish requires a selected reference boat.");
        }
        // The reference has to be among the planned handles because its end is set in the same
        // loop as the others.
        if (std::find(handles.begin(), handles.end(), *request.reference_log_handle) == handles.end()) {
            return race_cut_error("race_cut_reference_not_selected",
                                  "The reference boat must be included in the Race Cut plan.");
        }
        const model::ResidentLeanLog* ref = session.log(*request.reference_log_handle);
        // A log that is not in the session leaves `ref_ts` empty, so the next check covers both
        // cases and `ref` is known to be non-null after it.
        if (ref != nullptr) ref_ts = column_values_f64(*ref, "ts");
        if (!ref_ts) {
            return race_cut_error("race_cut_reference_ts_missing", "Reference boat has no valid Lean timestamp column.");
        }
        ref_series = updist_of(*ref);
        if (!ref_series) {
            return race_cut_error("race_cut_reference_updist_missing",
                                  "Reference boat has no valid Lean updistabs column.");
        }
        // The direction is needed only for these two choices. With any other choice a reference
        // whose direction cannot be found is still accepted.
        if (request.line_direction == "same_reference" || request.line_direction == "opposite_reference") {
            const auto d = reference_direction_at(*ref_ts, *ref_series, request.slider_end_ts);
            if (!d) {
                return race_cut_error(
                    "race_cut_reference_direction_unavailable",
                    "Reference boat direction is unavailable. Move the end slider or choose Any direction.");
            }
            reference.direction = *d;
        }
        // Fixes the distance that the other logs must cross: the reference boat's value near the
        // end slider. If it reads 850 there, each other log is searched for crossings of 850.
        const auto target = value_nearest_in_time(*ref_ts, *ref_series, kReferenceWindowRows, request.slider_end_ts);
        if (!target) {
            return race_cut_error("race_cut_reference_updist_unavailable",
                                  "Reference boat has no finite Lean updistabs near the selected end time.");
        }
        reference.target = *target;
        result.target_updist_abs = *target;
    }

    // A negative prestart counts as zero. Two minutes move the cut start 120000 ms before the
    // start time.
    const double cut_start = start_time - std::max(request.prestart_minutes, 0.0) * 60000.0;

    for (const uint64_t handle : handles) {
        const model::ResidentLeanLog& log = *session.log(handle);
        const std::string label = race_cut_log_label(log);
        const bool is_reference = request.reference_log_handle && *request.reference_log_handle == handle;
        const bool reuse = by_reference && is_reference && ref_ts;
        // Moves the reference columns out rather than copying them, so they can be used for one
        // pass only; the reference handle should occur once in `handles`.
        const auto ts_values = reuse ? std::move(ref_ts) : column_values_f64(log, "ts");
        if (!ts_values || ts_values->size() < 2) {
            result.skipped.push_back(skipped_log_entry(log, "empty_columns"));
            continue;
        }
        const std::vector<double>& ts = *ts_values;
        const std::optional<double> last_ts = last_finite(ts, std::nullopt);
        // For a scope end of 5000 and a log with samples at 4000 and 9000, this is 4000 while
        // `last_ts` is 9000. The difference later tells a log cut off by the scope from one that
        // simply ended.
        const std::optional<double> last_in_scope =
            guided ? last_finite(ts, context->scope_end_ts) : last_ts;

        std::optional<double> end;
        std::optional<RaceCutCrossing> picked;
        uint64_t crossing_count = 0;
        std::optional<std::pair<std::size_t, double>> gap_at;  // row and finish time to check

        auto in_scope = [&](std::vector<RaceCutCrossing> c) {
            // The range passed begins at the start time, not at the earlier cut start, so prestart
            // minutes lie outside it.
            if (guided) c = retain_crossings_in_scope(c, start_time, context->scope_end_ts);
            return c;
        };

        if (by_reference) {
            const auto series = reuse ? std::move(ref_series) : updist_of(log);
            if (!series || std::min(ts.size(), series->size()) < 2) {
                result.skipped.push_back(skipped_log_entry(log, "empty_columns"));
                continue;
            }
            if (is_reference) {
                if (last_in_scope) {
                    // The reference boat ends at the slider itself, with no crossing to look for,
                    // or at its last sample in scope if that comes earlier.
                    end = std::min(request.slider_end_ts, *last_in_scope);
                    if (guided) {
                        // Finds the first row at or after the slider by binary search, which needs
                        // timestamps in ascending order. With rows at 10000 and 40000 and a slider
                        // at 25000 it lands on the row of 40000, and the 30000 ms between them is
                        // compared with the gap minimum. A slider exactly on a sample is in no
                        // gap.
                        const auto first_not_before = static_cast<std::size_t>(
                            std::partition_point(ts.begin(), ts.end(),
                                                 [&](double t) { return !(t >= request.slider_end_ts); }) -
                            ts.begin());
                        const std::size_t i = first_not_before;
                        if (i > 0 && i < ts.size() && ts[i - 1] < request.slider_end_ts &&
                            request.slider_end_ts < ts[i] && ts[i] - ts[i - 1] > log_metadata::kFinishGapMinimumMs) {
                            gap_at = std::pair{i, request.slider_end_ts};
                        }
                    }
                }
            } else {
                const auto candidates = in_scope(find_threshold_crossings(ts, *series, reference.target));
                // Counts the candidates left after the scope filter and before one is picked, so
                // the caller can see how many there were to choose from.
                crossing_count = candidates.size();
                picked = pick_directed_crossing(request.slider_end_ts, candidates, request.line_mode,
                                                request.line_direction, reference.direction);
            }
        } else {
            // A missing column becomes an empty one, so the length check below handles absent and
            // short columns alike.
            const auto lat = column_values_f64(log, "lat").value_or(std::vector<double>{});
            const auto lon = column_values_f64(log, "lon").value_or(std::vector<double>{});
            if (std::min({ts.size(), lat.size(), lon.size()}) < 2) {
                result.skipped.push_back(skipped_log_entry(log, "empty_columns"));
                continue;
            }
            const auto candidates = in_scope(
                find_race_cut_line_crossings(ts, lat, lon, *method_line, request.line_geometry_mode));
            crossing_count = candidates.size();
            picked = pick_crossing(request.slider_end_ts, candidates, request.line_mode, request.line_direction);
        }
        if (picked) {
            end = picked->time;
            gap_at = std::pair{picked->row, picked->time};
        }

        std::string end_source = request.finish_method;
        if (guided && is_reference && last_in_scope && *last_in_scope < request.slider_end_ts) {
            end_source = "last_available";
        }
        // Without a crossing the log is still planned, up to its last usable sample, and a warning
        // tells the user. Only a log with no finite time in range is skipped.
        if (!end) {
            const bool beyond_scope = guided && last_ts && *last_ts > context->scope_end_ts;
            end_source = beyond_scope ? "last_available_in_scope" : "last_available";
            if (!last_in_scope) {
                result.skipped.push_back(skipped_log_entry(log, "end_not_found"));
                continue;
            }
            end = *last_in_scope;
            gap_at.reset();
            result.diagnostics.push_back(SessionDiagnostic::warning_owned(
                "race_cut_finish_fallback",
                label + " did not meet the finish criterion; using " +
                    (beyond_scope ? "its last available point in the search scope" : "its final sample") + "."));
        }

        std::optional<log_metadata::RaceCutFinishGap> gap;
        if (gap_at) gap = finish_gap_for_crossing(ts, log, request.gap_decisions, gap_at->first, gap_at->second);
        if (gap) {
            // The gap's boundary replaces the crossing time, and it must do so before the
            // comparison with the cut start below. A gap without a choice only adds a warning; the
            // log stays in the plan so that the user can decide.
            end = log_metadata::finish_boundary_ts(*gap);
            if (!gap->choice) {
                result.diagnostics.push_back(SessionDiagnostic::warning_owned(
                    "race_cut_gap_decision_required",
                    label + ": choose a boundary for the " + gap_seconds_text(*gap) + "s recording gap."));
            }
        }

        // Rejects an end equal to the cut start as well as an earlier one, and a NaN end too.
        if (!(*end > cut_start)) {
            if (!gap || gap->requires_decision) {
                result.skipped.push_back(skipped_log_entry(log, "end_before_start"));
                continue;
            }
            // A settled gap choice that leaves nothing to cut stops the whole plan instead of
            // skipping the log, so the user is told to change that choice or the start.
            return race_cut_error_owned("race_cut_gap_boundary_before_start",
                                        "The chosen finish boundary for " + label +
                                            " is before the cut start. Choose another boundary or move the start.");
        }
        result.per_log.push_back(
            {handle, log.log_id, label, cut_start, *end, std::move(end_source), crossing_count, std::move(gap)});
    }

    // Guided mode starts from an empty default so that no line or start from the session slips in;
    // plain mode keeps the effective selection and overwrites only the slots it has resolved.
    lines::LineSelection working = guided ? lines::LineSelection::default_selection() : eff;
    if (start_line) write_race_cut_line_into_selection(working, true, *start_line, start_time);
    if (finish_line) write_race_cut_line_into_selection(working, false, *finish_line, request.slider_end_ts);
    if (request.start_source == "event" && signal != nullptr) working.start_time = lines::selection_entry(*signal);
    // Without a finite clock value in the request, the start time stands in as the saved time.
    const double saved_at = request.now_ms && std::isfinite(*request.now_ms) ? *request.now_ms : start_time;
    result.race_lines = lines::RaceLines::from_selection(working, start_time, saved_at);
    if (!result.race_lines.start_complete) {
        result.diagnostics.push_back(SessionDiagnostic::warning(
            "race_cut_start_line_incomplete",
            "Race Cut will continue with an incomplete start line; the available end remains embedded in the race."));
    }

    result.start_ts_selected = start_time;
    result.cut_start_ts = cut_start;
    result.resolved_start_line = start_line;
    result.resolved_finish_line = finish_line;

    // Runs after all other members are filled because it completes the evidence from the finished
    // result. A failure here rejects the plan as a whole, even though the logs were planned.
    if (guided) {
        if (auto finished = finish_guided_plan(*context, session, request, result); !finished) {
            return race_cut_error_owned("guided_race_cut_rejected", std::move(finished).error());
        }
    }
    return result;
}

}  // namespace tillerwise::core::race_cut

// The compiled codecs of the records of plan.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(race_cut::RaceCutPlanResult, write_text);
}  // namespace tillerwise::core::json
