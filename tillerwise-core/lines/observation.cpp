/*
 * Defines what a valid line observation is and how it gets its identity. normalize_observation is
 * the gate: it brings tokens, times, positions and text into one form, and then derives the id of
 * an imported observation from those cleaned fields or checks the id of a manual one.
 * Deduplication puts every entry through that gate before comparing revisions. The remaining
 * functions translate between kind and side, selection slots and the legacy event words. Hashes
 * and token rules feed stored ids, so changing them changes identities.
 */
#include "lines/observation.hpp"

#include "json/record.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace tillerwise::core::lines {

namespace {

LinesError error(std::string_view code, std::string_view message) { return LinesError::make(code, message); }

std::string trimmed(std::string_view text) { return std::string(text::trim_unicode_whitespace(text)); }

// r must lie between 1 and 63, as a shift by 64 is undefined.
uint64_t rotl64(uint64_t x, unsigned r) { return (x << r) | (x >> (64 - r)); }

void append_hex16(std::string& out, uint64_t value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(value >> (4 * i)) & 0xF]);
}

}  // namespace

// Rounds halves away from zero and saturates, with NaN giving 0. The bounds are tested before the
// cast because converting an out-of-range double is undefined; the upper literal becomes 2^63 as a
// double, hence >=.
int64_t round_i64(double value) {
    if (std::isnan(value)) return 0;
    const double r = std::round(value);
    if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

std::string i64_text(int64_t value) { return std::to_string(value); }

// Refuses only the pair 0, 0; a position with a single zero, such as 0, 10, is valid.
bool valid_position(const std::optional<double>& lat, const std::optional<double>& lon) {
    if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon)) return false;
    if (std::fabs(*lat) > 90.0 || std::fabs(*lon) > 180.0) return false;
    return !(*lat == 0.0 && *lon == 0.0);
}

// Stays at the maximum instead of wrapping to 0, which would lose to every older revision.
uint64_t bump_revision(uint64_t revision) {
    return revision == std::numeric_limits<uint64_t>::max() ? revision : revision + 1;
}

// Lowercases ASCII letters and joins whitespace-separated pieces with "_", so "  Start  Line End "
// becomes "start_line_end". Hyphens, existing underscores and non-ASCII letters stay as they are,
// and an all-blank text gives an empty token.
std::string normalize_token(std::string_view text) {
    std::string out;
    std::string piece;
    std::size_t pos = 0;
    auto flush = [&] {
        if (piece.empty()) return;
        if (!out.empty()) out.push_back('_');
        out += piece;
        piece.clear();
    };
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t cp = text::decode_utf8(text, pos);
        // Bytes that do not decode are kept as part of the piece, not treated as a separator.
        if (cp != text::kInvalidCodePoint && text::is_unicode_whitespace(cp)) {
            flush();
            continue;
        }
        for (std::size_t i = start; i < pos; ++i) {
            const char c = text[i];
            piece.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
    }
    flush();
    return out;
}

// Two 64-bit lanes over the same bytes; the second also mixes in each byte's position. Unsigned
// overflow wraps by definition and is relied on. Imported ids, migrated UUIDs and checksums all
// build on these constants.
std::pair<uint64_t, uint64_t> lines_hash_lanes(std::string_view text) {
    uint64_t a = 0xcbf29ce484222325ULL;
    uint64_t b = 0x84222325cbf29ce4ULL;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without the cast, a byte of 0x80 or more could be sign-extended where char is signed and
        // hash differently by platform.
        const uint64_t byte = static_cast<unsigned char>(text[i]);
        a = (a ^ byte) * 0x100000001b3ULL;
        b = (b ^ rotl64(static_cast<uint64_t>(i), 17) ^ byte) * 0x0020000000366000ULL;
    }
    return {a, b};
}

std::string lines_hash_hex(std::string_view text) {
    const auto [a, b] = lines_hash_lanes(text);
    std::string out;
    out.reserve(32);
    append_hex16(out, a, 16);
    append_hex16(out, b, 16);
    return out;
}

// Checks the shape only: 36 characters after trimming, hyphens at 8, 13, 18 and 23, hex digits of
// either case elsewhere. Version and variant digits are not looked at.
bool is_canonical_uuid(std::string_view text) {
    const std::string_view t = text::trim_unicode_whitespace(text);
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!text::is_ascii_hex_digit(c)) {
            return false;
        }
    }
    return true;
}

