/*
 * Detects where the leg number changes between neighbouring rows of a log, keeps the changes that
 * swap upwind and downwind sailing, and turns them into half-open row windows.
 * find_rounding_events scans the logs and yields the events; rounding_windows then measures a
 * window per event by distance, by time, or around one position shared by all logs. For the shared
 * position it groups events with equal keys and asks gate_rounding_candidate where each one lies
 * along the wind. Events name their log by handle and candidates point into the event list, so the
 * entries must stay the same and the list unmoved throughout.
 */
#include "selection/roundings.hpp"

#include "base/total_order.hpp"
#include "geo/rotation.hpp"
#include "selection/number_text.hpp"
#include "text/ascii.hpp"
#include "text/number_text.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace tillerwise::core::selection {

namespace {

// Slack in metres for overall_window, so that a row lying on a distance limit up to floating-point
// noise is not taken for one beyond it.
constexpr double kEpsilonM = 1e-6;

// The leg kind of rows of one log, its kind column looked up once.
class LegKindReader {
public:
    LegKindReader(const model::SelectionRequestLog& request_log, const ResidentLeanLog& log, const LegTypeLabelMap& labels)
        : column_(log.metric_by_key(request_log.active_leg_kind_key == "sailgp_leg_kind" ? "sailgp_leg_kind"
                                                                                          : "leg_kind")),
          labels_(labels) {}

