/*
 * Turns a course and one boat's recording into passage times, and those times into a leg number
 * and leg codes for each row. Visits are handled in sailing order, each passage having to lie
 * after the previous accepted one, and the finished sequence then divides the rows into legs.
 * Visit j closes leg j and opens leg j + 1, a rule that the leg lookup, the row numbering and the
 * gate assignments share. The gate functions translate passages at reviewed gates into detection
 * events and exchange them for the boat's older entries. Track columns have to be decoded
 * beforehand, since a deferred column reads as empty.
 */
#include "course/leg_numbers.hpp"

#include "geo/distance.hpp"
#include "json/writer.hpp"
#include "legs/gate_detection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tillerwise::core::course {
namespace {

// Marks rows that cannot be placed on a leg. It is distinct from 0, which means before the start.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const json::Value* leg_member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

// Accepts integers of either JSON kind but no floating value, so a leg number written as 2.0 is
// treated as absent instead of being rounded.
std::optional<uint64_t> non_negative_integer(const json::Value* v) {
    if (!v) return std::nullopt;
    if (v->kind() == json::Value::Kind::unsigned_integer) return v->as_unsigned();
    if (v->kind() == json::Value::Kind::signed_integer && v->as_signed() >= 0)
        return static_cast<uint64_t>(v->as_signed());
    return std::nullopt;
}

std::optional<double> number(const json::Value* v) {
    if (!v || !v->is_number()) return std::nullopt;
    return v->to_double();
}

// Any incoming kind not named here, such as "reach", gets code 2.
double kind_code(const std::string& incoming) {
    if (incoming == "upwind") return 1;
    if (incoming == "downwind") return -1;
    if (incoming == "offset") return 3;
    return 2;
}

std::string decimal(double v) {
    // Whole numbers are printed without a fraction or exponent, so 5000.0 becomes "5000". The
    // limit stays below 2^53, where a double still holds each integer exactly and the cast to
    // int64_t cannot overflow.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15)
        return std::to_string(static_cast<int64_t>(v));
    return json::to_text(json::Value::floating(v));
}

// Any status other than "estimated" counts as reviewed, including "recorded".
bool reviewed(const log_metadata::Geometry& g) { return g.status != "estimated"; }

}  // namespace

std::vector<json::Value> committed_leg_list(const model::ResidentLeanLog& log) {
    auto it = log.annotations.find("legList");
    if (it == log.annotations.end() || !it->second.is_array()) return {};
    return it->second.as_array();
}

// An empty result means that the column is absent or still deferred; callers cannot tell the two
// apart.
std::vector<double> log_column_values(const model::ResidentLeanLog& log, std::string_view key) {
    const model::ResidentMetricColumn* column = log.metric_by_key(key);
    if (!column || column->is_deferred()) return {};
    return column->dense_f64_values(log.length);
}

// Rows lacking a finite time, latitude or longitude are left out, so an index into the track is
// not a row index of the log. Code that fills columns must go back to the full ts column.
std::vector<TrackSample> course_track(const model::ResidentLeanLog& log) {
    const auto ts = log_column_values(log, "ts");
    const auto lat = log_column_values(log, "lat");
    const auto lon = log_column_values(log, "lon");
    std::vector<TrackSample> out;
    const std::size_t n = std::min({ts.size(), lat.size(), lon.size()});
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(ts[i]) && std::isfinite(lat[i]) && std::isfinite(lon[i])) out.push_back({lat[i], lon[i], ts[i]});
    return out;
}

// Flat projection around the origin: `mx` and `my` are metres per degree, so x grows to the east
// and y to the north. The geographic position is kept beside the metres.
json::Value local_xy_object(const Origin& origin, double mx, double my, double lat, double lon) {
    json::Value v = json::Value::object();
    v.set("x", json::Value::floating(mx * (lon - origin.lon)));
    v.set("y", json::Value::floating(my * (lat - origin.lat)));
    v.set("lat", json::Value::floating(lat));
    v.set("lon", json::Value::floating(lon));
    return v;
}

