#pragma once
// What the heatmap windows (polar, XY) share: the heatmap record of their payloads, the
// Gaussian splat of one weighted sample into a grid of 32-bit floats, the time weight of a
// sample, the render cadence that thins the samples of a log and the sampling step of a point
// budget.

#include "json/contract.hpp"

#include <array>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tillerwise::core::session {

struct DensityHeatmap {
    uint64_t grid_width = 0;
    uint64_t grid_height = 0;
    uint64_t radius_cells = 0;
    uint64_t sample_count = 0;
    double max_density = 0;
    friend bool operator==(const DensityHeatmap&, const DensityHeatmap&) = default;
};

// The Gaussian splat into a grid of `width` x `height` cells, row after row (row 0 at the
// top): weight * exp(-d^2 / spread) added to every cell within `radius` cells (d^2 <= radius^2),
// d the distance in cells. The kernel is the product of its row and column factors, each from
// portable exp, so both builds add the same bits.
class DensityKernel {
public:
    static constexpr int kMaxRadius = 8;
    DensityKernel(int width, int height, int radius, double spread);
    int width() const { return width_; }
    int height() const { return height_; }
    int radius() const { return radius_; }
    // Adds the kernel around (x, y) (column and row coordinates); each cell's share is added
    // as a 32-bit float when finite and not zero. Whether any cell received a share.
    bool splat(std::span<float> grid, double x, double y, double weight) const;

private:
    struct AxisReach {
        int first = 0;
        int last = -1;
        std::array<double, 2 * kMaxRadius + 2> squared{};  // (index - coordinate)^2
        std::array<double, 2 * kMaxRadius + 2> factor{};   // exp(-squared / spread)
    };
    AxisReach axis(double coordinate, int cells) const;

    int width_;
    int height_;
    int radius_;
    double spread_;
    std::array<double, 2 * kMaxRadius + 2> offset_factor_{};  // exp(-m^2 / spread), m = -radius ...
};

// Seconds to the next sample of the series when that is positive and finite, else from the
// previous one, else 0.1; clamped to [0.1, 2].
double density_sample_weight_seconds(std::optional<double> previous_ts_ms, double ts_ms,
                                     std::optional<double> next_ts_ms);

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

}  // namespace tillerwise::core::session

namespace tillerwise::core {

template <>
struct json::RecordContract<session::DensityHeatmap> {
    using R = session::DensityHeatmap;
    static constexpr std::string_view name = "DensityHeatmap";
    static constexpr auto fields = std::make_tuple(
        json::field("gridWidth", &R::grid_width), json::field("gridHeight", &R::grid_height),
        json::field("radiusCells", &R::radius_cells), json::field("sampleCount", &R::sample_count),
        json::field("maxDensity", &R::max_density));
};

}  // namespace tillerwise::core
