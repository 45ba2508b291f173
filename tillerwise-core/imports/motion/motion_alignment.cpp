/*
 * Turns raw samples into log rows in one pass of dependent stages: clean, sort, merge equal times,
 * smooth heel and pitch, then place each row on the track. Smoothing treats a quantity as steps
 * over time with running totals, so a windowed mean is the difference of two totals divided by the
 * time covered. Rows with a valid fix act as anchors, and motion rows between two anchors get an
 * interpolated position. The stages share one sample vector that is modified in place, so their
 * order matters.
 */
#include "imports/motion/motion_alignment.hpp"

#include "base/bit_cast.hpp"
#include "base/saturating.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::imports {

// The alignment resets values that fail this test before anything else, which is why later steps
// can look at the presence flag alone.
bool MotionValue::usable() const { return present && std::isfinite(value); }

namespace {

void count_one(uint32_t& counter) { saturating_increment(counter); }

// fmod keeps the sign of its input, so a negative remainder is lifted by one period: -30 with
// period 360 gives 330.
double wrap_motion_degrees(double x, double period) {
    double r = std::fmod(x, period);
    if (r < 0) r += period;
    return r;
}

// The shorter way round the circle, negative for a turn downwards. From 350 to 10: -340 + 180 =
// -160, wrapped to 200, minus 180 gives 20. Exactly opposite directions give -180.
double signed_motion_delta(double from, double to) { return wrap_motion_degrees(to - from + 180.0, 360.0) - 180.0; }

// The order here must match the order of timestamp_field_conflicts, because the same index is used
// for both. The index must be below 6.
MotionValue* motion_fields(MotionSample& s, std::size_t i) {
    MotionValue* fields[6] = {&s.latitude, &s.longitude, &s.sog, &s.cog, &s.heel, &s.pitch};
    return fields[i];
}

// Reads the steps' totals at non-decreasing times in amortised constant time; a time before the
// previous one starts the search again.
class StepsCursor {
public:
    // Keeps a reference, so the steps must outlive the cursor. They must also come from
    // build_elapsed_time_steps, because at() reads the totals even when there are no segments.
    explicit StepsCursor(const ElapsedTimeSteps& steps) : steps_(steps) {}
    std::pair<double, double> at(double x) {
        const auto& segs = steps_.segments;
        if (x < last_x_) k_ = 0;
        last_x_ = x;
        while (k_ < segs.size() && segs[k_].end <= x) ++k_;
        // The totals at k_ cover the segments that end at or before x; the segment x may lie in is
        // added below.
        double covered = steps_.covered[k_];
        double integral = steps_.integral[k_];
        if (k_ < segs.size()) {
            // Clamped at zero for an x in the gap before the segment. With value 2 over 0 to 10
            // and value 4 over 20 to 30, x = 25 gives (15, 40) and x = 15 gives (10, 20).
            const double p = std::max(0.0, std::min(x, segs[k_].end) - segs[k_].start);
            covered += p;
            integral += p * segs[k_].value;
        }
        return {covered, integral};
    }

private:
    const ElapsedTimeSteps& steps_;
    std::size_t k_ = 0;
    double last_x_ = -INFINITY;
};

std::vector<std::pair<int64_t, double>> motion_value_pairs(const std::vector<MotionSample>& samples,
                                                           MotionValue MotionSample::*field) {
    std::vector<std::pair<int64_t, double>> out;
    for (const MotionSample& s : samples) {
        if ((s.*field).usable()) out.emplace_back(s.time_ms, (s.*field).value);
    }
    return out;
}

// Replaces the field of every sample by its windowed mean and returns how many have one.
uint32_t smooth_motion_field(std::vector<MotionSample>& samples, MotionValue MotionSample::*field,
                             uint64_t window_ms) {
    uint32_t present = 0;
    if (window_ms <= 1) {
        // A half window of 0.5 ms covers exactly the sample's own step: values stay as they are.
        for (const MotionSample& s : samples) {
            if ((s.*field).present) count_one(present);
        }
        return present;
    }
    // The steps copy the measured values before any sample is overwritten, so a mean is not
    // computed from earlier means.
    const ElapsedTimeSteps steps = build_elapsed_time_steps(motion_value_pairs(samples, field), window_ms);
    const std::vector<std::optional<double>> means = motion_windowed_means(samples, steps, window_ms);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        MotionValue& v = samples[i].*field;
        // A sample without a value of its own gains one when its window reaches a neighbour's
        // step, so a plain GPS row can come out with heel or pitch.
        v.present = means[i].has_value();
        v.value = means[i].value_or(0.0);
        if (v.present) count_one(present);
    }
    return present;
}

