/*
 * Estimates the wind direction from boats' tracks, on the idea that courses on the two tacks
 * mirror each other about the wind axis. Samples are merged to one per boat and second, cleared of
 * odd speeds and turns, and spread into a histogram of speed bins by course; the axis whose sides
 * match best wins and is refined. An axis fits two opposite winds, so speeds, apparent wind angle,
 * heel or an anchor pick the end. recommend_swd_v2 answers once for a whole track,
 * compute_swd_v2_series_result once for each sliding window that passes its checks.
 */
#include "wind/swd_estimate.hpp"

#include "json/record.hpp"
#include "wind/swd_scoring.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <utility>

namespace tillerwise::core::wind {
namespace {

// Counted in retained seconds, not raw samples, for a whole track and for a single window alike.
constexpr std::size_t kMinSamples = 20;
// The speed halves' evidence is weak, and they do not orient the axis, when the faster half's
// median is below this speed (in light air a keelboat's run is not reliably faster than its
// beat) or when the half they take as upwind holds less than this share of the halves' weight
// (upwind legs take longer than downwind ones). The confidence is then scaled down.
constexpr double kSpeedHalvesMinFasterKn = 4.0;
constexpr double kSpeedHalvesMinUpwindShare = 0.4;
constexpr double kWeakSpeedHalvesConfidenceScale = 0.5;
constexpr int kCells = kSwdCourseCells;
constexpr int kAxes = kSwdAxes;
using Histogram = SwdHistogram;
using AxisScore = SwdAxisScore;
constexpr double kDegree = std::numbers::pi / 180.0;

// The result lies in [-180, 180), so exactly 180 comes out as -180.
double swd_wrap180(double x) {
    double a = std::fmod(x + 540.0, 360.0);
    if (a < 0) a += 360.0;
    return a - 180.0;
}
double round1(double x) { return std::round(x * 10.0) / 10.0; }
double clamp(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }
// The % operator keeps the sign of x: -1 % 360 is -1, and adding m before reducing again gives
// 359.
int positive_mod(int64_t x, int m) { return static_cast<int>(((x % m) + m) % m); }

// Sorts its argument in place and needs at least one value, since an empty list would be indexed
// before its start. An even count averages the middle two: 4, 5, 7, 10 gives 6.
double median_of(std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

struct Sample {
    double ts_ms = 0;
    double speed_kn = 0;
    double course_deg = 0;
    double weight = 0;
    int32_t boat = 0;
};

struct Prepared {
    std::vector<Sample> retained;  // by time, then boat
    SwdRecommendationDiagnostics diagnostics;
};

// The retained seconds of a resampled track where they lie: by time, then boat, each as its
// position and its run (a boat's seconds in a row of the track).
struct Retained {
    // Not owned: the resampled track must outlive this object and whatever reads through it.
    const std::vector<SwdTrackSecond>* seconds = nullptr;
    std::vector<std::pair<uint32_t, uint32_t>> order;
    // run_kept and run_boat are parallel and have entries just for runs with a retained second, so
    // the run numbers in order index both directly.
    std::vector<std::size_t> run_kept;  // the run's retained seconds
    std::vector<int32_t> run_boat;
    SwdRecommendationDiagnostics diagnostics;

    // Builds the sample on demand. The weights are indexed by run, so there must be one for each
    // entry of run_kept.
    Sample sample(std::size_t i, const std::vector<double>& weights) const {
        const auto [position, run] = order[i];
        const SwdTrackSecond& s = (*seconds)[position];
        Sample r;
        r.ts_ms = s.ts_ms;
        r.speed_kn = s.speed_kn;
        r.course_deg = s.course_deg;
        r.weight = weights[run];
        r.boat = s.boat;
        return r;
    }
};

// Retained samples read in order with a weight for each run, without a list of their own.
class RetainedSamples {
public:
    // Holds pointers to both arguments, which must outlive the range and its iterators.
    RetainedSamples(const Retained& retained, const std::vector<double>& weights)
        : retained_(&retained), weights_(&weights) {}
    class iterator {
    public:
        iterator(const RetainedSamples* samples, std::size_t i) : samples_(samples), i_(i) {}
        // Returns a value, not a reference into a list: a reference bound to it in a range-based
        // for lasts for one pass of the loop body.
        Sample operator*() const { return samples_->retained_->sample(i_, *samples_->weights_); }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const iterator& other) const { return i_ == other.i_; }
        bool operator!=(const iterator& other) const { return i_ != other.i_; }

    private:
        const RetainedSamples* samples_;
        std::size_t i_;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, retained_->order.size()}; }
    std::size_t size() const { return retained_->order.size(); }

private:
    const Retained* retained_;
    const std::vector<double>* weights_;
};

// A course's cosine and sine by its tenth of a degree.
const std::vector<std::pair<double, double>>& course_tenths() {
    // Built on the first call; C++ guarantees a single initialisation even when several threads
    // arrive together.
    static const std::vector<std::pair<double, double>> table = [] {
        std::vector<std::pair<double, double>> out(3600);
        for (int64_t tenths = 0; tenths < 3600; ++tenths) {
            const double c = static_cast<double>(tenths) / 10.0 * kDegree;
            out[static_cast<std::size_t>(tenths)] = {std::cos(c), std::sin(c)};
        }
        return out;
    }();
    return table;
}

// Per-boat speed fences, turning filter and boat weights of a resampled track. Each boat's run of
// seconds is filtered where it lies; the kept seconds are then merged by time, then boat (a run
// before a later one on equal keys, as a stable sort orders them), or sorted when a run's times
// do not ascend.
Retained retain_swd_seconds(const SwdResampledTrack& track) {
    Retained out;
    out.seconds = &track.seconds;
    SwdRecommendationDiagnostics& diag = out.diagnostics;
    diag.input_samples = track.input_samples;
    diag.invalid_samples = track.invalid_samples;
    const std::vector<SwdTrackSecond>& seconds = track.seconds;
    struct Run {
        std::size_t next = 0, end = 0;
    };
    std::vector<Run> runs;
    std::vector<uint8_t> kept_second(seconds.size(), 0);
    std::size_t kept_count = 0;
    bool ascending = true;
    std::vector<double> sorted;
    for (std::size_t i = 0; i < seconds.size();) {
        const std::size_t begin = i;
        // A run ends where the boat number changes, so a boat that comes back later in the list
        // forms another run with quartiles and fences of its own.
        const int32_t boat = seconds[i].boat;
        for (; i < seconds.size() && seconds[i].boat == boat; ++i) {
            // A NaN time clears the flag too. One run out of order sends the whole track to the
            // sort below, because the merge relies on ascending runs.
            ascending = ascending && !std::isnan(seconds[i].ts_ms) &&
                        (i == begin || seconds[i - 1].ts_ms <= seconds[i].ts_ms);
        }
        const std::size_t n = i - begin;
        diag.resampled_seconds += n;

        sorted.clear();
        for (std::size_t j = begin; j < i; ++j) sorted.push_back(seconds[j].speed_kn);
        std::sort(sorted.begin(), sorted.end());
        // Interpolates between ranks: with 4 speeds, q = 0.25 falls on position 0.75, a quarter of
        // the first speed and three quarters of the second.
        const auto quantile = [&](double q) {
            const double pos = static_cast<double>(n - 1) * q;
            const std::size_t lo = static_cast<std::size_t>(std::floor(pos));
            const std::size_t hi = std::min(lo + 1, n - 1);
            return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - static_cast<double>(lo));
        };
        const double q1 = quantile(0.25), q3 = quantile(0.75);
        // The fences lie three interquartile ranges outside the quartiles. The floor of 0.5 kn
        // keeps a very steady track from losing normal seconds: quartiles of 6.0 and 6.2 give a
        // fence of 1.5 and a band from 4.5 to 7.7 kn.
        const double fence = std::max(q3 - q1, 0.5) * 3.0;
        const double low = std::max(q1 - fence, 0.0), high = q3 + fence;
        std::size_t k = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const SwdTrackSecond& s = seconds[begin + j];
            if (s.speed_kn < low || s.speed_kn > high) {
                ++diag.speed_outliers;
                continue;
            }
            // The neighbours come from the unfiltered run, so a speed outlier still serves as prev
            // or next. A tack of 90 degrees across 2 s is 45 degrees per second and is dropped; at
            // the ends of a run or beside a gap of more than 2,500 ms the second is kept unjudged.
            if (j > 0 && j + 1 < n) {
                const SwdTrackSecond& prev = seconds[begin + j - 1];
                const SwdTrackSecond& next = seconds[begin + j + 1];
                const double span = next.ts_ms - prev.ts_ms;
                if (s.ts_ms - prev.ts_ms <= 2500.0 && next.ts_ms - s.ts_ms <= 2500.0 && span > 0 &&
                    std::fabs(swd_wrap180(next.course_deg - prev.course_deg)) / (span / 1000.0) > 6.0) {
                    ++diag.turning_samples;
                    continue;
                }
            }
            kept_second[begin + j] = 1;
            ++k;
        }
        if (k > 0) {
            ++diag.retained_boats;
            runs.push_back({begin, i});
            out.run_kept.push_back(k);
            out.run_boat.push_back(boat);
            kept_count += k;
        }
    }
    std::vector<std::pair<uint32_t, uint32_t>>& kept = out.order;
    kept.reserve(kept_count);
    const auto before = [](const SwdTrackSecond& a, const SwdTrackSecond& b) {
        return a.ts_ms != b.ts_ms ? a.ts_ms < b.ts_ms : a.boat < b.boat;
    };
    // Needed after each advance of next, so that next stands on a kept second or at the end of the
    // run.
    const auto skip_dropped = [&](Run& r) {
        while (r.next < r.end && kept_second[r.next] == 0) ++r.next;
    };
    const auto entry = [](std::size_t position, std::size_t run) {
        return std::pair<uint32_t, uint32_t>(static_cast<uint32_t>(position), static_cast<uint32_t>(run));
    };
    if (ascending) {
        // A heap of the runs by their next kept second; the earlier run first on equal keys.
        std::vector<std::size_t> heap;
        // The standard heap functions bring the largest element to the front, so the comparison is
        // turned round to bring up the earliest second.
        const auto later = [&](std::size_t a, std::size_t b) {
            const SwdTrackSecond& x = seconds[runs[a].next];
            const SwdTrackSecond& y = seconds[runs[b].next];
            return before(y, x) || (!before(x, y) && a > b);
        };
        // Runs without a kept second were left out above, so no run enters the heap already used
        // up.
        for (std::size_t r = 0; r < runs.size(); ++r) {
            skip_dropped(runs[r]);
            heap.push_back(r);
        }
        std::make_heap(heap.begin(), heap.end(), later);
        while (!heap.empty()) {
            // pop_heap moves the earliest run to the back, outside the heap. Only there may its
            // next change; altering the key of an element still inside would break the heap order.
            // It is then pushed back in, or removed when its run has ended.
            std::pop_heap(heap.begin(), heap.end(), later);
            Run& run = runs[heap.back()];
            kept.push_back(entry(run.next++, heap.back()));
            skip_dropped(run);
            if (run.next < run.end) {
                std::push_heap(heap.begin(), heap.end(), later);
            } else {
                heap.pop_back();
            }
        }
    } else {
        // The seconds are listed run by run first, so the stable sort leaves equal keys in run
        // order, the same tie rule as in the merge.
        for (std::size_t r = 0; r < runs.size(); ++r) {
            Run& run = runs[r];
            for (skip_dropped(run); run.next < run.end; ++run.next, skip_dropped(run)) {
                kept.push_back(entry(run.next, r));
            }
        }
        std::stable_sort(kept.begin(), kept.end(),
                         [&](const auto& a, const auto& b) { return before(seconds[a.first], seconds[b.first]); });
    }
    diag.retained_samples = kept.size();
    return out;
}

