/*
 * Cleans the list of saved CSV mapping profiles and inspects a CSV file with their help. An
 * inspection first looks for an explicit mapping in the options; if there is one, it alone decides
 * the result. Otherwise the saved mappings pass through the same normalisation that the public
 * function offers, and are tried from the newest back. One prepared source is shared by all steps.
 * A mapping that does not fit yields a fresh inspection document marked for the user to resolve,
 * not an error.
 */
#include "csv_import/csv_import.hpp"

#include "imports/universal_csv/prepared_source.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

namespace tillerwise::host::csv_import {

namespace json = core::json;

namespace {

// Removed from the top level of a kept profile; the second list applies only inside its
// "timestamp" object.
constexpr std::string_view kPerFileMembers[] = {"sourceFingerprint", "sourceModifiedAtMs", "preview", "reasons"};
constexpr std::string_view kPerFileTimestampMembers[] = {"sourceModifiedAtMs", "anchorMs", "fileDate",
                                                         "startTimestampMs"};

void remove_members(json::Value& object, std::span<const std::string_view> keys) {
    std::erase_if(object.members(), [&](const json::Member& m) {
        return std::find(keys.begin(), keys.end(), m.first) != keys.end();
    });
}

}  // namespace

// Walks the input backwards so that the newest profile of a layout is met first. With A1, B1, A2,
// where both A share a layout, A2 and B1 are kept, A1 is skipped, and the result is B1, A2. A
// value that is no object, or has no "profiles", gives an empty list.
json::Value normalize_profiles(const json::Value& value) {
    std::vector<json::Value> kept;  // newest first
    std::set<std::string> layouts;
    const json::Value* profiles = value.is_object() ? value.find("profiles") : nullptr;
    if (profiles != nullptr) {
        const json::Array& items = profiles->as_array();
        for (auto it = items.rbegin(); it != items.rend() && kept.size() < kMaxProfiles; ++it) {
            if (!it->is_object()) continue;
            const json::Value* layout = it->find("layoutFingerprint");
            const json::Value* version = it->find("contractVersion");
            if (layout == nullptr || !layout->is_string() || layout->as_string().empty()) continue;
            // These checks come before the layout is recorded, so a newer but unusable profile
            // does not shut out an older usable one of the same layout.
            if (version == nullptr || version->kind() != json::Value::Kind::unsigned_integer ||
                version->as_unsigned() != 1) {
                continue;
            }
            if (!layouts.insert(layout->as_string()).second) continue;
            json::Value profile = *it;
            remove_members(profile, kPerFileMembers);
            if (json::Value* timestamp = profile.find("timestamp"); timestamp != nullptr && timestamp->is_object()) {
                remove_members(*timestamp, kPerFileTimestampMembers);
            }
            kept.push_back(std::move(profile));
        }
    }
    // Back to input order, oldest first, which inspect relies on when it reads the list from the
    // end.
    std::reverse(kept.begin(), kept.end());
    json::Value out = json::Value::object();
    out.set("contractName", json::Value::string("TillerwiseCsvImportProfiles"));
    out.set("contractVersion", json::Value::unsigned_integer(1));
    out.set("profiles", json::Value::array(std::move(kept)));
    return out;
}

namespace {

std::optional<int64_t> modified_at(const json::Value& options) {
    const json::Value* v = options.is_object() ? options.find("sourceModifiedAtMs") : nullptr;
    if (v == nullptr) return std::nullopt;
    if (v->kind() == json::Value::Kind::signed_integer) return v->as_signed();
    // An unsigned number above INT64_MAX counts as absent, since the cast could not keep its
    // value.
    if (v->kind() == json::Value::Kind::unsigned_integer && v->as_unsigned() <= INT64_MAX) {
        return static_cast<int64_t>(v->as_unsigned());
    }
    return std::nullopt;
}

// Leaves "unsupported" standing, since that state says more than a mapping that failed; any other
// or missing state is overwritten.
void mark_needs_resolution(json::Value& doc) {
    const json::Value* state = doc.find("state");
    if (state == nullptr || !state->is_string() || state->as_string() != "unsupported") {
        doc.set("state", json::Value::string("needs-resolution"));
    }
}

}  // namespace

core::Result<json::Value, std::string> inspect(std::span<const uint8_t> bytes, const json::Value& options) {
    namespace csv = core::imports::universal_csv;
    const std::optional<int64_t> anchor = modified_at(options);
    // One detection of the bytes serves the rebind, the fresh inspection and the validation.
    csv::PreparedSource source(bytes);
    const json::Value* mapping = options.is_object() ? options.find("csvMapping") : nullptr;
    if (mapping != nullptr && mapping->is_object()) {
        auto rebound = csv::rebind_prepared(source, *mapping);
        if (!rebound) {
            json::Value doc = csv::inspect_prepared(source, anchor);
            mark_needs_resolution(doc);
            // Replaces the reasons of the fresh inspection with the rebind error alone, unlike the
            // saved-profile case below, which appends.
            doc.set("reasons", json::Value::array({json::Value::string(std::move(rebound).error())}));
            return doc;
        }
        return csv::inspect_with_mapping_prepared(source, anchor, std::move(rebound).value());
    }
    json::Value saved = json::Value::object();
    if (const json::Value* list = options.is_object() ? options.find("savedMappings") : nullptr;
        list != nullptr && list->is_array()) {
        saved.set("profiles", *list);
    }
    const json::Value profiles = normalize_profiles(saved);
    const json::Array& items = profiles.find("profiles")->as_array();
    // The newest profile that rebinds settles the outcome, ready or not; older ones are tried only
    // while rebinding fails.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        auto rebound = csv::rebind_prepared(source, *it);
        if (!rebound) continue;
        json::Value validated = csv::inspect_with_mapping_prepared(source, anchor, std::move(rebound).value());
        const json::Value* state = validated.find("state");
        if (state != nullptr && state->is_string() && state->as_string() == "ready") {
            validated.set("usedSavedMapping", json::Value::boolean(true));
            return validated;
        }
        // The validated document is dropped here, so the user sees freshly detected fields and not
        // those of the old mapping.
        json::Value doc = csv::inspect_prepared(source, anchor);
        mark_needs_resolution(doc);
        json::Value* reasons = doc.find("reasons");
        if (reasons != nullptr && reasons->is_array()) {
            reasons->as_array().push_back(
                json::Value::string("The remembered format no longer fits this file; check the detected fields."));
        }
        return doc;
    }
    return csv::inspect_prepared(source, anchor);
}

}  // namespace tillerwise::host::csv_import
