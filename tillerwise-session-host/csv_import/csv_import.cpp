#include "csv_import/csv_import.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

namespace tillerwise::host::csv_import {

namespace json = core::json;

namespace {

constexpr std::string_view kPerFileMembers[] = {"sourceFingerprint", "sourceModifiedAtMs", "preview", "reasons"};
constexpr std::string_view kPerFileTimestampMembers[] = {"sourceModifiedAtMs", "anchorMs", "fileDate",
                                                         "startTimestampMs"};

void remove_members(json::Value& object, std::span<const std::string_view> keys) {
    std::erase_if(object.members(), [&](const json::Member& m) {
        return std::find(keys.begin(), keys.end(), m.first) != keys.end();
    });
}

}  // namespace

json::Value normalize_profiles(const json::Value& value) {
    std::vector<json::Value> kept;  // newest first
    std::set<std::string> layouts;
    const json::Value* profiles = value.is_object() ? value.find("profiles") : nullptr;
    if (profiles != nullptr) {
        const json::Array& items = profiles->as_array();
        for (auto it = items.rbegin(); it != items.rend() && kept.size() < kMaxProfiles; ++it) {
            if (!it->is_object()) continue;
            const json::Value* layout = it->find("layoutFingerprint");
            const json::Value* version = it->find("contractVersion");
            if (layout == nullptr || !layout->is_string() || layout->as_string().empty()) continue;
            if (version == nullptr || version->kind() != json::Value::Kind::unsigned_integer ||
                version->as_unsigned() != 1) {
                continue;
            }
            if (!layouts.insert(layout->as_string()).second) continue;
            json::Value profile = *it;
            remove_members(profile, kPerFileMembers);
            if (json::Value* timestamp = profile.find("timestamp"); timestamp != nullptr && timestamp->is_object()) {
                remove_members(*timestamp, kPerFileTimestampMembers);
            }
            kept.push_back(std::move(profile));
        }
    }
    std::reverse(kept.begin(), kept.end());
    json::Value out = json::Value::object();
    out.set("contractName", json::Value::string("TillerwiseCsvImportProfiles"));
    out.set("contractVersion", json::Value::unsigned_integer(1));
    out.set("profiles", json::Value::array(std::move(kept)));
    return out;
}

core::Result<json::Value, std::string> inspect(std::span<const uint8_t>, const json::Value&) {
    return core::err(std::string("the universal CSV inspection is not built yet"));
}

}  // namespace tillerwise::host::csv_import