// Finds the first row with both the leg number and the kind, so a leg list that disagrees with the
// course about a leg's kind gives no time for it.
std::optional<double> leg_end_time(const std::vector<json::Value>& rows, uint64_t leg_no, std::string_view kind) {
    std::optional<double> end;
    bool found = false;
    for (const auto& row : rows) {
        const json::Value* k = leg_member(row, "kind");
        if (non_negative_integer(leg_member(row, "legNo")) == leg_no && k && k->is_string() && k->as_string() == kind) {
            end = number(leg_member(row, "endTsMs"));
            found = true;
            break;
        }
    }
    if (!found || !end) return std::nullopt;
    for (const auto& row : rows) {
        if (non_negative_integer(leg_member(row, "legNo")) != leg_no + 1) continue;
        auto start = number(leg_member(row, "startTsMs"));
        // The start of the next leg is preferred when it follows within ten seconds. An end at
        // 100000 and a next start at 104000 give 104000; a next start at 115000, or one before the
        // end, leaves 100000. Only the first row with the next number is considered.
        if (start && *start >= *end && *start - *end <= 10000.0) return start;
        break;
    }
    return end;
}

// The id depends on the race start, race number and visit but not on the boat, so boats of one
// race with the same start time share the event of a gate. A start at 5000 in race 3 gives
// "course:5000:3:" followed by the visit id.
std::string course_gate_event_id(const model::ResidentLeanLog& log, const std::string& visit_id) {
    const auto& m = log.metadata;
    return "course:" + decimal(m.race_start_time.value_or(0.0)) + ":" +
           (m.race_number ? std::to_string(*m.race_number) : std::string("all")) + ":" + visit_id;
}

