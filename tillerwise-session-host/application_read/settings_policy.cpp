/*
 * Tells the settings panels which feature families they may edit and what value a restore puts
 * back. Both reads take their facts from the feature family table through `find_feature_family`,
 * so ids, contract names and versions are not repeated here. The picker state has no row in the
 * panel list and is handled apart, with its own contract constants and its own default.
 */
#include "application_read/settings_policy.hpp"

#include "feature_settings/feature_values.hpp"
#include "feature_settings/picker_state.hpp"

#include <algorithm>
#include <string>

namespace tillerwise::host::application_read {

namespace json = core::json;

namespace {

// The feature families that the settings panels edit. Workspaces and documents that other
// flows commit while a panel is open (tuning, guided races, video, time player, filters, lines,
// race cuts, boat identities, CSV profiles, help progress) stay outside an edit.
constexpr std::string_view kSettingsPanelFamilies[] = {
    "display", "race_setup", "maneuver_detection", "compass", "table", "values",
    "boat", "xy", "polar", "start", "graph", "track", "boxplot", "distribution", "segments",
    "race", "maneuvers",
};

json::Value text(std::string_view value) { return json::Value::string(std::string(value)); }

}  // namespace

core::Result<json::Value> settings_edit_policy(const json::Value&) {
    json::Value families = json::Value::array();
    // The answer keeps the order of the list; an id without a row in the family table is left out
    // instead of failing the read.
    for (std::string_view id : kSettingsPanelFamilies) {
        const feature_settings::FeatureFamilyRow* row = feature_settings::find_feature_family(id);
        if (row == nullptr) continue;
        families.as_array().push_back(json::Value::ordered_object({
            {"id", text(row->feature_id)},
            {"contractName", text(row->settings_contract_name)},
            {"contractVersion", json::Value::unsigned_integer(row->settings_contract_version)},
        }));
    }
    json::Value out = json::Value::object();
    out.set("families", std::move(families));
    out.set("pickerContractName", text(feature_settings::kPickerStateContractName));
    out.set("pickerContractVersion", json::Value::unsigned_integer(feature_settings::kPickerStateContractVersion));
    return out;
}

core::Result<json::Value> settings_policy(const json::Value& request) {
    const json::Value* feature = request.find("featureId");
    const json::Value* action = request.find("action");
    if (feature == nullptr || !feature->is_string() || feature->as_string().empty()) {
        return core::err(std::string("settings-policy needs a `featureId`"));
    }
    if (action == nullptr || !action->is_string() || action->as_string() != "restore") {
        return core::err(std::string("settings-policy `action` must be \"restore\""));
    }
    const std::string& id = feature->as_string();
    json::Value out = json::Value::object();
    out.set("featureId", text(id));
    // The picker returns before the family lookup, its default being what normalizing a null state
    // gives.
    if (id == feature_settings::kPickerFeatureId) {
        out.set("value", feature_settings::normalize_picker_state(nullptr));
        return out;
    }
    const feature_settings::FeatureFamilyRow* row = feature_settings::find_feature_family(id);
    // An id without a row is an error here, unlike in `settings_edit_policy`, because the caller
    // asked for exactly this one.
    if (row == nullptr) return core::err("unknown settings feature " + id);
    out.set("value", feature_settings::default_feature_value(*row));
    return out;
}

}  // namespace tillerwise::host::application_read
