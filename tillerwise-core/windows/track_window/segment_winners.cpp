/*
 * Finds which log was fastest through each band of a stretch that several logs have in common. The
 * mode picks one of three rules; a rule looks for a single key shared by at least two logs,
 * derives a band in progress (y times the direction sign, so it grows along the leg), cuts it into
 * equal parts and times the logs through them. The timing rests on one walk over neighbouring
 * sample pairs, each judged a usable span, a skip or a break. Bands with two or more timed logs
 * become records, and a rule that finds no clear common ground returns none. At the end the
 * records are matched to the payload's log indexes.
 */
#include "windows/track_window/segment_winners.hpp"

#include "model/numeric_presentation.hpp"
#include "text/unicode.hpp"
#include "windows/track_window/path_runs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace tillerwise::core::track::window {

namespace {

// Serves as "no limit" and as the start value of minimum and maximum searches, so a range that met
// no data stays infinite and fails isfinite.
constexpr double kSwInf = std::numeric_limits<double>::infinity();

// The largest value stays where it is, because adding one would overflow a signed integer, which
// is undefined.
int32_t sw_saturating_next(int32_t v) { return v == std::numeric_limits<int32_t>::max() ? v : v + 1; }

bool sw_finite(const std::optional<double>& v) { return v && std::isfinite(*v); }

// A missing or NaN direction gives NaN, which is unequal even to itself, so such a stretch matches
// no other in the sign comparisons.
double sw_sign(const TrackPhaseSpan& span) {
    if (!span.direction) return std::numeric_limits<double>::quiet_NaN();
    if (std::isnan(*span.direction)) return *span.direction;
    return *span.direction > 0 ? 1.0 : -1.0;
}

// Rejects NaN as well, since comparing it with 0.5 is false. Directions 1 and -1 pass, 0 does not.
bool sw_directed(const TrackPhaseSpan& span) { return span.direction && std::fabs(*span.direction) > 0.5; }

LegKey sw_key(const TrackPhaseSpan& span) { return {span.legId, span.raceId}; }

// Orders by leg and then by race, with missing ids first. The order has to agree with equality on
// keys, because sw_shared_leg sorts with it and then removes neighbouring duplicates.
bool sw_key_less(const LegKey& a, const LegKey& b) {
    if (a.first != b.first) return !a.first || (b.first && *a.first < *b.first);
    return !a.second ? static_cast<bool>(b.second) : (b.second && *a.second < *b.second);
}

// Walks the pieces of the track over one segment; `visit` returns false to stop.
template <typename Visit>
void sw_walk(const RotatedTrackLod& track, const TrackPhaseSpan& segment, bool use_start_bound, double direction,
             double start_bound, Visit&& visit) {
    if (track.y.size() < 2) return;
    // Derived from the whole track's timestamps, so the threshold does not change with the segment
    // walked.
    const double gap = path_gap_threshold_ms(track.ts);
    // Pieces outside the segment's rows are skips: on rows in order only the segment's stretch
    // of samples is walked.
    std::size_t first = 0, last = track.y.size() - 1;
    const auto& rows = track.sourceIndex;
    // The binary search needs sorted rows; otherwise the full track is walked with the same
    // result. For rows 0 to 9 and a segment of rows 3 to 5 (end 6), the walk covers the pairs 2-3
    // to 6-7.
    if (rows.size() >= track.y.size() && std::is_sorted(rows.begin(), rows.end())) {
        const auto lo = std::lower_bound(rows.begin(), rows.end(), segment.sourceStart);
        // One step back keeps the pair that leads into the segment's first row.
        first = static_cast<std::size_t>(std::max<std::ptrdiff_t>(lo - rows.begin() - 1, 0));
        const auto hi = std::lower_bound(rows.begin(), rows.end(), segment.sourceEnd);
        last = std::min(last, static_cast<std::size_t>(hi - rows.begin()) + 1);
    }
    for (std::size_t i = first; i + 1 < track.y.size() && i < last; ++i) {
        if (!visit(track_leg_piece(track, i, segment, use_start_bound, direction, gap, start_bound))) return;
    }
}

// Time at which a rising or level piece meets the line, or none. A falling piece does not count,
// so a boat sliding back over a line is not timed there.
std::optional<double> sw_line_time(const LegPieceSpan& s, double line) {
    const double dp = s.p1 - s.p0;
    if (dp < -1e-9) return std::nullopt;
    if (!(s.p0 <= line + 1e-9 && s.p1 >= line - 1e-9)) return std::nullopt;
    // A level piece would mean dividing by almost zero; if it lies on the line, its start time is
    // taken.
    if (std::fabs(dp) <= 1e-9) {
        if (std::fabs(s.p0 - line) <= 1e-9) return s.t0;
        return std::nullopt;
    }
    return s.t0 + (s.t1 - s.t0) * std::clamp((line - s.p0) / dp, 0.0, 1.0);
}

// One log's passage through one band. `input` indexes the vector of log inputs, so the entry makes
// sense only together with that vector.
struct SwTimed {
    std::size_t input = 0;
    BandCrossing crossing;
    double lowY = 0.0, highY = 0.0;  // smallest and largest progress
    double coverage = 1.0;
};

// What the timed logs of one band share. The rules fill it by position in a braced list, so
// reordering the members would silently mix up the numbers.
struct SwRecordFrame {
    uint64_t segmentIndex = 0;
    double lo = 0.0, hi = 0.0;            // timed band in progress
    // The equal cut before any narrowing. The leg and start rules pass the same values as lo and
    // hi; the rounding rule may time a smaller band.
    double nominalLo = 0.0, nominalHi = 0.0;
    double sign = 1.0;
    std::string phase, edge;
    // Logs considered, against eligibleCount for those actually timed. The leg rule passes the
    // number of inputs, the other two the size of their own filtered list.
    uint64_t candidateCount = 0;
};

std::string sw_elapsed_label(double ms) { return model::format_numeric_text(1, false, ms / 1000.0) + " s"; }

// Ranks the logs timed in one band and appends one record for the fastest. A single timed log has
// nobody to beat, so it yields no record.
void sw_emit(std::vector<TrackSegmentWinner>& out, std::vector<SwTimed> timed, const SwRecordFrame& f,
             const std::vector<SegmentWinnerLogInput>& inputs, const std::map<std::string, std::string>& labels) {
    if (timed.size() < 2) return;
    std::stable_sort(timed.begin(), timed.end(), [&](const SwTimed& a, const SwTimed& b) {
        const double ea = a.crossing.elapsedMs, eb = b.crossing.elapsedMs;
        if (ea < eb) return true;
        if (eb < ea) return false;
        // Equal times are decided by log id, which keeps the winner independent of input order
        // when the ids differ.
        return inputs[a.input].logId < inputs[b.input].logId;
    });
    const SwTimed& w = timed.front();
    TrackSegmentWinner r;
    r.segmentIndex = f.segmentIndex;
    auto label = labels.find(inputs[w.input].logId);
    r.label = label == labels.end() ? std::string() : label->second;
    r.logIndex = inputs[w.input].logIndex;
    r.logId = inputs[w.input].logId;
    // Turns progress back into y. With sign -1 a band of 10 to 20 gives lowerY -10 and upperY -20,
    // so "lower" means earlier on the leg, not the smaller y.
    r.lowerY = f.lo * f.sign;
    r.upperY = f.hi * f.sign;
    r.edge = f.edge;
    r.phase = f.phase;
    r.direction = f.sign;
    r.elapsedMs = w.crossing.elapsedMs;
    r.elapsedLabel = sw_elapsed_label(w.crossing.elapsedMs);
    r.entryTsMs = w.crossing.entryTs;
    r.exitTsMs = w.crossing.exitTs;
    r.eligibleCount = timed.size();
    r.candidateCount = f.candidateCount;
    r.distanceM = f.hi - f.lo;
    r.nominalLowerY = f.nominalLo * f.sign;
    r.nominalUpperY = f.nominalHi * f.sign;
    r.trimmed = std::fabs(f.lo - f.nominalLo) > 1e-9 || std::fabs(f.hi - f.nominalHi) > 1e-9;
    // Goes through the sorted list, so the winner itself is the first competitor.
    for (const SwTimed& t : timed) {
        r.competitors.push_back({inputs[t.input].logId, t.crossing.entryTs, t.crossing.exitTs, t.crossing.elapsedMs,
                                 f.sign * t.lowY, f.sign * t.highY, t.coverage});
    }
    out.push_back(std::move(r));
}

// A log that is absent and a log mapped to null both give null, and callers treat the two alike.
const std::vector<TrackPhaseSpan>* sw_spans(const std::map<std::string, const TrackLegPhases*>& leg_map,
                                            const std::string& id) {
    auto it = leg_map.find(id);
    return it == leg_map.end() || it->second == nullptr ? nullptr : &it->second->phaseSpans;
}

// The one stretch of the log with the key (measurable, directed), or none when zero or several.
const TrackPhaseSpan* sw_single_stretch(const std::vector<TrackPhaseSpan>& spans, const LegKey& key) {
    const TrackPhaseSpan* found = nullptr;
    for (const TrackPhaseSpan& s : spans) {
        if (!leg_is_measurable(s) || !sw_directed(s) || sw_key(s) != key) continue;
        if (found != nullptr) return nullptr;
        found = &s;
    }
    return found;
}

// Lets each log vote for the legs it can be timed on and returns the one leg with two or more
// votes. If leg A has three votes and leg B two, the choice is ambiguous and there is no result.
std::optional<LegKey> sw_shared_leg(const std::vector<SegmentWinnerLogInput>& inputs,
                                    const std::map<std::string, const TrackLegPhases*>& leg_map, bool start_variant) {
    std::vector<std::pair<LegKey, int>> counts;
    for (const SegmentWinnerLogInput& in : inputs) {
        const std::vector<TrackPhaseSpan>* spans = sw_spans(leg_map, in.logId);
        if (spans == nullptr || in.track == nullptr) continue;
        std::vector<LegKey> keys;
        auto usable = [&](const TrackPhaseSpan& s) {
            return leg_is_measurable(s) && sw_directed(s) && leg_has_progress(s, *in.track);
        };
        if (!start_variant) {
            for (const TrackPhaseSpan& s : *spans) {
                // Reaches are left out of the leg vote, while the start vote below accepts them.
                if (s.legKind != "reach" && usable(s)) keys.push_back(sw_key(s));
            }
        } else {
            // For a start, a log votes once: for its earliest usable stretch that ends at or after
            // its race start. A missing start time sorts last.
            const TrackPhaseSpan* chosen = nullptr;
            for (const TrackPhaseSpan& s : *spans) {
                if (!usable(s) || !sw_finite(s.raceStartTimeMs) || !(s.endTsMs && *s.raceStartTimeMs <= *s.endTsMs)) continue;
                const double start = s.startTsMs.value_or(kSwInf);
                if (chosen == nullptr || start < chosen->startTsMs.value_or(kSwInf)) chosen = &s;
            }
            if (chosen != nullptr) keys.push_back(sw_key(*chosen));
        }
        // Sorting brings equal keys together for unique, so a log that sailed the same leg in two
        // stretches still has one vote.
        std::sort(keys.begin(), keys.end(), sw_key_less);
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        for (const LegKey& k : keys) {
            auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == k; });
            if (it == counts.end()) {
                counts.push_back({k, 1});
            } else {
                ++it->second;
            }
        }
    }
    std::optional<LegKey> shared;
    int shared_count = 0;
    for (const auto& [k, c] : counts) {
        if (c < 2) continue;
        shared = k;
        ++shared_count;
    }
    if (shared_count != 1) return std::nullopt;
    return shared;
}

