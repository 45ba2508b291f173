#include "session/chart_window/density_grid.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::session {

bool add_density_splat(std::span<float> grid, const DensityKernel& kernel, double x, double y, double weight) {
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    const double r = kernel.radius;
    const double limit = r * r;
    const auto first_row = static_cast<int64_t>(std::max(std::floor(y) - r, 0.0));
    const auto last_row = static_cast<int64_t>(std::min(std::ceil(y) + r, static_cast<double>(kernel.height) - 1));
    const auto first_col = static_cast<int64_t>(std::max(std::floor(x) - r, 0.0));
    const auto last_col = static_cast<int64_t>(std::min(std::ceil(x) + r, static_cast<double>(kernel.width) - 1));
    bool added = false;
    for (int64_t row = first_row; row <= last_row; ++row) {
        const double dy = static_cast<double>(row) - y;
        float* line = grid.data() + row * kernel.width;
        for (int64_t col = first_col; col <= last_col; ++col) {
            const double dx = static_cast<double>(col) - x;
            const double d2 = dy * dy + dx * dx;
            if (d2 > limit) continue;
            const double amount = weight * std::exp(-d2 / kernel.two_sigma_squared);
            if (!std::isfinite(amount) || amount == 0) continue;
            line[col] += static_cast<float>(amount);
            added = true;
        }
    }
    return added;
}

double max_density_cell(std::span<const float> grid) {
    float best = 0;
    for (float v : grid) best = std::max(best, v);
    return best;
}

}  // namespace tillerwise::core::session
