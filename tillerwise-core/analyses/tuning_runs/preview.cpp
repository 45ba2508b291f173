// The preview of one tuning interval: checks against the current logs, the context window,
// the aligned traces, the position screen and the row ranges the track window draws.

#include "analyses/tuning_runs/tuning_runs.hpp"

#include "model/column_helpers.hpp"
#include "model/core_session.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::analyses::tuning_runs {

using namespace model;

namespace {

using json::Value;

constexpr double kPreviewDegToRad = 3.14159265358979323846 / 180.0;

Err<std::string> preview_fail(std::string_view message) { return Err{std::string(message)}; }

Value boat_point(const TuningPoint& p, double ref, std::optional<double> w) {
    Value v = Value::object();
    v.set("lat", Value::floating(p.lat));
    v.set("lon", Value::floating(p.lon));
    v.set("speedKn", Value::floating(p.sog_kn));
    v.set("cogDeg", Value::floating(p.cog_deg));
    // Unwraps the course around ref so that a trace does not jump when it crosses north. With ref
    // 350 and a course of 10, wrap180(-340) is 20 and the plotted value is 370.
    v.set("cogPlotDeg", Value::floating(ref + wrap180(p.cog_deg - ref)));
    // The part of the speed along the wind direction w: 6 kn at 60 degrees from w gives 3, and
    // more than 90 degrees from it gives a negative value. It is left empty when there is no
    // direction.
    v.set("vmgKn", w ? Value::floating(p.sog_kn * std::cos((p.cog_deg - *w) * kPreviewDegToRad)) : Value());
    return v;
}

}  // namespace

