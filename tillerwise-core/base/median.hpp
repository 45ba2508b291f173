#pragma once
// The median of a list of numbers, found by selection (the list is reordered).

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace tillerwise::core {

// The middle value; the mean of the two middle values for an even count; none for no value.
template <typename Allocator>
std::optional<double> median_in_place(std::vector<double, Allocator>& values) {
    if (values.empty()) return std::nullopt;
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
    const double upper = values[mid];
    if (values.size() % 2 == 1) return upper;
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / 2.0;
}

}  // namespace tillerwise::core
