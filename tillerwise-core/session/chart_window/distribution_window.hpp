/*
 * Three independent choices of the distribution window, each an enum paired with the contract that
 * gives its JSON names. Each names array follows the order of its enumerators, so the two must be
 * changed together.
 */
#pragma once
// Distribution window: how its series, layout and bin resolution are chosen.

#include "json/contract.hpp"

#include <cstdint>
#include <string_view>

namespace tillerwise::core {

namespace session {

enum class DistributionSeriesMode : uint8_t { by_boat, fleet_combined };
enum class DistributionLayoutMode : uint8_t { standard, port_starboard };
enum class DistributionResolutionMode : uint8_t { automatic, manual };

}  // namespace session

template <>
struct json::EnumContract<session::DistributionSeriesMode> {
    static constexpr std::string_view name = "DistributionSeriesMode";
    static constexpr std::string_view names[] = {"byBoat", "fleetCombined"};
};
template <>
struct json::EnumContract<session::DistributionLayoutMode> {
    static constexpr std::string_view name = "DistributionLayoutMode";
    static constexpr std::string_view names[] = {"standard", "portStarboard"};
};
template <>
struct json::EnumContract<session::DistributionResolutionMode> {
    static constexpr std::string_view name = "DistributionResolutionMode";
    // The text is "auto" while the enumerator is `automatic`, because auto is a C++ keyword and
    // cannot name an enumerator.
    static constexpr std::string_view names[] = {"auto", "manual"};
};

}  // namespace tillerwise::core
