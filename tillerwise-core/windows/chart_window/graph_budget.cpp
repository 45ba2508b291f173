/*
 * Splits a point budget over chunks of data. Lengths that already fit come back unchanged;
 * otherwise non-empty chunks first get a small floor, and the rest is shared by how many points
 * each chunk still lacks. Points lost to rounding are then handed out one at a time. Sums and
 * products use 128 bits because 64-bit lengths can overflow when added or multiplied.
 */
#include "windows/chart_window/graph_budget.hpp"

#include <algorithm>

namespace tillerwise::core::windows {
namespace {
using graph_budget_u128 = unsigned __int128;

struct GraphBudgetRemainder {
    graph_budget_u128 remainder = 0;
    std::size_t chunk = 0;
};
}  // namespace

std::vector<uint64_t> graph_point_allocations(const std::vector<uint64_t>& lengths, uint64_t budget) {
    graph_budget_u128 total = 0;
    for (uint64_t n : lengths) total += n;
    if (total <= budget) return lengths;
    std::vector<uint64_t> alloc(lengths.size(), 0);
    std::vector<std::size_t> non_empty;
    graph_budget_u128 floor2 = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        if (lengths[i] == 0) continue;
        non_empty.push_back(i);
        floor2 += std::min<uint64_t>(lengths[i], 2);
    }
    // Too little for the floor of up to two points: the earliest non-empty chunks get one each.
    // The sharing below still runs, so {5,5,5} with budget 4 goes from {1,1,1} to {1,1,2}.
    if (budget < floor2) {
        const std::size_t take = std::min<uint64_t>(budget, non_empty.size());
        for (std::size_t k = 0; k < take; ++k) alloc[non_empty[k]] = 1;
    } else {
        for (std::size_t i : non_empty) alloc[i] = std::min<uint64_t>(lengths[i], 2);
    }
    graph_budget_u128 base = 0;
    graph_budget_u128 spare = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        base += alloc[i];
        spare += lengths[i] - alloc[i];
    }
    if (base < budget && spare > 0) {
        const graph_budget_u128 rest = budget - base;
        graph_budget_u128 handed = 0;
        std::vector<GraphBudgetRemainder> entries;
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            if (alloc[i] >= lengths[i]) continue;
            // For {10,4} and budget 8 the floors are {2,2}, rest is 4 and spare 10: quotients 3
            // and 0, remainders 2 and 8, so the last point gives {5,3}.
            const graph_budget_u128 product = rest * (lengths[i] - alloc[i]);
            const graph_budget_u128 q = product / spare;
            alloc[i] += static_cast<uint64_t>(q);
            handed += q;
            entries.push_back({product % spare, i});
        }
        // Equal remainders favour the later chunk.
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            if (a.remainder != b.remainder) return a.remainder > b.remainder;
            return a.chunk > b.chunk;
        });
        graph_budget_u128 left = rest > handed ? rest - handed : 0;
        for (const auto& e : entries) {
            if (left == 0) break;
            if (alloc[e.chunk] < lengths[e.chunk]) {
                ++alloc[e.chunk];
                --left;
            }
        }
    }
    return alloc;
}

}  // namespace tillerwise::core::windows
