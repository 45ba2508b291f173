#include "windows/density_heatmap.hpp"

#include <algorithm>
#include <cstring>

// The vector helpers below are file-local and inlined: no call passes a vector across an ABI
// (GCC reports it at the end of the unit, so the note stays off from here on).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tillerwise::core::windows {

namespace {

// The splat loops are also compiled for wider vector units, chosen when the processor has them
// (the same operations on more lanes at once, no fused multiply-add: the same bits). GCC
// vectorises the selects only when it may assume no floating-point trap (which changes no value).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define TW_DENSITY_WIDE __attribute__((target_clones("avx2", "default"), optimize("no-trapping-math")))
#define TW_DENSITY_INLINE __attribute__((always_inline, optimize("no-trapping-math")))
#elif defined(__GNUC__) && !defined(__clang__)
#define TW_DENSITY_WIDE __attribute__((optimize("no-trapping-math")))
#define TW_DENSITY_INLINE __attribute__((always_inline, optimize("no-trapping-math")))
#else
#define TW_DENSITY_WIDE
#define TW_DENSITY_INLINE
#endif

// Lanes of the splat loops. Vector operations act lane by lane with the operations of the
// scalar code (each build lowers them to what its processor has), so every build adds the same
// bits.
using SplatDoubles = double __attribute__((vector_size(32)));
using SplatLongs = int64_t __attribute__((vector_size(32)));
using SplatInts4 = int32_t __attribute__((vector_size(16)));
using SplatFloats4 = float __attribute__((vector_size(16)));
using SplatFloats = float __attribute__((vector_size(32)));
using SplatInts = int32_t __attribute__((vector_size(32)));

// exp(t) for -2 <= t <= 1: the Taylor polynomial of exp(t / 16) to the ninth power in Estrin's
// form, squared four times (relative error a few 1e-15); for one value or four lanes.
template <typename T>
TW_DENSITY_INLINE inline T density_kernel_exp(const T& t) {
    const T x = t * 0.0625;
    const T x2 = x * x;
    const T x4 = x2 * x2;
    const T a = 1.0 + x;
    const T b = 0.5 + x * 0.16666666666666666;
    const T c = 0.041666666666666664 + x * 0.008333333333333333;
    const T d = 0.001388888888888889 + x * 0.0001984126984126984;
    const T e = 2.48015873015873e-05 + x * 2.7557319223985893e-06;
    T p = (a + x2 * b) + x4 * ((c + x2 * d) + x4 * e);
    p *= p;
    p *= p;
    p *= p;
    return p * p;
}

// `value` where `mask` is all ones, else +0.
TW_DENSITY_INLINE inline SplatDoubles splat_select(const SplatLongs& mask, const SplatDoubles& value) {
    return reinterpret_cast<SplatDoubles>(mask & reinterpret_cast<SplatLongs>(value));
}

// Two masks of four 64-bit lanes as one of eight 32-bit lanes.
TW_DENSITY_INLINE inline SplatInts splat_narrow(const SplatLongs& a, const SplatLongs& b) {
    const auto lo = __builtin_convertvector(a, SplatInts4);
    const auto hi = __builtin_convertvector(b, SplatInts4);
    return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
}

// Samples whose cell coordinates and kernel steps are worked out together, lane by lane.
constexpr std::size_t kSplatBlock = 64;

// The lanes of a kernel row: 2R + 1 cells, padded to whole vectors of 8.
constexpr int splat_lanes(int r) { return (2 * r + 1 + 7) / 8 * 8; }

struct SplatGrid {
    int width = 0;
    int height = 0;
    int stride = 0;
    int margin = 0;
    double reach = 0;
    double inverse_spread = 0;
    const double* offset_factor = nullptr;  // exp(-m^2 / spread), m = -R ... R
    float* cells = nullptr;
};

// exp(-(m - u)^2 / s) = exp(-u^2 / s) * exp(2u / s)^m * exp(-m^2 / s), u the fraction of a
// coordinate and m the cell offset from its floor. Only m = -R + 1 ... R can lie within R
// cells (and m = -R when u is 0), so the rows run over 2R, rarely 2R + 1, offsets. Each row
// adds L lanes: those beyond 2R + 1 have a factor 0, and a share of 0 adds nothing (+0 is
// added, as to every cell out of reach).
template <int R>
TW_DENSITY_WIDE uint64_t splat_run(const SplatGrid& g, const double* xs, const double* ys, const double* ws,
                                   std::size_t n) {
    constexpr int kCells = 2 * R + 1;  // m = -R ... R at index m + R
    constexpr int L = splat_lanes(R);
    constexpr int kChunks = L / 8;
    const double inverse_spread = g.inverse_spread;
    const double reach = g.reach;
    const SplatDoubles low = {-R, -R, -R, -R};
    const double hx = g.width - 1 + R;
    const double hy = g.height - 1 + R;
    const SplatDoubles high_x = {hx, hx, hx, hx};
    const SplatDoubles high_y = {hy, hy, hy, hy};
    const SplatDoubles limit = {1e30, 1e30, 1e30, 1e30};
    const SplatDoubles one = {1, 1, 1, 1};
    const SplatLongs magnitude = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
    alignas(32) double bx_block[kSplatBlock], by_block[kSplatBlock], ok_block[kSplatBlock];
    alignas(32) double v_block[kSplatBlock], scaled[kSplatBlock];
    alignas(32) double step_x[kSplatBlock], step_y[kSplatBlock], back_x[kSplatBlock], back_y[kSplatBlock];
    alignas(32) double factor_x[L], factor_y[L];
    for (int i = kCells; i < L; ++i) {
        factor_x[i] = 0;
        factor_y[i] = 0;
    }
    SplatDoubles lane_index[2 * kChunks];
    for (int i = 0; i < L; ++i) lane_index[i / 4][i % 4] = i;
    const SplatDoubles zero = {0, 0, 0, 0};
    const SplatDoubles width = {static_cast<double>(g.width), static_cast<double>(g.width),
                                static_cast<double>(g.width), static_cast<double>(g.width)};
    const SplatDoubles reach_v = {reach, reach, reach, reach};
    const SplatFloats zero_f = {};
    uint64_t hit_count = 0;
    for (std::size_t start = 0; start < n; start += kSplatBlock) {
        const std::size_t count = std::min(kSplatBlock, n - start);
        const std::size_t lanes = (count + 3) / 4 * 4;
        for (std::size_t k = 0; k < lanes; k += 4) {
            SplatDoubles x0, y0, w0;
            for (int q = 0; q < 4; ++q) {
                const bool there = k + q < count;
                x0[q] = there ? xs[start + k + q] : -1e300;
                y0[q] = there ? ys[start + k + q] : 0;
                w0[q] = there ? ws[start + k + q] : 0;
            }
            // Beyond these bounds no cell of the grid lies within reach.
            const SplatLongs ok = (x0 >= low) & (x0 <= high_x) & (y0 >= low) & (y0 <= high_y) &
                                  (reinterpret_cast<SplatDoubles>(reinterpret_cast<SplatLongs>(w0) & magnitude) < limit);
            const SplatDoubles x = splat_select(ok, x0);
            const SplatDoubles y = splat_select(ok, y0);
            const SplatDoubles w = splat_select(ok, w0);
            // floor, for coordinates this small
            const auto tx = __builtin_convertvector(__builtin_convertvector(x, SplatInts4), SplatDoubles);
            const auto ty = __builtin_convertvector(__builtin_convertvector(y, SplatInts4), SplatDoubles);
            const SplatDoubles fx = tx - splat_select(tx > x, one);
            const SplatDoubles fy = ty - splat_select(ty > y, one);
            const SplatDoubles u = x - fx;
            const SplatDoubles v = y - fy;
            const SplatDoubles sx = density_kernel_exp(2 * u * inverse_spread);
            const SplatDoubles sy = density_kernel_exp(2 * v * inverse_spread);
            const SplatDoubles both = 1 / (sx * sy);
            const SplatDoubles sc = w * density_kernel_exp(-(u * u + v * v) * inverse_spread);
            const SplatDoubles bkx = both * sy;
            const SplatDoubles bky = both * sx;
            const SplatDoubles okd = splat_select(ok, one);
            for (int q = 0; q < 4; ++q) {
                bx_block[k + q] = fx[q];
                by_block[k + q] = fy[q];
                ok_block[k + q] = okd[q];
                v_block[k + q] = v[q];
                scaled[k + q] = sc[q];
                step_x[k + q] = sx[q];
                step_y[k + q] = sy[q];
                back_x[k + q] = bkx[q];
                back_y[k + q] = bky[q];
            }
        }
        for (std::size_t k = 0; k < count; ++k) {
            if (ok_block[k] == 0) continue;
            const int bx = static_cast<int>(bx_block[k]);
            const int by = static_cast<int>(by_block[k]);
            const double x = xs[start + k];
            const double y = ys[start + k];
            double px = 1;
            double py = 1;
            for (int m = 0; m <= R; ++m) {
                factor_x[R + m] = px * g.offset_factor[R + m];
                factor_y[R + m] = py * g.offset_factor[R + m];
                px *= step_x[k];
                py *= step_y[k];
            }
            px = back_x[k];
            py = back_y[k];
            for (int m = 1; m <= R; ++m) {
                factor_x[R - m] = px * g.offset_factor[R - m];
                factor_y[R - m] = py * g.offset_factor[R - m];
                px *= back_x[k];
                py *= back_y[k];
            }
            // Per lane: the column factor, (column - x)^2 and whether the column is in the grid.
            SplatDoubles fxv[2 * kChunks], squared_x[2 * kChunks];
            SplatInts inside_x[kChunks];
            const double first = bx - R;
            SplatLongs column_in[2];
            for (int h = 0; h < 2 * kChunks; ++h) {
                std::memcpy(&fxv[h], factor_x + 4 * h, sizeof(SplatDoubles));
                const SplatDoubles column = first + lane_index[h];
                const SplatDoubles dx = column - x;
                squared_x[h] = dx * dx;
                column_in[h % 2] = (column >= zero) & (column < width);
                if (h % 2 == 1) inside_x[h / 2] = splat_narrow(column_in[0], column_in[1]);
            }
            // The offset -R lies within reach only when the fraction is 0; its d^2 test leaves
            // it out otherwise, so every row runs the same fixed loop.
            SplatInts hits = {};
            float* origin = g.cells + static_cast<std::ptrdiff_t>(by - R + g.margin) * g.stride + (bx - R + g.margin);
            for (int j = v_block[k] == 0 ? 0 : 1; j < kCells; ++j) {
                const int iy = by - R + j;
                const double dy = iy - y;
                const double dy2 = dy * dy;
                const SplatDoubles dy2v = {dy2, dy2, dy2, dy2};
                const double row_weight = scaled[k] * factor_y[j];
                const int32_t inside_y = ((iy >= 0) & (iy < g.height)) ? -1 : 0;
                float* row = origin + static_cast<std::ptrdiff_t>(j) * g.stride;
                for (int c = 0; c < kChunks; ++c) {
                    // A share beyond reach is +0 (as is one that rounds to 0): adding it leaves
                    // the cell as it is.
                    const SplatDoubles p0 = splat_select(squared_x[2 * c] + dy2v <= reach_v, fxv[2 * c] * row_weight);
                    const SplatDoubles p1 =
                        splat_select(squared_x[2 * c + 1] + dy2v <= reach_v, fxv[2 * c + 1] * row_weight);
                    const auto lo = __builtin_convertvector(p0, SplatFloats4);
                    const auto hi = __builtin_convertvector(p1, SplatFloats4);
                    const SplatFloats share = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
                    SplatFloats cells;
                    std::memcpy(&cells, row + 8 * c, sizeof cells);
                    cells += share;
                    std::memcpy(row + 8 * c, &cells, sizeof cells);
                    hits |= (share != zero_f) & inside_x[c] & inside_y;
                }
            }
            int32_t any = 0;
            for (int q = 0; q < 8; ++q) any |= hits[q];
            hit_count += any != 0 ? 1 : 0;
        }
    }
    return hit_count;
}

}  // namespace

