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

namespace tillerwise::core::model {
class CoreSession;
struct ResidentLeanLog;
}  // namespace tillerwise::core::model

namespace tillerwise::core::session {

// (family, asset key) of a log.
std::pair<std::string, std::string> log_origin(const model::ResidentLeanLog& log);
bool is_mark_log(const model::ResidentLeanLog& log);
Result<std::vector<lines::LineObservation>, lines::Diagnostics> collect_imported_observations(const model::CoreSession& session);

struct RaceSenseCandidate {
    const lines::LineObservation* line_end = nullptr;
    const lines::LineObservation* signal = nullptr;
    int64_t start_second = 0;
    int64_t distance_ms = 0;
    bool from_import = false;
};

bool is_racesense_observation(const lines::LineObservation& observation);
bool racesense_candidate_better(const RaceSenseCandidate& a, const RaceSenseCandidate& b);
Result<lines::LineObservation, lines::Diagnostics> racesense_canonical_observation(const lines::LineObservation& source, int64_t start_second,
                                                                     double now_ms);
Result<std::vector<lines::LineObservation>, lines::Diagnostics> derive_racesense_canonical(const std::vector<lines::LineObservation>& imported,
                                                                             const std::vector<lines::LineObservation>& existing,
                                                                             double now_ms);

}  // namespace tillerwise::core::session
