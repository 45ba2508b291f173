/*
 * Cuts the rows that passed the filters down to the requested time range, splits them into runs of
 * consecutive samples and, if enabled, keeps the rows from the crowded part of an angle and speed
 * histogram. select_rows drives it: intervals become runs, and common_polar_filter then rewrites
 * the run map in place. That filter reads the runs twice, first to count samples over all logs and
 * then to judge rows against the totals, so no log may be trimmed before the counting is done. A
 * log left without rows has no entry in the result.
 */
#include "selection/selection_stage.hpp"

#include "base/whole_numbers.hpp"
#include "model/column_helpers.hpp"
#include "selection/angle_source.hpp"
#include "selection/number_text.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

namespace tillerwise::core::selection {

// A run ends where seq fails to step by one, or at the end of its interval. Rows 4, 5, 6 with seq
// 7, 8, 10 give the runs 4 to 6 with length 2 and 6 to 7 with length 1, ends exclusive.
SelectionRuns selection_interval_runs(const ResidentLeanLog& log, const Intervals& intervals) {
    SelectionRuns out;
    model::BlockedColumnReader seq(log.metric_by_key("seq"));
    for (const RowInterval& iv : intervals) {
        if (iv.end <= iv.start) continue;
        // Without seq nothing shows that rows follow each other, so they become runs of one row.
        if (seq.column() == nullptr) {
            for (uint64_t r = iv.start; r < iv.end; ++r) out.push_back({r, r + 1, 1});
            continue;
        }
        uint64_t start = iv.start;
        double prev = seq.at(iv.start);
        for (uint64_t r = iv.start; r + 1 < iv.end; ++r) {
            const double next = seq.at(r + 1);
            const bool follows = is_next_whole_number(prev, next) ||
                                 (std::isfinite(prev) && std::isfinite(next) && rounded_seq(next) == rounded_seq(prev) + 1);
            if (!follows) {
                out.push_back({start, r + 1, r + 1 - start});
                start = r + 1;
            }
            prev = next;
        }
        out.push_back({start, iv.end, iv.end - start});
    }
    return out;
}

namespace {

Intervals within_time_range(const ResidentLeanLog& log, const Intervals& list, double from, double to) {
    model::BlockedColumnReader ts(log.metric_by_key("ts"));
    // No time column means no rows, even when both bounds are open.
    if (ts.column() == nullptr) return {};
    return passing_runs_within(list, [&](uint64_t r) {
        const double t = ts.at(r);  // NaN, which passes no bound, where the row has no time
        return t >= from && t <= to;
    });
}

struct PolarBin {
    uint64_t count = 0;
    double angle_sum = 0;
    double speed_sum = 0;
};

struct PolarGroup {
    uint64_t n = 0;
    // Order of first appearance, kept because the hash map has no dependable iteration order. On
    // equal counts the bin seen first becomes the peak.
    std::vector<std::string> bin_order;
    std::unordered_map<std::string, PolarBin> bins;
    // Peak
    bool has_peak = false;
    uint64_t peak_count = 0;
    double peak_angle = 0;
    double peak_speed = 0;
    std::unordered_map<std::string, bool> top;  // "top_percentage" bins
};

struct Sample {
    std::string group;
    std::string bin;
    double abs_angle = 0;
    double speed = 0;
};

class SampleReader {
public:
    SampleReader(const SelectionLogEntry& entry, const PolarAngleSource& source, double wind, bool by_boat)
        : sog_(entry.log->metric_by_key("sog")),
          side_(entry.log->metric_by_key("starboard")),
          angle_(*entry.log, source, wind) {
        // A blank boat key falls back to the log id, so that logs without a boat are not pooled
        // together.
        if (by_boat) {
            const std::string_view boat = text::trim_unicode_whitespace(entry.request_log->boat_key);
            boat_ = boat.empty() ? entry.request_log->log_id : std::string(boat);
        } else {
            boat_ = "global";
        }
    }