// Times the logs over the part of a shared leg that they have in common. The band is built in
// progress, trimmed in y at the gates, turned back into progress and cut into equal parts.
void sw_leg_rule(std::vector<TrackSegmentWinner>& out, const std::vector<SegmentWinnerLogInput>& inputs,
                 uint64_t segment_count, const std::map<std::string, const TrackLegPhases*>& leg_map,
                 const std::map<std::string, std::string>& labels) {
    const std::optional<LegKey> key = sw_shared_leg(inputs, leg_map, false);
    if (!key) return;
    std::vector<const TrackPhaseSpan*> stretch(inputs.size(), nullptr);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const std::vector<TrackPhaseSpan>* spans = sw_spans(leg_map, inputs[k].logId);
        if (spans == nullptr || inputs[k].track == nullptr) return;
        stretch[k] = sw_single_stretch(*spans, *key);
        // Strict on purpose of comparison: one log without a track or without exactly one stretch
        // of this leg ends the rule for the others too, where the start rule would just pass over
        // it.
        if (stretch[k] == nullptr) return;
    }
    const double sign = sw_sign(*stretch.front());
    std::vector<std::size_t> taking;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        // The first input sets the direction; logs that sailed the leg the other way are dropped.
        if (sw_sign(*stretch[k]) == sign) taking.push_back(k);
    }
    // The common band runs from the furthest start to the nearest end: extents 0 to 100 and 10 to
    // 90 leave 10 to 90.
    double band_lo = -kSwInf, band_hi = kSwInf;
    std::size_t extents = 0;
    std::vector<LegTransitionRecord> records;
    for (std::size_t k : taking) {
        const auto extent = leg_progress_extent(*inputs[k].track, *stretch[k], *sw_spans(leg_map, inputs[k].logId), *key, sign);
        // Added before the extent check, so a log without an extent still has a say in the gate
        // medians. The at() call finds its entry because sw_spans found it above.
        records.push_back({&leg_map.at(inputs[k].logId)->gateTransitions, stretch[k]});
        if (!extent) continue;
        ++extents;
        band_lo = std::max(band_lo, extent->startProgress);
        band_hi = std::min(band_hi, extent->endProgress);
    }
    if (extents < 2 || !(band_hi - band_lo > 1e-6)) return;
    // The medians are in y, so the band is converted first: progress 10 to 90 with sign -1 is y
    // -90 to -10.
    double lower = sign > 0 ? band_lo : -band_hi, upper = sign > 0 ? band_hi : -band_lo;
    // The outgoing transition limits the start of the leg, which is the lower y for sign 1 and the
    // upper y for sign -1. The median can shrink the band but not widen it.
    if (const auto m0 = median_transition_y(records, false)) {
        if (sign > 0) {
            lower = std::max(lower, *m0);
        } else {
            upper = std::min(upper, *m0);
        }
    }
    // The incoming transition limits the end of the leg in the same way, on the opposite side.
    if (const auto m1 = median_transition_y(records, true)) {
        if (sign > 0) {
            upper = std::min(upper, *m1);
        } else {
            lower = std::max(lower, *m1);
        }
    }
    // The trimming may have left the band empty or reversed; the step check further down catches
    // that before anything is timed.
    band_lo = sign > 0 ? lower : -upper;
    band_hi = sign > 0 ? upper : -lower;
    struct Remaining {
        std::size_t input;
        double start, lowP, highP;
    };
    std::vector<Remaining> remaining;
    for (std::size_t k : taking) {
        const auto extent = leg_progress_extent(*inputs[k].track, *stretch[k], *sw_spans(leg_map, inputs[k].logId), *key, sign);
        if (!extent) continue;
        // Starts from the extent's own start, which may be the race start and not the beginning of
        // the stretch.
        const auto [lo, hi] = leg_progress_range(*inputs[k].track, *stretch[k], sign, extent->startTs);
        if (!std::isfinite(lo) || !std::isfinite(hi)) continue;
        remaining.push_back({k, extent->startTs, lo, hi});
    }
    if (remaining.size() < 2) return;
    // Keeps the number of parts within 2 to 30: a request for 0 gives 2, one for 50 gives 30.
    const uint64_t n = std::clamp<uint64_t>(segment_count, 2, 30);
    const double step = (band_hi - band_lo) / static_cast<double>(n);
    if (!(step > 1e-9)) return;
    for (uint64_t j = 0; j < n; ++j) {
        const double lo = band_lo + step * static_cast<double>(j), hi = lo + step;
        std::vector<SwTimed> timed;
        for (const Remaining& r : remaining) {
            // The same start time is passed as the bound, so samples before it cannot supply the
            // entry.
            const auto c = band_crossing(*inputs[r.input].track, *stretch[r.input], true, lo, hi, sign, r.start);
            if (c) timed.push_back({r.input, *c, r.lowP, r.highP, 1.0});
        }
        sw_emit(out, std::move(timed), {j, lo, hi, lo, hi, sign, "leg", "trailing", inputs.size()}, inputs, labels);
    }
}