// The retained samples as a list, each with its run's weight (1 / max(its retained seconds, 30)).
Prepared prepare_swd_samples(const SwdResampledTrack& track) {
    Retained retained = retain_swd_seconds(track);
    std::vector<double> run_weight;
    run_weight.reserve(retained.run_kept.size());
    for (const std::size_t k : retained.run_kept) {
        // The series does not rely on these weights: swd_histogram replaces them with ones counted
        // inside each window.
        run_weight.push_back(1.0 / static_cast<double>(std::max<std::size_t>(k, 30)));
    }
    Prepared out;
    out.retained.reserve(retained.order.size());
    for (std::size_t i = 0; i < retained.order.size(); ++i) out.retained.push_back(retained.sample(i, run_weight));
    out.diagnostics = std::move(retained.diagnostics);
    return out;
}

Prepared prepare_swd_samples(const std::vector<SwdTrackSample>& track) {
    return prepare_swd_samples(resample_swd_track(track));
}

struct SpeedBins {
    double min_kn = 0, max_kn = 0, width_kn = 0.5;
    int count = 1;
};

template <typename It>
SpeedBins swd_speed_bins(It first, It last) {
    SpeedBins bins;
    // The range must hold at least one sample, because the first is read before the loop.
    bins.min_kn = (*first).speed_kn;
    bins.max_kn = (*first).speed_kn;
    for (It s = first; s != last; ++s) {
        const double speed = (*s).speed_kn;
        bins.min_kn = std::min(bins.min_kn, speed);
        bins.max_kn = std::max(bins.max_kn, speed);
    }
    const double range = std::max(bins.max_kn - bins.min_kn, 0.0);
    // The width is rounded to quarter knots. A range of 12 kn gives 12 / 23 * 4 = 2.09, rounded to
    // 2, so bins of 0.5 kn; floor(24) + 1 = 25 bins are then capped at 24. A small range rounds to
    // 0 and takes 0.5.
    const double width = std::round(range / 23.0 * 4.0) * 0.25;
    bins.width_kn = width == 0.0 ? 0.5 : clamp(width, 0.5, 2.0);
    bins.count = static_cast<int>(std::min(std::floor(range / bins.width_kn) + 1.0, 24.0));
    return bins;
}

