/*
 * Turns a request that names a leg into a preview of where and when that leg was sailed, and
 * narrows the request to the same logs, rows and time window. The entry point checks purpose and
 * kind, then hands a "day:" value to the episode path or resolves a numeric leg itself. Both paths
 * choose eligible logs, run a detached selection for row intervals, build memberships from them
 * and rewrite the request as their last step. Row ranges are half-open throughout and times are in
 * milliseconds.
 */
#include "windows/track_window/leg_preview.hpp"

#include "json/record.hpp"
#include "selection/entry.hpp"
#include "text/ascii.hpp"
#include "text/number_text.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace tw = track::window;

namespace {

// Context added on each side of a leg or episode, two minutes: samples from 600000 to 900000 give
// a window from 480000 to 1020000.
constexpr double kPreviewPadMs = 120000.0;
constexpr double kPreviewStepMs = 10000.0;

SessionDiagnostics preview_failure(std::string_view code, std::string_view message) {
    return {SessionDiagnostic::error_owned(std::string(code), std::string(message))};
}

// Goes from log id to handle to log. The result is null when the id has no handle, so callers test
// it before use.
const ResidentLeanLog* preview_log(const CoreSession& session, const std::string& id) {
    const std::optional<uint64_t> handle = session.handle_for_log_id(id);
    return handle ? session.log(*handle) : nullptr;
}

struct PreviewRun {
    uint64_t start = 0, end = 0;  // rows, end exclusive
    double startTs = 0.0, endTs = 0.0;
};

// Runs of rows with a finite time, each row directly after the last, later and at most 10 s on.
std::vector<PreviewRun> preview_timed_runs(const std::vector<double>& ts, uint64_t start, uint64_t end) {
    std::vector<PreviewRun> runs;
    // Clamping to the column's size means that a log without times, whose vector is empty, yields
    // no runs instead of being read out of bounds.
    end = std::min<uint64_t>(end, ts.size());
    for (uint64_t r = start; r < end; ++r) {
        const double t = ts[r];
        if (!std::isfinite(t)) continue;
        // A non-finite row is skipped without touching the last run, so that run's end falls
        // behind r and the next timed row starts a new one. Times 0, 5000, 15000, 26000 on rows 0
        // to 3 give rows 0 to 3 (exclusive) and then row 3 alone, as the last step is 11000. A
        // repeated or backward time also splits.
        if (!runs.empty() && runs.back().end == r && t > runs.back().endTs && t - runs.back().endTs <= kPreviewStepMs) {
            runs.back().end = r + 1;
            runs.back().endTs = t;
        } else {
            runs.push_back({r, r + 1, t, t});
        }
    }
    return runs;
}

// Sorts half-open ranges, drops empty ones and joins those that overlap or touch: {5,8}, {0,3},
// {3,4}, {6,10} become {0,4}, {5,10}.
std::vector<std::pair<uint64_t, uint64_t>> preview_merge(std::vector<std::pair<uint64_t, uint64_t>> ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (const auto& r : ranges) {
        if (r.first >= r.second) continue;
        if (!merged.empty() && r.first <= merged.back().second) {
            // The maximum is needed because a range that starts later can end earlier, as {2,5}
            // does inside {0,10}.
            merged.back().second = std::max(merged.back().second, r.second);
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

// Writes the pairs one after the other: {0,4}, {5,10} become 0, 4, 5, 10. Rows beyond the int32
// range are held at its maximum, so the cast cannot turn them negative.
std::vector<int32_t> preview_flat(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    std::vector<int32_t> flat;
    for (const auto& [s, e] : ranges) {
        flat.push_back(static_cast<int32_t>(std::min<uint64_t>(s, std::numeric_limits<int32_t>::max())));
        flat.push_back(static_cast<int32_t>(std::min<uint64_t>(e, std::numeric_limits<int32_t>::max())));
    }
    return flat;
}

// A log without a "ts" column gives an empty vector, which the size checks of the callers treat as
// rows without a time.
std::vector<double> preview_ts(const ResidentLeanLog& log) {
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    return ts ? ts->dense_f64_values(log.length) : std::vector<double>{};
}

// Text of a window bound for the day preview's range id. A text with an exponent is replaced by
// the plain whole number, its fraction cut off, and a trailing ".0" is removed.
std::string preview_time_text(double v) {
    char buffer[text::kMaxDoubleTextLength];
    std::string out(buffer, text::format_double(v, buffer));
    if (out.find('e') != std::string::npos) out = std::to_string(static_cast<long long>(v));
    if (out.size() > 2 && out.compare(out.size() - 2, 2, ".0") == 0) out.resize(out.size() - 2);
    return out;
}

// The one place that changes the request. Both paths call it after their last check that can fail;
// calling it sooner would leave a half-narrowed request behind an error.
void preview_rewrite_request(tw::TrackWindowRequest& request, const std::vector<std::string>& visible,
                             std::map<std::string, std::vector<int32_t>> ranges, double from, double to) {
    request.visibleLogIds = visible;
    request.selectionSourceRangesByLog = std::move(ranges);
    request.sourceRangeScope = "full-log";
    request.timeWindow = tw::TrackWindowTimeWindow{from, to};
    request.segmentWinnerMode = "none";
    request.settings.showSegmentWinners = false;
}

// Finds the episode, pads its time span and selects rows of all legs in that window. The request
// gets the padded rows as ranges, while the memberships are those rows clipped to the episode's
// own entries.
Result<std::optional<LegTrackPreview>, SessionDiagnostics> resolve_day_preview(CoreSession& session,
                                                                              tw::TrackWindowRequest& request,
                                                                              const std::string& purpose) {
    constexpr std::string_view kCode = "day_leg_preview_invalid";
    // The caller returns early when this value is not set, so it can be dereferenced here. The
    // rewrite at the end does not touch it, so the reference stays good.
    const std::string& value = *request.legPreviewValue;
    const SharedDayLegState& day = session.shared_day_legs();
    if ((purpose != "leg-preview" && purpose != "day-leg-preview") || !day.enabled) {
        return Err{preview_failure(kCode, "Day preview requires an active experimental episode")};
    }
    const SharedDayLegEpisode* episode = nullptr;
    for (const SharedDayLegEpisode& e : day.episodes) {
        // The loop runs on after a match, so if two episodes shared an id the later one would be
        // used.
        if (e.id == value) episode = &e;
    }
    if (episode == nullptr) return Err{preview_failure(kCode, "Episode no longer exists")};
    if (!request.legPreviewSelectionJson) return Err{preview_failure(kCode, "Preview requires a fresh Selection request")};
    auto selection_request = json::decode_text<model::SelectionRequest>(*request.legPreviewSelectionJson);
    if (!selection_request) return Err{preview_failure(kCode, "Invalid preview Selection request")};

    // The episode's time span from its boats' rows.
    double start = std::numeric_limits<double>::infinity(), end = -start;
    std::map<std::string, std::vector<double>> times;
    for (const SharedDayLegEpisodeEntry& entry : episode->entries) {
        const ResidentLeanLog* log = preview_log(session, entry.log_id);
        // A log that cannot be resolved gets no entry in times, which also keeps it out of the
        // eligible list below.
        if (log == nullptr) continue;
        // An episode can hold several entries for one log. try_emplace keeps the column already
        // stored, and the eligibility and membership steps read these same vectors.
        auto& ts = times.try_emplace(entry.log_id, preview_ts(*log)).first->second;
        for (uint64_t r = entry.start_row; r < entry.end_row && r < ts.size(); ++r) {
            if (!std::isfinite(ts[r])) continue;
            start = std::min(start, ts[r]);
            end = std::max(end, ts[r]);
        }
    }
    const std::set<std::string> visible(request.visibleLogIds.begin(), request.visibleLogIds.end());
    std::vector<std::string> eligible;
    // start is still infinite when no entry has a timed row. Then eligible stays empty and the
    // error below returns, so the window computed after it has finite bounds.
    if (std::isfinite(start)) {
        const double from = start - kPreviewPadMs, to = end + kPreviewPadMs;
        for (const SharedDayLegEpisodeEntry& entry : episode->entries) {
            // An empty visible list means no restriction, but a log hidden by its fleet role is
            // dropped in either case.
            if ((!visible.empty() && visible.count(entry.log_id) == 0) || request.fleetRoleScope.is_hidden(entry.log_id)) {
                continue;
            }
            auto it = times.find(entry.log_id);
            if (it == times.end()) continue;
            bool overlaps = false;
            // All times of the log are tested, not just the entry's rows, so one sample anywhere
            // in the padded window is enough.
            for (double t : it->second) overlaps = overlaps || (std::isfinite(t) && t >= from && t <= to);
            if (overlaps) eligible.push_back(entry.log_id);
        }
    }
    std::sort(eligible.begin(), eligible.end());
    // unique removes only neighbours, hence the sort before it; a log with several entries would
    // otherwise be listed more than once.
    eligible.erase(std::unique(eligible.begin(), eligible.end()), eligible.end());
    if (eligible.empty()) return Err{preview_failure(kCode, "No visible eligible day boats in preview context")};
    const double from = start - kPreviewPadMs, to = end + kPreviewPadMs;
    model::SelectionRequest evaluation = *selection_request;
    // The leg filter is opened so that rows in the padding, which may belong to other legs, can be
    // selected too. The other filters stay as decoded.
    evaluation.filters.selected_leg = "all";
    evaluation.time_range = {from, to, "day-preview:" + episode->id + ":" + preview_time_text(from) + ":" + preview_time_text(to)};
    evaluation.options.skip_filter_refresh = false;
    evaluation.options.allow_filter_rebuild = true;
    evaluation.options.intervals_only = true;
    auto evaluated = selection::evaluate_selection_detached(session, evaluation);
    if (!evaluated) return Err{std::move(evaluated).error()};
    std::map<std::string, std::vector<int32_t>> ranges;
    std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> row_ranges;
    // Gives each eligible log an entry, left empty when the selection finds no rows for it. The
    // keys also serve as the filter for the result below.
    for (const std::string& id : eligible) ranges[id] = {};
    for (const selection::SelectionLogIntervals& log : evaluated->intervals_by_log) {
        if (!ranges.count(log.log_id)) continue;
        auto& list = row_ranges[log.log_id];
        for (const SelectionIntervalRun& run : log.intervals) list.push_back({run.start_index, run.end_index_exclusive});
        // list refers into row_ranges, so if the result names a log twice, the second set of runs
        // is merged with the first.
        list = preview_merge(std::move(list));
        ranges[log.log_id] = preview_flat(list);
    }
    LegTrackPreview preview;
    preview.value = value;
    preview.scopeLabel = "Shared all-day leg";
    preview.startTsMs = from;
    preview.endTsMs = to;
    for (const SharedDayLegEpisodeEntry& entry : episode->entries) {
        auto it = row_ranges.find(entry.log_id);
        if (it == row_ranges.end()) continue;
        // The lookup finds an existing column: row_ranges holds only eligible logs, and a log
        // without an entry in times never becomes eligible.
        const std::vector<double>& ts = times[entry.log_id];
        for (const auto& [s, e] : it->second) {
            // Clips a selected range to the entry. Entry rows 100 to 200 and selected rows 80 to
            // 150 give 100 to 150, marked partial because 150 is short of 200.
            const uint64_t a = std::max(s, entry.start_row), b = std::min(e, entry.end_row);
            if (a >= b) continue;
            LegPreviewMembership m{entry.log_id, a, b, 0.0, 0.0, a > entry.start_row || b < entry.end_row};
            // A row without a usable time falls back to the unpadded start of the whole episode,
            // not of this entry; the end works the same way with the last included row, b - 1.
            m.startTsMs = a < ts.size() && std::isfinite(ts[a]) ? ts[a] : start;
            m.endTsMs = b - 1 < ts.size() && std::isfinite(ts[b - 1]) ? ts[b - 1] : end;
            preview.memberships.push_back(m);
        }
    }
    preview_rewrite_request(request, eligible, std::move(ranges), from, to);
    return std::optional<LegTrackPreview>(std::move(preview));
}

}  // namespace

// An ordinary leg takes two selections. The first, filtered to the leg over the full time span,
// yields the memberships; the second, over all legs within the padded span, yields the context
// around them.
Result<std::optional<LegTrackPreview>, SessionDiagnostics> resolve_leg_track_preview(CoreSession& session,
                                                                                    tw::TrackWindowRequest& request) {
    if (!request.legPreviewValue) return std::optional<LegTrackPreview>();
    constexpr std::string_view kCode = "leg_preview_invalid";
    const std::string purpose = text::trimmed_lower_ascii(request.purpose);
    const std::string& value = *request.legPreviewValue;
    const bool day = value.rfind("day:", 0) == 0;
    if (purpose != "leg-preview" && purpose != "day-leg-preview") {
        return Err{preview_failure(kCode, "Leg preview requires a detached preview purpose")};
    }
    // A missing kind counts as "day", so a request for an ordinary leg has to state its kind.
    const std::string kind = request.legPreviewKind.value_or("day");
    // A day value needs kind "day" and accepts both purposes; a numeric value needs kind
    // "ordinary" and the purpose "leg-preview".
    if (day ? kind != "day" : (kind != "ordinary" || purpose != "leg-preview")) {
        return Err{preview_failure(kCode, "Preview identity kind does not match its Selection value")};
    }
    if (day) return resolve_day_preview(session, request, purpose);
    // The number serves only to check the value. The text as received goes into the leg filter and
    // the range ids.
    const std::optional<double> leg = text::parse_double(std::string(text::trim_unicode_whitespace(value)));
    if (!leg || !std::isfinite(*leg)) return Err{preview_failure(kCode, "Ordinary preview requires an existing numeric leg")};
    if (!request.legPreviewSelectionJson) return Err{preview_failure(kCode, "Preview requires a fresh Selection request")};
    auto selection_request = json::decode_text<model::SelectionRequest>(*request.legPreviewSelectionJson);
    if (!selection_request) return Err{preview_failure(kCode, "Invalid preview Selection request")};

    const std::set<std::string> visible(request.visibleLogIds.begin(), request.visibleLogIds.end());
    const SharedDayLegState& day_state = session.shared_day_legs();
    std::set<std::string> eligible_set;
    for (const std::string& id : selection_request->open_log_ids) {
        if (!visible.empty() && visible.count(id) == 0) continue;
        if (request.fleetRoleScope.is_hidden(id)) continue;
        // While shared day legs are enabled, a log that has any of them is left out of ordinary
        // previews.
        if (day_state.enabled) {
            auto spans = day_state.legs_by_log.find(id);
            if (spans != day_state.legs_by_log.end() && !spans->second.empty()) continue;
        }
        eligible_set.insert(id);
    }
    const std::vector<std::string> eligible(eligible_set.begin(), eligible_set.end());
    if (eligible.empty()) return Err{preview_failure(kCode, "No visible eligible logs for this leg")};
    std::map<std::string, std::vector<double>> times;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const std::string& id : eligible) {
        const ResidentLeanLog* log = preview_log(session, id);
        if (log == nullptr) continue;
        const std::vector<double>& ts = times.emplace(id, preview_ts(*log)).first->second;
        for (double t : ts) {
            if (!std::isfinite(t)) continue;
            lo = std::min(lo, t);
            hi = std::max(hi, t);
        }
    }
    if (!std::isfinite(lo)) return Err{preview_failure(kCode, "This leg has no timestamped context")};

    model::SelectionRequest full = *selection_request;
    full.filters.selected_leg = value;
    // lo and hi span the eligible logs that have times, so this range cuts off none of their timed
    // rows and the narrowing is left to the filters.
    full.time_range = {lo, hi, "leg-preview:" + value + ":full"};
    full.options.skip_filter_refresh = false;
    full.options.allow_filter_rebuild = true;
    full.options.intervals_only = true;
    auto evaluated = selection::evaluate_selection_detached(session, full);
    if (!evaluated) return Err{std::move(evaluated).error()};
    LegTrackPreview preview;
    preview.value = value;
    for (const selection::SelectionLogIntervals& log : evaluated->intervals_by_log) {
        auto ts = times.find(log.log_id);
        if (ts == times.end()) continue;
        for (const SelectionIntervalRun& run : log.intervals) {
            // A selected run can contain time gaps. Each timed piece becomes its own membership,
            // and rows without a time belong to none.
            for (const PreviewRun& r : preview_timed_runs(ts->second, run.start_index, run.end_index_exclusive)) {
                preview.memberships.push_back({log.log_id, r.start, r.end, r.startTs, r.endTs, false});
            }
        }
    }
    if (preview.memberships.empty()) {
        return Err{preview_failure(kCode, "This leg has no samples in the current race and filters")};
    }
    // Pads each membership on its own, then joins windows that overlap or touch. An end at 1300000
    // reaches to 1420000: a next start at 1500000 opens at 1380000 and joins, one at 2000000 opens
    // at 1880000 and stays apart.
    std::vector<std::pair<double, double>> windows;
    for (const LegPreviewMembership& m : preview.memberships) windows.push_back({m.startTsMs - kPreviewPadMs, m.endTsMs + kPreviewPadMs});
    std::sort(windows.begin(), windows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<double, double>> merged;
    for (const auto& w : windows) {
        if (!merged.empty() && !(w.first > merged.back().second)) {
            merged.back().second = std::max(merged.back().second, w.second);
        } else {
            merged.push_back(w);
        }
    }
    // merged has at least one window, as memberships is not empty here. Start and end enclose all
    // windows and also the gaps between them.
    preview.startTsMs = merged.front().first;
    preview.endTsMs = merged.back().second;
    if (selection_request->filters.selected_race == "all") {
        bool races = false;
        for (const LegPreviewMembership& m : preview.memberships) {
            if (const ResidentLeanLog* log = preview_log(session, m.logId)) {
                // One log with a membership and a race marker is enough for the label "All races".
                races = races || log->metadata.is_sail_gp_csv ||
                        !text::trim_unicode_whitespace(log->metadata.race_type).empty();
            }
        }
        preview.scopeLabel = races ? "All races" : "All logs";
    } else {
        preview.scopeLabel = "Race " + selection_request->filters.selected_race;
    }

    model::SelectionRequest context = *selection_request;
    context.filters.selected_leg = "all";
    context.time_range = {preview.startTsMs, preview.endTsMs, "leg-preview:" + value + ":context"};
    context.options = full.options;
    auto context_result = selection::evaluate_selection_detached(session, context);
    if (!context_result) return Err{std::move(context_result).error()};

    std::map<std::string, std::vector<int32_t>> ranges;
    for (const std::string& id : eligible) {
        auto ts = times.find(id);
        const ResidentLeanLog* log = preview_log(session, id);
        if (ts == times.end() || log == nullptr || log->metric_by_key("ts") == nullptr) {
            // The log stays in the request with an empty range, but gets no boat.
            ranges[id] = {};
            continue;
        }
        std::vector<std::pair<uint64_t, uint64_t>> rows;
        for (const selection::SelectionLogIntervals& li : context_result->intervals_by_log) {
            if (li.log_id != id) continue;
            for (const SelectionIntervalRun& run : li.intervals) {
                for (uint64_t r = run.start_index; r < run.end_index_exclusive && r < ts->second.size(); ++r) {
                    const double t = ts->second[r];
                    // The context selection ran over the whole enclosing span, so rows in the gaps
                    // between separate windows have to be removed here.
                    const bool inside = std::isfinite(t) && std::any_of(merged.begin(), merged.end(), [&](const auto& w) {
                                            return t >= w.first && t <= w.second;
                                        });
                    if (!inside) continue;
                    if (!rows.empty() && rows.back().second == r) {
                        rows.back().second = r + 1;
                    } else {
                        rows.push_back({r, r + 1});
                    }
                }
            }
        }
        for (const LegPreviewMembership& m : preview.memberships) {
            // Adds the leg's own rows even where the context selection did not return them; the
            // merge below absorbs the duplicates.
            if (m.logId == id) rows.push_back({m.startIndex, m.endIndex});
        }
        rows = preview_merge(std::move(rows));
        ranges[id] = preview_flat(rows);
        if (rows.empty()) continue;
        LegPreviewBoat boat;
        boat.logId = id;
        boat.name = log->metadata.team_name.empty() ? id : log->metadata.team_name;
        for (const auto& [s, e] : rows) {
            // Splits again at time gaps, so a boat's context shows separate spans instead of one
            // that bridges missing samples.
            for (const PreviewRun& r : preview_timed_runs(ts->second, s, e)) boat.context.push_back({r.startTs, r.endTs});
        }
        preview.boats.push_back(std::move(boat));
    }
    preview_rewrite_request(request, eligible, std::move(ranges), preview.startTsMs, preview.endTsMs);
    return std::optional<LegTrackPreview>(std::move(preview));
}

}  // namespace tillerwise::core::windows

// The compiled codecs of the records of leg_preview.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(windows::LegTrackPreview, to_value);
}  // namespace tillerwise::core::json