// Times the first part of a race from a common gun. Logs without a usable stretch are passed over,
// but a disagreement in direction or race start among the rest ends the rule.
void sw_start_rule(std::vector<TrackSegmentWinner>& out, const std::vector<SegmentWinnerLogInput>& inputs,
                   uint64_t segment_count, const std::map<std::string, const TrackLegPhases*>& leg_map,
                   const std::map<std::string, std::string>& labels) {
    // Two or three parts, whatever larger number is asked for: 2 gives 2 and 10 gives 3.
    const uint64_t segments = segment_count > 2 ? 3 : 2;
    const std::optional<LegKey> key = sw_shared_leg(inputs, leg_map, true);
    if (!key) return;
    std::vector<std::pair<std::size_t, const TrackPhaseSpan*>> taking;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const std::vector<TrackPhaseSpan>* spans = sw_spans(leg_map, inputs[k].logId);
        if (spans == nullptr || inputs[k].track == nullptr) continue;
        if (const TrackPhaseSpan* s = sw_single_stretch(*spans, *key)) taking.push_back({k, s});
    }
    if (taking.size() < 2) return;
    const double sign = sw_sign(*taking.front().second);
    for (const auto& [k, s] : taking) {
        // Differs from the leg rule, which drops logs of another direction and carries on.
        if (sw_sign(*s) != sign) return;
    }
    if (!sw_finite(taking.front().second->raceStartTimeMs)) return;
    const double gun = *taking.front().second->raceStartTimeMs;
    for (const auto& [k, s] : taking) {
        // The race starts may differ by at most 0.02 ms, because one gun time is used for the
        // whole group.
        if (!s->raceStartTimeMs || !(std::fabs(*s->raceStartTimeMs - gun) <= 0.02)) return;
    }
    struct Remaining {
        std::size_t input;
        const TrackPhaseSpan* stretch;
        double atGun, lowP, highP;
    };
    std::vector<Remaining> remaining;
    for (const auto& [k, s] : taking) {
        const auto at_gun = progress_at_time(*inputs[k].track, *s, gun, sign);
        const auto [lo, hi] = leg_progress_range(*inputs[k].track, *s, sign, std::nullopt);
        // A log with no usable position at the gun is left out here, so it does not affect the
        // band either.
        if (!at_gun || !std::isfinite(*at_gun) || !std::isfinite(lo) || !std::isfinite(hi)) continue;
        remaining.push_back({k, s, *at_gun, lo, hi});
    }
    if (remaining.size() < 2) return;
    // Runs from the furthest position at the gun to the smallest of the furthest positions
    // reached. Logs at 5 and 8 that get to 100 and 120 share 8 to 100.
    double band_lo = -kSwInf, band_hi = kSwInf;
    for (const Remaining& r : remaining) {
        band_lo = std::max(band_lo, r.atGun);
        band_hi = std::min(band_hi, r.highP);
    }
    const double step = (band_hi - band_lo) / static_cast<double>(segments);
    if (!(step > 1e-9)) return;
    for (uint64_t q = 1; q <= segments; ++q) {
        const double lo = band_lo + step * static_cast<double>(q - 1), hi = band_lo + step * static_cast<double>(q);
        std::vector<SwTimed> timed;
        for (const Remaining& r : remaining) {
            // The first part is timed from the gun itself, since the boats are already at
            // different places then and may not cross its lower line. Later parts need a real
            // entry over that line.
            const auto c = q == 1 ? start_band_exit(*inputs[r.input].track, *r.stretch, gun, hi, sign)
                                  : band_crossing(*inputs[r.input].track, *r.stretch, true, lo, hi, sign, gun);
            if (!c) continue;
            // Measured from the bottom of the whole band, not of this part. As band_hi is the
            // smallest highP, the value comes out at 1 apart from rounding.
            const double coverage = std::clamp((r.highP - band_lo) / (hi - band_lo), 0.0, 1.0);
            timed.push_back({r.input, *c, r.lowP, r.highP, coverage});
        }
        sw_emit(out, std::move(timed), {q - 1, lo, hi, lo, hi, sign, "start", "trailing", taking.size()}, inputs, labels);
    }
}

