// The fleet comparison: every boat resolved on one common timeline, ordered, ranked, measured
// against a reference boat ("dtl"), then the time to the leader at equal progress ("ttl").

#include "base/row_order.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "crosslog/kernel_internal.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>

namespace tillerwise::core::crosslog::detail {

namespace {

using calculation_timing::OperationStopwatch;

// A cap on the estimated size of a retained timeline. A larger one is still built and used for the
// call, but is not left in the caller's slot.
constexpr uint64_t kTimelineCacheLimitBytes = 16777216;
// Two samples whose times differ by more than a minute have no distance between them. This matters
// for finished boats, whose samples keep their finish time while the timeline moves on.
constexpr double kProgressGapLimitMs = 60000.0;
// The walk's resolved samples held at once: a block of instants for every boat.
constexpr std::size_t kResolveBlockBytes = 262144;

// One boat's rows around one instant: the row closest in time and the row the cursor stopped at.
// Interpolation starts from the cursor row, while an exact hit is looked for at the nearest one.
struct RowPair {
    int64_t nearest = -1;  // -1: none
    int64_t cursor = -1;
};

// What the caller's slot keeps between calls.
struct CrossLogTimelineCache {
    // The key, the log ids, the gap and the boats' times must all match before the cache is used
    // again.
    std::string key;
    std::vector<std::string> log_ids;
    uint64_t gap_bits = 0;
    // Full copies of the boats' times. They are compared on the next call, so a log whose times
    // changed under the same id misses the cache.
    std::vector<std::vector<double>> times;
    std::vector<double> timeline;
    std::vector<RowPair> pairs;  // timeline index * boats + boat
};

// One log as the walk reads it, with direction codes, outside flags and the finish row worked out
// once. It points into the decoded log and its output columns, so it is valid only while both stay
// in place.
struct CrossLogSampleCache {
    const DecodedLog* log = nullptr;
    // Views of the log's upwind levels and of its leg progress outputs, which outlive the cache.
    const DenseColumn* levels = nullptr;
    std::span<const float> toturn, sailed;
    const RowValues* legs = nullptr;  // the log's leg numbers
    std::vector<int8_t> dir;  // direction codes (-1, 0, 1, 2), kNoDirection for NaN
    std::vector<uint8_t> outside;
    // The smallest row >= r with a finite time (n when none); empty when every time is finite.
    std::vector<uint32_t> next_finite;
    // The first and last finite times in row order, NaN when the log has none.
    double first = kNaN, last = kNaN;
    // The finish row of a race log. It stays -1, with a NaN time, for other logs and for race logs
    // without a usable row.
    int64_t terminal_row = -1;
    double terminal_time = kNaN;
    bool race = false;

