/*
 * Turns a legacy events snapshot into normalized observations, a selection and a checksum. Each
 * event is read leniently, split into one observation per distinct origin, and passed through
 * normalize_observation, which may refuse it. The accepted ones are sorted, and the map from
 * legacy id to observation id then lets the active entries fill the selection's slots. The
 * checksum comes last because it covers both the sorted observations and the finished selection.
 * Input that cannot be used is counted or passed over, not reported as an error.
 */
#include "lines/legacy_migration.hpp"

#include "json/record.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace tillerwise::core::lines {

namespace {

// One source of an event. The key joins the normalized source, mode and provider with the log id
// and team as written; it decides which origins are the same and is hashed into the source
// identity.
struct LegacyOrigin {
    std::string source;
    std::string source_mode;
    std::string provider;
    std::string log_id;
    std::string team;
    std::string key;
};

const json::Value* member(const json::Value& object, std::string_view key) {
    return object.is_object() ? object.find(key) : nullptr;
}

// A value of the wrong kind gives null just like a missing one, so callers can go on to the next
// spelling of a key.
const json::Value* member_of_kind(const json::Value& object, std::string_view key, bool array) {
    const json::Value* v = member(object, key);
    if (!v) return nullptr;
    return (array ? v->is_array() : v->is_object()) ? v : nullptr;
}

std::optional<double> number(const json::Value& object, std::string_view key) {
    const json::Value* v = member(object, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->to_double();
}

std::optional<double> finite_number(const json::Value& object, std::string_view key) {
    auto v = number(object, key);
    if (v && std::isfinite(*v)) return v;
    return std::nullopt;
}

// Writes the lowest digits * 4 bits, zero-padded, and drops anything above: 0x1a2b with 2 digits
// gives "2b".
void append_hex(std::string& out, uint64_t value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(value >> (4 * i)) & 0xF]);
}

// Expects a token already normalized, so "Track Click" must arrive as "track_click". The answer
// decides whether an observation gets a UUID here or an import id from normalization.
bool manual_source(const std::string& token) {
    return token == "track" || token == "track_click" || token == "manual" || token == "editor";
}

}  // namespace

// Lays the two lanes out as 8-4-4-4-12 hex digits, forcing the third group to start with 5 and the
// fourth with 8, 9, a or b. Lanes 0123456789abcdef and fedcba9876543210 give
// 01234567-89ab-5def-bedc-ba9876543210: def + 5000 is 5def, and fedc & 3fff is 3edc, which + 8000
// is bedc.
std::string legacy_observation_uuid(std::string_view identity) {
    const auto [a, b] = lines_hash_lanes(identity);
    std::string out;
    out.reserve(36);
    append_hex(out, a >> 32, 8);
    out.push_back('-');
    append_hex(out, (a >> 16) & 0xFFFF, 4);
    out.push_back('-');
    append_hex(out, (a & 0xFFF) + 0x5000, 4);
    out.push_back('-');
    append_hex(out, ((b >> 48) & 0x3FFF) + 0x8000, 4);
    out.push_back('-');
    append_hex(out, b & 0xFFFFFFFFFFFFULL, 12);
    return out;
}

