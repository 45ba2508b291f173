/*
 * Turns any JSON value into a complete help guidance state, replacing each missing or unusable
 * member by a default. The result is built from nothing, so members that are not named here are
 * dropped. The small readers take the parent value and a key and tolerate a parent that is not an
 * object, which lets a null input yield the full default state.
 */
#include "help_guidance/help_guidance.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace tillerwise::host::help_guidance {

namespace json = core::json;

namespace {

constexpr std::string_view kSteps[] = {"open", "wind", "leg", "filter", "clear-filter", "close"};
// One above the last position in kSteps, which is 5, so an index of 6 is kept. It is not computed
// from the list, so a change to the steps does not move it.
constexpr uint64_t kLastIndex = 6;

const json::Value* member(const json::Value& value, std::string_view key) {
    return value.is_object() ? value.find(key) : nullptr;
}

json::Value boolean_or_false(const json::Value& value, std::string_view key) {
    const json::Value* m = member(value, key);
    return json::Value::boolean(m != nullptr && m->as_bool());
}

json::Value string_or_empty(const json::Value& value, std::string_view key) {
    const json::Value* m = member(value, key);
    return json::Value::string(m != nullptr && m->is_string() ? m->as_string() : std::string());
}

// A number written as a non-negative integer, else 0.
uint64_t counter(const json::Value& value, std::string_view key) {
    // Checks the kind and not just the presence: a text "3" gives 0.
    const json::Value* m = member(value, key);
    return m != nullptr && m->kind() == json::Value::Kind::unsigned_integer ? m->as_unsigned() : 0;
}

// Walks the known steps and not the input, so each step gets a state and unknown names vanish.
// With open "completed" and wind "done", open stays completed while wind and the four others
// become pending.
json::Value normalize_steps(const json::Value* steps) {
    json::Value out = json::Value::object();
    for (std::string_view step : kSteps) {
        const json::Value* state = steps != nullptr && steps->is_object() ? steps->find(step) : nullptr;
        const bool kept = state != nullptr && (state->as_string() == "skipped" || state->as_string() == "completed");
        out.set(std::string(step), json::Value::string(kept ? state->as_string() : "pending"));
    }
    return out;
}

// Rebuilds the entry with its name alone, so other members are not carried on; an entry without a
// non-empty text name is left out.
std::optional<json::Value> keep_cache_entry_name(const json::Value& element) {
    const json::Value* name = member(element, "cacheEntryName");
    if (name == nullptr || !name->is_string() || name->as_string().empty()) return std::nullopt;
    json::Value out = json::Value::object();
    out.set("cacheEntryName", *name);
    return out;
}

}  // namespace

json::Value normalize(const json::Value& value) {
    json::Value out = json::Value::object();
    out.set("steps", normalize_steps(member(value, "steps")));
    out.set("active", boolean_or_false(value, "active"));
    out.set("baselineWind", string_or_empty(value, "baselineWind"));
    // Clamped, not reset: a stored 9 becomes 6.
    out.set("index", json::Value::unsigned_integer(std::min(counter(value, "index"), kLastIndex)));
    out.set("initialized", boolean_or_false(value, "initialized"));
    out.set("preparedSampleSeedId", string_or_empty(value, "preparedSampleSeedId"));
    out.set("preparedSampleVersion", json::Value::unsigned_integer(counter(value, "preparedSampleVersion")));
    out.set("run", json::Value::unsigned_integer(counter(value, "run")));
    out.set("startupTipsDisabled", boolean_or_false(value, "startupTipsDisabled"));
    out.set("welcomeDismissed", boolean_or_false(value, "welcomeDismissed"));
    json::Array samples;
    if (const json::Value* list = member(value, "temporarySamples")) {
        for (const json::Value& element : list->as_array()) {
            // Kept entries stay in their order, and repeated names are not merged.
            if (auto kept = keep_cache_entry_name(element)) samples.push_back(std::move(*kept));
        }
    }
    out.set("temporarySamples", json::Value::array(std::move(samples)));
    return out;
}

}  // namespace tillerwise::host::help_guidance
