/*
 * Spreads weighted points over a row-major float grid as truncated Gaussians and finds the grid's
 * largest cell. A kernel is made once and reused for each point, with its radius capped so that
 * the splat's stack arrays can hold every row and column factor. The splat clips the point's
 * square to the grid, builds one factor per column and per row, and adds their products inside the
 * circle.
 */
#include "session/chart_window/density_grid.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::session {

namespace {

// Bounds the arrays in add_density_splat: floor(x) - r to ceil(x) + r covers at most 2r + 2 cells,
// 34 for a radius of 16.
constexpr int32_t kDensityMaxRadius = 16;

// out[k] = exp(−(d0 + k)² / s) for k < n, by the ratio of neighbours: exp(−(2(d0 + k) + 1) / s),
// which itself steps by exp(−2 / s).
void density_gaussian_run(double* out, double d0, int64_t n, double s, double neighbour_ratio) {
    // With d0 = -2 and s = 8, e starts at exp(-0.5) and ratio at exp(0.375), so the next value is
    // exp(-0.125), which is d = -1.
    double e = std::exp(-(d0 * d0) / s);
    double ratio = std::exp(-(2 * d0 + 1) / s);
    for (int64_t k = 0; k < n; ++k) {
        out[k] = e;
        e *= ratio;
        ratio *= neighbour_ratio;
    }
}

}  // namespace

DensityKernel make_density_kernel(uint32_t width, uint32_t height, int32_t radius, double two_sigma_squared) {
    return DensityKernel{width, height, std::min(radius, kDensityMaxRadius), two_sigma_squared,
                         std::exp(-2.0 / two_sigma_squared)};
}

bool add_density_splat(std::span<float> grid, const DensityKernel& kernel, double x, double y, double weight) {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(weight)) return false;
    const double r = kernel.radius;
    const double limit = r * r;
    const auto first_row = static_cast<int64_t>(std::max(std::floor(y) - r, 0.0));
    const auto last_row = static_cast<int64_t>(std::min(std::ceil(y) + r, static_cast<double>(kernel.height) - 1));
    const auto first_col = static_cast<int64_t>(std::max(std::floor(x) - r, 0.0));
    const auto last_col = static_cast<int64_t>(std::min(std::ceil(x) + r, static_cast<double>(kernel.width) - 1));
    // A point too far outside leaves an empty range: x = -20 with radius 16 gives last_col = -4,
    // below first_col = 0.
    if (first_row > last_row || first_col > last_col) return false;
    // exp(−(dx² + dy²) / s) = exp(−dx² / s) × exp(−dy² / s): one factor per column and per row.
    double column_factor[2 * kDensityMaxRadius + 2];
    double row_factor[2 * kDensityMaxRadius + 2];
    const double s = kernel.two_sigma_squared;
    density_gaussian_run(column_factor, static_cast<double>(first_col) - x, last_col - first_col + 1, s,
                         kernel.neighbour_ratio);
    density_gaussian_run(row_factor, static_cast<double>(first_row) - y, last_row - first_row + 1, s,
                         kernel.neighbour_ratio);
    const int64_t columns = last_col - first_col + 1;
    double dx2[2 * kDensityMaxRadius + 2];
    for (int64_t j = 0; j < columns; ++j) {
        const double dx = static_cast<double>(first_col + j) - x;
        dx2[j] = dx * dx;
    }
    bool added = false;
    for (int64_t row = first_row; row <= last_row; ++row) {
        const double dy = static_cast<double>(row) - y;
        const double dy2 = dy * dy;
        // The cells of the row within reach form one run (d² grows away from the point).
        int64_t lo = 0, hi = columns - 1;
        while (lo <= hi && dy2 + dx2[lo] > limit) ++lo;
        while (hi >= lo && dy2 + dx2[hi] > limit) --hi;
        const double row_weight = weight * row_factor[row - first_row];
        float* line = grid.data() + row * kernel.width + first_col;
        for (int64_t j = lo; j <= hi; ++j) {
            const double amount = row_weight * column_factor[j];
            // The test is made on the double, before narrowing to float, so a product that
            // underflowed to 0 does not set `added`.
            if (!std::isfinite(amount) || amount == 0) continue;
            line[j] += static_cast<float>(amount);
            added = true;
        }
    }
    return added;
}

double max_density_cell(std::span<const float> grid) {
    // Starting from 0 means a grid of only negative cells reports 0.
    float best = 0;
    for (float v : grid) best = std::max(best, v);
    return best;
}

}  // namespace tillerwise::core::session
