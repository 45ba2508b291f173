// The video window payload: request checks, the media on the session clock, the timeline events,
// the race start, the analysis range and the version-2 media workspace.

#include "windows/video/video_window.hpp"

#include "imports/csv_engines/engine_text.hpp"
#include "model/hydration.hpp"
#include "model/resident_log.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "windows/start_window/start_window.hpp"
#include "windows/video/media_workspace.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace {

namespace mw = media_workspace;

// Wrapped under a short name because nearly every time, distance and angle here is tested with it
// before use; NaN and both infinities fail.
bool finite(double v) { return std::isfinite(v); }

// The IEEE total order of doubles as an unsigned key (-NaN < -inf < ... < -0 < +0 < ... < +NaN).
uint64_t total_order_key(double v) {
    // The raw bits are copied out with memcpy because reading a double through an integer pointer
    // is undefined. Negative values are complemented, which reverses their order, and the others
    // get the top bit, which lifts them above the negatives. So -2.0 (0xC000...) becomes
    // 0x3FFF..., -1.0 (0xBFF0...) becomes 0x400F... and +1.0 (0x3FF0...) becomes 0xBFF0.... Unlike
    // a plain < on doubles, this gives the sorts below a consistent order even with a NaN among
    // the times.
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

// Appends one diagnostic for each broken rule and carries on, so the caller can report them
// together; an empty `d` afterwards means that the request passed. One association can add several
// entries.
void check_video_request(const VideoWindowRequest& request, SessionDiagnostics& d) {
    if (request.contract_name != kVideoWindowRequestContractName ||
        (request.contract_version != 1 && request.contract_version != 2)) {
        d.push_back(SessionDiagnostic::error("video_contract", "Unsupported Video window contract"));
    }
    if (auto scope = request.fleet_role_scope.validate(); !scope) {
        d.push_back(SessionDiagnostic::error("video_fleet_roles", scope.error()));
    }
    if (!finite(request.wind_angle_deg)) {
        d.push_back(SessionDiagnostic::error("video_wind_angle", "Video wind angle must be finite"));
    }
    if (request.associations.size() > kMaxVideoAssociations) {
        d.push_back(SessionDiagnostic::error("video_media_count", "Video associations are limited to 10000 items"));
    }
    // The set holds views, so it relies on the request's strings staying in place during the loop.
    // Ids are compared trimmed: "a" and " a " count as duplicates, although the payload later
    // carries the id untrimmed.
    std::set<std::string_view> ids;
    for (const VideoMediaAssociation& a : request.associations) {
        const std::string_view id = text::trim_unicode_whitespace(a.id);
        // The empty test runs first, so an empty id is never inserted; for the rest, insert
        // reports false in `second` when the id was seen before. The first holder of an id passes
        // and each later one is reported.
        if (id.empty() || !ids.insert(id).second) {
            d.push_back(SessionDiagnostic::error("video_media_id", "Video association ids must be non-empty and unique"));
        }
        if (a.lane_id != "camera-1" && a.lane_id != "camera-2") {
            d.push_back(SessionDiagnostic::error("video_lane", "Video lane must be camera-1 or camera-2"));
        }
        if (a.kind != "video" && a.kind != "photo") {
            d.push_back(SessionDiagnostic::error("video_media_kind", "Video media kind must be video or photo"));
        }
        if (text::trim_unicode_whitespace(a.file_ref.name).empty() || !finite(a.file_ref.last_modified_ms)) {
            d.push_back(SessionDiagnostic::error("video_file_ref",
                                                 "Video file references require a name and finite last-modified time"));
        }
        // A duration of zero is allowed for both kinds. Finite inputs matter because
        // resolve_video_associations adds and subtracts these values without checking them.
        if (!finite(a.recorded_start_ts_ms) || !finite(a.offset_ms) || !finite(a.duration_ms) || a.duration_ms < 0) {
            d.push_back(SessionDiagnostic::error("video_media_time",
                                                 "Video media times must be finite and duration cannot be negative"));
        }
        if (a.capture_timestamp_ms && !finite(*a.capture_timestamp_ms)) {
            d.push_back(SessionDiagnostic::error("video_capture_time", "Video capture timestamp must be finite"));
        }
        if (a.timestamp_reference && *a.timestamp_reference != "start" && *a.timestamp_reference != "end") {
            d.push_back(SessionDiagnostic::error("video_timestamp_reference", "Video timestamp reference must be start or end"));
        }
        // With a zero duration a photo's mapped end equals its mapped start, and an "end"
        // reference gives the same place as "start".
        if (a.kind == "photo" && a.duration_ms != 0) {
            d.push_back(SessionDiagnostic::error("video_photo_duration", "Photo duration must be zero"));
        }
        if (a.sync_anchor && (!finite(a.sync_anchor->media_time_ms) || a.sync_anchor->media_time_ms < 0 ||
                              !finite(a.sync_anchor->session_ts_ms))) {
            d.push_back(SessionDiagnostic::error(
                "video_sync_anchor", "Video sync anchors require finite non-negative media time and finite session time"));
        }
    }
}

// None when the log has no "ts" column or that column has no finite range; the callers then leave
// the log out of the time span. The column must have been hydrated before this is called.
std::optional<std::pair<double, double>> log_time_range(const ResidentLeanLog& log) {
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    return ts != nullptr ? ts->finite_range() : std::nullopt;
}

// Checks the requested range, then cuts it to the time span of the logs. With a timeline of 1000
// to 5000, a request for 500 to 3000 gives 1000 to 3000, and one for 6000 to 7000 collapses to
// 5000 to 5000 instead of failing. Without a timeline the range is kept as asked.
Result<VideoWindowAnalysisRange, std::string> resolve_analysis_range(const VideoAnalysisRangeRequest& range,
                                                                    const VideoTimeline& timeline) {
    if (range.mode != "fixed") return err("Video range mode must be fixed");
    if (!range.from_ts_ms) return err("Fixed Video range requires fromTsMs");
    if (!range.to_ts_ms) return err("Fixed Video range requires toTsMs");
    double from = *range.from_ts_ms, to = *range.to_ts_ms;
    if (!finite(from) || !finite(to) || from > to) return err("Video analysis range must contain finite ordered timestamps");
    if (timeline.from_ts_ms && timeline.to_ts_ms) {
        // std::clamp is undefined when its lower bound exceeds the upper one; the std::max keeps
        // the upper bound at or above the lower.
        from = std::clamp(from, *timeline.from_ts_ms, std::max(*timeline.from_ts_ms, *timeline.to_ts_ms));
        to = std::clamp(to, *timeline.from_ts_ms, std::max(*timeline.from_ts_ms, *timeline.to_ts_ms));
    }
    return VideoWindowAnalysisRange{"fixed", std::min(from, to), std::max(from, to)};
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = text::to_lower_ascii(c);
    return out;
}

// Returns null for a non-object as well as for a missing key, so callers can look into leg, event
// and settings values without first checking their shape.
const json::Value* member(const json::Value& value, std::string_view key) {
    return value.is_object() ? value.find(key) : nullptr;
}

// Accepts only values held as unsigned integers. A number held as floating gives none, so it is
// never rounded into a row index or a leg number.
std::optional<uint64_t> unsigned_member(const json::Value& value, std::string_view key) {
    const json::Value* v = member(value, key);
    if (v == nullptr || v->kind() != json::Value::Kind::unsigned_integer) return std::nullopt;
    return v->as_unsigned();
}

// The time column's finite value at the row named by `index_key`.
std::optional<double> time_at_row(const ResidentMetricColumn* ts, const json::Value& element, std::string_view index_key) {
    // Either a missing column or a missing index gives none, and the callers then fall back to
    // timestamps stored in the element itself.
    const std::optional<uint64_t> row = unsigned_member(element, index_key);
    if (ts == nullptr || !row) return std::nullopt;
    return ts->has_finite_value_at(*row);
}

// The id joins log, category, subtype and time, which makes it repeatable for the same session and
// lets sort_events recognise duplicates. It has to be built before category and subtype are moved
// into the event. The label is not part of it.
VideoWindowEvent make_event(const std::string& log_id, std::string category, std::string subtype, double at,
                            std::string label) {
    VideoWindowEvent e;
    e.id = log_id + "|" + category + "|" + subtype + "|" + imports::csv_engines::plain_decimal_text(at);
    e.category = std::move(category);
    e.subtype = std::move(subtype);
    e.timestamp_ms = at;
    e.log_id = log_id;
    e.label = std::move(label);
    return e;
}

// Adds a log's race start, leg changes and tacks or gybes to `out`, in that order and unsorted;
// sort_events must run once all logs have been added. Elements of unknown kind or without a usable
// time are skipped silently.
void append_log_events(const ResidentLeanLog& log, std::vector<VideoWindowEvent>& out) {
    if (log.metadata.race_start_time && finite(*log.metadata.race_start_time)) {
        out.push_back(make_event(log.log_id, "start", "race-start", *log.metadata.race_start_time, "Start"));
    }
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    if (auto legs = log.annotations.find("legList"); legs != log.annotations.end() && legs->second.is_array()) {
        // Counts every element of the list, including those skipped below. A third leg without a
        // "legNo" is therefore labelled "leg 3" even when the second one had an unknown kind and
        // produced no event.
        uint64_t position = 0;
        for (const json::Value& leg : legs->second.as_array()) {
            ++position;
            const json::Value* kind_value = member(leg, "kind");
            const std::string kind = kind_value != nullptr && kind_value->is_string() ? lower_ascii(kind_value->as_string()) : "";
            std::string_view subtype, name;
            if (kind == "upwind" || kind == "uw") subtype = "upwind", name = "Upwind";
            else if (kind == "downwind" || kind == "dw") subtype = "downwind", name = "Downwind";
            else if (kind == "reach") subtype = "reach", name = "Reach";
            else if (kind == "offset") subtype = "offset", name = "Offset";
            else continue;
            // The row index is preferred because it takes the time from the log's own column. When
            // that gives no finite value, the timestamp keys are tried in the listed order and the
            // first number found wins.
            std::optional<double> at = time_at_row(ts, leg, "startIndex");
            for (std::string_view key : {"startTs", "startTsMs", "ts"}) {
                if (at) break;
                at = mw::number(member(leg, key));
            }
            if (!at) continue;
            const uint64_t number = unsigned_member(leg, "legNo").value_or(position);
            out.push_back(make_event(log.log_id, "leg", std::string(subtype), *at,
                                     std::string(name) + " leg " + std::to_string(number)));
        }
    }
    // Leaving here is correct only because maneuvers come last; an event source added below this
    // line would be skipped for logs without maneuver data.
    if (!log.maneuver_data || !log.maneuver_data->is_object()) return;
    std::vector<const json::Value*> maneuvers;
    // An "events" array takes precedence even when it is empty, and "eventsByType" is read only
    // when there is no such array. The pointers collected here refer into the log's own JSON, so
    // the log must not change before the loop below ends.
    if (const json::Value* events = log.maneuver_data->find("events"); events != nullptr && events->is_array()) {
        for (const json::Value& e : events->as_array()) maneuvers.push_back(&e);
    } else if (const json::Value* by_type = log.maneuver_data->find("eventsByType"); by_type != nullptr && by_type->is_object()) {
        for (const json::Member& m : by_type->members()) {
            for (const json::Value& e : mw::items(m.second)) maneuvers.push_back(&e);
        }
    }
    for (const json::Value* e : maneuvers) {
        const json::Value* type = member(*e, "type");
        const std::string t = type != nullptr && type->is_string() ? lower_ascii(type->as_string()) : "";
        if (t != "tack" && t != "gybe") continue;
        // "eventTs" is the preferred time and "htwTs" the substitute; a maneuver with neither as a
        // number gives no event.
        std::optional<double> at = mw::number(member(*e, "eventTs"));
        if (!at) at = mw::number(member(*e, "htwTs"));
        if (!at) continue;
        out.push_back(make_event(log.log_id, "maneuver", t, *at, t == "tack" ? "Tack" : "Gybe"));
    }
}

// Orders events by time, then by id, and drops repeats. std::unique compares neighbours only,
// which is enough because equal ids carry the same time and so end up side by side. The sort is
// stable, so the event added first survives: two upwind legs of one log at the same time but with
// different numbers collapse into the first.
void sort_events(std::vector<VideoWindowEvent>& events) {
    std::stable_sort(events.begin(), events.end(), [](const VideoWindowEvent& a, const VideoWindowEvent& b) {
        const uint64_t ka = total_order_key(a.timestamp_ms), kb = total_order_key(b.timestamp_ms);
        if (ka != kb) return ka < kb;
        return a.id < b.id;
    });
    events.erase(std::unique(events.begin(), events.end(),
                             [](const VideoWindowEvent& a, const VideoWindowEvent& b) { return a.id == b.id; }),
                 events.end());
}

// Walks the handles in session order, so the first log wins if two share an id. Null when no open
// log has it.
const ResidentLeanLog* open_log_by_id(const CoreSession& session, std::string_view log_id) {
    for (uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* log = session.log(handle);
        if (log != nullptr && log->log_id == log_id) return log;
    }
    return nullptr;
}

// The race start of the named log (else the earliest of the logs the scope shows) with each
// boat's distance to the start line at the gun; none when the start window has no reference.
std::optional<VideoRaceStart> resolve_race_start(CoreSession& session, const FleetRoleScope& scope, double wind_angle_deg,
                                                 const std::optional<std::string>& named_log_id) {
    std::optional<double> start;
    if (named_log_id) {
        const ResidentLeanLog* named = open_log_by_id(session, *named_log_id);
        if (named != nullptr && named->metadata.race_start_time && finite(*named->metadata.race_start_time)) {
            start = named->metadata.race_start_time;
        }
    }
    // Also reached when the named log is open but has no finite start. Hidden logs are passed over
    // here, while the named log above is taken without asking the scope. With starts at 5000 and
    // 3000 the result is 3000.
    if (!start) {
        for (uint64_t handle : session.handle_order()) {
            const ResidentLeanLog* log = session.log(handle);
            if (log == nullptr || scope.is_hidden(log->log_id)) continue;
            const std::optional<double> t = log->metadata.race_start_time;
            if (t && finite(*t) && (!start || *t < *start)) start = t;
        }
    }
    if (!start) return std::nullopt;
    // The distances come from the start window's own calculation, so a complete request for it is
    // assembled here. The start found above goes in only as the fallback time.
    StartWindowRequest request;
    request.contract_name = std::string(kStartWindowRequestContractName);
    request.contract_version = kStartWindowRequestContractVersion;
    request.wind_angle_deg = wind_angle_deg;
    request.value_metric_key = "sog";
    request.fleet_role_scope = scope;
    request.sort_key = "lineDistAtGun";
    request.sort_direction = "asc";
    request.speed_unit = "kn";
    request.bearing_reference = "true";
    request.fallback_start_time_ms = start;
    // A failed start window and one without a reference both end as "no race start", so neither
    // makes the video payload fail.
    auto prepared = prepare_start_window_payload(session, request);
    if (!prepared || !prepared->payload.reference) return std::nullopt;
    VideoRaceStart out;
    // Taken from the reference that the start window settled on, not from `start`, so that the
    // time and the distances below belong to the same gun.
    out.start_time_ms = prepared->payload.reference->start_time_ms;
    for (const StartWindowRow& row : prepared->payload.rows) {
        // The first distance present wins, in the order cog, hdg, plain. If that one is not finite
        // the row is dropped; the next candidate is not tried.
        const double meters = row.line_dist_at_gun_cog.value_or(row.line_dist_at_gun_hdg.value_or(row.line_dist_at_gun));
        if (!finite(meters)) continue;
        std::optional<double> time;
        // A missing or non-finite time does not cost the boat its row; the distance is listed
        // without one.
        if (row.line_time_sec && finite(*row.line_time_sec)) time = row.line_time_sec;
        out.hull_distances.push_back({row.log_id, meters, time});
    }
    return out;
}

// Has to run before log_time_range or append_log_events reads a "ts" column. It covers every open
// log, hidden ones too, and stops at the first failure with a diagnostic that carries that log's
// id.
Status<SessionDiagnostics> hydrate_time_columns(CoreSession& session) {
    for (uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* log = session.log(handle);
        if (log == nullptr) continue;
        if (auto hydrated = session.ensure_logs_hydrated({MetricHydrationRef{handle, "ts", std::nullopt}}); !hydrated) {
            return Err<SessionDiagnostics>{SessionDiagnostics{SessionDiagnostic::error_owned(
                "video_metric_presence", std::string(hydrated.error()), log->log_id)}};
        }
    }
    return Unit{};
}

// Builds the part common to both versions. `named_log_id` is the log whose race start is
// preferred: the primary focus log for version 1, the reference log for version 2.
Result<VideoWindowPayload, SessionDiagnostics> build_version_one(CoreSession& session, const VideoWindowRequest& request,
                                                                 const std::optional<std::string>& named_log_id) {
    SessionDiagnostics d;
    check_video_request(request, d);
    // Request faults are returned before any column is hydrated, so a refused request costs no
    // decoding.
    if (!d.empty()) return Err{std::move(d)};
    if (auto hydrated = hydrate_time_columns(session); !hydrated) return Err{std::move(hydrated).error()};

    const FleetRoleScope& scope = request.fleet_role_scope;
    VideoWindowPayload p;
    p.contract_version = request.contract_version;
    p.request_id = request.request_id;
    p.model_revision = session.revisions().model_revision;
    p.selection_revision = session.revisions().selection_revision;
    p.fleet_role_revision = scope.revision;
    // Widens the timeline to cover each visible log: ranges of 1000 to 4000 and 2000 to 6000 give
    // 1000 to 6000. A log without a time range can still add events.
    for (uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* log = session.log(handle);
        if (log == nullptr || scope.is_hidden(log->log_id)) continue;
        if (auto range = log_time_range(*log)) {
            p.timeline.from_ts_ms = p.timeline.from_ts_ms ? std::min(*p.timeline.from_ts_ms, range->first) : range->first;
            p.timeline.to_ts_ms = p.timeline.to_ts_ms ? std::max(*p.timeline.to_ts_ms, range->second) : range->second;
        }
        append_log_events(*log, p.events);
    }
    p.associations = resolve_video_associations(request.associations);
    // Must follow the loop above, because the range is clamped to the finished timeline; earlier,
    // it would be cut to only some of the logs.
    if (request.analysis_range) {
        auto range = resolve_analysis_range(*request.analysis_range, p.timeline);
        if (!range) {
            return Err{SessionDiagnostics{SessionDiagnostic::error_owned("video_analysis_range", std::move(range).error())}};
        }
        p.analysis_range = std::move(*range);
    }
    sort_events(p.events);
    p.race_start = resolve_race_start(session, scope, request.wind_angle_deg, named_log_id);
    return p;
}

// Only an explicit false switches a log off. A missing choices object, a log it doesn't mention
// and a value that is not a boolean all count as true, so a newly opened log starts out selected.
bool choice_or_true(const json::Value& settings, std::string_view key, const std::string& log_id) {
    const json::Value* choices = member(settings, key);
    const json::Value* flag = choices != nullptr ? member(*choices, log_id) : nullptr;
    return flag != nullptr && flag->is_bool() ? flag->as_bool() : true;
}

// The fallback stands in for a missing or non-string value only; a stored empty string is returned
// as it is.
std::string text_or(const json::Value& object, std::string_view key, std::string fallback) {
    const json::Value* v = member(object, key);
    return v != nullptr && v->is_string() ? v->as_string() : std::move(fallback);
}

// Gives the time span of each leg of one log. Each end comes from its row index, else from its
// stored timestamp, and a leg lacking either end is left out. Unlike the leg events, no kind is
// filtered out: kind and label are copied as stored, or set to an empty value.
json::Value leg_bands(const ResidentLeanLog* log) {
    json::Array out;
    if (log == nullptr) return json::Value::array();
    auto legs = log->annotations.find("legList");
    if (legs == log->annotations.end()) return json::Value::array();
    const ResidentMetricColumn* ts = log->metric_by_key("ts");
    for (const json::Value& leg : mw::items(legs->second)) {
        std::optional<double> from = time_at_row(ts, leg, "startIndex");
        if (!from) from = mw::number(member(leg, "startTsMs"));
        std::optional<double> to = time_at_row(ts, leg, "endIndex");
        if (!to) to = mw::number(member(leg, "endTsMs"));
        if (!from || !to) continue;
        json::Value band = json::Value::object();
        band.set("fromTsMs", json::Value::floating(*from));
        band.set("toTsMs", json::Value::floating(*to));
        const json::Value* kind = member(leg, "kind");
        const json::Value* label = member(leg, "label");
        band.set("kind", kind != nullptr ? *kind : json::Value());
        band.set("label", label != nullptr ? *label : json::Value());
        out.push_back(std::move(band));
    }
    return json::Value::array(std::move(out));
}

// Time, position and log bookkeeping columns are kept out of the metrics offered to the user,
// whatever their source kind.
bool is_presence_exempt(std::string_view key) {
    return key == "ts" || key == "lat" || key == "lon" || key == "logid" || key == "logseq";
}

// Builds on the version-1 payload: it settles the workspace, collects the logs and their choices,
// runs build_version_one over a changed copy of the request, filters the result by those choices
// and attaches the projected catalogue.
Result<VideoWindowPayload, SessionDiagnostics> build_version_two(CoreSession& session, const VideoWindowRequest& request) {
    // Validation sees the normalized form, so the rules apply to the document that is also
    // returned as "settings". Without a workspace the defaults pass through the same check.
    json::Value settings = request.workspace ? mw::normalize(*request.workspace) : mw::defaults();
    if (auto refused = mw::validate(settings)) {
        return Err{SessionDiagnostics{SessionDiagnostic::error_owned("video_workspace", std::move(*refused))}};
    }

    // An ordered set, so a metric found in several logs is listed once and the keys come out in
    // byte order whatever the order of the logs.
    std::set<std::string> available;
    json::Array logs, intervals_json, selected_ids, event_ids;
    std::vector<mw::LogInterval> intervals;
    for (uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* log = session.log(handle);
        if (log == nullptr) continue;
        if (auto hydrated = session.hydrate_all_deferred_sw2_v4_sources({handle}); !hydrated) {
            return Err{SessionDiagnostics{
                SessionDiagnostic::error_owned("video_metric_presence", std::string(hydrated.error()), log->log_id)}};
        }
        // The log is looked up again so that its columns are read through a pointer obtained after
        // hydration, not the one from before it.
        log = session.log(handle);
        for (const ResidentMetricColumn& column : log->columns) {
            if (column.source_kind == SourceKind::core || is_presence_exempt(column.key)) continue;
            // One log with a finite value is enough to offer the metric. The lookup comes first so
            // that a key already known does not have its column's range asked for again.
            if (!available.contains(column.key) && column.finite_range()) available.insert(column.key);
        }
        const std::optional<std::pair<double, double>> range = log_time_range(*log);
        // A log without a time range is absent from the logs, intervals and selections, but its
        // metrics were already counted above.
        if (!range) continue;
        const bool selected = choice_or_true(settings, "boatChoices", log->log_id);
        const bool events_selected = choice_or_true(settings, "eventBoatChoices", log->log_id);
        json::Value entry = json::Value::object();
        entry.set("logId", json::Value::string(log->log_id));
        entry.set("residentIdentity", json::Value::string(log->handle_text));
        entry.set("selected", json::Value::boolean(selected));
        entry.set("eventsSelected", json::Value::boolean(events_selected));
        entry.set("fromTsMs", json::Value::floating(range->first));
        entry.set("toTsMs", json::Value::floating(range->second));
        logs.push_back(std::move(entry));
        json::Value interval = json::Value::object();
        interval.set("logId", json::Value::string(log->log_id));
        interval.set("fromTsMs", json::Value::floating(range->first));
        interval.set("toTsMs", json::Value::floating(range->second));
        intervals_json.push_back(std::move(interval));
        // Every log with a time range is added, selected or not, so the overlaps computed by the
        // projection do not depend on the boat choices. The JSON copy goes into the payload and
        // this one to mw::project.
        intervals.push_back({log->log_id, range->first, range->second});
        if (selected) selected_ids.push_back(json::Value::string(log->log_id));
        if (events_selected) event_ids.push_back(json::Value::string(log->log_id));
    }

    // The stored reference holds only while that log is selected; otherwise the first selected log
    // in session order takes over. With a and b selected and c stored, the reference is a; with
    // nothing selected there is none.
    std::optional<std::string> reference;
    const std::string wanted = text_or(settings, "referenceLogId", "");
    for (const json::Value& id : selected_ids) {
        if (id.as_string() == wanted) reference = wanted;
    }
    if (!reference && !selected_ids.empty()) reference = selected_ids.front().as_string();

    // The copy keeps the contract name, associations and analysis range, so those are checked as
    // for version 1. The request's fleet roles are replaced by the default scope, and the
    // payload's fleet role revision comes from that scope too; the boat choices filter afterwards
    // instead.
    VideoWindowRequest first = request;
    first.contract_version = 1;
    first.fleet_role_scope = FleetRoleScope::default_scope();
    first.workspace.reset();
    first.playback = json::Value();
    auto built = build_version_one(session, first, reference);
    if (!built) return built;
    VideoWindowPayload p = std::move(*built);
    p.contract_version = 2;
    // These sets hold views into the strings of event_ids and selected_ids, so the filtering below
    // must finish before both arrays are moved into the workspace.
    std::set<std::string_view> event_logs, selected_logs;
    for (const json::Value& id : event_ids) event_logs.insert(id.as_string());
    for (const json::Value& id : selected_ids) selected_logs.insert(id.as_string());
    // An event stays only if its log has events switched on and its category and subtype pass the
    // workspace's filter. The event choice is independent of the boat selection.
    std::erase_if(p.events, [&](const VideoWindowEvent& e) {
        return !event_logs.contains(e.log_id) || !mw::timeline_event_visible(settings, e.category, e.subtype);
    });
    // build_version_one may still have found a start from the earliest log when there is no
    // reference, so it is cleared here. With some logs selected the start is kept and only the
    // other boats' distances go.
    if (selected_logs.empty()) {
        p.race_start.reset();
    } else if (p.race_start) {
        std::erase_if(p.race_start->hull_distances,
                      [&](const VideoHullDistance& h) { return !selected_logs.contains(h.log_id); });
    }

    mw::PlaybackChoice playback;
    // A playback value that is not an object leaves the defaults of PlaybackChoice in force, with
    // no cursor. The fallbacks given below repeat those defaults and must stay equal to them.
    if (request.playback.is_object()) {
        const json::Value& pb = request.playback;
        playback.cursor_ts_ms = mw::number(member(pb, "cursorTsMs"));
        playback.video_group = text_or(pb, "videoGroup", "auto");
        playback.audio_group = text_or(pb, "audioGroup", "camera");
        playback.preferred_video_id = text_or(pb, "preferredVideoId", "");
        playback.preferred_audio_id = text_or(pb, "preferredAudioId", "");
    }
    // Has to come before `settings` is moved into the workspace a few lines down, since the
    // projection reads the catalogue and clock corrections from it.
    json::Value workspace = mw::project(settings, intervals, playback);
    json::Array keys;
    for (const std::string& key : available) keys.push_back(json::Value::string(key));
    workspace.set("settings", std::move(settings));
    workspace.set("logs", json::Value::array(std::move(logs)));
    workspace.set("intervals", json::Value::array(std::move(intervals_json)));
    workspace.set("selectedLogIds", json::Value::array(std::move(selected_ids)));
    workspace.set("selectedEventLogIds", json::Value::array(std::move(event_ids)));
    workspace.set("referenceLogId", reference ? json::Value::string(*reference) : json::Value());
    workspace.set("legBands", leg_bands(reference ? open_log_by_id(session, *reference) : nullptr));
    workspace.set("availableMetricKeys", json::Value::array(std::move(keys)));
    workspace.set("timelineEventChoices", mw::timeline_event_choices());
    workspace.set("defaultMetricKeys", mw::default_metric_keys());
    p.media_workspace = std::move(workspace);
    return p;
}

}  // namespace

