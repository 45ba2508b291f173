#pragma once
// Automatically derived values: which values a request covers and how they are derived.

#include "json/contract.hpp"

#include <cstdint>
#include <string_view>

namespace tillerwise::core {

namespace session {

enum class AutoDerivedScope : uint8_t { all, wind_dependent };
enum class AutoDerivedMode : uint8_t { travel, changes, rate };

}  // namespace session

template <>
struct json::EnumContract<session::AutoDerivedScope> {
    static constexpr std::string_view name = "AutoDerivedScope";
    static constexpr std::string_view names[] = {"all", "wind_dependent"};
};
template <>
struct json::EnumContract<session::AutoDerivedMode> {
    static constexpr std::string_view name = "AutoDerivedMode";
    static constexpr std::string_view names[] = {"travel", "changes", "rate"};
};

}  // namespace tillerwise::core
