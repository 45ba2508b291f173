#pragma once
// Imported observations read from the logs' own line information, and the RaceSense
// reduction of repeated start-line reports to one canonical observation per start.

#include "base/result.hpp"
#include "lines/list_ops.hpp"
#include "lines/observation.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tillerwise::core::session {
class CoreSession;
struct ResidentLeanLog;
}  // namespace tillerwise::core::session

namespace tillerwise::core::lines {

// (family, asset key) of a log.
std::pair<std::string, std::string> log_origin(const session::ResidentLeanLog& log);
bool is_mark_log(const session::ResidentLeanLog& log);
Result<std::vector<LineObservation>, Diagnostics> collect_imported_observations(const session::CoreSession& session);

struct RaceSenseCandidate {
    const LineObservation* line_end = nullptr;
    const LineObservation* signal = nullptr;
    int64_t start_second = 0;
    int64_t distance_ms = 0;
    bool from_import = false;
};

bool is_racesense_observation(const LineObservation& observation);
bool racesense_candidate_better(const RaceSenseCandidate& a, const RaceSenseCandidate& b);
Result<LineObservation, Diagnostics> racesense_canonical_observation(const LineObservation& source, int64_t start_second,
                                                                     double now_ms);
Result<std::vector<LineObservation>, Diagnostics> derive_racesense_canonical(const std::vector<LineObservation>& imported,
                                                                             const std::vector<LineObservation>& existing,
                                                                             double now_ms);

}  // namespace tillerwise::core::lines
