/*
 * Gathers start-line ends and start signals from the resident logs, then reduces the RaceSense
 * ones to one canonical set per start. Collection walks the logs in handle order, reads each log's
 * events document or, without one, its start metadata, and passes every event through one function
 * that normalizes it and appends it to a shared list. The derivation is a separate step that takes
 * imported and existing observations, pairs line ends with start signals of the same log, and
 * picks a winner per start and side. Errors travel up as diagnostics, and the first one ends the
 * operation.
 */
#include "session/lines/imported.hpp"

#include "model/core_session.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <cmath>
#include <map>
#include <set>

namespace tillerwise::core::session {

namespace {

// Carries what one log gives to each observation made from it. The log and the output list are
// borrowed, so both must outlive the context.
struct ImportedLinesContext {
    std::string family;
    std::string asset_key;
    const model::ResidentLeanLog* log = nullptr;
    uint64_t revision = 1;
    std::vector<lines::LineObservation>* out = nullptr;
};

constexpr std::string_view kLegacyStartMetadata = "legacy_start_metadata";

// Turns NaN and infinities into none, so that later code only has to test for presence.
std::optional<double> finite(std::optional<double> v) {
    if (v && std::isfinite(*v)) return v;
    return std::nullopt;
}

std::optional<double> finite_member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const json::Value* v = object.find(key);
    if (!v || !v->is_number()) return std::nullopt;
    return finite(v->to_double());
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Builds one observation from an event and appends it to the context's list. The time is tested
// before the type, so an event without a finite time is passed over quietly even when its type is
// unknown, while a timed event of an unknown type is an error.
Status<lines::Diagnostics> import_legacy_event(ImportedLinesContext& ctx, std::string_view type, std::optional<double> time,
                                        std::optional<double> lat, std::optional<double> lon, std::string_view mode) {
    time = finite(time);
    if (!time) return unit;
    const auto legacy = lines::legacy_type(lines::normalize_token(type));
    if (!legacy) return Err{lines::lines_diagnostic("lines_import_type", "Imported Line observation type is unsupported.")};
    lines::LineObservation o;
    o.contract_name = std::string(lines::kLineObservationContractName);
    o.contract_version = 1;
    o.kind = std::string(legacy->kind);
    if (legacy->side) o.side = std::string(*legacy->side);
    o.ts_ms = o.created_at_ms = o.updated_at_ms = *time;
    o.lat = finite(lat);
    o.lon = finite(lon);
    o.source_identity = ctx.family + ":" + ctx.asset_key;
    o.provider = ctx.family;
    o.source_log_id = ctx.log->log_id;
    o.source_asset_id = ctx.asset_key;
    o.source_mode = lines::normalize_token(mode);
    o.participant_name = std::string(text::trim_unicode_whitespace(ctx.log->metadata.team_name));
    o.imported = true;
    o.revision = ctx.revision;
    auto normalized = lines::normalize_observation(std::move(o));
    if (!normalized) {
        // Start metadata can hold a start time without usable line positions; such an event is
        // left out instead of failing the collection.
        if (mode == kLegacyStartMetadata && normalized.error().code == "lines_observation_location") return unit;
        return Err{lines::lines_error_diagnostics(normalized.error())};
    }
    ctx.out->push_back(std::move(*normalized));
    return unit;
}

// Expects an object, which the callers check. An end without a finite time of its own takes the
// set's start time: with startTime 5000 and no ts on port, the port end is placed at 5000. If
// neither is there, the end adds nothing.
Status<lines::Diagnostics> import_start_set(ImportedLinesContext& ctx, const json::Value& set) {
    const auto start = finite_member(set, "startTime");
    const std::string mode = lines::first_string_field(set, {"sourceMode"});
    const json::Value* port = set.find("port");
    if (port) {
        const auto ts = finite_member(*port, "ts");
        auto s = import_legacy_event(ctx, "port_end", ts ? ts : start, finite_member(*port, "lat"),
                                     finite_member(*port, "lon"), mode);
        if (!s) return s;
    }
    const json::Value* stbd = set.find("stbd");
    if (stbd) {
        const auto ts = finite_member(*stbd, "ts");
        auto s = import_legacy_event(ctx, "stbd_end", ts ? ts : start, finite_member(*stbd, "lat"),
                                     finite_member(*stbd, "lon"), mode);
        if (!s) return s;
    }
    const json::Value* reference = set.find("startReference");
    std::optional<double> lat;
    std::optional<double> lon;
    if (reference) {
        lat = finite_member(*reference, "lat");
        lon = finite_member(*reference, "lon");
    }
    return import_legacy_event(ctx, "start_time", start, lat, lon, mode);
}

// Reads single events first and then start sets. The same event may appear in several of these
// lists; nothing is compared here, as the collection removes duplicates at its end.
Status<lines::Diagnostics> import_document(ImportedLinesContext& ctx, const json::Value& doc) {
    if (!doc.is_object()) return unit;
    for (std::string_view key : {"manual", "events"}) {
        const json::Value* list = doc.find(key);
        if (!list || !list->is_array()) continue;
        for (const json::Value& e : list->as_array()) {
            std::optional<double> time;
            // A numeric ts wins over tsMs; a ts of another type is treated as absent.
            if (const json::Value* v = e.is_object() ? e.find("ts") : nullptr; v && v->is_number()) {
                time = v->to_double();
            } else if (const json::Value* w = e.is_object() ? e.find("tsMs") : nullptr; w && w->is_number()) {
                time = w->to_double();
            }
            auto s = import_legacy_event(ctx, lines::first_string_field(e, {"eventType", "type"}), time,
                                         finite_member(e, "lat"), finite_member(e, "lon"),
                                         lines::first_string_field(e, {"sourceMode"}));
            if (!s) return s;
        }
    }
    for (std::string_view key : {"raceSense", "lineSets"}) {
        const json::Value* list = doc.find(key);
        if (!list || !list->is_array()) continue;
        for (const json::Value& set : list->as_array()) {
            if (!set.is_object()) continue;
            auto s = import_start_set(ctx, set);
            if (!s) return s;
        }
    }
    if (const json::Value* set = doc.find("defaultStartSet"); set && set->is_object()) {
        return import_start_set(ctx, *set);
    }
    return unit;
}

}  // namespace

// The order of the tests decides when several names match: a source of "VTK" with a type of
// "racesense" gives vtk, because that test comes before the vkx one. The asset key falls back from
// the metadata signature to the original file name and then to the log id, where blank text counts
// as missing.
std::pair<std::string, std::string> log_origin(const model::ResidentLeanLog& log) {
    const auto& m = log.metadata;
    std::string s = m.file_source + "|" + m.source_type;
    for (char& c : s) c = text::to_lower_ascii(c);
    std::string family;
    if (m.is_sail_gp_csv || contains(s, "sailgp")) {
        family = "sailgp";
    } else if (contains(s, "vakaros_api")) {
        family = "vakaros_api";
    } else if (contains(s, "vtk") || contains(s, "velocitek")) {
        family = "vtk";
    } else if (contains(s, "vkx") || contains(s, "racesense")) {
        family = "vkx";
    } else if (contains(s, "expedition")) {
        family = "expedition";
    } else if (contains(s, "tf35")) {
        family = "tf35";
    } else {
        family = "unknown";
    }
    std::string asset(text::trim_unicode_whitespace(m.sw2_metadata_signature));
    if (asset.empty()) asset = std::string(text::trim_unicode_whitespace(m.original_file_name));
    if (asset.empty()) asset = log.log_id;
    return {std::move(family), std::move(asset)};
}

bool is_mark_log(const model::ResidentLeanLog& log) {
    if (log_origin(log).first != "vtk") return false;
    return lines::normalize_token(log.metadata.sailing_class) == "racesense_mark" ||
           lines::normalize_token(log.metadata.log_name) == "velocitek_marks";
}

// Needs two passes, because a mark log is left out when another log that is not a mark log has the
// same family and asset key, and that log may come later in the handle order. The boats' origins
// must therefore be complete before the first log is read.
Result<std::vector<lines::LineObservation>, lines::Diagnostics> collect_imported_observations(const model::CoreSession& session) {
    std::vector<const model::ResidentLeanLog*> logs;
    for (uint64_t handle : session.handle_order()) {
        if (const auto* log = session.log(handle)) logs.push_back(log);
    }
    std::set<std::pair<std::string, std::string>> boats;
    for (const auto* log : logs) {
        if (!is_mark_log(*log)) boats.insert(log_origin(*log));
    }
    std::vector<lines::LineObservation> gathered;
    for (const auto* log : logs) {
        const bool mark = is_mark_log(*log);
        auto origin = log_origin(*log);
        if (mark && boats.count(origin)) continue;
        ImportedLinesContext ctx{origin.first, origin.second, log, origin.first == "vtk" && !mark ? 2u : 1u, &gathered};
        const auto& m = log->metadata;
        // Without an events document, both ends and the signal are made from metadata and share
        // the race start time; if that time is absent, the log adds nothing.
        if (!m.imported_start_events) {
            if (m.is_sail_gp_csv) continue;
            for (auto [type, lat, lon] :
                 {std::tuple{"port_end", m.port_start_lat, m.port_start_lon},
                  std::tuple{"stbd_end", m.stbd_start_lat, m.stbd_start_lon},
                  std::tuple{"start_time", std::optional<double>{}, std::optional<double>{}}}) {
                auto s = import_legacy_event(ctx, type, m.race_start_time, lat, lon, kLegacyStartMetadata);
                if (!s) return Err{std::move(s).error()};
            }
            continue;
        }
        auto s = import_document(ctx, *m.imported_start_events);
        if (!s) return Err{std::move(s).error()};
    }
    return lines::dedupe_observation_list(gathered);
}

bool is_racesense_observation(const lines::LineObservation& o) {
    if (o.provider != "vkx") return false;
    const std::string mode = lines::normalize_token(o.source_mode);
    return mode == "racesense" || mode == "racesense_canonical";
}

// A strict order for choosing between candidates: the line end nearest in time to its signal wins,
// then one that is already canonical, then the smaller asset id, log id and observation id. The id
// comparisons keep the choice from depending on the order of the input.
bool racesense_candidate_better(const RaceSenseCandidate& a, const RaceSenseCandidate& b) {
    if (a.distance_ms != b.distance_ms) return a.distance_ms < b.distance_ms;
    const bool ca = a.line_end->source_mode == "racesense_canonical";
    const bool cb = b.line_end->source_mode == "racesense_canonical";
    if (ca != cb) return ca;
    if (a.line_end->source_asset_id != b.line_end->source_asset_id) {
        return a.line_end->source_asset_id < b.line_end->source_asset_id;
    }
    if (a.line_end->source_log_id != b.line_end->source_log_id) return a.line_end->source_log_id < b.line_end->source_log_id;
    return a.line_end->id < b.line_end->id;
}

// Copies the winning observation and gives it an identity based on the start second, so the same
// start gets the same source identity whichever log won. A time that is not finite or not above 0
// leaves the source's update time in place.
Result<lines::LineObservation, lines::Diagnostics> racesense_canonical_observation(const lines::LineObservation& source, int64_t start_second,
                                                                     double now_ms) {
    lines::LineObservation c = source;
    c.source_identity = "vkx:racesense:gun:" + lines::i64_text(start_second);
    c.source_mode = "racesense_canonical";
    if (std::isfinite(now_ms) && now_ms > 0) c.updated_at_ms = now_ms;
    auto n = lines::normalize_observation(std::move(c));
    if (!n) return Err{lines::lines_error_diagnostics(n.error())};
    return std::move(*n);
}

// Returns the other imported observations, tombstoned copies of superseded existing ones, and the
// canonical set. Imported RaceSense observations are not returned as they came: they only compete
// in the pool, so a line end whose log has no start signal does not appear in the result. The pool
// and the candidates point into the two input lists, which must stay unchanged during the call.
Result<std::vector<lines::LineObservation>, lines::Diagnostics> derive_racesense_canonical(const std::vector<lines::LineObservation>& imported,
                                                                             const std::vector<lines::LineObservation>& existing,
                                                                             double now_ms) {
    std::vector<lines::LineObservation> plain;
    std::vector<const lines::LineObservation*> pool;
    std::set<std::string> imported_ids;
    for (const lines::LineObservation& o : existing) {
        if (is_racesense_observation(o) && !o.tombstone) pool.push_back(&o);
    }
    for (const lines::LineObservation& o : imported) {
        if (is_racesense_observation(o)) {
            pool.push_back(&o);
        } else {
            plain.push_back(o);
        }
        imported_ids.insert(o.id);
    }
    if (pool.empty()) return plain;

    std::map<std::string, std::vector<const lines::LineObservation*>> guns;
    for (const lines::LineObservation* o : pool) {
        if (o->kind == lines::kStartSignal) guns[o->source_log_id].push_back(o);
    }
    // Signals from different logs meet under one whole second: 1000200 ms and 1000400 ms both give
    // start 1000.
    auto start_second = [](double ts) { return lines::round_i64(ts / 1000.0); };

    std::map<std::pair<int64_t, std::string>, RaceSenseCandidate> per_side;
    for (const lines::LineObservation* e : pool) {
        if (e->kind != lines::kStartLineEnd || !e->side || (*e->side != "port" && *e->side != "starboard")) continue;
        auto group = guns.find(e->source_log_id);
        if (group == guns.end()) continue;
        const lines::LineObservation* gun = nullptr;
        int64_t best = 0;
        // Finds the signal of the same log that is nearest in time. For an end at 1100000 ms and
        // signals at 1000000 and 1300000, the distances are 100000 and 200000, so the end belongs
        // to start 1000. On a tie the signal met first stays.
        for (const lines::LineObservation* g : group->second) {
            const int64_t d = lines::round_i64(std::fabs(g->ts_ms - e->ts_ms));
            if (!gun || d < best) {
                gun = g;
                best = d;
            }
        }
        RaceSenseCandidate c{e, gun, start_second(gun->ts_ms), best, imported_ids.count(e->id) > 0};
        // Ends from all logs compete for the same start and side. If two logs give a port end for
        // start 1000 at distances of 2000 and 5000 ms, the first is kept.
        auto [it, inserted] = per_side.try_emplace({c.start_second, *e->side}, c);
        if (!inserted && racesense_candidate_better(c, it->second)) it->second = c;
    }
    std::map<int64_t, RaceSenseCandidate> per_start;
    std::set<int64_t> fresh;
    // Reduces the side winners to one candidate per start, whose signal becomes the canonical one.
    // A start is fresh when at least one of its side winners has an id found among the imported
    // observations.
    for (const auto& [key, c] : per_side) {
        if (c.from_import) fresh.insert(key.first);
        auto [it, inserted] = per_start.try_emplace(key.first, c);
        if (!inserted && racesense_candidate_better(c, it->second)) it->second = c;
    }

    auto find_live = [&](const std::string& id) -> const lines::LineObservation* {
        for (const lines::LineObservation& o : existing) {
            if (o.id == id && !o.tombstone) return &o;
        }
        return nullptr;
    };
    std::vector<lines::LineObservation> canonical;
    for (const auto& [key, winner] : per_side) {
        auto c = racesense_canonical_observation(*winner.line_end, key.first, now_ms);
        if (!c) return Err{std::move(c).error()};
        if (const lines::LineObservation* found = find_live(c->id)) {
            // An unchanged time and position keeps the existing observation whole, with its
            // revision and update time, so repeating the derivation does not raise revisions. A
            // real change takes the next revision after the existing one.
            if (found->ts_ms == c->ts_ms && found->lat == c->lat && found->lon == c->lon) {
                canonical.push_back(*found);
                continue;
            }
            c->revision = lines::bump_revision(found->revision);
        }
        canonical.push_back(std::move(*c));
    }
    for (const auto& [second, winner] : per_start) {
        auto c = racesense_canonical_observation(*winner.signal, second, now_ms);
        if (!c) return Err{std::move(c).error()};
        // A live start signal with this id is kept without comparing its values, unlike the line
        // ends above.
        if (const lines::LineObservation* found = find_live(c->id)) {
            canonical.push_back(*found);
        } else {
            canonical.push_back(std::move(*c));
        }
    }
    if (!existing.empty()) {
        std::set<std::string> canonical_ids;
        for (const lines::LineObservation& c : canonical) canonical_ids.insert(c.id);
        // Hides existing RaceSense observations that the canonical set replaces. One fresh signal
        // in the observation's log is enough, and starts without a fresh winner hide nothing. The
        // input is left alone: a tombstoned copy with a raised revision goes into the result.
        for (const lines::LineObservation& x : existing) {
            if (x.tombstone || !is_racesense_observation(x)) continue;
            auto group = guns.find(x.source_log_id);
            if (group == guns.end()) continue;
            for (const lines::LineObservation* g : group->second) {
                if (!fresh.count(start_second(g->ts_ms))) continue;
                if (!canonical_ids.count(x.id)) {
                    lines::LineObservation hidden = x;
                    hidden.tombstone = true;
                    hidden.revision = lines::bump_revision(hidden.revision);
                    hidden.updated_at_ms = std::isfinite(now_ms) ? std::round(now_ms) : 0.0;
                    plain.push_back(std::move(hidden));
                }
                // One matching signal settles the case; going on could add the same tombstone
                // again.
                break;
            }
        }
    }
    for (lines::LineObservation& c : canonical) plain.push_back(std::move(c));
    return lines::dedupe_observation_list(plain);
}

}  // namespace tillerwise::core::session