LegacyLinesMigration migrate_legacy_lines(const json::Value& snapshot, const std::optional<json::Value>& active,
                                          double now_ms) {
    static const json::Array kNoEvents;
    const json::Array* events = &kNoEvents;
    // The snapshot may be the list itself or an object holding it; "events" wins over
    // "startEvents". Anything else leaves the empty list and so zero counts.
    if (snapshot.is_array()) {
        events = &snapshot.as_array();
    } else if (const json::Value* e = member_of_kind(snapshot, "events", true)) {
        events = &e->as_array();
    } else if (const json::Value* s = member_of_kind(snapshot, "startEvents", true)) {
        events = &s->as_array();
    }
    const json::Value* active_map = nullptr;
    // A separately passed active map takes precedence over one inside the snapshot, but only if it
    // is an object.
    if (active && active->is_object()) {
        active_map = &*active;
    } else if (const json::Value* a = member_of_kind(snapshot, "activeEventIdByType", false)) {
        active_map = a;
    } else if (const json::Value* a2 = member_of_kind(snapshot, "activeStartEventByType", false)) {
        active_map = a2;
    }

    LegacyLinesMigration out;
    out.source_count = events->size();
    std::vector<LineObservation> observations;
    std::map<std::string, std::string> recorded;  // legacy id -> observation id

    for (std::size_t i = 0; i < events->size(); ++i) {
        const json::Value& event = (*events)[i];
        const std::string type = normalize_token(first_string_field(event, {"type", "eventType"}));
        const auto legacy = legacy_type(type);
        std::optional<double> ts = number(event, "tsMs");
        // "ts" is read only when "tsMs" is absent or not a number; a non-finite "tsMs" gets the
        // event skipped instead.
        if (!ts) ts = number(event, "ts");
        if (!legacy || !ts || !std::isfinite(*ts)) {
            ++out.skipped_count;
            continue;
        }
        const json::Value* id_value = member(event, "id");
        const std::string event_id =
            id_value && id_value->is_string() ? std::string(text::trim_unicode_whitespace(id_value->as_string())) : "";
        // An event without an id is named by its position, so the fourth entry becomes "row-3" and
        // its observation ids change if the list is reordered.
        const std::string legacy_key = event_id.empty() ? "row-" + std::to_string(i) : event_id;
        const std::string event_source = first_string_field(event, {"source"});
        const std::string event_mode = first_string_field(event, {"sourceMode"});
        std::string note = first_string_field(event, {"text"});
        if (note.empty()) note = first_string_field(event, {"label"});
        const auto lat = finite_number(event, "lat");
        const auto lon = finite_number(event, "lon");
        const double created = finite_number(event, "createdAtMs").value_or(*ts);

        std::vector<json::Value> origin_values;
        if (const json::Value* origins = member_of_kind(event, "origins", true)) origin_values = origins->as_array();
        std::set<std::string> teams;
        for (const json::Value& o : origin_values) {
            std::string team = first_string_field(o, {"team"});
            if (!team.empty()) teams.insert(std::move(team));
        }
        // Boats not already named as a team become origins of their own. With an origin of team A
        // and boats "B", "A" and " B ", one origin for B is added. The sets remove repeats and
        // make the order independent of the input.
        if (const json::Value* boats = member_of_kind(event, "boatNames", true)) {
            std::set<std::string> names;
            for (const json::Value& b : boats->as_array()) {
                if (!b.is_string()) continue;
                std::string_view t = text::trim_unicode_whitespace(b.as_string());
                if (!t.empty()) names.emplace(t);
            }
            for (const std::string& name : names) {
                if (teams.count(name)) continue;
                json::Value origin = json::Value::object();
                origin.set("team", json::Value::string(name));
                origin_values.push_back(std::move(origin));
            }
        }
        // Guarantees at least one origin, so an event that names none still yields an observation,
        // with an empty team.
        if (origin_values.empty()) origin_values.push_back(json::Value::object());

        std::vector<LegacyOrigin> origins;
        for (const json::Value& o : origin_values) {
            LegacyOrigin lo;
            lo.source = first_string_field(o, {"source"});
            // Origin fields come first; the event's own source and mode only fill the gaps.
            if (lo.source.empty()) lo.source = event_source;
            lo.source_mode = first_string_field(o, {"sourceMode"});
            if (lo.source_mode.empty()) lo.source_mode = event_mode;
            lo.provider = first_string_field(o, {"provider"});
            lo.log_id = first_string_field(o, {"logId"});
            lo.team = first_string_field(o, {"team"});
            lo.key = normalize_token(lo.source) + "|" + normalize_token(lo.source_mode) + "|" +
                     normalize_token(lo.provider) + "|" + lo.log_id + "|" + lo.team;
            origins.push_back(std::move(lo));
        }
        // Sorting brings equal keys together, which std::unique needs, and being stable it keeps
        // the first listed of each.
        std::stable_sort(origins.begin(), origins.end(),
                         [](const LegacyOrigin& a, const LegacyOrigin& b) { return a.key < b.key; });
        origins.erase(std::unique(origins.begin(), origins.end(),
                                  [](const LegacyOrigin& a, const LegacyOrigin& b) { return a.key == b.key; }),
                      origins.end());

        bool produced = false;
        for (const LegacyOrigin& origin : origins) {
            LineObservation o;
            o.contract_name = std::string(kLineObservationContractName);
            o.contract_version = 1;
            o.kind = std::string(legacy->kind);
            if (legacy->side) o.side = std::string(*legacy->side);
            o.ts_ms = *ts;
            o.lat = lat;
            o.lon = lon;
            o.note = note;
            o.imported = !manual_source(normalize_token(origin.source));
            o.source_identity = "legacy:" + legacy_key + ":" + lines_hash_hex(origin.key);
            // Normalization refuses a manual observation without an id, so one is derived from the
            // source identity. Imported ones get theirs during normalization.
            if (!o.imported) o.id = legacy_observation_uuid(o.source_identity);
            o.provider = origin.provider;
            o.source_log_id = origin.log_id;
            // Without a log id the event's own key stands in, so the asset id is not empty.
            o.source_asset_id = origin.log_id.empty() ? legacy_key : origin.log_id;
            o.source_mode =
                "legacy_migration_" + normalize_token(origin.source_mode.empty() ? origin.source : origin.source_mode);
            o.participant_name = origin.team;
            o.created_at_ms = created;
            o.updated_at_ms = std::isfinite(now_ms) ? now_ms : *ts;
            o.revision = 1;
            auto normalized = normalize_observation(std::move(o));
            // A refused origin is dropped alone, for example a line end without a valid position.
            // The event counts as skipped only if none of its origins passes.
            if (!normalized) continue;
            produced = true;
            // The first accepted observation of an id stays recorded, which is the one whose
            // origin has the smallest key.
            if (!event_id.empty()) recorded.try_emplace(event_id, normalized->id);
            observations.push_back(std::move(*normalized));
        }
        if (!produced) ++out.skipped_count;
    }

    // Newest first; equal times are ordered by kind, then side with a missing side first, then id.
    std::sort(observations.begin(), observations.end(), [](const LineObservation& a, const LineObservation& b) {
        const int ta = total_order_compare(a.ts_ms, b.ts_ms);
        if (ta != 0) return ta > 0;
        if (a.kind != b.kind) return a.kind < b.kind;
        if (a.side != b.side) return !a.side || (b.side && *a.side < *b.side);
        return a.id < b.id;
    });
    observations.erase(std::unique(observations.begin(), observations.end(),
                                   [](const LineObservation& a, const LineObservation& b) { return a.id == b.id; }),
                       observations.end());
    // Counts observations, not events: two events, one with three good origins and one without a
    // type, give source 2, converted 3, skipped 1.
    out.converted_count = observations.size();

    out.selection = LineSelection::default_selection();
    out.selection.revision = 1;
    out.selection.saved_at_ms = std::isfinite(now_ms) ? std::round(now_ms) : 0.0;
    // These words run parallel to SLOT_NAMES; reordering either one alone would make the kind
    // check below reject the entries.
    static constexpr std::string_view kWords[5] = {"port_end", "stbd_end", "start_time", "finish_port", "finish_stbd"};
    if (active_map) {
        for (std::size_t s = 0; s < SLOT_NAMES.size(); ++s) {
            const json::Value* v = active_map->find(kWords[s]);
            if (!v || !v->is_string()) continue;
            // Events without an id of their own were never recorded, so an active entry cannot
            // select them.
            auto it = recorded.find(v->as_string());
            if (it == recorded.end()) continue;
            auto found = std::find_if(observations.begin(), observations.end(),
                                      [&](const LineObservation& o) { return o.id == it->second; });
            // An active entry naming an event of another type would put a value of the wrong
            // kind into the slot; it is left empty instead.
            if (found != observations.end() && slot_for_observation(*found) == SLOT_NAMES[s]) {
                (void)out.selection.set(SLOT_NAMES[s], selection_entry(*found));
            }
        }
    }

    // The hashed text is a two-element array, the observations and then the selection; with no
    // observations it starts with "[[],". Any change in order or serialization changes the
    // checksum.
    std::string text = "[[";
    for (std::size_t i = 0; i < observations.size(); ++i) {
        if (i) text.push_back(',');
        text += observations[i].serialize();
    }
    text += "],";
    text += out.selection.serialize();
    text += "]";
    out.checksum = lines_hash_hex(text);
    // Moved only now, since the slot lookup and the checksum text still read the local list.
    out.observations = std::move(observations);
    return out;
}

}  // namespace tillerwise::core::lines
