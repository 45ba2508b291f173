#pragma once
// The point budget of the graph payload: chunks share `budget` points in proportion to their
// lengths (largest remainder), each keeping evenly spaced points with its first and last.

#include "windows/chart_window/graph_smoothing.hpp"

#include <cstdint>
#include <vector>

namespace tillerwise::core::windows {

// The number of points each chunk keeps (the chunk lengths when they fit the budget).
std::vector<uint64_t> graph_point_allocations(const std::vector<uint64_t>& lengths, uint64_t budget);

// Calls `keep` for each of the `k` evenly spaced points of `points` that a chunk of that length
// keeps for an allocation of k (all of them when k is at least the length).
template <class Keep>
void for_each_graph_kept_point(const GraphPointSeries& points, uint64_t k, Keep&& keep) {
    const uint64_t len = points.size();
    if (k >= len) {
        for (const GraphPoint& pt : points) keep(pt);
    } else if (k == 1) {
        keep(points[len / 2]);
    } else {
        for (uint64_t j = 0; j < k; ++j) {
            keep(points[static_cast<uint64_t>(static_cast<unsigned __int128>(len - 1) * j / (k - 1))]);
        }
    }
}

}  // namespace tillerwise::core::windows
