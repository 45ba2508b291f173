#pragma once
// Analysis shortcut plan: what the one-key shortcuts "c" and "r" change in the analysis
// filters and the track colouring. Pure: the page applies the plan.

#include "base/result.hpp"
#include "json/contract.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::host::analysis_shortcuts {

using core::Result;
using core::Status;

inline constexpr std::string_view kAnalysisShortcutPlanContractName = "TillerwiseAnalysisShortcutPlan";
inline constexpr uint32_t kAnalysisShortcutPlanContractVersion = 1;

struct AnalysisShortcutPlan {
    std::string contract_name{kAnalysisShortcutPlanContractName};
    uint32_t contract_version = kAnalysisShortcutPlanContractVersion;
    bool handled = false;
    core::json::Value filter_patch = core::json::Value::object();  // keys ascending
    std::optional<bool> percentile_coloring_enabled;                // null: unchanged
    bool recompute_wind = false;
    bool dismiss_filters = false;
    friend bool operator==(const AnalysisShortcutPlan&, const AnalysisShortcutPlan&) = default;
};

// Error: "unsupported analysis shortcut" for any key but "c" and "r".
Result<AnalysisShortcutPlan> plan(std::string_view key, bool has_open_logs, bool filters_foreground,
                                  bool track_visible, bool percentile_coloring_enabled);

// Compact JSON text of a plan.
std::string analysis_shortcut_plan_json(const AnalysisShortcutPlan& plan);

}  // namespace tillerwise::host::analysis_shortcuts

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::analysis_shortcuts::AnalysisShortcutPlan> {
    using R = tillerwise::host::analysis_shortcuts::AnalysisShortcutPlan;
    static constexpr std::string_view name = "AnalysisShortcutPlan";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &R::contract_name), field("contractVersion", &R::contract_version),
        field("handled", &R::handled), field("filterPatch", &R::filter_patch),
        field("percentileColoringEnabled", &R::percentile_coloring_enabled),
        field("recomputeWind", &R::recompute_wind), field("dismissFilters", &R::dismiss_filters));
};
