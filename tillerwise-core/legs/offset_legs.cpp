/*
 * Decides for each episode whether the offset leg counts and carries that decision into rows,
 * visits and JSON. decide_offset_legs comes first: it measures the mark distance in boat lengths,
 * picks a reason, edits the records and episodes in place and stores a copy of the episode in its
 * decision. resolve_pending_offset_visits then reads those decisions and matches them to visits by
 * log and pivot row. offset_searches_for_log picks a log's decisions, and
 * offset_leg_overlay_request turns them into one annotation through offset_search_json.
 */
#include "legs/offset_legs.hpp"

#include "legs/leg_rows.hpp"
#include "legs/mutation_requests.hpp"
#include "sailing_class/sailing_class.hpp"
#include "text/fixed_decimal.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::legs {

namespace {

namespace om = tillerwise::core::legs::offset_marks;

constexpr double kOffsetFallbackBoatLengthM = 7.0;

struct OffsetReferenceLength {
    double metres = kOffsetFallbackBoatLengthM;
    // Set once a boat's class is unresolved or unknown; it does not say that `metres` itself
    // equals the fallback.
    bool fallback = false;
};

// Collects one length per boat and reduces the list with median_of, which is called only when at
// least one length was kept.
OffsetReferenceLength offset_reference_length(const std::vector<const LegSourceRecord*>& boats) {
    OffsetReferenceLength out;
    std::vector<double> kept;
    for (const LegSourceRecord* boat : boats) {
        auto resolved = sailing_class::resolve_sailing_class(text::trim_unicode_whitespace(boat->sailing_class),
                                                             std::nullopt, false);
        // An unresolved class still adds 7.0 to the list, so it weighs on the result instead of
        // being left out.
        double length = kOffsetFallbackBoatLengthM;
        if (!resolved) {
            out.fallback = true;
        } else {
            length = resolved->maneuver_reference_length_m;
            // A class that resolves but is not known keeps its own length and only raises the
            // flag.
            if (!resolved->known || resolved->canonical_class_id == "unknown") out.fallback = true;
        }
        // The result divides the mark distance later, so zero, negative and non-finite lengths
        // must not enter the list.
        if (std::isfinite(length) && length > 0.0) kept.push_back(length);
    }
    if (!kept.empty()) out.metres = median_of(std::move(kept));
    return out;
}

// One boat with both crossings in strictly rising time order is enough for the whole episode.
bool offset_ordered_crossings(const om::Episode& episode) {
    for (const om::Passage& p : episode.passages) {
        if (p.start && p.end && p.start->ts < p.end->ts) return true;
    }
    return false;
}

void offset_fill(std::vector<double>& values, std::size_t from, std::size_t to, double value) {
    to = std::min(to, values.size());
    for (std::size_t i = from; i < to; ++i) values[i] = value;
}

// Needs both crossings set. Three row ranges are written: pivot to start, start to end, and a
// closing stretch from the end. With 100 rows, pivot 40, start 45 and end 60, rows 40-44 get 1/1,
// rows 45-59 get 3/2 and row 60 gets -1/-1.
void offset_rewrite_rows(LegSourceRecord& record, const om::Passage& passage) {
    const std::size_t n = std::min(record.leg_kind.size(), record.upwindleg.size());
    if (n == 0) return;
    const uint64_t last = n - 1;
    const uint64_t s = std::min<uint64_t>(last, passage.start->index);
    const uint64_t e = std::min<uint64_t>(last, passage.end->index);
    const uint64_t p = std::min<uint64_t>(n, passage.pivot_index);
    // Compares the unclamped start, so a start at or after the end, or beyond the table, leaves
    // the rows untouched.
    if (passage.start->index >= e) return;
    if (p < s) {
        offset_fill(record.leg_kind, p, s, 1.0);
        offset_fill(record.upwindleg, p, s, 1.0);
    }
    offset_fill(record.leg_kind, s, e, 3.0);
    offset_fill(record.upwindleg, s, e, 2.0);
    // The closing stretch covers at least the end row and reaches up to a pivot that lies later:
    // with end 60 and pivot 70 it is rows 60-69.
    const uint64_t f = std::min<uint64_t>(n, std::max<uint64_t>(p, e + 1));
    offset_fill(record.leg_kind, e, f, -1.0);
    offset_fill(record.upwindleg, e, f, -1.0);
}

// Replaces the last member of `key`, or appends it.
void offset_put(json::Value& object, std::string_view key, json::Value value) {
    if (json::Value* existing = object.find(key)) {
        *existing = std::move(value);
    } else {
        object.set(std::string(key), std::move(value));
    }
}

// JSON has no NaN or infinity, so such a number becomes a default-constructed value.
json::Value offset_number(double v) { return std::isfinite(v) ? json::Value::floating(v) : json::Value(); }

}  // namespace

