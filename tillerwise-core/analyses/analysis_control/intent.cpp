/*
 * Checks an analysis control intent against the resident session and gathers the findings in one
 * list instead of stopping at the first. The small helpers decide whether a number or a mode is
 * acceptable and word the messages; the validator calls them for the leg options and reads the
 * session just for its logs and the focused log. Neither argument is changed, so the pipeline can
 * call it before it touches the model. The codec lines at the end build the JSON readers for the
 * two request records.
 */
#include "analyses/analysis_control/intent.hpp"

#include "legs/kernel.hpp"
#include "model/core_session.hpp"
#include "text/ascii.hpp"
#include "text/number_text.hpp"
#include "text/unicode.hpp"

#include <array>
#include <cmath>

namespace tillerwise::core::analyses {

using namespace diagnostics;
using namespace model;

// Makes an owning string of the mode the legs module names. The record's member initialiser and
// its JSON contract both call this function, so a record built in code and one read from JSON
// start with the same mode.
std::string default_offset_leg_mode() { return std::string(legs::default_offset_leg_mode()); }

namespace {

void intent_error(SessionDiagnostics& out, std::string_view code, std::string message) {
    out.push_back(SessionDiagnostic::error_owned(code, std::move(message)));
}

// Formats the limits quoted in range messages. The text is built from the pointer pair, so no
// terminating zero is needed. The size test comes first because taking two from the length of a
// shorter text would wrap round; "0.0" has three characters and becomes "0", while 2.5 keeps its
// fraction.
std::string intent_number_text(double value) {
    char buffer[text::kMaxDoubleTextLength];
    char* end = text::format_double(value, buffer);
    std::string out(buffer, end);
    // Whole numbers without the fraction part the contract form adds.
    if (out.size() > 2 && out.compare(out.size() - 2, 2, ".0") == 0) out.resize(out.size() - 2);
    return out;
}

// Zero passes. The finite test is what turns away positive infinity, which the comparison alone
// would let through.
bool intent_non_negative(double v) { return std::isfinite(v) && v >= 0; }

// Both limits are inclusive, and NaN or an infinity gets the same message as a number out of
// range. With limits -180 and 180, the value 180 passes and 180.5 yields "... must be between -180
// and 180".
void intent_bounded(SessionDiagnostics& out, double value, double lo, double hi, std::string_view code,
                    std::string_view name) {
    if (std::isfinite(value) && value >= lo && value <= hi) return;
    std::string message(name);
    message += " must be between ";
    message += intent_number_text(lo);
    message += " and ";
    message += intent_number_text(hi);
    intent_error(out, code, std::move(message));
}

// Compares a trimmed, lower-case copy, so " Gate " matches "gate". Just the verdict is returned:
// the intent keeps the text as it was written, and that is what the leg step receives.
bool accepted_offset_leg_mode(std::string_view mode) {
    static constexpr std::array<std::string_view, 8> kModes = {"auto", "offset", "single", "gate",
                                                               "on",   "off",    "force",  "none"};
    const std::string key = text::trimmed_lower_ascii(text::trim_unicode_whitespace(mode));
    for (std::string_view m : kModes) {
        if (key == m) return true;
    }
    return false;
}

}  // namespace

SessionDiagnostics validate_analysis_control_intent(const CoreSession& session, const AnalysisControlIntent& intent) {
    SessionDiagnostics out;
    // Resident wind options make sense just for a run that commits the intent's own wind, so five
    // conditions share one code. An intent with these options that is also detached and commits
    // wind breaks two rules and gets two findings, this one and the detached one.
    if (intent.resident_wind) {
        const AnalysisResidentWindOptions& rw = *intent.resident_wind;
        if (rw.contract_name != kAnalysisResidentWindOptionsContract || rw.contract_version != 1 ||
            !intent.commit_wind || intent.detached || intent.use_stored_wind) {
            intent_error(out, "analysis_control_resident_wind",
                         "Resident wind options require v1 options with explicit committed wind");
        }
    }
    // A detached intent must ask for at least one read and for none of the five changes. Since
    // those changes are what start the pipeline's projection, wind, leg, cross-log, maneuver and
    // derived-value steps, a valid detached run passes through all of them without doing work. Add
    // a new model-changing switch to `changes` too, or detached runs would accept it.
    if (intent.detached) {
        const bool reads = intent.recommend_swd || intent.fill_swd_settings || intent.previous_selected_leg ||
                           intent.use_stored_wind;
        const bool changes = intent.commit_wind || intent.auto_derived_scope || intent.leg_calculation ||
                             intent.recompute_cross_log || intent.recompute_maneuvers;
        if (!reads || changes) {
            intent_error(out, "analysis_control_detached",
                         "Detached analysis is limited to recommendations, saved wind resolution or leg viewport "
                         "reads without model changes");
        }
    }
    if (intent.contract_name != kAnalysisControlIntentContract) {
        intent_error(out, "analysis_control_contract_name",
                     "Expected " + std::string(kAnalysisControlIntentContract) + ", got " + intent.contract_name);
    }
    // The member's initial value is 0, so a record built in code without setting the version is
    // refused here.
    if (intent.contract_version != 1) {
        intent_error(out, "analysis_control_contract_version",
                     "Expected analysis control intent version 1, got " + std::to_string(intent.contract_version));
    }
    // The reason is judged after trimming, as the pipeline trims it too before adding suffixes
    // such as ":legs". A reason of blanks alone would leave just the suffix.
    if (text::trim_unicode_whitespace(intent.reason).empty()) {
        intent_error(out, "analysis_control_reason", "Analysis control reason must be non-empty");
    }
    // Required even with useStoredWind, because this angle is the fallback when the logs hold no
    // wind or disagree.
    if (!std::isfinite(intent.wind_deg)) {
        intent_error(out, "analysis_control_wind", "Analysis control windDeg must be finite");
    }
    // Two nulls mean no time bounds. One bound without the other fails both tests, as does a pair
    // holding NaN or an infinity, so later code meets either no bounds or two finite ones.
    const bool both_absent = !intent.from_ts_ms && !intent.to_ts_ms;
    const bool both_finite = intent.from_ts_ms && intent.to_ts_ms && std::isfinite(*intent.from_ts_ms) &&
                             std::isfinite(*intent.to_ts_ms);
    if (!both_absent && !both_finite) {
        intent_error(out, "analysis_control_time_range",
                     "Analysis control time bounds must both be finite or both be null");
    }
    if (session.logs().empty()) {
        intent_error(out, "analysis_control_no_open_logs", "Analysis controls require at least one resident log");
    }
    if (intent.focus_log_id && !session.handle_for_log_id(*intent.focus_log_id)) {
        intent_error(out, "analysis_control_focus_log", "Focused log " + *intent.focus_log_id + " is not resident");
    }
    // These checks apply just when leg options are present; an intent without them asks for no leg
    // calculation.
    if (intent.leg_calculation) {
        const AnalysisLegCalculationOptions& legs = *intent.leg_calculation;
        if (!intent_non_negative(legs.min_leg_dist_m)) {
            intent_error(out, "analysis_control_leg_min_distance",
                         "Leg minimum distance must be finite and non-negative");
        }
        if (!intent_non_negative(legs.min_leg_change_ms)) {
            intent_error(out, "analysis_control_leg_min_time",
                         "Leg minimum change time must be finite and non-negative");
        }
        if (!accepted_offset_leg_mode(legs.offset_leg_mode)) {
            intent_error(out, "analysis_control_offset_mode",
                         "Windward arrangement must be auto, offset, single, or gate");
        }
        if (!intent_non_negative(legs.min_offset_length_bl)) {
            intent_error(out, "analysis_control_min_offset_length_bl",
                         "Minimum offset length must be finite and non-negative");
        }
        if (!intent_non_negative(legs.min_loop_reach_length_m)) {
            intent_error(out, "analysis_control_min_loop_reach_length_m",
                         "Minimum loop reach length must be finite and non-negative");
        }
        // Search angles are signed, so the default of -40 for the offset mark is valid, and both
        // ends of the half turn are allowed.
        intent_bounded(out, legs.ww_mark_search_angle_deg, -180, 180, "analysis_control_ww_search_angle",
                       "Windward mark search angle");
        intent_bounded(out, legs.offset_mark_search_angle_deg, -180, 180, "analysis_control_offset_search_angle",
                       "Offset mark search angle");
        // In milliseconds, from 15 seconds to one hour; the default of 120000 is two minutes.
        intent_bounded(out, legs.mark_search_window_ms, 15000, 3600000, "analysis_control_mark_search_window",
                       "Mark search window");
        intent_bounded(out, legs.min_offset_distance_m, 0, 10000, "analysis_control_min_offset_distance",
                       "Minimum offset distance");
    }
    return out;
}

}  // namespace tillerwise::core::analyses

// The compiled codecs of the records of intent.hpp.
namespace tillerwise::core::json {
// Pairs with the TW_JSON_CODECS_EXTERN lines in the header, which name the same types and the same
// `read_text`. Keep the two sides in step when a record is added or removed.
TW_JSON_CODECS(analyses::AnalysisControlIntent, read_text);
TW_JSON_CODECS(analyses::AnalysisWindSettlementRequest, read_text);
}  // namespace tillerwise::core::json
