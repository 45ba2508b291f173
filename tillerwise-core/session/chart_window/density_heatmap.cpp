#include "session/chart_window/density_heatmap.hpp"

#include <algorithm>

namespace tillerwise::core::session {

namespace {

// exp(t) for -2 <= t <= 1: the Taylor polynomial of exp(t / 16) to the ninth power in Estrin's
// form, squared four times (relative error a few 1e-15).
inline double density_kernel_exp(double t) {
    const double x = t * 0.0625;
    const double x2 = x * x;
    const double x4 = x2 * x2;
    const double a = 1.0 + x;
    const double b = 0.5 + x * 0.16666666666666666;
    const double c = 0.041666666666666664 + x * 0.008333333333333333;
    const double d = 0.001388888888888889 + x * 0.0001984126984126984;
    const double e = 2.48015873015873e-05 + x * 2.7557319223985893e-06;
    double p = (a + x2 * b) + x4 * ((c + x2 * d) + x4 * e);
    p *= p;
    p *= p;
    p *= p;
    return p * p;
}

}  // namespace

DensityGrid::DensityGrid(int width, int height, int radius, double spread)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      radius_(std::clamp(radius, 1, 8)),
      margin_(2 * radius_ + 2),
      stride_(width_ + 2 * margin_),
      reach_(static_cast<double>(radius_) * radius_),
      inverse_spread_(1 / spread),
      cells_(static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height_ + 2 * margin_), 0.0f) {
    // exp(-m^2 / s) as powers of exp(-1 / s) would compound errors; each from its own steps.
    for (int m = -radius_; m <= radius_; ++m) {
        double f = 1;
        for (double left = static_cast<double>(m) * m * inverse_spread_; left > 0; left -= 2) {
            f *= density_kernel_exp(-std::min(left, 2.0));
        }
        offset_factor_[m + radius_] = f;
    }
}

void DensityGrid::clear() { std::fill(cells_.begin(), cells_.end(), 0.0f); }

void DensityGrid::copy_cells(std::span<float> out) const {
    for (int y = 0; y < height_; ++y) {
        const float* row = cells_.data() + static_cast<std::size_t>(y + margin_) * stride_ + margin_;
        std::copy(row, row + width_, out.begin() + static_cast<std::ptrdiff_t>(y) * width_);
    }
}

void DensityGrid::add_cells_to(std::span<float> out) const {
    for (int y = 0; y < height_; ++y) {
        const float* row = cells_.data() + static_cast<std::size_t>(y + margin_) * stride_ + margin_;
        float* to = out.data() + static_cast<std::size_t>(y) * width_;
        for (int x = 0; x < width_; ++x) to[x] += row[x];
    }
}

// exp(-(m - u)^2 / s) = exp(-u^2 / s) * exp(2u / s)^m * exp(-m^2 / s), u the fraction of a
// coordinate and m the cell offset from its floor. Only m = -R + 1 ... R can lie within R
// cells (and m = -R when u is 0), so the loops run over 2R, rarely 2R + 1, offsets per axis.
template <int R>
bool DensityGrid::splat_within(double x, double y, double weight) {
    constexpr int kCells = 2 * R + 1;  // m = -R ... R at index m + R
    const double fx = std::floor(x);
    const double fy = std::floor(y);
    const int bx = static_cast<int>(fx);
    const int by = static_cast<int>(fy);
    const double u = x - fx;
    const double v = y - fy;
    const double scaled = weight * density_kernel_exp(-(u * u + v * v) * inverse_spread_);
    const double step_x = density_kernel_exp(2 * u * inverse_spread_);
    const double step_y = density_kernel_exp(2 * v * inverse_spread_);
    double factor_x[kCells], factor_y[kCells], squared_x[kCells], squared_y[kCells];
    bool inside_x[kCells], inside_y[kCells];
    double px = 1, py = 1;
    for (int m = 0; m <= R; ++m) {
        factor_x[R + m] = px * offset_factor_[R + m];
        factor_y[R + m] = py * offset_factor_[R + m];
        px *= step_x;
        py *= step_y;
    }
    const double both = 1 / (step_x * step_y);
    const double back_x = both * step_y;
    const double back_y = both * step_x;
    px = back_x;
    py = back_y;
    for (int m = 1; m <= R; ++m) {
        factor_x[R - m] = px * offset_factor_[R - m];
        factor_y[R - m] = py * offset_factor_[R - m];
        px *= back_x;
        py *= back_y;
    }
    for (int j = 0; j < kCells; ++j) {
        const int ix = bx - R + j;
        const int iy = by - R + j;
        const double dx = ix - x;
        const double dy = iy - y;
        squared_x[j] = dx * dx;
        squared_y[j] = dy * dy;
        inside_x[j] = ix >= 0 && ix < width_;
        inside_y[j] = iy >= 0 && iy < height_;
    }
    // The offset -R lies within reach only when the fraction is 0; its d^2 test leaves it out
    // otherwise, so every row runs the same fixed loop.
    int hits = 0;
    float* origin = cells_.data() + static_cast<std::size_t>(by - R + margin_) * stride_ + (bx - R + margin_);
    for (int j = v == 0 ? 0 : 1; j < kCells; ++j) {
        const double row_weight = scaled * factor_y[j];
        const double dy2 = squared_y[j];
        float* row = origin + static_cast<std::ptrdiff_t>(j) * stride_;
        int row_hits = 0;
        for (int i = 0; i < kCells; ++i) {
            const auto share = static_cast<float>(row_weight * factor_x[i]);
            const bool adds = squared_x[i] + dy2 <= reach_ && share != 0;
            row[i] += adds ? share : 0.0f;
            row_hits += adds && inside_x[i] ? 1 : 0;
        }
        hits += inside_y[j] ? row_hits : 0;
    }
    const bool any = hits > 0;
    return any;
}

bool DensityGrid::splat(double x, double y, double weight) {
    const int r = radius_;
    // Beyond these bounds no cell of the grid lies within reach.
    if (!(x >= -r && x <= width_ - 1 + r && y >= -r && y <= height_ - 1 + r) || !(std::fabs(weight) < 1e30)) {
        return false;
    }
    switch (r) {
        case 1: return splat_within<1>(x, y, weight);
        case 2: return splat_within<2>(x, y, weight);
        case 3: return splat_within<3>(x, y, weight);
        case 4: return splat_within<4>(x, y, weight);
        case 5: return splat_within<5>(x, y, weight);
        case 6: return splat_within<6>(x, y, weight);
        case 7: return splat_within<7>(x, y, weight);
        default: return splat_within<8>(x, y, weight);
    }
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