    std::optional<Sample> at(uint64_t row) const {
        const auto speed = finite_at(sog_, row);
        if (!speed) return std::nullopt;
        const auto angle = angle_.at(row);
        if (!angle) return std::nullopt;
        const auto side = finite_at(side_, row);
        if (!side) return std::nullopt;
        // A side that rounds to neither 1 nor 0 drops the row.
        const double rs = round_half_away(*side);
        const char* side_text = rs == 1 ? "starboard" : rs == 0 ? "port" : nullptr;
        if (side_text == nullptr) return std::nullopt;
        Sample s;
        s.abs_angle = std::min(std::fabs(fold_angle_deg(*angle)), 180.0);
        s.speed = *speed;
        s.group = boat_ + "|" + side_text;
        // Bins are 2 degrees wide and half a speed unit high: 43.7 degrees at speed 12.3 falls
        // into "21:24".
        s.bin = std::to_string(static_cast<int64_t>(std::floor(s.abs_angle * 0.5))) + ":" +
                std::to_string(static_cast<int64_t>(std::floor(s.speed * 2)));
        return s;
    }

private:
    const ResidentMetricColumn* sog_;
    const ResidentMetricColumn* side_;
    AngleReader angle_;
    std::string boat_;
};

void common_polar_filter(const model::SelectionRequest& request, const SelectionFilterState& state,
                         const SelectionLogEntries& entries, std::map<uint64_t, SelectionRuns>& result) {
    const double p = state.common_polar.slider_pct / 100.0;
    // The floor of 1 percent applies to "top_percentage"; the other modes use p, which may be 0.
    const double q = std::max(p, 0.01);
    const PolarAngleSource source = parse_angle_source(request.filters.polar.angle_source);
    const bool by_boat = state.common_polar.grouping == "boat";
    const std::string& mode = state.common_polar.mode;

    std::unordered_map<std::string, PolarGroup> groups;
    // The logs with runs, each once, in request order.
    std::vector<const SelectionLogEntry*> logs;
    // A handle must occur once in logs: a second visit would count its samples twice, and
    // result.at would throw if the first visit had erased the log.
    for (const SelectionLogEntry& e : entries) {
        if (!result.contains(e.log_handle)) continue;
        bool seen = false;
        for (const auto* l : logs) seen = seen || l->log_handle == e.log_handle;
        if (!seen) logs.push_back(&e);
    }
    // A later entry of the same handle is the one whose runs were stored.
    for (auto*& l : logs) {
        for (const SelectionLogEntry& e : entries) {
            if (e.log_handle == l->log_handle) l = &e;
        }
    }
    for (const SelectionLogEntry* e : logs) {
        const SampleReader reader(*e, source, request.wind_angle_deg, by_boat);
        for (const SelectionIntervalRun& run : result.at(e->log_handle)) {
            for (uint64_t r = run.start_index; r < run.end_index_exclusive; ++r) {
                auto s = reader.at(r);
                if (!s) continue;
                PolarGroup& g = groups[s->group];
                g.n += 1;
                auto [it, inserted] = g.bins.try_emplace(s->bin);
                if (inserted) g.bin_order.push_back(s->bin);
                it->second.count += 1;
                it->second.angle_sum += s->abs_angle;
                it->second.speed_sum += s->speed;
            }
        }
    }
    for (auto& entry : groups) {
        PolarGroup& g = entry.second;
        if (g.bin_order.empty()) continue;
        const std::string* peak = nullptr;
        for (const std::string& b : g.bin_order) {
            if (peak == nullptr || g.bins[b].count > g.bins[*peak].count) peak = &b;
        }
        // A bin is created together with its first sample, so count is not 0 here. The peak is the
        // mean of the bin's samples, not the middle of the bin.
        const PolarBin& pb = g.bins[*peak];
        g.has_peak = true;
        g.peak_count = pb.count;
        g.peak_angle = pb.angle_sum / static_cast<double>(pb.count);
        g.peak_speed = pb.speed_sum / static_cast<double>(pb.count);
        if (mode == "top_percentage") {
            std::vector<std::string> order = g.bin_order;
            std::sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
                const uint64_t ca = g.bins[a].count;
                const uint64_t cb = g.bins[b].count;
                return ca != cb ? ca > cb : a < b;
            });
            // With 10 samples and a slider of 25, k is 3. The fullest bins are taken whole until
            // they hold k samples: counts of 2 and 2 reach 4 and stop the loop.
            const double k = std::max(std::ceil(q * static_cast<double>(g.n)), 1.0);
            uint64_t cumulative = 0;
            for (const std::string& b : order) {
                g.top[b] = true;
                cumulative += g.bins[b].count;
                if (static_cast<double>(cumulative) >= k) break;
            }
        }
    }
    for (const SelectionLogEntry* e : logs) {
        const SampleReader reader(*e, source, request.wind_angle_deg, by_boat);
        const ResidentMetricColumn* seq = e->log->metric_by_key("seq");
        std::vector<uint64_t> kept;
        for (const SelectionIntervalRun& run : result.at(e->log_handle)) {
            for (uint64_t r = run.start_index; r < run.end_index_exclusive; ++r) {
                auto s = reader.at(r);
                if (!s) continue;
                auto git = groups.find(s->group);
                if (git == groups.end() || !git->second.has_peak) continue;
                PolarGroup& g = git->second;
                // A mode that matches none of the branches leaves this false, which empties the
                // logs.
                bool keep = false;
                if (mode == "cluster_radius") {
                    // An ellipse around the peak, whose half-axes grow from 1 degree and 0.2 speed
                    // units at p 0 to 60 degrees and 10 units at p 1.
                    keep = std::hypot(std::fabs(s->abs_angle - g.peak_angle) / (p * 59 + 1),
                                      std::fabs(s->speed - g.peak_speed) / (p * 9.8 + 0.2)) <= 1;
                } else if (mode == "density_threshold") {
                    const auto bit = g.bins.find(s->bin);
                    const double g_count = static_cast<double>(g.peak_count);
                    // The bar sinks from the peak count at p 0 to a single sample at p 1; a peak
                    // of 101 at p 0.25 needs 76.
                    const double threshold = std::max(std::ceil(g_count - p * (g_count - 1)), 1.0);
                    keep = bit != g.bins.end() && static_cast<double>(bit->second.count) >= threshold;
                } else if (mode == "top_percentage") {
                    keep = g.top.contains(s->bin);
                }
                if (keep) kept.push_back(r);
            }
        }
        std::sort(kept.begin(), kept.end());
        kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
        Intervals intervals;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const uint64_t r = kept[i];
            bool continues = false;
            if (!intervals.empty() && intervals.back().end == r) {
                // Adjacent rows are parted when both have a seq value and these do not follow each
                // other; a missing value does not part them here. selection_interval_runs applies
                // its own test to the result.
                const auto a = finite_at(seq, r - 1);
                const auto b = finite_at(seq, r);
                continues = !(a && b) || is_next_whole_number(*a, *b) || rounded_seq(*b) == rounded_seq(*a) + 1;
            }
            if (continues) {
                intervals.back().end = r + 1;
            } else {
                intervals.push_back({r, r + 1});
            }
        }
        SelectionRuns runs = selection_interval_runs(*e->log, intervals);
        if (runs.empty()) {
            result.erase(e->log_handle);
        } else {
            result[e->log_handle] = std::move(runs);
        }
    }
}

}  // namespace

