#pragma once
// The stored form of what maneuver detection finds on one log: the event objects of tacks and
// gybes, SailGP transitions, roundings, wind crossings and candidate diagnostics, and the
// "TillerwiseManeuverDataset" document that holds them.

#include "analyses/maneuver_detection/sailgp_steps.hpp"
#include "analyses/maneuver_detection/special_moments.hpp"
#include "json/value.hpp"
#include "maneuver/rounding.hpp"
#include "maneuver/sailgp_transitions.hpp"
#include "maneuver/side_change.hpp"
#include "model/resident_log.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::analyses {

inline constexpr std::string_view kManeuverDatasetContract = "TillerwiseManeuverDataset";
inline constexpr uint32_t kManeuverDatasetContractVersion = 1;

// A side sign as a side ("L" / "W" / empty) and as a tack ("P" / "S" / empty).
std::string_view maneuver_side_letter(int8_t sign);
std::string_view maneuver_tack_letter(int8_t sign);
// "<from>-><to>", e.g. "P->S" or "H2->H1".
std::string maneuver_transition_label(std::string_view from, std::string_view to);

// The metric at time t (ms): binary search on "ts", linear interpolation between neighbouring
// rows, clamped to the first and last rows; none when t, the rows or the columns give nothing.
std::optional<double> metric_value_at_time(const model::ResidentLeanLog& log, std::string_view key, double t);

// key -> number only when `present` and the number is finite; an existing key is replaced.
void insert_finite_number(json::Value& object, std::string key, bool present, double value);
// key -> number when finite, else null.
void insert_number_or_null(json::Value& object, std::string key, double value);

// "h2h1", "h1f", "h2f" for SailGP transition type codes 1, 2, 3; empty for any other code.
std::string_view sailgp_transition_type_id(uint8_t type_code);

// The type's presentation object; "crossLabel" removed for "h1f", "h2f" and "h2h1".
json::Value maneuver_type_spec_value(std::string_view type_id);

// A kept tack or gybe as a stored event; `timing` and its `row` for the event together add the
// invert-timing fields.
json::Value side_change_event_value(const model::ResidentLeanLog& log, const maneuver::SideChangeRecord& record,
                                    const InvertTimingResult* timing, const InvertTimingRow* row);

// A kept SailGP transition as a stored event, with metrics read at its time.
json::Value sailgp_transition_event_value(const model::ResidentLeanLog& log,
                                          const maneuver::SailGpTransitionRecord& record);

// The rounding kernel's event as a JSON object (non-finite numbers as null).
json::Value rounding_event_base_value(const maneuver::ManeuverRoundingEvent& event);
// Completes a rounding object with the keys every stored event carries; a value that is not
// an object is returned unchanged.
json::Value enrich_rounding_event_value(json::Value value);

// Appends one {"type": "wind_cross", ...} object per record, in record order.
void wind_cross_event_values(std::span<const maneuver::SideChangeRecord> records, std::vector<json::Value>& out);
// One examined side-change candidate, kept or dropped, with its reason and lateral test.
json::Value candidate_diagnostic_value(const maneuver::SideChangeRecord& record);

// "keep", "lateral", "angle", ... "unknown" for a candidate reason code, and the short code
// ("OK", "LAT", ... "UNK") of such a key.
std::string_view candidate_reason_key(uint8_t reason_code);
std::string_view candidate_reason_short_code(std::string_view reason_key);
// Dropped candidates (status other than keep) counted by reason key.
std::map<std::string, uint64_t> candidate_rejection_counts(std::span<const maneuver::SideChangeRecord> diagnostics);

// Everything one detection run found on one log.
struct ManeuverDatasetInputs {
    uint64_t generation = 0;
    std::string key;
    std::string wind_key;
    double wind_angle = std::numeric_limits<double>::quiet_NaN();
    double updated_at_ms = std::numeric_limits<double>::quiet_NaN();
    std::span<const maneuver::SideChangeRecord> tacks;
    std::span<const maneuver::SideChangeRecord> gybes;
    std::span<const maneuver::SideChangeRecord> wind_crosses;
    std::span<const maneuver::ManeuverRoundingEvent> roundings;
    std::span<const maneuver::SailGpTransitionRecord> transitions;
    const InvertTimingResult* invert_timing = nullptr;  // none: the step did not apply
    SpecialMomentsResult* special_moments = nullptr;  // its events and state move into the document
    std::span<const maneuver::SideChangeRecord> candidate_diagnostics;
    std::map<std::string, uint64_t> rejection_counts;
};

// The "TillerwiseManeuverDataset" version 1 document of one log. Never fails.
json::Value build_maneuver_dataset(const model::ResidentLeanLog& log, const ManeuverDatasetInputs& inputs);

}  // namespace tillerwise::core::analyses
