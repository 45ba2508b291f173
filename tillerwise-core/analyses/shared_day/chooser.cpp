/*
 * Turns finished episodes and per-log detections into picker rows, two stepping orders and one
 * lane per boat. Each episode is first measured for time sailed together, then compared with the
 * other episodes to find portions of larger fleet legs, and only then given its category. The logs
 * then add their lanes and a row for each unclassified stretch. Rows are sorted once at the end,
 * and both stepping orders are read off the sorted rows, so nothing may be added after that sort.
 */
#include "analyses/shared_day/chooser.hpp"

#include "base/total_order.hpp"
#include "codec/hex.hpp"
#include "model/core_session.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

namespace tillerwise::core::analyses {

using namespace model;

namespace {

// Three minutes, inclusive. The same limit separates sustained from short episodes and decides
// whether a larger episode can make a smaller one its portion.
constexpr double kSustainedMs = 180000.0;
constexpr double kPortionOverlapMs = 60000.0;
constexpr uint64_t kLargerFleet = 3;


// The length before the log id keeps the fields apart even if the id itself contains colons: "a:1"
// gives "day-context:3:a:1:" and then the two times. The times are written from their bits, so no
// decimal rounding can make two different intervals share an id.
std::string context_entry_id(std::string_view log_id, const TimeInterval& interval) {
    std::string id = "day-context:";
    id += std::to_string(log_id.size());
    id += ':';
    id += log_id;
    id += ':';
    id += codec::double_bits_hex(interval.start_ts_ms);
    id += ':';
    id += codec::double_bits_hex(interval.end_ts_ms);
    return id;
}

bool shares_physical_leg(const DayEpisode& a, const DayEpisode& b) {
    for (const EpisodeMembership& m : a.memberships) {
        for (const EpisodeMembership& n : b.memberships) {
            if (m.physical_leg_id == n.physical_leg_id) return true;
        }
    }
    return false;
}

// Episodes that are only a portion of a larger fleet leg sailed at the same time.
std::vector<bool> shared_portion_flags(const std::vector<DayEpisode>& episodes, const std::vector<double>& co_sailing) {
    // Indexed like the episodes argument. Only the visit list is sorted, so the caller can look up
    // flags by its own episode index.
    std::vector<bool> flags(episodes.size(), false);
    std::vector<std::size_t> visit(episodes.size());
    for (std::size_t i = 0; i < visit.size(); ++i) visit[i] = i;
    std::stable_sort(visit.begin(), visit.end(), [&](std::size_t a, std::size_t b) {
        return total_order_compare(episodes[a].coverage_start_ts_ms, episodes[b].coverage_start_ts_ms) < 0;
    });
    std::vector<std::size_t> active;
    for (std::size_t t : visit) {
        const DayEpisode& et = episodes[t];
        // Episodes arrive in order of coverage start, so one that ended before this start cannot
        // meet a later one either and can be dropped for good.
        std::erase_if(active, [&](std::size_t v) { return episodes[v].coverage_end_ts_ms < et.coverage_start_ts_ms; });
        for (std::size_t v : active) {
            const DayEpisode& ev = episodes[v];
            if (ev.kind != et.kind || !shares_physical_leg(et, ev)) continue;
            const double overlap = std::min(et.coverage_end_ts_ms, ev.coverage_end_ts_ms) -
                                   std::max(et.coverage_start_ts_ms, ev.coverage_start_ts_ms);
            // Written as a negated >= so that a NaN overlap is skipped too.
            if (!(overlap >= kPortionOverlapMs)) continue;
            // Visiting order says nothing about size, so both directions are tested. With 4 boats
            // and 200000 ms together in et, 2 boats in ev and 90000 ms of overlap, ev is flagged.
            // Equal participant counts flag neither.
            if (co_sailing[t] >= kSustainedMs && et.participant_count >= kLargerFleet &&
                et.participant_count > ev.participant_count) {
                flags[v] = true;
            }
            if (co_sailing[v] >= kSustainedMs && ev.participant_count >= kLargerFleet &&
                ev.participant_count > et.participant_count) {
                flags[t] = true;
            }
        }
        active.push_back(t);
    }
    return flags;
}

// Converts unclassified row ranges to times, merges them, then cuts them to the recorded intervals
// so that a stretch never spans a recording gap. The recording argument is expected to be merged
// already.
std::vector<TimeInterval> unclassified_intervals(const ResidentLeanLog& log, const DayLegDetection& detection,
                                                 const std::vector<TimeInterval>& recording) {
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    if (ts == nullptr) return {};
    std::vector<TimeInterval> raw;
    for (const UnclassifiedRange& range : detection.unclassified) {
        const auto start = ts->has_finite_value_at(range.start);
        // Range ends are exclusive, so the last row is end - 1. The test for 0 keeps the unsigned
        // index from wrapping on an empty range.
        const auto end = ts->has_finite_value_at(range.end == 0 ? 0 : range.end - 1);
        if (!start || !end || *start > *end) continue;
        raw.push_back({*start, *end});
    }
    std::vector<TimeInterval> clipped;
    for (const TimeInterval& u : merge_time_intervals(std::move(raw))) {
        for (const TimeInterval& r : recording) {
            const double s = std::max(u.start_ts_ms, r.start_ts_ms);
            const double e = std::min(u.end_ts_ms, r.end_ts_ms);
            // Equality is kept on purpose: a range of one row has the same start and end time and
            // would vanish under a strict comparison.
            if (s <= e) clipped.push_back({s, e});
        }
    }
    return merge_time_intervals(std::move(clipped));
}

}  // namespace

std::string day_boat_name(const ResidentLeanLog& log) {
    const std::string& team = log.metadata.team_name;
    // The cast is needed because std::isspace is undefined for negative char values, which UTF-8
    // bytes can produce.
    if (std::any_of(team.begin(), team.end(), [](char c) { return !std::isspace(static_cast<unsigned char>(c)); })) {
        return team;
    }
    if (log.metadata.boat_number) return "Boat " + std::to_string(*log.metadata.boat_number);
    return log.log_id;
}

std::vector<TimeInterval> merge_time_intervals(std::vector<TimeInterval> intervals) {
    std::stable_sort(intervals.begin(), intervals.end(), [](const TimeInterval& a, const TimeInterval& b) {
        return total_order_compare(a.start_ts_ms, b.start_ts_ms) < 0;
    });
    std::vector<TimeInterval> out;
    for (const TimeInterval& i : intervals) {
        if (!out.empty() && i.start_ts_ms <= out.back().end_ts_ms) {
            // The max matters when one interval lies inside another: [0,100] followed by [20,30]
            // must stay [0,100]. Touching intervals join, so [0,10] and [10,20] become [0,20].
            out.back().end_ts_ms = std::max(out.back().end_ts_ms, i.end_ts_ms);
        } else {
            out.push_back(i);
        }
    }
    return out;
}

double co_sailing_ms(const DayEpisode& episode) {
    double best = 0;
    const auto& ms = episode.memberships;
    for (std::size_t i = 0; i < ms.size(); ++i) {
        for (std::size_t j = i + 1; j < ms.size(); ++j) {
            if (ms[i].log_id == ms[j].log_id) continue;
            const double overlap =
                std::min(ms[i].end_ts_ms, ms[j].end_ts_ms) - std::max(ms[i].start_ts_ms, ms[j].start_ts_ms);
            // Takes the best single pair, not a sum over pairs. Spans 0 to 300000 and 100000 to
            // 250000 give 150000; disjoint spans give a negative overlap, which is raised to 0.
            best = std::max(best, std::max(0.0, overlap));
        }
    }
    return best;
}

DayChooser build_day_chooser(const CoreSession& session, const SharedDayLegs& legs) {
    DayChooser chooser;
    std::vector<double> co_sailing;
    for (const DayEpisode& e : legs.episodes) co_sailing.push_back(co_sailing_ms(e));
    const std::vector<bool> portion = shared_portion_flags(legs.episodes, co_sailing);

    for (std::size_t i = 0; i < legs.episodes.size(); ++i) {
        const DayEpisode& e = legs.episodes[i];
        DayChooserEntry entry;
        entry.id = e.id;
        entry.episode_id = e.id;
        // The order of these tests sets the precedence: one participant is solo whatever the flags
        // say, and a portion stays a portion even if its own boats sailed together for over three
        // minutes.
        if (e.participant_count < 2) {
            entry.category = "solo";
        } else if (portion[i]) {
            entry.category = "shared_portion";
        } else {
            entry.category = co_sailing[i] >= kSustainedMs ? "sustained_shared" : "short_shared";
        }
        entry.kind = e.kind;
        entry.leg_no = e.leg_no;
        entry.participant_count = e.participant_count;
        entry.start_ts_ms = e.coverage_start_ts_ms;
        entry.end_ts_ms = e.coverage_end_ts_ms;
        entry.co_sailing_ms = co_sailing[i];
        chooser.entries.push_back(std::move(entry));
    }

    for (const auto& [log_id, detection] : legs.detections) {
        const auto handle = session.handle_for_log_id(log_id);
        const ResidentLeanLog* log = handle ? session.log(*handle) : nullptr;
        if (log == nullptr) continue;
        DayChooserBoat boat;
        boat.log_id = log_id;
        boat.name = day_boat_name(*log);
        // Detection starts a new interval when time steps back, so its list may be unsorted or
        // overlapping. The merged list must exist before the next line clips against it.
        boat.recording = merge_time_intervals(detection.recording);
        boat.unclassified = unclassified_intervals(*log, detection, boat.recording);
        for (const TimeInterval& interval : boat.unclassified) {
            DayChooserEntry entry;
            // episode_id is left unset here, which is what later keeps these rows out of
            // shared_order.
            entry.id = context_entry_id(log_id, interval);
            entry.category = "unclassified";
            entry.kind = "Unclassified";
            entry.participant_count = 1;
            entry.start_ts_ms = interval.start_ts_ms;
            entry.end_ts_ms = interval.end_ts_ms;
            entry.log_id = log_id;
            chooser.entries.push_back(std::move(entry));
        }
        for (const PhysicalLeg& leg : detection.physical_legs) {
            boat.physical_legs.push_back(
                {leg.id, leg.kind, leg.start_ts_ms, leg.end_ts_ms, leg.partial_start || leg.partial_end});
        }
        // The day's bounds come from recordings rather than rows, so time without any leg still
        // counts. With no recorded interval at all they stay unset.
        for (const TimeInterval& r : boat.recording) {
            if (!chooser.start_ts_ms || total_order_compare(r.start_ts_ms, *chooser.start_ts_ms) < 0) {
                chooser.start_ts_ms = r.start_ts_ms;
            }
            if (!chooser.end_ts_ms || total_order_compare(r.end_ts_ms, *chooser.end_ts_ms) > 0) {
                chooser.end_ts_ms = r.end_ts_ms;
            }
        }
        chooser.boats.push_back(std::move(boat));
    }

    std::stable_sort(chooser.entries.begin(), chooser.entries.end(), [](const DayChooserEntry& a, const DayChooserEntry& b) {
        const int c = total_order_compare(a.start_ts_ms, b.start_ts_ms);
        // Ties on start time fall back to the id, so the row order does not depend on the order in
        // which episodes and boats were added.
        return c != 0 ? c < 0 : a.id < b.id;
    });
    for (const DayChooserEntry& e : chooser.entries) {
        if (e.episode_id && e.participant_count >= 2) chooser.shared_order.push_back(e.id);
        chooser.activity_order.push_back(e.id);
    }
    return chooser;
}

}  // namespace tillerwise::core::analyses