// The histogram of samples weighted 1 / max(samples of the boat, 30).
template <typename Samples>
Histogram swd_weighted_histogram(const Samples& weighted, const SpeedBins& bins) {
    Histogram h;
    h.count = bins.count;
    // Two course circles per speed bin: the loop fills the first, and mirror() copies it to the
    // second once the sums are complete, so that scoring can step to both sides of an axis without
    // wrapping.
    h.cells.assign(static_cast<std::size_t>(bins.count) * 2 * kCells, 0.0);
    for (const Sample& s : weighted) {
        // A sample is shared between two speed bins and two course cells. With a minimum of 4 kn
        // and bins of 0.5, a speed of 5.2 gives m = 2.4: 60 % to bin 2 and 40 % to bin 3. A course
        // of 90.25 gives 75 % to cell 90 and 25 % to cell 91. The four parts add up to the
        // sample's weight.
        const double m = (s.speed_kn - bins.min_kn) / bins.width_kn;
        const int t = static_cast<int>(clamp(std::floor(m), 0.0, bins.count - 1.0));
        const int u = std::min(t + 1, bins.count - 1);
        // In the last bin t and u are the same, and v = 0 leaves the whole weight there, including
        // that of speeds beyond the capped range.
        const double v = t + 1 == bins.count ? 0.0 : clamp(m - std::floor(m), 0.0, 1.0);
        const double w = swd_mod360(s.course_deg);
        const int f_cell = positive_mod(static_cast<int64_t>(std::floor(w)), kCells);
        // The circle closes here: the neighbour of the last cell is cell 0.
        const int g_cell = f_cell == kCells - 1 ? 0 : f_cell + 1;
        const double f = w - std::floor(w);
        double* rt = h.cells.data() + static_cast<std::size_t>(t) * 2 * kCells;
        double* ru = h.cells.data() + static_cast<std::size_t>(u) * 2 * kCells;
        rt[f_cell] += s.weight * (1 - f) * (1 - v);
        rt[g_cell] += s.weight * f * (1 - v);
        ru[f_cell] += s.weight * (1 - f) * v;
        ru[g_cell] += s.weight * f * v;
    }
    h.mirror();
    return h;
}

// The same of a sample range, which `weighted` receives with those weights.
Histogram swd_histogram(const Sample* first, const Sample* last, const SpeedBins& bins, std::vector<Sample>& weighted) {
    // A boat's weight depends on how many of its samples lie in this range, so it is counted anew
    // for each window. The weighted list is overwritten, and the caller goes on to use it for the
    // evidence and the confidence.
    std::map<int32_t, std::size_t> per_boat;
    for (const Sample* s = first; s != last; ++s) ++per_boat[s->boat];
    weighted.assign(first, last);
    for (Sample& s : weighted) s.weight = 1.0 / static_cast<double>(std::max<std::size_t>(per_boat[s.boat], 30));
    return swd_weighted_histogram(weighted, bins);
}

int circular_axis_distance(int a, int b) {
    // Axes repeat after half a turn: with 180 of them, axes 2 and 178 are 4 apart, not 176.
    const int d = std::abs(a - b);
    return std::min(d, kAxes - d);
}

// The refined axis from the best integer axis and its two neighbours.
double refine_axis(const std::vector<AxisScore>& scores, int best) {
    // Takes the peak of the parabola through three scores. Neighbours of 8 and 9 around a best of
    // 10 give d = -3 and an offset of 0.5 * (8 - 9) / -3 = 0.17, towards the higher neighbour. The
    // indices wrap, so axis 0 has the last axis as a neighbour.
    const double l = scores[(best + kAxes - 1) % kAxes].score;
    const double r = scores[(best + 1) % kAxes].score;
    const double d = l + r - 2.0 * scores[best].score;
    // Three nearly equal scores have no clear peak and would divide by almost zero, so the integer
    // axis is kept.
    const double offset = std::fabs(d) > 1e-9 ? clamp(0.5 * (l - r) / d, -0.5, 0.5) : 0.0;
    // Adding kAxes before fmod keeps the result from going negative when axis 0 has a negative
    // offset.
    double alpha = std::fmod(best + offset + kAxes, static_cast<double>(kAxes));
    return alpha >= kAxes ? 0.0 : alpha;
}

// Tells whether both sides of the axis were really sailed; a track on one tack still produces a
// best axis, but one that means little.
struct Bilateral {
    uint64_t positive_count = 0, negative_count = 0, bins = 0;
    double positive_weight = 0, negative_weight = 0;
    bool ok = false;
};

template <typename Samples>
Bilateral swd_bilateral_evidence(const Samples& weighted, const Histogram& h, double alpha) {
    Bilateral b;
    for (const Sample& s : weighted) {
        const double x = swd_wrap180(s.course_deg - alpha);
        // Courses this close to either end of the axis belong to neither side. The limits match
        // the range from 12 to 168 that score_swd_axis pairs up.
        if (std::fabs(x) < 12.0 || std::fabs(x) > 168.0) continue;
        if (x > 0) {
            ++b.positive_count;
            b.positive_weight += s.weight;
        } else {
            ++b.negative_count;
            b.negative_weight += s.weight;
        }
    }
    const int a = static_cast<int>(std::round(alpha));
    for (int k = 0; k < h.count; ++k) {
        double plus = 0, minus = 0;
        for (int d = 12; d <= 168; ++d) {
            plus += h.at(k, a + d);
            minus += h.at(k, a - d);
        }
        // The threshold sets aside rounding noise; one speed bin sailed on both sides is enough
        // for ok.
        if (plus > 1e-9 && minus > 1e-9) ++b.bins;
    }
    const double total = b.positive_weight + b.negative_weight;
    // The share matters beside the count: with equal weights, 300 samples on one side and 10 on
    // the other pass the count of 8, but 10 of 310 is under a tenth and is refused.
    b.ok = b.positive_count >= 8 && b.negative_count >= 8 && total > 0 && b.positive_weight >= 0.1 * total &&
           b.negative_weight >= 0.1 * total && b.bins >= 1;
    return b;
}

template <typename Samples>
double swd_confidence(const Samples& weighted, const AxisScore& best, double second, const Bilateral& b,
                      double score_margin) {
    // Adds three terms: how much weight finds its mirror image, how even the two sides are, and
    // how far the best score leads the runner-up. Side weights of 0.6 and 0.4 give a balance term
    // of 0.25 * 0.4 / 0.6 = 0.17; scores of 0.8 and 0.6 give a margin term of 0.3 * 5 * 0.2 / 1.4
    // = 0.21.
    double total = 0;
    for (const Sample& s : weighted) total += s.weight;
    const double fit = total > 0 ? 0.45 * clamp(best.matched / (2.0 * total), 0.0, 1.0) : 0.0;
    const double larger = std::max(b.positive_weight, b.negative_weight);
    const double balance = larger > 0 ? 0.25 * std::min(b.positive_weight, b.negative_weight) / larger : 0.0;
    const double margin =
        0.3 * clamp(5.0 * score_margin / std::max(std::fabs(best.score) + std::fabs(second), 1e-9), 0.0, 1.0);
    return clamp(fit + balance + margin, 0.0, 1.0);
}

