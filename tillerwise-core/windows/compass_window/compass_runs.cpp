/*
 * Turns timed samples of course, heading, speed and wind into steady runs and boils those down to
 * sector figures, a tack comparison, a verdict and chart data. Samples are written into the
 * collector's buffer and given their sines and cosines, and row events then extend an open window
 * over them. A window that spans thirty seconds is judged: a steady one adds its weighted sums to
 * the current run, an unsteady one ends that run. A span begins with start_span and finishes with
 * end_span, which hands over the last run. The free functions at the end work on the collected
 * sums, runs and sample rows and keep no state.
 */
#include "windows/compass_window/compass_runs.hpp"

#include "base/total_order.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <numbers>
#include <tuple>

namespace tillerwise::core::windows::compass_window {
namespace {

// Floor for divisors: sums of zero weight then divide to zero instead of NaN.
constexpr double kCompassEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kCompassDegrees = 180.0 / std::numbers::pi;
// Exactly 3000 ms between samples is still no gap, since the tests ask for more than this.
constexpr double kCompassGapMs = 3000;
// A window is full once its last sample lies at least this long after its first.
constexpr double kCompassWindowMs = 30000;

// Packed lanes: each lane takes the operations of the scalar code in its order, so IEEE
// arithmetic gives the same bits.
using CompassLanes2 = double __attribute__((vector_size(16)));

// Lane by lane `yes` where `mask` is set, else `no`.
template <typename Mask, typename Lanes>
inline Lanes compass_select(Mask mask, Lanes yes, Lanes no) {
    Mask y, n;
    std::memcpy(&y, &yes, sizeof y);
    std::memcpy(&n, &no, sizeof n);
    // A vector comparison gives all ones or all zeros in a lane, so each lane takes one operand's
    // bits whole. The memcpy calls reinterpret the doubles as integers without changing a bit.
    const Mask bits = (y & mask) | (n & ~mask);
    Lanes out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

// The same in place, the vectors by reference (wide ones are not passed by value).
template <typename Mask, typename Lanes>
inline void compass_select_in(Lanes& r, const Mask& mask, const Lanes& yes) {
    Mask y, n;
    std::memcpy(&y, &yes, sizeof y);
    std::memcpy(&n, &r, sizeof n);
    const Mask bits = (y & mask) | (n & ~mask);
    std::memcpy(&r, &bits, sizeof r);
}

// `compass_wrap180_near` lane by lane.
inline CompassLanes2 compass_wrap180_near(CompassLanes2 difference) {
    const CompassLanes2 a = difference + 180.0;
    CompassLanes2 r = compass_select(a < 0, a + 360.0, a);
    r = compass_select(a >= 360.0, a - 360.0, r);
    r = compass_select(r >= 360.0, CompassLanes2{0.0, 0.0}, r);
    return r - 180.0;
}

// Four lanes: two pairs side by side (one vector register where the processor has them).
using CompassLanes4 = double __attribute__((vector_size(32)));


// Two neighbouring fields of a sample (such as sin_c and cos_c) as lanes.
static_assert(offsetof(CompassSample, h) == offsetof(CompassSample, c) + sizeof(double) &&
              offsetof(CompassSample, cos_c) == offsetof(CompassSample, sin_c) + sizeof(double) &&
              offsetof(CompassSample, cos_h) == offsetof(CompassSample, sin_h) + sizeof(double) &&
              offsetof(CompassSample, sin_h) == offsetof(CompassSample, cos_c) + sizeof(double) &&
              offsetof(CompassSample, cos_w) == offsetof(CompassSample, sin_w) + sizeof(double));
inline CompassLanes2 compass_load2(const double* first) {
    CompassLanes2 out;
    std::memcpy(&out, first, sizeof out);
    return out;
}

// atan2 of the weighted sine and cosine sums, each over max(W, epsilon), in degrees.
double compass_mean_deg(double sin_sum, double cos_sum, double weight) {
    // A common divisor leaves the angle as it is. With no weight both sums are zero, and atan2(0,
    // 0) gives 0 degrees.
    const double w = std::max(weight, kCompassEpsilon);
    return std::atan2(sin_sum / w, cos_sum / w) * kCompassDegrees;
}

// The sign tells the side the wind is on; close_window multiplies two of these, and a negative
// product means opposite sides. A value of zero belongs to neither side.
double compass_wind_side(const CompassSample& x) { return compass_wrap180(x.c - x.wind); }

// `compass_wrap180` of a difference within (-540, 540), such as a bearing in [0, 360) less a
// mean in [-180, 180], with selects in place of branches.
inline double compass_wrap180_near(double difference) {
    // A bearing of 350 against a mean of -170 differs by 520: a is 700, one turn less is 340, and
    // the result is 160. A single turn either way is enough only inside the stated range, so
    // callers must keep to it.
    const double a = difference + 180.0;
    double r = a < 0 ? a + 360.0 : a;
    r = a >= 360.0 ? a - 360.0 : r;
    // A tiny negative a plus 360 can round to exactly 360, which has to become 0 to keep the
    // result below 180.
    r = r >= 360.0 ? 0.0 : r;
    return r - 180.0;
}

}  // namespace

uint64_t compass_sector_of(double degrees) {
    const double sector = std::floor(compass_wrap360(degrees) / 30.0);
    // For 275 degrees the quotient is 9.17 and the sector 9. A NaN fails both comparisons and
    // falls to sector 0, so the result can index a twelve-element array.
    return sector >= 0 && sector <= 11 ? static_cast<uint64_t>(sector) : 0;
}

// Keeps one reference angle with its library sine and cosine and derives nearby angles from it.
// Which reference is in force depends on earlier calls, so the last bits of a result depend on the
// order of calls.
void CompassAngleTrig::of(double degrees, double& sine, double& cosine) {
    const double difference = has_reference_ ? compass_wrap180(degrees - reference_) : 0.0;
    // The reference moves only when an angle is more than 5 degrees away: with 90 as reference, 93
    // reuses it and 96 replaces it. Offsets are taken from the reference and not from the previous
    // angle, so series errors don't add up from sample to sample.
    if (!has_reference_ || std::fabs(difference) > 5) {
        has_reference_ = true;
        reference_ = degrees;
        sin_reference_ = std::sin(degrees / kCompassDegrees);
        cos_reference_ = std::cos(degrees / kCompassDegrees);
        sine = sin_reference_;
        cosine = cos_reference_;
        return;
    }
    // Series through x^9 and x^10: below 1e-19 for |x| up to 5 degrees.
    const double x = difference / kCompassDegrees;
    const double x2 = x * x;
    // The nested factors build each series term from the one before. The grouping fixes the
    // rounding, so the packed versions below must repeat it exactly to stay bit-identical.
    const double s = x * (1 - x2 * (1.0 / 6) * (1 - x2 * (1.0 / 20) * (1 - x2 * (1.0 / 42) * (1 - x2 * (1.0 / 72)))));
    const double c = 1 - x2 * 0.5 * (1 - x2 * (1.0 / 12) * (1 - x2 * (1.0 / 30) * (1 - x2 * (1.0 / 56) * (1 - x2 * (1.0 / 90)))));
    // Angle addition: sin(r + x) = sin r cos x + cos r sin x, and likewise for the cosine.
    sine = sin_reference_ * c + cos_reference_ * s;
    cosine = cos_reference_ * c - sin_reference_ * s;
}

void CompassAngleTrig::of_pair(CompassAngleTrig& a, double a_degrees, double& a_sine, double& a_cosine,
                               CompassAngleTrig& b, double b_degrees, double& b_sine, double& b_cosine) {
    const double da = a.has_reference_ ? compass_wrap180(a_degrees - a.reference_) : 0.0;
    const double db = b.has_reference_ ? compass_wrap180(b_degrees - b.reference_) : 0.0;
    // If either angle needs a new reference, both go through the scalar path, which tests and
    // updates them separately. The one still near its reference gets the same bits there as in the
    // lanes.
    if (!a.has_reference_ || !b.has_reference_ || std::fabs(da) > 5 || std::fabs(db) > 5) {
        a.of(a_degrees, a_sine, a_cosine);
        b.of(b_degrees, b_sine, b_cosine);
        return;
    }
    // The operations of `of`, in its order, lane by lane (IEEE operations give the same bits).
    using Lanes = double __attribute__((vector_size(16)));
    const Lanes x = Lanes{da, db} / kCompassDegrees;
    const Lanes x2 = x * x;
    const Lanes sn = x * (1 - x2 * (1.0 / 6) * (1 - x2 * (1.0 / 20) * (1 - x2 * (1.0 / 42) * (1 - x2 * (1.0 / 72)))));
    const Lanes cs =
        1 - x2 * 0.5 * (1 - x2 * (1.0 / 12) * (1 - x2 * (1.0 / 30) * (1 - x2 * (1.0 / 56) * (1 - x2 * (1.0 / 90)))));
    const Lanes sin_reference = {a.sin_reference_, b.sin_reference_};
    const Lanes cos_reference = {a.cos_reference_, b.cos_reference_};
    const Lanes sine = sin_reference * cs + cos_reference * sn;
    const Lanes cosine = cos_reference * cs - sin_reference * sn;
    a_sine = sine[0];
    a_cosine = cosine[0];
    b_sine = sine[1];
    b_cosine = cosine[1];
}

// Inline, so that the wide build of the sample loop takes it in its wide form.
__attribute__((always_inline)) inline void CompassAngleTrig::of_two_pairs(CompassAngleTrig& a, CompassAngleTrig& b,
                                                                          CompassSample& x, CompassSample& y) {
    // Until both references exist the samples go one after the other, because x sets the
    // references from which y is then measured.
    if (!a.has_reference_ || !b.has_reference_) {
        of_pair(a, x.c, x.sin_c, x.cos_c, b, x.h, x.sin_h, x.cos_h);
        of_pair(a, y.c, y.sin_c, y.cos_c, b, y.h, y.sin_h, y.cos_h);
        return;
    }
    // Both samples near both references: no reference moves, the four angles in four lanes
    // (COG and heading of `x`, then of `y`).
    const CompassLanes4 reference = {a.reference_, b.reference_, a.reference_, b.reference_};
    const CompassLanes4 angles = {x.c, x.h, y.c, y.h};
    CompassLanes4 d;  // `compass_wrap180_near` lane by lane
    {
        const CompassLanes4 a0 = angles - reference + 180.0;
        const CompassLanes4 zero = {0.0, 0.0, 0.0, 0.0};
        CompassLanes4 r = a0;
        compass_select_in(r, a0 < 0, CompassLanes4(a0 + 360.0));
        compass_select_in(r, a0 >= 360.0, CompassLanes4(a0 - 360.0));
        compass_select_in(r, r >= 360.0, zero);
        d = r - 180.0;
    }
    const auto near = (d <= 5.0) & (d >= -5.0);  // |d| <= 5, as `of` takes it
    // One far lane sends both samples to the pairwise path, since a reference moved by x changes
    // the result for y. With a COG reference of 10, x at 16 makes 16 the new reference and y at 20
    // is measured from there. NaN lanes fail the comparison and go that way too.
    if (!(near[0] && near[1] && near[2] && near[3])) {
        of_pair(a, x.c, x.sin_c, x.cos_c, b, x.h, x.sin_h, x.cos_h);
        of_pair(a, y.c, y.sin_c, y.cos_c, b, y.h, y.sin_h, y.cos_h);
        return;
    }
    const CompassLanes4 sin_reference = {a.sin_reference_, b.sin_reference_, a.sin_reference_, b.sin_reference_};
    const CompassLanes4 cos_reference = {a.cos_reference_, b.cos_reference_, a.cos_reference_, b.cos_reference_};
    const CompassLanes4 v = d / kCompassDegrees;
    const CompassLanes4 v2 = v * v;
    const CompassLanes4 sn =
        v * (1 - v2 * (1.0 / 6) * (1 - v2 * (1.0 / 20) * (1 - v2 * (1.0 / 42) * (1 - v2 * (1.0 / 72)))));
    const CompassLanes4 cs =
        1 - v2 * 0.5 * (1 - v2 * (1.0 / 12) * (1 - v2 * (1.0 / 30) * (1 - v2 * (1.0 / 56) * (1 - v2 * (1.0 / 90)))));
    const CompassLanes4 sine = sin_reference * cs + cos_reference * sn;
    const CompassLanes4 cosine = cos_reference * cs - sin_reference * sn;
    x.sin_c = sine[0];
    x.cos_c = cosine[0];
    x.sin_h = sine[1];
    x.cos_h = cosine[1];
    y.sin_c = sine[2];
    y.cos_c = cosine[2];
    y.sin_h = sine[3];
    y.cos_h = cosine[3];
}

// Fills in the sines and cosines that steady_window_sums reads, so it must run before the rows of
// these samples are reported. The references in trig carry over from one batch to the next when
// the caller passes the same object.
TW_COMPASS_WIDE void compass_prepare_samples(CompassSample* samples, std::size_t count, CompassSampleTrig& trig,
                                             bool wind_trig) {
    std::size_t k = 0;
    for (; k + 1 < count; k += 2) CompassAngleTrig::of_two_pairs(trig.cog, trig.heading, samples[k], samples[k + 1]);
    // An odd count leaves one last sample without a partner.
    if (k < count) {
        CompassSample& x = samples[k];
        CompassAngleTrig::of_pair(trig.cog, x.c, x.sin_c, x.cos_c, trig.heading, x.h, x.sin_h, x.cos_h);
    }
    if (wind_trig) return;  // the configured wind's are set with the samples
    for (k = 0; k < count; ++k) {
        CompassSample& x = samples[k];
        // Samples without wind are passed over, so their sin_w and cos_w keep what they held.
        if (x.wind_known) trig.wind.of(x.wind, x.sin_w, x.cos_w);
    }
}

// Runs, sample rows and counters survive from earlier spans. A run still open is dropped here
// without being stored, so end_span has to come first if it is to count.
void CompassRunCollector::start_span() {
    window_begin_ = window_end_ = 0;
    run_.reset();
    previous_finite_ = false;
}

// Gives room for count samples directly behind the open window. The caller writes them there, and
// each accepted row then takes in the next one by moving window_end_. A later call may move or
// reallocate the buffer, so use the pointer and report the written samples before reserving again.
CompassSample* CompassRunCollector::reserve_samples(std::size_t count) {
    if (samples_.size() - window_end_ < count) {
        // The open window moves to the front; room for twice what is needed keeps the moves rare
        // when a window holds many samples.
        const std::size_t open = window_end_ - window_begin_;
        if (window_begin_ > 0) {
            // Copying forward is correct even when the ranges overlap, because the destination
            // lies before the source. Samples beyond window_end_ are not carried along.
            std::copy(samples_.begin() + static_cast<std::ptrdiff_t>(window_begin_),
                      samples_.begin() + static_cast<std::ptrdiff_t>(window_end_), samples_.begin());
        }
        window_begin_ = 0;
        window_end_ = open;
        // With 30 open samples and 50 asked for, the buffer grows to 160.
        if (samples_.size() - open < count) samples_.resize(2 * (open + count));
    }
    return samples_.data() + window_end_;
}

// Without a time no interval can be measured across this row, so the window and the run both end
// and the next row is not compared with an earlier time.
void CompassRunCollector::untimed_row() {
    ++counters.excluded_rows;
    previous_finite_ = false;
    close_window(true);
    flush_run();
}

// Handles one row that has a time. For an accepted row the sample must already stand at
// window_end_, while a rejected row takes no slot in the buffer.
void CompassRunCollector::timed_row(double t, bool accepted, bool rejection_ends_run) {
    const bool open = window_end_ > window_begin_;
    // The first test compares with the previous row, accepted or not, and also catches time
    // standing still or going back. The second looks at the last accepted sample: one at 0,
    // rejected rows at 1000, 2000 and 3000 and an accepted one at 4000 show no row gap, yet 4000
    // ms without a sample closes the window.
    if ((previous_finite_ && (t <= previous_time_ || t - previous_time_ > kCompassGapMs)) ||
        (open && t - samples_[window_end_ - 1].t > kCompassGapMs)) {
        // Closing comes before window_end_ moves, so the sample after the gap starts the next
        // window instead of joining the old one.
        close_window(true);
        flush_run();
    }
    previous_time_ = t;
    previous_finite_ = std::isfinite(t);
    if (!accepted) {
        ++counters.excluded_rows;
        if (rejection_ends_run) {
            close_window(true);
            flush_run();
        }
        return;
    }
    ++window_end_;
    if (window_end_ - window_begin_ > 1 && t - samples_[window_begin_].t >= kCompassWindowMs) {
        close_window(false);
        // close_window has moved window_begin_ to the end, so this steps back by one. The shared
        // sample weighs nothing as the last of the old window and carries its time in the new one,
        // so no interval is lost or counted twice.
        window_begin_ = window_end_ - 1;  // the sample also starts the next window
    }
}

void CompassRunCollector::rows(const CompassRowEvent* events, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        const CompassRowEvent& e = events[k];
        switch (e.kind) {
            case CompassRowEvent::Kind::untimed: untimed_row(); break;
            case CompassRowEvent::Kind::rejected: timed_row(e.t, false, false); break;
            case CompassRowEvent::Kind::rejected_ending_run: timed_row(e.t, false, true); break;
            case CompassRowEvent::Kind::accepted: {
                // Inside a window and without a gap: `timed_row` with its checks settled.
                const double t = e.t;
                // These are the gap and window tests of timed_row turned round, and a change there
                // must be made here too. Whatever fails one of them takes the full path. The time
                // passed on is finite, since it lies within 3000 ms of a finite one, so
                // previous_finite_ can stay true.
                if (previous_finite_ && t > previous_time_ && t - previous_time_ <= kCompassGapMs &&
                    window_end_ > window_begin_ && t - samples_[window_end_ - 1].t <= kCompassGapMs &&
                    t - samples_[window_begin_].t < kCompassWindowMs) {
                    previous_time_ = t;
                    ++window_end_;
                } else {
                    timed_row(t, true, false);
                }
                break;
            }
        }
    }
}

// Judges what is still open and stores the last run, which would otherwise never reach runs.
void CompassRunCollector::end_span() {
    close_window(true);
    flush_run();
}

void CompassRunCollector::flush_run() {
    if (!run_) return;
    runs.push_back(std::move(*run_));
    // A moved-from optional still counts as holding a value, so it is emptied explicitly.
    run_.reset();
}

// Returns whether the window is steady, and adds it to r and fastest_kn_out only then. On failure
// both hold their former values, which lets close_window pass in the live run. The sample weights
// are written in either case.
TW_COMPASS_WIDE bool CompassRunCollector::steady_window_sums(CompassSample* w, std::size_t n, double duration_ms,
                                                             CompassRunSums& r, double& fastest_kn_out) {
    // One pass for the weights and the weighted means; one for the deviations about them and,
    // in the same loop, the run's sums (kept only when the window is steady). Each sum takes its
    // terms in sample order.
    double accepted_seconds = 0, speed = 0, window_wind_weight = 0;
    CompassLanes4 cog_heading_sums = {0, 0, 0, 0};  // sine and cosine of the COG, then of the heading
    CompassLanes2 wind_sums = {0, 0};
    bool window_knows_wind = false, negative = false, positive = false;
    for (std::size_t k = 0; k < n; ++k) {
        CompassSample& x = w[k];
        // A sample counts for the time until the next one, provided their row numbers follow
        // directly. Times 0, 1000 and 3000 ms on rows 4, 5 and 7 give weights 1, 0 and 0 seconds:
        // the break after row 5 adds nothing and the last sample has no successor.
        const bool next_row = k + 1 < n && w[k + 1].row == x.row + 1;
        x.weight = next_row ? std::max(w[k + 1].t - x.t, 0.0) / 1000.0 : 0.0;
        accepted_seconds += x.weight;
        CompassLanes4 trig;
        // Reads sin_c, cos_c, sin_h and cos_h in one go, which relies on the field order asserted
        // above.
        std::memcpy(&trig, &x.sin_c, sizeof trig);
        cog_heading_sums += x.weight * trig;
        speed += x.weight * x.s;
        if (!x.wind_known) continue;
        window_knows_wind = true;
        window_wind_weight += x.weight;
        wind_sums += x.weight * compass_load2(&x.sin_w);
        const double side = compass_wrap180_near(x.c - x.wind);
        // A side of exactly zero sets neither flag and so agrees with both tacks.
        negative = negative || side < 0;
        positive = positive || side > 0;
    }
    // A window of 30000 ms needs at least 27 accepted seconds, so missing rows can fail it. The
    // negated form also rejects a NaN sum.
    if (!(accepted_seconds >= 0.9 * duration_ms / 1000.0)) return false;
    // Wind seen on both sides means the window crosses from one tack to the other.
    if (negative && positive) return false;
    const double window_weight = std::max(accepted_seconds, kCompassEpsilon);
    const CompassLanes2 means = {compass_mean_deg(cog_heading_sums[0], cog_heading_sums[1], accepted_seconds),
                                 compass_mean_deg(cog_heading_sums[2], cog_heading_sums[3], accepted_seconds)};
    const double mean_speed = speed / window_weight;
    const double mean_wind = compass_mean_deg(wind_sums[0], wind_sums[1], window_wind_weight);
    CompassLanes2 squares = {0, 0};  // COG, heading
    double speed_squares = 0, wind_squares = 0;

    // The run's sums in packed lanes; the sector in use stays out of memory until it changes.
    CompassLanes2 weight_speed = {r.weight, r.speed};
    CompassLanes4 cog_heading = {r.sin_cog, r.cos_cog, r.sin_heading, r.cos_heading};
    // {sin, cos} of h - c, then of c - wind (a sample without wind adds nothing there).
    CompassLanes4 difference_wind = {r.sin_difference, r.cos_difference, r.sin_wind_angle, r.cos_wind_angle};
    double wind_weight = r.wind_weight;
    bool knows_wind = r.knows_wind;
    double fastest = fastest_kn_out;
    constexpr std::size_t kNoSector = 12;
    // The sums of the current sector live in sector and sector_sums and go back to r when the
    // heading enters another sector. Until then r.sectors[current] is out of date.
    std::size_t current = kNoSector;
    CompassSectorSums sector;
    CompassLanes2 sector_sums = {0, 0};
    // An empty range, so the first sample with weight has to compute its sector.
    double inside_from = 1, inside_to = 0;  // none yet
    uint32_t saved_sectors = 0;  // sectors written back before the verdict, restored when unsteady
    const CompassLanes4 minus_plus = {-1.0, 1.0, -1.0, 1.0};  // a - b as a + (-b), which is exact
    for (std::size_t k = 0; k < n; ++k) {
        const CompassSample& x = w[k];
        const double xw = x.weight;
        const CompassLanes2 dev = compass_wrap180_near(compass_load2(&x.c) - means);
        squares += xw * dev * dev;
        speed_squares += xw * (x.s - mean_speed) * (x.s - mean_speed);
        weight_speed += CompassLanes2{xw, xw * x.s};
        CompassLanes4 trig;
        std::memcpy(&trig, &x.sin_c, sizeof trig);
        cog_heading += xw * trig;
        // {sin, cos} of h - c: {sin_h cos_c - cos_h sin_c, cos_h cos_c + sin_h sin_c}; of c - wind
        // alike. Without wind its lanes weigh 0: adding a zero leaves a sum begun at +0 as it is.
        const CompassLanes4 da = CompassLanes4{x.sin_h, x.cos_h, x.sin_c, x.cos_c} *
                                     CompassLanes4{x.cos_c, x.cos_c, x.cos_w, x.cos_w} +
                                 CompassLanes4{x.cos_h, x.sin_h, x.cos_c, x.sin_c} *
                                     CompassLanes4{x.sin_c, x.sin_c, x.sin_w, x.sin_w} * minus_plus;
        // The wind lanes are still multiplied for a sample without wind, so its sin_w and cos_w
        // must be finite: zero times NaN or infinity would spoil the sums.
        const double ww = x.wind_known ? xw : 0.0;
        difference_wind += CompassLanes4{xw, xw, ww, ww} * da;
        const CompassLanes2 d = {da[0], da[1]};
        if (x.wind_known) {
            const double dw = compass_wrap180_near(x.wind - mean_wind);
            wind_squares += xw * dw * dw;
            knows_wind = true;
            wind_weight += xw;
        }
        // A sample without weight must not mark a sector as visited, though its speed still counts
        // towards the fastest below.
        if (xw > 0) {
            // Well inside the sector in use the quotient's floor is that sector; only near a
            // boundary (or outside) the sector is computed.
            if (!(x.h > inside_from && x.h < inside_to)) {
                const auto s = static_cast<std::size_t>(compass_sector_of(x.h));
                if (s != current) {
                    if (current != kNoSector) {
                        // Only the first write-back saves the old sums. If the heading swings from
                        // sector 0 to 1 and back again, a second save of sector 0 would store sums
                        // that already contain this window.
                        if ((saved_sectors & (1u << current)) == 0) {
                            saved_sectors |= 1u << current;
                            saved_sectors_[current] = r.sectors[current];
                        }
                        sector.sin_sum = sector_sums[0];
                        sector.cos_sum = sector_sums[1];
                        r.sectors[current] = sector;
                    }
                    current = s;
                    sector = r.sectors[s];
                    sector_sums = CompassLanes2{sector.sin_sum, sector.cos_sum};
                }
                inside_from = 30.0 * static_cast<double>(s) + 1e-9;
                inside_to = 30.0 * static_cast<double>(s + 1) - 1e-9;
            }
            sector.any = true;
            sector.weight += xw;
            sector_sums += xw * d;
        }
        fastest = std::max(fastest, x.s);
    }
    // The weighted standard deviations of COG, heading and known wind may reach 5 degrees. Speed
    // is judged relative to its mean: at 6 knots a deviation of 0.9 still passes.
    const bool steady = std::sqrt(squares[0] / window_weight) <= 5 && std::sqrt(squares[1] / window_weight) <= 5 &&
                        std::sqrt(speed_squares / window_weight) / std::max(mean_speed, kCompassEpsilon) <= 0.15 &&
                        (!window_knows_wind || std::sqrt(wind_squares / std::max(window_wind_weight, kCompassEpsilon)) <= 5);
    if (!steady) {
        // The sector in use needs no undoing for its latest samples, since they exist only in the
        // local copies.
        for (std::size_t k = 0; k < 12; ++k) {
            if ((saved_sectors & (1u << k)) != 0) r.sectors[k] = saved_sectors_[k];
        }
        return false;
    }
    if (current != kNoSector) {
        sector.sin_sum = sector_sums[0];
        sector.cos_sum = sector_sums[1];
        r.sectors[current] = sector;
    }
    r.weight = weight_speed[0];
    r.speed = weight_speed[1];
    r.sin_cog = cog_heading[0];
    r.cos_cog = cog_heading[1];
    r.sin_heading = cog_heading[2];
    r.cos_heading = cog_heading[3];
    r.sin_difference = difference_wind[0];
    r.cos_difference = difference_wind[1];
    r.knows_wind = knows_wind;
    r.wind_weight = wind_weight;
    r.sin_wind_angle = difference_wind[2];
    r.cos_wind_angle = difference_wind[3];
    fastest_kn_out = fastest;
    return true;
}

// Judges the open window and empties it. The flag final affects only whether a window that is too
// short is counted as rejected; callers that pass true flush the run themselves.
void CompassRunCollector::close_window(bool final) {
    const std::size_t n = window_end_ - window_begin_;
    if (n == 0) return;
    CompassSample* w = samples_.data() + window_begin_;
    // The window counts as consumed on each path from here, while w still points at its samples.
    window_begin_ = window_end_;
    const double duration = w[n - 1].t - w[0].t;
    if (duration < kCompassWindowMs || n < 3) {
        // The lone boundary sample left behind by a full window has a duration of zero and is not
        // counted as a rejection.
        if (final && duration > 0) ++counters.rejected_windows;
        return;
    }
    // Whether the window continues the run: it then adds to the run's sums, else to new ones.
    bool continues = false;
    if (run_) {
        const CompassSample& last = run_->last;
        const CompassSample& first = w[0];
        const bool opposite_sides = last.wind_known && first.wind_known &&
                                    compass_wind_side(last) * compass_wind_side(first) < 0;
        // Windows that follow directly share a sample, so these differences are then zero.
        // Otherwise a jump of more than 10 degrees in COG or heading starts a new run.
        continues = first.t - last.t <= kCompassGapMs && !opposite_sides &&
                    std::fabs(compass_wrap180(first.c - last.c)) <= 10 &&
                    std::fabs(compass_wrap180(first.h - last.h)) <= 10;
    }
    // The run's sums (or new ones) take this window's samples when it is steady.
    CompassRunSums* sums = continues ? &*run_ : &fresh_;
    // The scratch sums must be cleared before use, since an earlier window may have filled them.
    if (!continues) fresh_ = CompassRunSums{};
    if (!steady_window_sums(w, n, duration, *sums, fastest_kn)) {
        ++counters.rejected_windows;
        // The earlier steady windows remain a valid run without this one, so it is stored as it
        // stands.
        flush_run();
        return;
    }
    if (!continues) {
        // The previous run is stored before the new one takes its place in run_.
        flush_run();
        fresh_.start_ms = w[0].t;
        fresh_.point_begin = sample_rows.size();
        run_.emplace(fresh_);
    } else if (run_->last.row == w[0].row) {
        // The shared boundary sample counts once; as the last of its window it weighs nothing.
        sample_rows.pop_back();
    }
    for (std::size_t k = 0; k < n; ++k) sample_rows.push_back(w[k].row);
    run_->end_ms = w[n - 1].t;
    // point_begin and point_end bound a half-open range of sample_rows, which stays contiguous
    // because a single run is open at a time.
    run_->point_end = sample_rows.size();
    run_->last = w[n - 1];
}

// Turns the weighted sums into means. The difference is heading minus COG, so it is positive when
// the heading lies clockwise of the course.
CompassRun summarize_compass_run(const CompassRunSums& r, uint64_t id) {
    CompassRun run;
    run.id = id;
    run.start_ms = r.start_ms;
    run.end_ms = r.end_ms;
    run.accepted_seconds = r.weight;
    run.speed_kn = r.speed / std::max(r.weight, kCompassEpsilon);
    run.cog_deg = compass_wrap360(compass_mean_deg(r.sin_cog, r.cos_cog, r.weight));
    run.heading_deg = compass_wrap360(compass_mean_deg(r.sin_heading, r.cos_heading, r.weight));
    run.difference_deg = compass_wrap180(compass_mean_deg(r.sin_difference, r.cos_difference, r.weight));
    if (r.knows_wind) {
        // Divides by the weight of the samples with known wind, not that of the whole run.
        const double signed_angle = compass_mean_deg(r.sin_wind_angle, r.cos_wind_angle, r.wind_weight);
        run.absolute_wind_angle_deg = std::fabs(signed_angle);
        // A mean angle of exactly zero is put down as port.
        run.tack = signed_angle < 0 ? "starboard" : "port";
    } else {
        run.tack = "unknown";
    }
    // The index comes from the mean heading, while the list below holds each sector visited. Equal
    // time at 28 and 34 degrees gives a mean of 31 and sector 1, with 0 and 1 both listed.
    run.sector_index = compass_sector_of(run.heading_deg);
    for (uint64_t s = 0; s < r.sectors.size(); ++s) {
        if (r.sectors[s].any) run.sector_indices.push_back(s);
    }
    return run;
}

// Works on angles that may straddle the wrap point; an empty list gives a default result. 179 and
// -179 have their mean at 180 and become 179 and 181, so the spread is 1 degree and not hundreds.
CompassMedianSpread circular_median_and_spread(std::vector<double> angles) {
    if (angles.empty()) return {};
    double s = 0, c = 0;
    for (double v : angles) {
        s += std::sin(v / kCompassDegrees);
        c += std::cos(v / kCompassDegrees);
    }
    const double mean = std::atan2(s, c) * kCompassDegrees;
    for (double& v : angles) v = mean + compass_wrap180(v - mean);
    std::sort(angles.begin(), angles.end());
    auto quantile = [&](double p) {
        // Interpolates between neighbours: with four values the lower quartile sits at position
        // 0.75, three quarters of the way from the first to the second.
        const double position = static_cast<double>(angles.size() - 1) * p;
        const auto lo = static_cast<std::size_t>(std::floor(position));
        const auto hi = static_cast<std::size_t>(std::ceil(position));
        return angles[lo] + (position - static_cast<double>(lo)) * (angles[hi] - angles[lo]);
    };
    return {compass_wrap180(quantile(0.5)), quantile(0.75) - quantile(0.25)};
}

// Each run gives one mean per sector it visited, so a long run weighs no more in the median than a
// short one. Time enters only through the accepted minutes.
std::vector<CompassSector> compass_sector_summary(const std::vector<CompassRunSums>& runs) {
    std::array<std::vector<double>, 12> means;
    std::array<double, 12> totals{};
    for (const CompassRunSums& run : runs) {
        for (std::size_t k = 0; k < 12; ++k) {
            const CompassSectorSums& sums = run.sectors[k];
            if (!sums.any) continue;
            means[k].push_back(compass_wrap180(compass_mean_deg(sums.sin_sum, sums.cos_sum, sums.weight)));
            totals[k] += sums.weight;
        }
    }
    std::vector<CompassSector> sectors(12);
    for (std::size_t k = 0; k < 12; ++k) {
        CompassSector& sector = sectors[k];
        sector.index = k;
        sector.start_deg = 30.0 * static_cast<double>(k);
        sector.end_deg = 30.0 * static_cast<double>(k + 1);
        // The count has to be read before the vector is moved away below.
        sector.run_count = means[k].size();
        sector.accepted_minutes = totals[k] / 60.0;
        const CompassMedianSpread ms = circular_median_and_spread(std::move(means[k]));
        sector.median_difference_deg = ms.median;
        sector.spread_deg = ms.spread;
    }
    return sectors;
}

// Matches port runs with starboard runs of similar wind angle, time and speed. A deviation that
// changes sign with the tack cancels in a pair's midpoint, and what both tacks have in common
// remains.
CompassSymmetry compass_tack_symmetry(const std::vector<CompassRun>& runs) {
    struct Pair {
        double score;
        std::size_t port, starboard;
    };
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
        // The binary search relies on the sort above and finds the first starboard run no more
        // than ten minutes earlier; the loop stops ten minutes after.
        auto it = std::lower_bound(starboard.begin(), starboard.end(), m - 600000.0,
                                   [&](std::size_t k, double v) { return middle(runs[k]) < v; });
        for (; it != starboard.end() && middle(runs[*it]) <= m + 600000.0; ++it) {
            const CompassRun& stbd = runs[*it];
            const double j = std::fabs(*port.absolute_wind_angle_deg - *stbd.absolute_wind_angle_deg);
            const double i = std::fabs(m - middle(stbd));
            const double h = std::fabs(port.speed_kn - stbd.speed_kn) /
                             std::max(std::max(port.speed_kn, stbd.speed_kn), kCompassEpsilon);
            // The score weighs the three differences in milliseconds: 3 degrees, 120000 ms and a
            // speed difference of 0.1 give 3000 + 120000 + 6000 = 129000. Lower is better.
            if (j <= 10 && i <= 600000 && h <= 0.2) pairs.push_back({j * 1000 + i + h * 60000, p, *it});
        }
    }
    std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
        const int order = total_order_compare(a.score, b.score);
        if (order != 0) return order < 0;
        // Equal scores fall back to the run indices, so the choice of pairs doesn't depend on how
        // the sort treats ties.
        return std::tie(a.port, a.starboard) < std::tie(b.port, b.starboard);
    });
    std::vector<bool> taken(runs.size(), false);
    std::vector<double> values;
    // Takes the best remaining pair first and uses a run at most once. This is greedy and need not
    // give the largest possible number of pairs.
    for (const Pair& pair : pairs) {
        if (taken[pair.port] || taken[pair.starboard]) continue;
        taken[pair.port] = taken[pair.starboard] = true;
        const double p = runs[pair.port].difference_deg;
        const double s = runs[pair.starboard].difference_deg;
        // The midpoint along the shorter arc: for 170 and -170 half the wrapped step is 10, which
        // leads to 180 and not to 0.
        values.push_back(compass_wrap180(p + compass_wrap180(s - p) / 2));
    }
    CompassSymmetry out;
    out.pair_count = values.size();
    // Passed as a copy, because the signs are counted in values afterwards.
    const CompassMedianSpread ms = circular_median_and_spread(values);
    out.common_component_deg = ms.median;
    if (ms.median) {
        // A median exists only when there are values, so the division below is not by zero. For 6,
        // 7 and -1 the median is 6 and the agreement two thirds.
        const bool negative = std::signbit(*ms.median);
        const auto agreeing = std::count_if(values.begin(), values.end(),
                                            [&](double v) { return std::signbit(v) == negative; });
        out.sign_agreement = static_cast<double>(agreeing) / static_cast<double>(values.size());
    }
    return out;
}

