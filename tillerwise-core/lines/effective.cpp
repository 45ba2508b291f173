/*
 * Settles which line selection applies and finds the line observations closest to a chosen start
 * time. The first job takes its candidates in order of precedence and groups the embedded files by
 * signature, so that a strict majority can win over the persisted selection. The second checks a
 * query, deduplicates the observations, filters them through that query and writes the closest
 * ones into a copy of the given selection. Nothing is kept between calls; the raw pointers used on
 * the way point into the arguments or into a local map.
 */
#include "lines/effective.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace tillerwise::core::lines {

namespace {

constexpr std::string_view kConflictMessage =
    "Open race files contain conflicting Lines snapshots; choose the line ends manually.";

// A persisted selection that fails sanitizing counts as absent, so the caller still gets the
// default.
LineSelection persisted_or_default(const std::optional<LineSelection>& persisted) {
    if (persisted) {
        auto s = sanitize_selection(*persisted);
        if (s) return std::move(*s);
    }
    return LineSelection::default_selection();
}

}  // namespace

LinesQuery LinesQuery::all() {
    LinesQuery q;
    q.contract_name = std::string(kLinesQueryContractName);
    q.contract_version = 1;
    q.page_size = 200;
    q.all_history = true;
    return q;
}

EffectiveSelection resolve_effective_selection(const std::optional<LineSelection>& context,
                                               const std::vector<RaceLines>& embedded,
                                               const std::optional<LineSelection>& persisted) {
    if (context) {
        // A context selection that does not sanitize falls through to the embedded files instead
        // of ending the search.
        auto s = sanitize_selection(*context);
        if (s) return EffectiveSelection{std::move(*s), "session", std::nullopt};
    }
    std::map<std::string, std::vector<const RaceLines*>> groups;
    for (const RaceLines& r : embedded) {
        // Inconsistent files join no group but still count in n below, which makes a majority
        // harder to reach.
        if (!race_lines_consistent(r)) continue;
        groups[race_lines_signature(r)].push_back(&r);
    }
    // Reached with no embedded files and also when every one is inconsistent; neither case is
    // reported as a conflict.
    if (groups.empty()) return EffectiveSelection{persisted_or_default(persisted), "persisted", std::nullopt};
    // The map walks signatures ascending, so the first largest group is the first by the order.
    std::size_t c = 0;
    const RaceLines* first = nullptr;
    // Counts the groups that share the largest size: sizes 2, 3, 3 end with c = 3 and t = 2.
    uint64_t t = 0;
    for (const auto& [signature, members] : groups) {
        if (members.size() > c) {
            c = members.size();
            first = members.front();
            t = 1;
        } else if (members.size() == c) {
            ++t;
        }
    }
    const uint64_t n = embedded.size();
    // More than half of all embedded files must agree. With 5 files and a group of 3, 6 > 5 wins;
    // with 4 files split 2, 1, 1, 4 > 4 fails and the result is a conflict although t is 1.
    if (t == 1 && 2 * static_cast<uint64_t>(c) > n) {
        return EffectiveSelection{first->as_selection(), "embedded_race_majority", std::nullopt};
    }
    return EffectiveSelection{persisted_or_default(persisted), "conflict",
                              SelectionConflict{n, t, std::string(kConflictMessage)}};
}

Status<LinesError> validate_lines_query(const LinesQuery& q) {
    if (q.contract_name != kLinesQueryContractName || q.contract_version != 1) {
        return Err{LinesError::make("lines_query_contract", "Unsupported Lines query contract.")};
    }
    if (q.page_size < 1 || q.page_size > 200) {
        return Err{LinesError::make("lines_query_page_size", "Lines pages must contain between 1 and 200 rows.")};
    }
    for (const LinesTimeRange& r : q.utc_ranges) {
        if (!std::isfinite(r.from_ts_ms) || !std::isfinite(r.to_ts_ms)) {
            return Err{LinesError::make("lines_query_time_range", "Lines query UTC ranges must be finite.")};
        }
    }
    return unit;
}