Result<CourseLegNumbers> course_leg_numbers(const model::ResidentLeanLog& log, const log_metadata::Course& course,
                                            const std::vector<json::Value>& leg_rows, double wind_deg) {
    // Validation comes first because the visits are dereferenced on the next line without a check
    // of their own.
    if (auto status = validate_course(course); !status) return err(status.error());
    const std::vector<Visit> visits = *course_visits(course);
    const std::vector<TrackSample> track = course_track(log);
    const double first_ts = track.empty() ? 0.0 : track.front().ts;
    const double last_ts = track.empty() ? 0.0 : track.back().ts;
    const std::string& log_id = log.log_id;
    const std::size_t n = visits.size();

    // Expected boundary of each visit, from weakest to strongest source: the leg list, then the
    // course's automatic passages. For the finish, the latest end of a numbered leg replaces the
    // lookup by leg number.
    std::vector<std::optional<double>> defaults(n);
    defaults[0] = log.metadata.race_start_time;
    for (std::size_t j = 1; j < n; ++j) defaults[j] = leg_end_time(leg_rows, j, visits[j].incoming);
    std::optional<double> last_end;
    for (const auto& row : leg_rows) {
        auto leg_no = non_negative_integer(leg_member(row, "legNo"));
        auto end = number(leg_member(row, "endTsMs"));
        if (leg_no && *leg_no >= 1 && end && (!last_end || *end > *last_end)) last_end = end;
    }
    defaults[n - 1] = last_end;
    auto lookup = [&](const log_metadata::PassageTimes& times, const std::string& visit_id) -> std::optional<double> {
        auto boat = times.find(log_id);
        if (boat == times.end()) return std::nullopt;
        auto it = boat->second.find(visit_id);
        if (it == boat->second.end()) return std::nullopt;
        return it->second;
    };
    for (std::size_t j = 0; j < n; ++j)
        if (auto automatic = lookup(course.automatic_passages, visits[j].id)) defaults[j] = automatic;

    CourseLegNumbers out;
    // Starting one millisecond before the track lets the first passage fall exactly on the first
    // sample despite the strict comparison with `prev`.
    double prev = first_ts - 1;
    for (std::size_t j = 0; j < n; ++j) {
        const Visit& visit = visits[j];
        double from = first_ts;
        for (std::size_t k = j; k-- > 0;)
            if (defaults[k]) {
                from = *defaults[k];
                break;
            }
        // The search begins just after the last accepted passage, even if an earlier default would
        // allow more. This keeps the passages in order.
        from = std::max(prev + 0.001, from);
        double to = last_ts;
        for (std::size_t k = j + 1; k < n; ++k)
            if (defaults[k]) {
                to = *defaults[k];
                break;
            }
        const std::optional<double> confirmed = lookup(course.passages, visit.id);
        // A confirmed time opens the window to the rest of the track, because the user's choice
        // may lie outside the range the automatic boundaries suggest. Otherwise a stored evidence
        // window, where there is one, replaces the calculated range.
        if (confirmed) {
            from = std::max(prev + 0.001, first_ts);
            to = last_ts;
        } else if (auto boat = course.evidence_windows.find(log_id); boat != course.evidence_windows.end()) {
            if (auto w = boat->second.find(visit.id); w != boat->second.end()) {
                from = std::max(w->second[0], prev + 0.001);
                to = w->second[1];
            }
        }

        BoatPassage p;
        // Start and finish are taken from their times without any mark geometry. The time must lie
        // on the track and after the previous passage; otherwise the visit is left without a time
        // and marked for review.
        if (j == 0 || j == n - 1) {
            p.visit_id = visit.id;
            std::optional<double> t = confirmed ? confirmed : defaults[j];
            if (t && *t > prev && *t >= first_ts && *t <= last_ts) {
                p.ts = t;
                p.status = "confirmed";
            } else {
                p.status = "review-needed";
            }
            p.issue = j == 0 ? "Existing recorded start signal; no extra rounding."
                             : "Existing boat-specific finish boundary; no extra rounding.";
        } else {
            auto pos = course.positions.find(visit.id);
            const log_metadata::Geometry* position = pos == course.positions.end() ? nullptr : &pos->second;
            p = passage(visit, position, track, confirmed, from, to, wind_deg);
            const auto& d = defaults[j];
            // While the mark's position is unknown or just an estimate, the automatic boundary is
            // better evidence than geometry and replaces the calculated time. A confirmed time or
            // a reviewed position prevents this.
            if (!confirmed && (!position || position->status == "estimated") && d && prev < *d && first_ts <= *d &&
                *d <= last_ts) {
                p.ts = d;
                p.status = "estimated";
                p.issue = "Existing automatic boundary; passage remains unconfirmed. " + p.issue;
            }
        }
        // Last guard for the order of passages: a time that is not later than the previous one is
        // dropped, even a confirmed one. `prev` then stays put, so a bad passage does not restrict
        // the visits after it.
        if (p.ts && !(*p.ts > prev)) {
            p.ts.reset();
            p.status = "review-needed";
            p.issue = "Passage conflicts with the preceding visit.";
        }
        if (p.ts) prev = *p.ts;
        out.passages.push_back(std::move(p));
    }

    // The full column is read again so that the outputs have one entry per log row, including rows
    // without a position that course_track left out.
    const std::vector<double> ts = log_column_values(log, "ts");
    out.leg_numbers.assign(ts.size(), kNaN);
    out.kind_codes.assign(ts.size(), kNaN);
    out.upwind_leg_codes.assign(ts.size(), kNaN);
    const auto& ps = out.passages;
    for (std::size_t r = 0; r < ts.size(); ++r) {
        const double t = ts[r];
        // Rows before the start get 0 in all three outputs. Without a start time this is skipped,
        // and those rows stay NaN.
        if (ps[0].ts && t < *ps[0].ts) {
            out.leg_numbers[r] = out.kind_codes[r] = out.upwind_leg_codes[r] = 0;
            continue;
        }
        for (std::size_t j = 1; j < n; ++j) {
            // A leg needs both of its ends. With passages at 100, 200, none and 400, rows from 100
            // up to but not including 200 are leg 1, and everything from 200 on stays NaN, as legs
            // 2 and 3 each lack one end.
            if (!ps[j - 1].ts || !ps[j].ts) continue;
            const bool last = j == n - 1;
            // A row exactly at a mark belongs to the leg that begins there. The finish has no
            // following leg, so its own row is included in the last one.
            if (t >= *ps[j - 1].ts && (t < *ps[j].ts || (last && t == *ps[j].ts))) {
                const double code = kind_code(visits[j].incoming);
                out.leg_numbers[r] = static_cast<double>(j);
                out.kind_codes[r] = code;
                // The upwind column has no separate code for offset legs and stores them as 2,
                // like other legs that are neither upwind nor downwind.
                out.upwind_leg_codes[r] = code == 3 ? 2 : code;
                break;
            }
        }
    }
    return out;
}

