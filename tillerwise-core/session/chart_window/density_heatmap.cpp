#include "session/chart_window/density_heatmap.hpp"

#include "base/portable_math.hpp"

#include <algorithm>

namespace tillerwise::core::session {

DensityKernel::DensityKernel(int width, int height, int radius, double spread)
    : width_(width), height_(height), radius_(std::clamp(radius, 0, kMaxRadius)), spread_(spread) {
    for (int m = -radius_; m <= radius_ + 1; ++m) {
        offset_factor_[static_cast<std::size_t>(m + radius_)] = portable::exp(-static_cast<double>(m) * m / spread_);
    }
}

// exp(-(m - u)^2 / s) = exp(-u^2 / s) * exp(2u / s)^m * exp(-m^2 / s), u the fraction of the
// coordinate and m the cell offset from its floor.
DensityKernel::AxisReach DensityKernel::axis(double coordinate, int cells) const {
    AxisReach a;
    const double floor = std::floor(coordinate);
    const int base = static_cast<int>(floor);
    a.first = std::max(base - radius_, 0);
    a.last = std::min(static_cast<int>(std::ceil(coordinate)) + radius_, cells - 1);
    const double u = coordinate - floor;
    const double scale = portable::exp(-(u * u) / spread_);
    const double step = portable::exp(2 * u / spread_);
    std::array<double, 2 * kMaxRadius + 2> power{};
    power[static_cast<std::size_t>(radius_)] = 1;
    for (int m = 1; m <= radius_ + 1; ++m) {
        power[static_cast<std::size_t>(radius_ + m)] = power[static_cast<std::size_t>(radius_ + m - 1)] * step;
    }
    const double back = 1 / step;
    for (int m = 1; m <= radius_; ++m) {
        power[static_cast<std::size_t>(radius_ - m)] = power[static_cast<std::size_t>(radius_ - m + 1)] * back;
    }
    for (int i = a.first; i <= a.last; ++i) {
        const auto at = static_cast<std::size_t>(i - a.first);
        const auto m = static_cast<std::size_t>(i - base + radius_);
        const double d = i - coordinate;
        a.squared[at] = d * d;
        a.factor[at] = scale * power[m] * offset_factor_[m];
    }
    return a;
}

bool DensityKernel::splat(std::span<float> grid, double x, double y, double weight) const {
    const int r = radius_;
    if (!(x >= -r - 1 && x <= width_ + r && y >= -r - 1 && y <= height_ + r) || !std::isfinite(weight) ||
        grid.size() < static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {
        return false;
    }
    const double reach = static_cast<double>(r) * r;
    const AxisReach columns = axis(x, width_);
    const AxisReach rows = axis(y, height_);
    bool any = false;
    for (int iy = rows.first; iy <= rows.last; ++iy) {
        const auto at = static_cast<std::size_t>(iy - rows.first);
        const double dy2 = rows.squared[at];
        if (dy2 > reach) continue;
        const double row_weight = weight * rows.factor[at];
        float* row = grid.data() + static_cast<std::size_t>(iy) * static_cast<std::size_t>(width_);
        for (int ix = columns.first; ix <= columns.last; ++ix) {
            const auto c = static_cast<std::size_t>(ix - columns.first);
            if (columns.squared[c] + dy2 > reach) continue;
            const auto share = static_cast<float>(row_weight * columns.factor[c]);
            if (!std::isfinite(share) || share == 0) continue;
            row[ix] += share;
            any = true;
        }
    }
    return any;
}

double density_sample_weight_seconds(std::optional<double> previous_ts_ms, double ts_ms,
                                     std::optional<double> next_ts_ms) {
    double dt = 0.1;
    const double ahead = next_ts_ms ? (*next_ts_ms - ts_ms) / 1000.0 : 0;
    const double behind = previous_ts_ms ? (ts_ms - *previous_ts_ms) / 1000.0 : 0;
    if (next_ts_ms && ahead > 0 && std::isfinite(ahead)) {
        dt = ahead;
    } else if (previous_ts_ms && behind > 0 && std::isfinite(behind)) {
        dt = behind;
    }
    return std::clamp(dt, 0.1, 2.0);
}

double density_grid_maximum(std::span<const float> grid) {
    float best = 0;
    for (float v : grid) best = std::max(best, v);
    return best;
}

uint64_t packed_sample_step(uint64_t total, uint64_t max_points) {
    const uint64_t step = total / max_points + (total % max_points != 0 ? 1 : 0);
    return step < 2 ? 1 : step;
}

}  // namespace tillerwise::core::session
