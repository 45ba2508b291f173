#pragma once
// Track window: the part of a log its source range covers.

#include "json/contract.hpp"

#include <cstdint>
#include <string_view>

namespace tillerwise::core {

namespace windows {

enum class TrackWindowSourceRangeScope : uint8_t { filtered, full_log };

}  // namespace windows

template <>
struct json::EnumContract<windows::TrackWindowSourceRangeScope> {
    static constexpr std::string_view name = "TrackWindowSourceRangeScope";
    static constexpr std::string_view names[] = {"filtered", "full-log"};
};

}  // namespace tillerwise::core