// The explicit identity wins, then the asset id, then the log id; blank ones are passed over. An
// empty result makes normalization refuse an import.
std::string source_identity(const LineObservation& o) {
    for (const std::string* field : {&o.source_identity, &o.source_asset_id, &o.source_log_id}) {
        std::string_view t = text::trim_unicode_whitespace(*field);
        if (!t.empty()) return std::string(t);
    }
    return {};
}

// The first key holding a string ends the search, even when that string is blank: a blank "type"
// hides "eventType". To fall through on blank text, call it once per key.
std::string first_string_field(const json::Value& object, std::initializer_list<std::string_view> keys) {
    if (!object.is_object()) return {};
    for (std::string_view key : keys) {
        const json::Value* v = object.find(key);
        if (v && v->is_string()) return trimmed(v->as_string());
    }
    return {};
}

// The limit counts code points, not bytes, and the cut falls between them: "aéb" with limit 2
// keeps the three bytes of "aé".
std::string take_scalars(std::string_view text, std::size_t limit) {
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < text.size() && count < limit) {
        text::decode_utf8(text, pos);
        ++count;
    }
    return std::string(text.substr(0, pos));
}

// Expects kind and side already normalized, or the same import would get different ids.
std::string deterministic_imported_id(const LineObservation& o) {
    const std::string p = normalize_token(o.provider);
    const std::string m = normalize_token(o.source_mode);
    const std::string i = source_identity(o);
    const std::string s = o.side.value_or("");
    std::string hashed = p + "|" + i + "|" + o.kind + "|" + s + "|";
    // A canonical observation's id leaves out time and position, so a later report with other
    // values keeps the id and can replace it by revision.
    if (m == "racesense_canonical") {
        hashed += m;
    } else {
        // Coordinates enter as millionths of a degree, 50.1234564 as 50123456, so smaller
        // differences do not make a new id. A missing one counts as 0.
        const int64_t la = o.lat ? round_i64(*o.lat * 1000000.0) : 0;
        const int64_t lo = o.lon ? round_i64(*o.lon * 1000000.0) : 0;
        hashed += i64_text(round_i64(o.ts_ms)) + "|" + i64_text(la) + "|" + i64_text(lo) + "|" + m;
    }
    return "line_import_" + lines_hash_hex(hashed);
}

// The order matters: the kind decides how time and position are treated, and the id comes last
// because it is hashed from the cleaned fields.
Result<LineObservation, LinesError> normalize_observation(LineObservation o) {
    if (o.contract_name != kLineObservationContractName || o.contract_version != 1) {
        return Err{error("lines_observation_contract", "Unsupported Line observation contract.")};
    }
    o.kind = normalize_token(o.kind);
    if (o.side) {
        const std::string s = normalize_token(*o.side);
        if (s == "p" || s == "port") {
            o.side = "port";
        } else if (s == "s" || s == "stbd" || s == "starboard") {
            o.side = "starboard";
        } else {
            return Err{error("lines_observation_side", "Line end side must be port or starboard.")};
        }
        // Line ends must have a side and start signals must not; every other pairing is refused.
        if (o.kind != kStartLineEnd && o.kind != kFinishLineEnd) {
            return Err{error("lines_observation_kind_side", "Line observation kind and side are incompatible.")};
        }
    } else if (o.kind != kStartSignal) {
        return Err{error("lines_observation_kind_side", "Line observation kind and side are incompatible.")};
    }
    if (!std::isfinite(o.ts_ms)) {
        return Err{error("lines_observation_timestamp", "A finite Line observation timestamp is required.")};
    }
    const bool signal = o.kind == kStartSignal;
    // Signals snap to whole seconds, 1499 to 1000 and 1500 to 2000; line ends only to whole
    // milliseconds.
    o.ts_ms = signal ? std::round(o.ts_ms / 1000.0) * 1000.0 : std::round(o.ts_ms);
    if (!valid_position(o.lat, o.lon)) {
        if (!signal) {
            return Err{error("lines_observation_location", "Line end observations require valid non-zero coordinates.")};
        }
        // A signal is still usable without a position, so a bad one is dropped, both coordinates
        // together.
        o.lat.reset();
        o.lon.reset();
    }
    o.note = take_scalars(text::trim_unicode_whitespace(o.note), 400);
    o.provider = normalize_token(o.provider);
    o.source_mode = normalize_token(o.source_mode);
    o.source_identity = trimmed(o.source_identity);
    o.source_log_id = trimmed(o.source_log_id);
    o.source_asset_id = trimmed(o.source_asset_id);
    o.participant_name = trimmed(o.participant_name);
    // The creation time must be settled before the update time, which falls back on it.
    o.created_at_ms = std::isfinite(o.created_at_ms) ? std::round(o.created_at_ms) : o.ts_ms;
    o.updated_at_ms = std::isfinite(o.updated_at_ms) ? std::round(o.updated_at_ms) : o.created_at_ms;
    if (o.revision == 0) o.revision = 1;
    if (o.imported) {
        if (source_identity(o).empty()) {
            return Err{error("lines_import_identity", "Imported Line observations require a stable source identity.")};
        }
        // Replaces whatever id the caller gave.
        o.id = deterministic_imported_id(o);
    } else {
        const std::string id = trimmed(o.id);
        // Migrated manual observations may carry an id that is not a UUID, but not an empty one.
        const bool legacy = o.source_mode.size() >= 16 && o.source_mode.starts_with("legacy_migration");
        if (id.empty() || !(is_canonical_uuid(id) || legacy)) {
            return Err{error("lines_manual_uuid", "Manual Line observations require a UUID.")};
        }
        o.id = id;
    }
    return o;
}

