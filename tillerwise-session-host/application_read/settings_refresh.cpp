/*
 * Turns a change of one feature's settings into the ids of the surfaces whose payload it affects.
 * `settings_refresh_ids` looks the feature up in the per-key rules, then in the whole-value rules,
 * and last among the two features with logic of their own, the picker and the maneuvers. The first
 * match gives the final answer, even when that answer is empty. A null previous value means there
 * is nothing to compare with, so what the new value holds counts as changed.
 */
#include "application_read/settings_refresh.hpp"

#include <algorithm>
#include <set>

namespace tillerwise::host::application_read {

namespace json = core::json;

namespace {

// Serves both `refresh_surface_ids` and the rules with an empty surface, so a surface added here
// is at once refreshed by those rules too.
constexpr std::string_view kAllSurfaces[] = {
    "track", "table", "xy", "graph", "start", "polar", "boat", "boxplot", "distribution", "values",
    "maneuvers-list", "maneuvers-summary", "maneuvers-track", "maneuvers-graph", "segments", "race",
};

struct PayloadRule {
    std::string_view feature_id;
    // An initializer_list does not own its elements; these stay valid because the rules are
    // initialized in place in a static table.
    std::initializer_list<std::string_view> keys;
    std::string_view surface;  // empty: every surface
};

// Changes of keys not listed for a feature refresh nothing. Keep one row per feature, since the
// lookup returns at the first row with its id and would not reach a second.
const PayloadRule kPayloadRules[] = {
    {"xy", {"displayMode"}, "xy"},
    {"table", {"aggregateMode", "modeBucketSize", "sortMetricKey", "sortDescending", "portStarboardSplit"}, "table"},
    {"graph",
     {"smoothingSeconds", "showLegChangeLines", "showManeuverLines", "showManeuverNumbers", "maneuverNumberMetricMode"},
     "graph"},
    {"polar", {"displayMode", "lowSpeedCutoffPercent", "targetDotsEnabled"}, "polar"},
    {"boxplot",
     {"boxLowPct", "boxHighPct", "whiskerLowPct", "whiskerHighPct", "zoomMode", "sortMode", "sortStatistic",
      "sortDirection"},
     "boxplot"},
    {"segments", {"mode", "durationSeconds", "sort"}, "segments"},
    {"distribution", {"cropLowPct", "cropHighPct", "bandwidthMultiplier", "resolutionMode", "manualGridPoints"},
     "distribution"},
    {"display", {"speedUnit", "bearingReference"}, ""},
};

// For features where a difference anywhere in the value counts, so no keys are listed.
struct WholeValueRule {
    std::string_view feature_id;
    std::string_view surface;  // empty: every surface
};

constexpr WholeValueRule kWholeValueRules[] = {
    {"track", "track"}, {"start", "start"}, {"filters", ""}, {"race_setup", ""}, {"maneuver_detection", ""},
};

struct PickerRule {
    std::string_view picker;
    std::initializer_list<std::string_view> surfaces;
};

const PickerRule kPickerRules[] = {
    {"tableValues", {"table"}},
    {"graphValues", {"graph"}},
    {"raceValues", {"race"}},
    {"maneuverValues", {"maneuvers-list", "maneuvers-summary", "maneuvers-track", "maneuvers-graph"}},
    {"maneuverTrackBoat", {"maneuvers-track"}},
    {"maneuverGraphBoat", {"maneuvers-graph"}},
    {"boxplotValues", {"boxplot"}},
    {"boxplotSortValueKey", {"boxplot"}},
    {"xyXValueKey", {"xy"}},
    {"xyYValueKey", {"xy"}},
    {"polarAngleSource", {"polar"}},
    {"startValueMetricKey", {"start"}},
    {"distributionValueKey", {"distribution"}},
    {"segmentsValueKey", {"segments"}},
    {"boatLabelValueKey", {"track"}},
    {"trackColorValueKey", {"track"}},
};

// Accepts null and non-object values, which lets callers chain lookups without checking each step.
const json::Value* member(const json::Value* value, std::string_view key) {
    return value != nullptr && value->is_object() ? value->find(key) : nullptr;
}

// Both lack the key, or both hold equal values (1 and 1.0 differ).
bool same(const json::Value* a, const json::Value* b, std::string_view key) {
    const json::Value* x = member(a, key);
    const json::Value* y = member(b, key);
    // With at least one side missing, the pointers are equal just when both are null, that is when
    // neither value has the key.
    if (x == nullptr || y == nullptr) return x == y;
    return *x == *y;
}

// Without a previous value: whether the new value has the key; else whether it changed.
bool counts(const json::Value* previous, const json::Value& next, std::string_view key) {
    return previous == nullptr ? member(&next, key) != nullptr : !same(previous, &next, key);
}

std::vector<std::string> surfaces_of(std::string_view surface) {
    if (!surface.empty()) return {std::string(surface)};
    return {std::begin(kAllSurfaces), std::end(kAllSurfaces)};
}

// The two line style members are taken out before comparing, so a change from `lineThicknessPx` 1
// to 2 alone leaves both sides equal and asks for no new payload. A missing member gives a null
// value, and a non-object passes through as it is.
json::Value stripped(const json::Value* value, std::string_view key) {
    const json::Value* m = member(value, key);
    if (m == nullptr) return json::Value();
    json::Value out = *m;
    if (out.is_object()) {
        std::erase_if(out.members(),
                      [](const json::Member& x) { return x.first == "thinOpacity" || x.first == "lineThicknessPx"; });
    }
    return out;
}

// Several conditions can name the same surface; the set keeps each id once and returns them in
// alphabetical order, not in the order of `kAllSurfaces`.
std::vector<std::string> maneuvers_ids(const json::Value* previous, const json::Value& next) {
    std::set<std::string> out;
    auto add = [&](std::initializer_list<std::string_view> ids) {
        for (std::string_view id : ids) out.emplace(id);
    };
    if (counts(previous, next, "activeType") || counts(previous, next, "aggregateMode")) {
        add({"maneuvers-list", "maneuvers-summary", "maneuvers-track", "maneuvers-graph"});
    }
    // Sorting touches the two tabular surfaces; the track and the graph keep their payload.
    if (counts(previous, next, "sortKey") || counts(previous, next, "sortDirection")) {
        add({"maneuvers-list", "maneuvers-summary"});
    }
    const bool draw_mode = counts(previous, next, "selectedDrawMode");
    // Without a previous value its stripped side is null, so a `track` object in the new value is
    // enough to name the surface.
    if (draw_mode || stripped(previous, "track") != stripped(&next, "track")) add({"maneuvers-track"});
    if (draw_mode || stripped(previous, "graph") != stripped(&next, "graph")) add({"maneuvers-graph"});
    return {out.begin(), out.end()};
}

std::vector<std::string> picker_ids(const json::Value* previous, const json::Value& next) {
    const json::Value* before = member(previous, "pickers");
    const json::Value* after = member(&next, "pickers");
    std::set<std::string> out;
    for (const PickerRule& rule : kPickerRules) {
        // Without a previous `pickers` object, each picker present in the new value counts as
        // changed; otherwise its values before and after are compared.
        const bool changed = before != nullptr ? !same(before, after, rule.picker) : member(after, rule.picker) != nullptr;
        if (!changed) continue;
        for (std::string_view s : rule.surfaces) out.emplace(s);
    }
    return {out.begin(), out.end()};
}

}  // namespace

// The span views a static array, so it stays valid for the whole run of the program.
std::span<const std::string_view> refresh_surface_ids() { return kAllSurfaces; }

std::vector<std::string> settings_refresh_ids(std::string_view feature_id, const json::Value* previous,
                                              const json::Value& next) {
    for (const PayloadRule& rule : kPayloadRules) {
        if (rule.feature_id != feature_id) continue;
        const bool changed = std::any_of(rule.keys.begin(), rule.keys.end(),
                                         [&](std::string_view key) { return counts(previous, next, key); });
        // Returns in both cases: a feature with a per-key rule does not fall through to the rules
        // below.
        return changed ? surfaces_of(rule.surface) : std::vector<std::string>{};
    }
    for (const WholeValueRule& rule : kWholeValueRules) {
        if (rule.feature_id != feature_id) continue;
        return previous == nullptr || *previous != next ? surfaces_of(rule.surface) : std::vector<std::string>{};
    }
    if (feature_id == "picker") return picker_ids(previous, next);
    if (feature_id == "maneuvers") return maneuvers_ids(previous, next);
    return {};
}

}  // namespace tillerwise::host::application_read
