#pragma once
// JSON writers of the shared-day legs: ordered objects with their keys in contract order, every
// key always written, absent optionals and non-finite numbers as null.

#include "json/value.hpp"
#include "model/shared_day_records.hpp"

#include <string>

namespace tillerwise::core::analyses {

json::Value serialize_time_interval_value(const model::TimeInterval& interval);
json::Value serialize_physical_leg_value(const model::PhysicalLeg& leg);
json::Value serialize_day_leg_detection_value(const model::DayLegDetection& detection);
json::Value serialize_episode_membership_value(const model::EpisodeMembership& membership);
json::Value serialize_day_episode_value(const model::DayEpisode& episode);
json::Value serialize_day_chooser_entry_value(const model::DayChooserEntry& entry);
json::Value serialize_day_chooser_boat_value(const model::DayChooserBoat& boat);
json::Value serialize_day_chooser_value(const model::DayChooser& chooser);
json::Value serialize_shared_day_legs_value(const model::SharedDayLegs& legs);
// The same as compact JSON text.
std::string shared_day_legs_json(const model::SharedDayLegs& legs);

}  // namespace tillerwise::core::analyses
