/*
 * Turns unevenly timed log samples into values on a maneuver's relative time grid, and takes
 * medians and means that also work for bearings. Row selection yields the rows that the column
 * reader expects, and the sample steps, reduced to one cadence, give the gap limit that resampling
 * takes. Bearings have to be unwrapped before resampling, because it interpolates in a straight
 * line and would otherwise run the long way round at north. Bearing arithmetic goes through one
 * reduction into a single turn. The functions keep no state between calls.
 */
#include "windows/maneuver_visuals/resampling.hpp"

#include "base/median.hpp"
#include "base/saturating.hpp"
#include "model/column_helpers.hpp"
#include "windows/track_window/portable_math.hpp"
#include "windows/window_shared.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tillerwise::core::windows {

using namespace model;

namespace {

// Reads values by channel index, so the caller must first make sure that channels is no more than
// the two places a sample has.
bool usable_sample(const ManeuverVisualSample& s, std::size_t channels) {
    if (!std::isfinite(s.time_ms) || s.channels != channels) return false;
    for (std::size_t c = 0; c < channels; ++c) {
        if (!std::isfinite(s.values[c])) return false;
    }
    return true;
}

}  // namespace

std::vector<std::vector<double>> resample_samples_to_grid(std::span<const ManeuverVisualSample> given,
                                                          std::size_t channels, std::span<const double> grid,
                                                          double anchor_ms, double maximum_gap_seconds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::vector<double>> out(channels, std::vector<double>(grid.size(), nan));
    // Comes before any sample is read, since a larger count would index past a sample's two
    // values. The result still has one list of NaN per requested channel.
    if (channels == 0 || channels > 2) return out;
    // Samples that are all usable, in strictly rising time at least 1e-6 ms apart, are read as
    // they are; any others are cleaned in a copy first.
    bool clean = true;
    for (std::size_t i = 0; i < given.size() && clean; ++i) {
        // The difference is signed, so a step backwards fails the test just as a repeated time
        // does. The usual well-ordered input thus avoids a copy and a sort.
        clean = usable_sample(given[i], channels) && (i == 0 || given[i].time_ms - given[i - 1].time_ms >= 1e-6);
    }
    std::vector<ManeuverVisualSample> cleaned;
    if (!clean) {
        cleaned.assign(given.begin(), given.end());
        std::erase_if(cleaned, [channels](const ManeuverVisualSample& s) { return !usable_sample(s, channels); });
        // A stable sort keeps samples of equal time in their input order, which is what makes the
        // later one win in the merge below.
        std::stable_sort(cleaned.begin(), cleaned.end(),
                         [](const auto& a, const auto& b) { return a.time_ms < b.time_ms; });
        std::size_t kept = 0;
        for (std::size_t i = 0; i < cleaned.size(); ++i) {
            // Compares with the last sample kept, after any replacement. For present-day times in
            // epoch milliseconds neighbouring doubles lie about 0.00024 apart, so the tolerance
            // there amounts to equal times.
            if (kept > 0 && std::fabs(cleaned[i].time_ms - cleaned[kept - 1].time_ms) < 1e-6) {
                cleaned[kept - 1] = cleaned[i];
            } else {
                cleaned[kept++] = cleaned[i];
            }
        }
        cleaned.resize(kept);
    }
    const std::span<const ManeuverVisualSample> samples = clean ? given : std::span<const ManeuverVisualSample>(cleaned);
    if (!std::isfinite(anchor_ms) || samples.empty()) return out;

    // NaN needs its own test: std::max would pass it through, and the later comparison with a NaN
    // limit would be false, so each gap would be bridged. A negative limit becomes 0.
    const double gap = std::isnan(maximum_gap_seconds) ? 0.0 : std::max(maximum_gap_seconds, 0.0);
    // The small addition lets a gap of exactly the limit pass: 0.5 s gives 500.000001 ms, so
    // samples 500 ms apart are still joined.
    const double gap_ms = gap * 1000.0 + 1e-6;
    // Moves forward only, so samples and grid are walked once together. This needs a grid in
    // rising order; a grid time smaller than the one before would be compared with samples too far
    // on.
    std::size_t cursor = 0;
    for (std::size_t g = 0; g < grid.size(); ++g) {
        const double t = anchor_ms + grid[g] * 1000.0;
        while (cursor < samples.size() && samples[cursor].time_ms < t) ++cursor;
        // No sample is left at or after this time, and later grid times lie further out still, so
        // the rest keeps its NaN.
        if (cursor == samples.size()) break;
        const ManeuverVisualSample& s = samples[cursor];
        // A direct hit needs no neighbour, so it also gives a value at the first sample and at the
        // edge of a gap too wide to bridge.
        if (std::fabs(s.time_ms - t) < 1e-6) {
            for (std::size_t c = 0; c < channels; ++c) out[c][g] = s.values[c];
            continue;
        }
        if (cursor == 0) continue;
        const ManeuverVisualSample& p = samples[cursor - 1];
        const double span = s.time_ms - p.time_ms;
        if (span <= 0 || span > gap_ms) continue;
        // With samples of 10 at 1000 ms and 14 at 1400 ms, a grid time of 1100 ms gives f = 0.25
        // and the value 11.
        const double f = (t - p.time_ms) / span;
        if (f < 0 || f > 1) continue;
        for (std::size_t c = 0; c < channels; ++c) out[c][g] = p.values[c] + f * (s.values[c] - p.values[c]);
    }
    return out;
}

