/*
 * Works out which rows of each log pass the request's filters. A log starts with one half-open
 * interval over all its rows, [0, length), and evaluate_log_selection narrows it step by step,
 * either by intersecting or subtracting prepared intervals or by testing the rows that are left.
 * Rounding windows are computed from all entries together, once, before the loop over the logs.
 * The session is only read; the caller stores the outcome.
 */
#include "selection/evaluation.hpp"

#include "model/core_session.hpp"
#include "selection/number_text.hpp"
#include "selection/polar_speed_filter.hpp"
#include "selection/roundings.hpp"
#include "text/ascii.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tillerwise::core::selection {

namespace {

// Null means that sharing is off or that this log has no entry, and the caller then turns to the
// log's own leg data. An entry with an empty list is not null, and a leg kind filter then selects
// nothing.
const std::vector<model::SharedLeg>* shared_legs_for(const SelectionLogEntry& entry) {
    const model::SharedDayLegState* s = entry.shared_day_legs;
    if (s == nullptr || !s->enabled) return nullptr;
    const auto it = s->legs_by_log.find(entry.log->log_id);
    return it == s->legs_by_log.end() ? nullptr : &it->second;
}

// An episode can hold entries of several logs, so each entry is matched on the log id as well.
// With sharing off the result is empty, and a "day:" choice then selects no rows.
Intervals day_leg_intervals(const SelectionLogEntry& entry, std::string_view selected_leg) {
    Intervals out;
    const model::SharedDayLegState* s = entry.shared_day_legs;
    if (s == nullptr || !s->enabled) return out;
    for (const auto& episode : s->episodes) {
        if (episode.id != selected_leg) continue;
        for (const auto& e : episode.entries) {
            if (e.log_id == entry.log->log_id && e.end_row > e.start_row) out.push_back({e.start_row, e.end_row});
        }
    }
    return out;
}

Intervals shared_leg_kind_intervals(const std::vector<model::SharedLeg>& legs, std::string_view wanted) {
    Intervals out;
    for (const auto& leg : legs) {
        if (leg.end_row > leg.start_row && text::equals_ascii_ignoring_case(leg.kind, wanted)) {
            out.push_back({leg.start_row, leg.end_row});
        }
    }
    return out;
}

// The maneuver rows found from the log's own event columns.
Intervals fallback_maneuver_rows(const ResidentLeanLog& log, const model::SelectionManeuverFilter& m) {
    // One set of limits serves tacks and gybes, since the rows are not told apart here: the larger
    // value wins and becomes milliseconds. Pre times of 5 and 8 s give 8000, and the gap is at
    // least 1 s.
    const double pre = std::max({m.tack.pre_sec, m.gybe.pre_sec, 0.0}) * 1000.0;
    const double post = std::max({m.tack.post_sec, m.gybe.post_sec, 0.0}) * 1000.0;
    const double gap = std::max({m.tack.min_gap_sec, m.gybe.min_gap_sec, 1.0}) * 1000.0;
    const ResidentMetricColumn* maneuver = log.metric_by_key("maneuver");
    const ResidentMetricColumn* wind_cross = log.metric_by_key("wind_cross");
    const ResidentMetricColumn* tack_change = log.metric_by_key("tack_change");
    const TimeWindows time(log);
    double last = -std::numeric_limits<double>::infinity();
    Intervals work;
    for (uint64_t r = 0; r < log.length; ++r) {
        auto is_one = [r](const ResidentMetricColumn* c) {
            const auto v = finite_at(c, r);
            return v && *v == 1;
        };
        if (!is_one(maneuver) && !is_one(wind_cross) && !is_one(tack_change)) continue;
        const auto t = time.ts_at(r);
        // The gap counts from the last event taken, not the last one seen. With a gap of 1 s,
        // events at 0, 0.5 and 1.2 s give windows for 0 and 1.2. The start value of minus infinity
        // lets the first event through.
        if (!t || !(*t - last >= gap)) continue;
        for (const RowInterval& iv : time.rows_within(*t - pre, *t + post)) work.push_back(iv);
        last = *t;
    }
    return normalize_intervals(std::move(work));
}

// A row with none of these values passes, as it is not taken for SailGP data. Once any of them is
// present, the status must be there and equal 2, so a row with only a leg value fails.
bool sail_gp_in_race(const ResidentLeanLog& log, uint64_t row, const RaceNumberReader& race,
                     const ColumnView* cols) {
    // cols: status, trk_leg_num_unk, leg, trk_race_num_unk, awa, twa, twd
    const auto status = finite_at(cols[0], row);
    const bool sailgp_row = status || finite_at(cols[1], row) || finite_at(cols[2], row) ||
                            finite_at(cols[3], row) || race.at(row) || finite_at(cols[4], row) ||
                            finite_at(cols[5], row) || finite_at(cols[6], row);
    if (!sailgp_row) return true;
    return status && *status == 2;
}

// Whether the number text of a value equals a request text; consecutive rows mostly hold the
// same value, so the last answer is kept.
class NumberTextMatch {
public:
    explicit NumberTextMatch(std::string_view wanted) : wanted_(wanted) {}
    bool operator()(double v) {
        // 0.0 == -0.0 holds, so the sign bit is compared as well and each zero gets its own text.
        // A NaN equals nothing, so it is formatted again each time.
        if (!known_ || !(v == last_) || std::signbit(v) != std::signbit(last_)) {
            last_ = v;
            answer_ = selection_number_text(v) == wanted_;
            known_ = true;
        }
        return answer_;
    }

private:
    // A view of the caller's text, which must outlive this object.
    std::string_view wanted_;
    double last_ = 0;
    bool known_ = false;
    bool answer_ = false;
};

}  // namespace

