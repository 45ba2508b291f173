/*
 * Declares the plain structs that mirror the document and, for each of them, a RecordContract
 * specialisation pairing JSON keys with member pointers. The JSON codecs work from these tables,
 * so a struct member and its table entry have to change together. Text passes through the load
 * function into ManeuversPresentationContract, which owns the other records by value, and the
 * lookups read that shared model. Rules that span several fields are not expressed in the tables;
 * the load function checks them after decoding.
 */
#pragma once
// The maneuver presentation contract: the embedded document that names every maneuver type,
// list column and action, read once into a typed model and checked; and the type and column
// lookups that answer any id or key.

#include "base/result.hpp"
#include "json/contract.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::maneuver {

// Four offsets in seconds, as the name of the member that holds them says. Equality compares the
// doubles exactly, so a NaN in any of them makes a value unequal even to itself.
struct ManeuverDefaultWindowSec {
    double start = 0, end = 0, focusStart = 0, focusEnd = 0;
    friend bool operator==(const ManeuverDefaultWindowSec&, const ManeuverDefaultWindowSec&) = default;
};

// One maneuver type as the lookups return it. For a declared type the id comes from the document;
// for a run-time type it is the trimmed, lower-case id the caller asked for.
struct ManeuverTypePresentation {
    std::string type, family, label, shortLabel, crossLabel;
    std::vector<std::string> defaultGraphValues;
    ManeuverDefaultWindowSec defaultWindowSec;
    // Holds keys of ManeuverColumnPresentation in display order. For each declared type, loading
    // fails if a key here has no matching column.
    std::vector<std::string> listColumnOrder;
    bool supportsTypicalTrack = false;
    bool supportsSameSideMirror = false;
    friend bool operator==(const ManeuverTypePresentation&, const ManeuverTypePresentation&) = default;
};

// The pattern for ids that are recognised by a prefix instead of being listed. Its fields match
// ManeuverTypePresentation with prefix in place of type. maneuver_type_presentation copies them
// one by one, so a field added to both structs must be added to that copy as well.
struct ManeuverDynamicTypePresentation {
    std::string prefix, family, label, shortLabel, crossLabel;
    std::vector<std::string> defaultGraphValues;
    ManeuverDefaultWindowSec defaultWindowSec;
    std::vector<std::string> listColumnOrder;
    bool supportsTypicalTrack = false;
    bool supportsSameSideMirror = false;
};

// A list column, either declared in the document or generated for an unknown key. A generated
// column uses its key as metricKey, has kind "number" and leaves units empty.
struct ManeuverColumnPresentation {
    std::string key, label, kind, metricKey, units;
    // Optional so that zero digits can be told apart from no setting at all. Generated columns set
    // it to 2.
    std::optional<uint32_t> digits;
    std::string alignment;
    bool sortable = false;
    bool visibleWhenPresent = false;
    friend bool operator==(const ManeuverColumnPresentation&, const ManeuverColumnPresentation&) = default;
};

// One record shape serves the toolbar, row and header lists of the contract. The family may be
// left out of the document and is then empty.
struct ManeuverPresentationAction {
    std::string id, label, family;
};

// Names what one host leaves out, by type family, by single type and by action. For the "mobile"
// host, loading requires the family list to be exactly "sailgp_transition" and the action list to
// contain "share_private_sailgp".
struct ManeuverHostProfile {
    std::vector<std::string> hiddenTypeFamilies, hiddenTypeIds, hiddenActionIds;
};

struct ManeuversPresentationCopy {
    std::string noManeuvers, noCheckedManeuvers, loading, error;
};

// Start values for the view. Only activeType is checked against other data when the document
// loads: it must be the id of a declared type, because unknown type ids resolve to it.
struct ManeuversPresentationDefaults {
    std::string activeType, viewMode, aggregateMode, sortKey, sortDirection, selectedDrawMode;
    uint32_t fontSizePx = 0;
};