bool is_motion_anchor(const MotionSample& s) {
    return s.latitude.present && s.longitude.present && std::fabs(s.latitude.value) <= 90.0 &&
           std::fabs(s.longitude.value) <= 180.0;
}

// Needs p strictly earlier than n, or the division below has a zero divisor; the caller checks
// this. Time, heel and pitch stay the sample's own, while position, speed and course come from the
// two fixes.
MotionSample interpolate_motion_row(const MotionSample& sample, const MotionSample& p, const MotionSample& n) {
    const double m = static_cast<double>(saturating_sub(sample.time_ms, p.time_ms)) /
                     static_cast<double>(saturating_sub(n.time_ms, p.time_ms));
    MotionSample out = sample;
    out.latitude = {true, p.latitude.value + (n.latitude.value - p.latitude.value) * m};
    const double dlon = signed_motion_delta(p.longitude.value, n.longitude.value);
    // Goes the short way across the 180 degree meridian: from 179 to -179 the delta is 2, so
    // halfway gives -180 rather than 0.
    out.longitude = {true, wrap_motion_degrees(p.longitude.value + dlon * m + 180.0, 360.0) - 180.0};
    out.sog = {};
    if (p.sog.present) {
        const double v = p.sog.value + (n.sog.value - p.sog.value) * m;
        // Speed needs both fixes. With only one the row has no speed, even if the sample carried
        // its own.
        if (n.sog.present) out.sog = {true, v};
    }
    out.cog = {};
    if (p.cog.present && n.cog.present) {
        const double delta = signed_motion_delta(p.cog.value, n.cog.value);
        // From 350 to 10, three quarters of the way is 350 + 15 = 365, wrapped to 5.
        out.cog = {true, wrap_motion_degrees(p.cog.value + delta * m, 360.0)};
    }
    return out;
}

}  // namespace

ElapsedTimeSteps build_elapsed_time_steps(const std::vector<std::pair<int64_t, double>>& points, uint64_t window_ms) {
    ElapsedTimeSteps out;
    // At least half a millisecond, so a window of 0 still gives a step some width.
    const double d = static_cast<double>(std::max<uint64_t>(window_ms, 1)) / 2.0;
    const std::size_t n = points.size();
    out.segments.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(points[k].first);
        double start = t - d;
        double end = t + d;
        // Neighbours share the midpoint as a border, so steps do not overlap. Times 0, 100 and
        // 1000 with window 200 give -100 to 50, 50 to 200 and 900 to 1100, leaving 200 to 900
        // uncovered.
        if (k > 0) start = std::max((static_cast<double>(points[k - 1].first) + t) / 2.0, start);
        if (k + 1 < n) end = std::min((t + static_cast<double>(points[k + 1].first)) / 2.0, end);
        // A step squeezed to no length is left out, so there can be fewer segments than points.
        if (start < end) out.segments.push_back({start, end, points[k].second});
    }
    // One entry more than the segments, so that a time past the last segment can read the full
    // totals.
    out.covered.resize(out.segments.size() + 1);
    out.integral.resize(out.segments.size() + 1);
    out.covered[0] = 0.0;
    out.integral[0] = 0.0;
    for (std::size_t k = 0; k < out.segments.size(); ++k) {
        const auto& s = out.segments[k];
        out.covered[k + 1] = out.covered[k] + (s.end - s.start);
        out.integral[k + 1] = out.integral[k] + (s.end - s.start) * s.value;
    }
    return out;
}