// Changes its argument: unusable pairs are erased and the rest sorted by speed. Speeds 4, 5 and 9
// with weights 1, 1 and 3 give 9, where the running sum first reaches half of 5.
std::optional<double> weighted_median_speed(std::vector<std::pair<double, double>>& pairs) {
    std::erase_if(pairs, [](const auto& p) { return !std::isfinite(p.first) || !(p.second > 0); });
    if (pairs.empty()) return std::nullopt;
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    double total = 0;
    for (const auto& p : pairs) total += p.second;
    if (!(total > 0)) return std::nullopt;
    double running = 0;
    for (const auto& p : pairs) {
        running += p.second;
        if (running >= total / 2.0) return p.first;
    }
    return pairs.back().first;
}

SwdRecommendation unavailable_swd_recommendation(SwdRecommendationDiagnostics diagnostics,
                                                 std::optional<double> axis_deg) {
    SwdRecommendation r;
    r.axis_deg = axis_deg;
    // Must be read before the diagnostics are moved from below.
    r.confidence = diagnostics.confidence;
    r.orientation_source = "unavailable";
    r.diagnostics = std::move(diagnostics);
    return r;
}

void copy_bins(SwdRecommendationDiagnostics& d, const SpeedBins& bins) {
    d.speed_bin_width_kn = bins.width_kn;
    d.speed_bin_count = static_cast<uint64_t>(bins.count);
    d.speed_min_kn = bins.min_kn;
    d.speed_max_kn = bins.max_kn;
}

void copy_evidence(SwdRecommendationDiagnostics& d, const Bilateral& b, const AxisScore& best, double margin,
                   double confidence) {
    d.positive_count = b.positive_count;
    d.negative_count = b.negative_count;
    d.positive_weight = b.positive_weight;
    d.negative_weight = b.negative_weight;
    d.bilateral_speed_bins = b.bins;
    d.matched_mass = best.matched;
    d.unmatched_mass = best.unmatched;
    d.forbidden_mass = best.forbidden;
    d.best_score = best.score;
    d.score_margin = margin;
    d.confidence = confidence;
}

// One kind of side evidence (heel, apparent wind angle): for every usable sample on either side of
// the axis, whether it agrees with a wind from the axis direction itself. Decisive with 70 % of
// the weight agreeing (or disagreeing) overall and on each side, at least 20 usable seconds and
// 8 on each side; the decision is then the axis direction or its opposite.
struct SideTally {
    double agree = 0, disagree = 0;
    double side_agree[2] = {0, 0}, side_disagree[2] = {0, 0};  // [0] positive side, [1] negative side
    uint64_t usable = 0, positive = 0, negative = 0;

    void add(bool positive_side, bool agrees, double weight) {
        (agrees ? agree : disagree) += weight;
        (agrees ? side_agree : side_disagree)[positive_side ? 0 : 1] += weight;
        ++usable;
        ++(positive_side ? positive : negative);
    }
    double agreement() const { return agree + disagree > 0 ? std::max(agree, disagree) / (agree + disagree) : 0.0; }
    std::optional<double> decision(double alpha) const {
        // Each side must back the overall majority by itself. A steady lean or sensor offset to
        // one side agrees on one tack and disagrees on the other, and so decides nothing however
        // many seconds it has.
        const bool dominant_disagree = disagree > agree;
        for (int side = 0; side < 2; ++side) {
            const double total = side_agree[side] + side_disagree[side];
            const double dominant = dominant_disagree ? side_disagree[side] : side_agree[side];
            if (!(total > 0 && dominant >= 0.7 * total)) return std::nullopt;
        }
        if (agreement() >= 0.7 && usable >= 20 && positive >= 8 && negative >= 8) {
            return agree >= disagree ? alpha : alpha + 180.0;
        }
        return std::nullopt;
    }
};

// Keys of the per-second medians: a boat and a whole second.
template <typename A, typename B>
bool key_before(const A& x, const B& y) {
    return x.boat != y.boat ? x.boat < y.boat : x.second < y.second;
}

// Positions of `count` items (`item(i)`: {boat, second, value, ...}) in key order, equal keys in
// their own order; empty when the items already run in key order.
template <typename Item>
std::vector<std::size_t> key_order(std::size_t count, const Item& item) {
    // An empty order tells the caller to read the items as they lie. The sort is stable because
    // key_medians takes a key's first item, heel policy included, as its representative.
    bool sorted = true;
    for (std::size_t i = 1; i < count && sorted; ++i) sorted = !key_before(item(i), item(i - 1));
    std::vector<std::size_t> order;
    if (sorted) return order;
    order.resize(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return key_before(item(a), item(b)); });
    return order;
}

// The items' median value of every key in key order, each with the key's first item: the items
// are read where they lie when they run in key order, else through their sorted positions.
template <typename Item>
auto key_medians(std::size_t count, const Item& item) {
    using Keyed = decltype(item(0));
    const std::vector<std::size_t> order = key_order(count, item);
    const auto at = [&](std::size_t p) { return item(order.empty() ? p : order[p]); };
    std::vector<Keyed> out;
    std::vector<double> values;
    for (std::size_t i = 0; i < count;) {
        Keyed first = at(i);
        values.clear();
        std::size_t j = i;
        for (; j < count; ++j) {
            const Keyed next = at(j);
            if (next.boat != first.boat || next.second != first.second) break;
            values.push_back(next.value);
        }
        first.value = median_of(values);
        // Keys go out once each and in ascending order, which the callers' lower_bound lookups
        // rely on.
        out.push_back(first);
        i = j;
    }
    return out;
}

// The positions of `list`'s items that `keep` accepts; empty when it accepts them all (`all`).
template <typename T, typename Keep>
std::vector<std::size_t> kept_positions(const std::vector<T>& list, const Keep& keep, bool& all) {
    // The flag is needed because an empty result means either that all items were kept or that
    // none were.
    all = std::all_of(list.begin(), list.end(), keep);
    std::vector<std::size_t> out;
    if (all) return out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (keep(list[i])) out.push_back(i);
    }
    return out;
}

