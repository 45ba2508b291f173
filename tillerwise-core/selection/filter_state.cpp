/*
 * Turns loosely typed JSON into the filter record without reporting errors. Small readers check
 * the type of one member and return a fallback, an empty optional or a shorter list when it does
 * not fit. The parser at the end calls them with the accepted values and defaults for each
 * setting. Texts are lowercased and text lists sorted on the way in, so spelling case and list
 * order do not make two states differ.
 */
#include "selection/filter_state.hpp"

#include "model/metric_keys.hpp"
#include "selection/number_text.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>

namespace tillerwise::core::selection {

namespace {

// Null stands both for a missing key and for a parent that is not an object, so callers need a
// single check.
const json::Value* member(const json::Value& object, std::string_view key) {
    return object.is_object() ? object.find(key) : nullptr;
}

std::optional<double> number_member(const json::Value& object, std::string_view key) {
    const json::Value* v = member(object, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->to_double();
}

// Infinite and NaN values count as missing, which keeps them out of the later min, max, clamp and
// rounding steps.
std::optional<double> finite_member(const json::Value& object, std::string_view key) {
    auto v = number_member(object, key);
    if (v && !std::isfinite(*v)) return std::nullopt;
    return v;
}

// Matching ignores case but not surrounding spaces: "Upwind" is accepted as "upwind", while "
// upwind" gives the fallback.
std::string choice(const json::Value& object, std::string_view key, std::string_view fallback,
                   std::initializer_list<std::string_view> accepted) {
    const json::Value* v = member(object, key);
    if (v == nullptr || !v->is_string()) return std::string(fallback);
    std::string lowered = text::to_lower_unicode(v->as_string());
    for (std::string_view a : accepted) {
        if (lowered == a) return lowered;
    }
    return std::string(fallback);
}

bool bool_member(const json::Value& object, std::string_view key, bool fallback) {
    const json::Value* v = member(object, key);
    return v != nullptr && v->is_bool() ? v->as_bool() : fallback;
}

// Also used for seconds. Negative input becomes 0 rather than the fallback, and halves round up:
// -5 gives 0, 99.5 gives 100.
double whole_metres(const json::Value& object, std::string_view key, double fallback) {
    const auto v = finite_member(object, key);
    if (!v) return fallback;
    return round_half_away(std::max(*v, 0.0));
}

std::vector<std::string> text_list(const json::Value& object, std::string_view key, std::string_view prefix) {
    std::vector<std::string> out;
    const json::Value* v = member(object, key);
    if (v == nullptr || !v->is_array()) return out;
    for (const json::Value& item : v->as_array()) {
        if (!item.is_string()) continue;
        std::string t = text::to_lower_unicode(text::trim_unicode_whitespace(item.as_string()));
        // An empty prefix accepts any text that is not blank.
        if (t.empty() || !t.starts_with(prefix)) continue;
        out.push_back(std::move(t));
    }
    // unique removes adjacent duplicates only, so the sort must come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// An empty result tells the caller to drop the filter. A missing or unknown mode is treated as
// "above", and the bound that the mode does not use stays unset.
std::optional<SelectionValueFilter> value_filter(const json::Value& item) {
    if (!item.is_object()) return std::nullopt;
    const json::Value* key = item.find("key");
    if (key == nullptr || !key->is_string()) return std::nullopt;
    SelectionValueFilter f;
    f.key = model::normalize_metric_key(key->as_string());
    if (f.key.empty()) return std::nullopt;
    const json::Value* mode = item.find("mode");
    const std::string m = mode != nullptr && mode->is_string() ? text::to_lower_unicode(mode->as_string()) : "above";
    const auto lo = finite_member(item, "min");
    const auto hi = finite_member(item, "max");
    if (m == "between") {
        if (!lo || !hi) return std::nullopt;
        // Bounds may arrive in either order: min 8 and max 5 become 5 to 8.
        f.min = std::min(*lo, *hi);
        f.max = std::max(*lo, *hi);
        f.mode = "between";
    } else if (m == "below") {
        if (!hi && !lo) return std::nullopt;
        // The limit is taken from "max" first; a filter that carries just "min" uses that as its
        // upper limit.
        f.max = hi ? *hi : *lo;
        f.mode = "below";
    } else {
        if (!lo) return std::nullopt;
        f.min = *lo;
        f.mode = "above";
    }
    return f;
}

}  // namespace

SelectionFilterState parse_selection_filter_state(const json::Value& advanced) {
    // Static, so the reference taken on the next line stays valid and no object is built per call.
    static const json::Value kEmpty = json::Value::object();
    const json::Value& a = advanced.is_object() ? advanced : kEmpty;
    SelectionFilterState s;
    s.legs = choice(a, "legs", "both", {"both", "downwind", "upwind", "offset"});
    s.tacks = choice(a, "tacks", "both", {"starboard", "port", "both"});
    s.maneuvers = choice(a, "maneuvers", "nofilter", {"only", "nofilter", "remove"});
    s.roundings = choice(a, "roundings", "nofilter", {"only", "nofilter", "remove"});
    s.rounding_mode = choice(a, "roundingMode", "individual", {"time", "overall", "individual"});
    s.rounding_side = choice(a, "roundingSide", "both", {"both", "windward", "leeward"});
    s.sail_gp_mode = choice(a, "sailGpMode", "none", {"h1", "h2", "foiling", "none"});
    s.log_moments = text_list(a, "logMoments", "moment:");
    s.sail_gp_transitions = text_list(a, "sailGpTransitions", "");
    // text_list checks the prefix alone, so unknown transition names are removed here; the sorted
    // order is kept.
    std::erase_if(s.sail_gp_transitions,
                  [](const std::string& t) { return t != "h1f" && t != "h2f" && t != "h2h1"; });
    if (const json::Value* filters = member(a, "valueFilters"); filters != nullptr && filters->is_array()) {
        for (const json::Value& item : filters->as_array()) {
            if (auto f = value_filter(item)) s.value_filters.push_back(std::move(*f));
        }
    }
    // Without a "commonPolar" object the record keeps its own defaults, with the filter disabled.
    if (const json::Value* cp = member(a, "commonPolar"); cp != nullptr && cp->is_object()) {
        s.common_polar.enabled = bool_member(*cp, "enabled", false);
        s.common_polar.mode =
            choice(*cp, "mode", kCommonPolarDefaultMode, {"density_threshold", "cluster_radius", "top_percentage"});
        s.common_polar.grouping = choice(*cp, "grouping", kCommonPolarDefaultGrouping, {"boat", "global"});
        const auto pct = finite_member(*cp, "sliderPct");
        // A value out of range is clamped, a missing one replaced: 130 gives 100, no number gives
        // 25.
        s.common_polar.slider_pct = pct ? std::clamp(*pct, 0.0, 100.0) : 25.0;
    }
    s.round_before_m = whole_metres(a, "roundBeforeM", 100);
    s.round_after_m = whole_metres(a, "roundAfterM", 100);
    s.round_time_sec = whole_metres(a, "roundTimeSec", 20);
    s.sail_gp_in_race_only = bool_member(a, "sailGpInRaceOnly", false);
    return s;
}

}  // namespace tillerwise::core::selection