// The root record. Loading compares the four contract names and versions with fixed values:
// version 2 for this contract and for the settings, 1 for the payload and for the selection state.
// The zero a version starts with therefore never passes.
struct ManeuversPresentationContract {
    std::string contractName;
    uint32_t contractVersion = 0;
    std::string sourcePayloadContractName;
    uint32_t sourcePayloadContractVersion = 0;
    std::string sourceSettingsContractName;
    uint32_t sourceSettingsContractVersion = 0;
    std::string sourceSelectionStateContractName;
    uint32_t sourceSelectionStateContractVersion = 0;
    ManeuversPresentationDefaults defaults;
    // Ids are unique after loading, and the set must include h2h1, h1f and h2f. Lookups scan the
    // vector from the front.
    std::vector<ManeuverTypePresentation> types;
    ManeuverDynamicTypePresentation dynamicTypeDefaults;
    // Keys are unique after loading, so the first match of a lookup is the only one.
    std::vector<ManeuverColumnPresentation> columns;
    std::vector<std::string> hiddenEventValueKeys;
    std::vector<ManeuverPresentationAction> toolbarActions, rowActions, headerActions;
    // Keyed by host name. The entry "mobile" must exist; other hosts are accepted without further
    // checks.
    std::map<std::string, ManeuverHostProfile> hostProfiles;
    ManeuversPresentationCopy copy;
};

// The bytes of the embedded document.
std::string_view maneuvers_presentation_contract_document();

// Reads and checks a document; the first failing step's message.
Result<ManeuversPresentationContract> load_maneuvers_presentation_contract(std::string_view text);

// The shared, read-only model of the embedded document, built on first use (a document that
// fails its checks stops the process with the failing step's message).
const ManeuversPresentationContract& maneuvers_presentation_contract();

// Any type id: declared types, run-time types of the dynamic prefix, else the default type.
ManeuverTypePresentation maneuver_type_presentation(std::string_view type_id);
// Any column key: declared columns, else a generated number column.
ManeuverColumnPresentation maneuver_column_presentation(std::string_view key);
// The label of a generated column: separators become single spaces, word starts upper-case.
std::string generated_column_label(std::string_view key);

// The JSON object form of a type presentation (ten keys).
json::Value maneuver_type_presentation_json(const ManeuverTypePresentation& presentation);

// Both functions take the value by copy or move and move it into the decoder, so pass an rvalue
// when the tree is no longer needed. A failure returns the decoder's message alone.
Result<ManeuverTypePresentation> deserialize_maneuver_type_presentation_value(json::Value value);
Result<ManeuverDefaultWindowSec> deserialize_maneuver_default_window_sec_value(json::Value value);

}  // namespace tillerwise::core::maneuver

