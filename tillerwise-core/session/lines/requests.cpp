/*
 * Runs the actions of the lines window against the one lines context held by the session, and
 * keeps that context in step with the open logs. A request first updates the context's id,
 * selections and query, then its action changes observations or selections, and a final rebuild
 * computes the projection that goes back in the result. Three actions, two on events CSV text and
 * one on hidden history, return early and leave the context untouched. The open-log path runs
 * separately: it loads observations from the resident logs, marks the context as pending, and lets
 * the rebuild choose a starting selection.
 */
#include "session/lines/requests.hpp"

#include "lines/legacy_migration.hpp"
#include "lines/list_ops.hpp"
#include "model/core_session.hpp"
#include "model/lines.hpp"
#include "session/lines/imported.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::session {

using namespace diagnostics;

// Race lines kept in the resident logs, in handle order.
std::vector<lines::RaceLines> resident_race_lines(const model::CoreSession& session) {
    std::vector<lines::RaceLines> out;
    for (uint64_t handle : session.handle_order()) {
        const auto* log = session.log(handle);
        if (log && log->metadata.race_lines) out.push_back(*log->metadata.race_lines);
    }
    return out;
}

// The first and last finite "ts" values of a log, smaller first.
std::optional<std::pair<double, double>> resident_log_time_span(const model::CoreSession& session, uint64_t handle) {
    const auto* log = session.log(handle);
    if (!log) return std::nullopt;
    const auto* column = log->metric_entry(model::SourceKind::core, "ts");
    if (!column || column->row_count == 0) return std::nullopt;
    const auto a = column->has_finite_value_at(0);
    const auto b = column->has_finite_value_at(column->row_count - 1);
    if (!a || !b) return std::nullopt;
    return std::pair{std::min(*a, *b), std::max(*a, *b)};
}

Result<lines::EffectiveSelection, diagnostics::SessionDiagnostics> refresh_and_resolve_lines(model::CoreSession& session) {
    // Only the first message of the refresh survives, under a single code, so callers handle one
    // kind of error. The fixed text covers an empty diagnostics list, where front() would be
    // undefined.
    if (auto r = refresh_resident_lines(session); !r) {
        std::string message = r.error().empty() ? std::string("Lines operation failed") : r.error().front().message;
        return Err{lines::lines_diagnostic_owned("lines_open_context_initialization_failed", std::move(message))};
    }
    const auto& c = session.lines_context();
    return resolve_effective_selection(c.context_selection, c.embedded_race_lines, c.persisted_selection);
}

}  // namespace tillerwise::core::session

