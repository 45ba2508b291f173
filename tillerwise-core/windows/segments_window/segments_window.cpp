/*
 * Finds, per visible log and requested duration, the stretch of a metric with the highest or
 * lowest time-weighted average, and returns the results as a sorted table. A request is checked
 * first, then the metric is loaded, the selected rows are read into running sums of time and of
 * value times time, and those sums are searched. A duration of zero picks single samples instead
 * of windows. A single ordered span is searched for its windows of several durations in one pruned
 * walk; an unordered span is scanned start by start. The searches work on stored values, and the
 * winners alone are converted and formatted for display.
 */
#include "windows/segments_window/segments_window.hpp"

#include "model/column_helpers.hpp"
#include "model/metric_display.hpp"
#include "model/metric_keys.hpp"
#include "model/numeric_presentation.hpp"
#include "text/unicode.hpp"
#include "windows/display_values.hpp"
#include "windows/window_shared.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <utility>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

std::string segments_window::default_bearing_reference() { return "true"; }

namespace {

using portable_state::ValueDefinition;

// The pruning tests allow the same margin as segment_wins. With a smaller one they could drop a
// block that holds an equally good average with an earlier start, and the result would differ from
// a full scan.
constexpr double kSegmentTieEpsilon = 1e-7;
constexpr double kSegmentTimeSlackMs = 1e-7;

// Whether `c` replaces `best`: a clearly better average, else (within 1e-7) the earlier start
// time, then the lower start row.
bool segment_wins(const SegmentCandidate& c, const std::optional<SegmentCandidate>& best, bool max_mode) {
    if (!best) return true;
    // Turned so that a positive difference is better in both modes: in min mode a candidate of 4.8
    // against a best of 5.0 gives 0.2 and wins.
    const double diff = max_mode ? c.average - best->average : best->average - c.average;
    if (diff > kSegmentTieEpsilon) return true;
    if (diff < -kSegmentTieEpsilon) return false;
    if (c.start_ts != best->start_ts) return c.start_ts < best->start_ts;
    return c.start_index < best->start_index;
}

// Near ties do not chain, so the order of offers matters. In max mode, averages 0, 0.8e-7 and
// 1.6e-7 offered in start order end with the third; offered backwards, the second and then the
// first win by their earlier starts. The searches therefore offer the windows of a span in row
// order.
void offer_segment(const SegmentCandidate& c, std::optional<SegmentCandidate>& best, bool max_mode) {
    if (segment_wins(c, best, max_mode)) best = c;
}

constexpr std::size_t kSegmentBlockRows = 64;
constexpr std::size_t kSegmentGroupRows = 8;

// Builds extremes per group of 8 rows, per block of 64, and then per run of 2, 4, 8 ... blocks,
// each level from the one before. For 200 rows there are 25 groups and 4 blocks, and the block
// levels have 4, 3 and 1 entries. Missing values are skipped, so a group without values keeps
// -INFINITY as highest and INFINITY as lowest, which lose to any finite number.
SegmentExtremes build_segment_extremes(const std::vector<double>& x) {
    SegmentExtremes e;
    const std::size_t blocks = (x.size() + kSegmentBlockRows - 1) / kSegmentBlockRows;
    const std::size_t groups = (x.size() + kSegmentGroupRows - 1) / kSegmentGroupRows;
    e.fine_highest.assign(groups, -INFINITY);
    e.fine_lowest.assign(groups, INFINITY);
    for (std::size_t r = 0; r < x.size(); ++r) {
        if (std::isnan(x[r])) continue;
        double& hi = e.fine_highest[r / kSegmentGroupRows];
        double& lo = e.fine_lowest[r / kSegmentGroupRows];
        hi = std::max(hi, x[r]);
        lo = std::min(lo, x[r]);
    }
    e.highest.emplace_back(blocks, -INFINITY);
    e.lowest.emplace_back(blocks, INFINITY);
    constexpr std::size_t per_block = kSegmentBlockRows / kSegmentGroupRows;
    for (std::size_t g = 0; g < groups; ++g) {
        double& hi = e.highest[0][g / per_block];
        double& lo = e.lowest[0][g / per_block];
        hi = std::max(hi, e.fine_highest[g]);
        lo = std::min(lo, e.fine_lowest[g]);
    }
    for (std::size_t width = 1; 2 * width <= blocks; width *= 2) {
        // These references must be taken afresh in each pass and not used after the push_back on
        // their table, which may move its vectors.
        const std::vector<double>& hi = e.highest.back();
        const std::vector<double>& lo = e.lowest.back();
        std::vector<double> next_hi(blocks - 2 * width + 1), next_lo(blocks - 2 * width + 1);
        for (std::size_t b = 0; b < next_hi.size(); ++b) {
            next_hi[b] = std::max(hi[b], hi[b + width]);
            next_lo[b] = std::min(lo[b], lo[b + width]);
        }
        e.highest.push_back(std::move(next_hi));
        e.lowest.push_back(std::move(next_lo));
    }
    return e;
}

// The extreme over blocks b0 .. b1 (inclusive, b0 <= b1).
double segment_block_extreme(const SegmentExtremes& e, std::size_t b0, std::size_t b1, bool highest) {
    // The level is the largest power of two that fits the run, and two such runs, one from each
    // end, cover it. For blocks 2 to 6 the level is 2 and the entries read are 2 (blocks 2 to 5)
    // and 3 (blocks 3 to 6); the overlap does not change a maximum or minimum.
    const auto level = static_cast<std::size_t>(63 - __builtin_clzll(static_cast<unsigned long long>(b1 - b0 + 1)));
    const std::size_t other = b1 + 1 - (std::size_t{1} << level);
    const auto& table = highest ? e.highest[level] : e.lowest[level];
    return highest ? std::max(table[b0], table[other]) : std::min(table[b0], table[other]);
}

// How far past its own value a block's bound must reach: the rounding of the area sums.
double segment_bound_slack(const SegmentSpanSamples& span, double d) {
    // The error of a difference of running sums grows with the size of the sums, not of the
    // window, hence the largest magnitude in the span. With 1e9 and a window of 10000 ms the slack
    // is about 1.8e-10. The tiny last term keeps it above zero when all sums are zero.
    return 8 * std::numeric_limits<double>::epsilon() * span.largest_area_magnitude / d + 1e-300;
}

void search_single_samples(const SegmentSpanSamples& span, std::optional<SegmentCandidate>& best, bool max_mode) {
    for (std::size_t begin = 0; begin < span.times.size(); begin += kSegmentBlockRows) {
        // A block whose best sample loses to the best so far changes nothing.
        if (best) {
            const std::size_t b = begin / kSegmentBlockRows;
            const double extreme = max_mode ? span.value_extremes.highest[0][b] : span.value_extremes.lowest[0][b];
            // The margin keeps a block whose best sample merely ties, since its start time may be
            // earlier than that of a best from another span. A block without values has an
            // infinite extreme on the losing side and is skipped here too.
            if (max_mode ? extreme < best->average - kSegmentTieEpsilon : extreme > best->average + kSegmentTieEpsilon) {
                continue;
            }
        }
        const std::size_t end = std::min(begin + kSegmentBlockRows, span.times.size());
        for (std::size_t k = begin; k < end; ++k) {
            const double t = span.times[k];
            const double v = span.values[k];
            if (std::isnan(t) || std::isnan(v)) continue;
            const uint64_t row = span.first_row + k;
            offer_segment({v, t, t, row, row, 1}, best, max_mode);
        }
    }
}

// The last row after `i` whose time is usable and at most `target` (rows with unusable times
// count as later), or `i`.
std::size_t last_row_within(const SegmentSpanSamples& span, std::size_t i, double target) {
    const auto begin = span.times.begin() + static_cast<std::ptrdiff_t>(i + 1);
    const auto found = std::partition_point(begin, span.times.end(), [&](double t) { return !std::isnan(t) && t <= target; });
    return static_cast<std::size_t>(found - span.times.begin()) - 1;
}

// Every window starting at rows [i_begin, i_end) of the span; false once a start lies too
// late in an ordered span (so do all later ones).
bool search_window_starts(const SegmentSpanSamples& span, double d, std::size_t i_begin, std::size_t i_end,
                          std::size_t j, std::optional<SegmentCandidate>& best, bool max_mode) {
    const std::vector<double>& t = span.times;
    const std::vector<double>& v = span.values;
    const std::size_t m = t.size();
    const double last_time = t[m - 1];
    // How far the covered time may differ from the window, in ms: 0.01 for a 10 s window, and the
    // floor of 1e-4 for windows up to 100 ms.
    const double tolerance = std::max(d * 1e-6, 1e-4);
    for (std::size_t i = i_begin; i < i_end; ++i) {
        const double ti = t[i];
        if (std::isnan(ti)) continue;
        const double target = ti + d;
        // The window must end by the span's last time. In an ordered span a later start cannot end
        // sooner, so the scan stops for good; in an unordered one a later row may have an earlier
        // time and the loop goes on.
        if (!(target <= last_time + kSegmentTimeSlackMs)) {
            if (span.ordered) return false;
            continue;
        }
        if (span.ordered) {
            // End rows do not go back as starts advance, so one forward walk serves all starts.
            // The j handed in must therefore not lie past the end row of the first start; the
            // shared search passes exactly that row.
            j = std::max(j, i);
            while (j + 1 < m && t[j + 1] <= target) ++j;
        } else {
            j = last_row_within(span, i, target);
        }
        // A row's value holds until the next row's time, and the sums give the part from row i to
        // row j. With rows at 0, 1000 and 2000 ms, values 4, 6 and 5 and a window of 1500 ms, that
        // part is 4000; the tail adds 500 * 6, and the average is 7000 / 1500 = 4.67.
        double area = span.area[j] - span.area[i];
        double covered = span.covered[j] - span.covered[i];
        if (t[j] < target - kSegmentTimeSlackMs && j + 1 < m && !std::isnan(t[j + 1]) && t[j + 1] > t[j] &&
            !std::isnan(v[j])) {
            const double part = std::min(target, t[j + 1]) - t[j];
            if (part > 0) {
                area += part * v[j];
                covered += part;
            }
        }
        const double average = area / d;
        // Refuses windows with gaps: a missing value lasting 1000 ms inside a 2000 ms window
        // leaves 1000 covered. Without this test the gap would count as zero in the average, which
        // is divided by d and not by the covered time.
        if (std::fabs(covered - d) > tolerance || !std::isfinite(average)) continue;
        const uint64_t start = span.first_row + i;
        const uint64_t end = span.first_row + j;
        // The end time is the exact start plus d, which can lie after the time of the end row; the
        // sample count is the number of rows from the start row to the end row.
        offer_segment({average, ti, target, start, end, end - start + 1}, best, max_mode);
    }
    return true;
}

// The last row at or after `i` whose time is at most `target` in an ordered span, searched
// outward from `hint` (the answer for a nearby start): steps that double, then halving.
std::size_t ordered_row_within(const std::vector<double>& t, std::size_t i, double target, std::size_t hint) {
    // Going back, the step doubles until a row at or before the target is met, while hi stays on a
    // row after it. With i = 0, a hint of 20 and the answer 9, rows 19, 17, 13 and 5 are tried,
    // and halving between 5 and 13 ends at 9.
    std::size_t lo = std::max(hint, i);  // t[lo] <= target is checked below
    if (t[lo] > target) {
        std::size_t step = 1;
        std::size_t hi = lo;  // t[hi] > target
        while (lo > i) {
            const std::size_t next = lo - std::min(step, lo - i);
            if (t[next] <= target) {
                lo = next;
                break;
            }
            hi = next;
            lo = next;
            step *= 2;
        }
        if (t[lo] > target) return i;
        while (hi - lo > 1) {
            const std::size_t mid = lo + (hi - lo) / 2;
            (t[mid] <= target ? lo : hi) = mid;
        }
        return lo;
    }
    std::size_t step = 1;
    // If the steps run past the end, hi stays one past the last row and the halving covers the
    // rows not yet tried. The middle is below hi, so no row past the end is read.
    std::size_t hi = t.size();  // one past the last row, or a row after target
    while (lo + step < t.size()) {
        if (t[lo + step] > target) {
            hi = lo + step;
            break;
        }
        lo += step;
        step *= 2;
    }
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        (t[mid] <= target ? lo : hi) = mid;
    }
    return lo;
}

