/*
 * Checks the request part that both visual windows share and collects everything wrong with it in
 * one pass. A failing check appends an error and the next one still runs, so the caller sees all
 * problems together, in a fixed order. The session is only read, to compare its revisions with
 * those that the request names. The small functions before the validator supply JSON defaults, the
 * smoothing range and the wind revision.
 */
#include "windows/maneuver_visuals/visual_request.hpp"

#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <cmath>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace maneuver_visuals {
// Functions, not constants, because the JSON contract hands their addresses to defaulted_by. The
// values for the boat filter and the draw mode must equal the initial values in
// ManeuverVisualCommonRequest.
std::string default_boat_filter() { return "__all"; }
std::string default_selected_draw_mode() { return "emphasize"; }
std::string default_bearing_reference() { return "true"; }
}  // namespace maneuver_visuals

// 0 and 30 pass, while -0.1, 30.5, NaN and the infinities fail.
bool maneuver_smoothing_in_range(double seconds) { return std::isfinite(seconds) && seconds >= 0 && seconds <= 30; }

uint64_t maneuver_visual_wind_revision(const CoreSession& session) { return session.revisions().derived_revision; }

SessionDiagnostics validate_maneuver_visual_request(const CoreSession& session,
                                                   const ManeuverVisualCommonRequest& request,
                                                   std::string_view contract_name, uint32_t contract_version,
                                                   std::string_view expected_contract_name) {
    SessionDiagnostics out;
    check_request_contract(out, "maneuver_visual_request_contract_name", "maneuver_visual_request_contract_version",
                           expected_contract_name, "Maneuver visual request", contract_name, contract_version);
    // The message is copied into a string that the diagnostic owns, since out outlives the local
    // scope result.
    if (auto scope = request.fleet_role_scope.validate(); !scope) {
        out.push_back(SessionDiagnostic::error_owned("maneuver_visual_fleet_role_scope", std::string(scope.error())));
    }
    // Only the active type is trimmed and lowered; the allowed ids and prefixes are compared as
    // given. " Tack " becomes "tack" and matches the id "tack" or the prefix "ta", but not the id
    // "Tack", so the host has to send lower-case entries.
    const std::string type = text::trimmed_lower_ascii(request.active_type);
    if (type.empty()) {
        out.push_back(SessionDiagnostic::error("maneuver_visual_active_type",
                                               "Maneuver visual request requires an active type"));
    }
    // With both lists empty every type is allowed. Otherwise one match in either list is enough.
    if (!request.allowed_type_ids.empty() || !request.allowed_type_prefixes.empty()) {
        bool allowed = false;
        for (const std::string& id : request.allowed_type_ids) allowed = allowed || id == type;
        for (const std::string& prefix : request.allowed_type_prefixes) {
            // substr stops at the end of a short type, so "ta" against the prefix "tack" compares
            // "ta" and fails. An empty prefix matches every type.
            allowed = allowed || std::string_view(type).substr(0, prefix.size()) == prefix;
        }
        if (!allowed) {
            out.push_back(SessionDiagnostic::error_owned("maneuver_visual_active_type_not_allowed",
                                                         "Maneuver type " + type + " is not allowed by the host projection"));
        }
    }
    // Trimmed but not lowered: " emphasize " passes and "Emphasize" fails. The request keeps its
    // untrimmed text, so code that reads the mode later has to trim it too.
    const std::string_view draw_mode = text::trim_unicode_whitespace(request.selected_draw_mode);
    if (draw_mode != "emphasize" && draw_mode != "selected_only") {
        out.push_back(SessionDiagnostic::error("maneuver_visual_selected_draw_mode",
                                               "Maneuver selected draw mode must be emphasize or selected_only"));
    }
    if (!std::isfinite(request.wind_angle_deg)) {
        out.push_back(SessionDiagnostic::error("maneuver_visual_wind_angle", "Maneuver visual wind angle must be finite"));
    }
    if (!sail_gp_filter_is_valid(request.sail_gp_filter)) {
        out.push_back(SessionDiagnostic::error("maneuver_visual_sail_gp_filter",
                                               "Maneuver SailGP filter settings are invalid"));
    }
    const auto& r = session.revisions();
    // The expected members are references into the request, so the table must not outlive this
    // call.
    const struct {
        const std::optional<uint64_t>& expected;
        uint64_t current;
        std::string_view code;
        std::string_view message;
    } revisions[] = {
        {request.model_revision, r.model_revision, "maneuver_visual_stale_model_revision",
         "Maneuver visual model revision is stale"},
        {request.selection_revision, r.selection_revision, "maneuver_visual_stale_selection_revision",
         "Maneuver visual selection revision is stale"},
        {request.wind_revision, maneuver_visual_wind_revision(session), "maneuver_visual_stale_wind_revision",
         "Maneuver visual wind revision is stale"},
        {request.maneuver_revision, r.maneuver_revision, "maneuver_visual_stale_maneuver_revision",
         "Maneuver visual maneuver revision is stale"},
    };
    // A revision that the request leaves out is not checked. Any difference is stale, in either
    // direction: with the session at 8, both 7 and 9 fail.
    for (const auto& check : revisions) {
        if (check.expected && *check.expected != check.current) {
            out.push_back(SessionDiagnostic::error(check.code, check.message));
        }
    }
    return out;
}

}  // namespace tillerwise::core::windows