std::vector<OffsetDecision> decide_offset_legs(std::vector<LegSourceRecord>& records,
                                               std::vector<legs::offset_marks::Episode>& episodes,
                                               std::string_view mode, double min_offset_length_bl) {
    std::vector<OffsetDecision> out;
    out.reserve(episodes.size());
    for (om::Episode& episode : episodes) {
        // Only boats of the same race that have a passage in this episode set the length scale.
        std::vector<const LegSourceRecord*> boats;
        for (const LegSourceRecord& r : records) {
            if (r.race_key != episode.race_key) continue;
            const bool has_passage = std::any_of(episode.passages.begin(), episode.passages.end(),
                                                 [&](const om::Passage& p) { return p.log_id == r.log_id; });
            if (has_passage) boats.push_back(&r);
        }
        const OffsetReferenceLength reference = offset_reference_length(boats);
        const double distance_m =
            std::hypot(episode.offset_mark.x - episode.ww_mark.x, episode.offset_mark.y - episode.ww_mark.y);
        // 56 m with a 7 m reference is 8 boat lengths.
        const double distance_bl = distance_m / reference.metres;
        const bool ordered = offset_ordered_crossings(episode);
        const bool uncertain = episode.presence == "Uncertain";
        const bool no_evidence = episode.presence == "No offset evidence";

        bool included = false;
        std::string reason;
        // "on" needs only ordered crossings; length and presence do not block it, they just change
        // the recorded reason.
        if (mode == "on") {
            included = ordered;
            if (!ordered) {
                reason = "ordered_crossings_unavailable";
            } else if (uncertain) {
                reason = "uncertain_estimate_included";
            } else if (!(distance_bl > min_offset_length_bl)) {
                // The negated comparison also lands here when the distance is NaN.
                reason = "on_overrode_minimum_length";
            } else {
                reason = "included";
            }
        } else if (mode == "auto") {
            if (!ordered) {
                reason = "ordered_crossings_unavailable";
            } else if (no_evidence) {
                reason = "clear_no_offset_evidence";
            } else if (distance_bl > min_offset_length_bl) {
                // The distance must be strictly greater: exactly 8.00 against a minimum of 8.00 is
                // rejected. An uncertain presence does not block inclusion.
                included = true;
                reason = uncertain ? "uncertain_estimate_included" : "included";
            } else {
                reason = "at_or_below_minimum_length";
            }
        } else {
            // Every mode text other than "on" and "auto" ends here, so nothing is included.
            reason = "mode_off";
        }

        // `applied` and the evidence line must be written before the episode is copied into the
        // decision, or the copy would lack them.
        episode.applied = included;
        episode.evidence.push_back(
            "Offset decision mode=" + std::string(mode) + "; distance " + text::format_fixed(distance_m, 1) + " m (" +
            text::format_fixed(distance_bl, 2) + " BL); minimum " + text::format_fixed(min_offset_length_bl, 2) +
            " BL; reference boat length " + text::format_fixed(reference.metres, 2) + " m" +
            (reference.fallback ? " (7 m fallback used for one or more unknown classes)" : "") + "; result=" + reason);

        if (included) {
            for (const om::Passage& passage : episode.passages) {
                // offset_rewrite_rows dereferences both crossings, so incomplete passages are
                // skipped.
                if (!passage.start || !passage.end) continue;
                auto it = std::find_if(records.begin(), records.end(),
                                       [&](const LegSourceRecord& r) { return r.log_id == passage.log_id; });
                if (it != records.end()) offset_rewrite_rows(*it, passage);
            }
        }

        OffsetDecision d;
        d.episode_id = episode.id;
        d.race_key = episode.race_key;
        d.mode = std::string(mode);
        d.applied = included;
        d.distance_m = distance_m;
        d.distance_bl = distance_bl;
        d.reference_boat_length_m = reference.metres;
        d.reference_length_fallback = reference.fallback;
        d.reason = std::move(reason);
        d.uncertain = uncertain;
        d.episode = episode;
        out.push_back(std::move(d));
    }
    return out;
}