std::map<uint64_t, SelectionRuns> select_rows(const model::SelectionRequest& request, const SelectionFilterState& state,
                                              const SelectionLogEntries& entries,
                                              const std::map<uint64_t, Intervals>& filter_intervals) {
    std::map<uint64_t, SelectionRuns> result;
    // For one exact rounding in overall mode the time range is not applied, so rows outside it
    // stay selected.
    const bool skip_time = request.options.exact_rounding_event && state.roundings == "only" &&
                           state.rounding_mode == "overall";
    const double from = request.time_range.from_ts_ms.value_or(-std::numeric_limits<double>::infinity());
    const double to = request.time_range.to_ts_ms.value_or(std::numeric_limits<double>::infinity());
    for (const SelectionLogEntry& entry : entries) {
        const auto it = filter_intervals.find(entry.log_handle);
        if (it == filter_intervals.end()) continue;
        Intervals list = skip_time ? it->second : within_time_range(*entry.log, it->second, from, to);
        if (list.empty()) continue;
        SelectionRuns runs = selection_interval_runs(*entry.log, list);
        // A later entry with the same handle replaces the earlier runs, unless it has none of its
        // own.
        if (!runs.empty()) result[entry.log_handle] = std::move(runs);
    }
    // Comes after the time cut, so the histogram counts just the rows that survived it.
    if (state.common_polar.enabled) common_polar_filter(request, state, entries, result);
    std::erase_if(result, [](const auto& kv) { return kv.second.empty(); });
    return result;
}

}  // namespace tillerwise::core::selection