// The heel's decision: the direction along the axis when decisive.
template <typename Samples>
std::optional<double> heel_orientation(const Samples& weighted, const std::vector<SwdHeelSample>& heel,
                                       double alpha, SwdRecommendationDiagnostics& d) {
    // The median heel of every (boat, second), with the policy of its first sample.
    struct Keyed {
        int32_t boat;
        double second;
        double value;
        uint8_t policy;
    };
    bool all = false;
    const std::vector<std::size_t> usable = kept_positions(heel, [](const SwdHeelSample& h) {
        return std::isfinite(h.ts_ms) && std::isfinite(h.heel_deg) && h.heel_policy != kSwdHeelUnusable;
    }, all);
    const auto item = [&](std::size_t p) {
        const SwdHeelSample& h = heel[all ? p : usable[p]];
        return Keyed{h.boat_index, std::floor(h.ts_ms / 1000.0), h.heel_deg, h.heel_policy};
    };
    const std::vector<Keyed> medians = key_medians(all ? heel.size() : usable.size(), item);
    if (medians.empty()) return std::nullopt;

    SideTally tally;
    for (const Sample& s : weighted) {
        // The side the wind would be on if it blew from alpha: for alpha 0 and a course of 315, x
        // is 45, wind to starboard. Within 30 degrees of straight towards or away from it, the
        // side is too uncertain to use.
        const double x = swd_wrap180(alpha - s.course_deg);
        if (std::fabs(x) < 30.0 || std::fabs(x) > 150.0) continue;
        const Keyed key{s.boat, std::floor(s.ts_ms / 1000.0), 0, 0};
        // A resampled second carries the mean time of its samples, so flooring it finds the same
        // whole second as the heel samples of that moment. Seconds without a heel value are passed
        // over.
        const auto m = std::lower_bound(medians.begin(), medians.end(), key, key_before<Keyed, Keyed>);
        if (m == medians.end() || m->boat != key.boat || m->second != key.second) continue;
        if (!(std::fabs(m->value) >= 3.0)) continue;
        const bool positive = x > 0;
        // Brings both tacks to one sign, positive for leeward: with x > 0 a heel of -12 becomes
        // 12, and with x < 0 a heel of 12 stays 12.
        const double signed_heel = positive ? -m->value : m->value;
        const bool agrees =
            (m->policy == kSwdHeelLeeward && signed_heel > 0) || (m->policy == kSwdHeelWindward && signed_heel < 0);
        tally.add(positive, agrees, s.weight);
    }
    // The tallies are reported even when they settle nothing; without a usable heel sample the
    // function has already returned and these fields are left as they were.
    d.heel_usable_seconds = tally.usable;
    d.heel_positive_count = tally.positive;
    d.heel_negative_count = tally.negative;
    d.heel_agreement = tally.agreement();
    return tally.decision(alpha);
}

// The apparent wind angle's decision: with the wind from the axis direction a boat whose course
// has the wind on its starboard side sees it from starboard (an angle in (0, 180) off the bow),
// and on the port side from port. Angles within 10 degrees of the bow or the stern tell nothing.
template <typename Samples>
std::optional<double> wind_angle_orientation(const Samples& weighted,
                                             const std::vector<SwdWindAngleSample>& wind_angle, double alpha) {
    // The median angle of every (boat, second).
    struct Keyed {
        int32_t boat;
        double second;
        double value;
    };
    bool all = false;
    const std::vector<std::size_t> finite = kept_positions(wind_angle, [](const SwdWindAngleSample& a) {
        return std::isfinite(a.ts_ms) && std::isfinite(a.awa_deg);
    }, all);
    const auto item = [&](std::size_t p) {
        const SwdWindAngleSample& a = wind_angle[all ? p : finite[p]];
        // Boat numbers are raised to 0 as in the resampler, so that the keys meet. Wrapping comes
        // before the median: 350 and 10 become -10 and 10 with a median of 0, where the raw values
        // would give 180.
        return Keyed{std::max(a.boat_index, 0), std::floor(a.ts_ms / 1000.0), swd_wrap180(a.awa_deg)};
    };
    const std::vector<Keyed> medians = key_medians(all ? wind_angle.size() : finite.size(), item);
    if (medians.empty()) return std::nullopt;
    SideTally tally;
    for (const Sample& s : weighted) {
        const double x = swd_wrap180(alpha - s.course_deg);
        if (std::fabs(x) < 30.0 || std::fabs(x) > 150.0) continue;
        const Keyed key{s.boat, std::floor(s.ts_ms / 1000.0), 0};
        const auto m = std::lower_bound(medians.begin(), medians.end(), key, key_before<Keyed, Keyed>);
        if (m == medians.end() || m->boat != key.boat || m->second != key.second) continue;
        if (std::fabs(m->value) < 10.0 || std::fabs(m->value) > 170.0) continue;
        // With x = 45, an angle of 40 agrees with a wind from alpha, while -40 speaks for the
        // opposite end.
        tally.add(x > 0, (m->value > 0) == (x > 0), s.weight);
    }
    return tally.decision(alpha);
}

}  // namespace

void SwdHistogram::mirror() {
    // Has to run again after a change to the first half of a row and before the histogram is
    // scored.
    for (int k = 0; k < count; ++k) std::copy(row(k), row(k) + kSwdCourseCells, row(k) + kSwdCourseCells);
}

// Rewards weight that has a mirror partner, and charges 0.35 for unpaired weight and 1.5 for
// weight close to either end of the axis. Cells of 3 and 2 at the same angle on both sides add 4
// matched and 1 unmatched, together 3.65.
SwdAxisScore score_swd_axis(const SwdHistogram& h, int axis) {
    SwdAxisScore s;
    for (int k = 0; k < h.count; ++k) {
        const double* centre = h.row(k) + kSwdCourseCells + axis;  // centre[-g] and centre[+g] stay inside the row
        double matched = 0, unmatched = 0, forbidden = centre[0];
        for (int g = 12; g <= 168; ++g) {
            const double a = centre[-g], b = centre[g];
            matched += std::min(a, b);
            unmatched += std::fabs(a - b);
        }
        for (int g = 1; g <= 11; ++g) forbidden += centre[-g] + centre[g];
        for (int g = 169; g <= 179; ++g) forbidden += centre[-g] + centre[g];
        s.matched += 2.0 * matched;
        s.unmatched += unmatched;
        s.forbidden += forbidden;
    }
    s.score = s.matched - 0.35 * s.unmatched - 1.5 * s.forbidden;
    return s;
}

namespace {

// score_swd_axis of every axis, several axes side by side: each axis keeps its own sums in the
// same order, so the results are the same, while the lanes run without waiting on each other.
void score_swd_axes(const SwdHistogram& h, SwdAxisScore* out) {
    constexpr int kLanes = 4;
    // A remainder would make the last group run past the last axis; out must have room for kAxes
    // entries.
    static_assert(kAxes % kLanes == 0);
    for (int a0 = 0; a0 < kAxes; a0 += kLanes) {
        double sum_matched[kLanes] = {}, sum_unmatched[kLanes] = {}, sum_forbidden[kLanes] = {};
        for (int k = 0; k < h.count; ++k) {
            const double* centre = h.row(k) + kSwdCourseCells + a0;
            double matched[kLanes] = {}, unmatched[kLanes] = {}, forbidden[kLanes];
            for (int l = 0; l < kLanes; ++l) forbidden[l] = centre[l];
            for (int g = 12; g <= 168; ++g) {
                for (int l = 0; l < kLanes; ++l) {
                    const double a = centre[l - g], b = centre[l + g];
                    matched[l] += std::min(a, b);
                    unmatched[l] += std::fabs(a - b);
                }
            }
            for (int g = 1; g <= 11; ++g) {
                for (int l = 0; l < kLanes; ++l) forbidden[l] += centre[l - g] + centre[l + g];
            }
            for (int g = 169; g <= 179; ++g) {
                for (int l = 0; l < kLanes; ++l) forbidden[l] += centre[l - g] + centre[l + g];
            }
            for (int l = 0; l < kLanes; ++l) {
                sum_matched[l] += 2.0 * matched[l];
                sum_unmatched[l] += unmatched[l];
                sum_forbidden[l] += forbidden[l];
            }
        }
        for (int l = 0; l < kLanes; ++l) {
            SwdAxisScore& s = out[a0 + l];
            s.matched = sum_matched[l];
            s.unmatched = sum_unmatched[l];
            s.forbidden = sum_forbidden[l];
            // The same formula and angle limits as in score_swd_axis; a change to one must be made
            // in the other as well.
            s.score = s.matched - 0.35 * s.unmatched - 1.5 * s.forbidden;
        }
    }
}

}  // namespace