    static constexpr int8_t kNoDirection = 127;
    double level(std::size_t r) const { return (*levels)[r]; }
    double leg(std::size_t r) const { return (*legs)[r]; }
    // Accepts r up to and including the row count, because next_finite has one entry more than
    // there are rows.
    std::size_t next_finite_row(std::size_t r) const { return next_finite.empty() ? r : next_finite[r]; }
    double dir_at(std::size_t r) const { return dir[r] == kNoDirection ? kNaN : static_cast<double>(dir[r]); }
    // The row's ordering key, read from its direction: the distance to the turn on a reach, the
    // upwind level upwind, its negation downwind, else NaN.
    double key_at(std::size_t r) const {
        // In each case a smaller key means further along. At code 1, levels 120 and 100 give keys
        // -120 and -100, so the boat at 120 is ahead; at code -1 the boat at 100 is ahead.
        switch (dir[r]) {
            case 2: return static_cast<double>(toturn[r]);
            case -1: return level(r);
            case 1: return -level(r);
            default: return kNaN;
        }
    }
};

// One boat's state at one timeline instant, read from a row or blended from two. It keeps the
// source row, because rank and distance are written back there.
struct CrossLogResolvedSample {
    std::size_t boat = 0;
    std::size_t row = 0;
    double time = kNaN, level = kNaN, leg = kNaN, dir = kNaN, key = kNaN, toturn = kNaN, sailed = kNaN,
           terminal_time = kNaN;
    // exact means the instant equals the row's own time. held means the boat has reached its
    // finish row and stays on it for the rest of the timeline.
    bool exact = false, outside = false, held = false;
    // Zero means no rank given yet; the ranking passes rely on it.
    uint32_t rank = 0;
};

// The sum is made in 64 bits, so a counter near the 32-bit limit is saturated instead of wrapping.
void crosslog_bump(uint32_t& counter, uint64_t by = 1) {
    const uint64_t v = static_cast<uint64_t>(counter) + by;
    counter = saturate_u32(v);
}

// Not inlined into its one caller: in the module a function's later calls run optimised code, a
// loop entered once runs baseline code to its end.
[[gnu::noinline]] CrossLogSampleCache crosslog_build_sample_cache(const DecodedLog& log, const OutputColumns& out) {
    CrossLogSampleCache c;
    c.log = &log;
    c.race = log.is_race_log;
    const std::size_t n = static_cast<std::size_t>(log.row_count);
    c.levels = &log.updistabs;
    c.legs = &log.leg_number;
    c.toturn = out.toturn;
    c.sailed = out.currentlegsailed;
    c.dir.resize(n);
    c.outside.resize(n);
    // The times and the outputs are read and written through locals: the byte stores could
    // otherwise alias the columns' own pointers, which would then be read again at every row.
    const double* ts = log.ts.begin();
    const RowValues& kinds = log.kind_at;
    int8_t* dir_out = c.dir.data();
    uint8_t* outside_out = c.outside.data();
    const double race_start = log.race_start;
    const bool has_start = std::isfinite(race_start);
    double first = kNaN, last = kNaN;
    bool all_finite = true;
    // Starting from the NaN kind and its code means even the first row can take the shortcut, and
    // a row with other bits is looked up as usual.
    double last_kind = kNaN, last_dir = direction_code(kNaN);
    auto code_of = [](double dir) { return std::isnan(dir) ? CrossLogSampleCache::kNoDirection : static_cast<int8_t>(dir); };
    int8_t last_code = code_of(last_dir);
    for (std::size_t r = 0; r < n; ++r) {
        const double t = ts[r];
        // The kind changes at few rows: a repeat of the last row's bits takes its code.
        const double kind = kinds[r];
        if (!same_bits(kind, last_kind)) {
            last_kind = kind;
            last_dir = direction_code(kind);
            last_code = code_of(last_dir);
        }
        const double dir = last_dir;
        dir_out[r] = last_code;
        const bool before_start = has_start && t < race_start;
        // Rows before the start and rows whose direction is not one of the three codes are
        // outside. A NaN time is never before the start, as the comparison is false.
        outside_out[r] = before_start || !(dir == -1 || dir == 1 || dir == 2) ? 1 : 0;
        if (std::isfinite(t)) {
            if (!std::isfinite(first)) first = t;
            last = t;
        } else {
            all_finite = false;
        }
    }
    c.first = first;
    c.last = last;
    if (!all_finite) {
        // The extra entry at n ends the search for a next finite row. Times 10, NaN, 30 give 0, 2,
        // 2, 3. The table is filled from the back, as each gap copies the entry after it.
        c.next_finite.resize(n + 1);
        c.next_finite[n] = static_cast<uint32_t>(n);
        for (std::size_t r = n; r-- > 0;) {
            c.next_finite[r] = std::isfinite(log.ts[r]) ? static_cast<uint32_t>(r) : c.next_finite[r + 1];
        }
    }
    // The finish row is the last one inside the race with a finite time, level and leg, so
    // trailing rows with missing values or outside the course do not count.
    if (c.race) {
        for (std::size_t r = n; r-- > 0;) {
            if (std::isfinite(log.ts[r]) && std::isfinite(c.level(r)) && std::isfinite(c.leg(r)) && !c.outside[r]) {
                c.terminal_row = static_cast<int64_t>(r);
                c.terminal_time = log.ts[r];
                break;
            }
        }
    }
    return c;
}

// The log's range widened by the gap on both sides. The negated tests let a log without a finite
// time through, as its bounds are NaN; resolve then drops it when it checks the rows' times.
bool crosslog_in_range(const CrossLogSampleCache& c, double t, double gap) {
    return !(t < c.first - gap) && !(t > c.last + gap);
}

// The last row at or after `cursor` whose time is <= t, and the nearer of it and the next row.
RowPair crosslog_advance_cursor(const CrossLogSampleCache& c, int64_t& cursor, double t) {
    const DenseColumn& ts = c.log->ts;
    const std::size_t n = ts.size();
    // Calls for one boat must come with rising times, as the cursor never moves back; a whole walk
    // then passes over the rows once. When t lies before row 0 the cursor rests on row 0, whose
    // time is later than t, and resolve checks for that.
    std::size_t cur = static_cast<std::size_t>(std::max<int64_t>(cursor, 0));
    for (std::size_t j = c.next_finite_row(std::min(cur + 1, n)); j < n; j = c.next_finite_row(j + 1)) {
        if (ts[j] <= t) {
            cur = j;
        } else {
            break;
        }
    }
    cursor = static_cast<int64_t>(cur);
    // A NaN distance counts as infinite, so a row without a time is not preferred. A tie keeps the
    // cursor row: with times 1000 and 2000, t = 1500 gives the first row and t = 1600 the second.
    auto far = [&](std::size_t r) {
        const double d = std::fabs(ts[r] - t);
        return std::isnan(d) ? std::numeric_limits<double>::infinity() : d;
    };
    std::size_t nearest = cur;
    if (cur + 1 < n && far(cur + 1) < far(cur)) nearest = cur + 1;
    return {static_cast<int64_t>(nearest), static_cast<int64_t>(cur)};
}

// Copies the row as it stands, with the row's own time. The caller sets exact and held, and
// replaces the time unless the boat is held.
CrossLogResolvedSample crosslog_sample_at_row(const CrossLogSampleCache& c, std::size_t boat, std::size_t row) {
    CrossLogResolvedSample s;
    s.boat = boat;
    s.row = row;
    s.time = c.log->ts[row];
    s.level = c.level(row);
    s.leg = c.leg(row);
    s.dir = c.dir_at(row);
    s.key = c.key_at(row);
    s.toturn = c.toturn[row];
    s.sailed = c.sailed[row];
    s.outside = c.outside[row] != 0;
    s.terminal_time = c.terminal_time;
    return s;
}

// Two NaN values count as the same, so neighbouring rows that both lack a leg number can still be
// interpolated.
bool crosslog_same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

int crosslog_compare_ids(const std::string& a, const std::string& b) {
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// How an instant's samples are compared. none only marks that no instant has been ordered yet,
// plain compares levels alone, race_outside leaves out leg and key, and race uses them all.
enum class OrderVariant { none, plain, race_outside, race };

// Returns a negative value when a is ahead of b.
int compare_resolved_samples(const CrossLogResolvedSample& a, const CrossLogResolvedSample& b, OrderVariant v,
                             const std::vector<CrossLogSampleCache>& caches) {
    // Equal levels return 0 here, so their order is left to the stable sort or to the order of the
    // instant before.
    if (v == OrderVariant::plain) {
        if (a.level > b.level) return -1;
        if (a.level < b.level) return 1;
        return 0;
    }
    // The higher leg is ahead whatever the keys say: leg 3 beats leg 2. On the same leg, or when
    // either leg is missing, the smaller key wins, and a finite key beats a missing one.
    if (v == OrderVariant::race) {
        if (std::isfinite(a.leg) && std::isfinite(b.leg) && a.leg != b.leg) return a.leg > b.leg ? -1 : 1;
        const bool fa = std::isfinite(a.key), fb = std::isfinite(b.key);
        if (fa && fb && a.key != b.key) return a.key < b.key ? -1 : 1;
        if (fa != fb) return fa ? -1 : 1;
    }
    const bool la = std::isfinite(a.level), lb = std::isfinite(b.level);
    if (la && lb && a.level != b.level) return a.level > b.level ? -1 : 1;
    if (la != lb) return la ? -1 : 1;
    // At equal levels a finished boat goes before one still sailing, and of two finished boats the
    // earlier one goes first. The ids come last, so boats with different ids do not tie.
    if (a.held != b.held) return a.held ? -1 : 1;
    if (a.held && b.held && std::isfinite(a.terminal_time) && std::isfinite(b.terminal_time) &&
        a.terminal_time != b.terminal_time) {
        return a.terminal_time < b.terminal_time ? -1 : 1;
    }
    return crosslog_compare_ids(caches[a.boat].log->log_id, caches[b.boat].log->log_id);
}

// How far s is from r along the course, negative when s is behind and NaN when it can't be told.
// The caller adds these values up, so a NaN spreads into the sum.
double progress_gap_to_reference(const CrossLogResolvedSample& s, const CrossLogResolvedSample& r,
                                 const std::unordered_map<int64_t, double>& lengths) {
    if (!std::isfinite(s.time) || !std::isfinite(r.time) || std::fabs(s.time - r.time) > kProgressGapLimitMs) {
        return kNaN;
    }
    if (s.boat == r.boat) return 0;
    // Outside the race legs and turns mean nothing for the comparison, so the plain level
    // difference is used.
    if (s.outside || r.outside) return s.level - r.level;
    if (!std::isfinite(s.leg) || !std::isfinite(r.leg)) return kNaN;
    if (s.leg == r.leg) {
        // With both on a reach the remaining distances are compared: 300 left for s and 100 for r
        // gives -200.
        if (s.dir == 2 && r.dir == 2) return r.toturn - s.toturn;
        // The sign follows key_at. For code -1 a higher level is further back: levels 700 for s
        // and 500 for r give d = 200 and a result of -200.
        const double d = s.level - r.level;
        return s.dir == -1 ? -d : d;
    }
    // A boat on a later leg than the reference reads as level with it, not as ahead by some
    // distance.
    if (s.leg > r.leg) return 0;
    if (!std::isfinite(r.sailed)) return kNaN;
    double between = 0;
    // Adds the whole legs between the two boats. With s on leg 1 with 200 to go, r having sailed
    // 50 of leg 3, and leg 2 being 1000 long, the result is -(50 + 1000 + 200) = -1250. A leg
    // without a known length makes the distance unknown.
    for (int64_t leg = static_cast<int64_t>(s.leg) + 1; leg < static_cast<int64_t>(r.leg); ++leg) {
        auto it = lengths.find(leg);
        if (it == lengths.end()) return kNaN;
        between += std::max(it->second, 0.0);
    }
    // A missing distance to the turn counts as zero, whereas a missing sailed distance of r has
    // already returned NaN.
    const double own = std::isfinite(s.toturn) ? std::max(s.toturn, 0.0) : 0.0;
    return -(std::max(r.sailed, 0.0) + between + own);
}

// Compares bytes, so equal NaN patterns match and 0.0 differs from -0.0. The empty case is settled
// first, as memcmp should not be handed null pointers.
bool crosslog_same_times(std::span<const double> a, std::span<const double> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

// Each boat's own times are made sorted and distinct (read in place when they already are), then
// merged as a binary counter merges (runs of equal level in pairs): boats at the same instants
// cost about one boat's times a merge, and at most a few runs are held at once.
std::vector<double> crosslog_union_timeline(const std::vector<const DecodedLog*>& boats) {
    struct Run {
        std::vector<double> owned;
        // A run may be moved but not copied: a moved vector keeps its buffer, so the span stays
        // valid, while a copy's span would still point into the original.
        std::span<const double> times;  // `owned`, or a boat's times
        unsigned level = 0;
    };
    auto merge = [](Run& into, Run& from) __attribute__((noinline)) {
        into.level = std::max(into.level, from.level) + 1;
        // Boats at the same instants: the union is either's times.
        if (crosslog_same_times(into.times, from.times)) return;
        // The union needs a vector of its own, because into.times may be a view of into.owned,
        // which must stay intact until set_union has read it. The view is set again after the
        // move.
        std::vector<double> merged;
        merged.reserve(into.times.size() + from.times.size());
        std::set_union(into.times.begin(), into.times.end(), from.times.begin(), from.times.end(),
                       std::back_inserter(merged));
        into.owned = std::move(merged);
        into.times = into.owned;
    };
    std::vector<Run> runs;
    runs.reserve(boats.size());
    auto own_run = [](const DenseColumn& ts, Run& run) __attribute__((noinline)) {
        // Strictly rising also means free of duplicates, which set_union would otherwise carry
        // into the timeline.
        bool rising = true;  // finite and strictly rising
        for (std::size_t r = 0; r < ts.size() && rising; ++r) {
            rising = std::isfinite(ts[r]) && (r == 0 || ts[r - 1] < ts[r]);
        }
        if (rising) {
            run.times = ts;
        } else {
            run.owned.reserve(ts.size());
            for (double t : ts) {
                // Missing times are dropped before sorting, since NaN has no place in the order
                // that std::sort needs.
                if (std::isfinite(t)) run.owned.push_back(t);
            }
            if (!std::is_sorted(run.owned.begin(), run.owned.end())) std::sort(run.owned.begin(), run.owned.end());
            run.owned.erase(std::unique(run.owned.begin(), run.owned.end()), run.owned.end());
            run.times = run.owned;
        }
    };
    for (const DecodedLog* log : boats) {
        Run run;
        own_run(log->ts, run);
        runs.push_back(std::move(run));
        // Merges while the last two runs have equal levels. Four boats go through levels 0; 0,0 to
        // 1; 1,0; then 1,0,0 to 1,1 to 2, so the run list stays short.
        while (runs.size() >= 2 && runs[runs.size() - 2].level == runs.back().level) {
            merge(runs[runs.size() - 2], runs.back());
            runs.pop_back();
        }
    }
    // Joins what the counter left unpaired: three boats, for example, end with runs of levels 1
    // and 0.
    while (runs.size() >= 2) {
        merge(runs[runs.size() - 2], runs.back());
        runs.pop_back();
    }
    if (runs.empty()) return {};
    Run& last = runs.front();
    // The vector is handed over only when the run views its own data. A run that still views a
    // boat's column has to be copied.
    if (!last.owned.empty() && last.times.data() == last.owned.data()) return std::move(last.owned);
    return std::vector<double>(last.times.begin(), last.times.end());
}

// Fills rank, dtl and ttl in the boats' output columns, reading toturn and currentlegsailed from
// the same columns, so those must be filled beforehand. boats and boat_outputs are paired by
// index. The stages depend on each other: the walk needs the timeline and the sample caches, and
// the time to the leader needs the ranks and leader trajectories the walk leaves behind.
void run_fleet_comparison(const ComparisonInputs& in, CrossLogDerivedProfile& profile) {
    const double gap = in.max_gap_ms;
    // Called on the early exits, so that a comparison that did not run leaves no timeline in the
    // caller's slot.
    auto drop_cache = [&] {
        if (in.cache_slot) in.cache_slot->reset();
    };

    // Overlap check.
    OperationStopwatch watch;
    if (in.comparison_ids.size() < 2) {
        profile.skip_reason = "single-open-log";
        profile.overlap_check_ms = watch.elapsed_ms();
        drop_cache();
        return;
    }
    {
        struct Range {
            double first, last;
        };
        std::vector<Range> ranges;
        for (const DecodedLog* log : in.comparison_logs) {
            double first = kNaN, last = kNaN;
            for (double t : log->ts) {
                if (!std::isfinite(t)) continue;
                if (!std::isfinite(first)) first = t;
                last = t;
            }
            // A log without a finite time takes no part in the overlap test.
            if (std::isfinite(first)) ranges.push_back({first, last});
        }
        bool overlap = false;
        for (std::size_t a = 0; a < ranges.size() && !overlap; ++a) {
            for (std::size_t b = a + 1; b < ranges.size() && !overlap; ++b) {
                // Two ranges count as overlapping when they are at most the gap apart. Ranges 0 to
                // 1000 and 1400 to 3000 overlap at a gap of 500, as 1400 <= 1500, but not at 300.
                overlap = ranges[a].first <= ranges[b].last + gap && ranges[b].first <= ranges[a].last + gap;
            }
        }
        if (!overlap) {
            profile.skip_reason = "no-overlapping-time-ranges";
            profile.overlap_check_ms = watch.elapsed_ms();
            drop_cache();
            return;
        }
    }
    profile.has_temporal_overlap = true;
    profile.overlap_check_ms = watch.elapsed_ms();

    // Sample caches.
    watch = OperationStopwatch();
    const std::size_t boats = in.boats.size();
    std::vector<CrossLogSampleCache> caches;
    caches.reserve(boats);
    uint64_t cached_rows = 0;
    for (std::size_t b = 0; b < boats; ++b) {
        caches.push_back(crosslog_build_sample_cache(*in.boats[b], *in.boat_outputs[b]));
        cached_rows += in.boats[b]->row_count;
    }
    profile.cache_samples = saturate_u32(cached_rows);
    profile.sample_cache_ms = watch.elapsed_ms();

    // Timeline (and the cached index pairs).
    watch = OperationStopwatch();
    std::shared_ptr<const CrossLogTimelineCache> cache;
    uint64_t gap_bits = 0;
    // The gap is kept as its bit pattern, so that the cache matches only on exactly the same
    // value.
    std::memcpy(&gap_bits, &gap, sizeof gap_bits);
    if (in.cache_slot && *in.cache_slot) {
        // The cast is not checked at run time, so the slot must hold nothing but a
        // CrossLogTimelineCache.
        auto held = std::static_pointer_cast<const CrossLogTimelineCache>(*in.cache_slot);
        bool hit = held->key == in.cache_key && held->log_ids == in.comparison_ids && held->gap_bits == gap_bits &&
                   held->times.size() == boats;
        for (std::size_t b = 0; hit && b < boats; ++b) hit = crosslog_same_times(held->times[b], in.boats[b]->ts);
        if (hit) {
            cache = std::move(held);
            profile.timeline_cache_hit = true;
        }
    }
    std::vector<double> fresh_timeline;
    if (!cache) {
        // The stale entry is let go before the new timeline is built, so this slot does not keep
        // both alive.
        if (in.cache_slot) in.cache_slot->reset();
        uint64_t time_values = 0;
        for (const DecodedLog* log : in.boats) time_values += log->ts.size();
        fresh_timeline = crosslog_union_timeline(in.boats);
        if (in.cache_slot) {
            const uint64_t m = fresh_timeline.size();
            // Eight bytes for each copied time, sixteen for each row pair and eight for each
            // instant. Four boats sharing 100000 instants come to 3.2 + 6.4 + 0.8 = 10.4 million
            // bytes and are kept; eight such boats come to 20 million and are not.
            const uint64_t estimate = 8 * time_values + 16 * m * boats + 8 * m;
            if (estimate <= kTimelineCacheLimitBytes) {
                auto built = std::make_shared<CrossLogTimelineCache>();
                built->key = std::string(in.cache_key);
                built->log_ids = in.comparison_ids;
                built->gap_bits = gap_bits;
                for (const DecodedLog* log : in.boats) built->times.emplace_back(log->ts.begin(), log->ts.end());
                // New pairs start at -1, which is how resolve recognises an instant outside a
                // boat's range.
                built->pairs.resize(static_cast<std::size_t>(m * boats));
                for (std::size_t b = 0; b < boats; ++b) {
                    int64_t cursor = 0;
                    for (std::size_t i = 0; i < m; ++i) {
                        const double t = fresh_timeline[i];
                        // This must be the same test, with the same cursor movement, as in
                        // resolve; otherwise cached and uncached calls would give different
                        // results.
                        if (caches[b].log->row_count == 0 || !crosslog_in_range(caches[b], t, gap)) continue;
                        built->pairs[i * boats + b] = crosslog_advance_cursor(caches[b], cursor, t);
                    }
                }
                built->timeline = std::move(fresh_timeline);
                profile.timeline_cache_retained_bytes = estimate;
                // The walk takes its own share before the slot gets the other, so the timeline
                // stays alive here whatever happens to the slot.
                cache = built;
                *in.cache_slot = std::move(built);
            }
        }
    }
    // fresh_timeline has been moved from when the cache was just filled, so the walk reads the
    // timeline through this reference.
    const std::vector<double>& timeline = cache ? cache->timeline : fresh_timeline;
    profile.driver_select_ms = watch.elapsed_ms();

    // The walk.
    watch = OperationStopwatch();
    const bool detailed = in.detailed;
    double resolve_ms = 0, sort_ms = 0, rank_ms = 0, leader_ms = 0, write_ms = 0;
    std::vector<int64_t> cursors(boats, 0);
    // The rank a boat had when first seen as held, or 0. It is asked for again at each later
    // instant.
    std::vector<uint32_t> held_rank(boats, 0);
    std::vector<uint8_t> finished(boats, 0);
    std::vector<double> held_dtl(boats, kNaN);
    // The timeline index at which a boat's finish was handled. The finish distance is written only
    // at that index.
    std::vector<int64_t> finished_at(boats, -1);
    std::optional<std::size_t> reference_boat;
    // The distance carried over when a finished reference hands on to the next boat. If B is 150
    // behind when A finishes, the offset becomes -150, and a boat 40 behind B then reads -190,
    // still measured from A.
    double offset = 0;
    // For each leg, the leader's ordering key and time, added in timeline order with falling keys.
    std::unordered_map<int64_t, std::vector<std::pair<double, double>>> trajectories;
    std::vector<std::size_t> previous_order;
    OrderVariant previous_variant = OrderVariant::none;
    std::vector<CrossLogResolvedSample> samples;
    std::vector<int64_t> sample_of_boat(boats, -1);
    samples.reserve(boats);
    // An instant's working lists, kept from instant to instant.
    std::vector<std::size_t> order, by_rank;
    std::vector<double> dtl;
    std::vector<uint8_t> taken;  // by rank: given at this instant
    order.reserve(boats);
    by_rank.reserve(boats);
    dtl.reserve(boats);

    // An instant's sample of boat b, in `s`; false when the boat has none then.
    auto resolve = [&](std::size_t b, std::size_t ti, CrossLogResolvedSample& s) -> bool {
        const double t = timeline[ti];
        const CrossLogSampleCache& c = caches[b];
        const std::size_t n = static_cast<std::size_t>(c.log->row_count);
        // The cursor follows every time in range, held or not, as the cached pairs do.
        std::optional<RowPair> pair;
        if (n > 0 && crosslog_in_range(c, t, gap)) {
            if (cache) {
                pair = cache->pairs[ti * boats + b];
            } else {
                pair = crosslog_advance_cursor(c, cursors[b], t);
            }
        }
        crosslog_bump(profile.driver_samples);
        // Tested before the row pair, so a finished boat stays in the ranking at its finish row
        // even when the instant is past its last time.
        if (c.race && std::isfinite(c.terminal_time) && c.terminal_time <= t) {
            s = crosslog_sample_at_row(c, b, static_cast<std::size_t>(c.terminal_row));
            s.held = true;
            s.exact = c.terminal_time == t;
            crosslog_bump(profile.terminal_held_samples);
        } else if (!pair || pair->nearest < 0) {
            crosslog_bump(profile.temporal_range_skips);
            return false;
        } else {
            const std::size_t nearest = static_cast<std::size_t>(pair->nearest);
            const std::size_t lo = static_cast<std::size_t>(pair->cursor);
            const DenseColumn& ts = c.log->ts;
            if (ts[nearest] == t) {
                s = crosslog_sample_at_row(c, b, nearest);
                s.exact = true;
            } else {
                const std::size_t hi = lo + 1;
                // The two rows must be timed and enclose t. Instants within the gap before the
                // first row or after the last one end here, as they have a row on one side only.
                if (hi >= n || !std::isfinite(ts[lo]) || !std::isfinite(ts[hi]) || ts[lo] > t || ts[hi] < t) {
                    crosslog_bump(profile.temporal_gap_skips);
                    return false;
                }
                const double span = ts[hi] - ts[lo];
                // Blending makes sense only when both rows share leg, direction and outside flag;
                // otherwise the keys may measure different things.
                const bool alike = crosslog_same_value(c.leg(lo), c.leg(hi)) && c.dir[lo] == c.dir[hi] &&
                                   c.outside[lo] == c.outside[hi];
                if (alike && span > 0 && span <= gap) {
                    // For rows at 1000 and 3000 and t = 1500, f is 0.25, so levels 100 and 140
                    // give 110.
                    const double f = (t - ts[lo]) / span;
                    auto lerp = [f](double a, double z) { return a + (z - a) * f; };
                    s = crosslog_sample_at_row(c, b, lo);
                    s.level = lerp(c.level(lo), c.level(hi));
                    s.key = lerp(c.key_at(lo), c.key_at(hi));
                    s.toturn = lerp(c.toturn[lo], c.toturn[hi]);
                    s.sailed = lerp(c.sailed[lo], c.sailed[hi]);
                    const double x = lerp(c.log->x[lo], c.log->x[hi]);
                    const double y = lerp(c.log->y[lo], c.log->y[hi]);
                    if (s.dir == 2 && std::isfinite(s.leg)) {
                        const int64_t leg = static_cast<int64_t>(s.leg);
                        auto target = in.comparison_targets.find(leg);
                        if (target != in.comparison_targets.end()) {
                            const FleetTarget& tg = target->second;
                            // On a reach the distance to the target is measured from the blended
                            // position, because the straight-line distance does not change evenly
                            // between two positions.
                            s.toturn = std::isfinite(x) && std::isfinite(y) && std::isfinite(tg.x) &&
                                               std::isfinite(tg.y)
                                           ? distance(x, y, tg.x, tg.y)
                                           : kNaN;
                            auto prev = in.comparison_targets.find(leg - 1);
                            if (prev != in.comparison_targets.end()) {
                                // The sailed part is the leg's length less what is left, not below
                                // zero: targets 1000 apart with 400 to go give 600.
                                const double d =
                                    distance(prev->second.x, prev->second.y, tg.x, tg.y) - s.toturn;
                                s.sailed = std::isnan(d) ? kNaN : d > 0 ? d : 0;
                            }
                        }
                    }
                } else if (!alike && span <= gap) {
                    // The leg, direction or outside flag changes between the rows, so the earlier
                    // row's values hold until the next row is reached.
                    s = crosslog_sample_at_row(c, b, lo);
                } else {
                    crosslog_bump(profile.temporal_gap_skips);
                    return false;
                }
                s.exact = false;
            }
            // Held samples do not get here and keep their finish time, which the distance limit
            // and the leader trajectory depend on.
            s.time = t;
        }
        return std::isfinite(s.time) && std::isfinite(s.level);
    };
    // The samples are resolved a block of instants at a time, boat by boat, so that each boat's
    // columns are read in order rather than every boat's columns at every instant.
    const std::size_t block =
        std::clamp<std::size_t>(kResolveBlockBytes / (std::max<std::size_t>(boats, 1) * sizeof(CrossLogResolvedSample)),
                                1, 4096);
    // Indexed by (instant - block start) * boats + boat, as are resolved_kept and pending.
    std::vector<CrossLogResolvedSample> resolved(std::min(block, timeline.size()) * boats);
    std::vector<uint8_t> resolved_kept(resolved.size(), 0);
    // The block's output writes, made boat by boat once its instants are walked.
    struct PendingWrite {
        float dtl = 0;
        uint32_t rank = 0;
        bool write = false, write_dtl = false;
    };
    std::vector<PendingWrite> pending(resolved.size());
    // Takes each row from resolved, so it must run before the next block is resolved over it. Each
    // entry is cleared after use, since an instant that writes nothing would otherwise repeat the
    // old write.
    auto flush_writes = [&](std::size_t from, std::size_t to) __attribute__((noinline)) {
        for (std::size_t b = 0; b < boats; ++b) {
            OutputColumns& out = *in.boat_outputs[b];
            for (std::size_t i = from; i < to; ++i) {
                const std::size_t at = (i - from) * boats + b;
                PendingWrite& w = pending[at];
                if (!w.write) continue;
                const std::size_t row = resolved[at].row;
                out.rank[row] = static_cast<float>(w.rank);
                if (w.write_dtl) out.dtl[row] = w.dtl;
                w = PendingWrite{};
            }
        }
    };
    // Boat b's samples at the block's instants [start, end).
    auto resolve_run = [&](std::size_t b, std::size_t start, std::size_t end) __attribute__((noinline)) {
        // Instants run upwards within a block and the blocks follow each other, which keeps each
        // boat's cursor moving forward.
        for (std::size_t i = start; i < end; ++i) {
            const std::size_t at = (i - start) * boats + b;
            resolved_kept[at] = resolve(b, i, resolved[at]) ? 1 : 0;
        }
    };

    // One instant of the walk. The walk's parts are functions of their own (not inlined), each called
    // many times: the module runs a function's later calls optimised, never a loop already running.
    auto walk_instant = [&](std::size_t ti) __attribute__((noinline)) {
        std::optional<OperationStopwatch> step;
        if (detailed) step.emplace();
        const std::size_t start = ti - ti % block;
        // On entering a block the previous one's writes go out first, then the new samples are
        // resolved.
        if (ti == start) {
            if (start > 0) flush_writes(start - block, start);
            const std::size_t end = std::min(start + block, timeline.size());
            for (std::size_t b = 0; b < boats; ++b) resolve_run(b, start, end);
        }
        samples.clear();
        std::fill(sample_of_boat.begin(), sample_of_boat.end(), -1);
        for (std::size_t b = 0; b < boats; ++b) {
            const std::size_t at = (ti - start) * boats + b;
            if (!resolved_kept[at]) continue;
            sample_of_boat[b] = static_cast<int64_t>(samples.size());
            samples.push_back(resolved[at]);
        }
        if (detailed) resolve_ms += step->elapsed_ms();

        bool race_mode = false;
        for (const CrossLogResolvedSample& s : samples) race_mode = race_mode || caches[s.boat].race;
        // Without the reference boat there is nothing to measure from, so the instant is passed
        // over. The later lookup of its sample relies on this, as the index would be -1.
        if (race_mode && reference_boat && sample_of_boat[*reference_boat] < 0) return;
        if (samples.size() <= 1) {
            if (samples.empty()) return;
            // A lone boat normally has nobody to be compared with. One that has finished a race
            // goes on, so that its finish rank and distance are still recorded.
            if (!(race_mode && samples.front().held)) {
                crosslog_bump(profile.single_resolved_samples);
                return;
            }
        } else {
            crosslog_bump(profile.multi_resolved_samples, samples.size());
        }

        // Order.
        if (detailed) step.emplace();
        bool any_outside = false;
        bool all_keys = true;
        for (const CrossLogResolvedSample& s : samples) {
            any_outside = any_outside || s.outside;
            all_keys = all_keys && std::isfinite(s.key);
        }
        // One outside sample switches the whole instant to race_outside, so all pairs are compared
        // by the same rule.
        const OrderVariant variant =
            !race_mode ? OrderVariant::plain : any_outside ? OrderVariant::race_outside : OrderVariant::race;
        auto cmp = [&](const CrossLogResolvedSample& a, const CrossLogResolvedSample& b) {
            return compare_resolved_samples(a, b, variant, caches);
        };
        order.clear();  // sample indexes
        bool kept = false;
        // Tries the order of the instant before, as boats seldom change places. It needs a sample
        // from each boat and the same variant, and for race a finite key in each sample; otherwise
        // the instant is sorted afresh.
        if (samples.size() == boats && variant == previous_variant && previous_order.size() == boats &&
            (variant != OrderVariant::race || all_keys)) {
            kept = true;
            for (std::size_t i = 0; i + 1 < boats && kept; ++i) {
                const auto& a = samples[static_cast<std::size_t>(sample_of_boat[previous_order[i]])];
                const auto& b = samples[static_cast<std::size_t>(sample_of_boat[previous_order[i + 1]])];
                // Ties are accepted, so boats at equal levels keep their earlier order.
                kept = cmp(b, a) >= 0;
            }
            if (kept) {
                for (std::size_t boat : previous_order) order.push_back(static_cast<std::size_t>(sample_of_boat[boat]));
            }
        }
        if (!kept) {
            for (std::size_t i = 0; i < samples.size(); ++i) order.push_back(i);
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return cmp(samples[a], samples[b]) < 0; });
        }
        previous_order.clear();
        for (std::size_t i : order) previous_order.push_back(samples[i].boat);
        previous_variant = variant;
        if (detailed) sort_ms += step->elapsed_ms();

        // Ranks.
        if (detailed) step.emplace();
        if (!race_mode) {
            for (std::size_t p = 0; p < order.size(); ++p) samples[order[p]].rank = static_cast<uint32_t>(p + 1);
        } else {
            std::fill(taken.begin(), taken.end(), uint8_t{0});
            auto is_taken = [&](uint32_t rank) { return rank < taken.size() && taken[rank] != 0; };
            auto take = [&](uint32_t rank) {
                if (rank >= taken.size()) taken.resize(static_cast<std::size_t>(rank) + 1, 0);
                taken[rank] = 1;
            };
            // Finished boats claim their fixed ranks first, and the others then fill the gaps.
            // With order A, B, C and B held at rank 1, B keeps 1, A gets 2 and C gets 3. A fixed
            // rank already claimed at this instant sends the boat to the second pass.
            for (std::size_t i : order) {
                const uint32_t h = held_rank[samples[i].boat];
                if (h > 0 && !is_taken(h)) {
                    samples[i].rank = h;
                    take(h);
                }
            }
            uint32_t next = 1;
            for (std::size_t i : order) {
                if (samples[i].rank != 0) continue;
                while (is_taken(next)) ++next;
                samples[i].rank = next;
                take(next);
            }
            // Done after the ranking, so the first held instant decides the rank by the order, and
            // later instants repeat it.
            for (const CrossLogResolvedSample& s : samples) {
                if (s.held && held_rank[s.boat] == 0) held_rank[s.boat] = s.rank;
            }
        }
        // Differs from order when a held boat's fixed rank does not match its present place.
        by_rank.assign(order.begin(), order.end());
        // Ranks given in order (as they mostly are) need no sort, nor its buffer.
        const auto rank_less = [&](std::size_t a, std::size_t b) { return samples[a].rank < samples[b].rank; };
        if (!std::is_sorted(by_rank.begin(), by_rank.end(), rank_less)) {
            std::stable_sort(by_rank.begin(), by_rank.end(), rank_less);
        }
        if (detailed) rank_ms += step->elapsed_ms();

        // Leader trajectory.
        if (detailed) step.emplace();
        // Rank 1 can be absent, as when the only boat present is held at rank 2.
        if (race_mode && !by_rank.empty() && samples[by_rank.front()].rank == 1) {
            const CrossLogResolvedSample& l = samples[by_rank.front()];
            // A held leader counts only at the instant of its finish, since it makes no progress
            // afterwards.
            if (std::isfinite(l.key) && std::isfinite(l.leg) && std::isfinite(l.time) && !l.outside &&
                (!l.held || l.exact)) {
                auto& list = trajectories[static_cast<int64_t>(l.leg)];
                // Only a key below the last one is added, so the list falls strictly and can be
                // searched later. Leader keys 500, 480, 490, 470 store 500, 480 and 470.
                if (list.empty() || l.key < list.back().first) {
                    list.emplace_back(l.key, l.time);
                    crosslog_bump(profile.ttl_leader_samples);
                }
            }
        }
        if (detailed) leader_ms += step->elapsed_ms();

        // Distances to the reference, then the writes.
        if (detailed) step.emplace();
        dtl.assign(samples.size(), kNaN);
        if (!race_mode) {
            // Outside race mode the highest level is the zero point: levels 300 and 260 give 0 and
            // -40.
            double top = -std::numeric_limits<double>::infinity();
            for (const CrossLogResolvedSample& s : samples) top = std::max(top, s.level);
            for (std::size_t i = 0; i < samples.size(); ++i) dtl[i] = samples[i].level - top;
        } else {
            auto best_not_held = [&]() -> std::optional<std::size_t> {
                for (std::size_t i : by_rank) {
                    if (!samples[i].held) return i;
                }
                return std::nullopt;
            };
            bool any_finished = false;
            for (uint8_t f : finished) any_finished = any_finished || f;
            std::optional<std::size_t> reference, current;
            if (reference_boat) {
                // The index is valid, because an instant without the reference boat has already
                // returned.
                const std::size_t i = static_cast<std::size_t>(sample_of_boat[*reference_boat]);
                if (!samples[i].held) {
                    // While the reference is still sailing, the best ranked unfinished boat takes
                    // over the role, so it can change with the lead.
                    reference = best_not_held();
                } else {
                    current = i;
                }
            } else {
                std::optional<std::size_t> candidate = best_not_held();
                // Until a boat has been marked finished, the first by rank may itself be held, so
                // that the first finisher starts the chain at the current offset.
                if (!any_finished && !by_rank.empty()) candidate = by_rank.front();
                if (candidate) {
                    if (!samples[*candidate].held) {
                        reference = candidate;
                    } else {
                        current = candidate;
                    }
                }
            }
            bool lost = false;
            // Hands the reference on from each finished boat to the next by rank. It repeats
            // because the next boat may have finished too, and it ends because each round marks a
            // boat and only unmarked ones can follow.
            while (current && samples[*current].held) {
                const std::size_t boat = samples[*current].boat;
                if (!finished[boat]) {
                    finished[boat] = 1;
                    held_dtl[boat] = offset;
                    finished_at[boat] = static_cast<int64_t>(ti);
                }
                std::optional<std::size_t> next;
                for (std::size_t i : by_rank) {
                    if (!finished[samples[i].boat] && samples[i].rank > samples[*current].rank) {
                        next = i;
                        break;
                    }
                }
                if (!next) {
                    bool unmarked = false;
                    for (uint8_t f : finished) unmarked = unmarked || !f;
                    // Nobody present can take over, though some boat is still unfinished. The
                    // chain of distances is broken, and the NaN offset stays NaN for the rest of
                    // the walk.
                    if (unmarked) offset = kNaN;
                    reference_boat.reset();
                    lost = true;
                    current.reset();
                    break;
                }
                const double d = progress_gap_to_reference(samples[*next], samples[*current], in.fleet_leg_lengths);
                // The successor's gap to the finished boat is added to the offset, so distances go
                // on being measured from the start of the chain.
                offset = std::isnan(d) || std::isnan(offset) ? kNaN : offset + d;
                current = next;
            }
            if (!lost && current) reference = current;
            // Boats that finished without being the reference are recorded here once, measured
            // from the reference of this instant, or as NaN when there is none.
            for (const CrossLogResolvedSample& s : samples) {
                if (!s.held || finished[s.boat]) continue;
                finished[s.boat] = 1;
                finished_at[s.boat] = static_cast<int64_t>(ti);
                held_dtl[s.boat] =
                    reference ? offset + progress_gap_to_reference(s, samples[*reference], in.fleet_leg_lengths)
                              : kNaN;
            }
            for (std::size_t i = 0; i < samples.size(); ++i) {
                const CrossLogResolvedSample& s = samples[i];
                if (s.held) {
                    // Later held instants leave dtl[i] at NaN, so the distance noted at the finish
                    // is not replaced.
                    if (finished_at[s.boat] == static_cast<int64_t>(ti)) dtl[i] = held_dtl[s.boat];
                } else if (reference) {
                    dtl[i] = offset + progress_gap_to_reference(s, samples[*reference], in.fleet_leg_lengths);
                }
            }
            if (reference) {
                reference_boat = samples[*reference].boat;
            } else if (lost) {
                reference_boat.reset();
            }
        }
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const CrossLogResolvedSample& s = samples[i];
            // An interpolated sample counts in the order and the distances, but no row has this
            // time, so nothing is written for it.
            if (!s.exact && !s.held) continue;
            PendingWrite& w = pending[(ti - start) * boats + s.boat];
            w.rank = s.rank;
            w.write = true;
            if (!race_mode || !s.held || finished_at[s.boat] == static_cast<int64_t>(ti)) {
                if (std::isfinite(dtl[i])) {
                    w.dtl = static_cast<float>(dtl[i]);
                    w.write_dtl = true;
                } else if (!s.held) {
                    // A boat still sailing gets NaN written when its distance is unknown; a held
                    // boat's row keeps what it had.
                    w.dtl = std::numeric_limits<float>::quiet_NaN();
                    w.write_dtl = true;
                }
            }
        }
        if (detailed) write_ms += step->elapsed_ms();
    };
    for (std::size_t ti = 0; ti < timeline.size(); ++ti) walk_instant(ti);
    // Writes the last block, which no later block start would flush. For 10 instants in blocks of
    // 4 it covers 8 up to 10.
    if (!timeline.empty()) flush_writes((timeline.size() - 1) / block * block, timeline.size());
    profile.driver_loop_ms = watch.elapsed_ms();
    if (detailed) {
        profile.driver_resolve_ms = resolve_ms;
        profile.driver_sort_ms = sort_ms;
        profile.driver_rank_ms = rank_ms;
        profile.driver_leader_ms = leader_ms;
        profile.driver_output_write_ms = write_ms;
        const double accounted = resolve_ms + sort_ms + rank_ms + leader_ms + write_ms;
        profile.driver_loop_accounted_ms = accounted;
        profile.driver_loop_unattributed_ms = std::max(profile.driver_loop_ms - accounted, 0.0);
    }

