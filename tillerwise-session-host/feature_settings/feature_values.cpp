/*
 * Defines the feature families with their contract versions, builds each family's default value
 * and brings stored values into the current form. A value either goes whole to its feature's own
 * normaliser or takes the common path: a pre-step renames or drops old keys on a copy, the generic
 * normaliser checks it against the default, and a post-step enforces ranges and rules between
 * keys. Limits and many defaults come from the embedded window documents. Defaults are built once
 * for the whole table, and each thread remembers the last answer per family.
 */
#include "feature_settings/feature_values.hpp"

#include "boat_identity/boat_identity.hpp"
#include "csv_import/csv_import.hpp"
#include "feature_settings/media_workspace.hpp"
#include "feature_settings/setting_value.hpp"
#include "feature_settings/window_documents.hpp"
#include "guided_race_workspace/guided_race_workspace.hpp"
#include "help_guidance/help_guidance.hpp"
#include "json/identical.hpp"
#include "json/record.hpp"
#include "selection/filter_state.hpp"
#include "time_player/time_player.hpp"
#include "tuning_workspace/tuning_workspace.hpp"
#include "windows/polar_filter_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace tillerwise::host::feature_settings {

namespace json = core::json;

namespace {

// The position of a row ties three things together: the row, its default in `cached_default` and
// its memo in `normalize_feature_value`. Ids must stay unique, as lookup returns the first match.
// The version is stamped into defaults and into values on the common path, so raising it also
// calls for a look at the pre-steps that compare `stored_version`.
constexpr FeatureFamilyRow kFamilies[] = {
    {"online_events", "TillerwiseOnlineEventPreferences", 1},
    {"guided_races", "TillerwiseGuidedRaceWorkspace", 1},
    {"tuning", "TillerwiseTuningWorkspace", 1},
    {"boat_identity", "TillerwiseBoatIdentityPreferences", 1},
    {"compass", "TillerwiseCompassWindowFeatureSettings", 1},
    {"help", "TillerwiseHelpProgress", 1},
    {"csv_import_profiles", "TillerwiseCsvImportProfiles", 1},
    {"appearance", "TillerwiseScreenshotAppearancePreference", 1},
    {"display", "TillerwiseDisplayPreferences", 1},
    {"race_setup", "TillerwiseRaceCalculationSettings", 1},
    {"maneuver_detection", "TillerwiseManeuverDetectionSettings", 1},
    {"table", "TillerwiseTableWindowFeatureSettings", 1},
    {"values", "TillerwiseValuesWindowFeatureSettings", 1},
    {"boat", "TillerwiseBoatWindowFeatureSettings", 2},
    {"xy", "TillerwiseXyWindowFeatureSettings", 1},
    {"polar", "TillerwisePolarWindowFeatureSettings", 2},
    {"filters", "TillerwiseAnalysisFiltersFeatureSettings", 2},
    {"start", "TillerwiseStartWindowFeatureSettings", 1},
    {"graph", "TillerwiseGraphWindowFeatureSettings", 1},
    {"track", "TillerwiseTrackWindowFeatureSettings", 5},
    {"boxplot", "TillerwiseBoxplotWindowFeatureSettings", 1},
    {"distribution", "TillerwiseDistributionWindowFeatureSettings", 3},
    {"segments", "TillerwiseSegmentsWindowFeatureSettings", 1},
    {"race", "TillerwiseRaceWindowFeatureSettings", 1},
    {"maneuvers", "TillerwiseManeuversWindowFeatureSettings", 2},
    {"lines", "TillerwiseLinesFeatureSettings", 1},
    {"race_cut", "TillerwiseRaceCutFeatureSettings", 1},
    {"shared_controls", "TillerwiseSharedControlState", 1},
    {"time_player", "TillerwiseTimePlayerFeatureSettings", 1},
    {"video", "TillerwiseVideoMediaAssociations", 2},
};

// Meant for broken embedded documents and broken guarantees of the normaliser: it ends the
// process, so a check that ordinary stored input could fail needs a fallback instead.
[[noreturn]] void internal_error(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

json::Value str(std::string_view text) { return json::Value::string(std::string(text)); }

// A missing key gives an empty object, but a member of another kind is returned as it is;
// `build_default` rejects a final default that is not an object.
json::Value section(const json::Value& value, std::string_view key) {
    const json::Value* found = value.is_object() ? value.find(key) : nullptr;
    return found != nullptr ? *found : json::Value::object();
}

const json::Value& document(WindowDocument d) { return window_document(d); }

// A required number of an embedded document.
double document_number(const json::Value* value) {
    if (value == nullptr || !value->is_number()) internal_error("feature settings document number is missing");
    return value->to_double();
}

// The order is checked because both numbers go to `std::clamp`, whose behaviour is undefined when
// the lower bound exceeds the upper one.
std::pair<double, double> document_range(const json::Value& range) {
    const double lo = document_number(range.find("minimum"));
    const double hi = document_number(range.find("maximum"));
    if (lo > hi) internal_error("feature settings document range is inverted");
    return {lo, hi};
}

const json::Value& required_member(const json::Value& object, std::string_view key) {
    const json::Value* found = object.find(key);
    if (found == nullptr) internal_error("feature settings value lacks a normalised key");
    return *found;
}

void remove(json::Value& object, std::initializer_list<std::string_view> keys) {
    // Pointers and references into the object's members do not survive this erase, which is why
    // callers copy a value before removing its key.
    std::erase_if(object.members(), [&](const json::Member& m) {
        return std::find(keys.begin(), keys.end(), m.first) != keys.end();
    });
}

// Member `key` of an object, created as an object when missing or of another kind.
json::Value& feature_values_object_member(json::Value& object, std::string_view key) {
    json::Value* member = object.find(key);
    if (member == nullptr || !member->is_object()) {
        object.set(std::string(key), json::Value::object());
        member = object.find(key);
    }
    return *member;
}

// The filters document's defaults, with the common polar filter's method and grouping of the
// selection's own default.
json::Value filters_default() {
    json::Value out = section(document(WindowDocument::analysis_filters), "featureSettingsDefaults");
    // Both objects get the same mode and grouping, matching `post_filters`, which rebuilds
    // `commonPolarDefaults` from `commonPolar` on each normalisation.
    for (const char* key : {"commonPolar", "commonPolarDefaults"}) {
        json::Value& common = feature_values_object_member(out, key);
        common.set("mode", json::Value::string(std::string(core::selection::kCommonPolarDefaultMode)));
        common.set("grouping", json::Value::string(std::string(core::selection::kCommonPolarDefaultGrouping)));
    }
    return out;
}

json::Value start_default() {
    const json::Value* size = document(WindowDocument::start).find("defaults");
    size = size != nullptr ? size->find("fontSizePx") : nullptr;
    json::Value view = json::Value::object();
    view.set("contractName", str("TillerwiseStartWindowViewState"));
    view.set("contractVersion", json::Value::unsigned_integer(1));
    view.set("autoFit", json::Value::boolean(true));
    view.set("zoom", json::Value::floating(1.0));
    view.set("panX", json::Value::floating(0.0));
    view.set("panY", json::Value::floating(0.0));
    json::Value out = json::Value::object();
    // The document's font size wins when it is a number; 14 is the fallback, the same one
    // `post_start` uses.
    out.set("fontSizePx", size != nullptr && size->is_number() ? *size : json::Value::unsigned_integer(14));
    out.set("showTeamNames", json::Value::boolean(true));
    out.set("showValues", json::Value::boolean(true));
    out.set("fitTableToArea", json::Value::boolean(false));
    out.set("showDistanceLines", json::Value::boolean(false));
    out.set("showHeadingHull", json::Value::boolean(false));
    out.set("sortKey", str("dtlAt30sTimeSec"));
    out.set("sortDirection", str("asc"));
    out.set("view", std::move(view));
    return out;
}

json::Value source_default(std::string_view id) {
    auto window = [](WindowDocument d) { return section(document(d), "defaults"); };
    // The mobile document holds several features, each under its own name with a "defaults"
    // member. Those names differ from the feature ids in places: `race_setup` reads "raceSetup"
    // and `maneuver_detection` reads "maneuvers", while the id `maneuvers` has a window document
    // of its own.
    auto mobile = [](std::string_view name) {
        return section(section(document(WindowDocument::mobile_settings), name), "defaults");
    };
    if (id == "xy") return window(WindowDocument::xy);
    if (id == "graph") return window(WindowDocument::graph);
    if (id == "table") return window(WindowDocument::table);
    if (id == "polar") return window(WindowDocument::polar);
    if (id == "boxplot") return window(WindowDocument::boxplot);
    if (id == "distribution") return window(WindowDocument::distribution);
    if (id == "segments") return window(WindowDocument::segments);
    if (id == "maneuvers") return window(WindowDocument::maneuvers);
    if (id == "track") return window(WindowDocument::track);
    if (id == "race") return window(WindowDocument::race);
    if (id == "boat") return window(WindowDocument::boat);
    if (id == "values") return window(WindowDocument::values);
    if (id == "display") return mobile("display");
    if (id == "race_setup") return mobile("raceSetup");
    if (id == "maneuver_detection") return mobile("maneuvers");
    if (id == "filters") return filters_default();
    if (id == "start") return start_default();
    // Ids without a branch, such as `lines`, `race_cut` and `shared_controls`, keep this empty
    // object, so their default holds just the contract name and version added by `build_default`.
    json::Value out = json::Value::object();
    if (id == "compass") {
        out.set("minimumSpeedKn", json::Value::floating(4.0));
    } else if (id == "appearance") {
        out.set("lightMode", json::Value::boolean(false));
    } else if (id == "online_events") {
        for (std::string_view key : {"provider", "classId", "year", "state"}) out.set(std::string(key), str(""));
    } else if (id == "boat_identity") {
        out.set("boats", json::Value::array());
    } else if (id == "csv_import_profiles") {
        out.set("profiles", json::Value::array());
    } else if (id == "help") {
        return help_guidance::normalize(json::Value());
    } else if (id == "tuning") {
        return tuning_workspace::default_workspace();
    } else if (id == "time_player") {
        return time_player::default_document();
    } else if (id == "guided_races") {
        return guided_race_workspace::default_workspace();
    } else if (id == "video") {
        return media_workspace::defaults();
    }
    return out;
}

double number_or(const json::Value* v, double fallback) { return v != nullptr && v->is_number() ? v->to_double() : fallback; }

double round_half_away(double v) { return std::round(v); }

// Changes A to Z only and ignores the locale, so the comparison with fixed keywords gives the same
// result on every system.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// ---- pre-steps -------------------------------------------------------------------------------

void pre_race_setup(json::Value& w) {
    // Maps older spellings and the current names to current names, so a second pass changes
    // nothing: "force" becomes "offset", and "offset" stays "offset". A missing, non-text or
    // unknown mode, and "auto" itself, end as "auto". `mode` views literals and not the stored
    // text, so overwriting the key below cannot leave it dangling.
    static constexpr std::pair<std::string_view, std::string_view> kModes[] = {
        {"on", "offset"},   {"off", "single"},   {"none", "single"},    {"gate", "gate"},
        {"force", "offset"}, {"offset", "offset"}, {"single", "single"},
    };
    std::string_view mode = "auto";
    if (const json::Value* stored = w.find("offsetLegMode"); stored != nullptr && stored->is_string()) {
        for (const auto& [from, to] : kModes) {
            if (stored->as_string() == from) mode = to;
        }
    }
    w.set("offsetLegMode", str(mode));
    remove(w, {"calculateOffsetLegs", "calcOffsetLegs", "experimentalOffsetCalculation", "wwMarkSearchAngleDeg",
               "offsetMarkSearchAngleDeg", "minOffsetDistanceM"});
}

// Runs for stored versions below 5. A new key that is already present wins over its old
// counterpart. Without `podiumHaloStyle`, the old `podiumStyle` decides: "rank_badges" gives
// "none", "strong_halo" gives "strong", and anything else or nothing gives "subtle".
void pre_track(json::Value& w) {
    if (w.find("showBoatShapes") == nullptr) {
        if (const json::Value* boats = w.find("showBoats")) {
            // Copied first, because removing `showBoats` invalidates the pointer to it.
            json::Value kept = *boats;
            remove(w, {"showBoats"});
            w.set("showBoatShapes", std::move(kept));
        }
    }
    if (w.find("podiumHaloStyle") == nullptr) {
        const json::Value* style = w.find("podiumStyle");
        std::string_view halo = "subtle";
        if (style != nullptr && style->as_string() == "rank_badges") halo = "none";
        if (style != nullptr && style->as_string() == "strong_halo") halo = "strong";
        w.set("podiumHaloStyle", str(halo));
    }
}

// `key` of the feature's default value, null when it has none.
const json::Value& cached_default(const FeatureFamilyRow& row);

json::Value default_member(const FeatureFamilyRow& row, std::string_view key) {
    const json::Value& d = cached_default(row);
    const json::Value* found = d.find(key);
    return found != nullptr ? *found : json::Value();
}

// For settings where a stored zero stands for no choice: the family default takes its place before
// the generic normaliser sees the value. A missing or non-numeric member is left for that
// normaliser.
void replace_zero_with_default(json::Value& w, const FeatureFamilyRow& row, std::string_view key) {
    const json::Value* v = w.find(key);
    if (v != nullptr && v->is_number() && v->to_double() == 0) w.set(std::string(key), default_member(row, key));
}

void pre_distribution(json::Value& w, const FeatureFamilyRow& row, uint32_t stored_version) {
    const json::Value* mode = w.find("resolutionMode");
    // The text is copied in lower case, so "Manual" is accepted and stored as "manual".
    std::string lowered = mode != nullptr && mode->is_string() ? ascii_lower(mode->as_string()) : "";
    if (lowered == "auto" || lowered == "manual") {
        w.set("resolutionMode", json::Value::string(lowered));
    } else {
        // With no usable mode, the grid size decides: 150 gives "manual", while 200, 200.4 (which
        // rounds to 200) or no number gives "auto". This must run before the rename below, which
        // takes `gridPoints` away from older values.
        const json::Value* grid = w.find("gridPoints");
        const bool manual = grid != nullptr && grid->is_number() && round_half_away(grid->to_double()) != 200;
        w.set("resolutionMode", str(manual ? "manual" : "auto"));
    }
    replace_zero_with_default(w, row, "bandwidthMultiplier");
    // Values stored before version 2 kept the manual grid size under `gridPoints`; it moves to
    // `manualGridPoints` unless that key is already there.
    if (stored_version < 2 && w.find("manualGridPoints") == nullptr) {
        if (const json::Value* grid = w.find("gridPoints")) {
            json::Value kept = *grid;
            remove(w, {"gridPoints"});
            w.set("manualGridPoints", std::move(kept));
        }
    }
}

// ---- post-steps ------------------------------------------------------------------------------

void clamp_key(json::Value& r, std::string_view key, double v, std::pair<double, double> range) {
    r.set(std::string(key), round9(std::clamp(v, range.first, range.second)));
}

void post_segments(json::Value& r) {
    const json::Value& doc = document(WindowDocument::segments);
    const json::Value* typography = doc.find("typography");
    const auto range = document_range(typography != nullptr ? required_member(*typography, "fontSizePx") : json::Value());
    const json::Value* stored = r.find("fontSizePx");
    // A missing or non-numeric size falls back to the document's default, which must exist. The
    // value is clamped first and then rounded to a whole number, so 13.5 inside the range is
    // stored as 14.
    const double v = stored != nullptr && stored->is_number()
                         ? stored->to_double()
                         : document_number(required_member(doc, "defaults").find("fontSizePx"));
    r.set("fontSizePx", round9(round_half_away(std::clamp(v, range.first, range.second))));
}

// Takes the moments from the pre-step copy `w` and not from the normalised `r`, and copies each
// object unchanged. The first 50 objects are kept in order; entries of another kind are dropped
// and do not count towards the 50. Without a stored list an empty one is written, so the key is
// present afterwards.
void post_special_moments(json::Value& r, const json::Value& w) {
    json::Array moments;
    const json::Value* stored = w.is_object() ? w.find("specialMoments") : nullptr;
    if (stored != nullptr) {
        for (const json::Value& m : stored->as_array()) {
            if (moments.size() == 50) break;
            if (m.is_object()) moments.push_back(m);
        }
    }
    r.set("specialMoments", json::Value::array(std::move(moments)));
}

// The active type is kept when it equals a listed id or starts with a listed dynamic prefix; a
// missing or non-text one is tested as an empty string. Otherwise the document's default type
// replaces it, or null when the document names none.
void post_maneuvers(json::Value& r) {
    const json::Value& doc = document(WindowDocument::maneuvers);
    const json::Value* active = r.find("activeType");
    const std::string t = active != nullptr && active->is_string() ? active->as_string() : std::string();
    bool allowed = false;
    if (const json::Value* ids = doc.find("allowedTypeIds")) {
        for (const json::Value& id : ids->as_array()) allowed = allowed || (id.is_string() && id.as_string() == t);
    }
    if (const json::Value* prefixes = doc.find("allowedDynamicTypePrefixes")) {
        for (const json::Value& p : prefixes->as_array()) {
            allowed = allowed || (p.is_string() && t.starts_with(p.as_string()));
        }
    }
    if (!allowed) {
        const json::Value* fallback = required_member(doc, "defaults").find("activeType");
        r.set("activeType", fallback != nullptr ? *fallback : json::Value());
    }
}

void post_filters(json::Value& r, const json::Value& w) {
    remove(r, {"autoSwdOnLegEnter"});
    // The filter list is read from `w`, the value before generic normalisation, then passes
    // through the typed polar filter state, whose normaliser decides what remains. A missing list
    // becomes an empty one, which is also the form `clear_polar_filters_for_empty_session` writes.
    const json::Value* polar = w.is_object() ? w.find("polar") : nullptr;
    const json::Value* filters = polar != nullptr && polar->is_object() ? polar->find("filters") : nullptr;
    core::windows::PolarFilterState state{std::string(core::windows::kPolarFilterStateContractName),
                                          core::windows::kPolarFilterStateContractVersion,
                                          filters != nullptr ? core::windows::read_polar_filter_entries(*filters)
                                                             : std::vector<core::windows::PolarFilterEntry>{}};
    state = core::windows::normalize_polar_filter_state(std::move(state));
    json::Array encoded;
    for (const auto& entry : state.filters) encoded.push_back(json::encode_value(entry));
    feature_values_object_member(r, "polar").set("filters", json::Value::array(std::move(encoded)));
    // Looked up after `polar` was written, since adding a member to `r` could move the others.
    // Mode and grouping are copied into `defaults` before `r` changes again. The result replaces a
    // stored `commonPolarDefaults`, with null for a part that `commonPolar` lacks.
    const json::Value* common = r.find("commonPolar");
    const json::Value* mode = common != nullptr && common->is_object() ? common->find("mode") : nullptr;
    const json::Value* grouping = common != nullptr && common->is_object() ? common->find("grouping") : nullptr;
    json::Value defaults = json::Value::object();
    defaults.set("mode", mode != nullptr ? *mode : json::Value());
    defaults.set("grouping", grouping != nullptr ? *grouping : json::Value());
    r.set("commonPolarDefaults", std::move(defaults));
}

void post_start(json::Value& r) {
    const json::Value& options = required_member(document(WindowDocument::start), "options");
    const auto range = document_range(required_member(options, "fontSizePx"));
    clamp_key(r, "fontSizePx", number_or(r.find("fontSizePx"), 14), range);
}

void post_distribution(json::Value& r) {
    const json::Value& options = required_member(document(WindowDocument::distribution), "options");
    clamp_key(r, "bandwidthMultiplier", document_number(&required_member(r, "bandwidthMultiplier")),
              document_range(required_member(options, "bandwidthMultiplier")));
    const json::Value& grid_range = required_member(options, "manualGridPoints");
    const double step = number_or(grid_range.find("step"), 10);
    const double grid = document_number(&required_member(r, "manualGridPoints"));
    // The grid is raised to the next multiple of the step and then clamped: with a step of 10, 143
    // becomes 150 and 140 stays. Clamping last keeps the result within the limits even when a
    // limit is not a multiple of the step.
    clamp_key(r, "manualGridPoints", step * std::ceil(grid / step), document_range(grid_range));
    const double lo = number_or(r.find("cropLowPct"), 1);
    const double hi = number_or(r.find("cropHighPct"), 99);
    // An equal or inverted pair is not swapped but reset as a whole: 60 and 40 become 1 and 99. A
    // pair such as 5 and 95 stays.
    if (lo >= hi) {
        r.set("cropLowPct", json::Value::floating(1));
        r.set("cropHighPct", json::Value::floating(99));
    }
}

// Sorts the two values, so 75 and 25 are stored as 25 and 75. Both are read before either is
// written; equal values are allowed. Both keys must be numbers by now, or the process ends.
void order_pair(json::Value& r, std::string_view low, std::string_view high) {
    const double a = document_number(&required_member(r, low));
    const double b = document_number(&required_member(r, high));
    r.set(std::string(low), round9(std::min(a, b)));
    r.set(std::string(high), round9(std::max(a, b)));
}

void post_boxplot(json::Value& r, const FeatureFamilyRow& row) {
    order_pair(r, "boxLowPct", "boxHighPct");
    order_pair(r, "whiskerLowPct", "whiskerHighPct");
    // The median and the sort switch are fixed: whatever was stored is overwritten with the
    // default median and with true.
    r.set("medianPct", default_member(row, "medianPct"));
    r.set("sortEnabled", json::Value::boolean(true));
    const json::Value& options = required_member(document(WindowDocument::boxplot), "options");
    // Rounded to a whole column count before clamping, so 2.5 counts as 3. A stored zero does not
    // get here, as the pre-step already put the default in its place.
    const double g = round_half_away(document_number(&required_member(r, "gridColumns")));
    clamp_key(r, "gridColumns", g, document_range(required_member(options, "gridColumns")));
}

void post_boat(json::Value& r) {
    auto is_false = [&](std::string_view key) {
        const json::Value* v = r.find(key);
        return v != nullptr && v->is_bool() && !v->as_bool();
    };
    // At least one of the three must not be switched off. Only an explicit false counts as off, so
    // a missing or non-boolean member leaves `showHeel` alone.
    if (is_false("showHeel") && is_false("showPitch") && is_false("showVmg")) r.set("showHeel", json::Value::boolean(true));
}

void set_contract(json::Value& value, const FeatureFamilyRow& row) {
    value.set("contractName", str(row.settings_contract_name));
    value.set("contractVersion", json::Value::unsigned_integer(row.settings_contract_version));
}

// Adjusts the document's defaults to what is kept as feature settings: some window keys are
// removed and a few are added. The contract is stamped last, replacing any contract members the
// source brought along.
json::Value build_default(const FeatureFamilyRow& row) {
    const std::string_view id = row.feature_id;
    json::Value out = source_default(id);
    if (!out.is_object()) internal_error("feature settings defaults must be an object");
    if (id == "table") {
        // An explicit null, so that the key exists in the default although no metric is chosen.
        out.set("sortMetricKey", json::Value());
        out.set("sortDescending", json::Value::boolean(true));
    } else if (id == "race_setup") {
        out.set("sharedDayLegs", json::Value::boolean(true));
    } else if (id == "track") {
        remove(out, {"zoom"});
    } else if (id == "race") {
        remove(out, {"metricKeys", "sectionsExpanded"});
    } else if (id == "boxplot") {
        remove(out, {"valueKeys", "sortValueKey"});
    } else if (id == "segments") {
        remove(out, {"valueKey"});
    }
    set_contract(out, row);
    return out;
}

// Each family row's default, built once from the parsed documents; a row outside the table is
// built on every call.
const json::Value& cached_default(const FeatureFamilyRow& row) {
    // The first call builds all defaults, and C++ makes other threads wait for it. `build_default`
    // must therefore not lead back here, because re-entering the initialisation of a static is
    // undefined. The list follows the order of `kFamilies`, so index `i` below fits both.
    static const std::vector<json::Value> defaults = [] {
        std::vector<json::Value> out;
        for (const FeatureFamilyRow& r : kFamilies) out.push_back(build_default(r));
        return out;
    }();
    for (std::size_t i = 0; i < std::size(kFamilies); ++i) {
        const FeatureFamilyRow& r = kFamilies[i];
        if (r.feature_id == row.feature_id && r.settings_contract_name == row.settings_contract_name &&
            r.settings_contract_version == row.settings_contract_version) {
            return defaults[i];
        }
    }
    // The returned reference holds until this thread next asks for a row outside the table;
    // defaults of table rows stay valid until the program ends.
    thread_local json::Value other;
    other = build_default(row);
    return other;
}

}  // namespace

std::span<const FeatureFamilyRow> feature_family_table() { return kFamilies; }

// Returns a pointer into the static table, or null for an unknown id. Pass that row on by
// reference and not as a copy, because `normalize_feature_value` recognises table rows by their
// address.
const FeatureFamilyRow* find_feature_family(std::string_view feature_id) {
    for (const FeatureFamilyRow& row : kFamilies) {
        if (row.feature_id == feature_id) return &row;
    }
    return nullptr;
}

json::Value default_feature_value(const FeatureFamilyRow& row) { return cached_default(row); }

namespace {

json::Value normalize_feature_value_of_row(const FeatureFamilyRow& row, uint32_t stored_version,
                                           const json::Value& value) {
    const std::string_view id = row.feature_id;
    // These seven families have their own normalisers, which get the value untouched; the stored
    // version, the generic steps and the contract stamp below play no part for them.
    if (id == "guided_races") return guided_race_workspace::normalize(value);
    if (id == "tuning") return tuning_workspace::normalize(value);
    if (id == "help") return help_guidance::normalize(value);
    if (id == "csv_import_profiles") return csv_import::normalize_profiles(value);
    if (id == "video") return media_workspace::normalize(value);
    if (id == "boat_identity") return boat_identity::write_document(boat_identity::collect_boats(value));
    if (id == "time_player") return time_player::normalize(value);

    // The pre-steps edit this copy. It is kept until the end because `post_special_moments` and
    // `post_filters` read from it again after the generic step.
    json::Value w = value;
    if (w.is_object()) {
        if (id == "display") {
            remove(w, {"alwaysShowWindowControls", "trackDeveloperLayerEnabled", "trackDeveloperMarksEnabled"});
        } else if (id == "boat") {
            remove(w, {"heelMinimumDeg", "heelMaximumDeg", "heelFilterMin", "heelFilterMax"});
        } else if (id == "race_setup") {
            pre_race_setup(w);
        } else if (id == "track" && stored_version < 5) {
            pre_track(w);
        } else if (id == "boxplot") {
            replace_zero_with_default(w, row, "gridColumns");
        } else if (id == "distribution") {
            pre_distribution(w, row, stored_version);
        }
    }
    // The default comes from the same row, so the keys that post-steps demand, such as
    // `manualGridPoints` or `boxLowPct`, depend on the documents' defaults supplying them.
    // Removing one there can end the process in `required_member`.
    const json::Value& d = cached_default(row);
    json::Value r = normalize_setting_value(id, "", &w, d);
    fill_missing_keys(w, r);
    if (id == "segments") {
        post_segments(r);
    } else if (id == "maneuver_detection") {
        post_special_moments(r, w);
    } else if (id == "maneuvers") {
        post_maneuvers(r);
    } else if (id == "filters") {
        post_filters(r, w);
    } else if (id == "start") {
        post_start(r);
    } else if (id == "distribution") {
        post_distribution(r);
    } else if (id == "boxplot") {
        post_boxplot(r, row);
    } else if (id == "boat") {
        post_boat(r);
    }
    // Stamped after all other steps, so the result carries the current contract even when the
    // input came from an older version.
    if (r.is_object()) set_contract(r, row);
    return r;
}

// The last value each family row normalised, with its answer: a load, a commit and its
// comparison normalise the same stored values again and again.
struct NormalizedMemo {
    bool filled = false;
    uint32_t stored_version = 0;
    json::Value input;
    json::Value output;
};

}  // namespace

json::Value normalize_feature_value(const FeatureFamilyRow& row, uint32_t stored_version, const json::Value& value) {
    // `std::less` gives a total order over pointers even when `row` is not an element of the
    // array, where the built-in `<` has no specified result. The two tests keep the subtraction
    // below inside the array.
    const std::less<const FeatureFamilyRow*> before;
    if (before(&row, std::begin(kFamilies)) || !before(&row, std::end(kFamilies))) {
        return normalize_feature_value_of_row(row, stored_version, value);  // a row outside the table
    }
    const auto index = static_cast<std::size_t>(&row - std::begin(kFamilies));
    // One slot per family and thread, so no lock is needed, and alternating between features does
    // not push out each other's answers.
    thread_local std::vector<NormalizedMemo> memos(std::size(kFamilies));
    NormalizedMemo& memo = memos[index];
    // The stored version belongs to the key: the same track value is migrated at version 4 but not
    // at version 5. Reuse relies on the result depending on nothing beyond row, version and value,
    // so a normaliser that read other state could return an outdated answer here.
    if (memo.filled && memo.stored_version == stored_version && json::identical(memo.input, value)) return memo.output;
    json::Value out = normalize_feature_value_of_row(row, stored_version, value);
    memo.filled = true;
    memo.stored_version = stored_version;
    memo.input = value;
    memo.output = out;
    return out;
}

}  // namespace tillerwise::host::feature_settings
