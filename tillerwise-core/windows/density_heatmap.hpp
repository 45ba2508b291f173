#pragma once
// What the heatmap windows (polar, XY) share: the heatmap record of their payloads, the
// Gaussian splat of one weighted sample into a grid of 32-bit floats, the time weight of a
// sample, the render cadence that thins the samples of a log and the sampling step of a point
// budget.

#include "json/contract.hpp"

#include <array>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

struct DensityHeatmap {
    uint64_t grid_width = 0;
    uint64_t grid_height = 0;
    uint64_t radius_cells = 0;
    uint64_t sample_count = 0;
    double max_density = 0;
    friend bool operator==(const DensityHeatmap&, const DensityHeatmap&) = default;
};

// A density grid of `width` x `height` 32-bit float cells (row 0 at the top) and its Gaussian
// splat: weight * exp(-d^2 / spread) added to every cell within `radius` cells (d^2 <=
// radius^2, d the distance in cells), for radius^2 / spread <= 2 and radius 1 to 8. The kernel
// is the product of its row and column factors, built from a fixed polynomial exp, so both
// builds add the same bits. The cells live inside a margin that takes the shares falling
// outside the grid, so every splat runs the same fixed loops; samples are added in order.
class DensityGrid {
public:
    DensityGrid(int width, int height, int radius, double spread);
    int width() const { return width_; }
    int height() const { return height_; }
    int radius() const { return radius_; }
    void clear();
    // Adds the kernel around (x, y) (column and row coordinates); each cell's share is added
    // as a 32-bit float when finite and not zero. Whether any cell of the grid received one.
    bool splat(double x, double y, double weight);
    // splat(x[i], y[i], weight[i]) for i = 0 ... n - 1 in turn (the same bits); how many
    // returned true.
    uint64_t splat_many(const double* x, const double* y, const double* weight, std::size_t n);
    // The grid's cells, row after row (width * height values).
    void copy_cells(std::span<float> out) const;
    // `out` (width * height values) plus the grid's cells, cell by cell.
    void add_cells_to(std::span<float> out) const;

private:
    int width_;
    int height_;
    int radius_;
    int margin_;
    int stride_;
    double reach_;
    double inverse_spread_;
    double offset_factor_[17];  // exp(-m^2 / spread), m = -radius ... radius
    std::vector<float> cells_;  // (height + 2 margin) rows of stride (width + 2 margin)
};

// Seconds to the next sample of the series when that is positive and finite, else from the
// previous one, else 0.1; clamped to [0.1, 2].
inline double density_sample_weight_seconds(std::optional<double> previous_ts_ms, double ts_ms,
                                            std::optional<double> next_ts_ms) {
    double dt = 0.1;
    const double ahead = next_ts_ms ? (*next_ts_ms - ts_ms) / 1000.0 : 0;
    const double behind = previous_ts_ms ? (ts_ms - *previous_ts_ms) / 1000.0 : 0;
    if (next_ts_ms && ahead > 0 && std::isfinite(ahead)) {
        dt = ahead;
    } else if (previous_ts_ms && behind > 0 && std::isfinite(behind)) {
        dt = behind;
    }
    return std::fmin(std::fmax(dt, 0.1), 2.0);
}

// The largest cell (0 for an empty grid).
double density_grid_maximum(std::span<const float> grid);

// Thinning of the samples of one log to a render cadence (Hz; off at 0 or below): a sample
// within 0.9 / cadence seconds after the last kept one is dropped (an earlier one is kept).
class RenderCadence {
public:
    explicit RenderCadence(double cadence_hz)
        : interval_ms_(cadence_hz > 0 ? std::fmax(1000.0 / cadence_hz * 0.9, 1.0) : 0) {}
    // Whether a sample at `ts_ms` is kept; a kept one becomes the reference.
    bool keep(double ts_ms) {
        if (interval_ms_ > 0 && kept_) {
            const double dt = ts_ms - last_ms_;
            if (dt >= 0 && dt < interval_ms_) return false;
        }
        kept_ = true;
        last_ms_ = ts_ms;
        return true;
    }

private:
    double interval_ms_;
    double last_ms_ = 0;
    bool kept_ = false;
};

// ceil(total / max_points), and 1 when that is below 2 (`max_points` > 0).
uint64_t packed_sample_step(uint64_t total, uint64_t max_points);

}  // namespace tillerwise::core::windows

namespace tillerwise::core {

template <>
struct json::RecordContract<windows::DensityHeatmap> {
    using R = windows::DensityHeatmap;
    static constexpr std::string_view name = "DensityHeatmap";
    static constexpr auto fields = std::make_tuple(
        json::field("gridWidth", &R::grid_width), json::field("gridHeight", &R::grid_height),
        json::field("radiusCells", &R::radius_cells), json::field("sampleCount", &R::sample_count),
        json::field("maxDensity", &R::max_density));
};

}  // namespace tillerwise::core