// Times the logs on the way into and out of one shared rounding. The band comes from the scene's y
// range, split at the median transition y, so unlike the other rules it can reach beyond what a
// log covers; coverage is therefore tested part by part.
void sw_rounding_rule(std::vector<TrackSegmentWinner>& out, const std::vector<SegmentWinnerLogInput>& inputs,
                      uint64_t segment_count, double min_y, double max_y,
                      const std::map<std::string, const TrackLegPhases*>& leg_map,
                      const std::map<std::string, std::string>& labels) {
    using RoundingKey = std::tuple<std::optional<std::string>, std::string, std::string>;
    auto blank = [](const std::string& s) { return text::trim_unicode_whitespace(s).empty(); };
    // Links a transition to a stretch of the same leg and race. A transition without a race id
    // matches nothing.
    auto measurable_with = [](const TrackPhaseSpan& s, const TrackGateTransition& t) {
        return leg_is_measurable(s) && sw_directed(s) && s.legId == t.legId && t.raceId && s.raceId == *t.raceId;
    };
    std::map<RoundingKey, int> counts;
    for (const SegmentWinnerLogInput& in : inputs) {
        auto it = leg_map.find(in.logId);
        if (it == leg_map.end() || it->second == nullptr || in.track == nullptr) continue;
        const RotatedTrackLod& track = *in.track;
        std::set<RoundingKey> keys;
        for (const TrackGateTransition& t : it->second->gateTransitions) {
            if (blank(t.eventId) || blank(t.rung)) continue;
            bool on_track = t.sourceIndex && std::find(track.sourceIndex.begin(), track.sourceIndex.end(), *t.sourceIndex) !=
                                                 track.sourceIndex.end();
            // A transition whose row is not among the track's samples still counts if its time
            // lies within the track.
            if (!on_track && sw_finite(t.timestampMs) && !track.ts.empty()) {
                on_track = *t.timestampMs >= track.ts.front() && *t.timestampMs <= track.ts.back();
            }
            if (!on_track) continue;
            const bool counted = std::any_of(it->second->phaseSpans.begin(), it->second->phaseSpans.end(),
                                             [&](const TrackPhaseSpan& s) { return measurable_with(s, t); });
            // A set, so a log that has both the incoming and the outgoing transition of a rounding
            // is counted once.
            if (counted) keys.insert({t.raceId, t.eventId, t.rung});
        }
        for (const RoundingKey& k : keys) ++counts[k];
    }
    std::optional<RoundingKey> rounding;
    int found = 0;
    for (const auto& [k, c] : counts) {
        if (c < 2) continue;
        rounding = k;
        ++found;
    }
    // Two shared roundings are as useless as none, as nothing here could choose between them.
    if (found != 1) return;
    struct Member {
        std::size_t input;
        const TrackGateTransition* transition;
        const TrackPhaseSpan* stretch;
    };
    // Collects the logs that have exactly one matching transition in this direction and exactly
    // one stretch for it. The pointers refer into leg_map's data, which must outlive the lists.
    auto phase_list = [&](bool incoming) {
        std::vector<Member> members;
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            auto it = leg_map.find(inputs[k].logId);
            if (it == leg_map.end() || it->second == nullptr || inputs[k].track == nullptr) continue;
            const TrackGateTransition* transition = nullptr;
            int matches = 0;
            for (const TrackGateTransition& t : it->second->gateTransitions) {
                if (t.incoming == incoming && RoundingKey{t.raceId, t.eventId, t.rung} == *rounding) {
                    transition = &t;
                    ++matches;
                }
            }
            if (matches != 1) continue;
            const TrackPhaseSpan* stretch = nullptr;
            int stretches = 0;
            for (const TrackPhaseSpan& s : it->second->phaseSpans) {
                if (measurable_with(s, *transition)) {
                    stretch = &s;
                    ++stretches;
                }
            }
            if (stretches == 1) members.push_back({k, transition, stretch});
        }
        return members;
    };
    const std::vector<Member> arrival = phase_list(true), departure = phase_list(false);
    std::vector<double> ys;
    // Arrival and departure values are pooled, so both phases are split at the same mark and one
    // log can contribute two values.
    for (const auto* list : {&arrival, &departure}) {
        for (const Member& m : *list) {
            if (sw_finite(m.transition->y)) ys.push_back(*m.transition->y);
        }
    }
    if (ys.size() < 2) return;
    const std::optional<double> mark = median_of_finite(ys);
    if (!mark) return;
    const uint64_t n = std::clamp<uint64_t>(segment_count, 2, 30);
    for (int phase = 0; phase < 2; ++phase) {
        const std::vector<Member>& list = phase == 0 ? arrival : departure;
        if (list.size() < 2) continue;
        const double sign = sw_sign(*list.front().stretch);
        // Directions must agree within a phase, not between phases, since a boat may come in one
        // way and leave the other. A mixed phase is passed over and the next still runs.
        if (!std::all_of(list.begin(), list.end(), [&](const Member& m) { return sw_sign(*m.stretch) == sign; })) continue;
        // Negating y also swaps the limits: y 0 to 100 with sign -1 is progress -100 to 0.
        const double scene_lo = sign > 0 ? min_y : -max_y, scene_hi = sign > 0 ? max_y : -min_y;
        const double m = sign * *mark;
        // Arrival ends at the mark and departure begins there. With sign 1, a scene of 0 to 100
        // and the mark at 60, they are 0 to 60 and 60 to 100.
        const double band_lo = phase == 0 ? scene_lo : std::max(scene_lo, m);
        const double band_hi = phase == 0 ? std::min(scene_hi, m) : scene_hi;
        if (!(band_hi - band_lo > 1e-6)) continue;
        struct Ranged {
            const Member* member;
            double lowP, highP;
        };
        std::vector<Ranged> ranged;
        for (const Member& mem : list) {
            const auto [lo, hi] = leg_progress_range(*inputs[mem.input].track, *mem.stretch, sign, std::nullopt);
            if (std::isfinite(lo) && std::isfinite(hi)) ranged.push_back({&mem, lo, hi});
        }
        const double step = (band_hi - band_lo) / static_cast<double>(n);
        if (!(step > 1e-9)) continue;
        for (uint64_t p = 0; p < n; ++p) {
            const double lo = band_lo + step * static_cast<double>(p), hi = lo + step;
            const bool end_segment = p == 0 || p + 1 == n;
            // The first and last part need 90 percent coverage, because tracks often do not quite
            // reach the band's ends; inner parts must be covered fully.
            const double required = end_segment ? 0.9 : 1.0;
            std::vector<const Ranged*> eligible;
            for (const Ranged& r : ranged) {
                const double covered = std::max(0.0, std::min(r.highP, hi) - std::max(r.lowP, lo));
                if (covered / step + 1e-9 >= required) eligible.push_back(&r);
            }
            if (eligible.size() < 2) continue;
            // End parts are narrowed to what the eligible logs share, so the logs are timed over
            // the same distance.
            double timed_lo = lo, timed_hi = hi;
            if (end_segment) {
                for (const Ranged* r : eligible) {
                    timed_lo = std::max(timed_lo, r->lowP);
                    timed_hi = std::min(timed_hi, r->highP);
                }
            }
            // Logs may each cover 90 percent and still share less. In a part of 0 to 10, logs
            // covering 0 to 9.2 and 0.8 to 10 share 8.4, so the part is dropped.
            if (timed_hi - timed_lo < 0.9 * step - 1e-9) continue;
            std::vector<SwTimed> timed;
            for (const Ranged* r : eligible) {
                const Member& mem = *r->member;
                // The start bound is switched off, so the final 0.0 has no effect and the
                // stretch's own start time applies.
                const auto c = band_crossing(*inputs[mem.input].track, *mem.stretch, false, timed_lo, timed_hi, sign, 0.0);
                if (!c) continue;
                // Relative to the nominal part, so a narrowed end part can show less than 1 even
                // though the timed band was fully sailed.
                const double coverage = std::clamp((std::min(r->highP, hi) - std::max(r->lowP, lo)) / step, 0.0, 1.0);
                timed.push_back({mem.input, *c, r->lowP, r->highP, coverage});
            }
            sw_emit(out, std::move(timed),
                    {p, timed_lo, timed_hi, lo, hi, sign, phase == 0 ? "arrival" : "departure",
                     phase == 0 ? "leading" : "trailing", list.size()},
                    inputs, labels);
        }
    }
}

}  // namespace