    // The numeric column wins over the label. A row whose code is missing or does not round to 1,
    // -1 or 3 is decided by the label of its leg, so leg has to be the one of that row.
    std::optional<std::string_view> at(uint64_t row, double leg) const {
        if (const auto v = finite_at(column_, row)) {
            const double r = round_half_away(*v);
            if (r == 1) return "upwind";
            if (r == -1) return "downwind";
            if (r == 3) return "offset";
        }
        const auto it = labels_.find(selection_number_text(leg));
        if (it == labels_.end()) return std::nullopt;
        const std::string& label = it->second;
        // Labels were lower-cased when the map was built, so plain substring tests suffice. Their
        // order matters: a label holding both "upwind" and "downwind" counts as upwind.
        if (label.find("upwind") != std::string::npos) return "upwind";
        if (label.find("downwind") != std::string::npos) return "downwind";
        if (label.find("offset") != std::string::npos) return "offset";
        if (label.find("reach") != std::string::npos) return "offset";
        return std::nullopt;
    }

private:
    const ResidentMetricColumn* column_;
    const LegTypeLabelMap& labels_;
};

// Equal kinds and pairs with an offset leg give none, which makes find_in_log and gate_event_up
// drop the change.
std::optional<std::string_view> rounding_kind(std::string_view before, std::string_view after) {
    if (before == "downwind" && after == "upwind") return "leeward";
    if (before == "upwind" && after == "downwind") return "windward";
    return std::nullopt;
}

std::optional<double> parse_decimal(std::string_view text) {
    const auto v = text::parse_double(text);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

// Equal text covers ids that are not numbers. Otherwise both have to parse and round to the same
// whole number: "3" and "3.2" match, "3" and "3.5" do not, as 3.5 rounds to 4.
bool same_race_text(std::string_view a, std::string_view b) {
    if (a == b) return true;
    const auto x = parse_decimal(a);
    const auto y = parse_decimal(b);
    return x && y && round_half_away(*x) == round_half_away(*y);
}

std::string race_id_at(const ResidentLeanLog& log, const RaceNumberReader& race, uint64_t row) {
    if (const auto r = race.at(row)) return selection_number_text(*r);
    if (log.metadata.race_number) return std::to_string(*log.metadata.race_number);
    return "all";
}

// Appends the events of one log to out in row order. An offset leg between two sailing legs is
// folded into a single event by looking ahead from the row where it begins.
void find_in_log(const SelectionLogEntry& entry, const LegTypeLabelMap& labels,
                 std::vector<SelectionRoundingEvent>& out) {
    const ResidentLeanLog& log = *entry.log;
    const uint64_t n = log.length;
    if (n < 2) return;
    const MetricValueReader leg(log, entry.request_log->active_leg_key, "leg");
    const LegKindReader kinds(*entry.request_log, log, labels);
    const RaceNumberReader race(log);
    for (uint64_t i = 1; i < n; ++i) {
        const auto cur = leg.at(i);
        // Both neighbours need a leg number. With legs 2, missing, 3 neither comparison is made,
        // so no event arises across the gap.
        if (!cur) continue;
        const auto prev = leg.at(i - 1);
        if (!prev) continue;
        const double from_leg = round_half_away(*prev);
        const double next = round_half_away(*cur);
        if (from_leg == next) continue;
        const auto before = kinds.at(i - 1, from_leg);
        const auto after = kinds.at(i, next);
        if (!before || !after) continue;
        SelectionRoundingEvent ev;
        std::optional<std::string_view> kind;
        // Example: leg 1 (upwind), 2 (offset), 3 (downwind). At the change to 2 the look-ahead
        // finds 3 and stores one windward event from 1 to 3, with change_row at the first row of
        // leg 2 and next_leg_row at the first row of leg 3. When the outer loop reaches the change
        // from 2 to 3, rounding_kind gives none for "offset", so the mark is not counted twice.
        if (*after == "offset" && (*before == "downwind" || *before == "upwind")) {
            ev.offset_legs.push_back(next);
            bool found = false;
            for (uint64_t j = i; j + 1 < n; ++j) {
                const auto a = leg.at(j);
                const auto b = leg.at(j + 1);
                if (!a || !b || round_half_away(*a) == round_half_away(*b)) continue;
                const double new_leg = round_half_away(*b);
                const auto new_kind = kinds.at(j + 1, new_leg);
                // Without a kind for the following leg the look-ahead cannot tell how the mark was
                // left, so it gives up and no event is stored. A log that ends on the offset leg
                // has the same outcome.
                if (!new_kind) break;
                if (*new_kind == "offset") {
                    if (std::find(ev.offset_legs.begin(), ev.offset_legs.end(), new_leg) == ev.offset_legs.end()) {
                        ev.offset_legs.push_back(new_leg);
                    }
                    continue;
                }
                ev.to_leg = new_leg;
                ev.next_leg_row = j + 1;
                kind = rounding_kind(*before, *new_kind);
                found = true;
                break;
            }
            if (!found) continue;
        } else {
            ev.to_leg = next;
            ev.next_leg_row = i;
            kind = rounding_kind(*before, *after);
        }
        if (!kind) continue;
        ev.kind = std::string(*kind);
        ev.from_leg = from_leg;
        ev.change_row = i;
        ev.log_key = entry.log_handle;
        ev.race_id = race_id_at(log, race, ev.next_leg_row);
        // The key leaves out the log, so the same mark rounded in several logs gets one key, for
        // example "4|1>2|windward". rounding_windows groups by it, and find_rounding_events uses
        // it to tell marks apart.
        ev.key = ev.race_id + "|" + selection_number_text(ev.from_leg) + ">" + selection_number_text(ev.to_leg) + "|" +
                 ev.kind;
        out.push_back(std::move(ev));
    }
}

const SelectionLogEntry* entry_for(const SelectionLogEntries& entries, uint64_t handle) {
    for (const SelectionLogEntry& e : entries) {
        if (e.log_handle == handle) return &e;
    }
    return nullptr;
}

// ---- up distances ---------------------------------------------------------------------

struct UpContext {
    double lo = 0;
    double hi = 0;
    // Direction of the wind axis, the sine and cosine of the wind angle: at 0 degrees the up
    // distance is y, at 90 degrees practically x.
    double wx = 0;
    double wy = 0;
    // Picks the measure for a whole window. It is set from one anchor row, or to false in overall
    // mode, so the distances compared within a window come from one source.
    bool use_updistabs = false;
};

class UpDistance {
public:
    explicit UpDistance(const ResidentLeanLog& log)
        : updistabs_(log.metric_by_key("updistabs")), x_(log.metric_by_key("x")), y_(log.metric_by_key("y")) {}

    std::optional<double> at(uint64_t row, const UpContext& ctx) const {
        if (ctx.use_updistabs) return finite_at(updistabs_, row);
        const auto x = finite_at(x_, row);
        const auto y = finite_at(y_, row);
        if (!x || !y) return std::nullopt;
        return *x * ctx.wx + *y * ctx.wy;
    }
    bool updistabs_at(uint64_t row) const { return finite_at(updistabs_, row).has_value(); }

private:
    const ResidentMetricColumn* updistabs_;
    const ResidentMetricColumn* x_;
    const ResidentMetricColumn* y_;
};

bool passes_side(std::string_view side, std::string_view kind) { return side == "both" || side == kind; }

// Finds the rows around one event that lie within the given distances of the shared position y. A
// windward mark is approached from below and left downwards, a leeward mark from above and left
// upwards, so the sign s turns both into positive distances. Rows from change_row to next_leg_row
// belong to the window whatever their distance.
std::optional<RowInterval> overall_window(const SelectionRoundingEvent& ev, const ResidentLeanLog& log,
                                          const UpContext& ctx, double y, double before, double after) {
    const uint64_t n = log.length;
    if (!std::isfinite(y) || ev.change_row > ev.next_leg_row || ev.next_leg_row >= n) return std::nullopt;
    double s = 0;
    if (ev.kind == "windward") s = -1;
    else if (ev.kind == "leeward") s = 1;
    else return std::nullopt;
    const UpDistance up(log);
    const auto at_change = up.at(ev.change_row, ctx);
    if (!at_change || !std::isfinite(*at_change)) return std::nullopt;
    auto finite_up = [&](uint64_t r) -> std::optional<double> {
        auto v = up.at(r, ctx);
        if (v && !std::isfinite(*v)) return std::nullopt;
        return v;
    };
    uint64_t start = 0;
    if (ev.change_row > 0) {
        // Walks back until a row lies farther out than before, passing over rows without a
        // position; if none does, the window starts at row 0. The condition decrements r before
        // use, which lets the unsigned counter stop at 0.
        for (uint64_t r = ev.change_row; r-- > 0;) {
            const auto u = finite_up(r);
            if (!u || !(s * (*u - y) > before + kEpsilonM)) continue;
            const auto next = finite_up(r + 1);
            // Example for windward with y 100 and before 20: the row at 79 is 21 away. If the next
            // row is at 82, the limit was crossed between them and the row at 79 is kept. If the
            // next is at 80, it already marks the limit and the window starts there.
            start = next && s * (*next - y) < before - kEpsilonM ? r : r + 1;
            break;
        }
    }
    uint64_t end = n;
    for (uint64_t q = ev.next_leg_row + 1; q < n; ++q) {
        const auto u = finite_up(q);
        if (!u || !(s * (*u - y) > after + kEpsilonM)) continue;
        const auto prev = finite_up(q - 1);
        // Mirrors the start: end is exclusive, so q + 1 keeps the first row beyond the limit and q
        // leaves it out.
        end = prev && s * (*prev - y) < after - kEpsilonM ? q + 1 : q;
        break;
    }
    return RowInterval{start, end};
}

// Spans the whole mark, from its first change to the start of the next leg, widened at both ends.
// With 30 seconds, a change at 100000 ms and the next leg at 112000 ms, it covers 70000 to 142000
// ms.
std::optional<RowInterval> time_window(const SelectionRoundingEvent& ev, const ResidentLeanLog& log,
                                       double round_time_sec) {
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    const auto t1 = finite_at(ts, ev.change_row);
    if (!t1) return std::nullopt;
    const double t2 = finite_at(ts, ev.next_leg_row).value_or(*t1);
    const double t = round_time_sec * 1000.0;
    const Intervals runs = rows_within_time(log, *t1 - t, t2 + t);
    if (runs.empty()) return std::nullopt;
    return runs.front();
}

// Grows the window from the change row while the up distance stays between u0 - before and u0 +
// after. The walks stop at the first row outside, so a later return into the band is not picked
// up. At 500 with 50 and 80 the band is 450 to 580.
std::optional<RowInterval> individual_window(const SelectionRoundingEvent& ev, const ResidentLeanLog& log,
                                             double wx, double wy, double before, double after) {
    const uint64_t n = log.length;
    if (ev.change_row >= n) return std::nullopt;
    const UpDistance up(log);
    UpContext ctx{0, 0, wx, wy, up.updistabs_at(ev.change_row)};
    const auto u0 = up.at(ev.change_row, ctx);
    if (!u0) return std::nullopt;
    const double lo = *u0 - before;
    const double hi = *u0 + after;
    auto inside = [&](uint64_t r) {
        const auto u = up.at(r, ctx);
        // A row without a distance does not end the window, so dropouts are bridged.
        return !u || (*u >= lo && *u <= hi);
    };
    uint64_t start = ev.change_row;
    while (start > 0 && inside(start - 1)) --start;
    uint64_t end = ev.change_row + 1;
    while (end < n && inside(end)) ++end;
    return RowInterval{start, end};
}

// Treats the first rows of a log as the tail of a mark rounded before recording began: a first leg
// downwind implies a windward mark, upwind a leeward one. Other kinds give no window.
std::optional<RowInterval> log_start_window(const SelectionLogEntry& entry, const SelectionFilterState& state,
                                            const LegTypeLabelMap& labels, double wx, double wy) {
    const ResidentLeanLog& log = *entry.log;
    const uint64_t n = log.length;
    if (n == 0) return std::nullopt;
    const MetricValueReader leg(log, entry.request_log->active_leg_key, "leg");
    const auto first = leg.at(0);
    if (!first) return std::nullopt;
    const double l0 = round_half_away(*first);
    const auto kind = LegKindReader(*entry.request_log, log, labels).at(0, l0);
    std::string_view side;
    if (kind == "downwind") side = "windward";
    else if (kind == "upwind") side = "leeward";
    else return std::nullopt;
    if (!passes_side(state.rounding_side, side)) return std::nullopt;
    if (state.rounding_mode == "time") {
        const auto t0 = finite_at(log.metric_by_key("ts"), 0);
        if (!t0) return std::nullopt;
        const Intervals runs = rows_within_time(log, *t0, *t0 + state.round_time_sec * 1000.0);
        if (runs.empty()) return std::nullopt;
        return runs.front();
    }
    const UpDistance up(log);
    const UpContext ctx{0, 0, wx, wy, up.updistabs_at(0)};
    const auto u0 = up.at(0, ctx);
    if (!u0) return std::nullopt;
    // The window ends before the first row that has another leg, no leg, or a distance of more
    // than round_after_m from row 0 in either direction. A row without a distance does not end it.
    // The overall mode uses this measure too.
    uint64_t end = n;
    for (uint64_t r = 1; r < n; ++r) {
        const auto l = leg.at(r);
        if (!l || round_half_away(*l) != l0) {
            end = r;
            break;
        }
        const auto u = up.at(r, ctx);
        if (u && std::fabs(*u - *u0) > state.round_after_m) {
            end = r;
            break;
        }
    }
    return RowInterval{0, end};
}

}  // namespace

// The value is used as key just as given, so it has to be written the way selection_number_text
// writes the leg, or LegKindReader will not find it.
LegTypeLabelMap leg_type_label_map(const std::vector<model::SelectionLegTypeLabel>& labels) {
    LegTypeLabelMap out;
    for (const model::SelectionLegTypeLabel& l : labels) out[l.value] = text::to_lower_unicode(l.label);
    return out;
}

std::optional<std::string_view> leg_kind_of(const model::SelectionRequestLog& request_log, const ResidentLeanLog& log,
                                            uint64_t row, double leg, const LegTypeLabelMap& labels) {
    return LegKindReader(request_log, log, labels).at(row, leg);
}

// The event's legs were rounded when it was found, so rounding those of the reference makes exact
// comparison work. Race "all" in the reference accepts an event of any race.
bool rounding_event_matches_ref(const SelectionRoundingEvent& event, const model::SelectionRoundingEventRef& ref) {
    const double from = round_half_away(ref.from_leg);
    const double to = round_half_away(ref.to_leg);
    bool legs = event.from_leg == from && event.to_leg == to;
    // A reference whose two legs are equal names an offset leg: 2 to 2 matches an event from 1 to
    // 3 that passed through leg 2.
    if (!legs && from == to) {
        legs = std::find(event.offset_legs.begin(), event.offset_legs.end(), from) != event.offset_legs.end();
    }
    const std::string_view race = text::trim_unicode_whitespace(ref.race_id);
    const bool race_ok = race == "all" || same_race_text(event.race_id, race);
    return legs && race_ok && event.kind == text::trimmed_lower_ascii(ref.kind);
}

std::vector<SelectionRoundingEvent> find_rounding_events(const model::SelectionRequest& request,
                                                         const SelectionFilterState& state,
                                                         const SelectionLogEntries& entries) {
    const LegTypeLabelMap labels = leg_type_label_map(request.leg_type_labels);
    std::vector<SelectionRoundingEvent> events;
    for (const SelectionLogEntry& entry : entries) find_in_log(entry, labels, events);
    if (state.roundings == "only" && request.options.exact_rounding_event) {
        const model::SelectionRoundingEventRef& ref = *request.options.exact_rounding_event;
        std::erase_if(events, [&](const SelectionRoundingEvent& e) { return !rounding_event_matches_ref(e, ref); });
        // Several events may remain if they share a key, as with one mark in many logs. Different
        // keys make the reference ambiguous, for example legs 1 to 2 in races 3 and 4 with race
        // "all", and then nothing is returned. The views point into events, which stays unchanged
        // until they are counted.
        std::vector<std::string_view> keys;
        for (const auto& e : events) keys.push_back(e.key);
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        if (keys.size() != 1) events.clear();
    }
    return events;
}

// second is consulted when first is absent, not when first differs; without either there is no
// match.
bool race_id_matches(const std::optional<std::string>& first, const std::optional<std::string>& second,
                     std::string_view race_id) {
    const std::optional<std::string>& text = first ? first : second;
    if (!text) return false;
    return same_race_text(*text, race_id);
}

namespace {

// A valid index is taken as is. Otherwise the row nearest in time to apexTs is used, or to
// clusterTs if apexTs is not a number. The strict comparison keeps the earliest row on a tie.
// Without a target time, or without a row that has a time, the result is none.
std::optional<uint64_t> assignment_apex_row(bool index_valid, uint64_t index, const json::Value& assignment,
                                            const json::Value& gate_event, const ResidentLeanLog& log) {
    if (index_valid) return index;
    std::optional<double> target;
    if (const json::Value* t = assignment.find("apexTs"); t != nullptr && t->is_number()) {
        target = t->to_double();
    } else if (const json::Value* c = gate_event.find("clusterTs"); c != nullptr && c->is_number()) {
        target = c->to_double();
    }
    if (!target) return std::nullopt;
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    std::optional<uint64_t> best;
    double best_d = 0;
    for (uint64_t r = 0; r < log.length; ++r) {
        const auto t = finite_at(ts, r);
        if (!t) continue;
        const double d = std::fabs(*t - *target);
        if (!best || d < best_d) {
            best = r;
            best_d = d;
        }
    }
    return best;
}

json::Value assignment_apex_point(const json::Value& assignment) {
    json::Value out = json::Value::object();
    if (const json::Value* apex = assignment.find("apex"); apex != nullptr && apex->is_object()) {
        if (const json::Value* x = apex->find("x")) out.set("x", *x);
        if (const json::Value* y = apex->find("y")) out.set("y", *y);
    }
    return out;
}

// Floating values are rounded like the event's legs so that gate_event_up can compare with ==.
std::optional<double> leg_number(const json::Value& gate_event, std::string_view key) {
    const json::Value* v = gate_event.find(key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->kind() == json::Value::Kind::floating ? round_half_away(v->as_float()) : v->to_double();
}

// Returns the gate's position along the wind if the gate belongs to this event, which takes an
// assignment for this log, the same race and the same two legs. A failed check gives none, and the
// caller moves on to the next gate.
std::optional<double> gate_event_up(const SelectionRoundingEvent& event, const ResidentLeanLog& log,
                                    const json::Value& gate_event, double wind) {
    if (!gate_event.is_object()) return std::nullopt;
    const json::Value* prev_kind = gate_event.find("prevLegKind");
    const json::Value* next_kind = gate_event.find("nextLegKind");
    if (prev_kind == nullptr || next_kind == nullptr || !prev_kind->is_string() || !next_kind->is_string()) {
        return std::nullopt;
    }
    std::string before(prev_kind->as_string());
    std::string after(next_kind->as_string());
    for (char& c : before) c = text::to_lower_ascii(c);
    for (char& c : after) c = text::to_lower_ascii(c);
    const auto kind = rounding_kind(before, after);
    if (!kind) return std::nullopt;
    const json::Value* assignments = gate_event.find("assignments");
    if (assignments == nullptr || !assignments->is_array() || assignments->as_array().empty()) return std::nullopt;
    const json::Value* assignment = nullptr;
    for (const json::Value& a : assignments->as_array()) {
        if (!a.is_object()) continue;
        const json::Value* id = a.find("logId");
        if (id != nullptr && id->is_string() && id->as_string() == log.log_id) {
            assignment = &a;
            break;
        }
    }
    if (assignment == nullptr) return std::nullopt;
    const json::Value* idx = assignment->find("apexIdx");
    const bool valid = idx != nullptr && idx->kind() == json::Value::Kind::unsigned_integer &&
                       idx->as_unsigned() < log.length;
    const auto apex_row = assignment_apex_row(valid, valid ? idx->as_unsigned() : 0, *assignment, gate_event, log);
    std::optional<std::string> apex_race;
    if (apex_row) {
        if (const auto race = selection_race_number(log, *apex_row)) {
            apex_race = selection_number_text(round_half_away(*race));
        }
    }
    std::optional<std::string> race_key;
    if (const json::Value* rk = gate_event.find("raceKey"); rk != nullptr && rk->is_string()) {
        race_key = rk->as_string();
    }
    // The log's own race number at the apex row goes first; raceKey decides when that row or
    // number is missing.
    if (!race_id_matches(apex_race, race_key, event.race_id)) return std::nullopt;
    const auto prev_no = leg_number(gate_event, "prevLegNo");
    const auto next_no = leg_number(gate_event, "nextLegNo");
    if (!prev_no || !next_no || *prev_no != event.from_leg || *next_no != event.to_leg) return std::nullopt;
    const json::Value apex = assignment_apex_point(*assignment);
    const auto reference = geo::gate_favored_side(wind, gate_event, *kind, &apex);
    if (!reference) return std::nullopt;
    return reference->along_wind_m;
}

}  // namespace

// Takes the first gate that fits the event. Without one, the boat's own x and y at change_row
// serve as the reference point. A change row without a time gives no candidate even if the
// position is known. The result points to event, which has to outlive it.
std::optional<OverallRoundingCandidate> gate_rounding_candidate(const SelectionRoundingEvent& event,
                                                                const SelectionLogEntries& entries,
                                                                const model::SelectionRequest& request) {
    const SelectionLogEntry* entry = entry_for(entries, event.log_key);
    if (entry == nullptr) return std::nullopt;
    const ResidentLeanLog& log = *entry->log;
    std::optional<double> up;
    if (const auto it = log.annotations.find("gateDetection"); it != log.annotations.end()) {
        const json::Value* events = it->second.is_object() ? it->second.find("events") : nullptr;
        if (events != nullptr && events->is_array()) {
            for (const json::Value& gate : events->as_array()) {
                up = gate_event_up(event, log, gate, request.wind_angle_deg);
                if (up) break;
            }
        }
    }
    if (!up) {
        const auto x = finite_at(log.metric_by_key("x"), event.change_row);
        const auto y = finite_at(log.metric_by_key("y"), event.change_row);
        if (!x || !y) return std::nullopt;
        json::Value point = json::Value::object();
        point.set("x", json::Value::floating(*x));
        point.set("y", json::Value::floating(*y));
        const auto reference =
            geo::gate_favored_side(request.wind_angle_deg, json::Value::object(), std::nullopt, &point);
        if (!reference) return std::nullopt;
        up = reference->along_wind_m;
    }
    const auto ts = finite_at(log.metric_by_key("ts"), event.change_row);
    if (!ts) return std::nullopt;
    return OverallRoundingCandidate{&event, *up, *ts, entry->request_log->log_id};
}

RoundingWindowsResult rounding_windows(const model::SelectionRequest& request, const SelectionFilterState& state,
                                       const SelectionLogEntries& entries) {
    RoundingWindowsResult out;
    // Indexing creates an empty list, so a log without roundings still has an entry in the result.
    for (const SelectionLogEntry& e : entries) out.windows_by_log[e.log_handle];
    const std::vector<SelectionRoundingEvent> events = find_rounding_events(request, state, entries);
    const double w = request.wind_angle_deg * std::numbers::pi / 180.0;
    const double wx = std::sin(w);
    const double wy = std::cos(w);
    const double before = state.round_before_m;
    const double after = state.round_after_m;

    std::map<std::string, UpContext> contexts;
    std::map<std::string, double> positions;
    if (state.rounding_mode == "overall") {
        std::map<std::string, std::vector<const SelectionRoundingEvent*>> groups;
        for (const auto& e : events) groups[e.key].push_back(&e);
        for (const auto& [key, group] : groups) {
            std::vector<OverallRoundingCandidate> candidates;
            for (const SelectionRoundingEvent* e : group) {
                if (auto c = gate_rounding_candidate(*e, entries, request)) candidates.push_back(std::move(*c));
            }
            // Events of such a group find no context in the loop further down and so get no
            // window.
            if (candidates.empty()) continue;
            std::stable_sort(candidates.begin(), candidates.end(),
                             [](const OverallRoundingCandidate& a, const OverallRoundingCandidate& b) {
                                 const int64_t ka = total_order_key(a.up);
                                 const int64_t kb = total_order_key(b.up);
                                 if (ka != kb) return ka < kb;
                                 if (a.log_id != b.log_id) return a.log_id < b.log_id;
                                 return a.event->change_row < b.event->change_row;
                             });
            std::vector<double> ups;
            for (const auto& c : candidates) ups.push_back(c.up);
            std::sort(ups.begin(), ups.end(),
                      [](double a, double b) { return total_order_key(a) < total_order_key(b); });
            // The lower median: index 1 for three values as for four, so 10, 12, 20, 40 give 12.
            // One stray log does not drag it along as it would a mean.
            const double target = ups[(ups.size() - 1) / 2];
            const OverallRoundingCandidate* chosen = &candidates.front();
            double best = std::fabs(chosen->up - target);
            // The target is itself one of the positions, so the winner sits on it, and the lower
            // log id, then the earlier row, decides among equals.
            for (const auto& c : candidates) {
                const double d = std::fabs(c.up - target);
                const bool better = d < best || (d == best && (c.log_id < chosen->log_id ||
                                                               (c.log_id == chosen->log_id &&
                                                                c.event->change_row < chosen->event->change_row)));
                if (better) {
                    chosen = &c;
                    best = d;
                }
            }
            const double y = chosen->up;
            // The measure is fixed to the projection of x and y, because the shared position comes
            // from along_wind_m and not from updistabs.
            contexts[key] = UpContext{y - before, y + after, wx, wy, false};
            positions[key] = y;
            if (!passes_side(state.rounding_side, group.front()->kind)) continue;
            model::SelectionRoundingCutPosition p;
            p.kind = chosen->event->kind;
            p.transition_key = key;
            p.y = y;
            // Both cut lines lie on the side the boats come from and return to. With y 100, before
            // 50 and after 80, leeward gives 150 and 180, windward 50 and 20.
            if (p.kind == "leeward") {
                p.entry_y = y + before;
                p.exit_y = y + after;
            } else {
                p.entry_y = y - before;
                p.exit_y = y - after;
            }
            p.min_up = y - before;
            p.max_up = y + after;
            p.wx = wx;
            p.wy = wy;
            out.cut_positions.push_back(std::move(p));
        }
    }

    for (const SelectionRoundingEvent& ev : events) {
        if (!passes_side(state.rounding_side, ev.kind)) continue;
        const SelectionLogEntry* entry = entry_for(entries, ev.log_key);
        if (entry == nullptr) continue;
        std::optional<RowInterval> window;
        if (state.rounding_mode == "overall") {
            const auto ctx = contexts.find(ev.key);
            if (ctx != contexts.end()) {
                window = overall_window(ev, *entry->log, ctx->second, positions[ev.key], before, after);
            }
        } else if (state.rounding_mode == "time") {
            window = time_window(ev, *entry->log, state.round_time_sec);
        } else {
            // A mode other than "overall" and "time" lands here.
            window = individual_window(ev, *entry->log, wx, wy, before, after);
        }
        if (window && window->end > window->start) out.windows_by_log[ev.log_key].push_back(*window);
    }

    if (state.roundings == "remove" && !entries.empty()) {
        const LegTypeLabelMap labels = leg_type_label_map(request.leg_type_labels);
        for (const SelectionLogEntry& e : entries) {
            const auto window = log_start_window(e, state, labels, wx, wy);
            if (window && window->end > window->start) out.windows_by_log[e.log_handle].push_back(*window);
        }
    }
    // Neighbouring marks can have overlapping windows, and the windows at the log start are
    // appended last although they begin at row 0, so the lists are normalized once all are
    // collected.
    for (auto& [handle, list] : out.windows_by_log) list = normalize_intervals(std::move(list));
    return out;
}

}  // namespace tillerwise::core::selection
