/*
 * Turns a shortcut key and four flags about the page into a plan of changes, and encodes that plan
 * as JSON. It holds no state, so equal inputs give equal plans. A plan left at its defaults tells
 * the page that nothing was handled.
 */
#include "analysis_shortcuts/analysis_shortcuts.hpp"

#include "json/writer.hpp"

namespace tillerwise::host::analysis_shortcuts {

namespace {

namespace json = core::json;

// Keys are set in ascending order, as the plan's field promises; put a new filter at its
// alphabetical place.
json::Value full_filter_reset() {
    json::Value patch = json::Value::object();
    patch.set("commonPolarEnabled", json::Value::boolean(false));
    patch.set("commonPolarSliderPct", json::Value::unsigned_integer(25));
    patch.set("legs", json::Value::string("both"));
    patch.set("logMoments", json::Value::array());
    patch.set("maneuvers", json::Value::string("nofilter"));
    patch.set("polarSpeedFilters", json::Value::array());
    patch.set("polarStateKey", json::Value::string("off"));
    patch.set("raceLegsOnly", json::Value::boolean(false));
    patch.set("roundingSide", json::Value::string("both"));
    patch.set("roundings", json::Value::string("nofilter"));
    patch.set("sailGpInRaceOnly", json::Value::boolean(false));
    patch.set("sailGpMode", json::Value::string("none"));
    patch.set("selectedRace", json::Value::string("all"));
    patch.set("tacks", json::Value::string("both"));
    patch.set("valueFilters", json::Value::array());
    return patch;
}

}  // namespace

// The key is checked before the logs, so an unsupported key is an error even when no log is open.
Result<AnalysisShortcutPlan> plan(std::string_view key, bool has_open_logs, bool filters_foreground,
                                  bool track_visible, bool percentile_coloring_enabled) {
    if (key != "c" && key != "r") return core::err("unsupported analysis shortcut");
    AnalysisShortcutPlan out;
    if (!has_open_logs) return out;
    if (key == "r") {
        out.filter_patch = full_filter_reset();
        out.recompute_wind = true;
        out.dismiss_filters = true;
        out.handled = true;
    } else if (filters_foreground) {
        // Clears these two filters alone, unlike "r". Foreground filters take precedence over a
        // visible track.
        out.filter_patch.set("maneuvers", json::Value::string("nofilter"));
        out.filter_patch.set("roundings", json::Value::string("nofilter"));
        out.dismiss_filters = true;
        out.handled = true;
    } else if (track_visible) {
        // Carries the new state, not a toggle request: true when colouring was off.
        out.percentile_coloring_enabled = !percentile_coloring_enabled;
        out.handled = true;
    }
    return out;
}

std::string analysis_shortcut_plan_json(const AnalysisShortcutPlan& plan) { return json::encode_text(plan); }

}  // namespace tillerwise::host::analysis_shortcuts