namespace tillerwise::core::session {

using namespace model;
using lines::Diagnostics;
using lines::lines_diagnostic;
using lines::lines_error_diagnostics;

namespace {

// A missing, infinite or NaN time becomes 0, so the rounding and timestamps further on always work
// with a finite number.
double now_of(const session::LinesRequest& request) {
    return request.now_ms && std::isfinite(*request.now_ms) ? *request.now_ms : 0.0;
}

// Computed afresh on each call from the three sources in the context, so a caller that changes one
// of them must call this again instead of reusing an earlier result.
lines::EffectiveSelection effective_of(const ResidentLinesContext& c) {
    return lines::resolve_effective_selection(c.context_selection, c.embedded_race_lines, c.persisted_selection);
}

// Turns a lines-level error into session diagnostics. The returned Err does not depend on T, so
// the same call serves functions with different success types. Call it only after the result has
// tested false.
template <typename T>
Err<Diagnostics> fail(Result<T, lines::LinesError>& r) {
    return Err{lines_error_diagnostics(r.error())};
}

// Fills the "{}" marks from left to right: "imported {}, skipped {}" with {3, 1} gives "imported
// 3, skipped 1". Each search starts again from the beginning, which works because the digits put
// in never form a new mark. Surplus values are dropped and surplus marks stay in the text.
std::string label_with(std::string_view pattern, std::initializer_list<uint64_t> values) {
    std::string out(pattern);
    for (uint64_t v : values) {
        const auto at = out.find("{}");
        if (at == std::string::npos) break;
        out.replace(at, 2, std::to_string(v));
    }
    return out;
}

// Open-context auto-selection over the spans of the resident logs.
Status<Diagnostics> auto_select(CoreSession& session, const lines::LineSelection& start) {
    ResidentLinesContext& c = session.lines_context_mut();
    std::vector<std::pair<double, double>> spans;
    for (uint64_t handle : session.handle_order()) {
        if (auto span = session::resident_log_time_span(session, handle)) spans.push_back(*span);
    }
    lines::LineSelection s = start;
    // An entry survives if its time falls within at least one log's span, both ends included. With
    // spans {100, 200} and {500, 600}, an entry at 200 stays and one at 300 is cleared. With no
    // spans every filled slot is cleared.
    for (std::string_view slot : lines::SLOT_NAMES) {
        const auto& entry = *s.slot(slot);
        if (!entry) continue;
        const double t = entry->value.ts_ms;
        const bool inside = std::any_of(spans.begin(), spans.end(),
                                        [&](const auto& span) { return span.first <= t && t <= span.second; });
        if (!inside) {
            if (auto r = s.set(slot, std::nullopt); !r) return Err{lines_error_diagnostics(r.error())};
        }
    }
    // The start slots are emptied even when they passed the span test, so the start is chosen anew
    // from the observations.
    s.start_port.reset();
    s.start_starboard.reset();
    s.start_time.reset();
    if (!spans.empty()) {
        // The first pass is anchored at the earliest beginning of any log, whatever order the logs
        // were opened in.
        double anchor = spans.front().first;
        for (const auto& span : spans) {
            if (total_order_compare(span.first, anchor) < 0) anchor = span.first;
        }
        lines::LinesQuery q = lines::LinesQuery::all();
        // Limits the search to the spans of the open logs, so a start from other history cannot be
        // picked.
        q.all_history = false;
        for (const auto& span : spans) q.utc_ranges.push_back({span.first, span.second});
        // Hands the selection's own saved_at_ms back in place of a current time, because this
        // choice is automatic and not a save by the user.
        auto first = lines::use_nearest_start(c.observations, q, s, anchor, s.saved_at_ms);
        if (!first) return fail(first);
        s = std::move(first->selection);
        // The second pass is anchored on the start just found instead of the beginning of the log,
        // using the earlier of its two ends. If port is at 5000 and starboard at 4000, the anchor
        // is 4000; if only one end was found, its time is used.
        if (s.start_port || s.start_starboard) {
            double a = s.start_port ? s.start_port->value.ts_ms : s.start_starboard->value.ts_ms;
            if (s.start_port && s.start_starboard &&
                total_order_compare(s.start_starboard->value.ts_ms, s.start_port->value.ts_ms) < 0) {
                a = s.start_starboard->value.ts_ms;
            }
            auto second = lines::use_nearest_start(c.observations, q, s, a, s.saved_at_ms);
            if (!second) return fail(second);
            s = std::move(second->selection);
        }
    }
    // Pins in the query refer to the earlier choice, so they are cleared together with the switch
    // to the new selection.
    c.query.pinned_observation_ids.clear();
    c.context_selection = std::move(s);
    return unit;
}

}  // namespace

// Expects the context's observations, query and selections to be up to date already. The
// projection is replaced only after it was built without error, so a failure leaves the previous
// one in place.
Status<SessionDiagnostics> rebuild_lines_context(CoreSession& core, bool allow_auto_selection) {
    ResidentLinesContext& c = core.lines_context_mut();
    lines::EffectiveSelection eff = effective_of(c);
    if (allow_auto_selection && c.rebuild_pending) {
        // The flag is cleared before the conditions are tested, so the pending step is used up
        // even when no logs are open or the logs bring their own race lines. Either case skips
        // auto-selection. When it does run, the effective selection has to be resolved again, as
        // the context selection has changed.
        c.rebuild_pending = false;
        if (!core.handle_order().empty() && c.embedded_race_lines.empty()) {
            if (auto s = auto_select(core, eff.selection); !s) return s;
            eff = effective_of(c);
        }
    }
    auto p = lines::build_lines_projection(c.observations, c.query, eff, false);
    if (!p) return fail(p);
    c.projection = std::move(*p);
    return unit;
}

Status<SessionDiagnostics> refresh_resident_lines(CoreSession& core) {
    std::vector<std::string> ids = core.log_ids_for_handles(core.handle_order());
    // Sorting makes the signature independent of the opening order: logs "b" and "a" give "a|b"
    // either way, and reordering handles does not cause a rebuild.
    std::sort(ids.begin(), ids.end());
    std::string signature;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) signature.push_back('|');
        signature += ids[i];
    }
    if (ids.empty()) signature = "none";
    ResidentLinesContext& c = core.lines_context_mut();
    // Returns without work while the same logs are open, which keeps the user's selection and
    // observations between calls.
    if (c.open_signature_valid && c.open_signature == signature) return unit;
    // A request has set a context that does not belong to the open logs, so it is left alone and
    // not overwritten with log data.
    if (!c.open_signature_valid && c.context_from_request) return unit;
    c.context_id = "open:" + signature;
    c.open_signature = signature;
    c.open_signature_valid = true;
    // The old selection belongs to the previous set of logs. It must go before the rebuild, which
    // resolves the effective selection as the starting point for auto-selection.
    c.context_selection.reset();
    c.embedded_race_lines = session::resident_race_lines(core);
    auto candidates = session::collect_imported_observations(core);
    if (!candidates) return Err{std::move(candidates).error()};
    // Runs with no existing observations and a time of 0, since this list is built from the logs
    // alone. The "extract_imported" action makes the same two calls but passes the caller's
    // observations and time.
    auto derived = session::derive_racesense_canonical(*candidates, {}, 0);
    if (!derived) return Err{std::move(derived).error()};
    c.observations = std::move(*derived);
    c.rebuild_pending = true;
    return rebuild_lines_context(core, true);
}

