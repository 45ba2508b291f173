#pragma once
// JSON writers of the shared-day legs: ordered objects with their keys in contract order, every
// key always written, absent optionals and non-finite numbers as null.

#include "json/value.hpp"
#include "model/shared_day_records.hpp"

#include <string>

namespace tillerwise::core::analyses {

using namespace model;

json::Value serialize_time_interval_value(const TimeInterval& interval);
json::Value serialize_physical_leg_value(const PhysicalLeg& leg);
json::Value serialize_day_leg_detection_value(const DayLegDetection& detection);
json::Value serialize_episode_membership_value(const EpisodeMembership& membership);
json::Value serialize_day_episode_value(const DayEpisode& episode);
json::Value serialize_day_chooser_entry_value(const DayChooserEntry& entry);
json::Value serialize_day_chooser_boat_value(const DayChooserBoat& boat);
json::Value serialize_day_chooser_value(const DayChooser& chooser);
json::Value serialize_shared_day_legs_value(const SharedDayLegs& legs);
// The same as compact JSON text.
std::string shared_day_legs_json(const SharedDayLegs& legs);

}  // namespace tillerwise::core::analyses
