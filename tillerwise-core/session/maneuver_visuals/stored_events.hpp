#pragma once
// Reads of the stored maneuver datasets that the maneuver windows share: the events of one type
// in a log, the event id, the event's row and whether it lies in the selection, the boat
// identity of a log, the direction text of an event and the type presentation that a stored
// dataset carries. None of them fails: a dataset of any shape reads as what it holds.

#include "json/value.hpp"
#include "maneuver/presentation.hpp"
#include "session/core_session.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::session {

// The array under the type id (exact) in "eventsByType" of the log's dataset; empty otherwise.
std::vector<json::Value> maneuver_events_of_type(const ResidentLeanLog& log, std::string_view type_id);

// "eventTs" when the event has that key (a number, else none), else "htwTs" (a number, else none).
std::optional<double> maneuver_event_time(const json::Value& event);

// "{log id}|{time rounded half up to whole ms}", the time limited to the signed 64-bit range.
std::string maneuver_event_id(std::string_view log_id, double time_ms);

// The event's row: its non-negative integer "sourceIndex", else the number of leading rows whose
// finite time is below the event time, limited to the last row; none when that search needs a
// "ts" column the log lacks, or the event has no time.
std::optional<uint64_t> maneuver_event_row(const ResidentLeanLog& log, const json::Value& event);
bool maneuver_event_in_selection(const ResidentLeanLog& log, const json::Value& event,
                                 std::span<const RowRange> ranges);

// "{class}|boat:{n}" with a boat number, else "team:{team}", else "log:{id}" (lower-cased ASCII).
std::string maneuver_boat_identity_key(const ResidentLeanLog& log);

// "P->S" or "S->P" from one-letter tacks, else the "transitionLabel" (or "label") text.
std::string maneuver_direction_text(const json::Value& event);

// The first "typeSpecs" entry under the type id (exact) of the open logs' datasets, in session
// order, that decodes as a type presentation.
std::optional<maneuver::ManeuverTypePresentation> active_type_presentation_from_logs(const CoreSession& session,
                                                                                    std::string_view type_id);

}  // namespace tillerwise::core::session
