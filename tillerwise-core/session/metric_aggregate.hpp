#pragma once
// Metric aggregates: the statistic an aggregate query computes.

#include "json/contract.hpp"

#include <cstdint>
#include <string_view>

namespace tillerwise::core {

namespace session {

enum class MetricAggregateMode : uint8_t { avg, median, mode, stdev };

}  // namespace session

template <>
struct json::EnumContract<session::MetricAggregateMode> {
    static constexpr std::string_view name = "MetricAggregateMode";
    static constexpr std::string_view names[] = {"avg", "median", "mode", "stdev"};
};

}  // namespace tillerwise::core
