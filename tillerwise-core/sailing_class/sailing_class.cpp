/*
 * Loads and checks a registry of sailing classes from JSON text, then resolves free text such as a
 * boat type to one class with its dimensions, outlines and GPS device position. Loading builds the
 * lookup indexes and the inference candidates, so a registry must come through the loader before
 * it is searched. The embedded registry is loaded once and shared by the public resolve functions,
 * which pass its load error on to their callers. Text that matches nothing resolves to the unknown
 * class instead of failing. The JSON entry points wrap the same typed functions with decoding and
 * encoding.
 */
#include "sailing_class/sailing_class.hpp"

#include "codec/fnv1a.hpp"
#include "json/record.hpp"
#include "text/ascii.hpp"
#include "text/text_buffer.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace tillerwise::core::sailing_class {
namespace {

#include "sailing_class/registry_document.inc"

// Both the length and the manoeuvre reference length of the unknown class must equal this, or the
// registry does not load.
constexpr double kUnknownClassLengthM = 7.0;
// Doubles next to 7.0 lie about 8.9e-16 away, so this tolerance accepts exactly 7.0 and nothing
// else.
constexpr double kUnknownLengthTolerance = 2.220446049250313e-16;

std::string lower(std::string_view text) { return text::to_lower_unicode(text); }
std::string_view trimmed(std::string_view text) { return text::trim_unicode_whitespace(text); }
bool blank(std::string_view text) { return trimmed(text).empty(); }

// Rejects NaN, infinities and zero; resolve_in_registry divides by length_m and relies on that.
bool positive_finite(double value) { return std::isfinite(value) && value > 0.0; }
bool unit_fraction(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

// Stops at the first fault and names its place, for example "abc.hullPolygonsMeters[0]". An empty
// polygon list passes, but a polygon with fewer than three points does not.
Status<std::string> check_polygons(const SailingClassDefinition& c, const std::vector<SailingClassPolygon>& polygons,
                                   std::string_view field_name) {
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        const std::string where = c.id + "." + std::string(field_name) + "[" + std::to_string(i) + "]";
        if (polygons[i].size() < 3) return err(where + " has fewer than three points");
        for (const SailingClassPoint& p : polygons[i]) {
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) return err(where + " contains a non-finite point");
        }
    }
    return unit;
}

// Reports only the first fault found, in the order sizes, GPS location, shape ids, hull polygons,
// appendage polygons.
Status<std::string> check_class(const SailingClassDefinition& c) {
    const std::pair<double, std::string_view> lengths[] = {
        {c.length_m, "lengthM"},
        {c.beam_m, "beamM"},
        {c.max_width_position, "maxWidthPosition"},
        {c.maneuver_reference_length_m, "maneuverReferenceLengthM"},
    };
    for (const auto& [value, name] : lengths) {
        if (!positive_finite(value)) return err(c.id + " has invalid " + std::string(name));
    }
    if (!unit_fraction(c.default_gps_device_location.x) || !unit_fraction(c.default_gps_device_location.y)) {
        return err(c.id + " has an invalid GPS device location");
    }
    if (blank(c.hull_family) || blank(c.top_view_shape_id) || blank(c.side_view_profile_id) ||
        blank(c.stern_view_profile_id)) {
        return err(c.id + " has an incomplete shape profile");
    }
    auto hulls = check_polygons(c, c.hull_polygons_meters, "hullPolygonsMeters");
    if (!hulls) return hulls;
    return check_polygons(c, c.appendage_polygons_meters, "appendagePolygonsMeters");
}

// Candidates ordered by the longer of their two texts, longest first (stable).
std::vector<InferenceCandidate> inference_candidates(const SailingClassRegistry& registry) {
    std::vector<InferenceCandidate> out;
    for (std::size_t i = 0; i < registry.classes.size(); ++i) {
        const std::string id = lower(registry.classes[i].id);
        // These two ids are kept out of substring matching, so a text that merely contains the
        // word "other" is not taken for that class. They can still be found by their exact id.
        if (id == "unknown" || id == "other") continue;
        std::string plain = lower(trimmed(registry.classes[i].id));
        std::string compact = compact_class_token(plain);
        out.push_back({std::move(plain), std::move(compact), i});
    }
    for (const auto& [key, target] : registry.aliases) {
        auto it = registry.id_index.find(target);
        if (it == registry.id_index.end()) continue;
        // An alias has no plain form. The empty first text never matches, because contains()
        // refuses an empty needle, so only the compact form counts.
        out.push_back({std::string(), compact_class_token(lower(trimmed(key))), it->second});
    }
    // Inference takes the first hit, so a longer id must come before a shorter one it contains:
    // with "abc" and "abcd", the text "abcd 12" has to reach "abcd" first. Equal lengths keep
    // registry order, with classes ahead of aliases.
    std::stable_sort(out.begin(), out.end(), [](const InferenceCandidate& a, const InferenceCandidate& b) {
        return std::max(a.lower_id.size(), a.compact.size()) > std::max(b.lower_id.size(), b.compact.size());
    });
    return out;
}