// Gives the same answer as StepsCursor::at by binary search, for times in any order. Steps with no
// totals yield zeros.
std::pair<double, double> elapsed_time_integral_at(const ElapsedTimeSteps& steps, double x) {
    const auto& segs = steps.segments;
    const std::size_t k = static_cast<std::size_t>(
        std::partition_point(segs.begin(), segs.end(), [x](const ElapsedTimeSteps::Segment& s) { return s.end <= x; }) -
        segs.begin());
    double covered = steps.covered.empty() ? 0.0 : steps.covered[k];
    double integral = steps.integral.empty() ? 0.0 : steps.integral[k];
    if (k < segs.size()) {
        const double p = std::max(0.0, std::min(x, segs[k].end) - segs[k].start);
        covered += p;
        integral += p * segs[k].value;
    }
    return {covered, integral};
}

std::vector<std::pair<int64_t, double>> motion_first_value_pairs(const std::vector<MotionSample>& samples) {
    return motion_value_pairs(samples, &MotionSample::heel);
}

std::vector<std::pair<int64_t, double>> motion_second_value_pairs(const std::vector<MotionSample>& samples) {
    return motion_value_pairs(samples, &MotionSample::pitch);
}

std::vector<std::optional<double>> motion_windowed_means(const std::vector<MotionSample>& samples,
                                                         const ElapsedTimeSteps& steps, uint64_t window_ms) {
    std::vector<std::optional<double>> out(samples.size());
    // Also keeps the cursors from reading the totals of steps that were not built.
    if (steps.segments.empty()) return out;
    const double half = static_cast<double>(std::max<uint64_t>(window_ms, 1)) / 2.0;
    // Each window edge has its own cursor because each edge moves forward with the samples. One
    // shared cursor would jump back for every sample and restart its search.
    StepsCursor low(steps);
    StepsCursor high(steps);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(samples[i].time_ms);
        const auto [c1, s1] = low.at(t - half);
        const auto [c2, s2] = high.at(t + half);
        // Divides by covered time, so gaps do not pull the mean towards zero. With the steps -100
        // to 50 at 1 and 50 to 200 at 3, the window 0 to 200 gives (50 + 450) / 200 = 2.5.
        if (c2 - c1 > 0) out[i] = (s2 - s1) / (c2 - c1);
    }
    return out;
}