    // Time to the leader.
    watch = OperationStopwatch();
    // The keys were added falling and the search below needs them rising.
    for (auto& [leg, list] : trajectories) std::reverse(list.begin(), list.end());
    profile.ttl_reference_legs = saturate_u32(trajectories.size());
    profile.ttl_sort_ms = watch.elapsed_ms();
    watch = OperationStopwatch();
    auto fill_ttl = [&](std::size_t b) __attribute__((noinline)) {
        const CrossLogSampleCache& c = caches[b];
        OutputColumns& out = *in.boat_outputs[b];
        double looked_up = kNaN;  // the leg of `found`
        const std::vector<std::pair<double, double>>* found = nullptr;
        std::size_t near = 0;  // the last row's entry in `found`
        for (std::size_t r = 0; r < c.log->row_count; ++r) {
            const double t = c.log->ts[r];
            if (!std::isfinite(t) || !std::isfinite(c.leg(r))) continue;
            crosslog_bump(profile.ttl_pending_samples);
            const float rank = out.rank[r];
            // The rank is read from the output column, so the walk's writes must be complete. Rank
            // 1 and rows outside the race are zero seconds behind.
            if ((std::isfinite(rank) && std::floor(static_cast<double>(rank) + 0.5) == 1) || c.outside[r]) {
                out.ttl[r] = 0;
                continue;
            }
            const double k = c.key_at(r);
            if (!std::isfinite(k)) continue;
            // Written as a negated equality so that the first row, with looked_up still NaN, also
            // does the lookup.
            if (!(c.leg(r) == looked_up)) {
                looked_up = c.leg(r);
                auto it = trajectories.find(static_cast<int64_t>(c.leg(r)));
                found = it == trajectories.end() ? nullptr : &it->second;
                near = 0;
            }
            if (found == nullptr || found->empty()) continue;
            const auto& list = *found;
            // Progress the leader was not recorded at is not extrapolated; the row's ttl is left
            // as it was.
            if (k < list.front().first || k > list.back().first) continue;
            // std::lower_bound of k in the rising keys, searched outward from the row before's.
            first_row_where_not(list.size(), near, [&](std::size_t i) { return list[i].first < k; });
            // The range test above makes sure an entry with a key of at least k exists, so at
            // never points past the end.
            auto at = list.begin() + static_cast<std::ptrdiff_t>(near);
            double leader_time = kNaN;
            if (at->first == k || at == list.begin()) {
                leader_time = at->second;
            } else {
                const auto& before = *(at - 1);
                // Blends between two leader entries no further apart in time than the gap. With
                // keys 100 at 60000 ms and 200 at 50000 ms, k = 150 gives 55000; a boat there at
                // 58000 gets a ttl of -3 seconds, negative for being later than the leader.
                if (std::fabs(at->second - before.second) <= gap) {
                    const double f = (k - before.first) / (at->first - before.first);
                    leader_time = before.second + (at->second - before.second) * f;
                }
            }
            const double ttl = (leader_time - t) / 1000.0;
            // A wider gap leaves leader_time NaN, and the row is then neither written nor counted.
            if (std::isfinite(ttl)) {
                out.ttl[r] = static_cast<float>(ttl);
                crosslog_bump(profile.ttl_written);
            }
        }
    };
    for (std::size_t b = 0; b < boats; ++b) fill_ttl(b);
    profile.ttl_fill_ms = watch.elapsed_ms();
}

}  // namespace tillerwise::core::crosslog::detail