// The last row at or after `i` whose time is at most `target` in an ordered span, from a guess
// that is usually right or next to it (evenly spaced samples).
std::size_t ordered_row_near(const std::vector<double>& t, std::size_t i, double target, std::size_t guess) {
    // Guesses are made by shifting a known end row and may run past the data, hence the clamp.
    // Among rows of equal time the walk goes on to the last one. After eight steps the doubling
    // search takes over.
    std::size_t r = std::clamp(guess, i, t.size() - 1);
    for (int steps = 0; steps < 8; ++steps) {
        if (t[r] > target) {
            if (r == i) return i;
            --r;
        } else if (r + 1 < t.size() && t[r + 1] <= target) {
            ++r;
        } else {
            return r;
        }
    }
    return ordered_row_within(t, i, target, r);
}

// One duration's search over an ordered span, start rows taken in groups of 8 in row order: a
// run of groups whose windows cannot come within 1e-7 of the best so far is passed over, which
// leaves the result as the full scan has it. A window from a start in rows [a, b] covers the
// stretch from row b to row j(a) whole; only the head before it and the tail after it vary,
// together never longer than d - (t(j(a)) - t(b)), and bounded by the extreme value they can hold.
class SegmentBlockSearch {
    friend class SegmentSharedSearch;

public:
    // The best is held by reference: the scan updates it and the pruning reads it at the next run
    // of groups. The referenced object, like the span, must stay in place while the search lives.
    SegmentBlockSearch(const SegmentSpanSamples& span, double d, std::optional<SegmentCandidate>& best, bool max_mode)
        : span_(span), t_(span.times), d_(d), best_(best), max_mode_(max_mode), slack_(segment_bound_slack(span, d)),
          tolerance_(std::max(d * 1e-6, 1e-4)) {}

private:
    // The end row of the window from `start`.
    std::size_t end_row(std::size_t start, std::size_t guess) const {
        const double target = t_[start] + d_;
        if (guess >= start && guess + 1 < t_.size() && t_[guess] <= target && t_[guess + 1] > target) return guess;
        return ordered_row_near(t_, start, target, guess);
    }

