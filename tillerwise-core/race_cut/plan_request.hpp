#pragma once
// The race cut plan request: its fields and defaults, and the checks that run before any
// planning.

#include "base/result.hpp"
#include "race_cut/finish_gap.hpp"
#include "session/diagnostics.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::race_cut {

inline constexpr std::string_view kRaceCutPlanRequestName = "TillerwiseRaceCutPlanRequest";

std::string default_start_source();        // "slider"
std::string default_finish_method();       // "reference_updist"
std::string default_line_mode();           // "nearest"
std::string default_line_direction();      // "any"
std::string default_line_geometry_mode();  // "segment_plus_extension"

struct RaceCutPlanRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::vector<uint64_t> log_handles;
    double slider_start_ts = 0;
    double slider_end_ts = 0;
    std::optional<double> now_ms;
    std::string start_source = default_start_source();
    double start_event_window_ms = 300000;
    bool preview_start_selection = false;
    double prestart_minutes = 2;
    std::string finish_method = default_finish_method();
    std::string line_mode = default_line_mode();
    std::string line_direction = default_line_direction();
    std::string line_geometry_mode = default_line_geometry_mode();
    std::optional<uint64_t> reference_log_handle;
    std::optional<RaceCutLine> start_line;
    std::optional<RaceCutLine> finish_line;
    std::string reason;
    std::vector<RaceCutGapDecision> gap_decisions;
};

// One error diagnostic with that code and message.
Err<session::SessionDiagnostics> race_cut_error(std::string_view code, std::string_view message);
Err<session::SessionDiagnostics> race_cut_error_owned(std::string_view code, std::string&& message);

// `value` exactly one of `allowed`, else "race_cut_option_invalid", "Unsupported Race Cut {label}: {value}".
Result<Unit, session::SessionDiagnostics> check_race_cut_option(std::string_view label, std::string_view value,
                                                                std::span<const std::string_view> allowed);

// The contract, the slider range, the event window, the prestart and the five options, in
// that order; the first failure ends the check.
Result<Unit, session::SessionDiagnostics> validate_race_cut_plan_request(const RaceCutPlanRequest& request);

}  // namespace tillerwise::core::race_cut