// Builds one event for each gate this boat passed at a known time. Without a usable origin the
// result is empty, as the gate marks could not be placed in metres.
std::vector<json::Value> course_gate_assignments(const model::ResidentLeanLog& log, const log_metadata::Course& course,
                                                 const std::vector<BoatPassage>& passages,
                                                 std::optional<Origin> origin, double wind_deg) {
    std::vector<json::Value> out;
    if (!origin || !std::isfinite(origin->lat)) return out;
    const double mx = geo::metres_per_degree_longitude(origin->lat);
    const double my = geo::metres_per_degree_latitude(origin->lat);
    // Written so that a scale near zero is refused as well; the length of a degree of longitude
    // shrinks towards zero at the poles.
    if (!std::isfinite(mx) || !std::isfinite(my) || !(std::fabs(mx) > 1e-12) || !(std::fabs(my) > 1e-12)) return out;
    auto visits = course_visits(course);
    if (!visits) return out;
    const auto& m = log.metadata;
    const std::string race_key = m.race_number ? std::to_string(*m.race_number) : std::string("all");
    for (std::size_t j = 0; j < visits->size(); ++j) {
        const Visit& visit = (*visits)[j];
        if (visit.kind != "gate") continue;
        auto pos = course.positions.find(visit.id);
        // Both marks of the gate must be known from a reviewed position. An estimate is a region
        // where the fleet turned and says nothing about the two ends.
        if (pos == course.positions.end() || !reviewed(pos->second) || !pos->second.b) continue;
        if (j >= passages.size() || !passages[j].ts) continue;
        const log_metadata::Geometry& g = pos->second;
        const BoatPassage& p = passages[j];
        json::Value assignment = json::Value::object();
        assignment.set("logId", json::Value::string(log.log_id));
        assignment.set("teamName", m.team_name.empty() ? json::Value() : json::Value::string(m.team_name));
        assignment.set("boatNumber", m.boat_number ? json::Value::signed_integer(*m.boat_number) : json::Value());
        assignment.set("apexTs", json::Value::floating(*p.ts));
        // The gate at visit j lies between leg j and leg j + 1. The functions below recognise a
        // boat's older entries by these numbers.
        assignment.set("prevLegNo", json::Value::unsigned_integer(j));
        assignment.set("nextLegNo", json::Value::unsigned_integer(j + 1));
        assignment.set("gateMember", p.gate_member ? json::Value::string(*p.gate_member) : json::Value());
        auto event = legs::gate_geometry_from_assignments(
            course_gate_event_id(log, visit.id), race_key, local_xy_object(*origin, mx, my, g.a.lat, g.a.lon),
            local_xy_object(*origin, mx, my, g.b->lat, g.b->lon), std::move(assignment), visit.incoming == "upwind",
            *p.ts, wind_deg);
        if (event) out.push_back(std::move(*event));
    }
    return out;
}