// The query's words are normalized here but the observation's kind and side are compared as they
// stand, so pass a normalized observation. An empty kinds or sides list filters nothing.
bool observation_matches_query(const LineObservation& o, const LinesQuery& q) {
    if (!q.kinds.empty() &&
        std::none_of(q.kinds.begin(), q.kinds.end(), [&](const std::string& k) { return o.kind == normalize_token(k); })) {
        return false;
    }
    if (!q.sides.empty()) {
        // A side filter shuts out observations without a side, start signals among them.
        if (!o.side) return false;
        if (std::none_of(q.sides.begin(), q.sides.end(),
                         [&](const std::string& s) { return *o.side == normalize_token(s); })) {
            return false;
        }
    }
    if (q.all_history || q.utc_ranges.empty()) return true;
    return std::any_of(q.utc_ranges.begin(), q.utc_ranges.end(), [&](const LinesTimeRange& r) {
        // The ends of a range may come in either order, and both belong to it.
        const double lo = std::min(r.from_ts_ms, r.to_ts_ms);
        const double hi = std::max(r.from_ts_ms, r.to_ts_ms);
        return o.ts_ms >= lo && o.ts_ms <= hi;
    });
}

Result<NearestStart, LinesError> use_nearest_start(const std::vector<LineObservation>& observations,
                                                   const LinesQuery& query, const LineSelection& selection,
                                                   double anchor_ms, double now_ms) {
    if (!std::isfinite(anchor_ms)) {
        return Err{LinesError::make("lines_nearest_anchor",
                                    "Use Nearest Start requires a finite committed range-start time.")};
    }
    if (auto v = validate_lines_query(query); !v) return Err{std::move(v).error()};
    auto deduped = dedupe_observations(observations);
    if (!deduped) return Err{std::move(deduped).error()};

    struct Pick {
        std::string_view kind;
        std::optional<std::string_view> side;
        double limit;
        // Points into the deduplicated map, which must stay alive and unchanged until the slots
        // are filled.
        const LineObservation* best = nullptr;
        double distance = 0;
    };
    Pick picks[3] = {{kStartLineEnd, "port", INFINITY},
                     {kStartLineEnd, "starboard", INFINITY},
                     {kStartSignal, std::nullopt, 300000.0}};
    for (const auto& [id, o] : *deduped) {
        if (o.tombstone || !observation_matches_query(o, query)) continue;
        for (Pick& p : picks) {
            if (o.kind != p.kind) continue;
            // A pick with a side needs that very side; the signal pick needs an observation with
            // no side.
            if (p.side ? !(o.side && *o.side == *p.side) : o.side.has_value()) continue;
            const double d = std::fabs(o.ts_ms - anchor_ms);
            // The negated test also refuses a NaN distance. The limit is inclusive: a signal
            // 300000 ms away counts, one 300001 ms away does not.
            if (!(d <= p.limit)) continue;
            // Ids come ascending, so an equal distance keeps the earlier (smaller) id.
            if (!p.best || d < p.distance) {
                p.best = &o;
                p.distance = d;
            }
        }
    }
    NearestStart out{selection, {}};
    std::optional<LineSelectionEntry>* slots[3] = {&out.selection.start_port, &out.selection.start_starboard,
                                                   &out.selection.start_time};
    static constexpr std::string_view kMissing[3] = {
        "Start Port was not found in the displayed days.", "Start Starboard was not found in the displayed days.",
        "No Start Time was within the five-minute snap window of the range start."};
    for (int i = 0; i < 3; ++i) {
        if (picks[i].best) {
            *slots[i] = selection_entry(*picks[i].best);
        } else {
            // The slot's former value is cleared, not kept, when nothing was found; the finish
            // slots stay as they were in the given selection.
            slots[i]->reset();
            out.summary.emplace_back(kMissing[i]);
        }
    }
    out.selection.revision = bump_revision(out.selection.revision);
    out.selection.saved_at_ms = std::isfinite(now_ms) ? std::round(now_ms) : 0.0;
    return out;
}

}  // namespace tillerwise::core::lines
