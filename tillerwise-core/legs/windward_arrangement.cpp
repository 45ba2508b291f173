/*
 * Decides how each fleet rounds its windward mark (single mark, gate, or offset still to be found)
 * and then tightens the leg boundaries at gates. Turns from upwind to downwind are collected from
 * the tracks, clustered into fleet visits by time, and matched with detected gates; each visit
 * then yields one decision holding a pivot row per boat. The refinement takes those decisions
 * afterwards and moves a pivot back to the row where the boat crossed the gate line. It needs the
 * gate and pivots stored by the first step, and it edits both the records and the decisions.
 */
#include "legs/windward_arrangement.hpp"

#include "legs/course_labels.hpp"
#include "legs/kernel.hpp"
#include "legs/leg_rows.hpp"
#include "legs/numbers.hpp"
#include "sailing_class/sailing_class.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <optional>
#include <cmath>
#include <set>

namespace tillerwise::core::legs {

namespace {

constexpr double kMaxVisitWindowMs = 120000.0;
// Stands in for the reference length when the boat's class cannot be resolved.
constexpr double kUnknownBoatLengthM = 7.0;
// A longer gap between neighbouring rows makes the crossing search give up, since the track
// between them is unknown.
constexpr double kMaxCrossingStepMs = 10000.0;
constexpr std::string_view kGateEvidence =
    "Separated opposite outward fleet turns meet minimum three boat lengths; gate members are track estimates, "
    "not surveyed marks";

// Null when there is no session; callers test the result and go on without resident columns.
const model::ResidentLeanLog* resident(const model::CoreSession* session, uint64_t handle) {
    return session == nullptr ? nullptr : session->log(handle);
}

json::Array string_array(const std::vector<std::string>& items) {
    json::Array out;
    out.reserve(items.size());
    for (const std::string& s : items) out.push_back(json::Value::string(s));
    return out;
}

// First row among 0 .. pivot whose time is not earlier than `limit`.
std::size_t first_row_not_before(const DenseColumn& ts, std::size_t pivot, double limit) {
    // The range ends just past the pivot, so the pivot must be a valid row. For times 0, 60000,
    // 130000, 200000, pivot 3 and a window of 120000, the limit is 80000 and the result is row 2.
    const auto end = ts.begin() + static_cast<std::ptrdiff_t>(pivot + 1);
    return static_cast<std::size_t>(std::partition_point(ts.begin(), end, [limit](double t) { return t < limit; }) -
                                    ts.begin());
}

bool rounds_to_upwind(const std::vector<double>& kinds, std::size_t i) {
    return i < kinds.size() && std::isfinite(kinds[i]) && round_half_away(kinds[i]) == 1.0;
}

// The unique inbound crossing of the gate line before `pivot`, or none.
std::optional<std::size_t> unique_gate_crossing(const LegSourceRecord& rec, std::size_t pivot, const json::Value& gate,
                                                const WindFrame& frame, double window_ms,
                                                const model::ResidentLeanLog* log) {
    const DenseColumn& ts = rec.ts;
    if (pivot >= ts.size()) return std::nullopt;
    const double limit = ts[pivot] - window_ms;
    const std::size_t s = first_row_not_before(ts, pivot, limit);

    // With a resident log, one missing or out-of-range position anywhere in the window rejects the
    // whole search. Without a log this check is skipped and only x and y are tested below.
    if (log != nullptr) {
        const model::ResidentMetricColumn* lat = log->metric_by_key("lat");
        const model::ResidentMetricColumn* lon = log->metric_by_key("lon");
        if (lat == nullptr || lon == nullptr) return std::nullopt;
        for (std::size_t r = s; r <= pivot; ++r) {
            const auto a = lat->has_finite_value_at(r);
            const auto b = lon->has_finite_value_at(r);
            if (!a || !b || std::fabs(*a) > 90.0 || std::fabs(*b) > 180.0) return std::nullopt;
        }
    }

    const json::Value* port = gate.find("portMark");
    const json::Value* starboard = gate.find("starboardMark");
    if (port == nullptr || starboard == nullptr) return std::nullopt;
    const auto px = json_number(port->find("x"));
    const auto py = json_number(port->find("y"));
    const auto sx = json_number(starboard->find("x"));
    const auto sy = json_number(starboard->find("y"));
    if (!px || !py || !sx || !sy) return std::nullopt;
    const double dx = *sx - *px;
    const double dy = *sy - *py;
    const double span = std::hypot(dx, dy);
    // The span is a divisor further down, so a degenerate gate line is refused here.
    if (!std::isfinite(span) || span < 1.0) return std::nullopt;
    // Orients the line's normal (-dy, dx) toward (sin_w, cos_w), so that distances come out
    // positive on that side whichever way the marks are ordered. For port (0, 0), starboard (20,
    // 0), sin_w 0 and cos_w 1, side is 1 and the point (5, 3) has distance 3.
    const double side = frame.cos_w * dx - frame.sin_w * dy < 0.0 ? -1.0 : 1.0;
    auto distance = [&](double qx, double qy) { return side * (dx * (qy - *py) - dy * (qx - *px)) / span; };

    // At least one step between two rows is needed for a crossing.
    if (s >= pivot) return std::nullopt;
    std::optional<std::size_t> found;
    std::size_t crossings = 0;
    for (std::size_t j = s + 1; j <= pivot; ++j) {
        if (j >= rec.x.size() || j >= rec.y.size()) return std::nullopt;
        const double x0 = rec.x[j - 1], y0 = rec.y[j - 1], x1 = rec.x[j], y1 = rec.y[j];
        // Bad data returns at once, while a step that is merely no crossing moves on to the next.
        // A gap could hide a second crossing, and the result would no longer be known to be
        // unique.
        if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return std::nullopt;
        const double t0 = ts[j - 1], t1 = ts[j];
        if (!std::isfinite(t0) || !std::isfinite(t1)) return std::nullopt;
        const double dt = t1 - t0;
        // Repeated or backward times also fail here, as does a NaN difference.
        if (!(dt > 0.0 && dt <= kMaxCrossingStepMs)) return std::nullopt;
        if (!rounds_to_upwind(rec.leg_kind, j - 1) || !rounds_to_upwind(rec.leg_kind, j)) continue;
        const double d0 = distance(x0, y0);
        const double d1 = distance(x1, y1);
        // Both ends must be clear of the line by more than 0.5 in a single step, and only in the
        // negative to positive direction. Jitter close to the line is therefore not counted.
        if (!(d0 < -0.5 && d1 > 0.5)) continue;
        if (!(frame.up(x1 - x0, y1 - y0) > 1.0)) continue;
        // Linear interpolation to the point on the line: distances -2 and 3 give f = 2 / 5 = 0.4
        // of the step.
        const double f = -d0 / (d1 - d0);
        const double qx = x0 + (x1 - x0) * f;
        const double qy = y0 + (y1 - y0) * f;
        // Position along the gate, 0 at the port mark and 1 at the starboard mark. The outer 5% at
        // each end is excluded, so on a gate 20 wide the crossing must lie between 1 and 19 from
        // the port mark.
        const double along = (dx * (qx - *px) + dy * (qy - *py)) / (span * span);
        if (!(along > 0.05 && along < 0.95)) continue;
        ++crossings;
        // The row kept is the first one beyond the line, not the one before it.
        found = j;
    }
    // Two or more candidates are as useless as none, because nothing here can tell which one was
    // the real passage.
    if (crossings != 1) return std::nullopt;
    return found;
}

}  // namespace

json::Value serialize_windward_arrangement_decision(const WindwardArrangementDecision& d) {
    json::Value pivots = json::Value::object();
    for (const auto& [log_id, row] : d.pivots) pivots.set(log_id, json::Value::unsigned_integer(row));
    json::Members m;
    m.emplace_back("id", json::Value::string(d.id));
    m.emplace_back("fleetKey", json::Value::string(d.fleet_key));
    m.emplace_back("visitOrdinal", json::Value::unsigned_integer(d.visit_ordinal));
    m.emplace_back("arrangement", json::Value::string(d.arrangement));
    m.emplace_back("source", json::Value::string(d.source));
    m.emplace_back("evidence", json::Value::array(string_array(d.evidence)));
    m.emplace_back("unresolved", json::Value::boolean(d.unresolved));
    m.emplace_back("geometryUnresolved", json::Value::boolean(d.geometry_unresolved));
    m.emplace_back("offsetApplied", json::Value::boolean(d.offset_applied));
    m.emplace_back("boundary", json::Value::string(d.boundary));
    m.emplace_back("logIds", json::Value::array(string_array(d.log_ids)));
    m.emplace_back("pivots", std::move(pivots));
    // The key is left out altogether when the visit has no gate.
    if (d.gate) m.emplace_back("gate", *d.gate);
    return json::Value::ordered_object(std::move(m));
}

// Folds the accepted spellings into four modes. Unrecognised text, including an empty string,
// falls through to "auto", the mode in which class and track evidence decide.
std::string resolve_offset_leg_mode(std::string_view text) {
    const std::string t = text::trimmed_lower_ascii(text);
    if (t == "on" || t == "force" || t == "offset") return "on";
    if (t == "off" || t == "none" || t == "single") return "off";
    if (t == "gate") return "gate";
    return "auto";
}

// Gives the arrangement a class implies. An unresolved class and a class without a fixed rule both
// yield "pending-offset", which the decision step reads as leave to use a detected gate instead.
std::string class_default_windward_arrangement(std::string_view class_name) {
    auto resolved = sailing_class::resolve_sailing_class(text::trim_unicode_whitespace(class_name), std::nullopt, false);
    if (!resolved) return "pending-offset";
    std::string id = resolved->canonical_class_id;
    for (char& c : id) c = text::to_lower_ascii(c);
    if (id == "m32" || id == "ac40") return "gate";
    if (id == "49er") return "single";
    return "pending-offset";
}

// The requested window is honoured only up to the cap: 45000 stays 45000, while 300000 becomes
// 120000.
double visit_window_ms(double mark_search_window_ms) { return std::min(mark_search_window_ms, kMaxVisitWindowMs); }

// Splits the kinds into runs of equal raw values and labels each run with inclusive bounds. Kinds
// 1, 1, -1, -1, -1 give leg 1 over rows 0 to 1 and leg 2 over rows 2 to 4. NaN never equals
// itself, so each NaN row forms a run of its own.
std::vector<json::Value> leg_kind_labels(const LegSourceRecord& record) {
    std::vector<json::Value> labels;
    const std::vector<double>& kinds = record.leg_kind;
    std::size_t s = 0;
    while (s < kinds.size()) {
        std::size_t e = s;
        while (e + 1 < kinds.size() && kinds[e + 1] == kinds[s]) ++e;
        const double v = kinds[s];
        // Adding 0.0 turns a negative zero from rounding into plain zero; non-finite kinds are
        // labelled as 0 too.
        const double code = std::isfinite(v) ? round_half_away(v) + 0.0 : 0.0;
        // Members in ascending key order: the sorted object takes them as they stand.
        json::Members m;
        m.reserve(4);
        m.emplace_back("endIndex", json::Value::unsigned_integer(e));
        m.emplace_back("kind", json::Value::string(std::string(leg_kind_label(code))));
        m.emplace_back("legNo", json::Value::unsigned_integer(labels.size() + 1));
        m.emplace_back("startIndex", json::Value::unsigned_integer(s));
        labels.push_back(json::Value::ordered_object(std::move(m)).to_sorted_object());
        s = e + 1;
    }
    return labels;
}

// Finds roundings as the first row of each downwind run that directly follows an upwind run. If
// upwind covers rows 0 to 40 and downwind starts at 41, the result is 41; a run of another kind
// between the two means no rounding is reported. Labels already stored on the record take
// precedence over computed ones.
std::vector<uint64_t> windward_rounding_rows(const LegSourceRecord& record) {
    std::vector<json::Value> fresh;
    const std::vector<json::Value>* labels = &record.leg_kind_labels;
    if (labels->empty()) {
        fresh = leg_kind_labels(record);
        labels = &fresh;
    }
    std::vector<uint64_t> rows;
    for (std::size_t i = 0; i + 1 < labels->size(); ++i) {
        const json::Value& a = (*labels)[i];
        const json::Value& b = (*labels)[i + 1];
        const json::Value* ak = a.find("kind");
        const json::Value* bk = b.find("kind");
        const json::Value* start = b.find("startIndex");
        if (ak == nullptr || bk == nullptr || start == nullptr) continue;
        if (ak->as_string() != "upwind" || bk->as_string() != "downwind") continue;
        if (start->kind() != json::Value::Kind::unsigned_integer) continue;
        rows.push_back(start->as_unsigned());
    }
    return rows;
}

// Filters the boats for which a windward visit is looked for; a race type that normalises to empty
// or "none" is left out, so such boats get no decision.
bool takes_part_in_windward_arrangement(const LegSourceRecord& record) {
    if (record.sail_gp) return false;
    if (is_outer_inner_loop_course(record.race_type)) return false;
    const std::string t = normalize_race_type(record.race_type);
    return !t.empty() && t != "none";
}

// Works in passes: collect roundings, cluster them into visits, detect gates, then decide per
// visit. The records are only read, and the later passes hold pointers into them.
std::vector<WindwardArrangementDecision> decide_windward_arrangements(const std::vector<LegSourceRecord>& records,
                                                                      const WindwardArrangementRequest& request,
                                                                      const model::CoreSession* session) {
    const std::string mode = resolve_offset_leg_mode(request.offset_leg_mode);
    const double window = visit_window_ms(request.mark_search_window_ms);

    struct Candidate {
        const std::string* fleet_key;
        const std::string* log_id;
        double time;
        uint64_t row;
    };
    std::vector<std::size_t> taking_part;
    // Indexed by record position, so records that take no part simply keep an empty list.
    std::vector<std::vector<uint64_t>> rounding_rows(records.size());
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const LegSourceRecord& r = records[i];
        if (!takes_part_in_windward_arrangement(r)) continue;
        taking_part.push_back(i);
        rounding_rows[i] = windward_rounding_rows(r);
        for (uint64_t row : rounding_rows[i]) {
            candidates.push_back({&r.fleet_key, &r.log_id, at_or_nan(r.ts, row), row});
        }
    }
    // The clustering below depends on this order: fleets together, then by time. Integer time keys
    // keep the ordering consistent even for NaN times, and the log id settles ties so that the
    // result does not depend on input order between different logs.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
        if (*a.fleet_key != *b.fleet_key) return *a.fleet_key < *b.fleet_key;
        const int64_t ta = total_order_key(a.time);
        const int64_t tb = total_order_key(b.time);
        if (ta != tb) return ta < tb;
        return *a.log_id < *b.log_id;
    });

    struct Visit {
        std::string fleet_key;
        // Time of the visit's first rounding, which stays fixed as others join. With a window of
        // 120000, roundings at 0 and 90000 share a visit, while one at 130000 opens a new one
        // although it is only 40000 after the last.
        double first_time;
        std::map<std::string, uint64_t> members;
        uint64_t ordinal = 0;
        std::string id;
    };
    std::vector<Visit> visits;
    for (const Candidate& c : candidates) {
        Visit* joined = nullptr;
        // Searches from the newest visit backward, so a boat joins the latest visit that does not
        // contain it yet. A second rounding by the same boat inside the window therefore opens
        // another visit rather than overwriting the first.
        for (std::size_t v = visits.size(); v-- > 0;) {
            Visit& visit = visits[v];
            if (visit.fleet_key != *c.fleet_key) break;  // candidates come grouped by fleet key
            // Visits begin in time order: none before one that is too early can be joined.
            if (c.time - visit.first_time > window) break;
            // A NaN time fails this test and the one above, so such a rounding ends up in a visit
            // of its own.
            if (c.time - visit.first_time <= window && !visit.members.contains(*c.log_id)) {
                joined = &visit;
                break;
            }
        }
        if (joined == nullptr) {
            visits.push_back({*c.fleet_key, c.time, {}, 0, {}});
            joined = &visits.back();
        }
        joined->members.emplace(*c.log_id, c.row);
    }
    std::map<std::string, uint64_t> next_ordinal;
    std::map<std::pair<std::string, uint64_t>, std::size_t> visit_of;
    for (std::size_t v = 0; v < visits.size(); ++v) {
        Visit& visit = visits[v];
        // Ordinals start at 1 and restart for each fleet; the second visit of fleet "r1" gets the
        // id "r1:visit:2".
        visit.ordinal = ++next_ordinal[visit.fleet_key];
        visit.id = visit.fleet_key + ":visit:" + std::to_string(visit.ordinal);
        for (const auto& [log_id, row] : visit.members) visit_of.emplace(std::pair{log_id, row}, v);
    }

    // Windward gates of the visits.
    std::vector<std::vector<json::Value>> track_labels(records.size());
    std::vector<WindwardGateTrack> tracks;
    tracks.reserve(taking_part.size());
    for (std::size_t i : taking_part) {
        const LegSourceRecord& r = records[i];
        WindwardGateTrack track;
        // Uses the same source of labels as the rounding search, so rows and legs agree.
        track.legs = r.leg_kind_labels.empty() ? leg_kind_labels(r) : r.leg_kind_labels;
        auto resolved = sailing_class::resolve_sailing_class(text::trim_unicode_whitespace(r.sailing_class),
                                                             std::nullopt, false);
        json::Value ordinals = json::Value::object();
        // Tells the detector which visit each rounding row belongs to, keyed by the row number as
        // text.
        for (uint64_t row : rounding_rows[i]) {
            const auto it = visit_of.find({r.log_id, row});
            if (it != visit_of.end()) {
                ordinals.set(std::to_string(row), json::Value::unsigned_integer(visits[it->second].ordinal));
            }
        }
        json::Value meta = json::Value::object();
        meta.set("raceType", json::Value::string(r.race_type));
        meta.set("race", json::Value::string(r.fleet_key));
        meta.set("boatLengthM",
                 json::Value::floating(resolved ? resolved->maneuver_reference_length_m : kUnknownBoatLengthM));
        meta.set("windwardVisitOrdinals", ordinals.members().empty() ? json::Value() : std::move(ordinals));
        track.metadata = std::move(meta);
        track.record = &r;
        if (const model::ResidentLeanLog* log = resident(session, r.log_handle)) {
            track.lon = log->metric_by_key("lon");
            // Longitude and latitude are passed as a pair: if either column is missing, both
            // pointers are null.
            track.lat = track.lon != nullptr ? log->metric_by_key("lat") : nullptr;
            if (track.lat == nullptr) track.lon = nullptr;
        }
        tracks.push_back(std::move(track));
    }
    const GateDetectionResult gates =
        detect_windward_gates(tracks, request.gate_detection.value_or(GateOptions{}), request.wind_deg);
    // These point into the detection result, which must stay alive and unchanged until the
    // decisions have copied their gates.
    std::vector<const json::Value*> visit_gate(visits.size(), nullptr);
    {
        std::map<std::string, std::size_t> visit_by_id;
        for (std::size_t v = 0; v < visits.size(); ++v) visit_by_id.emplace(visits[v].id, v);
        for (const json::Value& gate : gates.gates) {
            const json::Value* key = gate.find("raceKey");
            if (key == nullptr) continue;
            const auto it = visit_by_id.find(key->as_string());
            // A gate belongs to a visit only if its race key equals the visit id; if several
            // match, the first one is kept.
            if (it != visit_by_id.end() && visit_gate[it->second] == nullptr) visit_gate[it->second] = &gate;
        }
    }

    // Keyed by visit id, so the output comes in text order: "r1:visit:10" stands before
    // "r1:visit:2".
    std::map<std::string, WindwardArrangementDecision> decisions;
    for (std::size_t i : taking_part) {
        const LegSourceRecord& r = records[i];
        std::optional<std::string> class_default;  // resolved at the first visit that needs it
        for (uint64_t w : rounding_rows[i]) {
            const auto it = visit_of.find({r.log_id, w});
            if (it == visit_of.end()) continue;
            const Visit& visit = visits[it->second];
            const json::Value* gate = visit_gate[it->second];
            std::string arrangement;
            std::string source;
            // Order of precedence: the course family beats the requested mode, the mode beats a
            // fixed class rule, and a detected gate counts only when none of these has settled the
            // matter.
            if (is_reaching_start_course(r.race_type)) {
                arrangement = "gate", source = "course-family";
            } else if (mode == "gate") {
                arrangement = "gate", source = "manual";
            } else if (mode == "on") {
                arrangement = "pending-offset", source = "manual";
            } else if (mode == "off") {
                arrangement = "single", source = "manual";
            } else {
                if (!class_default) class_default = class_default_windward_arrangement(r.sailing_class);
                const std::string& by_class = *class_default;
                if (by_class == "single") arrangement = "single", source = "class-default";
                else if (by_class == "gate") arrangement = "gate", source = "class-default";
                else if (gate != nullptr) arrangement = "gate", source = "fleet-rounding-evidence";
                else arrangement = "pending-offset", source = "track-offset-search";
            }
            // The first boat in record order fixes the visit's arrangement and source. Later boats
            // add their log id and pivot, and may attach the gate, but do not change that choice.
            auto [pos, created] = decisions.try_emplace(visit.id);
            WindwardArrangementDecision& d = pos->second;
            if (created) {
                d.id = visit.id;
                d.fleet_key = visit.fleet_key;
                d.visit_ordinal = visit.ordinal;
                d.arrangement = arrangement;
                d.source = source;
                d.evidence.push_back("Windward visit " + std::to_string(visit.ordinal) + ": " + source +
                                     "; base family " + r.race_type + " retained");
                d.unresolved = arrangement == "pending-offset";
            }
            d.log_ids.push_back(r.log_id);
            // A visit holds at most one rounding per log id, so the id is enough as a key.
            d.pivots[r.log_id] = w;
            if (arrangement == "gate" && gate != nullptr) {
                d.gate = *gate;
                // Added once for each boat that qualifies; the duplicates are removed below.
                d.evidence.emplace_back(kGateEvidence);
            }
        }
    }

    std::vector<WindwardArrangementDecision> out;
    out.reserve(decisions.size());
    for (auto& [id, d] : decisions) {
        std::sort(d.log_ids.begin(), d.log_ids.end());
        // Removing duplicates needs equal strings side by side, so the evidence comes out in
        // alphabetical order rather than in the order it was gathered.
        std::sort(d.evidence.begin(), d.evidence.end());
        d.evidence.erase(std::unique(d.evidence.begin(), d.evidence.end()), d.evidence.end());
        out.push_back(std::move(d));
    }
    return out;
}

