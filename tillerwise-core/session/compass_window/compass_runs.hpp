#pragma once
// The steps of the compass check that work on samples: the angle functions, steady windows
// joined into runs, run summaries, heading sectors, tack pairs and the chart's points and
// speed rings. Internal to the compass window.

#include "session/compass_window/compass_window.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tillerwise::core::session::compass_window {

// [0, 360), 360 (a tiny negative remainder rounded up) counting as 0; and [-180, 180).
double compass_wrap360(double degrees);
double compass_wrap180(double degrees);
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

// Fills the sines and cosines of the sample's COG, heading and (when known) wind.
void compass_prepare_sample(CompassSample& sample, double sin_wind, double cos_wind);

struct CompassCounters {
    uint64_t conversion_failures = 0;
    uint64_t excluded_rows = 0;
    uint64_t near_maneuver_rows = 0;
    uint64_t rejected_windows = 0;
};

// Rows in, runs out: 30-second windows of accepted samples, kept when steady and joined into
// runs while they continue one another.
class CompassRunCollector {
public:
    void start_span();
    // A row without a time.
    void untimed_row();
    // A row with a time: the gap rules first, then the accepted sample or the rejection (which
    // ends the run or keeps it).
    void timed_row(double t, const CompassSample* accepted, bool rejection_ends_run);
    void end_span();

    CompassCounters counters;
    std::vector<std::vector<CompassSample>> runs;

private:
    void close_window(bool final);
    void flush_run();
    bool window_is_steady(double accepted_seconds, double duration_ms) const;

    std::vector<CompassSample> window_;
    std::vector<CompassSample> closing_;
    std::vector<CompassSample> run_;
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

CompassRun summarize_compass_run(const std::vector<CompassSample>& samples, uint64_t id);
std::vector<CompassSector> compass_sector_summary(const std::vector<std::vector<CompassSample>>& runs);
CompassSymmetry compass_tack_symmetry(const std::vector<CompassRun>& runs);
// The verdict: "insufficient_evidence" without a covered sector, "sector_evidence_only" below
// three pairs, "repeated_asymmetry" for a common component beyond 5 degrees with at least 75 %
// sign agreement, else "no_clear_inconsistency".
std::string_view compass_assessment(uint64_t covered_sectors, const CompassSymmetry& symmetry);
std::vector<CompassPoint> compass_points(const std::vector<std::vector<CompassSample>>& runs, uint64_t max_points);
CompassChartPreparation compass_speed_rings(const std::vector<std::vector<CompassSample>>& runs);

}  // namespace tillerwise::core::session::compass_window