// The tests run from the weakest evidence to the strongest, so an asymmetry is reported only with
// a covered sector and at least three pairs.
std::string_view compass_assessment(uint64_t covered_sectors, const CompassSymmetry& symmetry) {
    if (covered_sectors == 0) return "insufficient_evidence";
    if (symmetry.pair_count < 3) return "sector_evidence_only";
    // With three pairs all must agree in sign, since two of three is 0.67 and falls short of 0.75.
    if (symmetry.common_component_deg && std::fabs(*symmetry.common_component_deg) > 5 && symmetry.sign_agreement &&
        *symmetry.sign_agreement >= 0.75) {
        return "repeated_asymmetry";
    }
    return "no_clear_inconsistency";
}

std::vector<CompassPointRow> compass_point_rows(const std::vector<CompassRunSums>& runs,
                                                const CompassSampleRows& sample_rows, uint64_t max_points) {
    const uint64_t total = sample_rows.size();
    // A limit of zero is raised to one, because it divides below.
    const uint64_t limit = std::max<uint64_t>(max_points, 1);
    // Rounds up so that the limit holds: 10 samples with a limit of 4 give a stride of 3 and take
    // 0, 3, 6 and 9.
    const uint64_t stride = std::max<uint64_t>(1, total / limit + (total % limit != 0 ? 1 : 0));
    std::vector<CompassPointRow> out;
    out.reserve(static_cast<std::size_t>(total / stride + 1));
    CompassSampleRows::Reader reader(sample_rows);
    // With stride 3, a run beginning at 5 starts at 6. A run shorter than the stride may therefore
    // contribute no point at all.
    for (std::size_t r = 0; r < runs.size(); ++r) {
        // Counters run on from run to run; the first taken sample of this run is the next multiple.
        for (uint64_t k = (runs[r].point_begin + stride - 1) / stride * stride; k < runs[r].point_end; k += stride) {
            out.push_back({reader.row_at(k), r});
        }
    }
    return out;
}