// Moves the start of the downwind leg from the turning apex back to the gate line, boat by boat.
// Visits without an attached gate are passed over, and evidence lines are appended in record order
// after the sorted ones.
void refine_windward_gate_crossings(std::vector<LegSourceRecord>& records,
                                    std::vector<WindwardArrangementDecision>& decisions,
                                    const WindwardArrangementRequest& request, const model::CoreSession* session) {
    const WindFrame frame(request.wind_deg);
    const double window = visit_window_ms(request.mark_search_window_ms);
    for (WindwardArrangementDecision& d : decisions) {
        if (d.arrangement != "gate" || !d.gate) continue;
        const std::set<std::string> members(d.log_ids.begin(), d.log_ids.end());
        for (LegSourceRecord& rec : records) {
            if (!members.contains(rec.log_id)) continue;
            const auto pivot_it = d.pivots.find(rec.log_id);
            if (pivot_it == d.pivots.end()) continue;
            // Copied by value, so the message below can still name the old apex after the stored
            // pivot has been replaced.
            const uint64_t pivot = pivot_it->second;
            const auto crossing = unique_gate_crossing(rec, static_cast<std::size_t>(pivot), *d.gate, frame, window,
                                                       resident(session, rec.log_handle));
            // Without a single clear crossing the boat keeps its pivot and leg kinds, and only an
            // evidence line records it.
            if (!crossing) {
                d.evidence.push_back(rec.log_id +
                                     ": inbound gate crossing unavailable or ambiguous; original wind-axis boundary "
                                     "retained");
                continue;
            }
            const std::size_t c = *crossing;
            // Relabels the rows between the line and the old apex, which were still upwind. With a
            // crossing at 112 and a pivot of 120, rows 112 to 119 become downwind; row 120 is left
            // as it is. Each column is checked by itself because their lengths may differ.
            for (std::size_t i = c; i < pivot; ++i) {
                if (i < rec.leg_kind.size()) rec.leg_kind[i] = kKindDownwind;
                if (i < rec.upwindleg.size()) rec.upwindleg[i] = kKindDownwind;
            }
            pivot_it->second = c;
            // One refined boat is enough to set this for the whole visit, even if others kept
            // their apex.
            d.boundary = "approximate-track-gate-crossing";
            d.evidence.push_back(rec.log_id + ": unique valid inbound finite-line crossing at original sample " +
                                 std::to_string(c) + "; rounding apex " + std::to_string(pivot) +
                                 "; gate line remains track-estimated");
        }
    }
}

}  // namespace tillerwise::core::legs