// Removes events in which this boat has an assignment at a reviewed gate, matched by prevLegNo.
// The whole event goes, not just the assignment. Events without an assignments list and gates
// still estimated are left alone.
void course_visit_entries(std::vector<json::Value>& events, std::string_view log_id, const log_metadata::Course& course) {
    auto visits = course_visits(course);
    if (!visits) return;
    std::vector<uint64_t> gates;
    for (std::size_t j = 0; j < visits->size(); ++j) {
        const Visit& v = (*visits)[j];
        auto pos = course.positions.find(v.id);
        // The visit index doubles as the number of the leg that ends there, so it can be compared
        // with prevLegNo directly.
        if (v.kind == "gate" && pos != course.positions.end() && reviewed(pos->second)) gates.push_back(j);
    }
    std::erase_if(events, [&](const json::Value& event) {
        const json::Value* assignments = leg_member(event, "assignments");
        if (!assignments || !assignments->is_array()) return false;
        for (const auto& a : assignments->as_array()) {
            const json::Value* id = leg_member(a, "logId");
            if (!id || !id->is_string() || id->as_string() != log_id) continue;
            auto prev = non_negative_integer(leg_member(a, "prevLegNo"));
            if (prev && std::find(gates.begin(), gates.end(), *prev) != gates.end()) return true;
        }
        return false;
    });
}

void merge_gate_assignments(std::vector<json::Value>& events, std::string_view log_id,
                            std::vector<json::Value> new_events) {
    // Static so that the reference returned by the helper stays valid. A missing field and an
    // explicit null become the same value and compare as equal.
    static const json::Value null_value;
    auto value_or_null = [](const json::Value* v) -> const json::Value& { return v ? *v : null_value; };
    for (auto& incoming : new_events) {
        const json::Value* list = leg_member(incoming, "assignments");
        // A copy, because `incoming` may be moved into the list below. `prev` and `next` refer
        // into it, so it must stay untouched until the old entries have been erased.
        json::Value first = list && list->is_array() && !list->as_array().empty() ? list->as_array().front() : json::Value();
        const json::Value& prev = value_or_null(leg_member(first, "prevLegNo"));
        const json::Value& next = value_or_null(leg_member(first, "nextLegNo"));
        // Drops earlier events for the same boat between the same two legs, whatever their id, so
        // that applying a course twice does not list the passage twice.
        std::erase_if(events, [&](const json::Value& event) {
            const json::Value* assignments = leg_member(event, "assignments");
            if (!assignments || !assignments->is_array()) return false;
            for (const auto& a : assignments->as_array()) {
                const json::Value* id = leg_member(a, "logId");
                if (id && id->is_string() && id->as_string() == log_id &&
                    value_or_null(leg_member(a, "prevLegNo")) == prev && value_or_null(leg_member(a, "nextLegNo")) == next)
                    return true;
            }
            return false;
        });
        const json::Value& event_id = value_or_null(leg_member(incoming, "eventId"));
        // Points into `events`, so it is looked up after the erasure, which may shift elements. An
        // event with the same id receives the new assignment; without one, the incoming event is
        // added whole.
        json::Value* target = nullptr;
        for (auto& event : events)
            if (value_or_null(leg_member(event, "eventId")) == event_id) {
                target = &event;
                break;
            }
        // An event of the same id without an assignments list is treated as having none.
        if (!target) {
            events.push_back(std::move(incoming));
            continue;
        }
        json::Value* assignments = target->find("assignments");
        if (!assignments || !assignments->is_array()) {
            target->set("assignments", json::Value::array());
            assignments = target->find("assignments");
        }
        assignments->as_array().push_back(std::move(first));
        double sum = 0;
        for (const auto& a : assignments->as_array())
            if (auto apex = number(leg_member(a, "apexTs"))) sum += *apex;
        const double mean = sum / static_cast<double>(assignments->as_array().size());
        target->set("clusterTs", std::isfinite(mean) ? json::Value::floating(mean) : json::Value());
    }
}

}  // namespace tillerwise::core::course