Result<LineObservation, LinesError> restore_from_tombstone(const LineObservation& observation, double now_ms) {
    if (!observation.tombstone) return Err{error("lines_restore_visible", "The Start & Finish entry is not hidden.")};
    LineObservation r = observation;
    r.tombstone = false;
    // The higher revision lets the restored entry win over its hidden copy in deduplication.
    r.revision = bump_revision(r.revision);
    r.updated_at_ms = std::isfinite(now_ms) ? std::round(now_ms) : 0.0;
    return r;
}

// Ignores the tombstone flag, so callers must check it themselves. A pairing of kind and side
// without a slot gives none.
std::optional<std::string_view> slot_for_observation(const LineObservation& o) {
    if (o.kind == kStartSignal) {
        if (!o.side) return SLOT_NAMES[2];
        return std::nullopt;
    }
    if (!o.side) return std::nullopt;
    const bool port = *o.side == "port";
    const bool stbd = *o.side == "starboard";
    if (o.kind == kStartLineEnd) {
        if (port) return SLOT_NAMES[0];
        if (stbd) return SLOT_NAMES[1];
    } else if (o.kind == kFinishLineEnd) {
        if (port) return SLOT_NAMES[3];
        if (stbd) return SLOT_NAMES[4];
    }
    return std::nullopt;
}

// The reverse of legacy_type for valid pairs. The side of a signal is not looked at, and an
// unknown pair gives an empty text.
std::string legacy_event_type_for(std::string_view kind, const std::optional<std::string>& side) {
    if (kind == kStartSignal) return "start_time";
    if (!side) return {};
    if (kind == kStartLineEnd) {
        if (*side == "port") return "port_end";
        if (*side == "starboard") return "stbd_end";
    } else if (kind == kFinishLineEnd) {
        if (*side == "port") return "finish_port";
        if (*side == "starboard") return "finish_stbd";
    }
    return {};
}

std::optional<LegacyType> legacy_type(std::string_view word) {
    if (word == "port_end") return LegacyType{kStartLineEnd, "port"};
    if (word == "stbd_end") return LegacyType{kStartLineEnd, "starboard"};
    if (word == "start_time") return LegacyType{kStartSignal, std::nullopt};
    if (word == "finish_port") return LegacyType{kFinishLineEnd, "port"};
    if (word == "finish_stbd") return LegacyType{kFinishLineEnd, "starboard"};
    return std::nullopt;
}

Result<ObservationMap, LinesError> dedupe_observations(const std::vector<LineObservation>& observations) {
    ObservationMap out;
    for (const LineObservation& o : observations) {
        auto n = normalize_observation(o);
        if (!n) return Err{std::move(n).error()};
        // Copies the value so that n is still whole for the comparison and the move below.
        auto [it, inserted] = out.try_emplace(n->id, *n);
        if (inserted) continue;
        const LineObservation& old = it->second;
        // Revision decides before time: revision 3 updated at 50 beats revision 2 updated at 100.
        // On a full tie the entry seen first stays.
        if (n->revision > old.revision || (n->revision == old.revision && n->updated_at_ms > old.updated_at_ms)) {
            it->second = std::move(*n);
        }
    }
    return out;
}

std::string LineObservation::serialize() const { return json::encode_text(*this); }

}  // namespace tillerwise::core::lines

// The compiled codecs of the records of observation.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(lines::LineObservation, read_text, to_value);
}  // namespace tillerwise::core::json
