#pragma once
// The feature family table, each feature's default settings value and the normalisation of a
// stored or committed value into its canonical form.

#include "json/value.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace tillerwise::host::feature_settings {

struct FeatureFamilyRow {
    std::string_view feature_id;
    std::string_view settings_contract_name;
    uint32_t settings_contract_version;
};

std::span<const FeatureFamilyRow> feature_family_table();
const FeatureFamilyRow* find_feature_family(std::string_view feature_id);

// Always an object carrying the row's contract fields.
core::json::Value default_feature_value(const FeatureFamilyRow& row);
// `stored_version` is the contract version the value was stored or committed with; the
// migrations of older versions apply below it.
core::json::Value normalize_feature_value(const FeatureFamilyRow& row, uint32_t stored_version,
                                          const core::json::Value& value);

}  // namespace tillerwise::host::feature_settings
