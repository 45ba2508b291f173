/*
 * Cuts a log into spans of consecutive rows that share race, leg and kind, and on request derives
 * gate transitions from them. One pass over the rows builds the spans, which must be complete
 * before the gates are worked out. Transitions come first from the log's "gateDetection" events,
 * then from adjoining upwind and downwind spans whose pair of legs no event has supplied. Both
 * sources use labels of the form "race|leg", and that match is what prevents duplicates. Each gate
 * gives two records, one for the leg it ends and one for the leg it starts.
 */
#include "windows/track_window/leg_segments.hpp"

#include "windows/track_window/column_rows.hpp"

#include "geo/rotation.hpp"
#include "text/ascii.hpp"
#include "text/number_text.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace tillerwise::core::windows {

using namespace model;

namespace tw = track::window;

namespace {

// Rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3. NaN passes through.
double legseg_round(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

std::string legseg_integer_text(double v) {
    const double r = legseg_round(v);
    // The cast to int64 below is defined only within that type's range. The negated test also
    // sends NaN and infinity to format_double, since every comparison with NaN is false.
    if (!(std::fabs(r) < 9.2e18)) {
        char buffer[text::kMaxDoubleTextLength];
        return std::string(buffer, text::format_double(r, buffer));
    }
    return std::to_string(static_cast<int64_t>(r));
}

bool legseg_blank(std::string_view key) { return text::trim_unicode_whitespace(key).empty(); }

// Takes the first key that has a column, so the order of keys is their priority. Blank keys are
// skipped, which lets a caller's unset key fall through to the built-in names.
const ResidentMetricColumn* legseg_first_column(const ResidentLeanLog& log, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        if (legseg_blank(key)) continue;
        if (const ResidentMetricColumn* c = log.metric_by_key(key)) return c;
    }
    return nullptr;
}

// Accepts null so that the result of a find can be passed straight in. Numbers written as strings
// are not parsed and count as missing.
std::optional<double> legseg_number(const json::Value* v) {
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->to_double();
}

// name points to a string literal, so the struct owns nothing and can be copied freely.
struct LegRowKind {
    const char* name;
    bool valid;
};

LegRowKind legseg_kind(int64_t code) {
    switch (code) {
        case -1: return {"downwind", true};
        case 0: return {"prestart", true};
        case 1: return {"upwind", true};
        case 2: return {"reach", true};
        case 3: return {"offset", true};
        default: return {"", false};
    }
}

// The row with the time nearest to `t` (earlier wins ties), over rows with a finite time.
std::optional<uint64_t> legseg_nearest_row(const TrackColumnRows& ts, uint64_t n, double t) {
    if (!std::isfinite(t)) return std::nullopt;
    std::optional<uint64_t> best;
    double best_d = std::numeric_limits<double>::infinity();
    // Looks at all rows, so the times need not be in ascending order.
    for (uint64_t r = 0; r < n; ++r) {
        if (!std::isfinite(ts[r])) continue;
        const double d = std::fabs(ts[r] - t);
        if (d < best_d) {
            best_d = d;
            best = r;
        }
    }
    return best;
}

int32_t legseg_row_i32(uint64_t row) {
    return static_cast<int32_t>(std::min<uint64_t>(row, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
}

// Three outcomes: 1 is favored, 0 is not, and any other value leaves the answer unset.
std::optional<bool> legseg_favored(uint8_t match) {
    if (match == 1) return true;
    if (match == 0) return false;
    return std::nullopt;
}

}  // namespace

std::string track_race_label(std::optional<int32_t> log_race_number, const ResidentMetricColumn* race_column,
                             uint64_t row) {
    if (race_column != nullptr) {
        if (std::optional<double> v = race_column->has_finite_value_at(row)) return legseg_integer_text(*v);
    }
    if (log_race_number) return std::to_string(*log_race_number);
    return "all";
}

// The result is empty without a time column, and holds only spans when gate transitions are not
// asked for. The wind direction matters only for the gates.
tw::TrackLegPhases track_leg_segments(const ResidentLeanLog& log, std::string_view leg_column_key,
                                      std::string_view leg_kind_column_key, bool has_race_start_ts,
                                      bool include_gate_transitions, double race_start_ts, double wind_direction_deg) {
    tw::TrackLegPhases out;
    const ResidentMetricColumn* ts_col = legseg_first_column(log, {"ts"});
    const ResidentMetricColumn* leg_col =
        legseg_first_column(log, {leg_column_key, "leg", "trk_leg_num_unk", "trk_leg_num", "sailgp_leg"});
    const ResidentMetricColumn* kind_col = legseg_first_column(log, {leg_kind_column_key, "leg_kind", "sailgp_leg_kind"});
    const ResidentMetricColumn* upwind_col = legseg_first_column(log, {"upwindleg"});
    const ResidentMetricColumn* race_col =
        legseg_first_column(log, {"race", "sailgp_race", "trk_race_num_unk", "trk_race_num"});

    std::optional<double> race_start;
    // A start given by the caller wins over the metadata and is taken as it is; the one from the
    // metadata is used only if finite.
    if (has_race_start_ts) {
        race_start = race_start_ts;
    } else if (log.metadata.race_start_time && std::isfinite(*log.metadata.race_start_time)) {
        race_start = log.metadata.race_start_time;
    }
    const std::optional<int32_t> race_number = log.metadata.race_number;
    const uint64_t n = log.length;
    if (ts_col == nullptr) return out;
    const TrackColumnRows ts(ts_col, n), legs(leg_col, n), kinds(kind_col, n), upwind(upwind_col, n), races(race_col, n);
    // Follows the same order as track_race_label, reading from the row view. A change to one must
    // be made to the other, or labels for the same row will differ.
    auto race_at = [&](uint64_t r) -> std::string {
        if (std::isfinite(races[r])) return legseg_integer_text(races[r]);
        if (race_number) return std::to_string(*race_number);
        return "all";
    };

    // A row's labels depend only on its rounded race value (or the log's fallback) and its rounded
    // leg number: they are written when those change, not for every row. `generation` counts the
    // rewrites, so a stretch whose labels were taken at the current generation needs no text compare.
    struct RowLabels {
        bool valid = false;
        bool race_from_column = false;
        double race = 0.0;
        double leg = 0.0;
        uint64_t generation = 0;
        std::string race_label;
        std::string leg_label;
    } labels;
    auto update_labels = [&](uint64_t r, double leg) {
        const bool from_column = std::isfinite(races[r]);
        // Without a column value race is stored as 0.0, so race_from_column is what tells a real
        // race 0 from the fallback.
        const double race = from_column ? legseg_round(races[r]) : 0.0;
        const double leg_rounded = legseg_round(leg);
        const bool race_changed = !labels.valid || labels.race_from_column != from_column || labels.race != race;
        // labels.leg needs no check of its own for the first row, because race_changed is true
        // until labels are valid. Legs 1.8 and 2.2 both round to 2 and cause no rewrite.
        if (!race_changed && labels.leg == leg_rounded) return;
        if (race_changed) labels.race_label = race_at(r);
        labels.leg_label = labels.race_label + "|" + legseg_integer_text(leg_rounded);
        labels.valid = true;
        labels.race_from_column = from_column;
        labels.race = race;
        labels.leg = leg_rounded;
        ++labels.generation;
    };

    std::optional<tw::TrackPhaseSpan> open;
    // This code, the generation and the last raw values describe the open span and mean nothing
    // while there is none.
    double open_code = 0.0;
    uint64_t open_generation = 0;
    // The raw leg, kind and race values of the open stretch's last row.
    double last_leg = 0.0, last_kind = 0.0, last_race = 0.0;
    auto close = [&]() {
        if (open) out.phaseSpans.push_back(std::move(*open));
        // A moved-from optional still counts as holding a value, so without the reset the next row
        // could extend a span already handed over.
        open.reset();
    };
    for (uint64_t r = 0; r < n; ++r) {
        const double t = ts[r];
        const double leg = legs[r];
        const double kind_value = kinds[r];
        const double race_value = races[r];
        // A row with the raw values of the row before it, which the open stretch ends on, joins it.
        if (open && static_cast<uint64_t>(open->sourceEnd) == r && std::isfinite(t) && leg == last_leg &&
            kind_value == last_kind && (race_value == last_race || (std::isnan(race_value) && std::isnan(last_race)))) {
            // sourceEnd is exclusive. Capping the row at 2147483646 keeps the added 1 within
            // int32.
            open->sourceEnd = static_cast<int32_t>(std::min<uint64_t>(r, 2147483646ULL)) + 1;
            open->endTsMs = t;
            if (open_code == 2.0 && open->direction) {
                const double up = upwind[r];
                // A reach takes its direction from the upwind column, which is not among the raw
                // values compared above, so it is checked on each row. One row with the other
                // sign, or none, clears the direction for the rest of the span.
                if (!(std::isfinite(up) && std::fabs(up) > 1e-9 && (up > 0 ? 1.0 : -1.0) == *open->direction)) {
                    open->direction.reset();
                }
            }
            continue;
        }
        // A row without time, leg or kind ends the span, so the same leg continues in a new span
        // after the gap.
        if (!std::isfinite(t) || !std::isfinite(leg) || !std::isfinite(kind_value)) {
            close();
            continue;
        }
        const double code = legseg_round(kind_value);
        // The range is tested before the cast because converting a double too large for int64 is
        // undefined.
        const LegRowKind kind = code >= -1 && code <= 3 ? legseg_kind(static_cast<int64_t>(code)) : LegRowKind{"", false};
        if (!kind.valid) {
            close();
            continue;
        }
        // Must run before the comparison below, which relies on the labels and the generation of
        // this row.
        update_labels(r, leg);
        std::optional<double> direction;
        if (code == 1) direction = 1.0;
        if (code == -1) direction = -1.0;
        // For codes other than 2 the value is 0.0, so the test fails and the direction set above
        // stands. Values within 1e-9 of zero count as no direction.
        if (const double up = code == 2 ? upwind[r] : 0.0; std::isfinite(up) && std::fabs(up) > 1e-9) {
            direction = up > 0 ? 1.0 : -1.0;
        }
        const int32_t row = static_cast<int32_t>(std::min<uint64_t>(r, 2147483646ULL));
        // Kind names differ by code, so equal codes mean equal kinds.
        if (open && static_cast<uint64_t>(open->sourceEnd) == r && open_code == code &&
            (open_generation == labels.generation ||
             (open->raceId == labels.race_label && open->legId == labels.leg_label))) {
            // Reached when raw values differ but mean the same, such as leg 2.0 followed by 2.1.
            // The label texts are compared as well because a new generation can carry the same
            // text, for instance when race 3 comes first from the column and then from the log's
            // number.
            open->sourceEnd = row + 1;
            open->endTsMs = t;
            // The direction survives only while both the span and the row have one and they agree;
            // once cleared, it is not set again for this span.
            if (!(open->direction && direction && *open->direction == *direction)) open->direction.reset();
            open_generation = labels.generation;
            last_leg = leg;
            last_kind = kind_value;
            last_race = race_value;
            continue;
        }
        close();
        tw::TrackPhaseSpan span;
        span.raceId = labels.race_label;
        span.legId = labels.leg_label;
        span.legKind = kind.name;
        span.direction = direction;
        span.sourceStart = legseg_row_i32(r);
        span.sourceEnd = row + 1;
        span.startTsMs = t;
        span.endTsMs = t;
        span.raceStartTimeMs = race_start;
        open = std::move(span);
        open_code = code;
        open_generation = labels.generation;
        last_leg = leg;
        last_kind = kind_value;
        last_race = race_value;
    }
    // The last span has no following row to end it.
    close();
    if (!include_gate_transitions) return out;

    // Nothing is added to phaseSpans from here on, so references and pointers into it stay valid
    // through both passes.
    const std::vector<tw::TrackPhaseSpan>& spans = out.phaseSpans;
    // Pairs of incoming and outgoing leg labels already recorded; the second pass looks here
    // before it adds one.
    std::set<std::pair<std::optional<std::string>, std::optional<std::string>>> keys;
    auto push_pair = [&](tw::TrackGateTransition t, std::optional<std::string> in_label,
                         std::optional<std::string> out_label) {
        // The key is copied before the labels are moved into the records. The first record is
        // likewise pushed as a copy, because t is reused for the second.
        keys.insert({in_label, out_label});
        t.incoming = true;
        t.legId = std::move(in_label);
        out.gateTransitions.push_back(t);
        t.incoming = false;
        t.legId = std::move(out_label);
        out.gateTransitions.push_back(std::move(t));
    };

    auto annotation = log.annotations.find("gateDetection");
    const json::Value* events = annotation == log.annotations.end() ? nullptr : annotation->second.find("events");
    if (events != nullptr && events->is_array()) {
        const json::Array& items = events->as_array();
        for (std::size_t i = 0; i < items.size(); ++i) {
            const json::Value& event = items[i];
            if (!event.is_object()) continue;
            tw::TrackGateTransition t;
            const json::Value* id = event.find("eventId");
            // Without a usable id, one is built from the log id and the position in the event
            // list: the third event of log "A" becomes "A:gate:2". Skipped events still count in
            // that position.
            t.eventId = id != nullptr && id->is_string() && !legseg_blank(id->as_string())
                            ? id->as_string()
                            : log.log_id + ":gate:" + std::to_string(i);
            const json::Value* assignment = nullptr;
            if (const json::Value* list = event.find("assignments"); list != nullptr && list->is_array()) {
                for (const json::Value& a : list->as_array()) {
                    const json::Value* lid = a.find("logId");
                    if (a.is_object() && lid != nullptr && lid->is_string() && lid->as_string() == log.log_id) {
                        assignment = &a;
                        // Only the first assignment for this log is used.
                        break;
                    }
                }
            }
            const std::optional<double> apex_ts = assignment ? legseg_number(assignment->find("apexTs")) : std::nullopt;
            const std::optional<double> cluster_ts = legseg_number(event.find("clusterTs"));
            std::optional<uint64_t> row;
            const std::optional<double> apex_idx = assignment ? legseg_number(assignment->find("apexIdx")) : std::nullopt;
            // The apex index is preferred, then the row nearest the apex time, then the one
            // nearest the cluster time. A negative or fractional index is passed over, and one
            // beyond the log is held at the last row: 500 in a log of 300 rows gives 299.
            if (apex_idx && *apex_idx >= 0 && std::floor(*apex_idx) == *apex_idx && n > 0) {
                row = static_cast<uint64_t>(std::min(*apex_idx, static_cast<double>(n - 1)));
            } else if (apex_ts) {
                row = legseg_nearest_row(ts, n, *apex_ts);
            } else if (cluster_ts) {
                row = legseg_nearest_row(ts, n, *cluster_ts);
            }
            if (row) t.sourceIndex = legseg_row_i32(*row);
            // The timestamp comes from the event even when the row came from the index, so it can
            // differ from the time of that row.
            const std::optional<double> time = apex_ts ? apex_ts : cluster_ts;
            if (time && std::isfinite(*time)) t.timestampMs = time;
            if (row) {
                t.raceId = race_at(*row);
            } else if (const json::Value* key = assignment ? assignment->find("raceKey") : nullptr;
                       key != nullptr && key->is_string() && !legseg_blank(key->as_string())) {
                const std::optional<double> numeric =
                    text::parse_double(std::string(text::trim_unicode_whitespace(key->as_string())));
                // Rewrites a numeric key in the form the spans use, so " 3.0 " becomes "3".
                // Otherwise its labels would not match theirs.
                t.raceId = numeric && std::isfinite(*numeric) ? legseg_integer_text(*numeric) : key->as_string();
            } else if (race_number) {
                t.raceId = std::to_string(*race_number);
            }
            std::optional<std::string> in_label, out_label;
            std::optional<std::string> kind;
            json::Value position;
            const json::Value* position_ptr = nullptr;
            if (assignment != nullptr) {
                if (row) {
                    for (const tw::TrackPhaseSpan& s : spans) {
                        // Spans are in row order, so the last assignment leaves the latest span
                        // ended by this row. With spans 0 to 100 and 100 to 200, row 100 gives the
                        // first as incoming and the second as outgoing.
                        if (static_cast<uint64_t>(s.sourceEnd) <= *row) in_label = s.legId;
                        if (static_cast<uint64_t>(s.sourceStart) <= *row && *row < static_cast<uint64_t>(s.sourceEnd)) {
                            out_label = s.legId;
                        }
                    }
                }
                const std::string race_prefix = t.raceId.value_or("all") + "|";
                // Leg numbers stated in the assignment replace the labels found through the spans:
                // previous leg 2 in race 3 gives "3|2".
                if (auto prev = legseg_number(assignment->find("prevLegNo")); prev && std::isfinite(*prev)) {
                    in_label = race_prefix + legseg_integer_text(*prev);
                }
                if (auto next = legseg_number(assignment->find("nextLegNo")); next && std::isfinite(*next)) {
                    out_label = race_prefix + legseg_integer_text(*next);
                }
                auto lower_text = [&](std::string_view key) {
                    const json::Value* v = assignment->find(key);
                    return v != nullptr && v->is_string() ? text::trimmed_lower_ascii(v->as_string()) : std::string();
                };
                const std::string prev_kind = lower_text("prevLegKind"), next_kind = lower_text("nextLegKind");
                if (prev_kind == "upwind" && next_kind == "downwind") kind = "windward";
                if (prev_kind == "downwind" && next_kind == "upwind") kind = "leeward";
                if (const json::Value* apex = assignment->find("apex"); apex != nullptr && apex->is_object()) {
                    position = json::Value::object();
                    if (const json::Value* x = apex->find("x")) position.set("x", *x);
                    if (const json::Value* y = apex->find("y")) position.set("y", *y);
                    // position is declared outside this block because the pointer is still used in
                    // the call below.
                    position_ptr = &position;
                }
            }
            const auto reference = geo::gate_favored_side(
                wind_direction_deg, event, kind ? std::optional<std::string_view>(*kind) : std::nullopt, position_ptr);
            // An event without a reference adds no transition and no key, so the second pass may
            // still derive this gate from the spans.
            if (!reference) continue;
            t.rung = reference->label;
            t.y = reference->along_wind_m;
            t.favored = legseg_favored(reference->favored_side_match);
            push_pair(std::move(t), std::move(in_label), std::move(out_label));
        }
    }

    const ResidentMetricColumn* x_col = legseg_first_column(log, {"x"});
    const ResidentMetricColumn* y_col = legseg_first_column(log, {"y"});
    for (std::size_t a = 0; a < spans.size(); ++a) {
        const tw::TrackPhaseSpan& earlier = spans[a];
        if (earlier.legKind != "upwind" && earlier.legKind != "downwind") continue;
        const tw::TrackPhaseSpan* later = nullptr;
        for (std::size_t b = a + 1; b < spans.size(); ++b) {
            // The spans must adjoin without missing rows and stay in one race. Offset spans are
            // stepped over, so upwind, offset, downwind pairs the first with the third; a reach in
            // between is taken as later and fails the test for opposite kinds.
            if (spans[b].sourceStart != spans[b - 1].sourceEnd || spans[b].raceId != earlier.raceId) break;
            if (spans[b].legKind == "offset") continue;
            later = &spans[b];
            break;
        }
        if (later == nullptr) continue;
        const bool opposite = (earlier.legKind == "upwind" && later->legKind == "downwind") ||
                              (earlier.legKind == "downwind" && later->legKind == "upwind");
        // push_pair adds to keys in this pass too, so a pair of legs that occurs again in the log
        // is derived only once.
        if (!opposite || earlier.legId == later->legId || keys.count({earlier.legId, later->legId}) > 0) continue;
        // The boat's position on the first row of the later leg stands in for the gate.
        const uint64_t row = static_cast<uint64_t>(std::max<int32_t>(later->sourceStart, 0));
        if (row >= n || x_col == nullptr || y_col == nullptr) continue;
        const std::optional<double> x = x_col->has_finite_value_at(row), y = y_col->has_finite_value_at(row);
        if (!x || !y) continue;
        const std::string kind = earlier.legKind == "downwind" ? "leeward" : "windward";
        json::Value position = json::Value::object();
        position.set("x", json::Value::floating(*x));
        position.set("y", json::Value::floating(*y));
        const auto reference = geo::gate_favored_side(wind_direction_deg, json::Value::object(), kind, &position);
        if (!reference) continue;
        tw::TrackGateTransition t;
        // An example is "transition:3|1>3|2|windward".
        t.eventId = "transition:" + earlier.legId.value_or("unknown") + ">" + later->legId.value_or("unknown") + "|" + kind;
        t.raceId = later->raceId;
        t.rung = reference->label;
        t.sourceIndex = later->sourceStart;
        t.y = reference->along_wind_m;
        t.timestampMs = later->startTsMs;
        push_pair(std::move(t), earlier.legId, later->legId);
    }

    // Timed transitions come first in order of time, then event id decides, and the incoming
    // record precedes the outgoing one. Timestamps are set only from finite values, which keeps
    // this comparison a consistent order, as the sort requires.
    std::stable_sort(out.gateTransitions.begin(), out.gateTransitions.end(),
                     [](const tw::TrackGateTransition& a, const tw::TrackGateTransition& b) {
                         const bool at = a.timestampMs.has_value(), bt = b.timestampMs.has_value();
                         if (at != bt) return at;
                         if (at && *a.timestampMs != *b.timestampMs) return *a.timestampMs < *b.timestampMs;
                         if (a.eventId != b.eventId) return a.eventId < b.eventId;
                         return a.incoming && !b.incoming;
                     });
    return out;
}

}  // namespace tillerwise::core::windows
