#include "feature_settings/media_workspace.hpp"

#include <cmath>
#include <set>
#include <string_view>

namespace tillerwise::host::media_workspace {

namespace json = core::json;

namespace {

constexpr std::size_t kMaxAssociations = 10000;

json::Value str(std::string_view text) { return json::Value::string(std::string(text)); }

const json::Value* member(const json::Value& value, std::string_view key) {
    return value.is_object() ? value.find(key) : nullptr;
}

bool finite(const json::Value* v) { return v != nullptr && v->is_number() && std::isfinite(v->to_double()); }

}  // namespace

json::Value defaults() {
    json::Value out = json::Value::object();
    out.set("contractName", str("TillerwiseVideoMediaAssociations"));
    out.set("contractVersion", json::Value::unsigned_integer(2));
    out.set("catalogRevision", json::Value::unsigned_integer(0));
    out.set("groups", json::Value::array());
    out.set("associations", json::Value::array());
    out.set("selectedMetricKeys", json::Value::array({str("sog"), str("vmg"), str("heel")}));
    out.set("metricDefaultsVersion", json::Value::unsigned_integer(1));
    out.set("boatChoices", json::Value::array());
    out.set("eventBoatChoices", json::Value::array());
    out.set("referenceLogId", json::Value());
    out.set("timelineEvents", json::Value::array());
    out.set("display", json::Value::object());
    return out;
}

json::Value normalize(const json::Value& value) { return value.is_object() ? value : defaults(); }

std::optional<std::string> validate(const json::Value& value) {
    std::set<std::string> group_ids;
    if (const json::Value* groups = member(value, "groups")) {
        for (const json::Value& group : groups->as_array()) {
            const json::Value* id = member(group, "id");
            if (id == nullptr || !id->is_string() || id->as_string().empty() || id->as_string() == "unassigned" ||
                !group_ids.insert(id->as_string()).second) {
                return "Source identities must be unique.";
            }
            if (!finite(member(group, "offsetMs"))) return "Enter a valid source clock correction.";
        }
    }
    const json::Value* associations = member(value, "associations");
    if (associations == nullptr) return std::nullopt;
    if (associations->as_array().size() > kMaxAssociations) return "The media catalog is limited to 10,000 files.";
    std::set<std::string> ids;
    for (const json::Value& association : associations->as_array()) {
        const json::Value* id = member(association, "id");
        if (id == nullptr || !id->is_string() || !ids.insert(id->as_string()).second) {
            return "Media identities must be unique.";
        }
        const json::Value* kind = member(association, "kind");
        const std::string_view k = kind != nullptr ? std::string_view(kind->as_string()) : std::string_view();
        if (k != "video" && k != "photo" && k != "audio") return "Unsupported media type.";
        const json::Value* reference = member(association, "timestampReference");
        if (reference != nullptr) {
            if (reference->as_string() != "start" && reference->as_string() != "end") return "Choose Start or End.";
            if (reference->as_string() == "end") {
                const json::Value* duration = member(association, "durationMs");
                if (!finite(duration) || duration->to_double() <= 0) {
                    return "A recording duration is required for End timestamps.";
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace tillerwise::host::media_workspace
