#include "guided_race_workspace/guided_race_workspace.hpp"

#include <set>
#include <string>

namespace tillerwise::host::guided_race_workspace {

namespace json = core::json;

namespace {

bool accept_draft_entry(const json::Value& draft, std::set<std::string>& seen) {
    const json::Value* id = draft.is_object() ? draft.find("id") : nullptr;
    return id != nullptr && id->is_string() && seen.insert(id->as_string()).second;
}

}  // namespace

json::Value default_workspace() {
    json::Value out = json::Value::object();
    out.set("contractName", json::Value::string("TillerwiseGuidedRaceWorkspace"));
    out.set("contractVersion", json::Value::unsigned_integer(1));
    out.set("search", json::Value());
    out.set("drafts", json::Value::array());
    return out;
}

json::Value normalize(const json::Value& value) {
    json::Value out = default_workspace();
    if (!value.is_object()) return out;
    const json::Value* version = value.find("contractVersion");
    if (version != nullptr && version->kind() == json::Value::Kind::unsigned_integer && version->as_unsigned() >= 2) {
        return out;
    }
    if (const json::Value* search = value.find("search")) out.set("search", *search);
    json::Array drafts;
    std::set<std::string> seen;
    if (const json::Value* list = value.find("drafts")) {
        for (const json::Value& draft : list->as_array()) {
            if (accept_draft_entry(draft, seen)) drafts.push_back(draft);
        }
    }
    out.set("drafts", json::Value::array(std::move(drafts)));
    return out;
}

}  // namespace tillerwise::host::guided_race_workspace
