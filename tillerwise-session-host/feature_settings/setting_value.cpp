/*
 * Rebuilds a settings value in the shape of its default, so the default decides which members
 * exist and which type each has. normalize_setting_value switches on the default's kind and calls
 * itself for each member of an object, passing the member's name as the key. That key finds the
 * numeric range through setting_bounds and, together with the feature id, the allowed texts
 * through text_choices; lists go element by element through normalize_option_value. The lookup
 * tables are built on first use and not changed afterwards. fill_missing_keys stands apart and
 * merges two values without checking either.
 */
#include "feature_settings/setting_value.hpp"

#include "feature_settings/window_documents.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace tillerwise::host::feature_settings {

namespace json = core::json;

namespace {

// Counts the elements kept, so blanks, repeats and unsupported types in the source do not use it
// up.
constexpr std::size_t kMaxListItems = 200;

// Both ends are allowed values. The minimum must not exceed the maximum, as std::clamp requires.
struct Bounds {
    double minimum;
    double maximum;
    std::initializer_list<std::string_view> keys;
};

// Ranges go by key name alone, so a new setting that reuses one of these names in any feature
// takes on its range.
const Bounds kBounds[] = {
    {0, 1, {"dotAlpha", "thinOpacity"}},
    {0, 20, {"minLateralDistBL"}},
    {0, 60, {"preSec", "postSec", "timeoutSec", "sailAfterSec", "sailBeforeSec", "guardAfterSec", "guardBeforeSec",
             "roundingPreSec", "roundingPostSec", "sailGpTransitionPreSec", "sailGpTransitionPostSec",
             "sailGpTransitionPreStableSec", "sailGpTransitionPreHiccupMaxSec"}},
    {0, 100, {"boxLowPct", "boxHighPct", "medianPct", "sliderPct", "cropLowPct", "cropHighPct", "whiskerLowPct",
              "whiskerHighPct", "minimumSpeedKn", "percentileSmoothing", "lowSpeedCutoffPercent",
              "valuesAlongTrackDensityPercent"}},
    {0, 3600, {"smoothingSeconds", "thinSmoothingSeconds", "typicalSmoothingSeconds"}},
    {0, 10000, {"minOffsetDistanceM"}},
    {0, 3600000, {"minLegChangeMs", "markSearchWindowMs"}},
    {0, std::numeric_limits<double>::max(), {"minOffsetLengthBL", "minLoopReachLengthM"}},
    {0.05, 20, {"bandwidthMultiplier"}},
    {0.1, 20, {"zoom", "overlayTextScale"}},
    {0.2, 30, {"circleRadiusKn"}},
    {0.5, 12, {"lineThickness", "lineThicknessPx", "trendThicknessPx"}},
    {0.5, 20, {"dotSizePx"}},
    {1, 5, {"teamNameAbbreviationMinChars", "teamNameAbbreviationMaxChars"}},
    {1, 8, {"gridColumns"}},
    {1, 32, {"teamNameFullMaxChars"}},
    {1, 60, {"minTimeBetweenTacksSec", "minTimeBetweenGybesSec"}},
    {1, 100, {"segmentWinnersSegmentCount"}},
    {2, 20, {"percentileShades"}},
    {5, 90, {"minAngleDeg"}},
    {8, 48, {"fontSize", "fontSizePx"}},
    {20, 10000, {"minLegDistM"}},
    {32, 2048, {"manualGridPoints"}},
    {100, 900, {"numberWeight"}},
    {-10, 10, {"panX", "panY"}},
    {-90, 90, {"heelMinimumDeg", "heelMaximumDeg"}},
    {-180, 180, {"wwMarkSearchAngleDeg", "offsetMarkSearchAngleDeg"}},
};

// A built-in choice list: `feature` empty means any feature (or none).
struct Choices {
    std::string_view key;
    std::string_view feature;
    bool none;  // no list for this key and feature
    std::initializer_list<std::string_view> values;
};

// The first matching row wins, so a row for one feature must stand before the row with an empty
// feature for the same key. For "mode", the filters feature gets the cluster choices and every
// other feature gets "min" and "max"; with the two rows swapped, filters would get "min" and "max"
// as well.
const Choices kChoices[] = {
    {"mode", "filters", false, {"cluster_radius", "density_threshold", "top_percentage"}},
    {"mode", "", false, {"min", "max"}},
    {"state", "online_events", false, {"", "recent", "live", "upcoming"}},
    {"provider", "online_events", false, {"", "vakaros", "tractrac"}},
    {"grouping", "filters", false, {"global", "boat"}},
    {"sortMode", "boxplot", false, {"each_section", "selected_metric"}},
    {"viewMode", "maneuvers", false, {"detail", "overall"}},
    {"viewMode", "", false, {"detail", "summary"}},
    {"speedUnit", "display", false, {"kn", "kmh", "ms"}},
    {"activeType", "maneuvers", true, {}},
    {"activeType", "", false, {"tack", "gybe", "rounding", "all"}},
    {"displayMode", "xy", false, {"dots", "heatmap"}},
    {"displayMode", "polar", false, {"dots", "heatmap", "boat_heatmap"}},
    {"mapProvider", "", false, {"openstreetmap", "mapbox"}},
    {"aggregateMode", "maneuvers", false, {"median", "average"}},
    {"aggregateMode", "", false, {"avg", "median", "min", "max", "mode"}},
    {"sortStatistic", "boxplot", false, {"median", "average", "box_size"}},
    {"sortStatistic", "", false, {"median", "mean", "min", "max"}},
    {"offsetLegMode", "race_setup", false, {"auto", "offset", "single", "gate"}},
    {"sortDirection", "", false, {"asc", "desc"}},
    {"textColorMode", "", false, {"boat", "monochrome"}},
    {"resolutionMode", "", false, {"auto", "manual"}},
    {"boatLayoutMode", "", false, {"fit", "scroll"}},
    {"windAngleSource", "race_setup", false, {"atw"}},
    {"selectedDrawMode", "maneuvers", false, {"emphasize", "selected_only"}},
    {"selectedDrawMode", "", false, {"emphasize", "only"}},
    {"bearingReference", "display", false, {"true", "magnetic"}},
    {"screenshotImageFormat", "display", false, {"png", "webp", "jpg"}},
    {"valuesAlongTrackDensity", "track", false, {"sparse", "balanced", "dense"}},
};

// The choice lists of the window documents' options sections, by feature id and setting key;
// built once from the options table.
using ChoiceLists = std::map<std::pair<std::string, std::string>, std::vector<std::string>, std::less<>>;

// The key's second part is the name of the list in the options section, usually a plural, and not
// the setting key itself; text_choices does the translation.
const ChoiceLists& document_choice_lists() {
    static const ChoiceLists lists = [] {
        ChoiceLists out;
        for (const auto& [feature, options] : window_projection_options()) {
            for (const auto& [member, list] : options.members()) {
                if (!list.is_array()) continue;
                std::vector<std::string> choices = option_value_strings(list);
                // A list without any text is left out, so text_choices goes on to the built-in
                // rows instead of refusing every value.
                if (!choices.empty()) out.emplace(std::pair{feature, member}, std::move(choices));
            }
        }
        return out;
    }();
    return lists;
}

// The allowed choices of a text setting; null when any text is allowed.
const std::vector<std::string>* text_choices(std::optional<std::string_view> feature_id, std::string_view key) {
    // A list from the feature's own window document takes precedence over the built-in rows.
    // Without a feature id, only built-in rows with an empty feature can match.
    if (feature_id && window_projection_options().contains(*feature_id)) {
        // Options lists carry the setting's name with an "s" added: "displayMode" is looked up as
        // "displayModes". The density key needs its own case because its plural is irregular.
        const std::string member =
            key == "valuesAlongTrackDensity" ? std::string("valuesAlongTrackDensities") : std::string(key) + "s";
        const ChoiceLists& lists = document_choice_lists();
        auto found = lists.find(std::pair{std::string(*feature_id), member});
        if (found != lists.end()) return &found->second;
    }
    // Holds one entry per kChoices row in the same order, so the index of a matching row also
    // finds its list. Being static, it keeps the returned pointers valid.
    static const std::vector<std::vector<std::string>> built_in = [] {
        std::vector<std::vector<std::string>> out;
        for (const Choices& row : kChoices) out.emplace_back(row.values.begin(), row.values.end());
        return out;
    }();
    for (std::size_t i = 0; i < std::size(kChoices); ++i) {
        const Choices& row = kChoices[i];
        if (row.key != key) continue;
        if (!row.feature.empty() && (!feature_id || *feature_id != row.feature)) continue;
        // A row marked none ends the search with no restriction. Without it, "activeType" in
        // maneuvers would fall through to the general tack and gybe list.
        return row.none ? nullptr : &built_in[i];
    }
    return nullptr;
}

}  // namespace