// Works in two passes: first each item gets its place on the session clock and goes to its lane,
// then each lane is sorted and numbered. It checks nothing itself; build_version_one calls it only
// after check_video_request has passed.
std::vector<VideoWindowAssociation> resolve_video_associations(const std::vector<VideoMediaAssociation>& associations) {
    std::map<std::string, std::vector<VideoWindowAssociation>> lanes;
    for (const VideoMediaAssociation& a : associations) {
        VideoWindowAssociation r;
        r.id = a.id;
        r.lane_id = a.lane_id;
        r.kind = a.kind;
        r.file_ref = a.file_ref;
        r.recorded_start_ts_ms = a.recorded_start_ts_ms;
        r.duration_ms = a.duration_ms;
        r.capture_timestamp_ms = a.capture_timestamp_ms;
        r.timestamp_reference = a.timestamp_reference;
        r.capture_metadata_source = a.capture_metadata_source;
        r.sync_anchor = a.sync_anchor;
        // The start on the recording's own clock. A capture time of 10000 that marks the end of a
        // 4000 ms clip gives 6000. A missing reference counts as "start", and without a capture
        // time the recorded start is used.
        const double basis = a.capture_timestamp_ms
                                 ? *a.capture_timestamp_ms - (a.timestamp_reference == "end" ? a.duration_ms : 0.0)
                                 : a.recorded_start_ts_ms;
        // A sync anchor overrides the manual offset. With a basis of 6000 and an anchor tying
        // media time 1500 to session time 20000, the offset is 12500 and the mapped start 18500,
        // so 1500 ms into the clip falls at 20000 as required.
        r.effective_offset_ms =
            a.sync_anchor ? a.sync_anchor->session_ts_ms - basis - a.sync_anchor->media_time_ms : a.offset_ms;
        r.mapped_start_ts_ms = basis + r.effective_offset_ms;
        r.mapped_end_ts_ms = r.mapped_start_ts_ms + a.duration_ms;
        lanes[a.lane_id].push_back(std::move(r));
    }
    std::vector<VideoWindowAssociation> out;
    out.reserve(associations.size());
    for (auto& [lane, list] : lanes) {
        // Compared through total_order_key because this function can be called with unchecked
        // times, and a NaN under plain < would break the ordering std::stable_sort requires.
        std::stable_sort(list.begin(), list.end(), [](const VideoWindowAssociation& a, const VideoWindowAssociation& b) {
            const uint64_t ka = total_order_key(a.mapped_start_ts_ms), kb = total_order_key(b.mapped_start_ts_ms);
            if (ka != kb) return ka < kb;
            return a.id < b.id;
        });
        std::optional<double> latest_end;
        // The gap is measured from the latest end so far, not from the previous item's end. Items
        // at 0 to 1000, 200 to 500 and 1200 to 1300 get no gap, -800 and 200; a negative gap means
        // overlap. Numbering restarts at 0 in each lane.
        for (std::size_t i = 0; i < list.size(); ++i) {
            list[i].sequence_index = i;
            if (latest_end) list[i].gap_before_ms = list[i].mapped_start_ts_ms - *latest_end;
            latest_end = latest_end ? std::max(*latest_end, list[i].mapped_end_ts_ms) : list[i].mapped_end_ts_ms;
            // The item is moved out last, after its times have been read for the gap and the
            // latest end.
            out.push_back(std::move(list[i]));
        }
    }
    return out;
}

Result<VideoWindowPayload, SessionDiagnostics> build_video_window_payload(CoreSession& session,
                                                                          const VideoWindowRequest& request) {
    // Any version other than 2 goes to the version-1 path, whose request check refuses everything
    // it does not know. An unsupported version thus yields a diagnostic and not a payload.
    if (request.contract_version == 2) return build_version_two(session, request);
    return build_version_one(session, request, request.fleet_role_scope.primary_focus_log_id);
}

}  // namespace tillerwise::core::windows

// The compiled codecs of the records of video_window.hpp.
namespace tillerwise::core::json {
// Each line matches a TW_JSON_CODECS_EXTERN in the header with the same type and direction: the
// request is read, the association and the payload are written. Change the two together.
TW_JSON_CODECS(windows::VideoWindowRequest, read_text);
TW_JSON_CODECS(windows::VideoWindowAssociation, write_text);
TW_JSON_CODECS(windows::VideoWindowPayload, write_text);
}  // namespace tillerwise::core::json
