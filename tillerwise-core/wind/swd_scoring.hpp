#pragma once
// The course histogram of the wind direction estimate and the score of one symmetry axis,
// shared by the estimate and its benchmarks.

#include <cstddef>
#include <vector>

namespace tillerwise::core::wind {

inline constexpr int kSwdCourseCells = 360;
inline constexpr int kSwdAxes = 180;

// Speed-bin rows of 720 cells each: the 360 course cells twice, so that an axis a and an
// offset g up to 179 address cells a - g and a + g without a modulo.
struct SwdHistogram {
    int count = 0;
    std::vector<double> cells;  // count x 720

    const double* row(int k) const { return cells.data() + static_cast<std::size_t>(k) * 2 * kSwdCourseCells; }
    double* row(int k) { return cells.data() + static_cast<std::size_t>(k) * 2 * kSwdCourseCells; }
    double at(int k, int cell) const {
        return row(k)[((cell % kSwdCourseCells) + kSwdCourseCells) % kSwdCourseCells];
    }
    // Copies every row's first 360 cells into its second half.
    void mirror();
};

struct SwdAxisScore {
    double score = 0;
    double matched = 0;
    double unmatched = 0;
    double forbidden = 0;
};

// The score of integer axis 0..179 over all speed bins.
SwdAxisScore score_swd_axis(const SwdHistogram& histogram, int axis);

}  // namespace tillerwise::core::wind