// Takes its own copy because values are removed from it and the median helper works in place.
std::optional<double> median_of_finite_values(std::vector<double> values) {
    std::erase_if(values, [](double v) { return !std::isfinite(v); });
    return median_in_place(values);
}

// Lays the bearings out on a line so that an ordinary median applies, then folds the result back.
// For 350, 10 and 20 the first serves as centre: they become 350, 370 and 380, the median is 370
// and the result is 10.
std::optional<double> circular_median_of_finite_values(std::vector<double> values) {
    std::erase_if(values, [](double v) { return !std::isfinite(v); });
    if (values.empty()) return std::nullopt;
    // Puts each value within half a turn of the centre, from centre - 180 up to but not including
    // centre + 180.
    auto unwrap_around = [&values](double centre) {
        for (double& v : values) v = centre + (reduce_degrees_360(v - centre + 180.0) - 180.0);
    };
    // Values within a half circle unwrap around any of them as around their circular mean (the
    // cut opposite either lies outside their arc): the first serves, without sines and cosines.
    const std::vector<double> original = values;
    unwrap_around(values.front());
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    if (!(*high - *low < 180.0)) {
        // Starts again from the untouched values, so rounding from the first unwrapping does not
        // enter the second.
        values = original;
        BearingVectorSum sum;
        for (double v : values) sum.add(v);
        // Values spread evenly round the circle have no mean direction: the first one stands in.
        unwrap_around(sum.mean_direction().value_or(values.front()));
    }
    const auto median = median_of_finite_values(std::move(values));
    if (!median) return std::nullopt;
    // Rounded to a billionth of a degree, so that the arithmetic round the mean leaves no
    // residue (359 and 1 give 0, not 359.999...).
    return reduce_degrees_360(std::round(reduce_degrees_360(*median) * 1e9) / 1e9);
}

// Repeated, backward and non-finite steps are left out, so the result can be shorter than the
// number of sample pairs. Times of 0, 250, 250 and 750 ms give 0.25 and 0.5.
std::vector<double> sample_cadences(std::span<const ManeuverVisualSample> samples) {
    std::vector<double> out;
    if (samples.size() < 2) return out;
    out.reserve(samples.size() - 1);
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const double step = (samples[i].time_ms - samples[i - 1].time_ms) / 1000.0;
        if (std::isfinite(step) && step > 0) out.push_back(step);
    }
    return out;
}

double maneuver_maximum_gap_seconds(std::optional<double> cadence_seconds) {
    // Written as a negated comparison so that NaN also takes the fallback, along with zero and
    // negative cadences.
    if (!cadence_seconds || !(*cadence_seconds > 0)) return 0.5;
    // A cadence of 0.1 s gives 0.25, raised to 0.5; 1 s gives 2.5; 3 s gives 7.5, cut to 5.
    return std::clamp(2.5 * *cadence_seconds, 0.5, 5.0);
}

// Both ends count as inside. On a grid from -1 to 1 in steps of 0.25, a focus of -0.5 to 0.5 gives
// the indices 2 to 6.
std::vector<std::size_t> focus_grid_indices(std::span<const double> grid, double focus_start, double focus_end) {
    const double lo = std::min(focus_start, focus_end) - 1e-8;
    const double hi = std::max(focus_start, focus_end) + 1e-8;
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < grid.size(); ++i) {
        if (grid[i] >= lo && grid[i] <= hi) out.push_back(i);
    }
    return out;
}

std::optional<std::size_t> grid_anchor_index(std::span<const double> grid) {
    for (std::size_t i = 0; i < grid.size(); ++i) {
        if (std::fabs(grid[i]) <= 1e-7) return i;
    }
    return std::nullopt;
}

