/*
 * Finds, for each visible log and requested duration, the window inside the selection whose
 * time-weighted average of one metric is highest or lowest, and builds the sorted table of
 * results. The request is validated first, then the metric is hydrated and each log's selected
 * rows are read into spans with running sums of time and area. Those sums give a window's average
 * by subtraction, and block extremes over them let the search pass over starts that cannot win.
 * Only the winning average is converted for display.
 */
#include "session/segments_window/segments_window.hpp"

#include "session/chart_window/display_values.hpp"
#include "session/chart_window/window_shared.hpp"
#include "session/column_helpers.hpp"
#include "session/metric_display.hpp"
#include "session/metric_keys.hpp"
#include "session/numeric_presentation.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <utility>

namespace tillerwise::core::session {

std::string segments_window::default_bearing_reference() { return "true"; }

namespace {

using portable_state::ValueDefinition;

// In the metric's stored unit: averages no further apart than this count as equal, and the start
// decides between them.
constexpr double kSegmentTieEpsilon = 1e-7;
// Start plus duration is rounded, so a window that ends on the last row may come out a hair beyond
// it. This allowance, in milliseconds, keeps such a window.
constexpr double kSegmentTimeSlackMs = 1e-7;

// Whether `c` replaces `best`: a clearly better average, else (within 1e-7) the earlier start
// time, then the lower start row.
bool segment_wins(const SegmentCandidate& c, const std::optional<SegmentCandidate>& best, bool max_mode) {
    if (!best) return true;
    // The subtraction is turned round for the minimum, so a positive difference means "better" in
    // both modes. With a best of 12 in max mode, 12.00000005 is only a tie and wins only by an
    // earlier start.
    const double diff = max_mode ? c.average - best->average : best->average - c.average;
    if (diff > kSegmentTieEpsilon) return true;
    if (diff < -kSegmentTieEpsilon) return false;
    if (c.start_ts != best->start_ts) return c.start_ts < best->start_ts;
    return c.start_index < best->start_index;
}

void offer_segment(const SegmentCandidate& c, std::optional<SegmentCandidate>& best, bool max_mode) {
    if (segment_wins(c, best, max_mode)) best = c;
}

// The extreme tables, the single-sample scan and the block search all turn rows into blocks with
// this size, so they must keep sharing it.
constexpr std::size_t kSegmentBlockRows = 64;

// Builds tables that answer range extremes from two lookups. Level 0 has one entry per 64 rows,
// and entry b of level L covers the 2^L blocks that start at b. For 200 rows there are 4 blocks,
// and the levels hold 4, 3 and 1 entries.
SegmentExtremes build_segment_extremes(const std::vector<double>& x) {
    SegmentExtremes e;
    const std::size_t blocks = (x.size() + kSegmentBlockRows - 1) / kSegmentBlockRows;
    e.highest.emplace_back(blocks, -INFINITY);
    e.lowest.emplace_back(blocks, INFINITY);
    for (std::size_t r = 0; r < x.size(); ++r) {
        // NaN is left out, so a block without a usable value keeps its infinite start value, which
        // loses every later comparison.
        if (std::isnan(x[r])) continue;
        double& hi = e.highest[0][r / kSegmentBlockRows];
        double& lo = e.lowest[0][r / kSegmentBlockRows];
        hi = std::max(hi, x[r]);
        lo = std::min(lo, x[r]);
    }
    for (std::size_t width = 1; 2 * width <= blocks; width *= 2) {
        // These references point into the vectors that grow at the end of this pass. The new level
        // must be complete before it is pushed, since a push may move the stored levels.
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
    std::size_t level = 0;
    while ((std::size_t{2} << level) <= b1 - b0 + 1) ++level;
    // The level is the largest whose width fits the range, and two entries of that width, one from
    // each end, cover it. Blocks 2 to 6 use width 4: entry 2 covers 2 to 5 and entry 3 covers 3 to
    // 6. The overlap does no harm, as an extreme may count a block twice.
    const std::size_t other = b1 + 1 - (std::size_t{1} << level);
    const auto& table = highest ? e.highest[level] : e.lowest[level];
    return highest ? std::max(table[b0], table[other]) : std::min(table[b0], table[other]);
}

// The extreme over rows r0 .. r1 (inclusive, r0 <= r1): whole blocks from the table, the rest
// read row by row.
double segment_row_extreme(const std::vector<double>& x, const SegmentExtremes& e, std::size_t r0, std::size_t r1,
                           bool highest) {
    // This start value is also the result when every row in the range is NaN; callers recognise
    // that case by its not being finite.
    double out = highest ? -INFINITY : INFINITY;
    auto take = [&](std::size_t from, std::size_t to) {
        for (std::size_t r = from; r <= to; ++r) {
            if (!std::isnan(x[r])) out = highest ? std::max(out, x[r]) : std::min(out, x[r]);
        }
    };
    const std::size_t b0 = r0 / kSegmentBlockRows;
    const std::size_t b1 = r1 / kSegmentBlockRows;
    // Without a whole block between the two end blocks the table has nothing to add, and its
    // lookup needs b0 + 1 <= b1 - 1. For rows 70 to 300 the end blocks are 1 and 4: rows 70 to 127
    // and 256 to 300 are read singly, and blocks 2 and 3 come from the table.
    if (b1 - b0 < 2) {
        take(r0, r1);
        return out;
    }
    take(r0, (b0 + 1) * kSegmentBlockRows - 1);
    take(b1 * kSegmentBlockRows, r1);
    const double inner = segment_block_extreme(e, b0 + 1, b1 - 1, highest);
    return highest ? std::max(out, inner) : std::min(out, inner);
}

// How far past its own value a block's bound must reach: the rounding of the area sums.
double segment_bound_slack(const SegmentSpanSamples& span, double d) {
    // Dividing by the duration turns an error in area into an error in average, which is what the
    // bounds are compared in. The duration is not 0 here, because zero durations take the
    // single-sample search. The tiny last term keeps the slack above zero when all areas are 0.
    return 8 * std::numeric_limits<double>::epsilon() * span.largest_area_magnitude / d + 1e-300;
}

// A duration of 0 means that each usable sample is its own window, with the same start and end.
void search_single_samples(const SegmentSpanSamples& span, std::optional<SegmentCandidate>& best, bool max_mode) {
    for (std::size_t begin = 0; begin < span.times.size(); begin += kSegmentBlockRows) {
        // A block whose best sample loses to the best so far changes nothing.
        if (best) {
            const std::size_t b = begin / kSegmentBlockRows;
            const double extreme = max_mode ? span.value_extremes.highest[0][b] : span.value_extremes.lowest[0][b];
            // A block within the tie margin is still scanned, because one of its samples could win
            // by an earlier start. A block of NaN has an infinite extreme on the losing side and
            // is skipped once there is a best.
            if (max_mode ? extreme < best->average - kSegmentTieEpsilon : extreme > best->average + kSegmentTieEpsilon) {
                continue;
            }
        }
        const std::size_t end = std::min(begin + kSegmentBlockRows, span.times.size());
        for (std::size_t k = begin; k < end; ++k) {
            const double t = span.times[k];
            const double v = span.values[k];
            if (std::isnan(t) || std::isnan(v)) continue;
            // Positions in a span are relative; candidates carry row numbers of the whole log.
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
    // The found position is the first row too late, so the one before it is the answer. With times
    // 0, 1000, 2000 and 3000, i = 0 and target 2500, the search finds 3 and gives 2. When even row
    // i + 1 is too late, the result is i.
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
    // Time that may be missing from or extra in a window, in milliseconds: a millionth of the
    // duration but at least 0.0001. A 10 s window may be off by 0.01 ms.
    const double tolerance = std::max(d * 1e-6, 1e-4);
    for (std::size_t i = i_begin; i < i_end; ++i) {
        const double ti = t[i];
        if (std::isnan(ti)) continue;
        const double target = ti + d;
        if (!(target <= last_time + kSegmentTimeSlackMs)) {
            // In an ordered span later starts have later targets, so the scan can end. In an
            // unordered one a later row may hold an earlier time, so only this start is dropped.
            if (span.ordered) return false;
            continue;
        }
        if (span.ordered) {
            // Start times do not decrease here, so neither do the targets, and the end row can
            // carry on from the previous start. Over a block this costs one pass instead of a
            // search per start.
            j = std::max(j, i);
            while (j + 1 < m && t[j + 1] <= target) ++j;
        } else {
            j = last_row_within(span, i, target);
        }
        // Differences of running sums give the area and covered time of the whole intervals from
        // row i to row j, without a visit to the rows between.
        double area = span.area[j] - span.area[i];
        double covered = span.covered[j] - span.covered[i];
        // The window usually ends between two rows, and row j's value holds until the next row.
        // With times 0, 1000 and 2000, values 10, 12 and 14 and a duration of 1500, the start at 0
        // takes 1000 ms of 10 and 500 ms of 12: 16000 / 1500 is about 10.67.
        if (t[j] < target - kSegmentTimeSlackMs && j + 1 < m && !std::isnan(t[j + 1]) && t[j + 1] > t[j] &&
            !std::isnan(v[j])) {
            const double part = std::min(target, t[j + 1]) - t[j];
            if (part > 0) {
                area += part * v[j];
                covered += part;
            }
        }
        const double average = area / d;
        // Intervals with a missing value or time add nothing to the covered time, so a window over
        // a gap falls short of the duration and is refused. Without this test its area would still
        // be divided by the full duration and give an average pulled towards 0.
        if (std::fabs(covered - d) > tolerance || !std::isfinite(average)) continue;
        const uint64_t start = span.first_row + i;
        const uint64_t end = span.first_row + j;
        offer_segment({average, ti, target, start, end, end - start + 1}, best, max_mode);
    }
    return true;
}

// The windows of an ordered span, start rows taken in blocks in row order: a run of blocks
// whose windows cannot come within 1e-7 of the best so far (by the area they can cover and by
// their values) is passed over, which leaves the result as the full scan has it.
class SegmentBlockSearch {
public:
    // Needs an ordered span with at least two rows. The candidate is held by reference and may
    // already hold the best of earlier spans. The tolerance is kept as a fraction of the duration,
    // ready to scale values in the bounds.
    SegmentBlockSearch(const SegmentSpanSamples& span, double d, std::optional<SegmentCandidate>& best, bool max_mode)
        : span_(span), d_(d), best_(best), max_mode_(max_mode), slack_(segment_bound_slack(span, d)),
          tolerance_(std::max(d * 1e-6, 1e-4) / d) {}

    void run() {
        // The last row cannot start a window, because the duration is at least 1 ms and no time
        // follows that row.
        const std::size_t starts = span_.times.size() - 1;
        visit(0, (starts - 1) / kSegmentBlockRows);
    }

private:
    // Start rows of blocks b0 .. b1.
    void visit(std::size_t b0, std::size_t b1) {
        // Set once a start lies too late for a full window; the halves still waiting in the
        // recursion then return at once.
        if (done_) return;
        const std::size_t m = span_.times.size();
        const std::size_t a = b0 * kSegmentBlockRows;
        // The last block may be partly filled, so the final start is limited to the row before the
        // last.
        const std::size_t b = std::min((b1 + 1) * kSegmentBlockRows - 1, m - 2);
        if (!(span_.times[a] + d_ <= span_.times[m - 1] + kSegmentTimeSlackMs)) {
            done_ = true;
            return;
        }
        const std::size_t ja = last_row_within(span_, a, span_.times[a] + d_);
        // Tests the whole run before splitting it, so one comparison can drop many blocks. Nothing
        // can be dropped until a first candidate exists.
        if (best_ && cannot_win(b0, b1, a, ja, last_row_within(span_, b, span_.times[b] + d_))) return;
        if (b0 == b1) {
            // `ja` is the exact end row for start `a`, which is what the forward-moving scan needs
            // to begin from.
            done_ = !search_window_starts(span_, d_, a, b + 1, ja, best_, max_mode_);
            return;
        }
        const std::size_t middle = b0 + (b1 - b0) / 2;
        // The left half goes first: starts are then scanned in row order, and a good candidate
        // found early helps to drop the right half.
        visit(b0, middle);
        visit(middle + 1, b1);
    }

    // `a` is the first start row of the run, and `ja` and `jb` are the end rows of its first and
    // last windows, so every window of the run ends between them or within the interval after
    // `jb`.
    bool cannot_win(std::size_t b0, std::size_t b1, std::size_t a, std::size_t ja, std::size_t jb) const {
        const std::vector<double>& area = span_.area;
        // A window may take part of the interval after its end row, so its final area can lie
        // between the sums at `jb` and `jb + 1`. The next row is therefore included where there is
        // one.
        const std::size_t end = std::min(jb + 1, area.size() - 1);
        if (max_mode_) {
            // The highest area at a window end less the lowest at a start is the most area that a
            // window here can have. With a highest of 500000, a lowest of 390000 and a duration of
            // 10000 ms, no average exceeds 11, so a best of 12 stands.
            const double reach = (segment_row_extreme(area, span_.area_extremes, ja, end, true) -
                                  segment_block_extreme(span_.area_extremes, b0, b1, false)) / d_;
            const double top = segment_row_extreme(span_.values, span_.value_extremes, a, jb, true);
            if (!std::isfinite(top)) return true;  // no value to average
            // An average cannot pass the highest value except by the allowed excess of covered
            // time, which the tolerance term makes room for. Both figures are upper limits, so the
            // smaller one is the sharper; the slack then guards against rounding.
            const double bound = std::min(reach, top + std::fabs(top) * 2 * tolerance_) + slack_;
            // The tie margin keeps runs that could equal the best, as an equal average may still
            // win by its start.
            return bound < best_->average - kSegmentTieEpsilon;
        }
        const double reach = (segment_row_extreme(area, span_.area_extremes, ja, end, false) -
                              segment_block_extreme(span_.area_extremes, b0, b1, true)) / d_;
        const double bottom = segment_row_extreme(span_.values, span_.value_extremes, a, jb, false);
        if (!std::isfinite(bottom)) return true;
        // For the minimum the limits lie below the averages: the larger one is the sharper, and
        // the slack is subtracted.
        const double bound = std::max(reach, bottom - std::fabs(bottom) * 2 * tolerance_) - slack_;
        return bound > best_->average + kSegmentTieEpsilon;
    }

    const SegmentSpanSamples& span_;
    double d_;
    std::optional<SegmentCandidate>& best_;
    bool max_mode_;
    double slack_;
    double tolerance_;
    bool done_ = false;
};

void search_windows(const SegmentSpanSamples& span, double d, std::optional<SegmentCandidate>& best, bool max_mode) {
    const std::size_t m = span.times.size();
    // A window needs an interval, hence two rows, and the last row's time is the limit that each
    // target is compared with.
    if (m < 2 || std::isnan(span.times[m - 1])) return;
    if (span.ordered) {
        SegmentBlockSearch(span, d, best, max_mode).run();
    } else {
        search_window_starts(span, d, 0, m - 1, 0, best, max_mode);
    }
}

std::string row_title_with_number(const SegmentsWindowRow& row) {
    std::string key;
    if (row.boat_number) {
        char digits[16];
        // The text is compared as characters, so the zeros make 007 sort before 012. A row without
        // a number starts with the space and comes before the numbered ones.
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
        // A cell of the chosen duration without a finite result gives no value, which the
        // comparison places last. Finite values also keep NaN out of the ordering.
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
        // Descending order reverses the log id tie-break as well as the boat key.
        return descending ? c > 0 : c < 0;
    }
    // Rows without a value come last in both directions. Equal values fall back to the session
    // order, which is not reversed either.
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
        // The key and value are taken before the row is moved into its entry; inside the braces
        // the move would come first and leave them an emptied row. Computing them here also spares
        // the work in each comparison.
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
    // The set removes keys shared by several logs or columns and returns them in sorted order.
    std::set<std::string> keys;
    for (const ResidentLeanLog& log : session.logs()) {
        for (const ResidentMetricColumn& column : log.columns) {
            if (column.source_kind == SourceKind::core) continue;
            std::string k = normalize_metric_key(column.key);
            if (k.empty() || k.ends_with("_windward") || k.ends_with("_legwise")) continue;
            keys.insert(std::move(k));
        }
    }
    return {keys.begin(), keys.end()};
}

// Milliseconds of each accepted duration, in request order.
std::vector<uint64_t> segments_duration_ms(const std::vector<double>& seconds, SessionDiagnostics* out) {
    // Validation passes a list for the messages; the payload builder passes null, because its
    // durations have been accepted already. Either way the refused values are left out of the
    // result.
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
        // Compared after rounding, so 1 and 1.0004 seconds are duplicates: both give 1000 ms. A
        // value such as 0.0004 rounds to 0 and asks for single samples.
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
    if (session.logs().empty()) return "no_open_logs";
    if (p.rows.empty()) return "no_visible_logs";
    // The tests run from the broadest cause to the narrowest, and one filled cell is enough for no
    // reason to be given. A log without the metric takes precedence over an empty selection.
    if (p.selected_segment_count > 0) return "";
    return p.unavailable_metric_log_count > 0 ? "value_unavailable" : "no_selected_segments";
}

}  // namespace

// Turns each selected range into a span with its own sums, so that no window can bridge two
// ranges. The spans do not depend on the duration and can serve several searches.
std::vector<SegmentSpanSamples> read_segment_spans(const ResidentMetricColumn& time_column,
                                                   const ResidentMetricColumn& metric_column, uint64_t row_count,
                                                   std::span<const RowRange> spans, bool absolute) {
    std::vector<SegmentSpanSamples> out;
    out.reserve(spans.size());
    for (const RowRange& s : spans) {
        const uint64_t stop = std::min(s.end, row_count);
        // Ranges that are empty or begin past the last row give no span, so each span has at least
        // one row and element 0 can be read below.
        if (stop <= s.start) continue;
        const auto m = static_cast<std::size_t>(stop - s.start);
        SegmentSpanSamples span;
        span.first_row = s.start;
        span.times.resize(m);
        span.values.resize(m);
        read_column_values_or_nan(time_column, s.start, span.times);
        read_column_values_or_nan(metric_column, s.start, span.values);
        if (absolute) {
            // Done before the sums, so windows average the magnitudes: -4 and 4 average to 4, not
            // 0.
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
            // Ordered means that each time is usable and none goes back; equal times are allowed.
            // One bad time sends the whole span to the search without block bounds.
            span.ordered = span.ordered && !std::isnan(t1) && t1 >= t0;
            const double v = span.values[k];
            // An interval counts with the value at its first row, and only when both times and
            // that value are usable. Times 0, 1000, 2000 and 3000 with values 5, NaN, 7 and 9 give
            // covered sums 0, 1000, 1000, 2000 and areas 0, 5000, 5000, 12000.
            if (!std::isnan(t0) && !std::isnan(t1) && !std::isnan(v) && t1 > t0) {
                covered += t1 - t0;
                area += (t1 - t0) * v;
            }
            span.covered[k + 1] = covered;
            span.area[k + 1] = area;
            span.largest_area_magnitude = std::max(span.largest_area_magnitude, std::fabs(area));
        }
        span.area_extremes = build_segment_extremes(span.area);
        span.value_extremes = build_segment_extremes(span.values);
        out.push_back(std::move(span));
    }
    return out;
}

std::optional<SegmentCandidate> find_extreme_segment(std::span<const SegmentSpanSamples> spans, uint64_t duration_ms,
                                                     bool max_mode) {
    // The best is carried from span to span, so results compete over the whole selection and an
    // early good one speeds up the later spans. It stays empty when no span has a usable window.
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

std::optional<SegmentCandidate> find_extreme_segment(const ResidentMetricColumn& time_column,
                                                     const ResidentMetricColumn& metric_column, uint64_t row_count,
                                                     std::span<const RowRange> spans, uint64_t duration_ms,
                                                     bool max_mode, bool absolute) {
    // Reads the columns on each call; a caller with several durations should read the spans once
    // and use the other overload.
    const std::vector<SegmentSpanSamples> samples =
        read_segment_spans(time_column, metric_column, row_count, spans, absolute);
    return find_extreme_segment(samples, duration_ms, max_mode);
}

std::string segment_duration_label(uint64_t duration_ms) {
    const double s = static_cast<double>(duration_ms) / 1000.0;
    // Whole seconds get no decimals: 10000 gives "10s". Otherwise closing zeros are cut, so a text
    // of 1.500 becomes 1.5, and a point left at the end goes too.
    if (std::fabs(s - std::round(s)) < 1e-9) return std::to_string(static_cast<uint64_t>(std::round(s))) + "s";
    std::string text = format_numeric_text(3, true, s);
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text + "s";
}

// Gathers the problems instead of stopping at the first, so a caller sees them together. An empty
// list means that the request is accepted.
SessionDiagnostics validate_segments_request(const CoreSession& session, const SegmentsWindowRequest& request) {
    SessionDiagnostics out;
    check_request_contract(out, "segments_window_request_contract_name", "segments_window_request_contract_version",
                           kSegmentsWindowRequestContract, "Segments request", request.contract_name,
                           request.contract_version);
    if (auto scope = request.fleet_role_scope.validate(); !scope) {
        out.push_back(SessionDiagnostic::error_owned("segments_window_fleet_role_scope", std::move(scope).error()));
    }
    if (!parse_speed_unit_alias(request.speed_unit)) {
        out.push_back(SessionDiagnostic::error("segments_window_speed_unit", "Speed unit must be kn, kmh, or ms"));
    }
    const std::string_view bearing = text::trim_unicode_whitespace(request.bearing_reference);
    if (bearing != "true" && bearing != "magnetic") {
        out.push_back(SessionDiagnostic::error("segments_window_bearing_reference",
                                               "Bearing reference must be true or magnetic"));
    }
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
    // The order and sort checks below use only the accepted durations, so a refused value is not
    // reported again as out of order.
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
        // The sort column is matched in whole milliseconds after rounding: a request for 1.5
        // seconds is sorted by 1500.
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
    // Must come first: the speed unit is dereferenced further down without a test, which holds
    // only because an unknown unit has been refused here.
    if (SessionDiagnostics refused = validate_segments_request(session, request); !refused.empty()) {
        return Err{std::move(refused)};
    }
    const std::string key = normalize_metric_key(request.metric_key);
    // The metric's columns have to be loaded before the logs are read, and a failure ends the
    // request without a partial table.
    if (auto hydrated = session.ensure_metric_keys_hydrated({key}); !hydrated) {
        return Err{SessionDiagnostics{SessionDiagnostic::error_owned("sw2_v4_hydration_failed", std::move(hydrated).error())}};
    }
    std::vector<uint64_t> durations = segments_duration_ms(request.duration_seconds, nullptr);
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
        // Hidden and empty logs give no row, yet they still count in the position, so a row's
        // order index is its place in the session and not in the table.
        if (log == nullptr || request.fleet_role_scope.is_hidden(log->log_id) || log->length == 0) continue;
        SegmentsWindowRow row;
        row.log_id = log->log_id;
        row.log_handle = handle;
        row.title = display_name_or_unnamed(log->metadata.log_name);
        row.team_name = display_name_or_unnamed(log->metadata.team_name);
        row.boat_number = log->metadata.boat_number;
        row.fleet_role = request.fleet_role_scope.role_for(log->log_id);
        row.order_index = position;
        // Every row gets a cell for each duration, in the same order, even if it stays empty, so
        // the columns line up.
        for (uint64_t ms : durations) row.cells.push_back({ms, std::nullopt});

        const auto resolved = resolve_window_metric_variant(*log, key, d.point_mode);
        const ResidentMetricColumn* ts = log->metric_by_key("ts");
        // The first log whose column has another key than the requested one sets the display key;
        // later logs leave it alone.
        if (resolved && p.metric.display_key == key && resolved->key != key) p.metric.display_key = resolved->key;
        if (!resolved || ts == nullptr) {
            ++p.unavailable_metric_log_count;
            // A log without the metric or a time column keeps its row with empty cells, and the
            // count feeds the empty reason.
            p.rows.push_back(std::move(row));
            continue;
        }
        const std::vector<RowRange> spans = collect_selection_row_spans(session, entries, handle, *log);
        // Read once per log and shared by the cells below, since the sums and tables are the
        // costly part.
        const std::vector<SegmentSpanSamples> samples =
            read_segment_spans(*ts, *resolved->column, log->length, spans, d.absolute);
        const MetricDisplayContext context = prepare_metric_display_context(*log, key, d, speed_unit, bearing);
        for (SegmentsWindowCell& cell : row.cells) {
            const std::optional<SegmentCandidate> found = find_extreme_segment(samples, cell.duration_ms, max_mode);
            // The single-sample search refuses only NaN, so an infinite sample can still arrive
            // here and leaves the cell empty.
            if (!found || !std::isfinite(found->average)) continue;
            // The candidate's end row is inclusive, while a row range stops before its end: rows
            // 10 to 19 become 10 to 20.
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
    // Sorting needs the filled cells, because a duration sort reads their display values. It also
    // moves the rows, so nothing may rely on their earlier positions after this.
    sort_segments_rows(p.rows, p.sort);
    p.empty_reason = std::string(segments_empty_reason(session, p));
    return p;
}

}  // namespace tillerwise::core::session
