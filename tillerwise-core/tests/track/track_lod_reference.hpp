/*
 * Thins a track in two passes: a forward scan drops rows close to the last kept one in distance
 * and time, then a recursive split keeps only rows far enough from the chord between two kept
 * rows. Both passes use the same squared tolerance. The result is an ascending list of row indices
 * into the caller's columns.
 */
#pragma once
// A direct, recursive rendering of the level row selection, to compare the store against.

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace tillerwise::core::testing {

inline std::vector<uint32_t> reference_level_rows(const std::vector<double>& x, const std::vector<double>& y,
                                                  const std::vector<double>& ts, int level, double gap_ms) {
    const uint32_t n = static_cast<uint32_t>(x.size());
    std::vector<uint32_t> all;
    for (uint32_t r = 0; r < n; ++r) all.push_back(r);
    if (level == 0 || n <= 2) return all;
    const double eps = level == 1 ? 0.8 : level == 2 ? 2.0 : level == 3 ? 5.0 : 12.0;
    const double t = eps * eps;
    std::vector<uint32_t> kept;
    for (uint32_t r = 0; r < n; ++r) {
        if (!std::isfinite(x[r]) || !std::isfinite(y[r]) || !std::isfinite(ts[r])) continue;
        if (!kept.empty()) {
            const uint32_t k = kept.back();
            const double d = (x[r] - x[k]) * (x[r] - x[k]) + (y[r] - y[k]) * (y[r] - y[k]);
            // The comparison is with the last kept row, so slow drift adds up. At level 1 (t =
            // 0.64) with steps of 0.5, row 1 is dropped at 0.25 and row 2 kept at 1.0.
            if (d < t && std::fabs(ts[r] - ts[k]) < gap_ms) continue;
        }
        kept.push_back(r);
    }
    // The last row is kept even when it is not finite. In that case the split below returns at
    // once and only the two end rows survive.
    if (kept.empty() || kept.back() != n - 1) kept.push_back(n - 1);
    if (kept.size() <= 2) return kept;
    auto finite = [&](uint32_t r) { return std::isfinite(x[r]) && std::isfinite(y[r]); };
    std::vector<bool> mark(kept.size(), false);
    mark.front() = mark.back() = true;
    std::function<void(std::size_t, std::size_t)> split = [&](std::size_t a, std::size_t b) {
        const uint32_t ra = kept[a], rb = kept[b];
        if (!finite(ra) || !finite(rb)) return;
        double best = -1;
        std::size_t at = 0;
        for (std::size_t i = a + 1; i < b; ++i) {
            const uint32_t r = kept[i];
            if (!finite(r)) continue;
            const double dx = x[rb] - x[ra], dy = y[rb] - y[ra], l = dx * dx + dy * dy;
            double d;
            if (l <= 1e-12) {
                d = (x[r] - x[ra]) * (x[r] - x[ra]) + (y[r] - y[ra]) * (y[r] - y[ra]);
            } else {
                double u = ((x[r] - x[ra]) * dx + (y[r] - y[ra]) * dy) / l;
                u = u < 0 ? 0 : u > 1 ? 1 : u;
                const double px = x[ra] + u * dx - x[r], py = y[ra] + u * dy - y[r];
                d = px * px + py * py;
            }
            if (d > best) {
                best = d;
                at = i;
            }
        }
        // With no finite row in between, best stays -1 and the recursion ends here. On equal
        // distances the earliest row wins.
        if (best > t) {
            mark[at] = true;
            split(a, at);
            split(at, b);
        }
    };
    split(0, kept.size() - 1);
    std::vector<uint32_t> out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (mark[i]) out.push_back(kept[i]);
    }
    return out;
}

}  // namespace tillerwise::core::testing
