#pragma once
// Searches over rows whose predicate holds for a leading run and then never again (row times
// in order): the first row where it fails, found outwards from a hint instead of by halving
// the whole range, so that nearby searches touch only nearby rows.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

namespace tillerwise::core::session {

// The first row of [0, n) for which `before(row)` is false (n when none); `hint`, a row near
// the answer, becomes the answer.
template <typename Before>
std::size_t first_row_where_not(std::size_t n, std::size_t& hint, Before before) {
    const std::size_t h = std::min(hint, n);
    std::size_t lo = 0, hi = 0;
    if (h < n && before(h)) {
        lo = h + 1;
        std::size_t step = 1;
        while (lo + step - 1 < n && before(lo + step - 1)) {
            lo += step;
            step *= 2;
        }
        hi = std::min(lo + step - 1, n);
    } else {
        hi = h;
        std::size_t step = 1;
        while (hi >= step && !before(hi - step)) {
            hi -= step;
            step *= 2;
        }
        lo = hi >= step ? hi - step + 1 : 0;
    }
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (before(mid)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    hint = lo;
    return lo;
}

// Whether every time is finite and none is below the one before it.
inline bool finite_and_non_decreasing(std::span<const double> times) {
    constexpr std::size_t kBlock = 64;
    std::size_t r = 0;
    for (; r + kBlock <= times.size(); r += kBlock) {
        // A block's rows are tested together (no early exit inside it).
        bool ok = true;
        for (std::size_t k = 0; k < kBlock; ++k) {
            const double t = times[r + k];
            ok &= std::isfinite(t) & (r + k == 0 || !(t < times[r + k - 1]));
        }
        if (!ok) return false;
    }
    for (; r < times.size(); ++r) {
        if (!std::isfinite(times[r]) || (r > 0 && times[r] < times[r - 1])) return false;
    }
    return true;
}

}  // namespace tillerwise::core::session