// find() reports an empty needle at position 0, so without the first test a candidate with an
// empty form would match every text.
bool contains(std::string_view haystack, std::string_view needle) {
    return !needle.empty() && haystack.find(needle) != std::string_view::npos;
}

// Works on a copy, leaving the shared registry's polygons unchanged; x is not touched.
std::vector<SailingClassPolygon> shifted(const std::vector<SailingClassPolygon>& polygons, double dy) {
    std::vector<SailingClassPolygon> out = polygons;
    for (SailingClassPolygon& polygon : out) {
        for (SailingClassPoint& p : polygon) p.y += dy;
    }
    return out;
}

}  // namespace

std::string_view embedded_registry_document() { return {kRegistryDocument, kRegistryDocumentSize}; }

std::string fnv1a64_hash_text(std::string_view bytes) {
    const uint64_t hash = codec::fnv1a64(bytes);
    uint8_t big_endian[8];
    // The most significant byte goes first, so the hex digits read like the number:
    // 0x0102030405060708 gives "fnv1a64:0102030405060708".
    for (int i = 0; i < 8; ++i) big_endian[i] = static_cast<uint8_t>(hash >> (56 - 8 * i));
    text::TextBuffer out;
    out.append("fnv1a64:");
    out.append_hex(big_endian, sizeof big_endian);
    return out.take();
}

// Drops everything but ASCII letters and digits, so "ab-12 x" becomes "ab12x". Case is kept, so
// callers lower the text first. Text without such characters gives an empty token.
std::string compact_class_token(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (text::is_ascii_alnum(c)) out.push_back(c);
    }
    return out;
}

Result<SailingClassRegistry> load_sailing_class_registry(std::string_view document) {
    auto decoded = json::decode_text<SailingClassRegistry>(document);
    if (!decoded) return err("Sailing class registry JSON is invalid: " + decoded.error().text());
    SailingClassRegistry registry = std::move(*decoded);
    if (registry.contract_name != kRegistryContractName || registry.contract_version != kContractVersion) {
        return err("Sailing class registry contract is unsupported");
    }
    // The hash covers the document text exactly as given, so even a change of whitespace alters
    // it.
    registry.registry_hash = fnv1a64_hash_text(document);

    std::set<uint32_t> orders;
    for (std::size_t i = 0; i < registry.classes.size(); ++i) {
        const SailingClassDefinition& c = registry.classes[i];
        if (blank(c.id) || blank(c.display_name)) return err("Sailing class id and display name must be non-empty");
        // Ids are compared exactly here, so two that differ only in case both pass.
        if (!registry.id_index.emplace(c.id, i).second) return err("Duplicate sailing class id: " + c.id);
        if (!orders.insert(c.display_order).second) {
            return err("Duplicate sailing class display order: " + std::to_string(c.display_order));
        }
        auto checked = check_class(c);
        if (!checked) return Err{std::move(checked).error()};
        std::string lower_id = lower(c.id);
        // Different ids can share a compact form, as "a-b" and "ab" do; the later class then holds
        // the entry. The lower-case index follows the same rule.
        registry.compact_id_index.insert_or_assign(compact_class_token(lower(trimmed(c.id))), i);
        registry.lower_id_index.insert_or_assign(std::move(lower_id), i);
    }

    auto unknown = registry.id_index.find(registry.unknown_class_id);
    if (unknown == registry.id_index.end()) return err("Sailing class registry is missing its unknown class");
    const SailingClassDefinition& u = registry.classes[unknown->second];
    if (std::fabs(u.length_m - kUnknownClassLengthM) > kUnknownLengthTolerance ||
        std::fabs(u.maneuver_reference_length_m - kUnknownClassLengthM) > kUnknownLengthTolerance) {
        return err("Unknown sailing class must use 7 m for geometry and calculations");
    }
    // The fallback for unmatched text. It is stored as a position, not a pointer, so it stays
    // valid when the registry is moved or copied.
    registry.unknown_position = unknown->second;

    // Runs after the class loop because a target may be any class, and id_index must be complete.
    // Targets must match an id exactly, including case.
    for (const auto& [key, target] : registry.aliases) {
        if (blank(key) || registry.id_index.find(target) == registry.id_index.end()) {
            return err("Invalid sailing class alias: " + key + " -> " + target);
        }
    }
    // Comes last, since it reads both the finished id_index and the checked aliases.
    registry.inference_candidates = inference_candidates(registry);
    return registry;
}

