/*
 * Brings bearing source metadata into one canonical form, so that entries differing only in
 * spelling or order end up equal. normalize_source_metadata checks the contract, normalises each
 * entry and merges entries through a map; the first faulty entry ends the call with an error. A
 * separate lookup supplies a fixed heading entry for logs recognised by source text and file name.
 */
#include "bearing_reference/source_metadata.hpp"

#include "sw2/keys.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <map>

namespace tillerwise::core::bearing_reference {
std::string normalize_bearing_key(std::string_view key) { return sw2::canonical_sw2_key(key); }

std::string normalize_bearing_reference(std::string_view reference) { return text::trimmed_lower_ascii(reference); }

Result<std::optional<BearingSourceMetadata>> normalize_source_metadata(const BearingSourceMetadata& metadata) {
    if (metadata.contract_name != kBearingSourceContractName ||
        metadata.contract_version != kBearingSourceContractVersion) {
        return err("Bearing source metadata must use TillerwiseBearingSourceMetadata/v1");
    }
    // Ordered by key bytes: the canonical order of the values.
    std::map<std::string, BearingSourceValue> by_key;
    for (const BearingSourceValue& value : metadata.values) {
        BearingSourceValue normal;
        normal.key = normalize_bearing_key(value.key);
        // Tested after normalising, because a key made up of separators alone ends up empty.
        if (normal.key.empty()) return err("Bearing source metadata contains an empty value key");
        normal.reference = normalize_bearing_reference(value.reference);
        // "unknown" is a valid reference here, while an empty text is an error.
        if (normal.reference != "true" && normal.reference != "magnetic" && normal.reference != "unknown") {
            return err("Bearing source metadata has invalid reference for " + normal.key);
        }
        if (value.declination_key) {
            std::string declination = normalize_bearing_key(*value.declination_key);
            // A declination key that normalises to nothing is left absent, so it equals an entry
            // that never had one.
            if (!declination.empty()) normal.declination_key = std::move(declination);
        }
        // Duplicates are compared in normal form: "Heading" with "TRUE" and "heading" with "true"
        // merge, while "heading" with both "true" and "magnetic" is a conflict.
        auto found = by_key.find(normal.key);
        if (found == by_key.end()) {
            std::string key = normal.key;
            by_key.emplace(std::move(key), std::move(normal));
        } else if (found->second != normal) {
            return err("Bearing source metadata contains conflicting entries for " + normal.key);
        }
    }
    // No entries is a success that holds nothing, distinct from an error.
    if (by_key.empty()) return std::optional<BearingSourceMetadata>{};
    BearingSourceMetadata out;
    out.contract_name = std::string(kBearingSourceContractName);
    out.contract_version = kBearingSourceContractVersion;
    out.values.reserve(by_key.size());
    for (auto& entry : by_key) out.values.push_back(std::move(entry.second));
    return std::optional<BearingSourceMetadata>{std::move(out)};
}

std::optional<BearingSourceValue> legacy_vkx_heading_source(std::string_view source_text, std::string_view file_name,
                                                            std::string_view key) {
    // The source text must match as a whole, the file name only by its ending.
    if (text::trimmed_lower_ascii(source_text) != "vakaros vkx") return std::nullopt;
    if (!text::trimmed_lower_ascii(file_name).ends_with(".vkx")) return std::nullopt;
    if (normalize_bearing_key(key) != "heading") return std::nullopt;
    return BearingSourceValue{"heading", "magnetic", std::string("declination_deg")};
}

}  // namespace tillerwise::core::bearing_reference

// The compiled codecs of the records of source_metadata.hpp.
namespace tillerwise::core::json {
// Names the same operations as the extern declaration in the header; keep both lists in step.
TW_JSON_CODECS(bearing_reference::BearingSourceValue, read_value, write_text, to_value);
TW_JSON_CODECS(bearing_reference::BearingSourceMetadata, read_value, to_value);
}  // namespace tillerwise::core::json
