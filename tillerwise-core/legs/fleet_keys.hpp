#pragma once
// Fleet keys of logs (race type, race start, race, class, event, venue, UTC day) and their
// refinement by the place where each track begins.

#include "legs/leg_source_record.hpp"
#include "model/core_session.hpp"
#include "model/resident_log.hpp"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace tillerwise::core::legs {

inline constexpr double kStartAreaRadiusM = 10000.0;

struct StartAreaEntry {
    std::string fleet_key;
    uint64_t log_handle = 0;
};

// `ts`: the log's "ts" values.
std::string fleet_key_for_log(const model::ResidentLeanLog& log, std::span<const double> ts);

// Log handle to "{fleet key}:area:{anchor log id}"; handles the session does not hold are left out.
std::map<uint64_t, std::string> start_area_keys(const model::CoreSession& session,
                                                const std::vector<StartAreaEntry>& entries);

// Replaces each record's fleet key by its area key.
void split_start_areas(const model::CoreSession& session, std::vector<LegSourceRecord>& records);

}  // namespace tillerwise::core::legs
