#pragma once
// The steps of the compass check that work on samples: the angle functions, steady windows
// joined into runs, run summaries, heading sectors, tack pairs and the chart's points and
// speed rings. Internal to the compass window.

#include "windows/compass_window/compass_window.hpp"

#include <array>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// The sample loops of the compass are also compiled for wider vector units, chosen when the processor has them
// (the same operations, without fused multiply-adds: the same bits).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define TW_COMPASS_WIDE __attribute__((target_clones("avx2", "default")))
#else
#define TW_COMPASS_WIDE
#endif

namespace tillerwise::core::windows::compass_window {

// [0, 360), 360 (a tiny negative remainder rounded up) counting as 0; and [-180, 180). The
// remainder is taken by hand within one turn either side, where it is exact.
inline double compass_wrap360(double degrees) {
    double r;
    if (degrees >= 0 && degrees < 360) return degrees;
    if (degrees < 0 && degrees > -360) {
        r = degrees + 360.0;
    } else if (degrees >= 360 && degrees < 720) {
        r = degrees - 360.0;
    } else {
        r = std::fmod(degrees, 360.0);
        if (r < 0) r += 360.0;
    }
    return r >= 360.0 ? 0.0 : r;
}
inline double compass_wrap180(double degrees) { return compass_wrap360(degrees + 180.0) - 180.0; }
// The heading sector 0 to 11 of a bearing.
uint64_t compass_sector_of(double degrees);

// One accepted row, with the sines and cosines that the circular means take.
struct CompassSample {
    bool wind_known = false;
    double wind = 0;  // true direction the wind comes from; meaningful when known
    uint64_t row = 0;
    double t = 0;  // ms
    double c = 0;  // COG, true
    double h = 0;  // heading, true
    double s = 0;  // SOG, knots
    double weight = 0;  // seconds; set when the window that holds it closes
    double sin_c = 0, cos_c = 1, sin_h = 0, cos_h = 1, sin_w = 0, cos_w = 1;
};

// Sines and cosines of angles that change little from one to the next: each is taken from the
// last reference angle by the angle-sum rule, with short series for the small difference; an
// angle more than 5 degrees from the reference becomes the new one.
class CompassAngleTrig {
public:
    void of(double degrees, double& sine, double& cosine);
    // Two angles of two references at once, with the same result as `of` on each: the usual
    // case, both near their references, takes the two series side by side in packed lanes.
    static void of_pair(CompassAngleTrig& a, double a_degrees, double& a_sine, double& a_cosine, CompassAngleTrig& b,
                        double b_degrees, double& b_sine, double& b_cosine);
    // The COG (`a`) and heading (`b`) of two samples in turn, with the same results as `of_pair`
    // on each.
    static void of_two_pairs(CompassAngleTrig& a, CompassAngleTrig& b, CompassSample& x, CompassSample& y);

private:
    bool has_reference_ = false;
    double reference_ = 0;
    double sin_reference_ = 0;
    double cos_reference_ = 1;
};

// The trigonometry of every accepted sample of one call.
struct CompassSampleTrig {
    CompassAngleTrig cog;
    CompassAngleTrig heading;
    CompassAngleTrig wind;
};

// Fills the sines and cosines of the COG, heading and (when known) wind of `count` samples in
// order; `wind_trig` tells that the wind's are already set (one configured wind) rather than
// taken from `trig`.
void compass_prepare_samples(CompassSample* samples, std::size_t count, CompassSampleTrig& trig, bool wind_trig);

struct CompassCounters {
    uint64_t conversion_failures = 0;
    uint64_t excluded_rows = 0;
    uint64_t near_maneuver_rows = 0;
    uint64_t rejected_windows = 0;
};

// A sample of a run as the chart's points show it.
struct CompassPointSample {
    double t = 0, c = 0, h = 0, s = 0, wind = 0;
    bool wind_known = false;
};

// Weighted sums of the samples of one heading sector in one run.
struct CompassSectorSums {
    double weight = 0, sin_sum = 0, cos_sum = 0;
    bool any = false;
};

// What a run's summary and its sectors need, summed as steady windows join it; its samples
// are sample rows [point_begin, point_end) of the collector.
struct CompassRunSums {
    double start_ms = 0, end_ms = 0;
    double weight = 0, speed = 0;
    double sin_cog = 0, cos_cog = 0, sin_heading = 0, cos_heading = 0, sin_difference = 0, cos_difference = 0;
    bool knows_wind = false;
    double wind_weight = 0, sin_wind_angle = 0, cos_wind_angle = 0;
    std::array<CompassSectorSums, 12> sectors{};
    std::size_t point_begin = 0, point_end = 0;
    CompassSample last;  // for the test whether the next window continues the run
};

// The row of every sample of every run, in run order, kept as stretches of consecutive rows.
class CompassSampleRows {
public:
    void push_back(uint64_t row) {
        if (stretches_.empty() || stretches_.back().first_row + stretches_.back().count != row) {
            stretches_.push_back({size_, row, 0});
        }
        ++stretches_.back().count;
        ++size_;
    }
    void pop_back() {
        if (--stretches_.back().count == 0) stretches_.pop_back();
        --size_;
    }
    std::size_t size() const { return static_cast<std::size_t>(size_); }