// The two wind angles stay unset without known wind. The sector comes from this sample's own
// heading, so it can differ from the sector of its run.
CompassPoint compass_point(const CompassPointSample& x, uint64_t run) {
    CompassPoint p;
    p.timestamp_ms = x.t;
    p.cog_deg = x.c;
    p.heading_deg = x.h;
    p.speed_kn = x.s;
    if (x.wind_known) {
        p.cog_wind_angle_deg = compass_wrap180(x.c - x.wind);
        p.heading_wind_angle_deg = compass_wrap180(x.h - x.wind);
    }
    p.run_id = run;
    p.sector_index = compass_sector_of(x.h);
    return p;
}

CompassChartPreparation compass_speed_rings(double fastest) {
    CompassChartPreparation out;
    out.ring_step_kn = fastest <= 10 ? 2 : fastest <= 25 ? 5 : 10;
    // Rounds the top up to a whole step and keeps at least one ring. A fastest speed of 13 gives
    // step 5, top 15 and rings at 5, 10 and 15; a speed of 0 gives a single ring at 2.
    out.top_scale_kn = out.ring_step_kn * std::max(std::ceil(fastest / out.ring_step_kn), 1.0);
    const auto rings = static_cast<uint64_t>(std::floor(out.top_scale_kn / out.ring_step_kn));
    for (uint64_t k = 1; k <= rings; ++k) out.ring_values_kn.push_back(out.ring_step_kn * static_cast<double>(k));
    return out;
}

}  // namespace tillerwise::core::windows::compass_window
