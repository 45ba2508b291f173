/*
 * Answers one course request in a single pass over the session. It checks the request against the
 * session's revisions and recordings, groups the racing logs into races, settles on one race and
 * one working course, and lets course_leg_numbers turn that course into passages and leg codes for
 * each boat. The steps depend on their order: track columns must be hydrated before they are read,
 * and the course must be complete and validated before it is encoded or used for numbering.
 * Results and mutations are built side by side in the per-boat loop, and the mutations leave as
 * one batch tied to the current model revision. Errors and questions to the user return early,
 * without a plan.
 */
#include "course/editor.hpp"

#include "course/leg_numbers.hpp"
#include "course/model.hpp"
#include "edits/mutation_batch.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "legs/fleet_keys.hpp"
#include "legs/kernel.hpp"
#include "legs/mutation_requests.hpp"
#include "log_integrity/log_integrity.hpp"
#include "model/hydration.hpp"
#include "model/metric_keys.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

namespace tillerwise::core::course {

using namespace model;
namespace {

using model::CoreSession;
using model::ResidentLeanLog;

// Gives null both for a value that is not an object and for an absent key, so callers can test one
// pointer before reading. The pointer refers into `v` and must not outlive it.
const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

std::string lower_ascii(std::string text) {
    // The cast to unsigned char is required because std::tolower is undefined for negative values
    // other than EOF, which a signed char holds for bytes above 127.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A missing, NaN or infinite number becomes JSON null, since JSON has no notation for non-finite
// numbers.
json::Value optional_number(const std::optional<double>& v) {
    return v && std::isfinite(*v) ? json::Value::floating(*v) : json::Value();
}

json::Value visit_value(const Visit& v) {
    json::Value out = json::Value::object();
    out.set("id", json::Value::string(v.id));
    out.set("markId", json::Value::string(v.mark_id));
    out.set("label", json::Value::string(v.label));
    out.set("kind", json::Value::string(v.kind));
    out.set("incoming", json::Value::string(v.incoming));
    out.set("lap", json::Value::unsigned_integer(v.lap));
    return out;
}

// A passage without a settled time is sent with a null `ts`; its candidates, status and issue
// still go out, so the client can show what needs a decision.
json::Value passage_value(const BoatPassage& p) {
    json::Value out = json::Value::object();
    out.set("visitId", json::Value::string(p.visit_id));
    out.set("ts", optional_number(p.ts));
    json::Array candidates;
    for (double t : p.candidates) candidates.push_back(json::Value::floating(t));
    out.set("candidates", json::Value::array(std::move(candidates)));
    out.set("status", json::Value::string(p.status));
    out.set("issue", json::Value::string(p.issue));
    out.set("gateMember", p.gate_member ? json::Value::string(*p.gate_member) : json::Value());
    return out;
}

// Common head of the three documents course_editor can return: the race chooser, the list of
// incompatible edits and the full result. The revisions are read from the session at the time of
// the call, so a client can send them back as expectedRevisions.
json::Value contract_head(const CoreSession& session) {
    json::Value out = json::Value::object();
    out.set("contractName", json::Value::string(std::string(kCourseEditorResultContract)));
    out.set("contractVersion", json::Value::unsigned_integer(1));
    out.set("revisions", json::encode_value(session.revisions()));
    return out;
}

// One pairing of an intermediate visit with one mark recording. `point` and `ts` come from the
// same track sample, so `ts` is the time of the recorded position, not the fleet time that was
// used to search for it.
struct RecordedEvidence {
    std::string visit_id;
    std::string log_id;
    std::string label;
    log_metadata::Point point;
    double ts = 0;
};

json::Value evidence_value(const RecordedEvidence& e) {
    json::Value out = json::Value::object();
    out.set("visitId", json::Value::string(e.visit_id));
    out.set("logId", json::Value::string(e.log_id));
    out.set("label", json::Value::string(e.label));
    out.set("point", json::encode_value(e.point));
    out.set("ts", json::Value::floating(e.ts));
    out.set("issue",
            json::Value::string("Recorded mark position near this fleet visit; verify mark identity before using it."));
    return out;
}

// The first sample nearest in time to `t`.
const TrackSample* nearest_sample(const std::vector<TrackSample>& track, double t) {
    // A null `best` means that nothing has been looked at yet, which is also what an empty track
    // returns. The strict comparison keeps the earlier sample on a tie: for t = 150, samples at
    // 100 and 200 give the one at 100.
    const TrackSample* best = nullptr;
    double best_gap = 0;
    for (const auto& s : track) {
        const double gap = std::fabs(s.ts - t);
        if (!best || gap < best_gap) {
            best = &s;
            best_gap = gap;
        }
    }
    return best;
}

// Collects the deferred ts, lat and lon columns of the given logs and decodes them in one call.
// Handles without a log and columns that are absent or already decoded are skipped. This must run
// before course_track, because log_column_values returns nothing for a deferred column.
Status<std::string> hydrate_tracks(CoreSession& session, const std::vector<uint64_t>& handles) {
    std::vector<model::ResolvedMetricRef> refs;
    for (uint64_t handle : handles) {
        const ResidentLeanLog* log = session.log(handle);
        if (!log) continue;
        for (const char* key : {"ts", "lat", "lon"}) {
            const auto* column = log->metric_entry(model::SourceKind::core, key);
            if (column && column->is_deferred()) refs.push_back({handle, model::SourceKind::core, key});
        }
    }
    if (refs.empty()) return unit;
    auto hydrated = session.hydrate_deferred_sw2_v4_sources(refs);
    if (!hydrated) return err(hydrated.error());
    return unit;
}

// The comparison is exact, so the argument has to be the output of legs::normalize_race_type
// rather than the raw metadata text.
bool is_race_type(const std::string& normalized) {
    for (std::string_view t : {"ww/lw", "ww/lw offset", "outer/inner loop", "outer loop", "inner loop"})
        if (normalized == t) return true;
    return false;
}

// A missing race number is shown as a question mark. An event "Cup" with race number 3 and five
// boats is labelled with "Cup", "Race 3" and "5 boat(s)", separated by middle dots.
std::string race_label(const ResidentLeanLog& first, std::size_t count) {
    return first.metadata.event_name + " \u00b7 Race " +
           (first.metadata.race_number ? std::to_string(*first.metadata.race_number) : std::string("?")) + " \u00b7 " +
           std::to_string(count) + " boat(s)";
}

}  // namespace

// Keeps a row only when its value differs from the last kept one. Values 1, 1, NaN, NaN, 2 at
// times 0, 10, 20, 30, 40 give rows 0, 2 and 4 with the values 1, missing and 2. The first row
// with a finite time is kept even when its value is missing, so the series has a defined
// beginning.
legs::ChangeSeries reviewed_course_change_series(const std::vector<double>& values,
                                                 std::span<const double> timestamps) {
    legs::ChangeSeries out;
    const std::size_t n = std::min(values.size(), timestamps.size());
    for (std::size_t r = 0; r < n; ++r) {
        // A row without a usable time is passed over completely; if the value changed there, the
        // change is recorded at the next timed row that still holds it.
        if (!std::isfinite(timestamps[r])) continue;
        std::optional<float> value;
        // Values are narrowed to float before the comparison below, so two doubles that round to
        // the same float do not count as a change.
        if (std::isfinite(values[r])) value = static_cast<float>(values[r]);
        if (!out.values.empty()) {
            const auto& last = out.values.back();
            // Two missing values are equal, a missing and a present one differ, and two present
            // ones are compared by value. The test of has_value comes first so that neither
            // optional is dereferenced while empty.
            if (last.has_value() == value.has_value() && (!value || *last == *value)) continue;
        }
        out.indexes.push_back(static_cast<uint32_t>(r));
        out.timestamps.push_back(timestamps[r]);
        out.values.push_back(value);
    }
    return out;
}

// Builds the proposal from the race type and the committed legs. Family, finish and top are read
// from the first handle's log alone, while the lap count looks at the whole fleet. An empty handle
// list still gives a course, with one lap.
log_metadata::Course default_course_for_race(const CoreSession& session, const std::vector<uint64_t>& handles) {
    log_metadata::Course c = default_course();
    const ResidentLeanLog* first = handles.empty() ? nullptr : session.log(handles.front());
    const std::string race_type = first ? lower_ascii(first->metadata.race_type) : std::string();
    // The order of the tests matters for "outer/inner loop", which contains both words: it becomes
    // "outer" here, and family_confirmed is cleared further down so that it counts as a guess.
    c.family = race_type.find("outer") != std::string::npos   ? "outer"
               : race_type.find("inner") != std::string::npos ? "inner"
                                                               : "ww-lw";
    c.finish = race_type.find("loop") != std::string::npos ? "reach" : "downwind";
    // The top starts as a plain mark, and a single committed leg of kind "offset" in the first
    // boat's list is enough to change it.
    c.top = "mark";
    if (first)
        for (const auto& leg : committed_leg_list(*first)) {
            const json::Value* kind = member(leg, "kind");
            if (kind && kind->is_string() && kind->as_string() == "offset") c.top = "offset";
        }
    // Laps are the largest number of upwind legs found in any one boat, so a boat that retired
    // early does not shorten the course. Counts of 2, 3 and 3 give 3 laps; the result is held
    // between 1 and 12, which also covers a fleet without committed legs.
    std::size_t laps = 0;
    for (uint64_t handle : handles) {
        const ResidentLeanLog* log = session.log(handle);
        if (!log) continue;
        std::size_t upwind = 0;
        for (const auto& leg : committed_leg_list(*log)) {
            const json::Value* kind = member(leg, "kind");
            if (kind && kind->is_string() && kind->as_string() == "upwind") ++upwind;
        }
        laps = std::max(laps, upwind);
    }
    c.laps = static_cast<uint32_t>(std::clamp<std::size_t>(laps, 1, 12));
    // Only the combined type leaves the family open. course_editor refuses "apply" until the
    // request brings a course with the family confirmed.
    c.family_confirmed = !(first && legs::normalize_race_type(first->metadata.race_type) == "outer/inner loop");
    return c;
}

// Runs the request from validation to the finished document. Each early return leaves the caller
// with an error or a question, and the mutations are only described in the result, not carried out
// here.
Result<json::Value> course_editor(CoreSession& session, const CourseEditorRequest& request) {
    // 1-3: request, revisions, sources.
    const std::string& action = request.action;
    if (request.contract_name != kCourseEditorRequestContract || request.contract_version != 1 ||
        !std::isfinite(request.wind_deg) ||
        !(action == "review" || action == "apply" || action == "automatic" || action == "preview"))
        return err("Invalid Course request.");
    // A client works from what it last read, so any difference in revisions ends the request
    // before anything is calculated from outdated edits.
    if (!(request.expected_revisions == session.revisions()))
        return err("Race evidence changed. Reopen Course before reviewing or applying.");
    // The source list is built in session order and compared as a whole, order included. An empty
    // expectation skips the comparison, which lets a first request learn the list from the reply.
    json::Array sources;
    for (const auto& log : session.logs()) {
        json::Value s = json::Value::object();
        s.set("logId", json::Value::string(log.log_id));
        s.set("residentIdentity", json::Value::string(log.handle_text));
        s.set("revision", json::encode_value(log.revisions));
        sources.push_back(std::move(s));
    }
    if (!request.expected_sources.empty() && request.expected_sources != sources)
        return err("Race recordings changed. Reopen Course.");

    // 4-5: races.
    std::vector<legs::StartAreaEntry> entries;
    for (const auto& log : session.logs()) {
        const auto& m = log.metadata;
        // A log takes part only as a racing boat with a start time and one of the accepted race
        // types. Mark recordings drop out here and are picked up later as evidence.
        if (log_integrity::metadata_participant_role(json::encode_value(m)) != "racing_boat" || m.is_sail_gp_csv ||
            !m.race_start_time || !is_race_type(legs::normalize_race_type(m.race_type)))
            continue;
        entries.push_back({legs::fleet_key_for_log(log, log_column_values(log, "ts")), log.log_handle});
    }
    std::map<std::string, std::vector<uint64_t>> races;
    for (const auto& [handle, key] : legs::start_area_keys(session, entries)) races[key].push_back(handle);
    // Sorting the handles makes the race's first log the same from call to call. That log supplies
    // the label, the start time and the saved course, so a changing order could change the answer.
    for (auto& entry : races) std::sort(entry.second.begin(), entry.second.end());
    json::Array race_entries;
    for (const auto& [key, handles] : races) {
        const ResidentLeanLog& first = *session.log(handles.front());
        json::Value r = json::Value::object();
        r.set("key", json::Value::string(key));
        r.set("startTsMs", optional_number(first.metadata.race_start_time));
        r.set("label", json::Value::string(race_label(first, handles.size())));
        race_entries.push_back(std::move(r));
    }

    // 6-7: race choice.
    std::string race_key;
    // A key named in the request is taken as it is and checked by the lookup below. Without one, a
    // sole race is chosen automatically; with none or several, the reply holds just the races and
    // sources to choose from.
    if (request.race_key) {
        race_key = *request.race_key;
    } else if (races.size() == 1) {
        race_key = races.begin()->first;
    } else {
        json::Value chooser = contract_head(session);
        chooser.set("races", json::Value::array(std::move(race_entries)));
        chooser.set("sources", json::Value::array(std::move(sources)));
        return chooser;
    }
    auto race = races.find(race_key);
    if (race == races.end()) return err("Choose one available race.");
    const std::vector<uint64_t> handles = race->second;

    // 8-9: tracks and the saved course.
    if (auto loaded = hydrate_tracks(session, handles); !loaded) return err(loaded.error());
    // The saved course is stored in the metadata of every boat in the race, so all copies must
    // agree before one of them can stand for the race. A boat without a copy also conflicts with
    // one that has it.
    const std::optional<log_metadata::Course> saved = session.log(handles.front())->metadata.course_corrections;
    for (std::size_t i = 1; i < handles.size(); ++i)
        if (session.log(handles[i])->metadata.course_corrections != saved)
            return err("This race contains conflicting saved courses. Reconcile its recordings before editing.");

    // 10-11: the working course.
    const bool fresh = !request.course && !saved;
    // The request's course wins over the saved one, and the proposal from the race type is the
    // last resort.
    log_metadata::Course course = request.course ? *request.course : saved ? *saved : default_course_for_race(session, handles);
    if (action == "apply" && !course.family_confirmed)
        return err("Choose Outer loop or Inner loop before applying this course.");

    const ResidentLeanLog& first_log = *session.log(handles.front());
    // Refines a proposed windward-leeward course with the windwardArrangement annotation of the
    // first log. One visit seen as "gate" turns the top into a gate for the whole course.
    if (action == "review" && fresh && course.family == "ww-lw") {
        auto it = first_log.annotations.find("windwardArrangement");
        const json::Value* visits = it == first_log.annotations.end() ? nullptr : member(it->second, "visits");
        if (visits && visits->is_array()) {
            bool gate = false;
            for (const auto& v : visits->as_array()) {
                const json::Value* a = member(v, "arrangement");
                gate = gate || (a && a->is_string() && a->as_string() == "gate");
            }
            if (gate) {
                course.top = "gate";
            } else if (course.top == "offset" && !visits->as_array().empty()) {
                // With an offset top, visits seen as "single" have their offset removed
                // individually. An entry with visitOrdinal 2 adds 2 to removed_offsets and leaves
                // the other laps alone. Ordinals that are negative or not stored as integers are
                // ignored.
                for (const auto& v : visits->as_array()) {
                    const json::Value* a = member(v, "arrangement");
                    const json::Value* ordinal = member(v, "visitOrdinal");
                    if (!a || !a->is_string() || a->as_string() != "single" || !ordinal) continue;
                    if (ordinal->kind() == json::Value::Kind::unsigned_integer)
                        course.removed_offsets.insert(static_cast<uint32_t>(ordinal->as_unsigned()));
                    else if (ordinal->kind() == json::Value::Kind::signed_integer && ordinal->as_signed() >= 0)
                        course.removed_offsets.insert(static_cast<uint32_t>(ordinal->as_signed()));
                }
            }
        }
    }

    // Incompatible edits.
    if (request.previous_course) {
        const log_metadata::Course& previous = *request.previous_course;
        // Finds the visit ids whose edits in the previous course do not fit the new one.
        auto dropped = incompatible_edits(previous, course);
        if (!dropped) return err(dropped.error());
        json::Array user_edits;
        for (const auto& id : *dropped) {
            auto pos = previous.positions.find(id);
            // Only work by a user is worth a question: a position that is more than an estimate,
            // or a passage time confirmed for some boat. Estimated positions are dropped silently.
            bool edited = pos != previous.positions.end() && pos->second.status != "estimated";
            for (const auto& boat : previous.passages) edited = edited || boat.second.contains(id);
            if (edited) user_edits.push_back(json::Value::string(id));
        }
        if (!user_edits.empty() && !request.discard_incompatible) {
            json::Value out = contract_head(session);
            out.set("incompatibleEdits", json::Value::array(std::move(user_edits)));
            return out;
        }
        // Reached when no user edit is affected or the client agreed to discard them. Positions
        // and passages must go together, or the new course would keep times for visits whose marks
        // were removed.
        for (const auto& id : *dropped) {
            course.positions.erase(id);
            for (auto& boat : course.passages) boat.second.erase(id);
        }
    }
    // Propagation changes the course, so it has to come before the visits are derived and after
    // the incompatible edits have been erased.
    if (request.propagate_visit) {
        auto propagated = propagate_position(course, *request.propagate_visit);
        if (!propagated) return err(propagated.error());
    }
    auto visits_result = course_visits(course);
    if (!visits_result) return err(visits_result.error());
    const std::vector<Visit> visits = std::move(*visits_result);
    const std::size_t n = visits.size();

    // Both lists run parallel to `handles`: index b means the same boat in all three from here on.
    std::vector<std::vector<json::Value>> leg_lists;
    std::vector<std::vector<TrackSample>> tracks;
    for (uint64_t handle : handles) {
        leg_lists.push_back(committed_leg_list(*session.log(handle)));
        tracks.push_back(course_track(*session.log(handle)));
    }

    // Estimated positions.
    if (action == "review" && fresh) {
        // Visit 0 is the start and visit n - 1 the finish, so this covers the marks between them.
        // Leg i ends at visit i, which is why the same index serves for the leg number.
        for (std::size_t i = 1; i + 1 < n; ++i) {
            std::vector<log_metadata::Point> collected;
            for (std::size_t b = 0; b < handles.size(); ++b) {
                auto t = leg_end_time(leg_lists[b], i, visits[i].incoming);
                if (!t) continue;
                const TrackSample* s = nearest_sample(tracks[b], *t);
                // A boat contributes only when its track has a sample less than ten seconds from
                // the end of the leg. After a gap in the recording, the nearest sample could lie
                // far from the mark.
                if (s && std::fabs(s->ts - *t) < 10000.0) collected.push_back({s->lat, s->lon});
            }
            if (collected.empty()) continue;
            log_metadata::Point centre;
            for (const auto& p : collected) centre.lat += p.lat;
            for (const auto& p : collected) centre.lon += p.lon;
            centre.lat /= static_cast<double>(collected.size());
            centre.lon /= static_cast<double>(collected.size());
            double radius = 0;
            // The radius is the distance from the mean position to the farthest boat, held between
            // 30 and 500. Boats within 12 of the centre still give 30, and a spread of 800 is cut
            // to 500.
            for (const auto& p : collected) radius = std::max(radius, distance(centre, p));
            course.positions[visits[i].id] =
                log_metadata::Geometry{centre, std::nullopt, "estimated", std::clamp(radius, 30.0, 500.0),
                         "Fleet turn region, not a surveyed buoy."};
        }
    }

    // Automatic passages and evidence windows.
    auto known = [&](const std::string& id) {
        return std::any_of(visits.begin(), visits.end(), [&](const Visit& v) { return v.id == id; });
    };
    // A course from the request or the metadata may carry times for visits it no longer has. They
    // are removed before fresh values are written over the remaining ones.
    for (auto& boat : course.automatic_passages) std::erase_if(boat.second, [&](const auto& e) { return !known(e.first); });
    for (auto& boat : course.evidence_windows) std::erase_if(boat.second, [&](const auto& e) { return !known(e.first); });
    for (std::size_t b = 0; b < handles.size(); ++b) {
        const ResidentLeanLog& log = *session.log(handles[b]);
        // Holds this boat's boundary for each visit, empty where the leg list has no matching row.
        // The search windows below are built from these values.
        std::vector<std::optional<double>> found(n);
        found[0] = log.metadata.race_start_time;
        for (std::size_t i = 1; i < n; ++i) found[i] = leg_end_time(leg_lists[b], i, visits[i].incoming);
        auto& automatic = course.automatic_passages[log.log_id];
        for (std::size_t i = 0; i < n; ++i)
            if (found[i]) automatic[visits[i].id] = *found[i];
        // The finish takes the latest end time among the boat's legs, replacing a value found
        // through the leg number. A boat with fewer legs than the course has therefore still gets
        // a finish boundary.
        std::optional<double> last_end;
        for (const auto& leg : leg_lists[b]) {
            const json::Value* end = member(leg, "endTsMs");
            if (end && end->is_number() && (!last_end || end->to_double() > *last_end)) last_end = end->to_double();
        }
        if (last_end) automatic["finish:1"] = *last_end;
        if (n >= 3) {
            const auto& track = tracks[b];
            const double first_ts = track.empty() ? 0.0 : track.front().ts;
            const double last_ts = track.empty() ? 0.0 : track.back().ts;
            auto& windows = course.evidence_windows[log.log_id];
            // Each window reaches from the nearest known boundary before the visit to the nearest
            // one after it, with the ends of the track as fallback. With boundaries 1000, none,
            // 5000 and 9000, visit 1 is searched in 1000 to 5000 and visit 2 in 1000 to 9000.
            for (std::size_t i = 1; i + 1 < n; ++i) {
                double from = first_ts, to = last_ts;
                for (std::size_t k = i; k-- > 0;)
                    if (found[k]) {
                        from = *found[k];
                        break;
                    }
                for (std::size_t k = i + 1; k < n; ++k)
                    if (found[k]) {
                        to = *found[k];
                        break;
                    }
                windows[visits[i].id] = {from, to};
            }
        }
    }

    // Mark recordings and recorded evidence.
    std::vector<uint64_t> mark_handles;
    for (const auto& log : session.logs()) {
        // The class is compared in lower case and without spaces, so differences in spelling style
        // do not hide a mark recording. The source type "mark" is accepted as well.
        std::string cls = lower_ascii(log.metadata.sailing_class);
        std::erase(cls, ' ');
        if (cls == "racesensemark" || cls == "mark" || log.metadata.source_type == "mark")
            mark_handles.push_back(log.log_handle);
    }
    if (auto loaded = hydrate_tracks(session, mark_handles); !loaded) return err(loaded.error());
    std::vector<std::vector<TrackSample>> mark_tracks;
    for (uint64_t handle : mark_handles) mark_tracks.push_back(course_track(*session.log(handle)));
    std::vector<RecordedEvidence> evidence;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        double sum = 0;
        std::size_t count = 0;
        for (const auto& list : leg_lists)
            if (!list.empty())
                if (auto t = leg_end_time(list, i, visits[i].incoming)) {
                    sum += *t;
                    ++count;
                }
        if (count == 0) continue;
        // The mean of the boats' rounding times stands for the fleet at this visit: 100000 and
        // 160000 give 130000. Boats without the leg are left out, and a visit that no boat has
        // timed gets no evidence.
        const double fleet_ts = sum / static_cast<double>(count);
        for (std::size_t m = 0; m < mark_handles.size(); ++m) {
            const TrackSample* s = nearest_sample(mark_tracks[m], fleet_ts);
            // The negated comparison also rejects a NaN gap. A sample exactly 60 seconds away
            // still counts.
            if (!s || !(std::fabs(s->ts - fleet_ts) <= 60000.0)) continue;
            const ResidentLeanLog& mark = *session.log(mark_handles[m]);
            evidence.push_back({visits[i].id, mark.log_id, mark.metadata.log_name, {s->lat, s->lon}, s->ts});
        }
    }

