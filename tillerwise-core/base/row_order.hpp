#pragma once
// Rows whose times are in order: whether they are, and the first row where a predicate that
// holds for a leading run of rows fails, found outwards from a hint instead of by halving the
// whole range, so that nearby searches touch only nearby rows.

#include "base/bit_cast.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tillerwise::core {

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

// Whether every time is finite and none is below the one before it. Each step to the next
// time times zero is +0 when the step is finite and not negative, else -0 or NaN: their bits
// are or-ed together (a step of -0 counts as a fault, which only sends callers to the search
// that does not need the order).
inline bool finite_and_non_decreasing(std::span<const double> times) {
    constexpr std::size_t kBlock = 64;
    const std::size_t n = times.size();
    if (n == 0) return true;
    const double* t = times.data();
    if (!std::isfinite(t[0])) return false;
    std::size_t r = 1;
    for (; r + kBlock <= n; r += kBlock) {
        uint64_t bits = 0;
        for (std::size_t k = 0; k < kBlock; ++k) bits |= bit_cast<uint64_t>((t[r + k] - t[r + k - 1]) * 0.0);
        if (bits != 0) return false;
    }
    for (; r < n; ++r) {
        if (!std::isfinite(t[r]) || t[r] < t[r - 1]) return false;
    }
    return true;
}

}  // namespace tillerwise::core