std::vector<ManeuverSampleRow> maneuver_sample_rows(const ResidentLeanLog& log, double from_ms, double to_ms) {
    std::vector<ManeuverSampleRow> out;
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    if (ts == nullptr) return out;
    // The times are read a block of rows at a time.
    constexpr uint64_t kBlock = 256;
    std::vector<double> times;
    for (uint64_t start = first_row_not_below(*ts, log.length, from_ms); start < log.length; start += kBlock) {
        // The last block is cut to the rows that remain, so the read stays within the log: 600
        // rows starting at 500 give a block of 100. The loop condition keeps the subtraction from
        // wrapping.
        times.resize(static_cast<std::size_t>(std::min(kBlock, log.length - start)));
        read_column_values_or_nan(*ts, start, times);
        for (std::size_t i = 0; i < times.size(); ++i) {
            // Skipped rows leave holes, so the row numbers returned rise but need not be
            // consecutive.
            if (!std::isfinite(times[i])) continue;
            if (times[i] > to_ms) return out;
            out.push_back({start + i, times[i]});
        }
    }
    return out;
}

// Reads the whole stretch from the first to the last row in one call, then closes the holes. The
// rows must be in strictly rising order, since the size and the positions come from their distance
// to the first.
std::vector<double> column_values_at_rows(const ResidentMetricColumn& column, std::span<const ManeuverSampleRow> rows) {
    std::vector<double> out;
    if (rows.empty()) return out;
    const uint64_t first = rows.front().row;
    out.resize(static_cast<std::size_t>(rows.back().row - first + 1));
    read_column_values_or_nan(column, first, out);
    // Equal sizes mean the rows had no holes, so the values already stand in place.
    if (out.size() == rows.size()) return out;
    // Safe to do in place because the source never lies before the target: for rows 10, 11 and 14,
    // the third value is moved from position 4 to 2.
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = out[static_cast<std::size_t>(rows[i].row - first)];
    out.resize(rows.size());
    return out;
}

// Works on the first channel and overwrites it as it goes, each step building on the one before.
// 350, 10, 340 becomes 350, 370, 340. A NaN would carry on into all later samples, so values
// should be finite beforehand.
void unwrap_angle_samples(std::vector<ManeuverVisualSample>& samples) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double d = reduce_degrees_360(samples[i].values[0]);
        if (i == 0) {
            samples[i].values[0] = d;
            continue;
        }
        const double previous = samples[i - 1].values[0];
        // Adding 540, a turn and a half, keeps the argument positive and centres the result on
        // zero once 180 is taken off. A turn of exactly 180 degrees comes out as -180.
        samples[i].values[0] = previous + (reduce_degrees_360(d - reduce_degrees_360(previous) + 540.0) - 180.0);
    }
}

// Reducing first keeps the angle passed to the portable routine within one turn, whatever the size
// of the bearing.
void portable_sin_cos_degrees(double degrees, double& s, double& c) {
    track::window::portable::sin_cos(reduce_degrees_360(degrees) * (std::numbers::pi / 180.0), s, c);
}

void BearingVectorSum::add(double degrees) {
    double s = 0, c = 0;
    portable_sin_cos_degrees(degrees, s, c);
    sin_sum += s;
    cos_sum += c;
    ++count;
}

std::optional<double> BearingVectorSum::mean_direction() const {
    // The sums are compared with a small limit rather than zero, since opposite bearings such as 0
    // and 180 leave a rounding residue whose direction would be meaningless.
    if (count == 0 || (std::fabs(sin_sum) < 1e-9 && std::fabs(cos_sum) < 1e-9)) return std::nullopt;
    // atan2 gives angles from -180 to 180, so the reduction is needed to turn -10 into 350.
    return reduce_degrees_360(track::window::portable::atan2(sin_sum, cos_sum) * (180.0 / std::numbers::pi));
}

double reduce_degrees_360(double value) {
    // The common cases first; each gives the bits fmod would (the subtraction is exact there).
    if (value >= 0.0 && value < 360.0) return value;
    if (value >= 360.0 && value < 720.0) return value - 360.0;
    if (value >= 720.0 && value < 1080.0) return value - 720.0;
    double r = std::fmod(value, 360.0);
    // fmod keeps the sign of its input, so -90 stays -90 and becomes 270 here.
    if (r < 0) r += 360.0;
    // A tiny negative remainder plus 360 can round to exactly 360, which lies outside the range
    // and is returned as 0.
    return r >= 360.0 ? 0.0 : r;
}

ManeuverVisualState maneuver_visual_state(uint64_t event_count, uint64_t point_count, std::string_view label) {
    // Tested before the points, because without maneuvers there are no points either and the
    // message should name the first cause.
    if (event_count == 0) {
        return {"empty", std::string("no_maneuvers"), "No maneuvers are available for " + std::string(label) + "."};
    }
    if (point_count == 0) {
        return {"unavailable", std::string("no_visual_data"),
                "The selected maneuvers have no usable " + std::string(label) + " data."};
    }
    return {};
}

uint64_t packed_range_point_total(std::span<const ManeuverPackedRange> ranges) {
    // Saturating addition holds the total at the largest value instead of wrapping round to a
    // small one.
    uint64_t total = 0;
    for (const ManeuverPackedRange& r : ranges) total = saturating_add(total, r.point_count);
    return total;
}

}  // namespace tillerwise::core::windows