// Requires a known leg kind, a leg id that is not blank, at least one row (the end is exclusive)
// and finite times at both ends.
bool leg_is_measurable(const TrackPhaseSpan& span) {
    return (span.legKind == "upwind" || span.legKind == "downwind" || span.legKind == "reach") && span.legId &&
           !text::trim_unicode_whitespace(*span.legId).empty() && span.sourceStart < span.sourceEnd &&
           sw_finite(span.startTsMs) && sw_finite(span.endTsMs);
}

// Judges the pair of samples i and i + 1. Skip means the pair lies outside the segment and can be
// ignored; break means continuity is lost within it. The range tests come before the continuity
// tests on sequence, row and gap, so a hole outside the segment does not spoil a timing inside it.
LegPiece track_leg_piece(const RotatedTrackLod& track, std::size_t i, const TrackPhaseSpan& segment, bool use_start_bound,
                         double direction, double gap_ms, double start_bound) {
    if (i + 1 >= track.sourceIndex.size()) return LegPieceSkip{};
    const int32_t s0 = track.sourceIndex[i], s1 = track.sourceIndex[i + 1];
    // One end inside the rows is enough; the time limits below then cut off what sticks out.
    if (std::max(s0, s1) < segment.sourceStart || std::min(s0, s1) >= segment.sourceEnd) return LegPieceSkip{};
    if (i + 1 >= track.ts.size()) return LegPieceBreak{};
    double lower = -kSwInf;
    // The caller's bound replaces the segment's start time, so it may also lie earlier. If it is
    // not finite, there is no lower limit from this step.
    if (use_start_bound) {
        if (std::isfinite(start_bound)) lower = start_bound;
    } else if (sw_finite(segment.startTsMs)) {
        lower = *segment.startTsMs;
    }
    // The race start applies in both cases, so nothing before it is used even when the caller's
    // bound is earlier.
    if (sw_finite(segment.raceStartTimeMs)) lower = std::max(lower, *segment.raceStartTimeMs);
    const double upper = sw_finite(segment.endTsMs) ? *segment.endTsMs : kSwInf;
    const double ta = track.ts[i], tb = track.ts[i + 1];
    // Comparisons with NaN are false, so a pair with a NaN time passes here and becomes a break
    // further down.
    if (tb < lower || ta > upper) return LegPieceSkip{};
    // Sequence numbers must follow one another without a hole. A track with no sequence numbers
    // passes both this test and the next.
    if (track.seq.size() > i + 1 && track.seq[i + 1] != sw_saturating_next(track.seq[i])) return LegPieceBreak{};
    if (track.seq.size() == i + 1) return LegPieceBreak{};
    // Source rows must be neighbours as well, so a sample left out between the two counts as a
    // break.
    if (s1 != sw_saturating_next(s0)) return LegPieceBreak{};
    if (!std::isfinite(ta) || !std::isfinite(tb) || !(tb > ta)) return LegPieceBreak{};
    const double dt = tb - ta;
    if (dt > gap_ms) return LegPieceBreak{};
    if (track.y.size() <= i + 1) return LegPieceBreak{};
    const double p0 = direction * track.y[i], p1 = direction * track.y[i + 1];
    if (!std::isfinite(p0) || !std::isfinite(p1)) return LegPieceBreak{};
    const double t0 = std::max(ta, lower), t1 = std::min(tb, upper);
    if (t0 > t1) return LegPieceSkip{};
    // Cuts the piece to the limits and interpolates its progress. Times 1000 to 2000 with progress
    // 0 to 8 and a lower limit of 1250 give a start at 1250 with progress 2.
    const double f0 = std::clamp((t0 - ta) / dt, 0.0, 1.0), f1 = std::clamp((t1 - ta) / dt, 0.0, 1.0);
    return LegPieceSpan{t0, t1, p0 + (p1 - p0) * f0, p0 + (p1 - p0) * f1};
}

