/*
 * Turns the embedded presentation document into one checked model shared by the whole process, and
 * answers type and column lookups from it. Loading goes through three stages in order: a parse
 * that looks for repeated keys, a typed decode, and checks of values against each other; the first
 * failure ends it. The model sits in a function-local static built on first use, so the lookups
 * need no setup call. They return copies and answer unknown ids with a fallback instead of an
 * error.
 */
#include "maneuver/presentation.hpp"

#include "json/error.hpp"
#include "text/unicode.hpp"
#include "text/unicode_upper.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace tillerwise::core::maneuver {

namespace {

#include "maneuver/presentation_document.inc"

// The first key that occurs twice in one object, at any depth.
const std::string* presentation_duplicate_key(const json::Value& value) {
    // An array has no keys of its own, but the objects inside it do, so the walk passes through
    // its items.
    if (value.is_array()) {
        for (const json::Value& item : value.as_array()) {
            if (const std::string* d = presentation_duplicate_key(item)) return d;
        }
        return nullptr;
    }
    if (!value.is_object()) return nullptr;
    // The set belongs to one object, so two sibling objects may use the same key. Its views point
    // into the member names of the tree, and so does the returned pointer: the caller must keep
    // the tree alive while using it.
    std::set<std::string_view> seen;
    for (const json::Member& m : value.members()) {
        // The walk goes depth first. In {"a":{"b":1,"b":2},"a":3} it reports b, because it enters
        // the first a before it meets the second.
        if (!seen.insert(m.first).second) return &m.first;
        if (const std::string* d = presentation_duplicate_key(m.second)) return d;
    }
    return nullptr;
}

// Builds text for error messages: two items give ["x", "y"] and an empty list gives []. Quotes
// inside an item are not escaped.
std::string presentation_list_text(const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", \"" : "\"") + list[i] + "\"";
    return out + "]";
}

// Strings are quoted and numbers are not, so a message can read: contractVersion must be 2, found
// 3.
template <typename V>
std::string presentation_value_text(const V& v) {
    if constexpr (std::is_same_v<V, std::string>) {
        return "\"" + v + "\"";
    } else {
        return std::to_string(v);
    }
}

// Both values share the one type V, so callers must pass matching types: that is why they write 2u
// for a uint32_t and wrap literals in std::string.
template <typename V>
Result<Unit> presentation_expect(std::string_view field, const V& actual, const V& expected) {
    if (actual == expected) return unit;
    return err("assertion failed: " + std::string(field) + " must be " + presentation_value_text(expected) +
               ", found " + presentation_value_text(actual));
}

