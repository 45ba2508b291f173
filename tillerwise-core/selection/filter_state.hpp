#pragma once
// The advanced filter object of a selection request, read once into a fixed record with every
// choice checked against its accepted values and every number defaulted and clamped.

#include "json/value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::selection {

struct SelectionValueFilter {
    std::optional<double> min;
    std::optional<double> max;
    std::string key;   // a normalised metric key, never empty
    std::string mode;  // "between", "above" or "below"
    friend bool operator==(const SelectionValueFilter&, const SelectionValueFilter&) = default;
};

// The common polar filter's method and grouping when nothing chose them: the default of the
// filters setting, which the host's settings and the page take from here.
inline constexpr std::string_view kCommonPolarDefaultMode = "top_percentage";
inline constexpr std::string_view kCommonPolarDefaultGrouping = "boat";

struct SelectionCommonPolar {
    std::string mode{kCommonPolarDefaultMode};          // "density_threshold", "cluster_radius", "top_percentage"
    std::string grouping{kCommonPolarDefaultGrouping};  // "boat", "global"
    double slider_pct = 25;              // [0, 100]
    bool enabled = false;
    friend bool operator==(const SelectionCommonPolar&, const SelectionCommonPolar&) = default;
};

struct SelectionFilterState {
    std::string legs{"both"};            // "both", "downwind", "upwind", "offset"
    std::string tacks{"both"};           // "starboard", "port", "both"
    std::string maneuvers{"nofilter"};   // "only", "nofilter", "remove"
    std::string roundings{"nofilter"};   // "only", "nofilter", "remove"
    std::string rounding_mode{"individual"};  // "time", "overall", "individual"
    std::string rounding_side{"both"};   // "both", "windward", "leeward"
    std::string sail_gp_mode{"none"};    // "h1", "h2", "foiling", "none"
    std::vector<std::string> log_moments;        // each "moment:..."
    std::vector<std::string> sail_gp_transitions;  // "h1f", "h2f", "h2h1"
    std::vector<SelectionValueFilter> value_filters;
    SelectionCommonPolar common_polar;
    double round_before_m = 100;
    double round_after_m = 100;
    double round_time_sec = 20;
    bool sail_gp_in_race_only = false;
    friend bool operator==(const SelectionFilterState&, const SelectionFilterState&) = default;
};

// Never fails: a value that is not an object reads as an empty one, every bad member takes
// its default and every bad value filter is dropped.
SelectionFilterState parse_selection_filter_state(const json::Value& advanced);

}  // namespace tillerwise::core::selection