// True when the track has a sample in the segment and its progress there spans more than 1e-6.
// sw_shared_leg uses it to keep stretches without movement from voting.
bool leg_has_progress(const TrackPhaseSpan& segment, const RotatedTrackLod& track) {
    if (!segment.direction) return false;
    const std::size_t m = std::min(track.ts.size(), track.sourceIndex.size());
    bool sample = false;
    for (std::size_t i = 0; i < m && !sample; ++i) {
        const int32_t row = track.sourceIndex[i];
        const double t = track.ts[i];
        // Looks for one sample in the rows and times first, which avoids the walk when the track
        // has none there.
        sample = row >= segment.sourceStart && row < segment.sourceEnd && std::isfinite(t) &&
                 (!segment.startTsMs || t >= *segment.startTsMs - 1e-6) && (!segment.endTsMs || t <= *segment.endTsMs + 1e-6);
    }
    if (!sample) return false;
    const double direction = *segment.direction > 0 ? 1.0 : -1.0;
    double lo = kSwInf, hi = -kSwInf;
    sw_walk(track, segment, false, direction, 0.0, [&](const LegPiece& piece) {
        if (const auto* s = std::get_if<LegPieceSpan>(&piece)) {
            lo = std::min({lo, s->p0, s->p1});
            hi = std::max({hi, s->p0, s->p1});
        }
        return true;
    });
    return std::isfinite(lo) && std::isfinite(hi) && hi - lo > 1e-6;
}