// request.preview must be set, because it is dereferenced without a test; prepare_tuning_runs
// calls this only in that case. The interval and encounter checks all come before the wind
// estimate and the resampling, so a rejected request does not reach that work.
Result<Value> build_preview(CoreSession& session, const std::vector<TuningSource>& sources, const TuningSource& focus,
                            const TuningRequest& request, const TuningPolicy& policy, double length_m) {
    const TuningPreview& pv = *request.preview;
    const auto partner_it = std::find_if(sources.begin(), sources.end(), [&](const TuningSource& s) {
        return s.log_id == pv.partner_log_id && s.log_id != request.focus_log_id;
    });
    if (partner_it == sources.end()) return preview_fail("Choose a comparison boat");
    const TuningSource& partner = *partner_it;
    const std::optional<PairScope> scope = pair_scope(focus, partner, request);
    if (!scope) return preview_fail("No overlapping coverage");
    const double start = pv.start_ms, end = pv.end_ms;
    if (!std::isfinite(start) || !std::isfinite(end) || !(start < end) || start < scope->from_ms ||
        end > scope->to_ms) {
        return preview_fail("Review boundaries must stay inside captured search scope");
    }
    const std::vector<TuningPoint> clipped[2] = {clip_points(focus.points, scope->from_ms, scope->to_ms),
                                                 clip_points(partner.points, scope->from_ms, scope->to_ms)};
    // Both boats narrow these bounds in the loop below. They later keep the context window out of
    // a neighbouring race section.
    double section_from = scope->from_ms, section_to = scope->to_ms;
    double races[2] = {0, 0};
    const bool race_filter = request.selected_race && *request.selected_race != "all";
    for (int k = 0; k < 2; ++k) {
        const std::vector<TuningPoint>& pts = clipped[k];
        const auto at_start = point_at(pts, start);
        const auto at_end = point_at(pts, end);
        if (!at_start || !at_end) return preview_fail("Choose boundaries with recorded boat coverage");
        const double r = at_start->race;
        races[k] = r;
        bool same = at_end->race == r;
        for (const TuningPoint& p : pts) {
            // Looks at the rows between the boundaries as well as the boundaries themselves. Race
            // numbers 1, 2, 1 would otherwise pass, because both ends agree.
            if (p.ts_ms >= start && p.ts_ms <= end && p.race != r) same = false;
        }
        if (race_filter) {
            // Text that does not parse as a finite number is treated as a mismatch, so it rejects
            // the interval and does not disable the filter.
            const std::optional<double> wanted = selected_race_number(*request.selected_race);
            if (!wanted || *wanted != r) same = false;
        }
        if (!same) return preview_fail("Keep the reviewed interval inside one selected race section");
        for (const TuningPoint& p : pts) {
            if (p.race == r) continue;
            // The 1 ms step keeps the other race's row outside the inclusive bound. With start at
            // 10000 and a row of another race at 5000, section_from becomes at least 5001.
            if (p.ts_ms < start) section_from = std::max(section_from, p.ts_ms + 1);
            if (p.ts_ms > end) section_to = std::min(section_to, p.ts_ms - 1);
        }
    }
    double enc_start = start, enc_end = end;
    // The encounter bounds are optional as a pair. With neither given, the preview interval serves
    // as its own encounter.
    if (pv.wind_encounter_start_ms || pv.wind_encounter_end_ms) {
        if (!pv.wind_encounter_start_ms || !pv.wind_encounter_end_ms) {
            return preview_fail("Wind encounter context must contain the preview inside captured search scope");
        }
        enc_start = *pv.wind_encounter_start_ms;
        enc_end = *pv.wind_encounter_end_ms;
        if (!std::isfinite(enc_start) || !std::isfinite(enc_end) || enc_start < scope->from_ms || enc_start > start ||
            enc_end < end || enc_end > scope->to_ms) {
            return preview_fail("Wind encounter context must contain the preview inside captured search scope");
        }
    }
    // The encounter may reach beyond the preview interval, so rows that the first loop did not
    // compare are checked here against the race numbers it recorded.
    for (int k = 0; k < 2; ++k) {
        for (const TuningPoint& p : clipped[k]) {
            if (p.ts_ms >= enc_start && p.ts_ms <= enc_end && p.race != races[k]) {
                return preview_fail("Wind encounter context must stay inside the preview race section");
            }
        }
    }
    // Uses the encounter bounds and not the preview's, so trimming a preview inside the same
    // encounter does not move the midpoint from which the wind is estimated.
    const Value wind = wind_evidence(focus, partner, request, enc_start, enc_end, scope->from_ms, scope->to_ms);
    const std::optional<double> w = wind_direction_of(wind);
    // Adds up to 30 seconds of context on each side, less where another race section begins
    // sooner.
    const double from = std::max(start - 30000.0, section_from);
    const double to = std::min(end + 30000.0, section_to);

    // One reference course, taken from the focus boat, serves both boats so that their plotted
    // courses share a scale. The first clipped point stands in if there is no point at the middle
    // of the interval.
    double ref = 0;
    if (auto mid = point_at(clipped[0], (start + end) / 2)) ref = mid->cog_deg;
    else if (!clipped[0].empty()) ref = clipped[0].front().cog_deg;

    const AlignedSeconds aligned = resample_pair(clipped[0], clipped[1], from, to);
    std::vector<std::pair<TuningPoint, TuningPoint>> screened;
    uint64_t unassessed = 0;
    json::Array points;
    for (std::size_t i = 0; i < aligned.focus.size(); ++i) {
        const double t = aligned.t0 + 1000.0 * static_cast<double>(i);
        // Context seconds are drawn but not screened. The screen uses smoothed samples, while the
        // points written below use the aligned samples directly.
        if (t >= start && t <= end) {
            const auto sf = smoothed_sample(aligned.focus, i);
            const auto sp = smoothed_sample(aligned.partner, i);
            // Each second inside the interval lands in one of the two counts, so sampleSeconds
            // plus unassessedSeconds covers all of them.
            if (sf && sp) screened.emplace_back(*sf, *sp);
            else ++unassessed;
        }
        Value point = Value::object();
        point.set("timestampMs", Value::floating(t));
        // If either boat lacks a sample, the whole second is written as a gap, even when the other
        // boat has one.
        if (aligned.focus[i] && aligned.partner[i]) {
            point.set("inside", Value::boolean(start <= t && t <= end));
            point.set("focus", boat_point(*aligned.focus[i], ref, w));
            point.set("partner", boat_point(*aligned.partner[i], ref, w));
        } else {
            point.set("gap", Value::boolean(true));
        }
        points.push_back(std::move(point));
    }
    // The 0.0 does not act as a north wind: without a direction the wind flag is false and
    // pair_geometry does not read it.
    Value geometry = position_screen(screened, w.has_value(), policy, w.value_or(0.0), length_m);
    geometry.set("unassessedSeconds", Value::unsigned_integer(unassessed));
    // Seconds without data weaken only a pass. A failure still stands, because one failing second
    // is enough for it.
    if (unassessed >= 1) {
        const Value* status = geometry.find("status");
        if (status != nullptr && status->as_string() == "passes-provisional-screen") {
            geometry.set("status", Value::string("incomplete"));
        }
    }

    Value ranges = Value::object();
    json::Array memberships;
    for (const TuningSource* s : {&focus, &partner}) {
        const std::optional<uint64_t> handle = session.handle_for_log_id(s->log_id);
        const ResidentLeanLog* log = handle ? session.log(*handle) : nullptr;
        // Timestamps are read again from the log because the ranges index raw log rows, while
        // TuningSource has already dropped some rows. If the log or its column is missing, ts
        // stays empty and this boat gets an empty range list and no memberships.
        std::vector<double> ts;
        if (log != nullptr) {
            if (const ResidentMetricColumn* col = log->metric_by_key("ts")) {
                ts = collect_column_values_or_nan(*col, 0, log->length);
            }
        }
        json::Array flat;
        std::optional<std::size_t> open;
        // Runs one step past the last row so that a range still open there gets closed. The
        // numbers are flat pairs with an exclusive end: rows 3 to 5 are written as 3, 6.
        for (std::size_t r = 0; r <= ts.size(); ++r) {
            const bool in = r < ts.size() && std::isfinite(ts[r]) && ts[r] >= from && ts[r] <= to;
            if (in && !open) open = r;
            if (!in && open) {
                flat.push_back(Value::unsigned_integer(*open));
                flat.push_back(Value::unsigned_integer(r));
                open.reset();
            }
        }
        ranges.set(s->log_id, Value::array(std::move(flat)));
        // Uses the narrower preview interval, whereas the ranges above cover the context window.
        // It indexes ts directly, so r must be tested against the size first.
        auto inside = [&](std::size_t r) { return std::isfinite(ts[r]) && ts[r] >= start && ts[r] <= end; };
        std::size_t r = 0;
        while (r < ts.size()) {
            if (!inside(r)) {
                ++r;
                continue;
            }
            // A run ends where time fails to increase or jumps by more than 3 seconds. Times 0,
            // 1000, 2000, 6000 give rows 0 to 3 and 3 to 4 with exclusive ends. Starting e at r +
            // 1 guarantees that the outer loop advances.
            std::size_t e = r + 1;
            while (e < ts.size() && inside(e) && ts[e] > ts[e - 1] && ts[e] - ts[e - 1] <= 3000.0) ++e;
            Value m = Value::object();
            m.set("logId", Value::string(s->log_id));
            m.set("startIndex", Value::unsigned_integer(r));
            m.set("endIndex", Value::unsigned_integer(e));
            m.set("startTsMs", Value::floating(ts[r]));
            m.set("endTsMs", Value::floating(ts[e - 1]));
            m.set("partial", Value::boolean(false));
            memberships.push_back(std::move(m));
            r = e;
        }
    }
    Value track = Value::object();
    track.set("value", Value::string("tuning"));
    track.set("scopeLabel", Value::string("Captured tuning interval"));
    track.set("memberships", Value::array(std::move(memberships)));
    track.set("boats", Value::array());
    track.set("startTsMs", Value::floating(start));
    track.set("endTsMs", Value::floating(end));

    Value out = Value::object();
    out.set("startMs", Value::floating(start));
    out.set("endMs", Value::floating(end));
    out.set("fromTsMs", Value::floating(from));
    out.set("toTsMs", Value::floating(to));
    out.set("wind", wind);
    out.set("geometry", std::move(geometry));
    out.set("points", Value::array(std::move(points)));
    out.set("scopeSourceRangesByLog", std::move(ranges));
    out.set("trackPreview", std::move(track));
    return out;
}

}  // namespace tillerwise::core::analyses::tuning_runs
