/*
 * Cuts timed samples into steady 30-second windows, joins matching windows into runs, and derives
 * run summaries, sector statistics, port/starboard symmetry, chart points and speed rings from
 * them. Samples must first pass through compass_prepare_sample, since the later sums use its
 * stored sines and cosines. The collector takes rows in time order between start_span and
 * end_span, and closing a window sets the sample weights that the steadiness test and the
 * summaries read. Angles are averaged as sine and cosine sums and compared through
 * compass_wrap180, so that north causes no jump.
 */
#include "session/compass_window/compass_runs.hpp"

#include "base/total_order.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <tuple>

namespace tillerwise::core::session::compass_window {
namespace {

// Floor for divisors, so a zero total weight or zero speed does not divide by zero.
constexpr double kCompassEpsilon = std::numeric_limits<double>::epsilon();
// Multiplying by this turns radians into degrees; dividing degrees by it gives radians.
constexpr double kCompassDegrees = 180.0 / std::numbers::pi;
// Longest pause inside a window, and also the longest between two windows joined into one run.
constexpr double kCompassGapMs = 3000;
constexpr double kCompassWindowMs = 30000;

// atan2 of the weighted sine and cosine sums, each over max(W, epsilon), in degrees.
double compass_mean_deg(double sin_sum, double cos_sum, double weight) {
    // Dividing both sums by the same positive number leaves the angle unchanged; when all weights
    // are 0 the result is atan2(0, 0) = 0.
    const double w = std::max(weight, kCompassEpsilon);
    return std::atan2(sin_sum / w, cos_sum / w) * kCompassDegrees;
}

// The weighted circular mean and deviation of one angle of the samples that `take` keeps.
template <typename Angle, typename Sin, typename Cos, typename Take>
std::pair<double, double> compass_mean_and_deviation(const std::vector<CompassSample>& samples, Angle angle, Sin sin_of,
                                                     Cos cos_of, Take take) {
    // Two passes are needed, because the deviation is measured from the finished mean. `take` must
    // choose the same samples in both.
    double w = 0, s = 0, c = 0;
    for (const CompassSample& x : samples) {
        if (!take(x)) continue;
        w += x.weight;
        s += x.weight * sin_of(x);
        c += x.weight * cos_of(x);
    }
    const double mean = compass_mean_deg(s, c, w);
    double squares = 0;
    for (const CompassSample& x : samples) {
        if (!take(x)) continue;
        // Wrapping keeps the distance short across north: 359 against a mean of 1 counts as -2,
        // not 358.
        const double d = compass_wrap180(angle(x) - mean);
        squares += x.weight * d * d;
    }
    return {mean, std::sqrt(squares / std::max(w, kCompassEpsilon))};
}

bool compass_any(const CompassSample&) { return true; }
bool compass_knows_wind(const CompassSample& x) { return x.wind_known; }
// The sign tells the side of the wind, and summarize_compass_run names a negative angle starboard
// and the rest port.
double compass_wind_side(const CompassSample& x) { return compass_wrap180(x.c - x.wind); }

// sin and cos of h - c and of c - wind, from the kept sines and cosines.
double compass_sin_difference(const CompassSample& x) { return x.sin_h * x.cos_c - x.cos_h * x.sin_c; }
double compass_cos_difference(const CompassSample& x) { return x.cos_h * x.cos_c + x.sin_h * x.sin_c; }
double compass_sin_wind_angle(const CompassSample& x) { return x.sin_c * x.cos_w - x.cos_c * x.sin_w; }
double compass_cos_wind_angle(const CompassSample& x) { return x.cos_c * x.cos_w + x.sin_c * x.sin_w; }

}  // namespace

double compass_wrap360(double degrees) {
    double r;
    if (degrees >= 0 && degrees < 360) return degrees;
    if (degrees < 0 && degrees > -360) {
        r = degrees + 360.0;  // the remainder is the value itself
    } else if (degrees >= 360 && degrees < 720) {
        r = degrees - 360.0;  // exact
    } else {
        r = std::fmod(degrees, 360.0);
        if (r < 0) r += 360.0;
    }
    // Adding 360 to a tiny negative value can round to exactly 360, which must become 0 to keep
    // the result in [0, 360).
    return r >= 360.0 ? 0.0 : r;
}

// The result lies in [-180, 180), so 180 itself becomes -180: 180 + 180 wraps to 0, less 180.
double compass_wrap180(double degrees) { return compass_wrap360(degrees + 180.0) - 180.0; }

uint64_t compass_sector_of(double degrees) {
    const double sector = std::floor(compass_wrap360(degrees) / 30.0);
    // Sectors are 30 degrees wide from north, so 95 falls in sector 3. A NaN fails both
    // comparisons and lands in sector 0, which keeps the value usable as an index into 12 entries.
    return sector >= 0 && sector <= 11 ? static_cast<uint64_t>(sector) : 0;
}

// The wind's sine and cosine come from the caller, while the other two angles are worked out here.
// Run this before handing the sample to the collector, which copies it.
void compass_prepare_sample(CompassSample& x, double sin_wind, double cos_wind) {
    x.sin_c = std::sin(x.c / kCompassDegrees);
    x.cos_c = std::cos(x.c / kCompassDegrees);
    x.sin_h = std::sin(x.h / kCompassDegrees);
    x.cos_h = std::cos(x.h / kCompassDegrees);
    x.sin_w = sin_wind;
    x.cos_w = cos_wind;
}

// Drops whatever is pending without counting or storing it; finished runs and counters stay. Call
// end_span first to keep the last run of the previous span.
void CompassRunCollector::start_span() {
    window_.clear();
    run_.clear();
    previous_finite_ = false;
}

void CompassRunCollector::untimed_row() {
    ++counters.excluded_rows;
    // Without a time there is nothing to measure the next row's gap from, so that row is not
    // compared with an older one.
    previous_finite_ = false;
    close_window(true);
    flush_run();
}

void CompassRunCollector::timed_row(double t, const CompassSample* accepted, bool rejection_ends_run) {
    // Two gaps are tested, since rejected rows also move previous_time_. With samples accepted at
    // 0 and 4000 ms and rejected rows each second between, no row gap exceeds 3000 ms but the
    // accepted samples are 4000 ms apart, which still ends the run. A repeated or backward time
    // ends it too.
    if ((previous_finite_ && (t <= previous_time_ || t - previous_time_ > kCompassGapMs)) ||
        (!window_.empty() && t - window_.back().t > kCompassGapMs)) {
        close_window(true);
        flush_run();
    }
    // Updated before the rejection branch returns, so that rejected rows count as rows in the gap
    // test.
    previous_time_ = t;
    previous_finite_ = std::isfinite(t);
    if (accepted == nullptr) {
        ++counters.excluded_rows;
        // When rejection does not end the run, the window stays open, but close_window gives no
        // weight to the interval that spans the missing row.
        if (rejection_ends_run) {
            close_window(true);
            flush_run();
        }
        return;
    }
    window_.push_back(*accepted);
    if (window_.size() > 1 && t - window_.front().t >= kCompassWindowMs) {
        close_window(false);
        // The sample that closed the window also opens the next one, so no interval is lost
        // between them. close_window removes the duplicate when it joins the two.
        window_.push_back(*accepted);
    }
}

void CompassRunCollector::end_span() {
    // The window is closed before the run is flushed, because closing can still change run_.
    close_window(true);
    flush_run();
}

void CompassRunCollector::flush_run() {
    if (run_.empty()) return;
    runs.push_back(std::move(run_));
    // A moved-from vector has an unspecified content, so it is cleared before it collects the next
    // run.
    run_.clear();
}

// Reads closing_ after close_window has set its weights. The limits are written as negated
// comparisons so that a NaN fails them.
bool CompassRunCollector::window_is_steady(double accepted_seconds, double duration_ms) const {
    const std::vector<CompassSample>& w = closing_;
    // At least 90 % of the duration must be covered by neighbouring rows: a 30 s window needs 27
    // accepted seconds.
    if (!(accepted_seconds >= 0.9 * duration_ms / 1000.0)) return false;
    const auto cog = compass_mean_and_deviation(
        w, [](const CompassSample& x) { return x.c; }, [](const CompassSample& x) { return x.sin_c; },
        [](const CompassSample& x) { return x.cos_c; }, compass_any);
    if (!(cog.second <= 5)) return false;
    const auto heading = compass_mean_and_deviation(
        w, [](const CompassSample& x) { return x.h; }, [](const CompassSample& x) { return x.sin_h; },
        [](const CompassSample& x) { return x.cos_h; }, compass_any);
    if (!(heading.second <= 5)) return false;
    const double weight = std::max(accepted_seconds, kCompassEpsilon);
    double speed_sum = 0;
    for (const CompassSample& x : w) speed_sum += x.weight * x.s;
    const double mean_speed = speed_sum / weight;
    double speed_squares = 0;
    for (const CompassSample& x : w) speed_squares += x.weight * (x.s - mean_speed) * (x.s - mean_speed);
    // The speed's deviation may be at most 15 % of its mean, so at a mean of 6 kn up to 0.9 kn
    // passes.
    if (!(std::sqrt(speed_squares / weight) / std::max(mean_speed, kCompassEpsilon) <= 0.15)) return false;
    // Wind is optional: a window with no known wind passes on the earlier tests alone, while one
    // with some is judged on those samples only.
    if (std::none_of(w.begin(), w.end(), compass_knows_wind)) return true;
    const auto wind = compass_mean_and_deviation(
        w, [](const CompassSample& x) { return x.wind; }, [](const CompassSample& x) { return x.sin_w; },
        [](const CompassSample& x) { return x.cos_w; }, compass_knows_wind);
    if (!(wind.second <= 5)) return false;
    // A single sample on each side of the wind is enough to reject the window, however small the
    // deviation. An angle of exactly 0 belongs to neither side.
    bool negative = false, positive = false;
    for (const CompassSample& x : w) {
        if (!x.wind_known) continue;
        const double side = compass_wind_side(x);
        negative = negative || side < 0;
        positive = positive || side > 0;
    }
    return !(negative && positive);
}

void CompassRunCollector::close_window(bool final) {
    if (window_.empty()) return;
    // Swapping lets the two buffers trade places and keep their capacity, so closing a window does
    // not copy its samples.
    closing_.swap(window_);
    window_.clear();
    std::vector<CompassSample>& w = closing_;
    const double duration = w.back().t - w.front().t;
    if (duration < kCompassWindowMs || w.size() < 3) {
        // A lone sample, such as the one carried over from the window before, has a duration of 0
        // and is not counted as a rejected window.
        if (final && duration > 0) ++counters.rejected_windows;
        w.clear();
        return;
    }
    double accepted = 0;
    for (std::size_t k = 0; k < w.size(); ++k) {
        // A sample's weight is the time to the next one in seconds, but only if that is the very
        // next row. The last sample of a window therefore weighs 0.
        const bool next_row = k + 1 < w.size() && w[k + 1].row == w[k].row + 1;
        w[k].weight = next_row ? std::max(w[k + 1].t - w[k].t, 0.0) / 1000.0 : 0.0;
        accepted += w[k].weight;
    }
    if (!window_is_steady(accepted, duration)) {
        ++counters.rejected_windows;
        // An unsteady window also ends the run before it, so windows on either side of it are
        // never joined.
        flush_run();
        w.clear();
        return;
    }
    if (!run_.empty()) {
        const CompassSample& last = run_.back();
        const CompassSample& first = w.front();
        // The product is negative only when the two samples lie on opposite sides; an unknown wind
        // on either end does not separate them.
        const bool opposite_sides = last.wind_known && first.wind_known &&
                                    compass_wind_side(last) * compass_wind_side(first) < 0;
        const bool continues = first.t - last.t <= kCompassGapMs && !opposite_sides &&
                               std::fabs(compass_wrap180(first.c - last.c)) <= 10 &&
                               std::fabs(compass_wrap180(first.h - last.h)) <= 10;
        if (continues) {
            // Both windows hold the shared boundary sample. The older copy is removed because it
            // weighs 0 as the last of its window, while the new copy carries the time to the next
            // row.
            if (last.row == first.row) run_.pop_back();
        } else {
            flush_run();
        }
    }
    run_.insert(run_.end(), w.begin(), w.end());
    w.clear();
}

// `samples` must not be empty, as its first and last times are read at once. All means are
// weighted by the seconds set in close_window.
CompassRun summarize_compass_run(const std::vector<CompassSample>& samples, uint64_t id) {
    CompassRun run;
    run.id = id;
    run.start_ms = samples.front().t;
    run.end_ms = samples.back().t;
    double w = 0, speed = 0, sc = 0, cc = 0, sh = 0, ch = 0, sd = 0, cd = 0, wk = 0, sa = 0, ca = 0;
    bool knows_wind = false;
    std::array<bool, 12> sectors{};
    for (const CompassSample& x : samples) {
        w += x.weight;
        speed += x.weight * x.s;
        sc += x.weight * x.sin_c;
        cc += x.weight * x.cos_c;
        sh += x.weight * x.sin_h;
        ch += x.weight * x.cos_h;
        // The difference is averaged per sample rather than taken between the two mean angles, so
        // turning within the run does not distort it.
        sd += x.weight * compass_sin_difference(x);
        cd += x.weight * compass_cos_difference(x);
        if (x.wind_known) {
            knows_wind = true;
            // The wind angle has its own total weight, since the wind may be known for only some
            // of the samples.
            wk += x.weight;
            sa += x.weight * compass_sin_wind_angle(x);
            ca += x.weight * compass_cos_wind_angle(x);
        }
        // Only samples that stand for some time mark a sector, so the zero-weight end of a window
        // cannot add one.
        if (x.weight > 0) sectors[compass_sector_of(x.h)] = true;
    }
    run.accepted_seconds = w;
    run.speed_kn = speed / std::max(w, kCompassEpsilon);
    run.cog_deg = compass_wrap360(compass_mean_deg(sc, cc, w));
    run.heading_deg = compass_wrap360(compass_mean_deg(sh, ch, w));
    run.difference_deg = compass_wrap180(compass_mean_deg(sd, cd, w));
    if (knows_wind) {
        const double signed_angle = compass_mean_deg(sa, ca, wk);
        run.absolute_wind_angle_deg = std::fabs(signed_angle);
        run.tack = signed_angle < 0 ? "starboard" : "port";
    } else {
        run.tack = "unknown";
    }
    // This sector comes from the mean heading, whereas sector_indices lists those the samples
    // passed through.
    run.sector_index = compass_sector_of(run.heading_deg);
    for (uint64_t s = 0; s < sectors.size(); ++s) {
        if (sectors[s]) run.sector_indices.push_back(s);
    }
    return run;
}

CompassMedianSpread circular_median_and_spread(std::vector<double> angles) {
    // Returning here also keeps angles.size() - 1 from wrapping around in the quantile.
    if (angles.empty()) return {};
    double s = 0, c = 0;
    for (double v : angles) {
        s += std::sin(v / kCompassDegrees);
        c += std::cos(v / kCompassDegrees);
    }
    const double mean = std::atan2(s, c) * kCompassDegrees;
    // Unwraps the angles around their mean so that they sort along one line. For 170 and -160 the
    // mean is -175, giving -190 and -160, with a median of -175 and a spread of 15.
    for (double& v : angles) v = mean + compass_wrap180(v - mean);
    std::sort(angles.begin(), angles.end());
    auto quantile = [&](double p) {
        // Interpolates between neighbours: with four values, p = 0.25 gives position 0.75, three
        // quarters of the way from the first to the second.
        const double position = static_cast<double>(angles.size() - 1) * p;
        const auto lo = static_cast<std::size_t>(std::floor(position));
        const auto hi = static_cast<std::size_t>(std::ceil(position));
        return angles[lo] + (position - static_cast<double>(lo)) * (angles[hi] - angles[lo]);
    };
    return {compass_wrap180(quantile(0.5)), quantile(0.75) - quantile(0.25)};
}

std::vector<CompassSector> compass_sector_summary(const std::vector<std::vector<CompassSample>>& runs) {
    struct SectorSums {
        double weight = 0, sin_sum = 0, cos_sum = 0;
        bool any = false;
    };
    std::array<std::vector<double>, 12> means;
    std::array<double, 12> totals{};
    for (const std::vector<CompassSample>& run : runs) {
        std::array<SectorSums, 12> sums{};
        for (const CompassSample& x : run) {
            if (!(x.weight > 0)) continue;
            SectorSums& s = sums[compass_sector_of(x.h)];
            s.any = true;
            s.weight += x.weight;
            s.sin_sum += x.weight * compass_sin_difference(x);
            s.cos_sum += x.weight * compass_cos_difference(x);
        }
        for (std::size_t k = 0; k < 12; ++k) {
            if (!sums[k].any) continue;
            // Each run gives one mean per sector, so a long run has no more say in the median than
            // a short one; its length shows only in the minutes.
            means[k].push_back(compass_wrap180(compass_mean_deg(sums[k].sin_sum, sums[k].cos_sum, sums[k].weight)));
            totals[k] += sums[k].weight;
        }
    }
    // All twelve sectors are returned, also those without runs, so the position equals the sector
    // index.
    std::vector<CompassSector> sectors(12);
    for (std::size_t k = 0; k < 12; ++k) {
        CompassSector& sector = sectors[k];
        sector.index = k;
        sector.start_deg = 30.0 * static_cast<double>(k);
        sector.end_deg = 30.0 * static_cast<double>(k + 1);
        // The count is read before means[k] is moved from below.
        sector.run_count = means[k].size();
        sector.accepted_minutes = totals[k] / 60.0;
        const CompassMedianSpread ms = circular_median_and_spread(std::move(means[k]));
        sector.median_difference_deg = ms.median;
        sector.spread_deg = ms.spread;
    }
    return sectors;
}

CompassSymmetry compass_tack_symmetry(const std::vector<CompassRun>& runs) {
    struct Pair {
        double score;
        std::size_t port, starboard;
    };
    // Angles between 25 and 70 degrees off the wind qualify; runs without a wind angle are left
    // out before the value is read.
    auto eligible = [](const CompassRun& r, std::string_view tack) {
        return r.tack == tack && r.absolute_wind_angle_deg && *r.absolute_wind_angle_deg >= 25 &&
               *r.absolute_wind_angle_deg <= 70;
    };
    auto middle = [](const CompassRun& r) { return (r.start_ms + r.end_ms) / 2; };
    // Starboard runs by middle time, so that each port run meets only those within ten minutes.
    std::vector<std::size_t> starboard;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        if (eligible(runs[k], "starboard")) starboard.push_back(k);
    }
    std::stable_sort(starboard.begin(), starboard.end(),
                     [&](std::size_t a, std::size_t b) { return middle(runs[a]) < middle(runs[b]); });
    std::vector<Pair> pairs;
    for (std::size_t p = 0; p < runs.size(); ++p) {
        const CompassRun& port = runs[p];
        if (!eligible(port, "port")) continue;
        const double m = middle(port);
        // Jumps to the first starboard run no more than 600000 ms, ten minutes, before this one;
        // the loop stops once they are over ten minutes later.
        auto it = std::lower_bound(starboard.begin(), starboard.end(), m - 600000.0,
                                   [&](std::size_t k, double v) { return middle(runs[k]) < v; });
        for (; it != starboard.end() && middle(runs[*it]) <= m + 600000.0; ++it) {
            const CompassRun& stbd = runs[*it];
            const double j = std::fabs(*port.absolute_wind_angle_deg - *stbd.absolute_wind_angle_deg);
            const double i = std::fabs(m - middle(stbd));
            const double h = std::fabs(port.speed_kn - stbd.speed_kn) /
                             std::max(std::max(port.speed_kn, stbd.speed_kn), kCompassEpsilon);
            // One degree of angle weighs as much as one second of time, and a 10 % speed
            // difference as much as 6 degrees. With 2 degrees, 60 s and 10 % apart, the score is
            // 2000 + 60000 + 6000 = 68000.
            if (j <= 10 && i <= 600000 && h <= 0.2) pairs.push_back({j * 1000 + i + h * 60000, p, *it});
        }
    }
    std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
        const int order = total_order_compare(a.score, b.score);
        if (order != 0) return order < 0;
        // Equal scores are ordered by run index, so the pairing does not depend on how std::sort
        // leaves ties.
        return std::tie(a.port, a.starboard) < std::tie(b.port, b.starboard);
    });
    std::vector<bool> taken(runs.size(), false);
    std::vector<double> values;
    for (const Pair& pair : pairs) {
        // Pairs are taken greedily from the lowest score, and each run is used at most once.
        if (taken[pair.port] || taken[pair.starboard]) continue;
        taken[pair.port] = taken[pair.starboard] = true;
        const double p = runs[pair.port].difference_deg;
        const double s = runs[pair.starboard].difference_deg;
        // The midpoint along the shorter arc: 4 and -2 give 1, and 170 and -170 give -180 rather
        // than 0. Opposite differences on the two tacks cancel, and what they share remains.
        values.push_back(compass_wrap180(p + compass_wrap180(s - p) / 2));
    }
    CompassSymmetry out;
    out.pair_count = values.size();
    const CompassMedianSpread ms = circular_median_and_spread(values);
    out.common_component_deg = ms.median;
    if (ms.median) {
        const bool negative = std::signbit(*ms.median);
        // The share of pairs whose sign matches the median's, where a positive zero counts as
        // positive.
        const auto agreeing = std::count_if(values.begin(), values.end(),
                                            [&](double v) { return std::signbit(v) == negative; });
        out.sign_agreement = static_cast<double>(agreeing) / static_cast<double>(values.size());
    }
    return out;
}