bool swd_track_sample_valid(const SwdTrackSample& s) {
    return std::isfinite(s.ts_ms) && std::isfinite(s.speed_kn) && std::isfinite(s.course_deg) && s.speed_kn > 0;
}

// Expects the samples of one boat and second to arrive together: a change of either closes the
// open second, and coming back to it later would add a separate entry. resample_swd_track provides
// that order.
void SwdTrackResampler::add(const SwdTrackSample& sample) {
    ++out_.input_samples;
    if (!swd_track_sample_valid(sample)) {
        ++out_.invalid_samples;
        return;
    }
    const int32_t boat = std::max(sample.boat_index, 0);
    const double second = std::floor(sample.ts_ms / 1000.0);
    if (open_ && (boat != boat_ || second != second_)) close_second();
    if (!open_) {
        open_ = true;
        boat_ = boat;
        second_ = second;
    }
    speeds_.push_back(sample.speed_kn);
    ts_sum_ += sample.ts_ms;
    // Rounded to the table's tenths. A course of 359.97 rounds to 3600, which the modulo turns
    // into 0 instead of an index past the end.
    const int64_t tenths = positive_mod(static_cast<int64_t>(std::round(swd_mod360(sample.course_deg) * 10.0)), 3600);
    const auto& [cos_c, sin_c] = course_tenths()[static_cast<std::size_t>(tenths)];
    // Adding unit vectors averages correctly across north: 350 and 10 give 0, where a plain mean
    // would give 180.
    cos_sum_ += cos_c;
    sin_sum_ += sin_c;
}

void SwdTrackResampler::close_second() {
    SwdTrackSecond r;
    // speeds_ is not empty here, since add opens a second and stores a speed in the same call;
    // this division and the median both depend on it.
    r.ts_ms = ts_sum_ / static_cast<double>(speeds_.size());
    r.speed_kn = median_of(speeds_);
    r.course_deg = swd_mod360(std::atan2(sin_sum_, cos_sum_) / kDegree);
    r.boat = boat_;
    out_.seconds.push_back(r);
    open_ = false;
    speeds_.clear();
    ts_sum_ = cos_sum_ = sin_sum_ = 0;
}

SwdResampledTrack SwdTrackResampler::finish() {
    // The last second has no successor to close it, so without this call it would be lost.
    if (open_) close_second();
    SwdResampledTrack out = std::move(out_);
    // Puts the moved-from member back to a known state, so that the counts start at zero for a
    // further track.
    out_ = {};
    return out;
}

// Once a step backwards is seen, the rest is ignored, so seconds() is a full count only while
// ordered() holds. Invalid samples are skipped because the resampler drops them too.
void SwdTrackOrder::add(const SwdTrackSample& sample) {
    if (!ordered_ || !swd_track_sample_valid(sample)) return;
    const int32_t boat = std::max(sample.boat_index, 0);
    const double second = std::floor(sample.ts_ms / 1000.0);
    ordered_ = !any_ || boat > boat_ || (boat == boat_ && second >= second_);
    if (!any_ || boat != boat_ || second != second_) ++seconds_;
    any_ = true;
    boat_ = boat;
    second_ = second;
}

SwdResampledTrack resample_swd_track(const std::vector<SwdTrackSample>& track) {
    SwdTrackResampler resampler;
    SwdTrackOrder order;
    for (const SwdTrackSample& s : track) {
        order.add(s);
        // The first pass only checks the order: a track already in order needs no key list or
        // sort, and its number of seconds is known for the reserve.
        if (!order.ordered()) break;
    }
    if (order.ordered()) {
        resampler.reserve(static_cast<std::size_t>(order.seconds()));
        for (const SwdTrackSample& s : track) resampler.add(s);
        return resampler.finish();
    }
    // The valid samples by boat, second and index.
    struct Keyed {
        int32_t boat;
        double second;
        std::size_t index;
    };
    std::vector<Keyed> keyed;
    uint64_t invalid = 0;
    for (std::size_t i = 0; i < track.size(); ++i) {
        if (!swd_track_sample_valid(track[i])) {
            ++invalid;
            continue;
        }
        keyed.push_back({std::max(track[i].boat_index, 0), std::floor(track[i].ts_ms / 1000.0), i});
    }
    // The index as last key makes the order total, so samples of the same second keep their logged
    // order without a stable sort.
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        return a.boat != b.boat ? a.boat < b.boat : a.second != b.second ? a.second < b.second : a.index < b.index;
    });
    for (const Keyed& k : keyed) resampler.add(track[k.index]);
    SwdResampledTrack out = resampler.finish();
    // The resampler has seen the valid samples alone, so its counts are replaced with those of the
    // whole track.
    out.input_samples = track.size();
    out.invalid_samples = invalid;
    return out;
}

SwdRecommendation recommend_swd_v2_with_heel(const std::vector<SwdTrackSample>& track,
                                             const std::vector<SwdHeelSample>& heel,
                                             std::optional<double> anchor_deg) {
    return recommend_swd_v2(track, heel, {}, anchor_deg);
}

SwdRecommendation recommend_swd_v2(const std::vector<SwdTrackSample>& track, const std::vector<SwdHeelSample>& heel,
                                   const std::vector<SwdWindAngleSample>& wind_angle,
                                   std::optional<double> anchor_deg) {
    // Ignores the policy: finite heel counts as logged even where the policy makes it unusable,
    // and the apparent wind angle is then not consulted.
    const bool heel_logged =
        std::any_of(heel.begin(), heel.end(), [](const SwdHeelSample& h) { return std::isfinite(h.heel_deg); });
    return recommend_swd_v2(track, heel, heel_logged, wind_angle, anchor_deg);
}

SwdRecommendation recommend_swd_v2(const std::vector<SwdTrackSample>& track, const std::vector<SwdHeelSample>& heel,
                                   bool heel_logged, const std::vector<SwdWindAngleSample>& wind_angle,
                                   std::optional<double> anchor_deg) {
    return recommend_swd_v2(resample_swd_track(track), heel, heel_logged, wind_angle, anchor_deg);
}