    // The user's choice of a recorded position.
    if (request.recorded_position) {
        const json::Value& choice = *request.recorded_position;
        const json::Value* visit_id = member(choice, "visitId");
        if (!visit_id || !visit_id->is_string()) return err("Choose a visit");
        const json::Value* log_id = member(choice, "logId");
        if (!log_id || !log_id->is_string()) return err("Choose a recorded mark");
        const json::Value* member_value = member(choice, "member");
        const bool second = member_value && member_value->is_string() && member_value->as_string() == "b";
        // The choice must match evidence found in this call, so the coordinates come from the
        // recording and not from the client.
        auto entry = std::find_if(evidence.begin(), evidence.end(), [&](const RecordedEvidence& e) {
            return e.visit_id == visit_id->as_string() && e.log_id == log_id->as_string();
        });
        if (entry == evidence.end()) return err("This mark recording does not cover the selected visit.");
        const log_metadata::Point point = entry->point;
        // An existing geometry is kept and only the chosen member's point is replaced, which lets
        // the two marks of a gate be picked in separate requests.
        auto [it, created] = course.positions.try_emplace(visit_id->as_string(),
                                                          log_metadata::Geometry{point, std::nullopt, "recorded", 30, ""});
        if (second)
            it->second.b = point;
        else
            it->second.a = point;
        it->second.status = "recorded";
        it->second.evidence = "Recorded position from " + log_id->as_string() + " at UTC milliseconds " +
                              json::to_text(json::Value::floating(entry->ts)) + ". Mark identity explicitly selected.";
    }

