/*
 * Turns a stored or incoming picker record into canonical form: an object with the pickers, a
 * revision and a format number. normalize_picker_state answers from a per-thread memo and
 * otherwise runs normalize_picker_state_of, which passes each selection through
 * normalize_setting_value and then applies rules that span entries, such as markers, limits and
 * the box plot sort key. Defaults come from the built-in table and the table window document, and
 * selection limits from the embedded presentation document.
 */
#include "feature_settings/picker_state.hpp"

#include "feature_settings/setting_value.hpp"
#include "feature_settings/window_documents.hpp"
#include "json/identical.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace tillerwise::host::feature_settings {

namespace json = core::json;

namespace {

#include "feature_settings/picker_presentation.inc"

// Used when the presentation document gives a picker no limit. It equals the cap
// normalize_setting_value already puts on lists, so a larger limit in the document has no further
// effect.
constexpr uint64_t kDefaultLimit = 200;

struct BuiltInPicker {
    std::string_view id;
    // False means a single text. Such a row must name at least one default, because
    // built_in_default dereferences the first one without a check.
    bool list;
    std::initializer_list<std::string_view> defaults;
};

// tableValues takes its default from the table window document.
const BuiltInPicker kBuiltIns[] = {
    {"tableValues", true, {}},
    {"graphValues", true, {"sog"}},
    {"raceValues", true, {"sog", "vmg", "atw"}},
    {"maneuverValues", true, {"sog", "vmg", "heel", "pitch"}},
    {"boxplotValues", true, {"sog", "vmg", "atw", "heel"}},
    {"xyXValueKey", false, {"sog"}},
    {"xyYValueKey", false, {"vmg"}},
    {"polarAngleSource", false, {"atw"}},
    {"startValueMetricKey", false, {"sog"}},
    {"boxplotSortValueKey", false, {"vmg"}},
    {"distributionValueKey", false, {"heel"}},
    {"segmentsValueKey", false, {"sog"}},
    {"boatLabelValueKey", false, {"sog"}},
    {"trackColorValueKey", false, {"vmg"}},
    {"maneuverTrackBoat", false, {"__all"}},
    {"maneuverGraphBoat", false, {"__all"}},
    {"raceCutSailingClass", false, {"__source__"}},
};

// If the table document has no defaultValueKeys list, the default for tableValues is an empty
// list.
json::Value built_in_default(const BuiltInPicker& picker) {
    if (picker.id == "tableValues") {
        const json::Value* keys = window_document(WindowDocument::table).find("defaultValueKeys");
        return keys != nullptr && keys->is_array() ? *keys : json::Value::array();
    }
    if (!picker.list) return json::Value::string(std::string(*picker.defaults.begin()));
    json::Array items;
    for (std::string_view v : picker.defaults) items.push_back(json::Value::string(std::string(v)));
    return json::Value::array(std::move(items));
}

const BuiltInPicker* find_built_in(std::string_view id) {
    for (const BuiltInPicker& p : kBuiltIns) {
        if (p.id == id) return &p;
    }
    return nullptr;
}

// Scans the descriptors in order. One that matches the id but has no maximumSelectionCount is
// passed over, and the search goes on before falling back to 200.
uint64_t selection_limit(std::string_view id) {
    const json::Value* pickers = picker_presentation().find("pickers");
    if (pickers != nullptr) {
        for (const json::Value& descriptor : pickers->as_array()) {
            const json::Value* d_id = descriptor.find("id");
            const json::Value* limit = descriptor.find("maximumSelectionCount");
            if (d_id != nullptr && d_id->as_string() == id && limit != nullptr) return limit->as_unsigned();
        }
    }
    return kDefaultLimit;
}

// Markers are list entries that stand among the values without being one, such as "!Progress" or
// "divider:1". Only tableValues may keep them.
bool is_marker(std::string_view text) { return text.starts_with("!") || text.starts_with("divider:"); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Keeps the first occurrence of each text and the order of the rest. Entries that are not texts
// stay.
void remove_repeats(json::Array& items) {
    std::set<std::string> seen;
    std::erase_if(items, [&](const json::Value& v) { return v.is_string() && !seen.insert(v.as_string()).second; });
}

}  // namespace

const json::Value& picker_presentation() {
    static const json::Value doc = [] {
        auto parsed = json::parse(kPickerPresentationDocument);
        if (!parsed) {
            std::fprintf(stderr, "generated picker projection: %s\n", parsed.error().text().c_str());
            std::abort();
        }
        return std::move(*parsed);
    }();
    return doc;
}

namespace {

// A null value, a non-object or a pickers member that is not an object all lead to the built-in
// defaults.
json::Value normalize_picker_state_of(const json::Value* value) {
    const json::Value* incoming = value != nullptr && value->is_object() ? value->find("pickers") : nullptr;
    if (incoming != nullptr && !incoming->is_object()) incoming = nullptr;

    json::Value pickers = json::Value::object();
    // Every built-in picker is written even when the input lacks it, so later steps can count on
    // its presence and on its type, list or text.
    for (const BuiltInPicker& picker : kBuiltIns) {
        const json::Value* selection = incoming != nullptr ? incoming->find(picker.id) : nullptr;
        pickers.set(std::string(picker.id),
                    normalize_setting_value(std::nullopt, picker.id, selection, built_in_default(picker)));
    }
    if (incoming != nullptr) {
        // Other ids survive only with a text or list selection. They have no default, so a blank
        // text becomes "" and any other type drops the entry.
        for (const auto& [id, selection] : incoming->members()) {
            if (find_built_in(id) != nullptr) continue;
            if (selection.is_string()) {
                pickers.set(id, normalize_setting_value(std::nullopt, id, &selection, json::Value::string("")));
            } else if (selection.is_array()) {
                pickers.set(id, normalize_setting_value(std::nullopt, id, &selection, json::Value::array()));
            }
        }
    }
    // Runs after trimming, so " !UpDist " is renamed too. Renaming can create a repeat that the
    // list normalisation could not see: ["!updist", "sog", "!Progress"] becomes ["!Progress",
    // "sog"].
    if (json::Value* table = pickers.find("tableValues")) {
        for (json::Value& entry : table->as_array()) {
            if (entry.is_string() && equals_ignoring_ascii_case(entry.as_string(), "!updist")) {
                entry = json::Value::string("!Progress");
            }
        }
        remove_repeats(table->as_array());
    }
    // The older tableMetricKeys member counts only when there is no usable pickers object. If
    // present, it replaces the table default even when it normalises to an empty list.
    if (incoming == nullptr && value != nullptr && value->is_object()) {
        if (const json::Value* legacy = value->find("tableMetricKeys")) {
            pickers.set("tableValues", normalize_setting_value(std::nullopt, "tableValues", legacy, json::Value::array()));
        }
    }
    for (auto& [id, selection] : pickers.members()) {
        const BuiltInPicker* built_in = find_built_in(id);
        if (selection.is_array()) {
            const uint64_t limit = selection_limit(id);
            json::Array kept;
            for (json::Value& item : selection.as_array()) {
                // The limit counts kept entries, so numbers and dropped markers do not use it up.
                // With a limit of 2, a graphValues list ["!a", "sog", "vmg", "heel"] keeps "sog"
                // and "vmg".
                if (kept.size() >= limit) break;
                if (!item.is_string()) continue;
                if (id != "tableValues" && is_marker(item.as_string())) continue;
                kept.push_back(std::move(item));
            }
            selection = json::Value::array(std::move(kept));
        } else if (selection.is_string() && !selection.as_string().empty() && is_marker(selection.as_string())) {
            // A single selection cannot be a marker. A built-in picker returns to its default,
            // while any other id becomes null.
            selection = built_in != nullptr ? built_in_default(*built_in) : json::Value();
        }
    }
    const json::Value* box_values = pickers.find("boxplotValues");
    json::Value* sort_key = pickers.find("boxplotSortValueKey");
    // The sort key must be one of the box plot's values, so this has to follow the marker and
    // limit pass. With values ["sog", "heel"] and sort key "vmg", the key becomes "sog"; an empty
    // list leaves it alone.
    if (box_values != nullptr && sort_key != nullptr && !box_values->as_array().empty()) {
        const json::Array& values = box_values->as_array();
        if (std::find(values.begin(), values.end(), *sort_key) == values.end()) *sort_key = values.front();
    }
    const json::Value* revision = value != nullptr && value->is_object() ? value->find("revision") : nullptr;
    json::Value out = json::Value::object();
    out.set("pickers", std::move(pickers));
    // Only an unsigned integer is carried over; a missing revision, a text or a negative number
    // gives 0.
    out.set("revision", json::Value::unsigned_integer(
                            revision != nullptr && revision->kind() == json::Value::Kind::unsigned_integer
                                ? revision->as_unsigned()
                                : 0));
    out.set("v", json::Value::unsigned_integer(1));
    return out;
}

}  // namespace

json::Value normalize_picker_state(const json::Value* value) {
    // The last value each thread normalised, with its answer.
    struct Memo {
        bool filled = false;
        // Tells a null pointer from a JSON null, since the stored input is a null value in both
        // cases.
        bool present = false;
        json::Value input;
        json::Value output;
    };
    // One entry per thread needs no lock, and an input that differs replaces it.
    thread_local Memo memo;
    const bool present = value != nullptr;
    if (memo.filled && memo.present == present && (!present || json::identical(memo.input, *value))) return memo.output;
    json::Value out = normalize_picker_state_of(value);
    // Cleared while the members are replaced, so an exception from a copy cannot leave an old
    // input paired with a new answer.
    memo.filled = false;
    memo.present = present;
    memo.input = present ? *value : json::Value();
    memo.output = out;
    memo.filled = true;
    return out;
}

}  // namespace tillerwise::host::feature_settings