    // The extreme value over rows [x, y], or over a few more: group by group for a short range,
    // else whole blocks.
    double value_extreme(std::size_t x, std::size_t y, bool highest) const {
        const SegmentExtremes& e = span_.value_extremes;
        const std::size_t g0 = x / kSegmentGroupRows, g1 = y / kSegmentGroupRows;
        // Beyond 16 groups apart the block table is used, widened to block borders: rows 100 to
        // 300 lie in groups 12 and 37 and read blocks 1 to 4, rows 64 to 319. Extra rows can only
        // loosen the bound, which may cost a scan but cannot lose a winner.
        if (g1 - g0 > 2 * kSegmentBlockRows / kSegmentGroupRows) {
            return segment_block_extreme(e, x / kSegmentBlockRows, y / kSegmentBlockRows, highest);
        }
        double out = highest ? -INFINITY : INFINITY;
        for (std::size_t g = g0; g <= g1; ++g) {
            out = highest ? std::max(out, e.fine_highest[g]) : std::min(out, e.fine_lowest[g]);
        }
        return out;
    }

    // Starts a .. b with end rows from ja to jb: the starts are narrower than a window (b <= ja)
    // and bounded by their middle stretch and ends, or by every value they may average.
    bool cannot_win(std::size_t a, std::size_t b, std::size_t ja, std::size_t jb) const {
        const bool high = max_mode_;
        double bound;
        // Every window from a .. b begins at or before row b and ends at or after row ja, so the
        // stretch between them is common to all. With d = 10000, row b at 700 ms and row ja at
        // 9900 ms, all covered, head and tail together last 800 ms, and at least 799.99 must be
        // covered.
        if (b <= ja) {
            const double middle = span_.area[ja] - span_.area[b];
            const double longest = t_[b] + d_ - t_[ja];  // head and tail together, whatever the start
            const double shortest = std::max(0.0, d_ - tolerance_ - (span_.covered[ja] - span_.covered[b]));
            // Row b is left out of the head because its value belongs to the middle stretch; row
            // ja is in the tail because its value holds from its time on. With a single start
            // there is no head, and the infinity drops out of the comparison.
            const double head = b > a ? value_extreme(a, b - 1, high) : (high ? -INFINITY : INFINITY);
            const double tail = value_extreme(ja, jb, high);
            const double ends = high ? std::max(head, tail) : std::min(head, tail);
            double area = middle;
            if (std::isfinite(ends)) {
                // Picks the length that gives the most favourable bound. In max mode, ends of 3
                // count for the longest time and ends of -2 for the shortest, since less of a
                // negative value leaves the average higher. The small relative margin covers the
                // rounding of the product.
                const bool outward = high ? ends >= 0 : ends <= 0;  // the longer the ends, the further
                area += ends * (outward ? longest : shortest) + (high ? 1 : -1) * 1e-12 * std::fabs(ends * longest);
            } else if (shortest > 0) {
                return true;  // the ends must cover time but hold no value
            }
            bound = area / d_;
        } else {
            // Every value a window may average lies in rows a .. jb.
            const double extreme = value_extreme(a, jb, high);
            if (!std::isfinite(extreme)) return true;
            // The covered time may differ from d by the tolerance, so an average may pass the
            // extreme value slightly. For an extreme of 8 and d = 10000 in max mode the bound is 8
            // + 8 * 2 * 0.01 / 10000 = 8.000016.
            bound = extreme + (high ? 1 : -1) * std::fabs(extreme) * 2 * tolerance_ / d_;
        }
        // A bound within 1e-7 of the best does not suffice to skip, because segment_wins may still
        // prefer a tied window.
        if (high) return bound + slack_ < best_->average - kSegmentTieEpsilon;
        return bound - slack_ > best_->average + kSegmentTieEpsilon;
    }

