#pragma once
// Shared-day legs: every day log (no race type, not a SailGP source log) is cut into physical
// legs (steady progress towards or away from the wind) and unclassified stretches; the legs that
// boats sailed together are linked and grouped into numbered episodes, and every stretch of a
// leg that no shared episode took becomes a single-boat episode.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "model/shared_day_legs.hpp"
#include "model/shared_day_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {
class CoreSession;
struct ResidentLeanLog;
}  // namespace tillerwise::core::model

namespace tillerwise::core::analyses {

// The physical legs and unclassified rows of one log; pure function of its resident columns.
model::DayLegDetection detect_physical_legs(const model::ResidentLeanLog& log, double wind_deg, double min_leg_dist_m);

// Adds one timestamp to the recording intervals: a gap of more than 10 s (or a time before the
// last end) opens a new interval; a non-finite time is ignored.
void extend_recording_intervals(std::vector<model::TimeInterval>& intervals, double ts);

// "day:<byte length>:<log id>:<start bits hex>:<kind>:<end bits hex>"
std::string physical_leg_id(std::string_view log_id, double start_ts_ms, std::string_view kind, double end_ts_ms);

// Whether two legs of different logs are the same leg sailed together (the test is not symmetric:
// its second form lets B be the longer leg that covers A).
bool legs_match(const model::PhysicalLeg& a, const model::PhysicalLeg& b);

// Whether the log takes part in the shared day: race type empty or "none" (trimmed, any case)
// and not a SailGP source log.
bool takes_part_in_shared_day(const model::ResidentLeanLog& log);

// The day-leg detection fingerprint: resident identity, rows, the bits of the wind and the
// minimum distance, and the buffer identities of "ts", "lat", "lon", "x" and "y". The buffers it
// names are added to `retained`.
std::string day_leg_detection_fingerprint(const model::ResidentLeanLog& log, double wind_deg, double min_leg_dist_m,
                                          std::vector<portable_state::SharedTypedBuffer>* retained = nullptr);

// Drops the entries of logs that are not among `log_ids`.
void prune_shared_day_detection_cache(model::DayLegDetectionCache& cache, const std::vector<std::string>& log_ids);

struct SharedDayPass {
    model::SharedDayLegs legs;  // with its chooser
    model::DayLegDetectionCache cache;
};

// The shared-day pass over the calculation's logs (handles in calculation order; unknown ones
// skipped), starting from a copy of the session's cache. Fails only when a day log lacks one of
// "ts", "x", "y", "lat", "lon" ("day_leg_detection_failed", "<log id>: missing canonical <key>").
Result<SharedDayPass, diagnostics::SessionDiagnostic> run_shared_day_pass(const model::CoreSession& session,
                                                                          const std::vector<uint64_t>& handles,
                                                                          double wind_deg, double min_leg_dist_m,
                                                                          model::DayLegDetectionCache cache);

// Whether the shared-day pass over `handles` with `cache` would give `last` again: every day log a
// cache hit whose detection is the one `last` holds, no cache entry of another log, and the boat
// names of its chooser unchanged. The number of cache hits of that pass, or nothing.
std::optional<uint64_t> shared_day_pass_repeats(const model::CoreSession& session, const std::vector<uint64_t>& handles,
                                                double wind_deg, double min_leg_dist_m,
                                                const model::DayLegDetectionCache& cache,
                                                const model::SharedDayLegs& last);

// Links, episodes and numbers from the detections (ordered by log id), reading each log's "ts"
// through the session; fills `episodes`, leaves the chooser alone.
void build_shared_day_episodes(const model::CoreSession& session, model::SharedDayLegs& legs);

// The handles whose logs the shared-day result does not cover, in the given order.
std::vector<uint64_t> logs_outside_shared_day(const model::CoreSession& session, const std::vector<uint64_t>& handles,
                                              const model::SharedDayLegs& legs);

// The session state after a successful calculation with shared-day legs: the flag set, the
// episodes and per-log legs as the selection reads them, the result and the cache.
model::SharedDayLegState shared_day_state_from_pass(SharedDayPass pass);
// The session state after a successful calculation without shared-day legs: the flag cleared,
// no day legs and no result; the detection cache is kept.
model::SharedDayLegState shared_day_state_disabled(const model::SharedDayLegState& current);

// Field by field, the detections of two results.
bool shared_day_detections_equal(const std::map<std::string, model::DayLegDetection, std::less<>>& a,
                                 const std::map<std::string, model::DayLegDetection, std::less<>>& b);

}  // namespace tillerwise::core::analyses
