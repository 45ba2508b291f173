#pragma once
// Motion alignment: a stream of GPS fixes and motion samples (heel, pitch) recorded at their own
// times becomes log rows. Samples are ordered and merged by time, heel and pitch are smoothed
// with a centred elapsed-time-weighted mean, every fix is kept and every motion-only sample is
// placed on the track between the fixes around it. Pure computation; it cannot fail.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tillerwise::core::imports {

// A value with a presence flag; it counts as present only when set and finite.
struct MotionValue {
    bool present = false;
    double value = 0.0;
    bool usable() const;
};

struct MotionSample {
    MotionValue latitude;
    MotionValue longitude;
    MotionValue sog;
    MotionValue cog;
    MotionValue heel;
    MotionValue pitch;
    uint64_t input_index = 0;
    int64_t time_ms = 0;
};

// Counters under the names the importers publish them; each saturates at the u32 maximum.
struct MotionAlignmentCounters {
    uint32_t parsed_source_rows = 0;
    uint32_t unique_timestamp_rows = 0;
    uint32_t timestamp_merges = 0;
    uint32_t timestamp_conflicts = 0;
    // latitude, longitude, sog, cog, heel, pitch
    uint32_t timestamp_field_conflicts[6] = {0, 0, 0, 0, 0, 0};
    uint32_t chronologically_reordered_rows = 0;
    uint32_t valid_gps_anchors = 0;
    uint32_t invalid_gps_anchor_rows = 0;
    uint32_t exact_gps_rows = 0;
    uint32_t interpolated_rows = 0;
    uint32_t dropped_unbracketed_rows = 0;
    uint32_t dropped_gap_rows = 0;
    uint32_t dropped_invalid_gps_only_rows = 0;
    uint32_t dropped_empty_rows = 0;
    uint32_t source_heel_samples = 0;
    uint32_t source_pitch_samples = 0;
    uint32_t smoothed_heel_samples = 0;
    uint32_t smoothed_pitch_samples = 0;
};

struct MotionAlignmentResult {
    std::vector<MotionSample> rows;  // in time order
    MotionAlignmentCounters counters;
};

// Piecewise-constant steps of one quantity with running totals: covered[k] and integral[k] sum
// the first k segments (both start at 0).
struct ElapsedTimeSteps {
    struct Segment {
        double start;
        double end;
        double value;
    };
    std::vector<Segment> segments;
    std::vector<double> covered;
    std::vector<double> integral;
};

// Each sample of strictly increasing times covers the time to the midpoints with its
// neighbours, at most max(window, 1) / 2 either side.
ElapsedTimeSteps build_elapsed_time_steps(const std::vector<std::pair<int64_t, double>>& points, uint64_t window_ms);

// (covered time up to x, value-time up to x).
std::pair<double, double> elapsed_time_integral_at(const ElapsedTimeSteps& steps, double x);

// The (time, value) pairs of the samples whose heel (first) or pitch (second) is present.
std::vector<std::pair<int64_t, double>> motion_first_value_pairs(const std::vector<MotionSample>& samples);
std::vector<std::pair<int64_t, double>> motion_second_value_pairs(const std::vector<MotionSample>& samples);

// The mean of the steps over [t - h, t + h] at every sample time t (samples in time order),
// h = max(window, 1) / 2; none where the window covers no time.
std::vector<std::optional<double>> motion_windowed_means(const std::vector<MotionSample>& samples,
                                                         const ElapsedTimeSteps& steps, uint64_t window_ms);

MotionAlignmentResult align_motion_samples(std::vector<MotionSample> samples, uint64_t smoothing_window_ms,
                                           int64_t max_interpolation_gap_ms);

}  // namespace tillerwise::core::imports