    // Must be asked before cannot_win, which reads the best without testing that there is one.
    bool can_prune() const { return best_.has_value(); }

    const SegmentSpanSamples& span_;
    const std::vector<double>& t_;
    double d_;
    std::optional<SegmentCandidate>& best_;
    bool max_mode_;
    double slack_;
    double tolerance_;
    // Set once a start lies too late for its window to end within the span; later starts in an
    // ordered span fail as well, so the duration drops out of the walk.
    bool done_ = false;
};

// The windows of several durations over one ordered span in one walk of the start groups: a
// run of groups is split while a window of any duration from it may still win, and each
// duration meets its windows in row order, as its own search does.
class SegmentSharedSearch {
public:
    SegmentSharedSearch(const SegmentSpanSamples& span, std::span<const double> durations,
                        std::vector<std::optional<SegmentCandidate>>& best, bool max_mode)
        : span_(span), t_(span.times) {
        searches_.reserve(durations.size());
        for (std::size_t k = 0; k < durations.size(); ++k) searches_.emplace_back(span, durations[k], best[k], max_mode);
    }

    void run() {
        // The last row cannot start a window, so starts end at size - 2. A span of fewer than two
        // rows would wrap this subtraction; both callers rule it out. They also keep to
        // kSegmentsMaxDurations, the size of the fixed arrays.
        const std::size_t last_group = (t_.size() - 2) / kSegmentGroupRows;
        const std::size_t b = t_.size() - 2;
        std::array<Ends, kSegmentsMaxDurations> ends{};
        for (std::size_t k = 0; k < searches_.size(); ++k) {
            const std::size_t ja = searches_[k].end_row(0, 0);
            ends[k] = {k, ja, searches_[k].end_row(b, ja + b)};
        }
        visit(0, last_group, ends.data(), searches_.size());
    }

private:
    // A duration's search with the end rows of its first and last starts in a run of groups.
    struct Ends {
        std::size_t search;
        std::size_t ja, jb;
    };

    std::size_t first_row(std::size_t group) const { return group * kSegmentGroupRows; }
    std::size_t last_row(std::size_t group) const {
        return std::min(group * kSegmentGroupRows + kSegmentGroupRows - 1, t_.size() - 2);
    }
    void prefetch_row(std::size_t r) const {
        r = std::min(r, t_.size() - 1);
        __builtin_prefetch(&t_[r]);
        __builtin_prefetch(&span_.area[r]);
        __builtin_prefetch(&span_.covered[r]);
    }
    // Groups g0 .. g1 from row a, whose windows end near open[i].ja + (row - a): where they split.
    void prefetch_split(std::size_t g0, std::size_t g1, std::size_t a, const Ends* open, std::size_t n) const {
        if (g1 - g0 < 8) return;
        const std::size_t split = last_row(g0 + (g1 - g0) / 2);
        prefetch_row(split);
        for (std::size_t i = 0; i < n; ++i) prefetch_row(open[i].ja + (split - a));
    }
    bool starts_in_time(const SegmentBlockSearch& s, std::size_t row) const {
        return t_[row] + s.d_ <= t_.back() + kSegmentTimeSlackMs;
    }