Result<Unit> presentation_check(const ManeuversPresentationContract& c) {
    const std::string kName = "TillerwiseManeuversPresentationContract";
    // The braced list evaluates all eight comparisons before the loop begins; the loop then
    // returns the first failure in the order written.
    for (auto check : {presentation_expect("contractName", c.contractName, kName),
                       presentation_expect("contractVersion", c.contractVersion, 2u),
                       presentation_expect("sourcePayloadContractName", c.sourcePayloadContractName,
                                           std::string("TillerwiseManeuversWindowPayload")),
                       presentation_expect("sourcePayloadContractVersion", c.sourcePayloadContractVersion, 1u),
                       presentation_expect("sourceSettingsContractName", c.sourceSettingsContractName,
                                           std::string("TillerwiseManeuversWindowFeatureSettings")),
                       presentation_expect("sourceSettingsContractVersion", c.sourceSettingsContractVersion, 2u),
                       presentation_expect("sourceSelectionStateContractName", c.sourceSelectionStateContractName,
                                           std::string("TillerwiseManeuverSelectionState")),
                       presentation_expect("sourceSelectionStateContractVersion",
                                           c.sourceSelectionStateContractVersion, 1u)}) {
        if (!check) return check;
    }
    std::set<std::string> type_ids;
    for (const ManeuverTypePresentation& t : c.types) type_ids.insert(t.type);
    // A set drops repeats, so ids a, b, a leave 2 distinct ids for 3 types. Without this rule a
    // lookup would find only the first of two equal ids.
    if (type_ids.size() != c.types.size()) {
        return err("assertion failed: maneuver type ids must be unique: " + std::to_string(type_ids.size()) +
                   " distinct ids for " + std::to_string(c.types.size()) + " types");
    }
    // The default active type has to be declared because maneuver_type_presentation falls back to
    // it and aborts if it is not there.
    for (const std::string& required : {c.defaults.activeType, std::string("h2h1"), std::string("h1f"),
                                        std::string("h2f")}) {
        if (!type_ids.count(required)) {
            return err("assertion failed: the maneuver types must include \"" + required + "\"");
        }
    }
    std::set<std::string> column_keys;
    for (const ManeuverColumnPresentation& col : c.columns) column_keys.insert(col.key);
    if (column_keys.size() != c.columns.size()) {
        return err("assertion failed: maneuver column keys must be unique: " + std::to_string(column_keys.size()) +
                   " distinct keys for " + std::to_string(c.columns.size()) + " columns");
    }
    for (const ManeuverTypePresentation& t : c.types) {
        for (const std::string& key : t.listColumnOrder) {
            if (!column_keys.count(key)) return err("maneuver column " + key + " must be declared");
        }
    }
    const auto mobile = c.hostProfiles.find("mobile");
    if (mobile == c.hostProfiles.end()) return err("the mobile maneuver profile must exist");
    const std::vector<std::string> expected_families{"sailgp_transition"};
    // Vector equality is strict: the list must hold exactly this one entry, and an additional
    // family fails the check.
    if (mobile->second.hiddenTypeFamilies != expected_families) {
        return err("assertion failed: the mobile profile's hiddenTypeFamilies must be " +
                   presentation_list_text(expected_families) + ", found " +
                   presentation_list_text(mobile->second.hiddenTypeFamilies));
    }
    const auto& actions = mobile->second.hiddenActionIds;
    // Only membership counts here, so the profile may hide further actions in any order.
    if (std::find(actions.begin(), actions.end(), "share_private_sailgp") == actions.end()) {
        return err("assertion failed: the mobile profile's hiddenActionIds must contain \"share_private_sailgp\"");
    }
    return unit;
}

// Bytes of the UTF-8 sequence that starts at `at`.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    // The result is at least 1, even for a stray continuation byte, so a loop that adds it always
    // moves forward. The two bytes C3 A9 give 2.
    std::size_t end = at + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    return end - at;
}

}  // namespace

std::string_view maneuvers_presentation_contract_document() {
    return {kManeuversPresentationContractDocument, kManeuversPresentationContractDocumentSize};
}

Result<ManeuversPresentationContract> load_maneuvers_presentation_contract(std::string_view text) {
    const std::string kDecode = "the checked-in Maneuvers presentation contract must decode: ";
    // This ordered tree serves only the search for repeated keys; the model is decoded from the
    // text again below.
    auto ordered = json::parse_ordered(text);
    if (!ordered) return err(kDecode + ordered.error().text());
    if (const std::string* duplicate = presentation_duplicate_key(*ordered)) {
        return err(kDecode + json::messages::duplicate_field(*duplicate));
    }
    auto decoded = json::decode_text<ManeuversPresentationContract>(text);
    if (!decoded) return err(kDecode + decoded.error().text());
    auto checked = presentation_check(*decoded);
    // Decoding errors carry the kDecode prefix, while a failed check passes its own message on
    // unchanged.
    if (!checked) return err(std::move(checked).error());
    return std::move(*decoded);
}

const ManeuversPresentationContract& maneuvers_presentation_contract() {
    // Initialisation of a local static runs once, even if several threads make the first call
    // together.
    static const ManeuversPresentationContract instance = [] {
        auto loaded = load_maneuvers_presentation_contract(maneuvers_presentation_contract_document());
        if (!loaded) {
            std::fprintf(stderr, "%s\n", loaded.error().c_str());
            std::abort();
        }
        return std::move(*loaded);
    }();
    return instance;
}