    // The course is validated after its last change, so the numbering and the saved copy below
    // work from the same checked content.
    if (auto valid = validate_course(course); !valid) return err(valid.error());

    // Per-boat results and the plan.
    std::optional<Origin> origin;
    if (session.common_origin()) origin = Origin{session.common_origin()->lat, session.common_origin()->lon};
    json::Array boats;
    std::vector<model::CoreSessionMutationRequest> mutations;
    // Encoded once and reused for each boat's patch and for the reply. Identical copies are what
    // the conflict check on saved courses needs at the next request.
    const json::Value course_json = json::encode_value(course);
    for (std::size_t b = 0; b < handles.size(); ++b) {
        const ResidentLeanLog& log = *session.log(handles[b]);
        auto legs = course_leg_numbers(log, course, leg_lists[b], request.wind_deg);
        if (!legs) return err(legs.error());
        const std::vector<double> ts = log_column_values(log, "ts");
        // Leg numbers and kinds are reduced to their changes first, because the leg rows and the
        // stored series are both built from these change lists.
        const legs::ChangeSeries leg_changes = reviewed_course_change_series(legs->leg_numbers, ts);
        const legs::ChangeSeries kind_changes = reviewed_course_change_series(legs->kind_codes, ts);
        const std::vector<legs::LegSummary> records = legs::build_leg_rows(log, leg_changes, kind_changes);

        json::Value boat = json::Value::object();
        boat.set("logId", json::Value::string(log.log_id));
        boat.set("label", json::Value::string(model::display_name_or_unnamed(log.metadata.team_name)));
        boat.set("boatNumber",
                 log.metadata.boat_number ? json::Value::signed_integer(*log.metadata.boat_number) : json::Value());
        json::Array passages;
        for (const auto& p : legs->passages) passages.push_back(passage_value(p));
        boat.set("passages", json::Value::array(std::move(passages)));
        json::Array leg_values;
        for (const auto& r : records) leg_values.push_back(legs::serialize_leg_row_value(r));
        boat.set("legs", json::Value::array(std::move(leg_values)));
        boat.set("committedLegs", json::Value::array(leg_lists[b]));
        boats.push_back(std::move(boat));

        // "review" and "preview" stop here with results but no mutations, so their atomicPlan is
        // null.
        if (action != "apply" && action != "automatic") continue;
        auto update = legs::legs_mutation_request(log.log_handle, "updateMeta", "", std::nullopt, std::nullopt,
                                                  std::nullopt, std::nullopt, std::nullopt);
        json::Value patch = json::Value::object();
        // "apply" writes the course into the log's metadata, while "automatic" writes null there
        // and adds nothing else to the plan for this boat.
        patch.set("courseCorrections", action == "apply" ? course_json : json::Value());
        update.metadata_patch = std::move(patch);
        mutations.push_back(std::move(update));
        if (action != "apply") continue;

        std::vector<json::Value> events;
        if (auto it = log.annotations.find("gateDetection"); it != log.annotations.end())
            if (const json::Value* list = member(it->second, "events"); list && list->is_array())
                events = list->as_array();
        // The boat's old entries at reviewed gates are taken out before the new ones are merged.
        // In the reverse order, the removal would delete the entries just added.
        course_visit_entries(events, log.log_id, course);
        merge_gate_assignments(events, log.log_id,
                               course_gate_assignments(log, course, legs->passages, origin, request.wind_deg));
        json::Value gate_detection = json::Value::object();
        // The count must be read before the next line moves the events away.
        gate_detection.set("eventCount", json::Value::unsigned_integer(events.size()));
        gate_detection.set("events", json::Value::array(std::move(events)));
        mutations.push_back(legs::legs_mutation_request(
            log.log_handle, "setWindAnnotations", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
            std::vector<portable_state::PortableAnnotation>{{"gateDetection", std::move(gate_detection)}}));
        mutations.push_back(legs::legs_set_derived_column_request(log.log_handle, "upwindleg", legs->upwind_leg_codes));
        mutations.push_back(legs::legs_set_subset_series_request(log.log_handle, "leg", leg_changes));
        mutations.push_back(legs::legs_set_subset_series_request(log.log_handle, "leg_kind", kind_changes));
        mutations.push_back(legs::legs_wind_annotations_request(log.log_handle, records));
    }

