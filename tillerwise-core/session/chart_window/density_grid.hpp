#pragma once
// Density grids of the chart windows' heatmaps: the heatmap record of a payload and the
// Gaussian splat of one weighted point into a row-major grid of 32-bit floats.

#include "json/contract.hpp"

#include <cstdint>
#include <span>

namespace tillerwise::core::session {

struct DensityHeatmap {
    uint64_t grid_width = 0;
    uint64_t grid_height = 0;
    uint64_t radius_cells = 0;
    uint64_t sample_count = 0;
    double max_density = 0;
    friend bool operator==(const DensityHeatmap&, const DensityHeatmap&) = default;
};

// The shape of a grid and its kernel: cells within `radius` of a point (d² <= radius²) gain
// weight × exp(−d² / `two_sigma_squared`).
struct DensityKernel {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t radius = 0;
    double two_sigma_squared = 1;
    double neighbour_ratio = 1;  // exp(−2 / two_sigma_squared)
};

// A kernel of at most 16 cells' radius.
DensityKernel make_density_kernel(uint32_t width, uint32_t height, int32_t radius, double two_sigma_squared);

// Adds the point at column coordinate `x` and row coordinate `y` to `grid` (width × height,
// row-major); a cell gains only a finite, non-zero amount. Whether any cell gained.
bool add_density_splat(std::span<float> grid, const DensityKernel& kernel, double x, double y, double weight);

// The largest cell (0 for an empty or all-zero grid).
double max_density_cell(std::span<const float> grid);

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