ManeuverTypePresentation maneuver_type_presentation(std::string_view type_id) {
    const ManeuversPresentationContract& c = maneuvers_presentation_contract();
    std::string id(text::trim_unicode_whitespace(type_id));
    // Only ASCII capitals are folded, and other bytes stay as they are. " H2H1 " has by now been
    // trimmed, so it becomes "h2h1".
    for (char& ch : id) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    for (const ManeuverTypePresentation& t : c.types) {
        if (t.type == id) return t;
    }
    const ManeuverDynamicTypePresentation& d = c.dynamicTypeDefaults;
    // An id shorter than the prefix compares unequal, and an id equal to the prefix is accepted.
    if (id.compare(0, d.prefix.size(), d.prefix) == 0 && id.size() >= d.prefix.size()) {
        ManeuverTypePresentation p;
        // The result carries the normalised id that was asked for; the other fields come from the
        // dynamic defaults.
        p.type = id;
        p.family = d.family;
        p.label = d.label;
        p.shortLabel = d.shortLabel;
        p.crossLabel = d.crossLabel;
        p.defaultGraphValues = d.defaultGraphValues;
        p.defaultWindowSec = d.defaultWindowSec;
        p.listColumnOrder = d.listColumnOrder;
        p.supportsTypicalTrack = d.supportsTypicalTrack;
        p.supportsSameSideMirror = d.supportsSameSideMirror;
        return p;
    }
    // The fallback keeps its own type id, so a caller can detect it by comparing type with the id
    // requested.
    for (const ManeuverTypePresentation& t : c.types) {
        if (t.type == c.defaults.activeType) return t;
    }
    // presentation_check has already required the default type among the declared ones, so a
    // loaded contract does not reach this point.
    std::fputs("the default maneuver type must exist\n", stderr);
    std::abort();
}

// "boat_speed-avg" becomes "Boat Speed Avg". Letters after the first of a word keep their case.
std::string generated_column_label(std::string_view key) {
    std::string label;
    bool word_start = true;
    for (std::size_t i = 0; i < key.size();) {
        const char ch = key[i];
        if (ch == '-' || ch == '_') {
            // A run of separators adds one space, so "a__b" gives "A B". A separator at the start
            // still adds one: "_x" gives " X".
            if (label.empty() || label.back() != ' ') label += ' ';
            word_start = true;
            ++i;
            continue;
        }
        // The whole UTF-8 sequence is taken at once, since a letter outside ASCII cannot be
        // upper-cased from its first byte alone.
        const std::size_t len = utf8_sequence_length(key, i);
        const std::string_view piece = key.substr(i, len);
        label += word_start ? text::to_upper_unicode(piece) : std::string(piece);
        word_start = false;
        i += len;
    }
    return label;
}

ManeuverColumnPresentation maneuver_column_presentation(std::string_view key) {
    const ManeuversPresentationContract& c = maneuvers_presentation_contract();
    // Column keys are trimmed but keep their case, unlike type ids.
    const std::string trimmed(text::trim_unicode_whitespace(key));
    for (const ManeuverColumnPresentation& col : c.columns) {
        if (col.key == trimmed) return col;
    }
    // An undeclared key serves as its own metric key and gets two digits; units stay empty.
    ManeuverColumnPresentation g;
    g.key = trimmed;
    g.label = generated_column_label(trimmed);
    g.kind = "number";
    g.metricKey = trimmed;
    g.digits = 2;
    g.alignment = "right";
    g.sortable = true;
    g.visibleWhenPresent = false;
    return g;
}

json::Value maneuver_type_presentation_json(const ManeuverTypePresentation& presentation) {
    return json::encode_value(presentation);
}

Result<ManeuverTypePresentation> deserialize_maneuver_type_presentation_value(json::Value value) {
    auto decoded = json::decode_value<ManeuverTypePresentation>(std::move(value));
    // Only the message of the decoding error is passed on.
    if (!decoded) return err(std::move(decoded).error().message);
    return std::move(*decoded);
}

Result<ManeuverDefaultWindowSec> deserialize_maneuver_default_window_sec_value(json::Value value) {
    auto decoded = json::decode_value<ManeuverDefaultWindowSec>(std::move(value));
    if (!decoded) return err(std::move(decoded).error().message);
    return std::move(*decoded);
}

}  // namespace tillerwise::core::maneuver
