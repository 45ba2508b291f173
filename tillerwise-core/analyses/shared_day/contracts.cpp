/*
 * Converts the shared-day records to JSON values, from single intervals up to the whole result,
 * and finally to text. Each serializer fills a member list in the order the keys are to appear and
 * hands it to an ordered object; larger records call the serializers of the records they contain.
 * Small local helpers fix how text, numbers, counts and arrays are written, so a change there
 * reaches the whole output. Nothing is stored between calls.
 */
#include "analyses/shared_day/contracts.hpp"

#include "json/writer.hpp"

namespace tillerwise::core::analyses {

using namespace model;

namespace {

using json::Value;

Value day_text(const std::string& s) { return Value::string(s); }
// Non-finite values are not tested here but passed on as they are; the null promised for them
// depends on the json code.
Value day_number(double v) { return Value::floating(v); }
Value day_count(uint64_t v) { return Value::unsigned_integer(v); }

// Calls write once per item and keeps the input order, so any sorting must be done before
// serialization. An empty vector gives an empty array, not null.
template <typename T, typename F>
Value day_array(const std::vector<T>& items, F&& write) {
    json::Array out;
    out.reserve(items.size());
    for (const T& item : items) out.push_back(write(item));
    return Value::array(std::move(out));
}

Value day_intervals(const std::vector<TimeInterval>& items) { return day_array(items, serialize_time_interval_value); }

}  // namespace

Value serialize_time_interval_value(const TimeInterval& interval) {
    json::Members m;
    m.reserve(2);
    m.emplace_back("startTsMs", day_number(interval.start_ts_ms));
    m.emplace_back("endTsMs", day_number(interval.end_ts_ms));
    return Value::ordered_object(std::move(m));
}

Value serialize_physical_leg_value(const PhysicalLeg& leg) {
    json::Members m;
    // The reserved size matches the number of keys below and only saves reallocations. It should
    // follow when a key is added, but a wrong number does not change the output.
    m.reserve(14);
    m.emplace_back("id", day_text(leg.id));
    m.emplace_back("logId", day_text(leg.log_id));
    m.emplace_back("kind", day_text(leg.kind));
    m.emplace_back("startIndex", day_count(leg.start_index));
    // Indexes and times follow different conventions: endIndex is one past the last row, while
    // endTsMs is the time of the last row itself. A leg over rows 10 to 19 has endIndex 20 and the
    // time of row 19.
    m.emplace_back("endIndex", day_count(leg.end_index));
    m.emplace_back("startTsMs", day_number(leg.start_ts_ms));
    m.emplace_back("endTsMs", day_number(leg.end_ts_ms));
    m.emplace_back("startX", day_number(leg.start_x));
    m.emplace_back("startY", day_number(leg.start_y));
    m.emplace_back("endX", day_number(leg.end_x));
    m.emplace_back("endY", day_number(leg.end_y));
    m.emplace_back("partialStart", Value::boolean(leg.partial_start));
    m.emplace_back("partialEnd", Value::boolean(leg.partial_end));
    m.emplace_back("boundaryReason", day_text(leg.boundary_reason));
    return Value::ordered_object(std::move(m));
}

Value serialize_day_leg_detection_value(const DayLegDetection& detection) {
    json::Members m;
    m.reserve(4);
    m.emplace_back("recording", day_intervals(detection.recording));
    m.emplace_back("physicalLegs", day_array(detection.physical_legs, serialize_physical_leg_value));
    // Ranges are written by position, not by key, to the form [start, end, reason]. One bad row 5
    // becomes [5, 6, "invalid_position_or_timestamp"], so reordering these three values would
    // break readers without any key going missing.
    m.emplace_back("unclassified", day_array(detection.unclassified, [](const UnclassifiedRange& r) {
                       return Value::array({day_count(r.start), day_count(r.end), day_text(r.reason)});
                   }));
    m.emplace_back("samplesInspected", day_count(detection.samples_inspected));
    return Value::ordered_object(std::move(m));
}

Value serialize_episode_membership_value(const EpisodeMembership& membership) {
    json::Members m;
    m.reserve(7);
    m.emplace_back("logId", day_text(membership.log_id));
    m.emplace_back("physicalLegId", day_text(membership.physical_leg_id));
    m.emplace_back("startIndex", day_count(membership.start_index));
    m.emplace_back("endIndex", day_count(membership.end_index));
    m.emplace_back("startTsMs", day_number(membership.start_ts_ms));
    m.emplace_back("endTsMs", day_number(membership.end_ts_ms));
    // True when the membership covers only part of its physical leg and also when the leg itself
    // was cut off at either end.
    m.emplace_back("partial", Value::boolean(membership.partial));
    return Value::ordered_object(std::move(m));
}

Value serialize_day_episode_value(const DayEpisode& episode) {
    json::Members m;
    m.reserve(9);
    m.emplace_back("id", day_text(episode.id));
    m.emplace_back("legNo", day_count(episode.leg_no));
    m.emplace_back("kind", day_text(episode.kind));
    m.emplace_back("startTsMs", day_number(episode.start_ts_ms));
    m.emplace_back("endTsMs", day_number(episode.end_ts_ms));
    // The plain start and end are those of the leg the episode was built around; the coverage pair
    // spans the earliest start and the latest end among the memberships, so the two pairs can
    // differ.
    m.emplace_back("coverageStartTsMs", day_number(episode.coverage_start_ts_ms));
    m.emplace_back("coverageEndTsMs", day_number(episode.coverage_end_ts_ms));
    m.emplace_back("participantCount", day_count(episode.participant_count));
    m.emplace_back("memberships", day_array(episode.memberships, serialize_episode_membership_value));
    return Value::ordered_object(std::move(m));
}

Value serialize_day_chooser_entry_value(const DayChooserEntry& entry) {
    json::Members m;
    m.reserve(10);
    m.emplace_back("id", day_text(entry.id));
    // Rows built by build_day_chooser carry either an episode id or a log id. The other one is
    // written as null, which lets a reader tell an episode row from an unclassified one.
    m.emplace_back("episodeId", entry.episode_id ? day_text(*entry.episode_id) : Value());
    m.emplace_back("category", day_text(entry.category));
    m.emplace_back("kind", day_text(entry.kind));
    m.emplace_back("legNo", entry.leg_no ? day_count(*entry.leg_no) : Value());
    m.emplace_back("participantCount", day_count(entry.participant_count));
    m.emplace_back("startTsMs", day_number(entry.start_ts_ms));
    m.emplace_back("endTsMs", day_number(entry.end_ts_ms));
    m.emplace_back("logId", entry.log_id ? day_text(*entry.log_id) : Value());
    m.emplace_back("coSailingMs", day_number(entry.co_sailing_ms));
    return Value::ordered_object(std::move(m));
}

Value serialize_day_chooser_boat_value(const DayChooserBoat& boat) {
    json::Members m;
    m.reserve(5);
    m.emplace_back("logId", day_text(boat.log_id));
    m.emplace_back("name", day_text(boat.name));
    m.emplace_back("recording", day_intervals(boat.recording));
    // A shorter form of the physical leg: rows, positions and boundary reason are left out, and
    // the two partial flags have already been joined into one.
    m.emplace_back("physicalLegs", day_array(boat.physical_legs, [](const DayChooserLeg& leg) {
                       json::Members l;
                       l.reserve(5);
                       l.emplace_back("id", day_text(leg.id));
                       l.emplace_back("kind", day_text(leg.kind));
                       l.emplace_back("startTsMs", day_number(leg.start_ts_ms));
                       l.emplace_back("endTsMs", day_number(leg.end_ts_ms));
                       l.emplace_back("partial", Value::boolean(leg.partial));
                       return Value::ordered_object(std::move(l));
                   }));
    m.emplace_back("unclassified", day_intervals(boat.unclassified));
    return Value::ordered_object(std::move(m));
}

Value serialize_day_chooser_value(const DayChooser& chooser) {
    json::Members m;
    m.reserve(7);
    m.emplace_back("contractVersion", day_count(chooser.contract_version));
    m.emplace_back("entries", day_array(chooser.entries, serialize_day_chooser_entry_value));
    // Both orders list entry ids, not positions, so they refer to the entries array above by its
    // id key. An id in sharedOrder also appears in activityOrder.
    m.emplace_back("sharedOrder", day_array(chooser.shared_order, day_text));
    m.emplace_back("activityOrder", day_array(chooser.activity_order, day_text));
    m.emplace_back("boats", day_array(chooser.boats, serialize_day_chooser_boat_value));
    m.emplace_back("startTsMs", chooser.start_ts_ms ? day_number(*chooser.start_ts_ms) : Value());
    m.emplace_back("endTsMs", chooser.end_ts_ms ? day_number(*chooser.end_ts_ms) : Value());
    return Value::ordered_object(std::move(m));
}

Value serialize_shared_day_legs_value(const SharedDayLegs& legs) {
    json::Members detections;
    detections.reserve(legs.detections.size());
    // Detections become an object keyed by log id rather than an array, with the keys in the order
    // of the map.
    for (const auto& [log_id, detection] : legs.detections) {
        detections.emplace_back(log_id, serialize_day_leg_detection_value(detection));
    }
    json::Members m;
    m.reserve(6);
    m.emplace_back("configVersion", day_count(legs.config_version));
    // The chooser is built after the rest of the result, so it may be absent; the key is still
    // written, with null.
    m.emplace_back("chooser", legs.chooser ? serialize_day_chooser_value(*legs.chooser) : Value());
    m.emplace_back("episodes", day_array(legs.episodes, serialize_day_episode_value));
    m.emplace_back("detections", Value::ordered_object(std::move(detections)));
    m.emplace_back("cacheHits", day_count(legs.cache_hits));
    // Counts only rows read by fresh detections. Logs answered from the cache add to cacheHits
    // instead and leave this number alone.
    m.emplace_back("samplesInspected", day_count(legs.samples_inspected));
    return Value::ordered_object(std::move(m));
}

std::string shared_day_legs_json(const SharedDayLegs& legs) { return json::to_text(serialize_shared_day_legs_value(legs)); }

}  // namespace tillerwise::core::analyses