// Progress at time t, taken from the first piece that contains it. Passing t as the start bound
// lifts the segment's own start time, so t may lie before it, though not before the race start or
// after the segment's end.
std::optional<double> progress_at_time(const RotatedTrackLod& track, const TrackPhaseSpan& segment, double t,
                                       double direction) {
    std::optional<double> result;
    sw_walk(track, segment, true, direction, t, [&](const LegPiece& piece) {
        const auto* s = std::get_if<LegPieceSpan>(&piece);
        if (s == nullptr || !(s->t0 <= t && t <= s->t1)) return true;
        // A piece cut down to a single moment has no duration to divide by, so its start progress
        // is used.
        result = s->t1 == s->t0 ? s->p0 : s->p0 + (s->p1 - s->p0) * std::clamp((t - s->t0) / (s->t1 - s->t0), 0.0, 1.0);
        return false;
    });
    return result;
}

// Smallest and largest progress over the usable pieces. Without one it returns infinity and minus
// infinity, which callers must test with isfinite.
std::pair<double, double> leg_progress_range(const RotatedTrackLod& track, const TrackPhaseSpan& segment,
                                             double direction, std::optional<double> start_bound) {
    double lo = kSwInf, hi = -kSwInf;
    sw_walk(track, segment, start_bound.has_value(), direction, start_bound.value_or(0.0), [&](const LegPiece& piece) {
        if (const auto* s = std::get_if<LegPieceSpan>(&piece)) {
            lo = std::min({lo, s->p0, s->p1});
            hi = std::max({hi, s->p0, s->p1});
        }
        return true;
    });
    return {lo, hi};
}

// Start time of a log on the shared leg and its progress there and at the end. None if either
// moment falls in a hole of the track.
std::optional<LegProgressExtent> leg_progress_extent(const RotatedTrackLod& track, const TrackPhaseSpan& segment,
                                                     const std::vector<TrackPhaseSpan>& log_segments,
                                                     const LegKey& shared_leg_key, double direction) {
    if (!sw_finite(segment.startTsMs)) return std::nullopt;
    double start = *segment.startTsMs;
    // On the first leg of a race the clock starts at the gun, not where the stretch was detected.
    // The loop finds the race's earliest measurable stretch that had not ended by the gun; only if
    // that is the shared leg does the gun replace the start.
    if (sw_finite(segment.raceStartTimeMs) && !log_segments.empty()) {
        const double gun = *segment.raceStartTimeMs;
        const TrackPhaseSpan* first = nullptr;
        for (const TrackPhaseSpan& s : log_segments) {
            if (!leg_is_measurable(s) || s.raceId != segment.raceId || !s.endTsMs || *s.endTsMs < gun) continue;
            if (first == nullptr || s.startTsMs.value_or(kSwInf) < first->startTsMs.value_or(kSwInf)) first = &s;
        }
        if (first != nullptr && sw_key(*first) == shared_leg_key) start = gun;
    }
    if (!sw_finite(segment.endTsMs)) return std::nullopt;
    const std::optional<double> start_progress = progress_at_time(track, segment, start, direction);
    const std::optional<double> end_progress = progress_at_time(track, segment, *segment.endTsMs, direction);
    if (!start_progress || !end_progress) return std::nullopt;
    return LegProgressExtent{start, *start_progress, *end_progress};
}