    // Rows of sample indices read in ascending order.
    class Reader {
    public:
        explicit Reader(const CompassSampleRows& rows) : rows_(rows) {}
        uint64_t row_at(uint64_t index) {
            while (rows_.stretches_[next_].first_index + rows_.stretches_[next_].count <= index) ++next_;
            const Stretch& s = rows_.stretches_[next_];
            return s.first_row + (index - s.first_index);
        }

    private:
        const CompassSampleRows& rows_;
        std::size_t next_ = 0;
    };

private:
    struct Stretch {
        uint64_t first_index = 0, first_row = 0, count = 0;
    };
    std::vector<Stretch> stretches_;
    uint64_t size_ = 0;
};

// What a row of a block tells the run collector, replayed in row order once the block's accepted
// samples have their sines and cosines (taken in one loop, in the same order).
struct CompassRowEvent {
    enum class Kind : uint8_t { untimed, rejected, rejected_ending_run, accepted };
    Kind kind = Kind::untimed;
    double t = 0;
};

// Rows in, runs out: 30-second windows of accepted samples, kept when steady and joined into
// runs while they continue one another. The open window's samples stay where they were written,
// the block's new samples following them.
class CompassRunCollector {
public:
    void start_span();
    // Room for `count` new samples after the open window (whose samples may move to the front).
    CompassSample* reserve_samples(std::size_t count);
    // `count` rows in order, the accepted ones taking the reserved samples in turn.
    void rows(const CompassRowEvent* events, std::size_t count);
    void end_span();

    CompassCounters counters;
    std::vector<CompassRunSums> runs;
    CompassSampleRows sample_rows;
    double fastest_kn = 0;

private:
    // A row without a time.
    void untimed_row();
    // A row with a time: the gap rules first, then the accepted sample (the next one after the
    // open window) or the rejection (which ends the run or keeps it).
    void timed_row(double t, bool accepted, bool rejection_ends_run);
    void close_window(bool final);
    void flush_run();
    // Sets the weights of the closing window's samples and tells whether it is steady; when it
    // is, its samples are added to `sums` and `fastest_kn` (else both are as they were).
    bool steady_window_sums(CompassSample* w, std::size_t n, double duration_ms, CompassRunSums& sums,
                            double& fastest_kn);

    std::vector<CompassSample> samples_;
    std::size_t window_begin_ = 0, window_end_ = 0;  // the open window in `samples_`
    std::optional<CompassRunSums> run_;
    CompassRunSums fresh_;  // the sums of a window that may start a run
    std::array<CompassSectorSums, 12> saved_sectors_{};  // a run's sectors before an unsteady window
    double previous_time_ = 0;
    bool previous_finite_ = false;
};

// The circular median (unwrapped about the plain circular mean) and the interquartile spread
// of the angles; none for none.
struct CompassMedianSpread {
    std::optional<double> median;
    std::optional<double> spread;
};
CompassMedianSpread circular_median_and_spread(std::vector<double> angles_deg);

CompassRun summarize_compass_run(const CompassRunSums& run, uint64_t id);
std::vector<CompassSector> compass_sector_summary(const std::vector<CompassRunSums>& runs);
CompassSymmetry compass_tack_symmetry(const std::vector<CompassRun>& runs);
// The verdict: "insufficient_evidence" without a covered sector, "sector_evidence_only" below
// three pairs, "repeated_asymmetry" for a common component beyond 5 degrees with at least 75 %
// sign agreement, else "no_clear_inconsistency".
std::string_view compass_assessment(uint64_t covered_sectors, const CompassSymmetry& symmetry);
// Every stride-th sample of the runs, the stride keeping them to `max_points`: its row and run.
struct CompassPointRow {
    uint64_t row = 0;
    uint64_t run = 0;
};
std::vector<CompassPointRow> compass_point_rows(const std::vector<CompassRunSums>& runs,
                                                const CompassSampleRows& sample_rows, uint64_t max_points);
// The chart's point of a sample of run `run`.
CompassPoint compass_point(const CompassPointSample& sample, uint64_t run);
// Rings of 2, 5 or 10 knots up to the fastest sample.
CompassChartPreparation compass_speed_rings(double fastest_kn);

}  // namespace tillerwise::core::windows::compass_window
