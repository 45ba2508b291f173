/*
 * Writes the filter settings into one text of labelled parts separated by "|". The helpers turn
 * lists, optional bounds and the all-defaults check into pieces, and the main function appends
 * them in a fixed sequence. It takes the lists from the state in the order they hold, so the
 * sorting done when the state is parsed is what gives equal selections equal text.
 */
#include "selection/filter_key.hpp"

#include "selection/number_text.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::selection {

namespace {

// An empty list gives an empty string, so its label stays in the key with nothing after it, as in
// "|lm:|sgt:".
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += items[i];
    }
    return out;
}

std::string optional_number(const std::optional<double>& v) { return v ? selection_number_text(*v) : std::string(); }

// Rounding mode, side and distances are not tested here, because the key carries them in either
// case. A new filter that depends on the wind angle or angle source has to be added to this test,
// or different wind angles would share one key while it is active.
bool all_defaults(const model::SelectionRequest& r, const SelectionFilterState& s, std::string_view common_polar) {
    return common_polar == "off" && r.filters.polar.state_key == "off" && r.filters.selected_race == "all" &&
           r.filters.selected_leg == "all" && !r.filters.race_legs_only && s.legs == "both" && s.tacks == "both" &&
           s.maneuvers == "nofilter" && s.roundings == "nofilter" && !s.sail_gp_in_race_only &&
           s.sail_gp_mode == "none" && s.log_moments.empty() && s.sail_gp_transitions.empty() &&
           s.value_filters.empty();
}

}  // namespace

std::string selection_filter_key(const model::SelectionRequest& request, const SelectionFilterState& state,
                                 bool include_common_polar) {
    const model::SelectionFilters& f = request.filters;
    std::string common_polar = "off";
    if (include_common_polar && state.common_polar.enabled) {
        common_polar = state.common_polar.mode + ":" + state.common_polar.grouping + ":" +
                       two_decimals_text(state.common_polar.slider_pct);
    }
    // With all filters at their defaults these neutral values stay, so a change of wind angle or
    // angle source leaves the key the same.
    std::string wind = "na";
    std::string angle_source = "na";
    std::string state_key = "off";
    if (!all_defaults(request, state, common_polar)) {
        // fmod keeps the sign of its input, so negative results are shifted up: 390 gives "30.00"
        // and -30 gives "330.00".
        double w = std::fmod(request.wind_angle_deg, 360.0);
        if (w < 0) w += 360.0;
        wind = two_decimals_text(w);
        angle_source = f.polar.angle_source;
        state_key = f.polar.state_key;
    }
    std::vector<std::string> value_filters;
    for (const SelectionValueFilter& v : state.value_filters) {
        // An unset bound is empty text, distinct from a bound of zero: a lower bound of 5 on sog
        // gives "sog:above:5:".
        value_filters.push_back(v.key + ":" + v.mode + ":" + optional_number(v.min) + ":" + optional_number(v.max));
    }
    const auto& m = f.maneuver;
    std::string key;
    key.reserve(256);
    key += "v:" + std::to_string(request.revisions.points_revision);
    key += "|w:" + wind;
    key += "|ps:" + angle_source;
    key += "|f:" + state_key;
    key += "|r:" + f.selected_race;
    key += "|l:" + f.selected_leg;
    key += f.race_legs_only ? "|rl:1" : "|rl:0";
    key += "|af:legs:" + state.legs;
    key += "|tacks:" + state.tacks;
    key += "|man:" + state.maneuvers;
    key += "|lm:" + joined(state.log_moments);
    key += "|sgt:" + joined(state.sail_gp_transitions);
    key += "|rnd:" + state.roundings;
    key += "|rm:" + state.rounding_mode;
    key += "|rs:" + state.rounding_side;
    key += "|rb:" + selection_number_text(state.round_before_m);
    key += "|ra:" + selection_number_text(state.round_after_m);
    key += "|rt:" + selection_number_text(state.round_time_sec);
    key += state.sail_gp_in_race_only ? "|ir:1" : "|ir:0";
    key += "|sgm:" + state.sail_gp_mode;
    // Gaps below one second share a key with one second: 0.4 and 1 both give "|tg:1".
    key += "|tg:" + selection_number_text(std::max(m.tack.min_gap_sec, 1.0));
    key += "|gg:" + selection_number_text(std::max(m.gybe.min_gap_sec, 1.0));
    key += "|tp:" + selection_number_text(m.tack.pre_sec);
    key += "|tq:" + selection_number_text(m.tack.post_sec);
    key += "|gp:" + selection_number_text(m.gybe.pre_sec);
    key += "|gq:" + selection_number_text(m.gybe.post_sec);
    key += "|mdk:" + m.dataset_key;
    key += "|vf:" + joined(value_filters);
    key += "|cp:" + common_polar;
    // Added only when an exact rounding is requested; legs 2 to 3 of race R1 give "|exact:R1:2>3:"
    // followed by the kind.
    if (const auto& exact = request.options.exact_rounding_event) {
        key += "|exact:" + exact->race_id + ":" + selection_number_text(round_half_away(exact->from_leg)) + ">" +
               selection_number_text(round_half_away(exact->to_leg)) + ":" + exact->kind;
    }
    return key;
}

}  // namespace tillerwise::core::selection
