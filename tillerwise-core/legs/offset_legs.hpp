#pragma once
// Offset legs: per detected windward-mark episode, whether the short leg between the windward
// mark and its offset mark counts ("joint_offset_v1"), the rewrite of the boats' leg_kind and
// upwindleg rows, the settling of the windward visits left "pending-offset", and the
// "offsetLegOverlay" annotation of each log.

#include "json/contract.hpp"
#include "json/value.hpp"
#include "legs/leg_source_record.hpp"
#include "legs/offset_marks.hpp"
#include "legs/windward_arrangement.hpp"
#include "model/mutations/mutation_request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::legs {

inline constexpr std::string_view kOffsetDetectorRevision = "joint_offset_v1";

struct OffsetDecision {
    std::string episode_id;
    std::string race_key;
    std::string mode;
    bool applied = false;
    double distance_m = 0.0;
    double distance_bl = 0.0;
    double reference_boat_length_m = 0.0;
    bool reference_length_fallback = false;
    std::string reason;
    bool uncertain = false;
    std::string detector_revision{kOffsetDetectorRevision};
    legs::offset_marks::Episode episode;
};

// One decision per episode, in order; sets each episode's `applied` and `evidence` and rewrites
// the rows of the included offset legs. `mode`: "on", "off", "gate" or "auto".
std::vector<OffsetDecision> decide_offset_legs(std::vector<LegSourceRecord>& records,
                                               std::vector<legs::offset_marks::Episode>& episodes,
                                               std::string_view mode, double min_offset_length_bl);

// Settles the visits whose arrangement is "pending-offset".
void resolve_pending_offset_visits(std::vector<WindwardArrangementDecision>& visits,
                                   const std::vector<OffsetDecision>& decisions, std::string_view mode);

// The episode's object with the search fields of this log; nothing when it cannot be written.
std::optional<json::Value> offset_search_json(const OffsetDecision& decision, std::string_view log_id);

// The decisions whose episode has a passage of the log, in order.
std::vector<const OffsetDecision*> offset_searches_for_log(const std::vector<OffsetDecision>& decisions,
                                                           std::string_view log_id);

// "setWindAnnotations" with "offsetLegOverlay": {"searches": [...]}.
model::CoreSessionMutationRequest offset_leg_overlay_request(uint64_t log_handle, std::string_view log_id,
                                                               const std::vector<const OffsetDecision*>& decisions);

}  // namespace tillerwise::core::legs

namespace tillerwise::core::json {

template <>
struct RecordContract<legs::OffsetDecision> {
    using T = legs::OffsetDecision;
    static constexpr std::string_view name = "OffsetDecision";
    static constexpr auto fields = std::make_tuple(
        field("episodeId", &T::episode_id), field("raceKey", &T::race_key), field("mode", &T::mode),
        field("applied", &T::applied), field("distanceM", &T::distance_m), field("distanceBL", &T::distance_bl),
        field("referenceBoatLengthM", &T::reference_boat_length_m),
        field("referenceLengthFallback", &T::reference_length_fallback), field("reason", &T::reason),
        field("uncertain", &T::uncertain), field("detectorRevision", &T::detector_revision),
        field("episode", &T::episode));
};

}  // namespace tillerwise::core::json
