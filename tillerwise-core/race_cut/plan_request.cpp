#include "race_cut/plan_request.hpp"

#include <cmath>

namespace tillerwise::core::race_cut {

std::string default_start_source() { return "slider"; }
std::string default_finish_method() { return "reference_updist"; }
std::string default_line_mode() { return "nearest"; }
std::string default_line_direction() { return "any"; }
std::string default_line_geometry_mode() { return "segment_plus_extension"; }

Err<session::SessionDiagnostics> race_cut_error(std::string_view code, std::string_view message) {
    return Err<session::SessionDiagnostics>{{session::SessionDiagnostic::error(code, message)}};
}

Err<session::SessionDiagnostics> race_cut_error_owned(std::string_view code, std::string&& message) {
    return Err<session::SessionDiagnostics>{{session::SessionDiagnostic::error_owned(code, std::move(message))}};
}

Result<Unit, session::SessionDiagnostics> check_race_cut_option(std::string_view label, std::string_view value,
                                                                std::span<const std::string_view> allowed) {
    for (const auto a : allowed) {
        if (a == value) return Unit{};
    }
    std::string message = "Unsupported Race Cut ";
    message.append(label).append(": ").append(value);
    return race_cut_error_owned("race_cut_option_invalid", std::move(message));
}

Result<Unit, session::SessionDiagnostics> validate_race_cut_plan_request(const RaceCutPlanRequest& r) {
    if (r.contract_name != kRaceCutPlanRequestName || r.contract_version != 1) {
        return race_cut_error("race_cut_contract_unsupported", "Unsupported Race Cut plan request contract.");
    }
    if (!std::isfinite(r.slider_start_ts) || !std::isfinite(r.slider_end_ts) || !(r.slider_end_ts > r.slider_start_ts)) {
        return race_cut_error("race_cut_time_range_invalid", "Race Cut requires a finite selected start and end time.");
    }
    if (!std::isfinite(r.start_event_window_ms) || r.start_event_window_ms < 0) {
        return race_cut_error("race_cut_event_window_invalid",
                              "Race Cut start-event window must be finite and non-negative.");
    }
    if (!std::isfinite(r.prestart_minutes) || r.prestart_minutes < 0) {
        return race_cut_error("race_cut_prestart_invalid", "Race Cut prestart minutes must be finite and non-negative.");
    }
    static constexpr std::string_view kSources[] = {"slider", "event"};
    static constexpr std::string_view kMethods[] = {"reference_updist", "start_line", "finish_line"};
    static constexpr std::string_view kModes[] = {"nearest", "previous", "next"};
    static constexpr std::string_view kDirections[] = {"any", "starting", "opposite"};
    static constexpr std::string_view kReferenceDirections[] = {"any", "starting", "opposite", "same_reference",
                                                                "opposite_reference"};
    static constexpr std::string_view kGeometries[] = {"segment_plus_extension", "segment_only"};
    const bool reference = r.finish_method == "reference_updist";
    for (auto check : {check_race_cut_option("start source", r.start_source, kSources),
                       check_race_cut_option("finish method", r.finish_method, kMethods),
                       check_race_cut_option("line mode", r.line_mode, kModes),
                       check_race_cut_option("line direction", r.line_direction,
                                             reference ? std::span<const std::string_view>(kReferenceDirections)
                                                       : std::span<const std::string_view>(kDirections)),
                       check_race_cut_option("line geometry", r.line_geometry_mode, kGeometries)}) {
        if (!check) return Err<session::SessionDiagnostics>{std::move(check).error()};
    }
    return Unit{};
}

}  // namespace tillerwise::core::race_cut
