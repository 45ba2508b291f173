/*
 * Converts the feature settings state between its record and its JSON value, either whole or cut
 * down to one feature, and resets the polar filters when a session empties. For one feature,
 * `read_state_part` builds a small state to change and `write_state_part` puts it back, so the
 * other stored entries are neither decoded nor rewritten. The polar reset edits a copy of the
 * stored value and hands it to `commit`, which checks it and sets the revision.
 */
#include "feature_settings/feature_settings_state.hpp"

#include "feature_settings/feature_settings.hpp"
#include "json/record.hpp"


namespace tillerwise::host::feature_settings {

namespace json = core::json;

namespace {

constexpr std::string_view kFiltersFeatureId = "filters";
constexpr std::string_view kFiltersContractName = "TillerwiseAnalysisFiltersFeatureSettings";
constexpr uint32_t kFiltersContractVersion = 2;

// The member `key` of an object, made an object when it is missing or of another kind.
json::Value& object_member(json::Value& object, std::string_view key) {
    json::Value* member = object.find(key);
    if (member == nullptr || !member->is_object()) {
        object.set(std::string(key), json::Value::object());
        // Looked up again because the earlier pointer was null or pointed at the value just
        // replaced.
        member = object.find(key);
    }
    return *member;
}

}  // namespace

core::Result<FeatureSettingsState, std::string> read_state(const json::Value& value) {
    auto state = json::decode_value<FeatureSettingsState>(value);
    if (!state) return core::err(state.error().text());
    return std::move(*state);
}

json::Value state_value(const FeatureSettingsState& state) { return json::encode_value(state); }

core::Result<FeatureSettingsState, std::string> read_state_part(const json::Value& value, std::string_view feature_id) {
    const json::Value* entries = value.is_object() ? value.find("entries") : nullptr;
    if (entries == nullptr || !entries->is_object()) return read_state(value);  // the reader's own message
    json::Value part = json::Value::object();
    // Members are copied only when present, so a missing required one still fails in the decoder
    // as it would for the whole state.
    for (const std::string_view key : {"contractName", "contractVersion", "diagnostics"}) {
        if (const json::Value* member = value.find(key)) part.set(std::string(key), *member);
    }
    json::Value one = json::Value::object();
    if (const json::Value* entry = entries->find(feature_id)) one.set(std::string(feature_id), *entry);
    part.set("entries", std::move(one));
    return read_state(part);
}

void write_state_part(json::Value& value, const FeatureSettingsState& part, std::string_view feature_id) {
    json::Value written = json::encode_value(part);
    json::Value& entries = object_member(value, "entries");
    // A part without this feature's entry leaves the stored entry as it is; nothing is deleted
    // here.
    if (json::Value* entry = written.find("entries")->find(feature_id)) {
        entries.set(std::string(feature_id), std::move(*entry));
    }
    value.set("diagnostics", std::move(*written.find("diagnostics")));
}

PolarFilterClearing clear_polar_filters_for_empty_session(FeatureSettingsState& state) {
    auto found = state.entries.find(std::string(kFiltersFeatureId));
    if (found == state.entries.end() || !found->second.applied) return {};
    // A copy, because `commit` may change the entry in the map and the result is compared with
    // this one below.
    const FeatureSettingsEntry before = found->second;
    json::Value cleared = before.value.is_object() ? before.value : json::Value::object();
    object_member(cleared, "polar").set("filters", json::Value::array());
    json::Value& common = object_member(cleared, "commonPolar");
    common.set("enabled", json::Value::boolean(true));
    // Written as the normaliser writes numbers, so that a cleared value compares equal.
    common.set("sliderPct", json::Value::floating(25));
    if (cleared == before.value) return {false, before.revision};
    const CommitOutcome outcome =
        commit(state, kFiltersFeatureId, kFiltersContractName, kFiltersContractVersion, std::move(cleared));
    // `commit` normalises the value, so an edit that differed above can still end up equal to the
    // stored entry and then counts as no change.
    if (state.entries.at(std::string(kFiltersFeatureId)) == before) return {false, before.revision};
    return {true, outcome.revision};
}

}  // namespace tillerwise::host::feature_settings

// The compiled codecs of the records of feature_settings_state.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(host::feature_settings::FeatureSettingsDiagnostic, to_value);
}  // namespace tillerwise::core::json
