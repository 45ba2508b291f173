/*
 * Provides the types and entry points for timing boats over stretches of a leg measured along the
 * wind. The leg helpers work on a rotated track, one phase span and a direction, and hand back
 * track pieces, progress ranges or band crossings, with an empty optional where a value may not
 * exist. segment_winners works on whole logs together with their leg phases and returns the
 * winners, with the competitors held inside each one. Tracks and phases come in by reference or
 * raw pointer, so the caller keeps ownership of them.
 */
#pragma once
// Leg progress along the wind on a log's full-detail track, and the segment winners: who was
// fastest over equal along-wind segments of the shared leg, of the first leg from the gun or of
// the approach to and departure from one mark rounding.

#include "track/packed_levels.hpp"
#include "windows/track_window/scene_context.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tillerwise::core::track::window {

// A piece is exactly one of three outcomes. Times and progress values exist in the span case
// alone, so callers must check the alternative before reading them. A default-constructed LegPiece
// is a skip, because that alternative comes first in the variant.
struct LegPieceSkip {};
struct LegPieceBreak {};
struct LegPieceSpan {
    double t0 = 0.0, t1 = 0.0, p0 = 0.0, p1 = 0.0;
};
using LegPiece = std::variant<LegPieceSkip, LegPieceBreak, LegPieceSpan>;

using LegKey = std::pair<std::optional<std::string>, std::optional<std::string>>;  // (legId, raceId)

bool leg_is_measurable(const TrackPhaseSpan& span);

// start_bound is a plain double that cannot express absence, so use_start_bound travels with it;
// leg_progress_range takes an optional instead.
LegPiece track_leg_piece(const RotatedTrackLod& track, std::size_t i, const TrackPhaseSpan& segment, bool use_start_bound,
                         double direction, double gap_ms, double start_bound);
bool leg_has_progress(const TrackPhaseSpan& segment, const RotatedTrackLod& track);
// An empty result keeps a missing progress value apart from a genuine progress of 0.
std::optional<double> progress_at_time(const RotatedTrackLod& track, const TrackPhaseSpan& segment, double t,
                                       double direction);
std::pair<double, double> leg_progress_range(const RotatedTrackLod& track, const TrackPhaseSpan& segment,
                                             double direction, std::optional<double> start_bound);

struct LegProgressExtent {
    double startTs = 0.0, startProgress = 0.0, endProgress = 0.0;
};
std::optional<LegProgressExtent> leg_progress_extent(const RotatedTrackLod& track, const TrackPhaseSpan& segment,
                                                     const std::vector<TrackPhaseSpan>& log_segments,
                                                     const LegKey& shared_leg_key, double direction);

struct BandCrossing {
    double entryTs = 0.0, exitTs = 0.0, elapsedMs = 0.0;
};
std::optional<BandCrossing> band_crossing(const RotatedTrackLod& track, const TrackPhaseSpan& segment,
                                          bool use_start_bound, double low_line, double high_line, double direction,
                                          double start_bound);
std::optional<BandCrossing> start_band_exit(const RotatedTrackLod& track, const TrackPhaseSpan& segment, double gun_ts,
                                            double high_line, double direction);

// One boat that sailed a leg: its gate transitions and its stretch of the leg.
struct LegTransitionRecord {
    // Both pointers are borrowed and start out null; the vector and the span must outlive the
    // record.
    const std::vector<TrackGateTransition>* transitions = nullptr;
    const TrackPhaseSpan* segment = nullptr;
};
std::optional<double> median_transition_y(const std::vector<LegTransitionRecord>& records, bool incoming);
// Takes its vector by value, so any reordering needed to find the median cannot disturb the
// caller's data.
std::optional<double> median_of_finite(std::vector<double> values);

struct TrackSegmentWinnerCompetitor {
    std::string logId;
    double entryTsMs = 0.0, exitTsMs = 0.0, elapsedMs = 0.0;
    double projectedLowerY = 0.0, projectedUpperY = 0.0;
    double coverageRatio = 0.0;
};

struct TrackSegmentWinner {
    uint64_t segmentIndex = 0;
    std::string label;
    uint64_t logIndex = 0;
    std::string logId;
    double lowerY = 0.0, upperY = 0.0;
    std::string edge;
    std::string phase;
    double direction = 0.0;
    double elapsedMs = 0.0;
    std::string elapsedLabel;
    double entryTsMs = 0.0, exitTsMs = 0.0;
    uint64_t eligibleCount = 0, candidateCount = 0;
    double distanceM = 0.0;
    double nominalLowerY = 0.0, nominalUpperY = 0.0;
    bool trimmed = false;
    // Held by value, like the strings above, so a winner stays usable after the input logs are
    // gone.
    std::vector<TrackSegmentWinnerCompetitor> competitors;
};

struct SegmentWinnerLogInput {
    std::string logId;
    uint64_t logIndex = 0;
    // Borrowed, and null until the caller sets it; the track must stay alive while segment_winners
    // runs.
    const RotatedTrackLod* track = nullptr;
};

std::vector<TrackSegmentWinner> segment_winners(const std::vector<SegmentWinnerLogInput>& log_inputs,
                                                uint64_t segment_count, double min_y, double max_y,
                                                const std::string& mode,
                                                const std::map<std::string, const TrackLegPhases*>& leg_map,
                                                const std::map<std::string, std::string>& short_labels,
                                                const std::map<std::string, uint64_t>& payload_log_index);

}  // namespace tillerwise::core::track::window