MotionAlignmentResult align_motion_samples(std::vector<MotionSample> samples, uint64_t smoothing_window_ms,
                                           int64_t max_interpolation_gap_ms) {
    MotionAlignmentResult result;
    MotionAlignmentCounters& c = result.counters;
    c.parsed_source_rows = saturating_cast<uint32_t>(samples.size());

    for (MotionSample& s : samples) {
        for (std::size_t f = 0; f < 6; ++f) {
            MotionValue* v = motion_fields(s, f);
            if (!v->usable()) *v = {};
        }
    }
    const auto before = [](const MotionSample& a, const MotionSample& b) {
        // Input order breaks ties, which decides whose value survives when samples of one time are
        // merged.
        return a.time_ms != b.time_ms ? a.time_ms < b.time_ms : a.input_index < b.input_index;
    };
    if (!std::is_sorted(samples.begin(), samples.end(), before)) std::sort(samples.begin(), samples.end(), before);
    for (std::size_t p = 0; p < samples.size(); ++p) {
        // Expects input_index to number the samples from 0. It counts each displaced row, not only
        // the late one: times 10, 20, 5 count three.
        if (samples[p].input_index != p) count_one(c.chronologically_reordered_rows);
    }

    // Runs of one time merge into their first sample, in place.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Comparing with the last kept sample is enough because equal times are adjacent after the
        // sort.
        if (kept > 0 && samples[kept - 1].time_ms == samples[i].time_ms) {
            MotionSample& into = samples[kept - 1];
            MotionSample& from = samples[i];
            for (std::size_t f = 0; f < 6; ++f) {
                MotionValue* a = motion_fields(into, f);
                const MotionValue* b = motion_fields(from, f);
                if (!b->present) continue;
                if (!a->present) {
                    *a = *b;
                } else if (bit_cast<uint64_t>(a->value) != bit_cast<uint64_t>(b->value)) {
                    // The earlier value stays and the later one is only counted. The comparison is
                    // on bits, so 0.0 against -0.0 counts as a conflict.
                    count_one(c.timestamp_field_conflicts[f]);
                    count_one(c.timestamp_conflicts);
                }
            }
            count_one(c.timestamp_merges);
            continue;
        }
        if (kept != i) samples[kept] = samples[i];
        ++kept;
    }
    samples.resize(kept);
    c.unique_timestamp_rows = saturating_cast<uint32_t>(kept);

    std::vector<uint8_t> has_motion(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        if (samples[i].heel.present) count_one(c.source_heel_samples);
        if (samples[i].pitch.present) count_one(c.source_pitch_samples);
        // Recorded before smoothing, since smoothing can give heel or pitch to rows that measured
        // neither, and those must not count as motion rows.
        has_motion[i] = samples[i].heel.present || samples[i].pitch.present;
    }
    c.smoothed_heel_samples = smooth_motion_field(samples, &MotionSample::heel, smoothing_window_ms);
    c.smoothed_pitch_samples = smooth_motion_field(samples, &MotionSample::pitch, smoothing_window_ms);

    std::vector<uint8_t> anchor(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        anchor[i] = is_motion_anchor(samples[i]);
        if (anchor[i]) {
            count_one(c.valid_gps_anchors);
        } else if (samples[i].latitude.present || samples[i].longitude.present) {
            count_one(c.invalid_gps_anchor_rows);
        }
    }
    // The first anchor at or after each position, found walking backwards.
    constexpr std::size_t kNone = SIZE_MAX;
    // The extra last entry stays kNone, so looking one past any row is valid. Anchors at 1 and 3
    // of 4 rows give 1, 1, 3, 3, none.
    std::vector<std::size_t> next_anchor(kept + 1, kNone);
    for (std::size_t i = kept; i-- > 0;) next_anchor[i] = anchor[i] ? i : next_anchor[i + 1];

    result.rows.reserve(kept);
    std::size_t previous_anchor = kNone;
    // Each row ends in exactly one outcome, kept or dropped, and raises one matching counter, so
    // below saturation these counters add up to unique_timestamp_rows.
    for (std::size_t i = 0; i < kept; ++i) {
        const MotionSample& s = samples[i];
        if (anchor[i]) {
            result.rows.push_back(s);
            count_one(c.exact_gps_rows);
            previous_anchor = i;
        } else if (has_motion[i]) {
            const std::size_t n = next_anchor[i + 1];
            // Motion before the first fix or after the last is dropped; positions are not
            // extrapolated.
            if (previous_anchor == kNone || n == kNone) {
                count_one(c.dropped_unbracketed_rows);
                continue;
            }
            const MotionSample& p = samples[previous_anchor];
            const MotionSample& nx = samples[n];
            // The limit is inclusive: with a maximum of 5000, fixes 5000 ms apart are bridged and
            // 5001 ms apart are not.
            if (p.time_ms < nx.time_ms && saturating_sub(nx.time_ms, p.time_ms) <= max_interpolation_gap_ms) {
                result.rows.push_back(interpolate_motion_row(s, p, nx));
                count_one(c.interpolated_rows);
            } else {
                count_one(c.dropped_gap_rows);
            }
        } else if (s.latitude.present || s.longitude.present) {
            count_one(c.dropped_invalid_gps_only_rows);
        } else {
            // Rows with neither motion nor any part of a position, such as one carrying just speed
            // or course.
            count_one(c.dropped_empty_rows);
        }
    }
    return result;
}

}  // namespace tillerwise::core::imports