Intervals evaluate_log_selection(const model::CoreSession& session, const model::SelectionRequest& request,
                                 const SelectionFilterState& state, const SelectionLogEntry& entry, Intervals l,
                                 const Intervals& rounding_windows) {
    const ResidentLeanLog& log = *entry.log;
    const model::SelectionRequestLog& rlog = *entry.request_log;
    const model::SelectionFilters& f = request.filters;

    if (f.race_legs_only && !l.empty()) {
        const MetricValueReader leg(log, rlog.active_leg_key, "leg");
        // A row without a leg value stays; only a leg that rounds to 0, such as 0.4, is dropped.
        // In the race and leg number tests below, a missing value drops the row instead.
        l = passing_runs_within(l, [&](uint64_t r) {
            const auto v = leg.at(r);
            return !v || round_half_away(*v) != 0;
        });
    }
    if (f.selected_race != "all" && !l.empty()) {
        const RaceNumberReader race(log);
        NumberTextMatch matches(f.selected_race);
        l = passing_runs_within(l, [&](uint64_t r) {
            const auto v = race.at(r);
            return v && matches(*v);
        });
    }
    if (f.selected_leg != "all") {
        if (f.selected_leg.starts_with("day:")) {
            l = intersect_intervals(l, day_leg_intervals(entry, f.selected_leg));
        } else if (shared_legs_for(entry) != nullptr) {
            // Plain leg numbers are not looked up when the log has shared legs, so such a choice
            // leaves this log without rows.
            l.clear();
        } else if (!l.empty()) {
            const MetricValueReader leg(log, rlog.active_leg_key, "leg");
            NumberTextMatch matches(f.selected_leg);
            l = passing_runs_within(l, [&](uint64_t r) {
                const auto v = leg.at(r);
                return v && matches(round_half_away(*v));
            });
        }
    }
    if (state.legs != "both" && !l.empty()) {
        if (const auto* legs = shared_legs_for(entry)) {
            l = intersect_intervals(l, shared_leg_kind_intervals(*legs, state.legs));
        } else {
            l = rows_in_kind_runs_within(log, leg_direction_runs(log, rlog), state.legs, l);
        }
    }
    if (state.tacks != "both" && !l.empty()) {
        l = rows_in_kind_runs_within(log, tack_side_runs(log), state.tacks, l);
    }
    if (state.maneuvers != "nofilter") {
        const TimeWindows time(log);
        Intervals rows = maneuver_type_intervals(rlog.maneuver_windows, time, {"tack", "gybe"});
        // The event columns are read only when the request brings no tack or gybe rows for this
        // log. If both give nothing, "remove" keeps all rows and any other mode keeps none.
        if (rows.empty()) rows = fallback_maneuver_rows(log, f.maneuver);
        l = state.maneuvers == "remove" ? subtract_intervals(l, rows) : intersect_intervals(l, rows);
    }
    if (!state.log_moments.empty()) {
        l = intersect_intervals(l, maneuver_type_intervals(rlog.maneuver_windows, log, state.log_moments));
    }
    if (!state.sail_gp_transitions.empty()) {
        l = intersect_intervals(l, maneuver_type_intervals(rlog.maneuver_windows, log, state.sail_gp_transitions));
    }
    if (state.roundings != "nofilter") {
        // For a log without rounding windows the list is empty: "remove" leaves its rows alone,
        // any other mode takes them all away.
        l = state.roundings == "remove" ? subtract_intervals(l, rounding_windows)
                                        : intersect_intervals(l, rounding_windows);
    }
    if ((state.sail_gp_in_race_only || state.sail_gp_mode != "none") && !l.empty()) {
        const RaceNumberReader race(log);
        const ColumnView cols[7] = {
            log.metric_by_key("trk_boat_race_status_unk"), log.metric_by_key("trk_leg_num_unk"),
            log.metric_by_key("leg"), log.metric_by_key("trk_race_num_unk"), log.metric_by_key("awa_sgp_deg"),
            log.metric_by_key("twa_sgp_deg"), log.metric_by_key("twd_sgp_deg")};
        const ColumnView mode = log.metric_by_key("sailgpmode");
        double lo = 0;
        double hi = 0;
        bool mode_test = true;
        // Each mode accepts half a unit on either side of a whole number: h2 around 1, h1 around
        // 2, foiling around 3. Any other text switches the mode test off, leaving just the in-race
        // test.
        if (state.sail_gp_mode == "h2") {
            lo = 0.5, hi = 1.5;
        } else if (state.sail_gp_mode == "h1") {
            lo = 1.5, hi = 2.5;
        } else if (state.sail_gp_mode == "foiling") {
            lo = 2.5, hi = 3.5;
        } else {
            mode_test = false;
        }
        l = passing_runs_within(l, [&](uint64_t r) {
            if (state.sail_gp_in_race_only && !sail_gp_in_race(log, r, race, cols)) return false;
            if (!mode_test) return true;
            const auto v = finite_at(mode, r);
            return v && *v >= lo && *v <= hi;
        });
    }
    if (!state.value_filters.empty() && !l.empty()) {
        const auto bindings = bind_value_filter_columns(session, log, state.value_filters);
        // Runs parallel to `bindings`, so one index serves both. The keys listed below are read
        // through MetricValueReader, which also gets the active leg key; the others read their
        // bound column directly.
        std::vector<std::optional<MetricValueReader>> special;
        special.reserve(bindings.size());
        for (const auto& b : bindings) {
            const std::string& k = b.rule->key;
            const bool is_special =
                k == "race_number" || k == "leg" || k == "race" || k == "time" || k == "timestamp" || k == "ts";
            special.push_back(is_special ? std::optional<MetricValueReader>(std::in_place, log, rlog.active_leg_key, k)
                                         : std::nullopt);
        }
        l = passing_runs_within(l, [&](uint64_t r) {
            // A row must pass all rules, and a missing value fails it. Bounds are inclusive: with
            // `absolute` set, -12 becomes 12 and passes between 10 and 15. A rule without a bound
            // that its mode needs rejects each row, while an unknown mode asks only for a value.
            for (std::size_t i = 0; i < bindings.size(); ++i) {
                const ValueFilterBinding& b = bindings[i];
                std::optional<double> v = special[i] ? special[i]->at(r) : finite_at(b.column, r);
                if (!v) return false;
                double x = b.absolute ? std::fabs(*v) : *v;
                const SelectionValueFilter& rule = *b.rule;
                if (rule.mode == "between") {
                    if (!rule.min || !rule.max || !(*rule.min <= x && x <= *rule.max)) return false;
                } else if (rule.mode == "above") {
                    if (!rule.min || !(x >= *rule.min)) return false;
                } else if (rule.mode == "below") {
                    if (!rule.max || !(x <= *rule.max)) return false;
                }
            }
            return true;
        });
    }
    if (f.polar.state_key != "off" && !l.empty()) {
        l = polar_speed_filter_rows_within(log, f.polar, request.wind_angle_deg, l);
    }
    return l;
}