    // Narrows the run for each open duration and recurses into its halves. The left half comes
    // first: offers then stay in row order, and what it finds helps to prune the right half. A
    // pruned duration is left out of this run alone, a finished one of the whole rest.
    void visit(std::size_t g0, std::size_t g1, const Ends* in, std::size_t count) {
        const std::size_t a = first_row(g0), b = last_row(g1);
        std::array<Ends, kSegmentsMaxDurations> open;  // filled as far as n
        std::size_t n = 0;
        for (std::size_t i = 0; i < count; ++i) {
            SegmentBlockSearch& s = searches_[in[i].search];
            if (s.done_) continue;
            if (!starts_in_time(s, a)) {
                s.done_ = true;
                continue;
            }
            if (s.can_prune() && s.cannot_win(a, b, in[i].ja, in[i].jb)) continue;
            open[n++] = in[i];
        }
        if (n == 0) return;
        if (g1 - g0 < 8) {
            // A few groups: one by one, each duration as its own search takes them.
            for (std::size_t g = g0; g <= g1; ++g) {
                const std::size_t ga = first_row(g), gb = last_row(g);
                for (std::size_t i = 0; i < n; ++i) {
                    SegmentBlockSearch& s = searches_[open[i].search];
                    if (s.done_) continue;
                    if (!starts_in_time(s, ga)) {
                        s.done_ = true;
                        continue;
                    }
                    const std::size_t j = open[i].ja;
                    // The end row of the next group's first start is an upper limit for the end
                    // rows of this group. It serves as jb in the pruning and, stored in ja, as the
                    // first end row of the next group. If that start is too late, the last row
                    // stands in as the limit, and the next pass closes the duration.
                    const bool next_starts = g < g1 && starts_in_time(s, gb + 1);
                    const std::size_t next = g == g1      ? open[i].jb
                                             : next_starts ? s.end_row(gb + 1, j + (gb + 1 - ga))
                                                           : t_.size() - 1;
                    if (!s.can_prune() || !s.cannot_win(ga, gb, j, next)) {
                        s.done_ = !search_window_starts(span_, s.d_, ga, gb + 1, j, s.best_, s.max_mode_);
                    }
                    open[i].ja = next;
                }
            }
            return;
        }
        const std::size_t middle = g0 + (g1 - g0) / 2;
        const std::size_t split = last_row(middle);
        // The rows where the halves split next, fetched while this one splits.
        prefetch_split(g0, middle, a, open.data(), n);
        prefetch_split(middle + 1, g1, split + 1, open.data(), n);
        std::array<Ends, kSegmentsMaxDurations> half;
        // With evenly spaced samples a start moved by n rows moves its end by n rows, so the
        // shifted ja is usually the answer: a start at row 0 ending at row 100 suggests row 131
        // for a start at row 31.
        for (std::size_t i = 0; i < n; ++i) {
            const SegmentBlockSearch& s = searches_[open[i].search];
            half[i] = {open[i].search, open[i].ja, s.end_row(split, open[i].ja + (split - a))};
        }
        visit(g0, middle, half.data(), n);
        std::size_t right = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const SegmentBlockSearch& s = searches_[open[i].search];
            // The left half may have closed a duration. The entries are packed to the front in
            // place; right is at most i, so half[i].jb is read before its slot is overwritten.
            if (s.done_) continue;
            half[right++] = {open[i].search, s.end_row(split + 1, half[i].jb), open[i].jb};
        }
        visit(middle + 1, g1, half.data(), right);
    }

    const SegmentSpanSamples& span_;
    const std::vector<double>& t_;
    std::vector<SegmentBlockSearch> searches_;
};

void search_windows(const SegmentSpanSamples& span, double d, std::optional<SegmentCandidate>& best, bool max_mode) {
    const std::size_t m = span.times.size();
    if (m < 2 || std::isnan(span.times[m - 1])) return;
    if (span.ordered) {
        // Begins from the best of the earlier spans, so that spans are compared with one another
        // and the first groups can be pruned already.
        std::vector<std::optional<SegmentCandidate>> found{best};
        const double durations[] = {d};
        SegmentSharedSearch(span, durations, found, max_mode).run();
        best = std::move(found[0]);
    } else {
        search_window_starts(span, d, 0, m - 1, 0, best, max_mode);
    }
}

// The key is compared as text, so zero padding puts boat 7 (007) before boat 12 (012). A row
// without a number starts with the blank and, in ascending order, comes ahead of the numbered
// ones.
std::string row_title_with_number(const SegmentsWindowRow& row) {
    std::string key;
    if (row.boat_number) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%03d", static_cast<int>(*row.boat_number));  // -7 gives -07
        key = digits;
    }
    return key + " " + display_name_or_unnamed(row.team_name);
}

// The value a row sorts by in the chosen duration's column.
std::optional<double> segments_sort_value(const SegmentsWindowRow& row, const SegmentsWindowSort& sort) {
    for (const SegmentsWindowCell& cell : row.cells) {
        if (!sort.duration_ms || cell.duration_ms != *sort.duration_ms) continue;
        if (cell.segment && std::isfinite(cell.segment->value)) return cell.segment->value;
        return std::nullopt;
    }
    return std::nullopt;
}

// A row with the key it sorts by.
struct SegmentsSortEntry {
    SegmentsWindowRow row;
    std::string boat_key;
    std::optional<double> value;
};