const Result<SailingClassRegistry>& embedded_sailing_class_registry() {
    // The first call loads the registry and later calls reuse the outcome, a failure included.
    // Initialisation of a local static is thread-safe, and the returned reference stays valid
    // after the call.
    static const Result<SailingClassRegistry> registry = load_sailing_class_registry(embedded_registry_document());
    return registry;
}

// Tries the strictest match first: lower-case id, alias, compact id, and substring inference only
// if asked for. Returns a position in registry.classes, or nothing for blank or unmatched text.
std::optional<std::size_t> lookup_sailing_class(const SailingClassRegistry& registry, std::string_view text,
                                                bool infer_from_text) {
    const std::string_view trimmed_text = trimmed(text);
    if (trimmed_text.empty()) return std::nullopt;
    const std::string lowered = lower(trimmed_text);
    if (auto it = registry.lower_id_index.find(lowered); it != registry.lower_id_index.end()) return it->second;
    // " AB-12 " is lowered to "ab-12" and compacted to "ab12", so differences in punctuation and
    // spacing do not prevent a match.
    const std::string compact = compact_class_token(lowered);
    // Aliases come before compact ids, so an alias wins when its key equals the compact form of
    // some id.
    if (auto alias = registry.aliases.find(compact); alias != registry.aliases.end()) {
        if (auto it = registry.id_index.find(alias->second); it != registry.id_index.end()) return it->second;
    }
    if (auto it = registry.compact_id_index.find(compact); it != registry.compact_id_index.end()) return it->second;
    if (!infer_from_text) return std::nullopt;
    for (const InferenceCandidate& candidate : registry.inference_candidates) {
        // The compact test also matches across spaces: "my ab 12" becomes "myab12", which contains
        // "ab12". Word boundaries are not considered.
        if (contains(lowered, candidate.lower_id) || contains(compact, candidate.compact)) return candidate.position;
    }
    return std::nullopt;
}

// Cannot report failure, so it needs a registry that passed the loader, with unknown_position set
// and a positive length for every class.
SailingClassResolution resolve_in_registry(const SailingClassRegistry& registry, std::string_view text,
                                           std::optional<double> gps_offset_from_bow_m, bool infer_from_text) {
    const std::string_view source = trimmed(text);
    const std::optional<std::size_t> found = lookup_sailing_class(registry, source, infer_from_text);
    const SailingClassDefinition& c = registry.classes[found.value_or(registry.unknown_position)];

    const double default_offset = c.default_gps_device_location.y * c.length_m;
    // Both ends of the hull, 0 and length_m, are accepted. An offset outside that range is not
    // clamped; the class default replaces it.
    const bool applied = gps_offset_from_bow_m && std::isfinite(*gps_offset_from_bow_m) &&
                         *gps_offset_from_bow_m >= 0.0 && *gps_offset_from_bow_m <= c.length_m;
    // + 0.0 turns a given -0.0 into 0.0.
    const double offset = applied ? *gps_offset_from_bow_m + 0.0 : default_offset;

    SailingClassResolution out;
    out.source_text = std::string(source);
    out.canonical_class_id = c.id;
    // Unmatched text is shown as the user gave it, while blank text shows the unknown class's own
    // name.
    out.display_name = !found && !source.empty() ? std::string(source) : c.display_name;
    // Tells whether the lookup found a class, so text giving the unknown class's own id counts as
    // known.
    out.known = found.has_value();
    out.length_m = c.length_m;
    out.beam_m = c.beam_m;
    out.hull_family = c.hull_family;
    out.top_view_shape_id = c.top_view_shape_id;
    out.side_view_profile_id = c.side_view_profile_id;
    out.stern_view_profile_id = c.stern_view_profile_id;
    // Left unset when the position is only the midpoint default, so callers can tell an assumed
    // device position from a stated one.
    if (applied || c.has_class_gps_device_location) out.gps_device_point = SailingClassPoint{0.0, 0.0};
    out.effective_gps_device_location = {c.default_gps_device_location.x, offset / c.length_m};
    out.gps_device_offset_from_bow_m = offset;
    out.gps_source = applied ? "custom" : c.has_class_gps_device_location ? "class-default" : "midpoint-default";
    // An absent offset is not an invalid one; only a given offset that was rejected sets this.
    out.invalid_override = gps_offset_from_bow_m.has_value() && !applied;
    out.maneuver_reference_length_m = c.maneuver_reference_length_m;
    // The device stays at the origin and the outlines move instead. With a length of 7 and a
    // default fraction of 0.5 the default offset is 3.5; a given offset of 2 makes dy -1.5, so a
    // point at y 3.5 moves to 2.
    const double dy = offset - default_offset;
    out.hull_polygons_meters = shifted(c.hull_polygons_meters, dy);
    out.appendage_polygons_meters = shifted(c.appendage_polygons_meters, dy);
    return out;
}