SwdRecommendation recommend_swd_v2(const SwdResampledTrack& track, const std::vector<SwdHeelSample>& heel,
                                   bool heel_logged, const std::vector<SwdWindAngleSample>& wind_angle,
                                   std::optional<double> anchor_deg) {
    Retained retained = retain_swd_seconds(track);
    SwdRecommendationDiagnostics& d = retained.diagnostics;
    d.window_samples = d.retained_samples;
    if (retained.order.size() < kMinSamples) {
        d.reason = "too_few_samples";
        return unavailable_swd_recommendation(std::move(d), std::nullopt);
    }
    // The retained seconds read where they lie, weighted by their boats' retained seconds.
    std::map<int32_t, std::size_t> per_boat;
    // The runs of a boat are added up before weighting, so a boat split over several runs has one
    // weight throughout.
    for (std::size_t run = 0; run < retained.run_boat.size(); ++run) {
        per_boat[retained.run_boat[run]] += retained.run_kept[run];
    }
    std::vector<double> boat_weight;
    for (const int32_t boat : retained.run_boat) {
        // A boat with 120 retained seconds counts 1/120 for each and 1 in total; one with 15
        // counts 1/30 for each and 0.5 in total. Long tracks do not outvote others, and very short
        // ones weigh less.
        boat_weight.push_back(1.0 / static_cast<double>(std::max<std::size_t>(per_boat[boat], 30)));
    }
    const RetainedSamples weighted(retained, boat_weight);
    const SpeedBins bins = swd_speed_bins(weighted.begin(), weighted.end());
    copy_bins(d, bins);
    const Histogram h = swd_weighted_histogram(weighted, bins);

    std::vector<AxisScore> scores(kAxes);
    score_swd_axes(h, scores.data());
    int best = 0;
    for (int a = 0; a < kAxes; ++a) {
        // The strict comparison gives a tie to the lowest axis.
        if (scores[a].score > scores[best].score) best = a;
    }
    double second = -std::numeric_limits<double>::infinity();
    for (int a = 0; a < kAxes; ++a) {
        // Axes up to 3 away share the slope of the best peak; counting them as the runner-up would
        // make the margin small even for a clear winner.
        if (circular_axis_distance(a, best) >= 4) second = std::max(second, scores[a].score);
    }
    const double alpha = refine_axis(scores, best);
    const double margin = std::max(scores[best].score - second, 0.0);
    const Bilateral evidence = swd_bilateral_evidence(weighted, h, alpha);
    const double confidence = swd_confidence(weighted, scores[best], second, evidence, margin);
    // Copied before the check, so that a refused estimate still reports its evidence. It also
    // returns the axis, but no direction.
    copy_evidence(d, evidence, scores[best], margin, confidence);
    if (!evidence.ok) {
        d.reason = "insufficient_bilateral_evidence";
        return unavailable_swd_recommendation(std::move(d), round1(alpha));
    }

    // Speed halves: the slower half sails towards the wind. One half's speeds at a time.
    const auto near_axis = [&](const Sample& s) { return std::fabs(swd_wrap180(s.course_deg - alpha)) <= 90.0; };
    // Adds to the caller's weight as a side effect, and returns nothing for a half without
    // samples.
    const auto half_median = [&](bool near, double& weight) {
        std::size_t count = 0;
        for (const Sample& s : weighted) count += near_axis(s) == near ? 1 : 0;
        std::vector<std::pair<double, double>> half;
        half.reserve(count);
        for (const Sample& s : weighted) {
            if (near_axis(s) != near) continue;
            half.emplace_back(s.speed_kn, s.weight);
            weight += s.weight;
        }
        return weighted_median_speed(half);
    };
    d.orientation_first_median_kn = half_median(true, d.orientation_first_weight);
    d.orientation_opposite_median_kn = half_median(false, d.orientation_opposite_weight);
    // The starting answer is alpha itself. The steps below may replace it, later ones overriding
    // earlier ones: speeds or anchor, then apparent wind angle, then heel.
    double direction = swd_mod360(alpha);
    std::string source = "ambiguous_default";
    const double f = d.orientation_first_weight, o = d.orientation_opposite_weight;
    const bool speed_decides = [&] {
        if (!d.orientation_first_median_kn || !d.orientation_opposite_median_kn || !(f + o > 0)) return false;
        const double mf = *d.orientation_first_median_kn, mo = *d.orientation_opposite_median_kn;
        // Each half needs a fifth of the weight, and the medians must differ by 5 % of the slower
        // or 0.5 kn, whichever is more. 6.0 against 6.4 kn decides nothing; 12.0 against 12.7
        // does, with 0.6 needed.
        return f >= 0.2 * (f + o) && o >= 0.2 * (f + o) && std::fabs(mf - mo) >= std::max(0.05 * std::min(mf, mo), 0.5);
    }();
    // The upwind half is the first one when the opposite half is the faster.
    const bool speed_weak = speed_decides && [&] {
        const double mf = *d.orientation_first_median_kn, mo = *d.orientation_opposite_median_kn;
        // A first half at 6 kn with weight 0.3 against 9 kn with weight 0.7 makes the first half
        // upwind with a share of 0.3, which is under 0.4 and therefore weak.
        const double upwind_share = (mo > mf ? f : o) / (f + o);
        return std::max(mf, mo) < kSpeedHalvesMinFasterKn || upwind_share < kSpeedHalvesMinUpwindShare;
    }();
    if (speed_decides && !speed_weak) {
        direction = *d.orientation_opposite_median_kn > *d.orientation_first_median_kn ? alpha : alpha + 180.0;
        source = "speed_halves";
    } else if (anchor_deg && std::isfinite(*anchor_deg)) {
        // The end nearer to the anchor wins: for alpha 20 and anchor 190, 20 is 170 degrees away
        // and 200 is 10, so 200 is taken.
        const double flipped = swd_mod360(alpha + 180.0);
        if (std::fabs(swd_wrap180(flipped - *anchor_deg)) < std::fabs(swd_wrap180(swd_mod360(alpha) - *anchor_deg))) {
            direction = flipped;
        }
        source = "anchor";
    }
    // Without heel and without a speed decision, the apparent wind angle's side may orient it.
    if (!(speed_decides && !speed_weak) && !heel_logged) {
        if (const std::optional<double> by_angle = wind_angle_orientation(weighted, wind_angle, alpha)) {
            direction = *by_angle;
            source = "apparent_wind";
        }
    }
    // Heel has the last word, even over strong speed halves. The call also fills the heel
    // diagnostics, so it is made whether or not the direction is already settled.
    if (const std::optional<double> by_heel = heel_orientation(weighted, heel, alpha, d)) {
        direction = *by_heel;
        source = "heel";
    } else if (speed_weak && source != "apparent_wind") {
        // An anchor does not prevent this reduction; a decision by heel or apparent wind angle
        // does.
        d.confidence = confidence * kWeakSpeedHalvesConfidenceScale;
    }

    d.reason = "ok";
    SwdRecommendation r;
    r.swd_deg = round1(swd_mod360(direction));
    r.axis_deg = round1(alpha);
    // Read from d before d is moved into the result.
    r.confidence = d.confidence;
    r.orientation_source = std::move(source);
    r.diagnostics = std::move(d);
    return r;
}

