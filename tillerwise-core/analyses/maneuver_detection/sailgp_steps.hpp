#pragma once
// The SailGP steps of maneuver detection over a resident log: the flight-mode transitions and,
// for kept tacks and gybes, the invert timing of the "angle_ca1_deg" flip against the
// true-wind-angle flip. Both pack the resident columns for the packed kernels.

#include "analyses/maneuver_detection/detection_config.hpp"
#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "maneuver/sailgp_transitions.hpp"
#include "maneuver/side_change.hpp"
#include "model/resident_log.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::analyses {

struct SailGpTransitionStepResult {
    std::vector<maneuver::SailGpTransitionRecord> transitions;
    uint64_t diagnostic_count = 0;
    std::map<std::string, uint64_t> rejection_counts;
};

// A kernel invert-timing row without its event index; row i belongs to event i of the step's
// event list (tacks, then gybes).
struct InvertTimingRow {
    double twa_flip_ts = 0, ca1_flip_ts = 0, invert_time_sec = 0, maneuver_start_ts = 0, maneuver_end_ts = 0;
    int32_t source_index = 0;
    uint8_t type_code = 0, status_code = 0, reason_code = 0;
};

struct InvertTimingResult {
    std::string invert_twa_source;
    std::string ca1_source = "angle_ca1_deg";
    std::vector<InvertTimingRow> rows;
};

// The reason key of a transition diagnostic's reason code ("unknown" for any other code).
std::string_view sailgp_transition_reason_key(uint8_t reason_code);

// A SailGP log: its SailGP flag, or the source text "influx" (trimmed, any ASCII case).
bool is_sailgp_log(const model::ResidentLeanLog& log);

// The kept transitions of the log, with the diagnostic count and the rejections by reason.
// Missing columns give the empty result; a length mismatch or a kernel error fails with one
// "maneuver_sailgp_transition_failed" diagnostic.
Result<SailGpTransitionStepResult, diagnostics::SessionDiagnostic> detect_sailgp_transitions(
    const model::ResidentLeanLog& log, std::span<const double> ts, const ManeuverDetectionConfig& config);

// One timing row per kept tack, then gybe; none when the log is no SailGP log, has no kept
// event or no "angle_ca1_deg" column. Failures carry "maneuver_sailgp_invert_timing_failed".
Result<std::optional<InvertTimingResult>, diagnostics::SessionDiagnostic> compute_sailgp_invert_timing(
    const model::ResidentLeanLog& log, std::span<const double> ts, const std::vector<maneuver::SideChangeRecord>& tacks,
    const std::vector<maneuver::SideChangeRecord>& gybes, std::string_view twa_source);

}  // namespace tillerwise::core::analyses