// For example, 0.1234567894 becomes 0.123456789. The scaling by 1e9 overflows for magnitudes above
// about 1.8e299, so even a finite input that large gives null.
json::Value round9(double value) {
    const double rounded = std::round(value * 1e9) / 1e9;
    if (!std::isfinite(rounded)) return json::Value();
    return json::Value::floating(rounded);
}

std::optional<std::pair<double, double>> setting_bounds(std::string_view key) {
    static const std::map<std::string_view, std::pair<double, double>> table = [] {
        std::map<std::string_view, std::pair<double, double>> out;
        for (const Bounds& row : kBounds) {
            // emplace does not overwrite, so if a key stood in two rows the earlier row would
            // apply.
            for (std::string_view k : row.keys) out.emplace(k, std::pair{row.minimum, row.maximum});
        }
        return out;
    }();
    auto found = table.find(key);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

// The elements {"value": "a"} and "b" give "a" and "b". An object without a value member, or with
// one that is not a text, adds nothing.
std::vector<std::string> option_value_strings(const json::Value& options) {
    std::vector<std::string> out;
    for (const json::Value& element : options.as_array()) {
        const json::Value* value = element.is_object() ? element.find("value") : nullptr;
        const json::Value& choice = value != nullptr ? *value : element;
        if (choice.is_string()) out.push_back(choice.as_string());
    }
    return out;
}

// The caller keeps one `seen` set for a whole list. Only texts go into it, so equal numbers may
// repeat, while booleans, nulls and nested values are dropped.
std::optional<json::Value> normalize_option_value(const json::Value& item, std::set<std::string>& seen) {
    if (item.is_number()) {
        const double v = item.to_double();
        if (!std::isfinite(v)) return std::nullopt;
        return round9(v);  // null where the scaling overflows
    }
    if (item.is_string()) {
        std::string trimmed(core::text::trim_unicode_whitespace(item.as_string()));
        // Compares after trimming, so "sog" and " sog " count as the same text and the first one
        // stays. Case still matters.
        if (trimmed.empty() || !seen.insert(trimmed).second) return std::nullopt;
        return json::Value::string(std::move(trimmed));
    }
    return std::nullopt;
}

// A candidate of the wrong type is never an error; the default takes its place.
json::Value normalize_setting_value(std::optional<std::string_view> feature_id, std::string_view key,
                                    const json::Value* candidate, const json::Value& fallback) {
    switch (fallback.kind()) {
        case json::Value::Kind::null:
            // A null default sets no type, so any scalar passes exactly as it is, without
            // trimming, rounding or a range. Lists and objects become null.
            if (candidate != nullptr && (candidate->is_null() || candidate->is_bool() || candidate->is_number() ||
                                         candidate->is_string())) {
                return *candidate;
            }
            return json::Value();
        case json::Value::Kind::boolean:
            return candidate != nullptr && candidate->is_bool() ? *candidate : fallback;
        case json::Value::Kind::unsigned_integer:
        case json::Value::Kind::signed_integer:
        case json::Value::Kind::floating: {
            // The default passes through the same range and rounding as a candidate. The result is
            // a floating value even when the default is an integer: a fontSize of 100 gives 48.0,
            // and the text "12" leaves the default in use.
            double v = fallback.to_double();
            if (candidate != nullptr && candidate->is_number() && std::isfinite(candidate->to_double())) {
                v = candidate->to_double();
            }
            if (auto bounds = setting_bounds(key)) v = std::clamp(v, bounds->first, bounds->second);
            return round9(v);
        }
        case json::Value::Kind::string: {
            std::string chosen = fallback.as_string();
            if (candidate != nullptr && candidate->is_string()) {
                std::string_view trimmed = core::text::trim_unicode_whitespace(candidate->as_string());
                // A blank text counts as no candidate, so the default stays chosen.
                if (!trimmed.empty()) chosen = std::string(trimmed);
            }
            if (auto choices = text_choices(feature_id, key)) {
                // A text outside the list gives the default, which is returned as it is even if
                // the list does not contain it. For speedUnit in the display feature, " kmh " is
                // accepted as "kmh", while "mph" gives the default.
                if (std::find(choices->begin(), choices->end(), chosen) == choices->end()) return fallback;
            }
            return json::Value::string(std::move(chosen));
        }
        case json::Value::Kind::array: {
            // An empty candidate list is a valid choice and stays empty; only a missing or
            // non-list candidate brings in the default, which is then filtered in the same way.
            const json::Array& source =
                candidate != nullptr && candidate->is_array() ? candidate->as_array() : fallback.as_array();
            std::set<std::string> seen;
            json::Array kept;
            for (const json::Value& item : source) {
                if (kept.size() == kMaxListItems) break;
                if (auto value = normalize_option_value(item, seen)) kept.push_back(std::move(*value));
            }
            return json::Value::array(std::move(kept));
        }
        case json::Value::Kind::object:
        case json::Value::Kind::ordered_object: {
            // The default's members are already in key order: appended as they come, the result
            // stays a sorted object.
            json::Value out = json::Value::object();
            // An ordered default may hold its members in any order, so they are gathered in an
            // ordered object and sorted at the end.
            if (fallback.kind() == json::Value::Kind::ordered_object) out = json::Value::ordered_object();
            json::Members& members = out.members();
            members.reserve(fallback.members().size());
            // Walks the default's members, so candidate members unknown to the default are dropped
            // and missing ones filled in. A candidate that is not an object leaves each member to
            // its own default.
            for (const auto& [member_key, member_default] : fallback.members()) {
                const json::Value* member =
                    candidate != nullptr && candidate->is_object() ? candidate->find(member_key) : nullptr;
                members.emplace_back(member_key, normalize_setting_value(feature_id, member_key, member, member_default));
            }
            if (out.kind() == json::Value::Kind::ordered_object) return std::move(out).to_sorted_object();
            return out;
        }
    }
    return fallback;
}

// The target wins wherever both have a key: source {a: 1, b: {c: 2}} and target {b: {d: 3}} give
// {a: 1, b: {c: 2, d: 3}}. Lists are not merged.
void fill_missing_keys(const json::Value& source, json::Value& target) {
    if (!source.is_object() || !target.is_object()) return;
    for (const auto& [key, value] : source.members()) {
        json::Value* existing = target.find(key);
        if (existing == nullptr) {
            target.set(key, value);
        } else {
            // Returns at once unless both sides are objects, so an existing null, scalar or list
            // in the target stays.
            fill_missing_keys(value, *existing);
        }
    }
}

}  // namespace tillerwise::host::feature_settings
