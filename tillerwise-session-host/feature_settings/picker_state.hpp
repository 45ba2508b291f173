#pragma once
// The value picker state: which values each window's pickers show, in one record.

#include "json/value.hpp"

#include <string_view>

namespace tillerwise::host::feature_settings {

inline constexpr std::string_view kPickerFeatureId = "picker";
inline constexpr std::string_view kPickerStateContractName = "TillerwisePickerState";
inline constexpr uint32_t kPickerStateContractVersion = 1;

// {pickers, revision, v 1}; nothing (null pointer) gives the default state.
core::json::Value normalize_picker_state(const core::json::Value* value);

// The embedded value picker presentation document, parsed once.
const core::json::Value& picker_presentation();

}  // namespace tillerwise::host::feature_settings
