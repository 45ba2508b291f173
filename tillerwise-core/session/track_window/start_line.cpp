/*
 * Resolves a race's start and finish line from the session's effective line selection, which is
 * worked out afresh on each call from the context, embedded and persisted selections. Both public
 * functions take their ends from race_line_of and return nothing unless both ends are usable. The
 * start line also carries its source, a conflict message, the logs outside the given set, the logs
 * its observations came from and the gun time.
 */
#include "session/track_window/start_line.hpp"

#include "lines/effective.hpp"
#include "text/unicode.hpp"

#include <cmath>

namespace tillerwise::core::session {

namespace {

// Both ends need a finite latitude and longitude; one missing or non-finite coordinate drops the
// entire line instead of leaving half of it.
std::optional<ResolvedRaceLine> race_line_of(const std::optional<lines::LineSelectionEntry>& port,
                                             const std::optional<lines::LineSelectionEntry>& starboard) {
    auto end_of = [](const std::optional<lines::LineSelectionEntry>& e) -> std::optional<LineEnd> {
        if (!e || !e->value.lat || !e->value.lon || !std::isfinite(*e->value.lat) || !std::isfinite(*e->value.lon)) {
            return std::nullopt;
        }
        return LineEnd{*e->value.lat, *e->value.lon};
    };
    const std::optional<LineEnd> a = end_of(port), b = end_of(starboard);
    if (!a || !b) return std::nullopt;
    return ResolvedRaceLine{*a, *b, std::nullopt};
}

lines::EffectiveSelection effective_lines(const CoreSession& session) {
    const ResidentLinesContext& c = session.lines_context();
    return lines::resolve_effective_selection(c.context_selection, c.embedded_race_lines, c.persisted_selection);
}

}  // namespace

std::optional<ResolvedRaceLine> resolve_start_line_at(const CoreSession& session, const std::set<std::string>& log_ids,
                                                      std::optional<double> fallback_gun_ms) {
    const lines::EffectiveSelection effective = effective_lines(session);
    std::optional<ResolvedRaceLine> line = race_line_of(effective.selection.start_port, effective.selection.start_starboard);
    if (!line) return std::nullopt;
    line->source = effective.selection_source;
    if (effective.selection_conflict) line->conflict = effective.selection_conflict->message;
    // Holds the ids of logs outside log_ids. A failed insert also skips a repeated id, so
    // available_log_ids keeps session order without duplicates.
    std::set<std::string> open;
    for (const ResidentLeanLog& log : session.logs()) {
        if (log_ids.count(log.log_id) || !open.insert(log.log_id).second) continue;
        line->available_log_ids.push_back(log.log_id);
    }
    std::set<std::string> contributing;
    for (const auto* entry : {&effective.selection.start_port, &effective.selection.start_starboard,
                              &effective.selection.start_time}) {
        if (!*entry || !(*entry)->observation_id) continue;
        for (const lines::LineObservation& o : session.lines_context().observations) {
            if (o.id != *(*entry)->observation_id) continue;
            // Only ids in open count, so a log named in log_ids never shows up as contributing;
            // the set merges several observations from one log.
            const std::string id(text::trim_unicode_whitespace(o.source_log_id));
            if (!id.empty() && open.count(id)) contributing.insert(id);
        }
    }
    line->contributing_log_ids.assign(contributing.begin(), contributing.end());
    const std::optional<lines::LineSelectionEntry>& gun = effective.selection.start_time;
    // A selected gun time that is not finite is treated like a missing one, so the fallback can
    // still apply.
    if (gun && std::isfinite(gun->value.ts_ms)) {
        line->gun_ms = gun->value.ts_ms;
    } else if (fallback_gun_ms && std::isfinite(*fallback_gun_ms)) {
        line->gun_ms = fallback_gun_ms;
    }
    return line;
}

std::optional<ResolvedRaceLine> resolve_finish_line(const CoreSession& session) {
    const lines::EffectiveSelection effective = effective_lines(session);
    return race_line_of(effective.selection.finish_port, effective.selection.finish_starboard);
}

}  // namespace tillerwise::core::session