// Finds the first rise over the low line and then the first later rise over the high line. A break
// before the entry does no harm, but one after it ends the search without a result, because the
// time across a hole is not known.
std::optional<BandCrossing> band_crossing(const RotatedTrackLod& track, const TrackPhaseSpan& segment,
                                          bool use_start_bound, double low_line, double high_line, double direction,
                                          double start_bound) {
    if (!(high_line - low_line > 1e-9) || track.y.size() < 2) return std::nullopt;
    bool entered = false;
    double entry = 0.0;
    std::optional<BandCrossing> result;
    sw_walk(track, segment, use_start_bound, direction, start_bound, [&](const LegPiece& piece) {
        if (std::holds_alternative<LegPieceSkip>(piece)) return true;
        if (std::holds_alternative<LegPieceBreak>(piece)) return !entered;
        const LegPieceSpan& s = std::get<LegPieceSpan>(piece);
        const double dp = s.p1 - s.p0;
        if (!entered) {
            // The piece must contain the low line and must not be falling, so a boat that first
            // comes down through the band is not entered yet.
            if (!(s.p0 <= low_line + 1e-9 && s.p1 >= low_line - 1e-9) || dp < -1e-9) return true;
            if (std::fabs(dp) <= 1e-9) {
                if (!(std::fabs(s.p0 - low_line) <= 1e-9)) return true;
                entry = s.t0;
            } else {
                entry = s.t0 + (s.t1 - s.t0) * std::clamp((low_line - s.p0) / dp, 0.0, 1.0);
            }
        }
        // Entry and exit may lie in one piece: progress 0 to 40 over times 0 to 4000 crosses a
        // band of 10 to 30 at 1000 and 3000, so 2000 elapsed.
        if (const auto exit = sw_line_time(s, high_line); exit && *exit > entry) {
            result = BandCrossing{entry, *exit, *exit - entry};
            return false;
        }
        // Not reset later, so a boat that drops back below the low line keeps its first entry time
        // and pays for the detour.
        entered = true;
        return true;
    });
    return result;
}

// Like band_crossing, but the entry is the gun time itself and no low line is needed. The first
// walk makes sure a usable piece contains the gun; the second looks for the exit.
std::optional<BandCrossing> start_band_exit(const RotatedTrackLod& track, const TrackPhaseSpan& segment, double gun_ts,
                                            double high_line, double direction) {
    bool contains = false;
    sw_walk(track, segment, true, direction, gun_ts, [&](const LegPiece& piece) {
        const auto* s = std::get_if<LegPieceSpan>(&piece);
        if (s != nullptr && s->t0 <= gun_ts && gun_ts <= s->t1) contains = true;
        return !contains;
    });
    if (!contains) return std::nullopt;
    std::optional<BandCrossing> result;
    sw_walk(track, segment, true, direction, gun_ts, [&](const LegPiece& piece) {
        if (std::holds_alternative<LegPieceSkip>(piece)) return true;
        // The clock is already running at the gun, so a break ends the search at once.
        if (std::holds_alternative<LegPieceBreak>(piece)) return false;
        const LegPieceSpan& s = std::get<LegPieceSpan>(piece);
        if (!(s.t1 >= gun_ts)) return true;
        // A crossing exactly at the gun is refused, as it would give an elapsed time of zero.
        if (const auto exit = sw_line_time(s, high_line); exit && *exit > gun_ts) {
            result = BandCrossing{gun_ts, *exit, *exit - gun_ts};
            return false;
        }
        return true;
    });
    return result;
}

// Median y of the incoming or outgoing transitions, one per record. A record with none, with two
// or with no finite y voids the whole result, so in sw_leg_rule that end of the band is then not
// trimmed.
std::optional<double> median_transition_y(const std::vector<LegTransitionRecord>& records, bool incoming) {
    if (records.size() < 2) return std::nullopt;
    std::vector<double> values;
    for (const LegTransitionRecord& r : records) {
        if (r.transitions == nullptr || r.segment == nullptr) return std::nullopt;
        const TrackGateTransition* first = nullptr;
        bool repeated = false;
        for (const TrackGateTransition& t : *r.transitions) {
            if (t.incoming != incoming || !t.raceId || *t.raceId != r.segment->raceId || t.legId != r.segment->legId) continue;
            if (first == nullptr) {
                first = &t;
            } else {
                repeated = true;
            }
        }
        if (first == nullptr || repeated || !sw_finite(first->y)) return std::nullopt;
        values.push_back(*first->y);
    }
    return median_of_finite(std::move(values));
}

// One value that is not finite voids the result. With an even count it takes the lower middle
// value, 2 for 1, 2, 3, 4, so the median is a value that occurs in the input.
std::optional<double> median_of_finite(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    for (double v : values) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    std::sort(values.begin(), values.end());
    return values[(values.size() - 1) / 2];
}

// Needs two logs and a real y range even for the modes that do not use the range further. An
// unknown mode gives an empty list.
std::vector<TrackSegmentWinner> segment_winners(const std::vector<SegmentWinnerLogInput>& log_inputs,
                                                uint64_t segment_count, double min_y, double max_y,
                                                const std::string& mode,
                                                const std::map<std::string, const TrackLegPhases*>& leg_map,
                                                const std::map<std::string, std::string>& short_labels,
                                                const std::map<std::string, uint64_t>& payload_log_index) {
    std::vector<TrackSegmentWinner> records;
    if (log_inputs.size() < 2 || !(max_y - min_y > 1e-6)) return records;
    if (mode == "start") {
        sw_start_rule(records, log_inputs, segment_count, leg_map, short_labels);
    } else if (mode == "rounding") {
        sw_rounding_rule(records, log_inputs, segment_count, min_y, max_y, leg_map, short_labels);
    } else if (mode == "leg" || mode == "auto") {
        sw_leg_rule(records, log_inputs, segment_count, leg_map, short_labels);
    }
    // The index from the log inputs is replaced by the payload's own. A record whose winner is not
    // in the payload is dropped, not passed to the second fastest; the competitor lists stay as
    // they were.
    std::vector<TrackSegmentWinner> kept;
    for (TrackSegmentWinner& r : records) {
        auto it = payload_log_index.find(r.logId);
        if (it == payload_log_index.end()) continue;
        r.logIndex = it->second;
        kept.push_back(std::move(r));
    }
    return kept;
}

}  // namespace tillerwise::core::track::window
