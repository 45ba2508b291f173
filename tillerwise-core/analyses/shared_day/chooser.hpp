#pragma once
// The shared-day leg chooser: the leg picker's rows (one per episode and per unclassified stretch
// of a boat, each episode classified as sailed alone, briefly or for a sustained time together, or
// as a portion of a larger fleet leg), the two stepping orders and one lane per boat.

#include "model/shared_day_records.hpp"

#include <string>
#include <vector>

namespace tillerwise::core::model {
class CoreSession;
struct ResidentLeanLog;
}  // namespace tillerwise::core::model

namespace tillerwise::core::analyses {

// Built from the finished result (its chooser is not read); never fails. Logs the session no
// longer holds get no lane and no rows.
model::DayChooser build_day_chooser(const model::CoreSession& session, const model::SharedDayLegs& legs);

// The boat's lane name: its team name when not blank, else "Boat <number>", else its log id.
std::string day_boat_name(const model::ResidentLeanLog& log);

// Sorted by start (total order), touching or overlapping intervals merged.
std::vector<model::TimeInterval> merge_time_intervals(std::vector<model::TimeInterval> intervals);

// The longest time two different boats of the episode sailed it together; 0 without such a pair.
double co_sailing_ms(const model::DayEpisode& episode);

}  // namespace tillerwise::core::analyses
