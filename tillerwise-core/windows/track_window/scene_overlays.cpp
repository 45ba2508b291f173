/*
 * Turns stored JSON episodes into overlay lines, and times the passage of one log through a
 * selected rounding band. The episode part appends to the caller's vector and claims ids in the
 * caller's set, so one set passed for several logs keeps an id from being drawn twice. The timing
 * part narrows the rows with a bit mask, insists that the survivors form one unbroken run, then
 * interpolates when the projected position crosses the two levels. Input that does not fit yields
 * no lines, or a scope that still carries its reason.
 */
#include "windows/track_window/scene_overlays.hpp"

#include "json/record.hpp"
#include "legs/offset_marks.hpp"
#include "text/ascii.hpp"
#include "windows/track_window/portable_math.hpp"

#include <cmath>
#include <limits>
#include <optional>

namespace tillerwise::core::windows {

using namespace model;

namespace tw = track::window;

void collect_offset_mark_episodes(const ResidentLeanLog& log, const tw::TrackWindowRequest& request,
                                  std::set<std::string>& seen, std::vector<tw::TrackWindowLineOverlay>& lines) {
    auto entry = log.annotations.find("offsetLegOverlay");
    if (entry == log.annotations.end()) return;
    const json::Value* searches = entry->second.find("searches");
    if (searches == nullptr || !searches->is_array()) return;
    for (const json::Value& search : searches->as_array()) {
        const json::Value* algorithm = search.find("algorithm");
        if (algorithm == nullptr || !algorithm->is_string() || algorithm->as_string() != "joint_offset_v1") continue;
        auto decoded = json::decode_value<legs::offset_marks::Episode>(search);
        if (!decoded) continue;
        const legs::offset_marks::Episode& episode = *decoded;
        // Overlap test with inclusive ends: a window of 100 to 200 keeps an episode of 50 to 100
        // and drops one of 50 to 99.
        if (request.timeWindow) {
            if (request.timeWindow->fromTsMs && episode.end_ts < *request.timeWindow->fromTsMs) continue;
            if (request.timeWindow->toTsMs && episode.start_ts > *request.timeWindow->toTsMs) continue;
        }
        // The id is claimed after the other checks, so a rejected entry does not use it up for a
        // later usable one.
        if (!seen.insert(episode.id).second) continue;
        const std::string prefix = episode.applied ? "" : "Suggestion · ";
        const double w = episode.wind_deg * 3.14159265358979323846 / 180.0;
        double sx = 0.0, sy = 0.0;
        tw::portable::sin_cos(w, sx, sy);
        auto mark_line = [&](const legs::offset_marks::Mark& mark, const char* name) {
            std::string kind = "offset_";
            // Lower-casing affects the kind alone: status "Good" gives kind "offset_good" but
            // label "WW · Good".
            for (char c : mark.status) kind.push_back(text::to_lower_ascii(c));
            lines.push_back({std::move(kind), prefix + name + " · " + mark.status, mark.x,
                             mark.y, mark.x + sx, mark.y + sy, episode.center_ts, std::nullopt});
        };
        mark_line(episode.ww_mark, "WW");
        mark_line(episode.offset_mark, "OFFSET");
        lines.push_back({"offset_connector", "", episode.ww_mark.x, episode.ww_mark.y, episode.offset_mark.x,
                         episode.offset_mark.y, episode.center_ts, std::nullopt});
    }
}

tw::TrackLegPodiumScope rounding_overlays(const ResidentLeanLog& log, const tw::TrackWindowRequest& request,
                                          std::span<const uint32_t> row_ranges,
                                          const model::SelectionRoundingCutPosition& cut) {
    tw::TrackLegPodiumScope scope;
    scope.selectionKind = "rounding_distance";
    // Set before the first return, so each early exit reports it; it is cleared once a time has
    // been found.
    scope.unavailableReason = "rounding_cut_coverage_unavailable";
    const uint64_t n = log.length;
    const ResidentMetricColumn* ts_col = log.metric_by_key("ts");
    const ResidentMetricColumn* x_col = log.metric_by_key("x");
    const ResidentMetricColumn* y_col = log.metric_by_key("y");
    if (n == 0 || ts_col == nullptr) return scope;
    const std::vector<double> ts = ts_col->dense_f64_values(n);
    // A missing position column becomes NaN, which crossing refuses, so the scope ends up
    // unavailable.
    const std::vector<double> xs = x_col ? x_col->dense_f64_values(n) : std::vector<double>(n, std::nan(""));
    const std::vector<double> ys = y_col ? y_col->dense_f64_values(n) : std::vector<double>(n, std::nan(""));
    // Bit 1 means inside row_ranges and bit 2 inside the source ranges; a row needs both, hence
    // the test for 3.
    std::vector<uint8_t> in_play(n, 0);
    // Takes flat start and end pairs, end exclusive, clamped to the log. With n = 10, the values
    // -2, 4, 8, 15 mark rows 0 to 3 and 8 to 9. An odd trailing value is ignored.
    auto mark = [&](auto pairs, uint8_t bit) {
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
            const int64_t s = std::max<int64_t>(static_cast<int64_t>(pairs[i]), 0);
            const int64_t e = std::min<int64_t>(static_cast<int64_t>(pairs[i + 1]), static_cast<int64_t>(n));
            for (int64_t r = s; r < e; ++r) in_play[static_cast<std::size_t>(r)] |= bit;
        }
    };
    mark(row_ranges, 1);
    if (auto it = request.selectionSourceRangesByLog.find(log.log_id); it != request.selectionSourceRangesByLog.end()) {
        mark(std::span<const int32_t>(it->second), 2);
    } else {
        // Without source ranges for this log, row_ranges supplies both bits and decides alone.
        mark(row_ranges, 2);
    }
    for (uint64_t r = 0; r < n; ++r) {
        bool ok = in_play[r] == 3 && std::isfinite(ts[r]);
        if (ok && request.timeWindow) {
            ok = (!request.timeWindow->fromTsMs || ts[r] >= *request.timeWindow->fromTsMs) &&
                 (!request.timeWindow->toTsMs || ts[r] <= *request.timeWindow->toTsMs);
        }
        // From here on the mask is a plain 0 or 1 and no longer holds bits.
        in_play[r] = ok ? 1 : 0;
    }
    uint64_t first = 0;
    while (first < n && !in_play[first]) ++first;
    if (first == n) return scope;
    uint64_t last = n - 1;
    while (!in_play[last]) --last;
    // One hole rejects the log, since the elapsed time would otherwise include rows that are not
    // in play.
    for (uint64_t r = first; r <= last; ++r) {
        if (!in_play[r]) return scope;
    }
    // Entry must move along d and exit against it, so the two levels are crossed in opposite
    // directions.
    const double d = cut.kind == "windward" ? 1.0 : -1.0;
    auto crossing = [&](uint64_t r, double level, bool entry) -> std::optional<double> {
        if (!in_play[r - 1] || !in_play[r] || !(ts[r] > ts[r - 1])) return std::nullopt;
        if (!std::isfinite(xs[r - 1]) || !std::isfinite(ys[r - 1]) || !std::isfinite(xs[r]) || !std::isfinite(ys[r])) {
            return std::nullopt;
        }
        const double s0 = cut.wx * xs[r - 1] + cut.wy * ys[r - 1], s1 = cut.wx * xs[r] + cut.wy * ys[r];
        const double movement = d * (s1 - s0);
        if (entry ? !(movement > 0) : !(movement < 0)) return std::nullopt;
        // The movement test has excluded s1 == s0. With s0 = 10, s1 = 14 and level 11, f is 0.25,
        // so times 1000 and 2000 give 1250.
        const double f = (level - s0) / (s1 - s0);
        if (!(f >= 0.0 && f <= 1.0)) return std::nullopt;
        return ts[r - 1] + f * (ts[r] - ts[r - 1]);
    };
    std::optional<double> entry_time, exit_time;
    for (uint64_t r = 1; r < n; ++r) {
        // Earliest entry and latest exit are kept, so repeated crossings widen the measured time;
        // an exit not after the entry is refused below.
        if (auto t = crossing(r, cut.entry_y, true); t && (!entry_time || *t < *entry_time)) entry_time = t;
        if (auto t = crossing(r, cut.exit_y, false); t && (!exit_time || *t > *exit_time)) exit_time = t;
    }
    if (!entry_time || !exit_time) return scope;
    const double elapsed = *exit_time - *entry_time;
    if (!std::isfinite(elapsed) || !(elapsed > 0)) return scope;
    scope.elapsedMs = elapsed;
    scope.unavailableReason.reset();
    return scope;
}

}  // namespace tillerwise::core::windows
