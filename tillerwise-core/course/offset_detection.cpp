/*
 * Checks a detection request against an open session, turns the queried logs into tracks of time
 * and position, and passes the tracks to the offset mark detector. The order matters: queries are
 * matched to open logs first, then their deferred columns are hydrated in one call, and only then
 * are values copied out. A failure up to that point returns a diagnostics error. A log that lacks
 * a loaded column afterwards is left out of the tracks and does not fail the request. A separate
 * function turns the result into JSON.
 */
#include "course/offset_detection.hpp"

#include "json/record.hpp"
#include "model/hydration.hpp"

#include <cmath>
#include <set>

namespace tillerwise::core::course {
namespace {

Err<diagnostics::SessionDiagnostics> refused(std::string message) {
    return Err<diagnostics::SessionDiagnostics>{
        diagnostics::SessionDiagnostics{diagnostics::SessionDiagnostic::error_owned("offset_detection_request", std::move(message))}};
}

}  // namespace

Result<OffsetDetectionResult, diagnostics::SessionDiagnostics> detect_offset_marks(model::CoreSession& session,
                                                                                const OffsetDetectionRequest& request) {
    // NaN fails no range comparison, so each number is tested with isfinite as well. The window
    // may be 15000 to 3600000 ms, both ends included. The wind angle only has to be finite: 725 or
    // -10 is accepted and passed on as given.
    if (request.contract_name != kOffsetDetectionRequestContract || request.contract_version != 1 ||
        !std::isfinite(request.wind_deg) || !std::isfinite(request.window_ms) || request.window_ms < 15000.0 ||
        request.window_ms > 3600000.0 || !std::isfinite(request.min_distance_m) || request.min_distance_m < 0)
        return refused("Invalid offset detection contract or settings");
    std::set<std::string> seen;
    std::vector<uint64_t> handles;
    for (const auto& q : request.queries) {
        if (!seen.insert(q.log_id).second) return refused("Duplicate offset detection log");
        const model::ResidentLeanLog* found = nullptr;
        for (const auto& log : session.logs())
            if (log.log_id == q.log_id) {
                found = &log;
                break;
            }
        if (!found) return refused("Offset detection log is not open");
        // Handles are pushed in query order, so handles[i] belongs to request.queries[i] in the
        // track loop. A query without an open log has already ended the function, so the two lists
        // have equal length.
        handles.push_back(found->log_handle);
    }
    std::vector<model::ResolvedMetricRef> refs;
    for (uint64_t handle : handles)
        for (const char* key : {"ts", "x", "y"})
            if (const auto* column = session.log(handle)->metric_entry(model::SourceKind::core, key);
                column && column->is_deferred())
                refs.push_back({handle, model::SourceKind::core, key});
    if (!refs.empty())
        if (auto hydrated = session.hydrate_deferred_sw2_v4_sources(refs); !hydrated) return refused(hydrated.error());

    std::vector<legs::offset_marks::OffsetTrackInput> tracks;
    for (std::size_t i = 0; i < request.queries.size(); ++i) {
        const auto& q = request.queries[i];
        const model::ResidentLeanLog& log = *session.log(handles[i]);
        const auto* ts = log.metric_by_key("ts");
        const auto* x = log.metric_by_key("x");
        const auto* y = log.metric_by_key("y");
        // A log without all three columns loaded gives no track, so tracks can be shorter than the
        // queries and must not be indexed by i.
        if (!ts || !x || !y || ts->is_deferred() || x->is_deferred() || y->is_deferred()) continue;
        legs::offset_marks::OffsetTrackInput t;
        t.not_before = log.metadata.race_start_time;
        t.log_id = q.log_id;
        t.race_key = q.race_key;
        t.ts = ts->dense_f64_values(log.length);
        t.x = x->dense_f64_values(log.length);
        t.y = y->dense_f64_values(log.length);
        t.pivots = q.pivots;
        tracks.push_back(std::move(t));
    }
    OffsetDetectionResult out;
    // Read after hydration, so the reported revision is the one the session has once the columns
    // are loaded.
    out.model_revision = session.revisions().model_revision;
    out.episodes = legs::offset_marks::detect(std::move(tracks), request.applied, request.overrides, request.wind_deg,
                                        request.window_ms, request.min_distance_m);
    return out;
}

json::Value offset_detection_result_value(const OffsetDetectionResult& result) {
    json::Array episodes;
    for (const auto& e : result.episodes) episodes.push_back(legs::offset_marks::episode_value(e));
    json::Array diagnostics;
    for (const auto& d : result.diagnostics) diagnostics.push_back(json::encode_value(d));
    return json::Value::ordered_object({{"contractName", json::Value::string(std::string(kOffsetDetectionResultContract))},
                                        {"contractVersion", json::Value::unsigned_integer(1)},
                                        {"revision", json::Value::string("joint_offset_v1")},
                                        {"modelRevision", json::Value::unsigned_integer(result.model_revision)},
                                        {"episodes", json::Value::array(std::move(episodes))},
                                        {"diagnostics", json::Value::array(std::move(diagnostics))}});
}

}  // namespace tillerwise::core::course

// The compiled codecs of the records of offset_detection.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(course::OffsetDetectionRequest, read_text);
}  // namespace tillerwise::core::json