bool compare_segments_rows(const SegmentsWindowSort& sort, bool descending, const SegmentsSortEntry& a,
                           const SegmentsSortEntry& b) {
    if (sort.kind == "boat") {
        int c = a.boat_key.compare(b.boat_key);
        if (c == 0) c = a.row.log_id.compare(b.row.log_id);
        return descending ? c > 0 : c < 0;
    }
    // Rows without a value go last in both directions: descending, 7.2, none and 8.1 become 8.1,
    // 7.2 and none. Equal values keep the ascending log order whatever the direction.
    if (a.value.has_value() != b.value.has_value()) return a.value.has_value();
    if (a.value && *a.value != *b.value) return descending ? *a.value > *b.value : *a.value < *b.value;
    if (a.row.order_index != b.row.order_index) return a.row.order_index < b.row.order_index;
    return a.row.log_id < b.row.log_id;
}

void sort_segments_rows(std::vector<SegmentsWindowRow>& rows, const SegmentsWindowSort& sort) {
    const bool descending = sort.direction == "desc";
    std::vector<SegmentsSortEntry> entries;
    entries.reserve(rows.size());
    for (SegmentsWindowRow& row : rows) {
        std::string key = sort.kind == "boat" ? row_title_with_number(row) : std::string();
        std::optional<double> value = segments_sort_value(row, sort);
        entries.push_back({std::move(row), std::move(key), value});
    }
    std::stable_sort(entries.begin(), entries.end(), [&](const SegmentsSortEntry& a, const SegmentsSortEntry& b) {
        return compare_segments_rows(sort, descending, a, b);
    });
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::move(entries[i].row);
}

std::vector<std::string> available_segments_metric_keys(const CoreSession& session) {
    std::set<std::string> keys;
    insert_listed_metric_keys(session, keys);
    return {keys.begin(), keys.end()};
}

// Milliseconds of each accepted duration, in request order.
std::vector<uint64_t> segments_duration_ms(const std::vector<double>& seconds, SessionDiagnostics* out) {
    std::vector<uint64_t> kept;
    for (double s : seconds) {
        if (!std::isfinite(s) || s < 0 || s > kSegmentsMaxDurationSeconds) {
            if (out != nullptr) {
                out->push_back(SessionDiagnostic::error(
                    "segments_window_duration", "Segments durations must be finite values from 0 to 3600 seconds"));
            }
            continue;
        }
        const auto ms = static_cast<uint64_t>(std::round(s * 1000.0));
        // Compared after rounding: 0.5 and 0.5004 s both give 500 ms, so the second is dropped
        // and, if a list is given, reported.
        if (std::find(kept.begin(), kept.end(), ms) != kept.end()) {
            if (out != nullptr) {
                out->push_back(SessionDiagnostic::error("segments_window_duration_unique",
                                                        "Segments durations must be unique after millisecond rounding"));
            }
            continue;
        }
        kept.push_back(ms);
    }
    return kept;
}

std::string_view segments_empty_reason(const CoreSession& session, const SegmentsWindowPayload& p) {
    // The order of the tests decides which cause is named. If one log lacks the metric and another
    // has it but no full window, the answer is value_unavailable.
    if (session.logs().empty()) return "no_open_logs";
    if (p.rows.empty()) return "no_visible_logs";
    if (p.selected_segment_count > 0) return "";
    return p.unavailable_metric_log_count > 0 ? "value_unavailable" : "no_selected_segments";
}

}  // namespace

std::vector<SegmentSpanSamples> read_segment_spans(const ResidentMetricColumn& time_column,
                                                   const ResidentMetricColumn& metric_column, uint64_t row_count,
                                                   std::span<const RowRange> spans, bool absolute) {
    std::vector<SegmentSpanSamples> out;
    out.reserve(spans.size());
    for (const RowRange& s : spans) {
        // A span is cut at the log's length and dropped if nothing remains, so the result can have
        // fewer entries than the input, and a span that is kept has at least one row.
        const uint64_t stop = std::min(s.end, row_count);
        if (stop <= s.start) continue;
        const auto m = static_cast<std::size_t>(stop - s.start);
        SegmentSpanSamples span;
        span.first_row = s.start;
        span.times.resize(m);
        span.values.resize(m);
        read_column_values_or_nan(time_column, s.start, span.times);
        read_column_values_or_nan(metric_column, s.start, span.values);
        if (absolute) {
            // Taken before the sums are built, so -3 and 3 held equally long average to 3 and not
            // to 0.
            for (double& v : span.values) v = std::fabs(v);
        }
        span.covered.resize(m);
        span.area.resize(m);
        span.ordered = !std::isnan(span.times[0]);
        double covered = 0, area = 0;
        span.covered[0] = 0;
        span.area[0] = 0;
        for (std::size_t k = 0; k + 1 < m; ++k) {
            const double t0 = span.times[k];
            const double t1 = span.times[k + 1];
            span.ordered = span.ordered && !std::isnan(t1) && t1 >= t0;
            const double v = span.values[k];
            // A step that fails the test adds to neither sum, so a window across it falls short of
            // its duration. With times 0, 1000 and 3000 and values 4 and 6 in the first two rows,
            // covered is 0, 1000, 3000 and area 0, 4000, 16000.
            if (!std::isnan(t0) && !std::isnan(t1) && !std::isnan(v) && t1 > t0) {
                covered += t1 - t0;
                area += (t1 - t0) * v;
            }
            span.covered[k + 1] = covered;
            span.area[k + 1] = area;
            span.largest_area_magnitude = std::max(span.largest_area_magnitude, std::fabs(area));
        }
        span.value_extremes = build_segment_extremes(span.values);
        out.push_back(std::move(span));
    }
    return out;
}