SwdSeriesResult compute_swd_v2_series_result(const std::vector<SwdTrackSample>& track,
                                             const SwdSeriesSettings& settings, double anchor_deg) {
    SwdSeriesResult result;
    const auto reason_only = [](std::string_view reason) {
        return json::Value::ordered_object({{"reason", json::Value::string(std::string(reason))}});
    };
    // The windows do not work out which end of the axis is upwind, so the series depends on a
    // finite anchor.
    if (!std::isfinite(anchor_deg)) {
        result.diagnostics = reason_only("anchor_required");
        return result;
    }
    Prepared prepared = prepare_swd_samples(track);
    const std::vector<Sample>& samples = prepared.retained;
    if (samples.size() < kMinSamples) {
        result.diagnostics = reason_only("too_few_samples");
        return result;
    }
    // Zero, NaN and infinity count as not set and select the defaults: a window of 300 s, a step
    // of 10 s and a deviation of 20 degrees.
    const auto given = [](double v) { return std::isfinite(v) && v != 0.0; };
    // Half the window in ms, hence 500 per second: 60 s reaches 30,000 ms to either side of the
    // centre.
    const double half_ms =
        given(settings.window_sec) ? std::round(std::max(settings.window_sec, 30.0) * 500.0) : 150'000.0;
    const double step_ms =
        given(settings.interval_sec) ? std::round(std::max(settings.interval_sec, 1.0) * 1000.0) : 10'000.0;
    const double max_deviation =
        given(settings.max_deviation_deg) ? clamp(settings.max_deviation_deg, 1.0, 20.0) : 20.0;

    // Set once from the whole track, so that all windows are scored on the same speed grid.
    const SpeedBins bins = swd_speed_bins(samples.data(), samples.data() + samples.size());
    const int anchor_axis = positive_mod(static_cast<int64_t>(std::round(swd_mod360(anchor_deg))), kAxes);
    std::vector<int> candidates;
    // Leaves out the axis at right angles to the anchor, whose two ends are equally far from it.
    for (int k = -89; k <= 89; ++k) candidates.push_back(positive_mod(anchor_axis + k, kAxes));

    const double first_ts = samples.front().ts_ms, last_ts = samples.back().ts_ms;
    // The binary searches need the samples in time order across boats. lower finds the first
    // sample at or after t and upper the first one after t, so both edges belong to the window.
    const auto lower = [&](double t) {
        return std::lower_bound(samples.begin(), samples.end(), t,
                                [](const Sample& s, double v) { return s.ts_ms < v; });
    };
    const auto upper = [&](double t) {
        return std::upper_bound(samples.begin(), samples.end(), t,
                                [](double v, const Sample& s) { return v < s.ts_ms; });
    };
    std::vector<Sample> weighted;
    std::vector<AxisScore> scores(kAxes);
    // Window i is centred at first + i * step; counted in doubles so that no centre overflows.
    for (double i = 0;; i += 1) {
        const double centre = first_ts + i * step_ms;
        if (!(centre <= last_ts)) break;
        ++result.stats.windows;
        const auto begin = lower(centre - half_ms);
        const auto end = upper(centre + half_ms);
        if (static_cast<std::size_t>(end - begin) < kMinSamples) {
            ++result.stats.skip_few_points;
            // Until the window reaches the next sample it can only lose samples: count those
            // windows at once.
            if (end != samples.end()) {
                // With a half window of 150,000, steps of 10,000, a centre of 200,000 and the next
                // sample at 395,000, reach is ceil(4.5) - 1 = 4. The centres 210,000 to 240,000
                // are counted as skipped, and the loop's own step goes on at 250,000, the first
                // window that takes the sample in.
                const double reach = std::ceil((end->ts_ms - half_ms - centre) / step_ms) - 1.0;
                if (reach > 0) {
                    // Keeps the count from running past the last sample's time, where the loop
                    // would have stopped.
                    const double limit = std::floor((last_ts - centre) / step_ms);
                    const double skipped = std::min(reach, limit);
                    if (skipped > 0) {
                        result.stats.windows += static_cast<uint64_t>(skipped);
                        result.stats.skip_few_points += static_cast<uint64_t>(skipped);
                        i += skipped;
                    }
                }
            }
            continue;
        }
        // The end pointer is computed from begin because end may be the list's end, which must not
        // be dereferenced.
        const Histogram h = swd_histogram(&*begin, &*begin + (end - begin), bins, weighted);
        score_swd_axes(h, scores.data());
        // Starting at the anchor's axis with a strict comparison lets that axis win a tie.
        int best = anchor_axis;
        for (const int a : candidates) {
            if (scores[a].score > scores[best].score) best = a;
        }
        double second = -std::numeric_limits<double>::infinity();
        for (const int a : candidates) {
            if (circular_axis_distance(a, best) >= 4) second = std::max(second, scores[a].score);
        }
        const double alpha = refine_axis(scores, best);
        const Bilateral evidence = swd_bilateral_evidence(weighted, h, alpha);
        if (!evidence.ok) {
            ++result.stats.skip_one_tack;
            continue;
        }
        const double a = round1(alpha), b = swd_mod360(a + 180.0);
        // The end closer to the anchor is taken: with anchor 200 and a = 30, b = 210 is 10 degrees
        // away and wins. The small allowance in the next test lets a deviation equal to the limit
        // pass despite rounding.
        const double direction = std::fabs(swd_wrap180(a - anchor_deg)) <= std::fabs(swd_wrap180(b - anchor_deg)) ? a : b;
        if (std::fabs(swd_wrap180(direction - anchor_deg)) > max_deviation + 1e-9) {
            ++result.stats.skip_outside_anchor;
            continue;
        }
        const double margin = std::max(scores[best].score - second, 0.0);
        result.points.push_back({centre, direction, swd_confidence(weighted, scores[best], second, evidence, margin)});
        ++result.stats.kept;
    }

    // These diagnostics come from preparing the whole track; what happened to the single windows
    // is counted in result.stats.
    SwdRecommendationDiagnostics d = prepared.diagnostics;
    d.reason = result.stats.kept > 0 ? "ok" : "no_valid_windows";
    auto diagnostics = json::parse_ordered(json::encode_text(d));
    // A failed parse leaves an empty object, so the three anchor members below are still stored.
    result.diagnostics = diagnostics ? std::move(*diagnostics) : json::Value::ordered_object();
    result.diagnostics.set("anchorWindDeg", json::Value::floating(swd_mod360(anchor_deg)));
    result.diagnostics.set("maxDeviationDeg", json::Value::floating(max_deviation));
    result.diagnostics.set("anchorPolicy", json::Value::string("fixed_slider"));
    return result;
}

std::string swd_recommendation_json(const SwdRecommendation& recommendation) {
    return json::encode_text(recommendation);
}

}  // namespace tillerwise::core::wind

// The compiled codecs of the records of swd_estimate.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(wind::SwdRecommendationDiagnostics, write_text);
TW_JSON_CODECS(wind::SwdRecommendation, to_value);
TW_JSON_CODECS(wind::SwdSeriesPoint, write_text);
TW_JSON_CODECS(wind::SwdSeriesStats, write_text);
}  // namespace tillerwise::core::json