    json::Value out = contract_head(session);
    if (mutations.empty()) {
        out.set("atomicPlan", json::Value());
    } else {
        edits::AtomicMutationBatchRequest batch;
        // A session at model revision 42 gives the id "course:42". The same revision goes along as
        // the expected one, tying the plan to the data it was calculated from.
        batch.transaction_id = "course:" + std::to_string(session.revisions().model_revision);
        batch.expected_model_revision = session.revisions().model_revision;
        batch.mutations = std::move(mutations);
        out.set("atomicPlan", json::encode_value(batch));
    }
    out.set("boats", json::Value::array(std::move(boats)));
    out.set("course", course_json);
    // Tells whether a course was saved before this request; a plan to apply or remove one does not
    // change the answer.
    out.set("hasCorrections", json::Value::boolean(saved.has_value()));
    out.set("raceKey", json::Value::string(race_key));
    out.set("races", json::Value::array(std::move(race_entries)));
    json::Array evidence_values;
    for (const auto& e : evidence) evidence_values.push_back(evidence_value(e));
    out.set("recordedEvidence", json::Value::array(std::move(evidence_values)));
    out.set("sources", json::Value::array(std::move(sources)));
    json::Array visit_values;
    for (const auto& v : visits) visit_values.push_back(visit_value(v));
    out.set("visits", json::Value::array(std::move(visit_values)));
    return out;
}

}  // namespace tillerwise::core::course

// The compiled codecs of the records of editor.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(course::CourseEditorRequest, read_text);
}  // namespace tillerwise::core::json