std::optional<SegmentCandidate> find_extreme_segment(std::span<const SegmentSpanSamples> spans, uint64_t duration_ms,
                                                     bool max_mode) {
    std::optional<SegmentCandidate> best;
    const auto d = static_cast<double>(duration_ms);
    for (const SegmentSpanSamples& span : spans) {
        if (duration_ms == 0) {
            search_single_samples(span, best, max_mode);
        } else {
            search_windows(span, d, best, max_mode);
        }
    }
    return best;
}

std::vector<std::optional<SegmentCandidate>> find_extreme_segments(std::span<const SegmentSpanSamples> spans,
                                                                   std::span<const uint64_t> durations_ms,
                                                                   bool max_mode) {
    std::vector<std::optional<SegmentCandidate>> out(durations_ms.size());
    // The joint walk needs end rows that move forward, hence an ordered span, and its group
    // arithmetic needs two rows. With several spans each duration is searched on its own.
    const bool one_ordered_span = spans.size() == 1 && spans[0].ordered && spans[0].times.size() >= 2;
    std::vector<double> windows;  // the durations searched together
    for (std::size_t k = 0; k < durations_ms.size(); ++k) {
        if (one_ordered_span && durations_ms[k] > 0) {
            windows.push_back(static_cast<double>(durations_ms[k]));
        } else {
            out[k] = find_extreme_segment(spans, durations_ms[k], max_mode);
        }
    }
    if (windows.empty()) return out;
    if (windows.size() > kSegmentsMaxDurations) {
        for (std::size_t k = 0; k < durations_ms.size(); ++k) {
            if (durations_ms[k] > 0) out[k] = find_extreme_segment(spans, durations_ms[k], max_mode);
        }
        return out;
    }
    std::vector<std::optional<SegmentCandidate>> found(windows.size());
    SegmentSharedSearch(spans[0], windows, found, max_mode).run();
    std::size_t next = 0;
    for (std::size_t k = 0; k < durations_ms.size(); ++k) {
        // The found list holds the positive durations alone, in the same order: for 0, 5000 and
        // 10000 ms, found[0] goes to out[1] and found[1] to out[2].
        if (durations_ms[k] > 0) out[k] = std::move(found[next++]);
    }
    return out;
}

std::optional<SegmentCandidate> find_extreme_segment(const ResidentMetricColumn& time_column,
                                                     const ResidentMetricColumn& metric_column, uint64_t row_count,
                                                     std::span<const RowRange> spans, uint64_t duration_ms,
                                                     bool max_mode, bool absolute) {
    const std::vector<SegmentSpanSamples> samples =
        read_segment_spans(time_column, metric_column, row_count, spans, absolute);
    return find_extreme_segment(samples, duration_ms, max_mode);
}

std::string segment_duration_label(uint64_t duration_ms) {
    const double s = static_cast<double>(duration_ms) / 1000.0;
    // Whole seconds return before the trimming, which could otherwise eat a zero that counts, as
    // in 10. For 1500 ms a text of 1.500 is cut to 1.5 and gives 1.5s.
    if (std::fabs(s - std::round(s)) < 1e-9) return std::to_string(static_cast<uint64_t>(std::round(s))) + "s";
    std::string text = format_numeric_text(3, true, s);
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text + "s";
}

SessionDiagnostics validate_segments_request(const CoreSession& session, const SegmentsWindowRequest& request) {
    SessionDiagnostics out;
    check_request_contract(out, "segments_window_request_contract_name", "segments_window_request_contract_version",
                           kSegmentsWindowRequestContract, "Segments request", request.contract_name,
                           request.contract_version);
    check_window_display_options(out, "segments_window", request.fleet_role_scope, request.speed_unit,
                                 request.bearing_reference);
    if (normalize_metric_key(request.metric_key).empty()) {
        out.push_back(SessionDiagnostic::error("segments_window_metric_key", "Segments metricKey must not be empty"));
    }
    if (request.mode != "max" && request.mode != "min") {
        out.push_back(SessionDiagnostic::error("segments_window_mode", "Segments mode must be max or min"));
    }
    if (request.duration_seconds.empty() || request.duration_seconds.size() > kSegmentsMaxDurations) {
        out.push_back(SessionDiagnostic::error_owned(
            "segments_window_duration_count",
            "Segments durationSeconds must contain 1 to " + std::to_string(kSegmentsMaxDurations) + " values"));
    }
    const std::vector<uint64_t> kept = segments_duration_ms(request.duration_seconds, &out);
    for (std::size_t i = 1; i < kept.size(); ++i) {
        if (kept[i] <= kept[i - 1]) {
            out.push_back(
                SessionDiagnostic::error("segments_window_duration_order", "Segments durations must be strictly ascending"));
            break;
        }
    }
    const SegmentsWindowSort& sort = request.sort;
    if (sort.kind != "boat" && sort.kind != "duration") {
        out.push_back(SessionDiagnostic::error("segments_window_sort_kind", "Segments sort kind must be boat or duration"));
    }
    if (sort.direction != "asc" && sort.direction != "desc") {
        out.push_back(
            SessionDiagnostic::error("segments_window_sort_direction", "Segments sort direction must be asc or desc"));
    }
    if (sort.kind == "duration" &&
        (!sort.duration_ms || std::find(kept.begin(), kept.end(), *sort.duration_ms) == kept.end())) {
        out.push_back(SessionDiagnostic::error("segments_window_sort_duration",
                                               "Segments duration sort must reference a requested duration"));
    }
    const std::vector<SelectionLogEntry> entries = selection_log_entries(request.selection_logs);
    SessionDiagnostics selection = validate_selection_logs(session, entries, "segments_window", "Segments");
    out.insert(out.end(), std::make_move_iterator(selection.begin()), std::make_move_iterator(selection.end()));
    return out;
}