// Visits with another arrangement are left alone. A pending one becomes "offset" when a matching
// decision was applied; otherwise the mode and the fleet evidence choose its arrangement and
// source.
void resolve_pending_offset_visits(std::vector<WindwardArrangementDecision>& visits,
                                   const std::vector<OffsetDecision>& decisions, std::string_view mode) {
    for (WindwardArrangementDecision& visit : visits) {
        if (visit.arrangement != "pending-offset") continue;
        std::vector<const OffsetDecision*> own;
        for (const OffsetDecision& d : decisions) {
            const bool matches = std::any_of(d.episode.passages.begin(), d.episode.passages.end(),
                                             [&](const om::Passage& p) {
                                                 // The log and the pivot row must both agree, so
                                                 // another visit of the same boat does not match.
                                                 auto it = visit.pivots.find(p.log_id);
                                                 return it != visit.pivots.end() && it->second == p.pivot_index;
                                             });
            if (matches) own.push_back(&d);
        }
        const bool applied = std::any_of(own.begin(), own.end(), [](const OffsetDecision* d) { return d->applied; });
        if (applied) {
            visit.arrangement = "offset";
            visit.unresolved = false;
            visit.offset_applied = true;
            visit.evidence.push_back(
                "Offset included from ordered passage evidence; missing boat passage retains fleet offset slot");
            continue;
        }
        // Without an applied decision, "on" still keeps the offset arrangement while other modes
        // fall back to a single mark.
        visit.arrangement = mode == "on" ? "offset" : "single";
        // One boat alone cannot settle the visit: the episode needs at least two.
        // decide_offset_legs gives this reason only in "auto" mode.
        const bool fleet_no_offset = std::any_of(own.begin(), own.end(), [](const OffsetDecision* d) {
            return d->reason == "clear_no_offset_evidence" && d->episode.boat_count > 1;
        });
        if (fleet_no_offset) {
            visit.unresolved = false;
            visit.source = "fleet-no-offset-evidence";
            visit.evidence.push_back(
                "Fleet evidence supports no offset for this visit; earlier offsets retained and no later slot reserved");
        } else {
            visit.unresolved = true;
            visit.source = mode == "on" ? "manual-offset-unresolved" : "offset-evidence-unresolved";
            visit.evidence.push_back(
                "No ordered qualifying offset accepted; single approximate boundary retained, course change unproven");
        }
    }
}

// Starts from the episode's full object and adds to it. offset_put overwrites a key that is
// already present, so no key is doubled.
std::optional<json::Value> offset_search_json(const OffsetDecision& decision, std::string_view log_id) {
    const om::Episode& episode = decision.episode;
    json::Value out = om::episode_value(episode);
    if (!out.is_object()) return std::nullopt;
    offset_put(out, "algorithm", json::Value::string(std::string(kOffsetDetectorRevision)));
    offset_put(out, "source", json::Value::string("shared_o_mark"));
    offset_put(out, "clusterKey", json::Value::string(episode.id));
    offset_put(out, "pair", json::Value::string(episode.id));
    offset_put(out, "clusterTs", offset_number(episode.center_ts));
    offset_put(out, "raceKey", json::Value::string(episode.race_key));
    offset_put(out, "oMark", om::mark_value(episode.offset_mark));
    for (const om::Passage& p : episode.passages) {
        // The first passage of the log wins; without one the "passage" key is left out.
        if (p.log_id != log_id) continue;
        offset_put(out, "passage", om::passage_value(p));
        break;
    }
    offset_put(out, "mode", json::Value::string(decision.mode));
    offset_put(out, "distanceM", offset_number(decision.distance_m));
    offset_put(out, "distanceBL", offset_number(decision.distance_bl));
    offset_put(out, "referenceBoatLengthM", offset_number(decision.reference_boat_length_m));
    offset_put(out, "referenceLengthFallback", json::Value::boolean(decision.reference_length_fallback));
    offset_put(out, "decisionReason", json::Value::string(decision.reason));
    return out;
}

// The pointers refer into `decisions`, so that vector must outlive them and must not be resized
// meanwhile.
std::vector<const OffsetDecision*> offset_searches_for_log(const std::vector<OffsetDecision>& decisions,
                                                           std::string_view log_id) {
    std::vector<const OffsetDecision*> out;
    for (const OffsetDecision& d : decisions) {
        const bool has = std::any_of(d.episode.passages.begin(), d.episode.passages.end(),
                                     [&](const om::Passage& p) { return p.log_id == log_id; });
        if (has) out.push_back(&d);
    }
    return out;
}

// Decisions that yield no object are dropped. An empty list still sends an overlay with an empty
// "searches" array.
model::CoreSessionMutationRequest offset_leg_overlay_request(uint64_t log_handle, std::string_view log_id,
                                                               const std::vector<const OffsetDecision*>& decisions) {
    json::Array searches;
    for (const OffsetDecision* d : decisions) {
        if (auto search = offset_search_json(*d, log_id)) searches.push_back(std::move(*search));
    }
    json::Value overlay = json::Value::ordered_object({{"searches", json::Value::array(std::move(searches))}});
    std::vector<portable_state::PortableAnnotation> annotations;
    annotations.push_back({"offsetLegOverlay", std::move(overlay)});
    return legs_mutation_request(log_handle, "setWindAnnotations", "", std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, std::move(annotations));
}

}  // namespace tillerwise::core::legs