Result<SailingClassResolution> resolve_sailing_class(std::string_view text, std::optional<double> gps_offset_from_bow_m,
                                                     bool infer_from_text) {
    const auto& registry = embedded_sailing_class_registry();
    if (!registry) return err(registry.error());
    return resolve_in_registry(*registry, text, gps_offset_from_bow_m, infer_from_text);
}

// All or nothing: one blank or repeated request id fails the whole batch, whereas an unrecognised
// class name still yields a row. Rows keep the request order.
Result<SailingClassResolveBatchResult> resolve_sailing_classes(const SailingClassResolveBatchRequest& request) {
    if (request.contract_name != kResolveRequestContractName || request.contract_version != kContractVersion) {
        return err("Sailing class resolve request contract is unsupported");
    }
    const auto& registry = embedded_sailing_class_registry();
    if (!registry) return err(registry.error());
    SailingClassResolveBatchResult result;
    result.registry_hash = registry->registry_hash;
    result.rows.reserve(request.rows.size());
    // Holds views into the request's own ids, which outlive this set. Ids are compared exactly,
    // without trimming.
    std::set<std::string_view> seen;
    for (const SailingClassResolveRowRequest& row : request.rows) {
        if (blank(row.request_id) || !seen.insert(row.request_id).second) {
            return err("Sailing class resolve request ids must be non-empty and unique");
        }
        SailingClassResolution resolution =
            resolve_in_registry(*registry, row.sailing_class, row.gps_device_offset_from_bow_m, row.infer_from_text);
        resolution.request_id = row.request_id;
        result.rows.push_back(std::move(resolution));
    }
    return result;
}

// Encoded afresh from the loaded records, so registry_hash, taken over the embedded text, need not
// be the hash of this output.
Result<std::string> sailing_class_registry_json() {
    const auto& registry = embedded_sailing_class_registry();
    if (!registry) return err(registry.error());
    return json::encode_text(*registry);
}

// Decoding errors get a prefix, while errors from resolving are passed on unchanged.
Result<std::string> resolve_sailing_classes_json(std::string_view request_text) {
    auto request = json::decode_text<SailingClassResolveBatchRequest>(request_text);
    if (!request) return err("Sailing class resolve request is invalid: " + request.error().text());
    auto result = resolve_sailing_classes(*request);
    if (!result) return Err{std::move(result).error()};
    return json::encode_text(*result);
}

// Returns 1 for leeward and 2 for windward. 0 covers every other case: no registry, no matching
// class or another policy text, so callers cannot tell these apart.
uint8_t swd_heel_policy(std::string_view text) {
    const auto& registry = embedded_sailing_class_registry();
    if (!registry) return 0;
    // Inference is off, so a class name merely contained in longer text does not select a policy.
    const std::optional<std::size_t> found = lookup_sailing_class(*registry, text, false);
    if (!found) return 0;
    const std::string& policy = registry->classes[*found].swd_heel_policy;
    if (policy == "leeward") return 1;
    if (policy == "windward") return 2;
    return 0;
}

}  // namespace tillerwise::core::sailing_class

// The compiled codecs of the records of sailing_class.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(sailing_class::SailingClassPoint, read_text);
TW_JSON_CODECS(sailing_class::SailingClassDefinition, read_text);
TW_JSON_CODECS(sailing_class::SailingClassRegistry, read_text);
TW_JSON_CODECS(sailing_class::SailingClassResolveRowRequest, read_text);
TW_JSON_CODECS(sailing_class::SailingClassResolveBatchRequest, read_text);
}  // namespace tillerwise::core::json