Result<SegmentsWindowPayload, SessionDiagnostics> prepare_segments_window_payload(CoreSession& session,
                                                                                  const SegmentsWindowRequest& request) {
    if (SessionDiagnostics refused = validate_segments_request(session, request); !refused.empty()) {
        return Err{std::move(refused)};
    }
    const std::string key = normalize_metric_key(request.metric_key);
    if (auto hydrated = session.ensure_metric_keys_hydrated({key}); !hydrated) {
        return Err{SessionDiagnostics{SessionDiagnostic::error_owned("sw2_v4_hydration_failed", std::move(hydrated).error())}};
    }
    std::vector<uint64_t> durations = segments_duration_ms(request.duration_seconds, nullptr);
    // The parsed unit is dereferenced without a test, so this depends on the request checks having
    // run before.
    const std::string speed_unit(speed_unit_name(*parse_speed_unit_alias(request.speed_unit)));
    const std::string bearing(text::trim_unicode_whitespace(request.bearing_reference));
    const bool max_mode = request.mode == "max";
    const ValueDefinition& d = definition_or_default(session, key);

    SegmentsWindowPayload p;
    p.model_revision = session.revisions().model_revision;
    p.selection_revision = session.revisions().selection_revision;
    p.fleet_role_revision = request.fleet_role_scope.revision;
    p.metric = {key, key, trimmed_text_or(d.show_name, key), d.abbreviation, display_unit_label(d.units, request.speed_unit),
                d.digits_show, d.point_mode, d.absolute};
    p.available_metric_keys = available_segments_metric_keys(session);
    p.mode = request.mode;
    for (uint64_t ms : durations) p.durations.push_back({ms, segment_duration_label(ms)});
    p.sort = request.sort;
    p.open_log_count = session.logs().size();

    const std::vector<SelectionLogEntry> entries = selection_log_entries(request.selection_logs);
    const DisplayValueColumn format_column{key, d.point_mode, d.digits_show};
    const std::vector<uint64_t>& order = session.handle_order();
    for (std::size_t position = 0; position < order.size(); ++position) {
        const uint64_t handle = order[position];
        const ResidentLeanLog* log = session.log(handle);
        if (log == nullptr || request.fleet_role_scope.is_hidden(log->log_id) || log->length == 0) continue;
        SegmentsWindowRow row;
        row.log_id = log->log_id;
        row.log_handle = handle;
        row.title = display_name_or_unnamed(log->metadata.log_name);
        row.team_name = display_name_or_unnamed(log->metadata.team_name);
        row.boat_number = log->metadata.boat_number;
        row.fleet_role = request.fleet_role_scope.role_for(log->log_id);
        row.order_index = position;
        // Empty cells are laid out up front in the order of the durations: a row has its cells
        // even without results, and the loop over the extremes matches them by index.
        for (uint64_t ms : durations) row.cells.push_back({ms, std::nullopt});

        const auto resolved = resolve_window_metric_variant(*log, key, d.point_mode);
        const ResidentMetricColumn* ts = log->metric_by_key("ts");
        // The first visible log with a variant key sets the payload's display key; the equality
        // test keeps later logs from changing it.
        if (resolved && p.metric.display_key == key && resolved->key != key) p.metric.display_key = resolved->key;
        if (!resolved || ts == nullptr) {
            ++p.unavailable_metric_log_count;
            p.rows.push_back(std::move(row));
            continue;
        }
        const std::vector<RowRange> spans = collect_selection_row_spans(session, entries, handle, *log);
        const std::vector<SegmentSpanSamples> samples =
            read_segment_spans(*ts, *resolved->column, log->length, spans, d.absolute);
        const MetricDisplayContext context = prepare_metric_display_context(*log, key, d, speed_unit, bearing);
        const std::vector<std::optional<SegmentCandidate>> extremes = find_extreme_segments(samples, durations, max_mode);
        for (std::size_t k = 0; k < row.cells.size(); ++k) {
            SegmentsWindowCell& cell = row.cells[k];
            const std::optional<SegmentCandidate>& found = extremes[k];
            if (!found || !std::isfinite(found->average)) continue;
            // Row ranges exclude their end while the candidate's end row is included, hence the +
            // 1: rows 10 to 14 become the range 10 to 15.
            const RowRange rows[] = {{found->start_index, found->end_index + 1}};
            const std::optional<double> value = display_metric_value(context, found->average, rows, p.diagnostics);
            if (!value) continue;
            cell.segment = SegmentsWindowResult{found->start_ts,    found->end_ts,     cell.duration_ms,
                                                *value,             format_display_value(*value, format_column),
                                                found->start_index, found->end_index,  found->sample_count};
            ++p.selected_segment_count;
        }
        p.rows.push_back(std::move(row));
    }
    sort_segments_rows(p.rows, p.sort);
    p.empty_reason = std::string(segments_empty_reason(session, p));
    return p;
}

}  // namespace tillerwise::core::windows

// The compiled codecs of the records of segments_window.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(windows::SegmentsWindowSort, read_text);
TW_JSON_CODECS(windows::SegmentsWindowRequest, read_text, read_value);
TW_JSON_CODECS(windows::SegmentsWindowPayload, write_text, to_value);
}  // namespace tillerwise::core::json