Result<session::LinesResult, SessionDiagnostics> apply_lines_request(CoreSession& core,
                                                                     const session::LinesRequest& request) {
    using namespace lines;
    if (auto s = check_lines_request_contract(request.contract_name, request.contract_version); !s) {
        return Err{std::move(s).error()};
    }
    const std::string action = normalize_token(request.action);
    const double now = now_of(request);
    ResidentLinesContext& c = core.lines_context_mut();

    session::LinesResult result;
    result.contract_name = "TillerwiseLinesResult";
    result.contract_version = 1;
    result.action = action;
    const std::string csv_text = request.events_csv_text.value_or("");

    // These actions answer from the request and the current context without changing it, so they
    // return before the shared updates and the final rebuild.
    if (action == "inspect_events_csv" || action == "import_events_csv" || action == "project_hidden") {
        result.context_id = c.context_id;
        result.persisted_selection = c.persisted_selection;
        if (action == "inspect_events_csv") {
            result.events_csv = session::EventsCsvAdmission{session::inspect_events_csv(csv_text), 0, 0, 0};
            result.projection = c.projection;
        } else if (action == "import_events_csv") {
            // New observations are returned as upserts and not added to the context; the
            // projection sent back is therefore the one from before the import.
            auto imported = session::import_events_csv(csv_text, request.observations);
            if (!imported) return Err{lines_diagnostic_owned("lines_events_csv", std::move(imported).error())};
            const session::EventsCsvAdmission& a = imported->admission;
            result.summary.push_back(label_with(
                "Events CSV: imported {}, skipped {} duplicates, ignored {} unsupported or invalid rows.",
                {a.imported, a.duplicates, a.skipped}));
            result.events_csv = a;
            result.upserts = std::move(imported->observations);
            result.projection = c.projection;
        } else {
            if (!request.query) {
                return Err{lines_diagnostic("lines_hidden_query_missing", "Hidden Start & Finish history requires a query.")};
            }
            // Built from the request's own observations and query, with no effective selection.
            // The context's projection is not replaced.
            auto p = build_lines_projection(request.observations, *request.query, std::nullopt, true);
            if (!p) return fail(p);
            result.projection = std::move(*p);
        }
        return result;
    }

    const std::string context = std::string(text::trim_unicode_whitespace(request.context_id));
    if (!context.empty()) {
        // Only a change of context drops the session's selection and marks a rebuild as pending;
        // repeating the same id keeps both as they are. An empty id means the current context
        // stays.
        if (context != c.context_id) {
            c.context_id = context;
            c.context_selection.reset();
            c.rebuild_pending = true;
        }
        c.context_from_request = true;
        if (context.starts_with("open:")) {
            // Strips the five characters of "open:", so "open:a|b" stores "a|b". A later refresh
            // with logs a and b then finds its signature matching and does not rebuild.
            c.open_signature = context.substr(5);
            c.open_signature_valid = true;
        } else {
            c.open_signature_valid = false;
        }
    }
    if (request.persisted_selection) {
        auto s = sanitize_selection(*request.persisted_selection);
        if (!s) return fail(s);
        c.persisted_selection = std::move(*s);
    }
    // An open-log context takes its race lines from the logs and ignores those in the request. In
    // other contexts an empty list keeps the current lines, except for "project", where it clears
    // them.
    if (c.context_id.starts_with("open:")) {
        c.embedded_race_lines = session::resident_race_lines(core);
    } else if (!request.embedded_race_lines.empty() || action == "project") {
        c.embedded_race_lines = request.embedded_race_lines;
    }
    if (request.query) c.query = *request.query;

    // Replaces the whole list, and only after duplicates were resolved without error. "project"
    // calls it even with an empty list, which empties the context; "select" and
    // "use_nearest_start" treat an empty list as "keep what is there".
    auto replace_observations = [&]() -> Status<Diagnostics> {
        auto list = dedupe_observation_list(request.observations);
        if (!list) return Err{std::move(list).error()};
        c.observations = std::move(*list);
        return unit;
    };

    if (action == "project") {
        if (auto s = replace_observations(); !s) return Err{std::move(s).error()};
    } else if (action == "select") {
        if (!request.observations.empty()) {
            if (auto s = replace_observations(); !s) return Err{std::move(s).error()};
        }
        LineSelection s = effective_of(c).selection;
        // Only an explicit false clears the slot. An absent value counts as a selection, the same
        // as true.
        if (request.active == std::optional<bool>(false)) {
            if (auto r = s.set(request.selection_slot, std::nullopt); !r) return fail(r);
        } else {
            auto found = std::find_if(c.observations.begin(), c.observations.end(), [&](const LineObservation& o) {
                return o.id == request.observation_id && !o.tombstone;
            });
            if (found == c.observations.end()) {
                return Err{lines_diagnostic("lines_select_missing", "The selected Line observation is unavailable.")};
            }
            const auto slot = slot_for_observation(*found);
            if (!slot) {
                return Err{lines_diagnostic("lines_select_kind", "The selected observation cannot be Used as a line.")};
            }
            // The slot is derived from the observation itself and must equal the requested one, so
            // an observation cannot land in a slot of another kind.
            if (*slot != request.selection_slot) {
                return Err{lines_diagnostic("lines_select_slot",
                                            "The selected Line observation does not match the requested slot.")};
            }
            if (auto r = s.set(*slot, selection_entry(*found)); !r) return fail(r);
        }
        s.revision = bump_revision(s.revision);
        s.saved_at_ms = std::round(now);
        // Both selections get the same value, so the choice applies in this context and is also
        // returned to the caller for saving.
        c.context_selection = s;
        c.persisted_selection = std::move(s);
    } else if (action == "normalize_observation") {
        if (!request.observation) {
            return Err{lines_diagnostic("lines_observation_missing", "Lines normalization requires an observation.")};
        }
        auto n = normalize_observation(*request.observation);
        if (!n) return fail(n);
        result.upserts.push_back(std::move(*n));
    } else if (action == "restore_observation" || action == "hide_observation") {
        const bool restore = action == "restore_observation";
        const std::string id(text::trim_unicode_whitespace(request.observation_id));
        std::optional<LineObservation> o = request.observation;
        // Falls back to the context's list when the request carries no observation. Unlike the
        // search in "select", this one accepts tombstones, since a hidden entry is what a restore
        // looks for.
        if (!o) {
            auto found = std::find_if(c.observations.begin(), c.observations.end(),
                                      [&](const LineObservation& x) { return x.id == id; });
            if (found != c.observations.end()) o = *found;
        }
        if (!o) {
            return restore ? Err{lines_diagnostic("lines_restore_missing", "The hidden Start & Finish entry is unavailable.")}
                           : Err{lines_diagnostic("lines_hide_missing", "The Line observation to hide is unavailable.")};
        }
        LineObservation changed;
        if (restore) {
            if (o->id != id) {
                return Err{lines_diagnostic("lines_restore_identity",
                                            "The hidden Start & Finish entry identity does not match the restore request.")};
            }
            auto r = restore_from_tombstone(*o, now);
            if (!r) return fail(r);
            changed = std::move(*r);
        } else {
            // Hiding keeps the record and marks it as a tombstone with a higher revision, which is
            // what lets it be restored later.
            changed = *o;
            changed.tombstone = true;
            changed.revision = bump_revision(changed.revision);
            changed.updated_at_ms = std::round(now);
        }
        result.upserts.push_back(changed);
        upsert_observations(c.observations, {changed});
        // A hidden observation must not stay in use, so each slot that refers to its id is
        // emptied. The revision and the selections change only if a slot was emptied. Restoring
        // does not put the observation back into a slot.
        if (!restore) {
            LineSelection s = effective_of(c).selection;
            bool emptied = false;
            for (std::string_view slot : SLOT_NAMES) {
                const auto& entry = *s.slot(slot);
                if (entry && entry->observation_id && *entry->observation_id == id) {
                    if (auto r = s.set(slot, std::nullopt); !r) return fail(r);
                    emptied = true;
                }
            }
            if (emptied) {
                s.revision = bump_revision(s.revision);
                s.saved_at_ms = now;
                c.context_selection = s;
                c.persisted_selection = std::move(s);
            }
        }
    } else if (action == "extract_imported") {
        auto candidates = session::collect_imported_observations(core);
        if (!candidates) return Err{std::move(candidates).error()};
        auto derived = session::derive_racesense_canonical(*candidates, request.observations, now);
        if (!derived) return Err{std::move(derived).error()};
        result.upserts = std::move(*derived);
    } else if (action == "use_nearest_start") {
        if (!request.observations.empty()) {
            if (auto s = replace_observations(); !s) return Err{std::move(s).error()};
        }
        if (!request.anchor_ts_ms) {
            return Err{lines_diagnostic("lines_nearest_anchor_missing",
                                        "Use Nearest Start requires the committed range-start time.")};
        }
        auto r = use_nearest_start(c.observations, c.query, effective_of(c).selection, *request.anchor_ts_ms, now);
        if (!r) return fail(r);
        c.context_selection = r->selection;
        c.persisted_selection = std::move(r->selection);
        result.summary = std::move(r->summary);
    } else if (action == "race_snapshot") {
        if (!request.race_start_time || !std::isfinite(*request.race_start_time)) {
            return Err{lines_diagnostic("lines_race_start_missing", "A race snapshot requires the exact race start time.")};
        }
        result.race_lines = RaceLines::from_selection(effective_of(c).selection, *request.race_start_time, now);
    } else if (action == "clear_session") {
        // Drops only this session's choice; the persisted selection and the embedded race lines
        // remain and decide the effective selection.
        c.context_selection.reset();
    } else if (action == "migrate_legacy") {
        if (!request.legacy_state) {
            return Err{lines_diagnostic("lines_migration_source_missing", "Lines migration requires a legacy Events snapshot.")};
        }
        LegacyLinesMigration m = migrate_legacy_lines(*request.legacy_state, request.legacy_active, now);
        result.migration = session::LinesMigrationSummary{m.checksum, m.source_count, m.converted_count, m.skipped_count};
        result.upserts = std::move(m.observations);
        // The migrated selection becomes the persisted one, and the context selection is cleared
        // so that an earlier session choice does not compete with it.
        c.persisted_selection = std::move(m.selection);
        c.context_selection.reset();
    } else {
        return Err{lines_diagnostic_owned("lines_action_invalid", "Unsupported Lines action " + request.action)};
    }

    // Only "project" may trigger auto-selection. Other actions leave a pending step waiting for
    // the next "project" or open-log refresh. The result is filled in afterwards because the
    // rebuild produces the projection.
    if (auto s = rebuild_lines_context(core, action == "project"); !s) return Err{std::move(s).error()};
    result.context_id = c.context_id;
    result.persisted_selection = c.persisted_selection;
    result.projection = c.projection;
    return result;
}

}  // namespace tillerwise::core::session

// The compiled codecs of the records of requests.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(session::LinesRequest, read_text);
TW_JSON_CODECS(session::LinesResult, write_text);
}  // namespace tillerwise::core::json