DensityGrid::DensityGrid(int width, int height, int radius, double spread)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      radius_(std::clamp(radius, 1, 8)),
      margin_(std::max(2 * radius_ + 2, splat_lanes(radius_))),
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

uint64_t DensityGrid::splat_many(const double* x, const double* y, const double* weight, std::size_t n) {
    const SplatGrid g{width_, height_, stride_, margin_, reach_, inverse_spread_, offset_factor_, cells_.data()};
    switch (radius_) {
        case 1: return splat_run<1>(g, x, y, weight, n);
        case 2: return splat_run<2>(g, x, y, weight, n);
        case 3: return splat_run<3>(g, x, y, weight, n);
        case 4: return splat_run<4>(g, x, y, weight, n);
        case 5: return splat_run<5>(g, x, y, weight, n);
        case 6: return splat_run<6>(g, x, y, weight, n);
        case 7: return splat_run<7>(g, x, y, weight, n);
        default: return splat_run<8>(g, x, y, weight, n);
    }
}

bool DensityGrid::splat(double x, double y, double weight) { return splat_many(&x, &y, &weight, 1) != 0; }

double density_grid_maximum(std::span<const float> grid) {
    float best = 0;
    for (float v : grid) best = std::max(best, v);
    return best;
}

uint64_t packed_sample_step(uint64_t total, uint64_t max_points) {
    const uint64_t step = total / max_points + (total % max_points != 0 ? 1 : 0);
    return step < 2 ? 1 : step;
}

}  // namespace tillerwise::core::windows
