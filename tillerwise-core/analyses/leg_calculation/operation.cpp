// The leg calculation up to the per-log leg sources and the fleet stages: validation, target
// logs, hydration, the shared-day stage, the kernels, the windward arrangement, reaching
// starts, offset legs and loop reaches.

#include "analyses/leg_calculation/calculation_work.hpp"
#include "analyses/leg_calculation/day_stage.hpp"
#include "legs/course_labels.hpp"
#include "legs/fleet_keys.hpp"
#include "legs/kernel.hpp"
#include "legs/leg_rows.hpp"
#include "legs/loop_reaches.hpp"
#include "legs/numbers.hpp"
#include "legs/offset_legs.hpp"
#include "legs/offset_marks.hpp"
#include "legs/reaching_start.hpp"
#include "legs/windward_arrangement.hpp"
#include "model/core_session.hpp"
#include "model/hydration.hpp"
#include "text/ascii.hpp"
#include "text/number_text.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::analyses {

using namespace diagnostics;
using namespace model;

namespace {

namespace ct = calculation_timing;

// Shortest decimal text of a bound ("-180", "15000").
std::string leg_bound_text(double v) {
    // Whole numbers take the integer route, so 15000.0 reads "15000" with no fraction or exponent.
    // Below 1e15 a double still holds each whole number exactly. A value such as 0.5 falls through
    // to the general formatter.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return legs::integer_text(v);
    // The formatter returns the length it wrote. Both constructor arguments are evaluated before
    // the string copies anything, so the buffer is filled by then.
    char buffer[text::kMaxDoubleTextLength];
    return std::string(buffer, text::format_double(v, buffer));
}

// The finite test is what rejects positive infinity, which would pass the comparison alone.
bool leg_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

// Both ends belong to the range, so 180 passes for -180 to 180. NaN and the infinities fail.
bool leg_within(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

// Appends to the list and returns nothing, so the caller goes on and gathers further failures. A
// window of 10 against 15000 and 3600000 gives "Mark search window must be between 15000 and
// 3600000".
void leg_range_check(SessionDiagnostics& out, double v, double lo, double hi, std::string_view code,
                     std::string_view label) {
    if (leg_within(v, lo, hi)) return;
    out.push_back(SessionDiagnostic::error_owned(
        code, std::string(label) + " must be between " + leg_bound_text(lo) + " and " + leg_bound_text(hi)));
}

// Tests membership only. The text is turned into a working mode later by resolve_offset_leg_mode,
// which receives the request's own spelling and not this trimmed copy.
bool leg_known_offset_mode(std::string_view text) {
    const std::string t = text::trimmed_lower_ascii(text);
    for (const char* m : {"auto", "offset", "single", "gate", "on", "off", "force", "none"}) {
        if (t == m) return true;
    }
    return false;
}

// Sorting comes first because unique drops only neighbouring duplicates. The ascending order also
// fixes the order in which logs are processed and missing handles are reported.
std::vector<uint64_t> leg_distinct_handles(const std::vector<uint64_t>& handles) {
    std::vector<uint64_t> out = handles;
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Asks for each key of each log in a single call: two logs and five keys make ten references. The
// code passed in tells the caller's hydration step apart from the other one when it fails.
Status<SessionDiagnostics> leg_hydrate(CoreSession& session, const std::vector<uint64_t>& handles,
                                       std::initializer_list<const char*> keys, std::string_view code) {
    std::vector<MetricHydrationRef> refs;
    for (uint64_t h : handles) {
        for (const char* key : keys) refs.push_back({h, key, std::nullopt});
    }
    // With no logs there is nothing to load, and this counts as success. It happens in the second
    // hydration when the shared-day result covers every target.
    if (refs.empty()) return Unit{};
    if (auto hydrated = session.ensure_logs_hydrated(refs); !hydrated) {
        std::string message = std::move(hydrated).error();
        return Err{SessionDiagnostics{SessionDiagnostic::error_owned(code, std::move(message))}};
    }
    return Unit{};
}

SessionDiagnostics leg_one(std::string_view code, std::string message) {
    return SessionDiagnostics{SessionDiagnostic::error_owned(code, std::move(message))};
}

// The race type as the stages compare it: normalised, "none" as empty.
std::string leg_race_type(const ResidentLeanLog& log) {
    std::string t = legs::normalize_race_type(log.metadata.race_type);
    // An empty type later gives the log the source mode "calculated_non_race" and keeps it out of
    // the offset mark search.
    if (t == "none") t.clear();
    return t;
}

// Used to drop repeats of an override. Two absent target times count as equal, an absent and a
// present one do not.
bool leg_same_override(const legs::offset_marks::Override& a, const legs::offset_marks::Override& b) {
    // NaN is never equal to itself, so without the second test an override with a NaN coordinate
    // would be kept again for each record it matches.
    const auto same = [](double p, double q) { return p == q || (std::isnan(p) && std::isnan(q)); };
    return a.race_key == b.race_key && a.mark_type == b.mark_type && same(a.x, b.x) && same(a.y, b.y) &&
           a.target_ts.has_value() == b.target_ts.has_value() && (!a.target_ts || same(*a.target_ts, *b.target_ts));
}

// Offset mark detection tracks: records on a windward-leeward course with a pending-offset visit,
// each with its own copy of the record's ts, x and y (the detection rotates x and y in place).
std::vector<legs::offset_marks::OffsetTrackInput> leg_offset_search_tracks(
    std::vector<legs::LegSourceRecord>& records, const std::vector<legs::WindwardArrangementDecision>& decisions,
    std::string_view mode) {
    std::vector<legs::offset_marks::OffsetTrackInput> tracks;
    for (legs::LegSourceRecord& r : records) {
        // Records cut from SailGP source legs, records without a race type and outer or inner loop
        // courses are never searched, whatever the mode.
        if (r.sail_gp || r.race_type.empty() || r.race_type == "none" || legs::is_outer_inner_loop_course(r.race_type)) {
            continue;
        }
        // Mode "on" lifts the windward-leeward restriction, but the record still needs a
        // pending-offset decision below.
        if (mode != "on" && !legs::is_windward_leeward_course(r.race_type)) continue;
        bool pending = false;
        std::vector<uint64_t> pivots;
        // Several decisions can name the same log, one for each visit, so their pivots are
        // gathered into a single track.
        for (const legs::WindwardArrangementDecision& d : decisions) {
            if (d.arrangement != "pending-offset") continue;
            if (std::find(d.log_ids.begin(), d.log_ids.end(), r.log_id) == d.log_ids.end()) continue;
            pending = true;
            // A decision may list the log without a pivot for it. The log still counts as pending,
            // and its track can go out with no pivots at all.
            if (auto it = d.pivots.find(r.log_id); it != d.pivots.end()) pivots.push_back(it->second);
        }
        if (!pending) continue;
        legs::offset_marks::OffsetTrackInput t;
        t.log_id = r.log_id;
        // The track carries the fleet key under the name of race key. Overrides are renamed to
        // match, and the episodes found are renamed back after the search.
        t.race_key = r.fleet_key;
        t.ts = r.ts.to_vector();
        t.x = r.x.to_vector();
        t.y = r.y.to_vector();
        t.pivots = std::move(pivots);
        tracks.push_back(std::move(t));
    }
    return tracks;
}

// The tracks' rows go to `spare`, the tracks are dropped.
void leg_drop_tracks(std::vector<legs::offset_marks::OffsetTrackInput>& tracks,
                     std::vector<std::vector<double>>& spare) {
    // Moves the buffers and copies no rows, so the tracks cannot be used afterwards; the detection
    // has to be finished by then.
    for (legs::offset_marks::OffsetTrackInput& t : tracks) {
        for (std::vector<double>* rows : {&t.ts, &t.x, &t.y}) spare.push_back(std::move(*rows));
    }
    tracks.clear();
}

// On every way out of the calculation its row buffers go to the session's pool for the next
// call; what the pool still holds then (kept from before and not taken, or left by a kernel) is
// freed first, so the pool never holds more than one calculation's rows.
class LegRowBufferReturn {
public:
    // Keeps references only, so both the pool and the work have to outlive this object.
    LegRowBufferReturn(RowBufferPool& pool, LegCalculationWork& work) : pool_(pool), work_(work) {}
    LegRowBufferReturn(const LegRowBufferReturn&) = delete;
    LegRowBufferReturn& operator=(const LegRowBufferReturn&) = delete;
    ~LegRowBufferReturn() {
        pool_.clear();
        for (legs::LegSourceRecord& r : work_.records) {
            for (std::vector<double>* rows : {&r.leg, &r.leg_kind, &r.upwindleg}) pool_.give(std::move(*rows));
            for (DenseColumn* rows : {&r.ts, &r.x, &r.y}) pool_.give(rows->release());
        }
        for (std::vector<double>& rows : work_.spare_rows) pool_.give(std::move(rows));
    }

private:
    RowBufferPool& pool_;
    LegCalculationWork& work_;
};

// Turns the request's overrides into ones keyed by fleet. An override naming a race that three
// boats of one fleet sailed is kept once; if the race's records fall into two fleets, it is kept
// once for each.
std::vector<legs::offset_marks::Override> leg_matched_overrides(const std::vector<legs::LegSourceRecord>& records,
                                                                  const LegCalculationRequest& request) {
    std::vector<legs::offset_marks::Override> kept;
    for (const auto& o : request.offset_mark_overrides) {
        for (const legs::LegSourceRecord& r : records) {
            if (o.race_key != r.race_key && o.race_key != r.fleet_key) continue;
            // The request is const and the same override may match further records under another
            // fleet key, so each match changes its own copy.
            legs::offset_marks::Override copy = o;
            copy.race_key = r.fleet_key;
            // Compared after the key was replaced: boats of one fleet yield equal copies, which
            // would not show up as repeats under their differing original keys.
            const bool seen = std::any_of(kept.begin(), kept.end(),
                                          [&](const auto& k) { return leg_same_override(k, copy); });
            if (!seen) kept.push_back(std::move(copy));
        }
    }
    return kept;
}

}  // namespace

std::string leg_calculation_default_offset_leg_mode() { return std::string(legs::default_offset_leg_mode()); }

// Reads the session only to look up handles. No check stops the others, so a request with a blank
// reason and a NaN wind returns both diagnostics. An empty list means the request is valid.
SessionDiagnostics validate_leg_calculation_request(const CoreSession& session, const LegCalculationRequest& r) {
    SessionDiagnostics out;
    check_request_contract(out, "leg_calculation_contract_name", "leg_calculation_contract_version", kLegCalculationRequestContract, "leg calculation",
                           r.contract_name, r.contract_version);
    // A reason made only of blanks counts as empty, because the trimmed text is what the
    // calculation carries on.
    if (text::trim_unicode_whitespace(r.reason).empty()) {
        out.push_back(SessionDiagnostic::error("leg_calculation_reason", "Leg calculation reason must be non-empty"));
    }
    if (!leg_non_negative(r.min_leg_dist_m)) {
        out.push_back(SessionDiagnostic::error("leg_calculation_min_distance",
                                               "Minimum leg distance must be finite and non-negative"));
    }
    if (!leg_non_negative(r.min_leg_change_ms)) {
        out.push_back(SessionDiagnostic::error("leg_calculation_min_time",
                                               "Minimum leg change time must be finite and non-negative"));
    }
    if (!std::isfinite(r.wind_deg)) {
        out.push_back(SessionDiagnostic::error("leg_calculation_wind", "Leg calculation windDeg must be finite"));
    }
    if (!leg_known_offset_mode(r.offset_leg_mode)) {
        out.push_back(SessionDiagnostic::error("leg_calculation_offset_mode",
                                               "Windward arrangement must be auto, offset, single, or gate"));
    }
    if (!leg_non_negative(r.min_offset_length_bl)) {
        out.push_back(SessionDiagnostic::error("leg_calculation_min_offset_length_bl",
                                               "Minimum offset length must be finite and non-negative"));
    }
    if (!leg_non_negative(r.min_loop_reach_length_m)) {
        out.push_back(SessionDiagnostic::error("leg_calculation_min_loop_reach_length_m",
                                               "Minimum loop reach length must be finite and non-negative"));
    }
    leg_range_check(out, r.ww_mark_search_angle_deg, -180.0, 180.0, "leg_calculation_ww_search_angle",
                    "Windward mark search angle");
    leg_range_check(out, r.offset_mark_search_angle_deg, -180.0, 180.0, "leg_calculation_offset_search_angle",
                    "Offset mark search angle");
    leg_range_check(out, r.mark_search_window_ms, 15000.0, 3600000.0, "leg_calculation_mark_search_window",
                    "Mark search window");
    leg_range_check(out, r.min_offset_distance_m, 0.0, 10000.0, "leg_calculation_min_offset_distance",
                    "Minimum offset distance");
    // Works on the distinct handles, so an unknown handle given twice is reported once. An empty
    // list adds nothing here, since it stands for all logs.
    for (uint64_t handle : leg_distinct_handles(r.log_handles)) {
        if (session.log(handle) == nullptr) {
            out.push_back(SessionDiagnostic::error_owned("leg_calculation_log_not_found",
                                                         "Resident log handle " + std::to_string(handle) +
                                                             " was not found"));
        }
    }
    return out;
}

// Runs the steps in a fixed order, each relying on the one before: tracks are loaded before the
// day stage, the day stage decides which logs reach the kernels, and the fleet stages need the
// records of all those logs together. Up to the final call results gather in the work object, so
// an early return leaves the session's shared-day state as it was.
Result<LegCalculationResult, SessionDiagnostics> calculate_legs(CoreSession& session,
                                                                const LegCalculationRequest& request) {
    ct::report_operation_progress("calculating-legs");
    LegCalculationWork work;
    // Declared after the work so that it is destroyed before it, while the rows still exist. Being
    // in place this early, it also covers each error return below.
    const LegRowBufferReturn buffer_return(session.row_buffers(), work);
    // Only a pointer is kept; it stays valid because the caller's request outlives this call and
    // the work does not leave it.
    work.request = &request;
    // Taken before any hydration or commit, so it marks the state the calculation started from.
    work.revisions_before = session.revisions();

    // 2. Validation: every check.
    if (SessionDiagnostics invalid = validate_leg_calculation_request(session, request); !invalid.empty()) {
        return Err{std::move(invalid)};
    }
    work.reason = std::string(text::trim_unicode_whitespace(request.reason));

    // 3. Target logs.
    std::vector<uint64_t> targets;
    // Named handles run in ascending order, while an empty list takes the logs in the order the
    // session holds them.
    if (!request.log_handles.empty()) {
        targets = leg_distinct_handles(request.log_handles);
    } else {
        for (const ResidentLeanLog& log : session.logs()) targets.push_back(log.log_handle);
    }

    // 4. First hydration.
    if (auto h = leg_hydrate(session, targets, {"ts", "x", "y", "lat", "lon"}, "day_leg_hydration_failed"); !h) {
        return Err{std::move(h).error()};
    }

    // 5. Shared-day stage.
    std::vector<uint64_t> per_log = targets;
    // With shared-day legs on, only the logs that the day result leaves over go on. If targets are
    // 1, 2 and 3 and the day covers 1 and 2, the kernels see log 3 alone.
    if (request.shared_day_legs) {
        auto day = run_shared_day_stage(session, targets, request);
        if (!day) return Err{std::move(day).error()};
        work.shared_day = std::move(*day);
        work.shared_day_ran = true;
        // 6. Per-log targets.
        per_log = work.shared_day.per_log_handles;
    } else {
        // Turning the option off still produces a state to install: one without day legs that
        // keeps the cache, so switching it on again need not start from nothing.
        work.shared_day.state = shared_day_state_without_day_legs(session.shared_day_legs());
    }
    // Narrower than the first hydration in logs but wider in columns. The time column is not
    // requested again, as the first call asked for it for all targets.
    if (auto h = leg_hydrate(session, per_log,
                             {"updistabs", "updistabschanges", "upwindleg", "sailgp_leg", "trk_leg_num_unk", "x", "y",
                              "lat", "lon"},
                             "sw2_v4_hydration_failed");
        !h) {
        return Err{std::move(h).error()};
    }
    work.stages.push_back(ct::operation_timing_stage("leg_source_shared_day_prepare", {}, std::nullopt, "exclusive", 0,
                                                     work.operation_watch.elapsed_ms()));

    // 7. Leg sources and kernels.
    const ct::OperationStopwatch kernels_watch;
    // Each log borrows its row buffers here and hands back what its record does not keep, so one
    // set of buffers can serve log after log.
    RowBufferPool& pool = session.row_buffers();
    for (uint64_t handle : per_log) {
        // Dereferenced without a null test because the targets were either found by validation or
        // taken from the session's own list.
        const ResidentLeanLog& log = *session.log(handle);
        legs::LegKernelInput in;
        // This array and the key array below are paired by index, so an entry added or moved in
        // one needs the same change in the other, and the loop bound has to follow.
        std::vector<double>* required[] = {&in.ts, &in.updistabs, &in.updistabs_changes, &in.upwindleg};
        const char* required_keys[] = {"ts", "updistabs", "updistabschanges", "upwindleg"};
        for (std::size_t k = 0; k < 4; ++k) {
            auto values = legs::required_leg_source_column(log, required_keys[k], pool);
            // A missing required column ends the whole calculation and does not merely skip the
            // log. Records finished so far still return their buffers on the way out.
            if (!values) return Err{SessionDiagnostics{std::move(values).error()}};
            *required[k] = std::move(*values);
        }
        // The source legs are read only where the kernel takes them.
        const bool sail_gp_log = log.metadata.is_sail_gp_csv;
        std::optional<std::vector<double>> source_legs;
        if (sail_gp_log && request.use_sail_gp_source_legs) {
            // The second column is tried only when the first is absent. A first column that exists
            // but holds no finite value is not replaced and leads to the error below.
            source_legs = legs::metric_column_values(log, "sailgp_leg", pool);
            if (!source_legs) source_legs = legs::metric_column_values(log, "trk_leg_num_unk", pool);
        }
        bool sail_gp = false;
        if (sail_gp_log && request.use_sail_gp_source_legs) {
            // One finite value is enough; gaps in the source legs are accepted.
            const bool any = source_legs && std::any_of(source_legs->begin(), source_legs->end(),
                                                        [](double v) { return std::isfinite(v); });
            if (!any) {
                return Err{leg_one("leg_sail_gp_source_missing",
                                   "Log " + log.log_id + " has no canonical SailGP source leg metric")};
            }
            sail_gp = true;
        }
        const std::string race_type = leg_race_type(log);
        in.race_start_ms = log.metadata.race_start_time;
        // Moved only now because the check above still had to read the values. The optional
        // remains set afterwards, but its rows are gone.
        if (source_legs) in.sail_gp_legs = std::move(*source_legs);
        in.race_type = race_type;
        in.min_leg_dist_m = request.min_leg_dist_m;
        in.min_leg_change_ms = request.min_leg_change_ms;
        // This says what kind of log it is, not whether its source legs are used: the kernel
        // receives the request's switch separately. The local flag sail_gp is true only when both
        // hold.
        in.sail_gp_source = sail_gp_log;
        in.use_sail_gp_source_legs = request.use_sail_gp_source_legs;
        const ct::OperationStopwatch kernel_watch;
        // The kernel writes into the input's row buffers; its ts stays for the record.
        legs::LegKernelOutput out = legs::calculate_legs(std::move(in));
        work.stages.push_back(ct::operation_timing_stage("leg_kernel", {"leg", "leg_kind"}, log.log_id, "shared",
                                                         log.length, kernel_watch.elapsed_ms()));
        // The input buffers the output did not take serve the next log.
        for (std::vector<double>* rows : {&in.updistabs, &in.updistabs_changes, &in.upwindleg, &in.sail_gp_legs}) {
            pool.give(std::move(*rows));
        }

        legs::LegSourceRecord r;
        r.race_start = log.metadata.race_start_time;
        r.log_id = log.log_id;
        // The rows the session holds are read where they lie; the kernel's copy is kept otherwise.
        r.ts = legs::stored_leg_source_rows(log, "ts", true, r.stored_owners);
        // Empty means the session has no stored rows that can be read in place, so the record
        // takes over the copy made for the kernel. Otherwise that copy is surplus and goes back to
        // the pool.
        if (r.ts.empty()) {
            r.ts = std::move(in.ts);
        } else {
            pool.give(std::move(in.ts));
        }
        r.leg = std::move(out.leg);
        r.leg_kind = std::move(out.leg_kind);
        r.upwindleg = std::move(out.upwindleg);
        // A SailGP log whose source legs are switched off counts as calculated: with a race type
        // it becomes "calculated_race", without one "calculated_non_race".
        r.source_mode = sail_gp ? "sailgp_source" : (!race_type.empty() ? "calculated_race" : "calculated_non_race");
        // Needs the record's time rows, so it has to stay below the block that fills them.
        r.fleet_key = legs::fleet_key_for_log(log, r.ts);
        r.race_key = legs::race_key_for_number(log.metadata.race_number);
        r.sailing_class = log.metadata.sailing_class;
        r.race_type = race_type;
        r.x = legs::stored_leg_source_rows(log, "x", false, r.stored_owners);
        // Unlike the four kernel columns, x and y may be missing: the record then has empty rows
        // and the calculation goes on.
        if (r.x.empty()) r.x = legs::metric_column_values(log, "x", pool).value_or(std::vector<double>{});
        r.y = legs::stored_leg_source_rows(log, "y", false, r.stored_owners);
        if (r.y.empty()) r.y = legs::metric_column_values(log, "y", pool).value_or(std::vector<double>{});
        r.log_handle = handle;
        r.sail_gp = sail_gp;
        work.records.push_back(std::move(r));
    }
    work.stages.push_back(ct::operation_timing_stage("leg_source_and_kernels", {}, std::nullopt, "inclusive", 0,
                                                     kernels_watch.elapsed_ms()));

    // 8. Fleet windward arrangement.
    const ct::OperationStopwatch fleet_watch;
    legs::split_start_areas(session, work.records);
    legs::estimate_reaching_start_marks(work.records, request.manual_reach_start_m1_overrides, request.wind_deg);
    // Done for all records before the arrangement decision below receives them, and after the
    // start steps above have had the records.
    for (legs::LegSourceRecord& r : work.records) r.leg_kind_labels = legs::leg_kind_labels(r);
    // The later steps compare this resolved mode, whereas the arrangement request just below is
    // given the request's own text.
    work.mode = legs::resolve_offset_leg_mode(request.offset_leg_mode);
    legs::WindwardArrangementRequest arrangement;
    arrangement.offset_leg_mode = request.offset_leg_mode;
    arrangement.mark_search_window_ms = request.mark_search_window_ms;
    arrangement.wind_deg = request.wind_deg;
    arrangement.gate_detection = request.gate_detection;
    // The decisions are refined in place by the next call, and the track selection after it looks
    // for those marked "pending-offset", so the three have to stay in this order.
    work.windward = legs::decide_windward_arrangements(work.records, arrangement, &session);
    legs::refine_windward_gate_crossings(work.records, work.windward, arrangement, &session);
    std::vector<legs::offset_marks::OffsetTrackInput> tracks =
        leg_offset_search_tracks(work.records, work.windward, work.mode);
    // Built from the records rather than the tracks, so an override is kept even when its fleet
    // has no track to search.
    const std::vector<legs::offset_marks::Override> overrides = leg_matched_overrides(work.records, request);
    work.stages.push_back(ct::operation_timing_stage("fleet_windward_arrangement_prepare", {}, std::nullopt,
                                                     "exclusive", 0, fleet_watch.elapsed_ms()));

    // 9. Offset legs and loop reaches.
    const ct::OperationStopwatch offset_watch;
    std::vector<legs::offset_marks::Episode> episodes;
    // In modes "gate" and "off" the search is skipped and the episodes stay empty. The offset
    // decision below still runs, so each mode leaves through the same path.
    if (work.mode != "gate" && work.mode != "off") {
        episodes = legs::offset_marks::detect_in_place(tracks, false, overrides, request.wind_deg,
                                                         request.mark_search_window_ms, 0.0);
        // The search worked with fleet keys; this puts back the race key of the first record of
        // that fleet.
        for (legs::offset_marks::Episode& e : episodes) {
            for (const legs::LegSourceRecord& r : work.records) {
                if (e.race_key == r.fleet_key) {
                    e.race_key = r.race_key;
                    // Stopping at the first match matters: the key has just been replaced, and
                    // comparing the new one with the remaining fleet keys could rename it a second
                    // time.
                    break;
                }
            }
        }
    }
    // Called even when the search was skipped, so the copied rows reach the pool in either case.
    leg_drop_tracks(tracks, work.spare_rows);
    work.offset_decisions = legs::decide_offset_legs(work.records, episodes, work.mode, request.min_offset_length_bl);
    // Settles the visits left as "pending-offset", which is possible only once the offset
    // decisions exist.
    legs::resolve_pending_offset_visits(work.windward, work.offset_decisions, work.mode);
    legs::detect_loop_reaches(work.records, request.wind_deg, request.min_loop_reach_length_m);
    work.stages.push_back(ct::operation_timing_stage("offset_and_loop_reaches", {"leg", "leg_kind"}, std::nullopt,
                                                     "shared", 0, offset_watch.elapsed_ms()));

    // 10 to 16.
    return finish_leg_calculation(session, work);
}

}  // namespace tillerwise::core::analyses
