/*
 * Builds the evidence record that accompanies a guided race cut and ties a later save to the plan
 * that was reviewed. build_guided_context checks the request against the session and gathers
 * sources, scope, wind, start events and boundary points. guided_updist_series uses that context
 * to turn a log's positions into progress along the wind direction. Once a plan result exists,
 * finish_guided_plan copies the context's evidence, adds status and ids for each log, and refuses
 * a save whose plan id no longer matches. The context must therefore be built first, and from the
 * same request.
 */
#include "race_cut/guided.hpp"

#include "codec/hex.hpp"
#include "codec/sha256.hpp"
#include "geo/distance.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "log_integrity/log_integrity.hpp"
#include "model/core_session.hpp"
#include "model/hydration.hpp"
#include "model/source_fingerprint.hpp"
#include "race_cut/plan.hpp"
#include "race_cut/slice.hpp"
#include "sailing_class/sailing_class.hpp"
#include "wind/swd_estimate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace tillerwise::core::race_cut {

namespace {

using json::Value;

constexpr std::string_view kSourcesChanged = "Guided sources changed. Find or review races again.";
// Time between two samples, in milliseconds, above which a position interpolated between them is
// marked as estimated.
constexpr double kGuidedGapMs = 10000.0;
// The reference boundary is drawn this many metres to each side of its centre, 50 km in all.
constexpr double kBoundaryHalfWidthM = 25000.0;

Value num(double v) { return Value::floating(v); }
Value text(std::string_view s) { return Value::string(std::string(s)); }

// fmod keeps the sign of its input, so -30 stays -30 and needs the added turn to become 330. 450
// becomes 90.
double reduce_degrees(double angle) {
    double r = std::fmod(angle, 360.0);
    if (r < 0) r += 360.0;
    return r;
}

// Missing, non-numeric and non-finite values all give none, so a null wind direction reads as no
// direction at all.
std::optional<double> number_of(const Value* v) {
    if (v == nullptr || !v->is_number()) return std::nullopt;
    double d = 0;
    if (v->kind() == Value::Kind::unsigned_integer) d = static_cast<double>(v->as_unsigned());
    else if (v->kind() == Value::Kind::signed_integer) d = static_cast<double>(v->as_signed());
    else d = v->as_float();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// Returns a copy. A missing key and a key holding null look the same to the caller.
Value member_or_null(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v != nullptr ? *v : Value();
}

std::string_view participant_role(const model::ResidentLeanLog& log) {
    return log_integrity::metadata_participant_role(json::encode_value(log.metadata));
}

// {logId, sourceFingerprint, residentIdentity, revisions, originalFileName}.
Result<Value> source_record_base(const model::ResidentLeanLog& log) {
    auto fingerprint = model::resident_source_fingerprint(log);
    if (!fingerprint) return Err{std::move(fingerprint).error()};
    Value r = Value::object();
    r.set("logId", text(log.log_id));
    r.set("sourceFingerprint", Value::string(std::move(*fingerprint)));
    r.set("residentIdentity", text(log.handle_text));
    r.set("revisions", json::encode_value(log.revisions));
    r.set("originalFileName", text(log.metadata.original_file_name));
    return r;
}

// Takes the first position whose metres per degree are finite and not near zero, since
// local_to_geo divides by them. At a pole the longitude scale vanishes, so such a position is
// passed over. Using a single origin for all logs is what makes their progress values comparable.
std::optional<GuidedReferenceOrigin> first_reference_origin(const model::ResidentLeanLog& log) {
    const auto lat = column_values_f64(log, "lat");
    const auto lon = column_values_f64(log, "lon");
    if (!lat || !lon) return std::nullopt;
    const std::size_t n = std::min(lat->size(), lon->size());
    for (std::size_t i = 0; i < n; ++i) {
        const double phi = (*lat)[i], lambda = (*lon)[i];
        if (!std::isfinite(phi) || !std::isfinite(lambda)) continue;
        const double k_lon = geo::metres_per_degree_longitude(phi);
        const double k_lat = geo::metres_per_degree_latitude(phi);
        if (!std::isfinite(k_lon) || std::fabs(k_lon) <= 1e-12 || !std::isfinite(k_lat) || std::fabs(k_lat) <= 1e-12) {
            continue;
        }
        return GuidedReferenceOrigin{phi, lambda, k_lon, k_lat};
    }
    return std::nullopt;
}

// Reverses the flat projection used in guided_updist_series. With 111000 m per degree of latitude,
// 222 m north adds 0.002 degrees. Neither scale of the origin may be zero.
Value local_to_geo(const GuidedReferenceOrigin& o, double east, double north) {
    Value p = Value::object();
    p.set("lat", num(o.lat + north / o.m_lat));
    p.set("lon", num(o.lon + east / o.m_lon));
    return p;
}

// Interpolates between the last sample before x and the first at or after it, which needs
// ascending timestamps. An x before the recording gives the first sample and an x after it the
// last, with the returned time clamped to match. Missing columns or empty data give null.
Value track_point_at(const model::ResidentLeanLog& log, double x) {
    const auto ts = column_values_f64(log, "ts");
    const auto lat = column_values_f64(log, "lat");
    const auto lon = column_values_f64(log, "lon");
    if (!ts || !lat || !lon) return Value();
    const std::size_t n = std::min({ts->size(), lat->size(), lon->size()});
    if (n == 0) return Value();
    const auto t = std::span<const double>(*ts).first(n);
    const std::size_t k =
        static_cast<std::size_t>(std::partition_point(t.begin(), t.end(), [&](double v) { return v < x; }) - t.begin());
    // Past the last sample k equals n, so hi is pulled back to the last row. At the first row lo
    // and hi coincide and w stays 0.
    const std::size_t hi = std::min(n - 1, k);
    const std::size_t lo = hi == 0 ? 0 : hi - 1;
    double w = 0;
    if (t[hi] > t[lo]) w = std::clamp((x - t[lo]) / (t[hi] - t[lo]), 0.0, 1.0);
    const double first = t[0], last = t[n - 1];
    // std::clamp requires its lower bound not to exceed the upper one. If the ends are out of
    // order or NaN, x is kept as it is.
    const double clamped = first <= last ? std::clamp(x, first, last) : x;
    Value p = Value::object();
    p.set("ts", num(clamped));
    p.set("lat", num((*lat)[lo] + w * ((*lat)[hi] - (*lat)[lo])));
    p.set("lon", num((*lon)[lo] + w * ((*lon)[hi] - (*lon)[lo])));
    // Set only for a time strictly between two samples more than 10 s apart. With samples at 0 and
    // 20000 ms, x = 5000 gives w = 0.25 and an estimated point, while x = 20000 gives w = 1 and a
    // recorded one.
    p.set("estimated", Value::boolean(w > 0 && w < 1 && t[hi] - t[lo] > kGuidedGapMs));
    return p;
}

// In "set" mode the request's direction is taken over, or null if it is absent or not finite. In
// the other mode the direction is worked out from the participants' tracks around the middle of
// the interval. A null directionDeg leaves the context without a wind direction, which turns off
// the progress series and the reference boundary.
Value guided_wind(const GuidedRaceCutRequest& g, const std::vector<const model::ResidentLeanLog*>& participants,
                  double from, double to) {
    Value w = Value::object();
    if (g.wind_mode == "set") {
        w.set("mode", text("set"));
        w.set("directionDeg", g.wind_angle_deg && std::isfinite(*g.wind_angle_deg)
                                  ? num(reduce_degrees(*g.wind_angle_deg))
                                  : Value());
        const Value* source = g.output_metadata.is_object() ? g.output_metadata.find("windSource") : nullptr;
        w.set("source", source != nullptr && source->is_string()
                            ? *source
                            : text("Current Time / Wind control (origin not recorded)"));
        w.set("evidence", text("Configured wind; not independently estimated"));
        w.set("fromTsMs", num(from));
        w.set("toTsMs", num(to));
        return w;
    }
    // At most five minutes on each side of the middle are used. For an interval from 0 to 1800000
    // ms the window is 600000 to 1200000 ms. The record reports this window rather than the full
    // interval.
    const double mid = (from + to) * 0.5;
    const double start = std::max(from, mid - 300000.0);
    const double end = std::min(to, mid + 300000.0);
    std::vector<wind::SwdTrackSample> track;
    std::vector<wind::SwdHeelSample> heel;
    for (std::size_t index = 0; index < participants.size(); ++index) {
        const model::ResidentLeanLog& log = *participants[index];
        const auto empty = std::vector<double>{};
        const auto ts = column_values_f64(log, "ts").value_or(empty);
        const auto sog = column_values_f64(log, "sog").value_or(empty);
        const auto cog = column_values_f64(log, "cog").value_or(empty);
        const auto hl = column_values_f64(log, "heel");
        // A log without one of these three columns has n = 0 and adds nothing. Heel is optional: a
        // log lacking it still adds its track samples.
        const std::size_t n = std::min({ts.size(), sog.size(), cog.size()});
        const uint8_t policy = sailing_class::swd_heel_policy(log.metadata.sailing_class);
        // The position in the participant list identifies the boat, so that track and heel samples
        // of one boat carry the same number.
        const auto boat = static_cast<int32_t>(static_cast<uint32_t>(index));
        for (std::size_t i = 0; i < n; ++i) {
            const double t = ts[i];
            if (!(start <= t && t <= end)) continue;
            track.push_back({t, sog[i], cog[i], boat});
            if (hl && i < hl->size() && std::isfinite((*hl)[i])) heel.push_back({t, (*hl)[i], boat, policy});
        }
    }
    const wind::SwdRecommendation rec = wind::recommend_swd_v2_with_heel(track, heel, g.wind_angle_deg);
    w.set("mode", text("auto"));
    w.set("directionDeg", rec.swd_deg ? num(*rec.swd_deg) : Value());
    w.set("source", text("Detached canonical local SWD"));
    w.set("evidence", text(rec.diagnostics.reason));
    w.set("orientationSource", text(rec.orientation_source));
    w.set("fromTsMs", num(start));
    w.set("toTsMs", num(end));
    w.set("recommendation", json::encode_value(rec));
    w.set("reviewRequired", Value::boolean(true));
    return w;
}

}  // namespace

// Describes the course from its settings alone and recognises nothing from the tracks. Each
// setting that is missing or not text falls back to a default, and an unknown windward or leeward
// word ends up as "WW mark" or "LW gate". The given course is kept unchanged under "setup".
Value guided_course_topology(const Value& course) {
    const Value* race_type = course.is_object() ? course.find("raceType") : nullptr;
    const std::string type = race_type != nullptr && race_type->is_string() ? race_type->as_string() : "Other";
    const bool supported = type == "WW/LW";
    auto text_member = [&](std::string_view key, std::string_view fallback) {
        const Value* v = course.is_object() ? course.find(key) : nullptr;
        return v != nullptr && v->is_string() ? v->as_string() : std::string(fallback);
    };
    const std::string windward = text_member("windward", "");
    const std::string leeward = text_member("leeward", "");
    const std::string finish_leg = text_member("finishLeg", "unknown");
    // Only an unsigned whole number from 1 to 12 counts. Anything else leaves laps empty, and with
    // it the route.
    std::optional<uint64_t> laps;
    if (const Value* l = course.is_object() ? course.find("laps") : nullptr;
        l != nullptr && l->kind() == Value::Kind::unsigned_integer && l->as_unsigned() >= 1 && l->as_unsigned() <= 12) {
        laps = l->as_unsigned();
    }
    std::vector<std::string> w_group;
    if (windward == "gate") w_group = {"WW gate"};
    else if (windward == "offset") w_group = {"WW mark", "offset mark"};
    else w_group = {"WW mark"};
    const std::string g_label = leeward == "single" ? "LW mark" : "LW gate";

    // Stays null unless the race type, laps and finish leg are all known, so an incomplete setup
    // does not yield a guessed route.
    Value route;
    if (supported && laps && (finish_leg == "upwind" || finish_leg == "downwind" || finish_leg == "reaching")) {
        json::Array r;
        auto add_w = [&] {
            for (const auto& s : w_group) r.push_back(text(s));
        };
        r.push_back(text("Start"));
        // An upwind finish ends on the beat after the last leeward rounding. Three laps with
        // single marks give Start, WW mark, LW mark, WW mark, LW mark, Finish; one lap gives just
        // Start, Finish.
        if (finish_leg == "upwind") {
            if (*laps > 1) {
                add_w();
                for (uint64_t i = 0; i + 1 < *laps; ++i) {
                    r.push_back(text(g_label));
                    if (i + 2 < *laps) add_w();
                }
            }
        } else {
            // These routes have a windward rounding on each lap. Two laps with a single windward
            // mark and a leeward gate give Start, WW mark, LW gate, WW mark, Finish; a reaching
            // finish adds one more LW gate before Finish.
            add_w();
            for (uint64_t i = 0; i + 1 < *laps; ++i) {
                r.push_back(text(g_label));
                add_w();
            }
            if (finish_leg == "reaching") r.push_back(text(g_label));
        }
        r.push_back(text("Finish"));
        route = Value::array(std::move(r));
    }
    Value t = Value::object();
    t.set("contractName", text("TillerwiseGuidedCourseTopology"));
    t.set("contractVersion", Value::unsigned_integer(1));
    t.set("raceType", text(type));
    t.set("supportedTopology", Value::boolean(supported));
    t.set("automaticRecognition", Value::boolean(false));
    t.set("laps", laps ? Value::unsigned_integer(*laps) : Value());
    t.set("orderedRoute", std::move(route));
    t.set("setup", course);
    return t;
}

Value guided_track_point_at(const model::ResidentLeanLog& log, double x) { return track_point_at(log, x); }

Value guided_wind_object(const GuidedRaceCutRequest& g,
                         const std::vector<const model::ResidentLeanLog*>& participants, double from, double to) {
    return guided_wind(g, participants, from, to);
}

// The id is the prefix followed by the hex SHA-256 of the identity's JSON text. Whatever changes
// that text changes the id, so volatile values such as the clock must be left out by the caller.
std::string guided_identity_id(std::string_view prefix, const Value& identity) {
    const std::string text_form = json::to_text(identity);
    const codec::Sha256Digest digest = codec::sha256(text_form.data(), text_form.size());
    return std::string(prefix) + codec::to_hex(digest);
}

// A request without a guided part succeeds with an empty optional, which callers must tell apart
// from an error. The evidence returned here is provisional: its perLog, skipped and canSave
// members are filled in by finish_guided_plan.
Result<std::optional<GuidedContext>> build_guided_context(model::CoreSession& session,
                                                          const RaceCutPlanRequest& request) {
    if (!request.guided) return std::optional<GuidedContext>{};
    const GuidedRaceCutRequest& g = *request.guided;
    // The request names the session revisions it was made against. If the session has moved on,
    // the request is refused before any data is loaded.
    if (g.contract_version != 1 || !(g.expected_revisions == session.revisions())) return err(std::string(kSourcesChanged));
    // The finite checks come first, and the negated comparison also refuses an empty or reversed
    // scope.
    if (!std::isfinite(g.from_ts_ms) || !std::isfinite(g.to_ts_ms) || !(g.to_ts_ms > g.from_ts_ms) ||
        (g.wind_mode != "set" && g.wind_mode != "auto")) {
        return err("Choose a valid search scope and wind mode.");
    }
    {
        // The columns read below must be present before they are looked up by key. Only the
        // participants are hydrated; from evidence logs this function takes identity, role and
        // observations, not track data.
        std::vector<model::MetricHydrationRef> refs;
        for (const uint64_t h : request.log_handles) {
            for (const char* key : {"ts", "lat", "lon", "sog", "cog", "heel"}) refs.push_back({h, key, std::nullopt});
        }
        if (auto hydrated = session.ensure_logs_hydrated(refs); !hydrated) return Err{std::move(hydrated).error()};
    }
    std::vector<const model::ResidentLeanLog*> participants;
    for (const uint64_t h : request.log_handles) {
        const model::ResidentLeanLog* log = session.log(h);
        if (log == nullptr) return err("A selected recording is no longer open");
        participants.push_back(log);
    }
    for (const auto* log : participants) {
        if (participant_role(*log) != "racing_boat") {
            return err("Mark, RC and support recordings provide evidence, not racing participants.");
        }
    }
    std::vector<const model::ResidentLeanLog*> evidence_logs;
    for (const uint64_t h : g.evidence_log_handles) {
        const model::ResidentLeanLog* log = session.log(h);
        if (log == nullptr) return err("An auxiliary evidence recording is no longer open");
        evidence_logs.push_back(log);
    }
    for (const auto* log : evidence_logs) {
        // The role must be exactly "auxiliary", so neither a racing boat nor a recording with
        // another role can be passed as evidence.
        if (participant_role(*log) != "auxiliary") {
            return err("Auxiliary evidence must use classified mark, RC or support recordings.");
        }
    }
    json::Array auxiliary_sources;
    for (const auto* log : evidence_logs) {
        auto record = source_record_base(*log);
        if (!record) return Err{std::move(record).error()};
        record->set("role", text("auxiliary"));
        auxiliary_sources.push_back(std::move(*record));
    }
    // Must precede the use of participants.front() for the reference, and the minimum and maximum
    // below, which are seeded by the first participant.
    if (participants.empty()) return err("Include at least one boat.");

    json::Array sources;
    std::vector<std::vector<double>> participant_ts;
    double first_min = 0, last_max = 0;
    for (std::size_t p = 0; p < participants.size(); ++p) {
        const model::ResidentLeanLog& log = *participants[p];
        auto ts = column_values_f64(log, "ts");
        if (!ts) return err("Recording has no timestamps");
        // Timestamps that are not finite are skipped from both ends. If the forward search finds a
        // value, the backward search does too, so the one check for an empty recording covers both
        // iterators.
        const auto first = std::find_if(ts->begin(), ts->end(), [](double t) { return std::isfinite(t); });
        const auto last = std::find_if(ts->rbegin(), ts->rend(), [](double t) { return std::isfinite(t); });
        if (first == ts->end()) return err("Recording is empty");
        auto record = source_record_base(log);
        if (!record) return Err{std::move(record).error()};
        record->set("fromTsMs", num(*first));
        record->set("toTsMs", num(*last));
        sources.push_back(std::move(*record));
        first_min = p == 0 ? *first : std::min(first_min, *first);
        last_max = p == 0 ? *last : std::max(last_max, *last);
        participant_ts.push_back(std::move(*ts));
    }
    // The scope is the requested interval cut to the span from the earliest to the latest recorded
    // time of all participants. A request for 0 to 100 with recordings at 20 to 60 and 50 to 90
    // gives 20 to 90. One boat need not cover all of it.
    const double scope_start = std::max(g.from_ts_ms, first_min);
    const double scope_end = std::min(g.to_ts_ms, last_max);
    if (!(scope_end > scope_start)) return err("The selected boats have no recording in this scope.");

    double wind_from = scope_start, wind_to = scope_end;
    // An inventory has no race boundaries yet, so its slider times are not checked and the wind
    // covers the whole scope. Otherwise both boundaries must lie inside the scope and in order.
    if (!g.inventory_only) {
        if (!(request.slider_start_ts >= scope_start) || !(request.slider_end_ts <= scope_end) ||
            !(request.slider_end_ts > request.slider_start_ts)) {
            return err("Race boundaries must stay inside the captured search scope.");
        }
        wind_from = std::max(scope_start, request.slider_start_ts);
        wind_to = std::min(scope_end, request.slider_end_ts);
    }

    GuidedContext context;
    Value wind = guided_wind(g, participants, wind_from, wind_to);
    context.wind_direction_deg = number_of(wind.find("directionDeg"));

    // Falls back to the first participant if no reference is named or its handle is not open. The
    // origin found here fixes the local frame for all logs.
    const model::ResidentLeanLog* reference = participants.front();
    if (request.reference_log_handle) {
        if (const auto* r = session.log(*request.reference_log_handle)) reference = r;
    }
    context.reference_origin = first_reference_origin(*reference);

    // For each log a half-open range of row numbers, the first row in scope and the row after the
    // last one. Timestamps 10, 20, 30, 40 with scope 20 to 30 give [1, 3]. A log with nothing in
    // scope gets two equal numbers.
    Value ranges = Value::object();
    for (std::size_t p = 0; p < participants.size(); ++p) {
        const auto& ts = participant_ts[p];
        const auto below = std::partition_point(ts.begin(), ts.end(), [&](double t) { return t < scope_start; });
        const auto through = std::partition_point(ts.begin(), ts.end(), [&](double t) { return t <= scope_end; });
        ranges.set(participants[p]->log_id,
                   Value::array({Value::unsigned_integer(static_cast<uint64_t>(below - ts.begin())),
                                 Value::unsigned_integer(static_cast<uint64_t>(through - ts.begin()))}));
    }

    auto is_known_log = [&](const std::string& id) {
        for (const auto* l : participants)
            if (l->log_id == id) return true;
        for (const auto* l : evidence_logs)
            if (l->log_id == id) return true;
        return false;
    };
    // These pointers refer to the session's own observations and are used only within this call.
    // Signals outside the scope, or from logs that are neither participants nor evidence, are left
    // out of both lists.
    std::vector<const lines::LineObservation*> start_events;
    json::Array start_event_values;
    for (const lines::LineObservation& o : session.lines_context().observations) {
        if (o.kind != "start_signal" || !(scope_start <= o.ts_ms && o.ts_ms <= scope_end) ||
            !is_known_log(o.source_log_id)) {
            continue;
        }
        start_events.push_back(&o);
        start_event_values.push_back(json::encode_value(o));
    }

    // The start point is taken at the beginning of the prestart, not at the gun: with five
    // prestart minutes it lies 300000 ms before the selected start. finish_guided_plan later picks
    // it up by log id.
    Value boundary = Value::object();
    for (const auto* log : participants) {
        Value b = Value::object();
        b.set("start", track_point_at(*log, request.slider_start_ts - request.prestart_minutes * 60000.0));
        b.set("reference", track_point_at(*log, request.slider_end_ts));
        boundary.set(log->log_id, std::move(b));
    }

    Value selected = Value::object();
    if (!g.recorded_gun.is_null() && !g.inventory_only) {
        const Value* gun_id = g.recorded_gun.is_object() ? g.recorded_gun.find("id") : nullptr;
        const lines::LineObservation* gun = nullptr;
        if (gun_id != nullptr && gun_id->is_string()) {
            for (const auto* o : start_events) {
                // The id and the time must both match exactly. Once the start is moved away from
                // the gun, the gun no longer counts as its source and the request is refused.
                if (o->id == gun_id->as_string() && o->ts_ms == request.slider_start_ts) {
                    gun = o;
                    break;
                }
            }
        }
        if (gun == nullptr) {
            return err("The chosen recorded gun is missing or changed. Choose its packet again or confirm a manual time.");
        }
        // The gun must trace back to a recorded source, whose fingerprint and file name then go
        // into the selection. Participants are searched before auxiliary recordings and the first
        // match is kept.
        const Value* record = nullptr;
        for (const Value& r : sources)
            if (record == nullptr && member_or_null(r, "logId").as_string() == gun->source_log_id) record = &r;
        for (const Value& r : auxiliary_sources)
            if (record == nullptr && member_or_null(r, "logId").as_string() == gun->source_log_id) record = &r;
        if (record == nullptr) return err("Recorded gun source is unavailable");
        selected.set("source", text("recorded start_signal"));
        selected.set("tsMs", num(gun->ts_ms));
        selected.set("provider", text(gun->provider));
        selected.set("participantName", text(gun->participant_name));
        selected.set("sourceFingerprint", member_or_null(*record, "sourceFingerprint"));
        selected.set("originalFileName", member_or_null(*record, "originalFileName"));
    } else {
        selected.set("source", text("user selected time"));
        selected.set("tsMs", num(request.slider_start_ts));
    }
    selected.set("confirmed", Value::boolean(g.start_confirmed));

    // Progress along the wind cannot be computed without a direction. With this finish method the
    // evidence is then all that can be offered.
    context.evidence_only = request.finish_method == "reference_updist" && !context.wind_direction_deg;

    Value scope = Value::object();
    scope.set("fromTsMs", num(scope_start));
    scope.set("toTsMs", num(scope_end));
    Value e = Value::object();
    e.set("contractName", text(kGuidedEvidenceName));
    e.set("contractVersion", Value::unsigned_integer(1));
    e.set("sources", Value::array(std::move(sources)));
    e.set("auxiliarySources", Value::array(std::move(auxiliary_sources)));
    e.set("selectedStart", std::move(selected));
    e.set("scopeSourceRangesByLog", std::move(ranges));
    e.set("revisions", json::encode_value(session.revisions()));
    e.set("scope", std::move(scope));
    // Placeholder values. Until finish_guided_plan replaces them, the record says that nothing can
    // be saved.
    e.set("perLog", Value::array());
    e.set("skipped", Value::array());
    e.set("canSave", Value::boolean(false));
    e.set("startEvents", Value::array(std::move(start_event_values)));
    e.set("wind", std::move(wind));
    e.set("course", guided_course_topology(g.course));
    e.set("limitations",
          Value::array({text("Known or reviewed boundaries only. Reaching starts and loop courses are metadata, not "
                             "automatically recognised."),
                        text("Acceleration, alignment, slowing and milling are hints, never official start or finish "
                             "proof. Opposite tacks are valid; harbour transit can be coherent."),
                        text("The chosen reference-progress boundary is not necessarily the physical finish.")}));
    context.evidence = std::move(e);
    context.boundary_points = std::move(boundary);
    context.scope_start_ts = scope_start;
    context.scope_end_ts = scope_end;
    return std::optional<GuidedContext>{std::move(context)};
}

// Distance from the origin along the wind direction, in metres. The angle runs clockwise from
// north, so north is weighted by the cosine and east by the sine: at 90 degrees a position 100 m
// east gives 100 and one 100 m north gives 0. Returns none without a wind direction or origin.
std::optional<std::vector<double>> guided_updist_series(const GuidedContext& context, const model::ResidentLeanLog& log) {
    if (!context.wind_direction_deg || !context.reference_origin) return std::nullopt;
    const auto lat = column_values_f64(log, "lat");
    const auto lon = column_values_f64(log, "lon");
    if (!lat || !lon) return std::nullopt;
    const GuidedReferenceOrigin& o = *context.reference_origin;
    const double theta = *context.wind_direction_deg * std::numbers::pi / 180.0;
    const double c = std::cos(theta), s = std::sin(theta);
    const std::size_t n = std::min(lat->size(), lon->size());
    // Rows without a usable position stay NaN instead of being dropped, so that row numbers still
    // agree with the log's other columns.
    std::vector<double> out(n, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < n; ++i) {
        const double phi = (*lat)[i], lambda = (*lon)[i];
        if (std::isfinite(phi) && std::isfinite(lambda)) out[i] = (phi - o.lat) * o.m_lat * c + (lambda - o.lon) * o.m_lon * s;
    }
    return out;
}

// Requires request.guided to be set. The context is left untouched, and result receives its
// evidence only at the very end, so an error leaves result as it was.
Status<std::string> finish_guided_plan(const GuidedContext& context, const model::CoreSession& session,
                                       const RaceCutPlanRequest& request, RaceCutPlanResult& result) {
    const GuidedRaceCutRequest& g = *request.guided;
    Value evidence = context.evidence;
    const Value sources = member_or_null(evidence, "sources");
    const Value wind = member_or_null(evidence, "wind");
    const Value selected_start = member_or_null(evidence, "selectedStart");
    auto line_value = [](const std::optional<log_metadata::RaceCutLine>& l) { return l ? json::encode_value(*l) : Value(); };

    json::Array entries;
    // A plan without any log is not ready, even though the loop finds nothing to object to.
    bool all_ready = !result.per_log.empty();
    for (const RaceCutLogPlan& p : result.per_log) {
        std::string status;
        // An end taken from the last available data is not a found finish. It needs review unless
        // the user has listed the log as incomplete, which then counts as settled. Any other end
        // is ready, except where the finish falls in a gap that still awaits a decision.
        if (p.end_source.starts_with("last_available")) {
            const bool incomplete =
                std::find(g.incomplete_log_ids.begin(), g.incomplete_log_ids.end(), p.log_id) != g.incomplete_log_ids.end();
            status = incomplete ? "incomplete" : "review_required";
        } else {
            status = p.finish_gap && p.finish_gap->requires_decision ? "gap_review" : "ready";
        }
        if (status != "ready" && status != "incomplete") all_ready = false;
        const Value gap = p.finish_gap ? json::encode_value(*p.finish_gap) : Value();
        Value entry = Value::object();
        entry.set("logId", text(p.log_id));
        entry.set("startTs", num(p.start_ts));
        entry.set("endTs", num(p.end_ts));
        entry.set("endSource", text(p.end_source));
        entry.set("finishGap", gap);
        entry.set("status", text(status));
        const Value* points = context.boundary_points.find(p.log_id);
        entry.set("startPoint", points != nullptr ? member_or_null(*points, "start") : Value());
        const model::ResidentLeanLog* log = session.log(p.log_handle);
        // The end is interpolated here rather than in the context, because the end time of each
        // log is known only after planning. A log that is no longer open gives null.
        entry.set("endPoint", log != nullptr ? track_point_at(*log, p.end_ts) : Value());

        Value fingerprint;
        for (const Value& r : sources.as_array()) {
            if (member_or_null(r, "logId").as_string() == p.log_id) {
                fingerprint = member_or_null(r, "sourceFingerprint");
                break;
            }
        }
        // Covers what shapes this one log's output: source fingerprint, boundaries, lines, wind,
        // course and metadata. Entries of other logs are not part of it, and the source is named
        // by its fingerprint instead of its handle.
        Value identity = Value::object();
        identity.set("sourceFingerprint", std::move(fingerprint));
        identity.set("startTs", num(p.start_ts));
        identity.set("endTs", num(p.end_ts));
        identity.set("endSource", text(p.end_source));
        identity.set("finishGap", gap);
        identity.set("startTsSelected", num(result.start_ts_selected));
        identity.set("startLine", line_value(result.resolved_start_line));
        identity.set("finishLine", line_value(result.resolved_finish_line));
        identity.set("wind", member_or_null(wind, "directionDeg"));
        identity.set("course", g.course);
        identity.set("metadata", g.output_metadata);
        identity.set("selectedStart", selected_start);
        identity.set("incomplete", Value::boolean(status == "incomplete"));
        entry.set("outputId", text(guided_identity_id("guided-output-v1-", identity)));
        entries.push_back(std::move(entry));
    }

    const bool start_ok = g.start_confirmed;
    // The wind needs confirmation only where the finish is derived from it.
    const bool wind_ok = request.finish_method != "reference_updist" || g.wind_confirmed;
    const bool can_save = start_ok && wind_ok && result.skipped.empty() && all_ready;

    // The plan id must come out the same at review and at save. The current time differs between
    // the two, and the reviewed id is itself the result of this hash, so both are cleared in a
    // copy.
    RaceCutPlanRequest options = request;
    options.now_ms.reset();
    options.guided->reviewed_plan_id.reset();
    Value plan_identity = Value::object();
    plan_identity.set("options", options.serialize());
    plan_identity.set("sources", sources);
    plan_identity.set("auxiliarySources", member_or_null(evidence, "auxiliarySources"));
    plan_identity.set("revisions", member_or_null(evidence, "revisions"));
    plan_identity.set("wind", wind);
    // Passed as a copy, since the entries are moved into the evidence further down.
    plan_identity.set("perLog", Value::array(entries));
    // The saving time follows the caller's clock; a save made later must still match its review.
    lines::RaceLines race_lines = result.race_lines;
    race_lines.saved_at_ms = 0;
    plan_identity.set("raceLines", json::encode_value(race_lines));
    const std::string plan_id = guided_identity_id("guided-v1-", plan_identity);

    // A request carrying a reviewed id is refused if the plan differs or is not ready to save.
    // Without one the call still succeeds and reports the open points through the status values
    // and canSave.
    if (g.reviewed_plan_id && (*g.reviewed_plan_id != plan_id || !can_save)) {
        return err("The reviewed race changed or has unresolved boundaries. Review it again before saving.");
    }

    // Draws the target progress as a line at right angles to the wind direction. Its centre lies d
    // metres from the origin along the wind, and the ends lie 25 km to each side. For direction 0
    // and d = 1000 the port end is 25000 m west and 1000 m north, the starboard end 25000 m east
    // and 1000 m north, and the bearing is 90.
    if (context.wind_direction_deg && context.reference_origin && result.target_updist_abs) {
        const double theta = *context.wind_direction_deg * std::numbers::pi / 180.0;
        const double d = *result.target_updist_abs;
        const double c = std::cos(theta), s = std::sin(theta);
        const GuidedReferenceOrigin& o = *context.reference_origin;
        Value b = Value::object();
        b.set("bearingDeg", num(reduce_degrees(*context.wind_direction_deg + 90.0)));
        b.set("meaning", text("Reviewed reference progress; not necessarily a physical finish"));
        b.set("port", local_to_geo(o, d * s - kBoundaryHalfWidthM * c, d * c + kBoundaryHalfWidthM * s));
        b.set("stbd", local_to_geo(o, d * s + kBoundaryHalfWidthM * c, d * c - kBoundaryHalfWidthM * s));
        evidence.set("referenceBoundary", std::move(b));
    }
    json::Array skipped;
    for (const RaceCutSkippedLog& s : result.skipped) skipped.push_back(json::encode_value(s));
    evidence.set("skipped", Value::array(std::move(skipped)));
    // The caller sends this id back as reviewed_plan_id to show which plan was reviewed.
    evidence.set("planId", text(plan_id));
    evidence.set("perLog", Value::array(std::move(entries)));
    evidence.set("canSave", Value::boolean(can_save));
    evidence.set("startStatus", text(g.start_confirmed ? "confirmed" : "estimated \xE2\x80\x94 confirm the gun time"));
    result.guided = std::move(evidence);
    return unit;
}

}  // namespace tillerwise::core::race_cut