// The tests run from least evidence to most, so symmetry is judged only from three pairs up. With
// exactly three, all must agree in sign, since two of three is below 0.75.
std::string_view compass_assessment(uint64_t covered_sectors, const CompassSymmetry& symmetry) {
    if (covered_sectors == 0) return "insufficient_evidence";
    if (symmetry.pair_count < 3) return "sector_evidence_only";
    if (symmetry.common_component_deg && std::fabs(*symmetry.common_component_deg) > 5 && symmetry.sign_agreement &&
        *symmetry.sign_agreement >= 0.75) {
        return "repeated_asymmetry";
    }
    return "no_clear_inconsistency";
}

std::vector<CompassPoint> compass_points(const std::vector<std::vector<CompassSample>>& runs, uint64_t max_points) {
    uint64_t total = 0;
    for (const auto& run : runs) total += run.size();
    const uint64_t limit = std::max<uint64_t>(max_points, 1);
    // Rounds the division up so that the limit holds: 2500 samples with a limit of 1000 give a
    // stride of 3 and 834 points.
    const uint64_t stride = std::max<uint64_t>(1, total / limit + (total % limit != 0 ? 1 : 0));
    std::vector<CompassPoint> points;
    points.reserve(static_cast<std::size_t>(std::min<uint64_t>(total / stride + 1, limit)));
    // Counts across all runs without restarting, so a run shorter than the stride may give no
    // point.
    uint64_t counter = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        for (const CompassSample& x : runs[r]) {
            if (counter++ % stride != 0) continue;
            CompassPoint p;
            p.timestamp_ms = x.t;
            p.cog_deg = x.c;
            p.heading_deg = x.h;
            p.speed_kn = x.s;
            if (x.wind_known) {
                p.cog_wind_angle_deg = compass_wrap180(x.c - x.wind);
                p.heading_wind_angle_deg = compass_wrap180(x.h - x.wind);
            }
            // The id is the run's position in `runs`, so it matches a CompassRun only if that was
            // numbered in the same order.
            p.run_id = r;
            p.sector_index = compass_sector_of(x.h);
            points.push_back(p);
        }
    }
    return points;
}

CompassChartPreparation compass_speed_rings(const std::vector<std::vector<CompassSample>>& runs) {
    double fastest = 0;
    for (const auto& run : runs) {
        for (const CompassSample& x : run) fastest = std::max(fastest, x.s);
    }
    CompassChartPreparation out;
    out.ring_step_kn = fastest <= 10 ? 2 : fastest <= 25 ? 5 : 10;
    // The top is the fastest speed rounded up to a whole step: 12.3 kn gives steps of 5, a top of
    // 15 and rings at 5, 10 and 15. Without samples one ring at 2 kn remains.
    out.top_scale_kn = out.ring_step_kn * std::max(std::ceil(fastest / out.ring_step_kn), 1.0);
    const auto rings = static_cast<uint64_t>(std::floor(out.top_scale_kn / out.ring_step_kn));
    for (uint64_t k = 1; k <= rings; ++k) out.ring_values_kn.push_back(out.ring_step_kn * static_cast<double>(k));
    return out;
}

}  // namespace tillerwise::core::session::compass_window
