#pragma once
// Reads of the stored maneuver datasets that the maneuvers list and the maneuver visual windows
// share: the event id, the boat identity key, the events of one type, the row of an event and
// whether the selection holds it, the active type's stored presentation and the direction text.

#include "json/value.hpp"
#include "maneuver/presentation.hpp"
#include "model/core_session.hpp"
#include "model/resident_log.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

// "<log id>|<time rounded half up>", the time limited to the signed 64-bit range.
std::string maneuver_event_id(std::string_view log_id, double event_ts);

// "<class>|boat:<n>" with a boat number, else "team:<team>", else "log:<log id>" (class and
// team trimmed and ASCII-lower-cased).
std::string maneuver_boat_identity_key(const model::ResidentLeanLog& log);

// The stored events under the type id (exact) in "eventsByType"; empty when there are none.
std::span<const json::Value> maneuver_events_of_type(const model::ResidentLeanLog& log, std::string_view type_id);

// `eventTs` when the event has that key (none unless it is a number), else `htwTs`.
std::optional<double> maneuver_event_time(const json::Value& event);

// The event's row: its `sourceIndex` when that is a non-negative integer, else the count of
// leading rows whose finite time lies below the event time (at most the last row). None when
// the time search has no time or the log no "ts" column.
std::optional<uint64_t> maneuver_event_row(const model::ResidentLeanLog& log, const json::Value& event);

// Whether the event's row lies in one of the sorted, merged ranges.
bool maneuver_event_in_selection(const model::ResidentLeanLog& log, const json::Value& event,
                                 std::span<const model::RowRange> ranges);

// The first "typeSpecs" entry under the type id (exact) of the open logs' datasets, in session
// order, that reads as a presentation.
std::optional<maneuver::ManeuverTypePresentation> active_type_presentation_from_logs(const model::CoreSession& session,
                                                                                     std::string_view type_id);

// "P->S" from `fromTack` and `toTack` when both are one of P and S (trimmed, any case); else the
// event's `transitionLabel`, or its `label` without one; empty when that is not text.
std::string maneuver_direction_text(const json::Value& event);

}  // namespace tillerwise::core::windows