SelectionIntervalEvaluation evaluate_selection_intervals(const model::CoreSession& session,
                                                         const model::SelectionRequest& request,
                                                         const SelectionFilterState& state,
                                                         const SelectionLogEntries& entries) {
    SelectionIntervalEvaluation out;
    RoundingWindowsResult roundings;
    if (state.roundings != "nofilter") {
        roundings = rounding_windows(request, state, entries);
        // Only the cut positions are moved out; windows_by_log is still read in the loop below.
        out.overall_rounding_cut_positions = std::move(roundings.cut_positions);
    }
    static const Intervals kNone;
    for (const SelectionLogEntry& entry : entries) {
        Intervals base;
        if (entry.log->length > 0) base.push_back({0, entry.log->length});
        // With roundings off the map is empty and each log gets the shared empty list, bound by
        // reference without a copy.
        const auto it = roundings.windows_by_log.find(entry.log_handle);
        Intervals list = evaluate_log_selection(session, request, state, entry, std::move(base),
                                                it == roundings.windows_by_log.end() ? kNone : it->second);
        // A log left without rows gets no map entry, so a reader must take a missing handle to
        // mean no rows.
        if (!list.empty()) out.intervals_by_log_handle[entry.log_handle] = std::move(list);
    }
    return out;
}

}  // namespace tillerwise::core::selection