namespace tillerwise::core::json {

// Each entry ties a JSON key to a member. The key is spelled out as a string, so renaming the C++
// member does not change the document format, while changing the string does.
template <>
struct RecordContract<maneuver::ManeuverDefaultWindowSec> {
    using T = maneuver::ManeuverDefaultWindowSec;
    static constexpr std::string_view name = "ManeuverDefaultWindowSec";
    static constexpr auto fields = std::make_tuple(field("start", &T::start), field("end", &T::end),
                                                   field("focusStart", &T::focusStart),
                                                   field("focusEnd", &T::focusEnd));
};

// These ten entries produce the ten keys of the JSON object form. Only crossLabel is marked
// defaulted, which lets a document omit it.
template <>
struct RecordContract<maneuver::ManeuverTypePresentation> {
    using T = maneuver::ManeuverTypePresentation;
    static constexpr std::string_view name = "ManeuverTypePresentation";
    static constexpr auto fields = std::make_tuple(
        field("type", &T::type), field("family", &T::family), field("label", &T::label),
        field("shortLabel", &T::shortLabel), field("crossLabel", &T::crossLabel).defaulted(),
        field("defaultGraphValues", &T::defaultGraphValues), field("defaultWindowSec", &T::defaultWindowSec),
        field("listColumnOrder", &T::listColumnOrder), field("supportsTypicalTrack", &T::supportsTypicalTrack),
        field("supportsSameSideMirror", &T::supportsSameSideMirror));
};

// Kept parallel to the table above, with prefix instead of type, so that a run-time type can be
// filled from it completely.
template <>
struct RecordContract<maneuver::ManeuverDynamicTypePresentation> {
    using T = maneuver::ManeuverDynamicTypePresentation;
    static constexpr std::string_view name = "ManeuverDynamicTypePresentation";
    static constexpr auto fields = std::make_tuple(
        field("prefix", &T::prefix), field("family", &T::family), field("label", &T::label),
        field("shortLabel", &T::shortLabel), field("crossLabel", &T::crossLabel).defaulted(),
        field("defaultGraphValues", &T::defaultGraphValues), field("defaultWindowSec", &T::defaultWindowSec),
        field("listColumnOrder", &T::listColumnOrder), field("supportsTypicalTrack", &T::supportsTypicalTrack),
        field("supportsSameSideMirror", &T::supportsSameSideMirror));
};

// Three entries are marked defaulted: metricKey, units and visibleWhenPresent. digits has no mark;
// its member is a std::optional.
template <>
struct RecordContract<maneuver::ManeuverColumnPresentation> {
    using T = maneuver::ManeuverColumnPresentation;
    static constexpr std::string_view name = "ManeuverColumnPresentation";
    static constexpr auto fields = std::make_tuple(
        field("key", &T::key), field("label", &T::label), field("kind", &T::kind),
        field("metricKey", &T::metricKey).defaulted(), field("units", &T::units).defaulted(),
        field("digits", &T::digits), field("alignment", &T::alignment), field("sortable", &T::sortable),
        field("visibleWhenPresent", &T::visibleWhenPresent).defaulted());
};

template <>
struct RecordContract<maneuver::ManeuverPresentationAction> {
    using T = maneuver::ManeuverPresentationAction;
    static constexpr std::string_view name = "ManeuverPresentationAction";
    static constexpr auto fields =
        std::make_tuple(field("id", &T::id), field("label", &T::label), field("family", &T::family).defaulted());
};

template <>
struct RecordContract<maneuver::ManeuverHostProfile> {
    using T = maneuver::ManeuverHostProfile;
    static constexpr std::string_view name = "ManeuverHostProfile";
    static constexpr auto fields = std::make_tuple(field("hiddenTypeFamilies", &T::hiddenTypeFamilies),
                                                   field("hiddenTypeIds", &T::hiddenTypeIds),
                                                   field("hiddenActionIds", &T::hiddenActionIds));
};

template <>
struct RecordContract<maneuver::ManeuversPresentationCopy> {
    using T = maneuver::ManeuversPresentationCopy;
    static constexpr std::string_view name = "ManeuversPresentationCopy";
    static constexpr auto fields =
        std::make_tuple(field("noManeuvers", &T::noManeuvers), field("noCheckedManeuvers", &T::noCheckedManeuvers),
                        field("loading", &T::loading), field("error", &T::error));
};

template <>
struct RecordContract<maneuver::ManeuversPresentationDefaults> {
    using T = maneuver::ManeuversPresentationDefaults;
    static constexpr std::string_view name = "ManeuversPresentationDefaults";
    static constexpr auto fields = std::make_tuple(
        field("activeType", &T::activeType), field("viewMode", &T::viewMode),
        field("aggregateMode", &T::aggregateMode), field("sortKey", &T::sortKey),
        field("sortDirection", &T::sortDirection), field("selectedDrawMode", &T::selectedDrawMode),
        field("fontSizePx", &T::fontSizePx));
};

// The nested records are coded through their own specialisations. Those stand above this one
// because C++ requires an explicit specialisation to be declared before a use that would
// instantiate the template.
template <>
struct RecordContract<maneuver::ManeuversPresentationContract> {
    using T = maneuver::ManeuversPresentationContract;
    static constexpr std::string_view name = "ManeuversPresentationContract";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contractName), field("contractVersion", &T::contractVersion),
        field("sourcePayloadContractName", &T::sourcePayloadContractName),
        field("sourcePayloadContractVersion", &T::sourcePayloadContractVersion),
        field("sourceSettingsContractName", &T::sourceSettingsContractName),
        field("sourceSettingsContractVersion", &T::sourceSettingsContractVersion),
        field("sourceSelectionStateContractName", &T::sourceSelectionStateContractName),
        field("sourceSelectionStateContractVersion", &T::sourceSelectionStateContractVersion),
        field("defaults", &T::defaults), field("types", &T::types),
        field("dynamicTypeDefaults", &T::dynamicTypeDefaults), field("columns", &T::columns),
        field("hiddenEventValueKeys", &T::hiddenEventValueKeys), field("toolbarActions", &T::toolbarActions),
        field("rowActions", &T::rowActions), field("headerActions", &T::headerActions),
        field("hostProfiles", &T::hostProfiles), field("copy", &T::copy));
};

}  // namespace tillerwise::core::json
