/*
 * Declares the selection records, the functions that check them, and the tables that tie their
 * fields to JSON names. An entry carries a full copy of the observation's values next to its id,
 * so a stored choice can be read and checked without looking the observation up. Decoding and
 * field assignment accept values that break the slot rules, so a selection from outside should
 * pass sanitize_selection before use.
 */
#pragma once
// Line selections: five slots, each empty or holding the values of one observation.

#include "base/result.hpp"
#include "json/record.hpp"
#include "lines/observation.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::lines {

// The values of the observation a slot chose, kept with the choice.
struct LineValueSnapshot {
    std::string kind;
    // "port" or "starboard" for a line end; must be empty for a start signal.
    std::optional<std::string> side;
    // Must be finite to pass sanitize_selection. A NaN here also makes a snapshot compare unequal
    // to itself.
    double ts_ms = 0;
    std::optional<double> lat;
    std::optional<double> lon;
    std::string note;
    std::string source_mode;
    friend bool operator==(const LineValueSnapshot&, const LineValueSnapshot&) = default;
};

// One slot's choice: the observation id (if any) and its values.
struct LineSelectionEntry {
    // Empty for entries built from bare values, such as those of older logs; such entries are
    // exempt from the test that two ends use different observations.
    std::optional<std::string> observation_id;
    LineValueSnapshot value;
    // Compact JSON text {observationId, value}.
    std::string serialize() const;
    friend bool operator==(const LineSelectionEntry&, const LineSelectionEntry&) = default;
};

inline constexpr std::string_view kLineSelectionContractName = "TillerwiseLineSelection";

// Equality covers the revision and the saved time as well, so two selections with the same slots
// can still differ.
struct LineSelection {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::optional<LineSelectionEntry> start_port;
    std::optional<LineSelectionEntry> start_starboard;
    std::optional<LineSelectionEntry> start_time;
    std::optional<LineSelectionEntry> finish_port;
    std::optional<LineSelectionEntry> finish_starboard;
    uint64_t revision = 0;
    double saved_at_ms = 0;

    static LineSelection default_selection();
    // The slot's entry; none for an empty slot or a name that is none of the five (exact).
    const std::optional<LineSelectionEntry>* slot(std::string_view name) const;
    // The pointer leads into this object, so it must not outlive it. Writing through it skips the
    // checks, as set does.
    std::optional<LineSelectionEntry>* slot(std::string_view name);
    // Returns a copy, so an unknown name and an empty slot look the same to the caller; slot tells
    // them apart by a null pointer.
    std::optional<LineSelectionEntry> get(std::string_view name) const;
    Status<LinesError> set(std::string_view name, std::optional<LineSelectionEntry> entry);
    std::string serialize() const;
    friend bool operator==(const LineSelection&, const LineSelection&) = default;
};

LineSelectionEntry selection_entry(const LineObservation& observation);
// A plain yes or no for completeness flags. It does not look at times or positions, which
// sanitize_selection covers.
bool line_pair_complete(const std::optional<LineSelectionEntry>& port, const std::optional<LineSelectionEntry>& starboard,
                        std::string_view kind);
// Gives an error only when both ends are filled and share an id; a half-set line passes, since it
// is a valid state while choosing.
std::optional<LinesError> check_distinct_line_ends(const std::optional<LineSelectionEntry>& port,
                                                   const std::optional<LineSelectionEntry>& starboard,
                                                   std::string_view label);
Result<LineSelection, LinesError> sanitize_selection(LineSelection selection);
std::vector<std::string> selection_statuses(const LineSelection& selection);

}  // namespace tillerwise::core::lines

namespace tillerwise::core::json {

template <>
struct RecordContract<lines::LineValueSnapshot> {
    using T = lines::LineValueSnapshot;
    static constexpr std::string_view name = "LineValueSnapshot";
    // The time has no default, and a null is read as NaN, so the entry decodes and is then refused
    // by sanitize_selection with its own error.
    static constexpr auto fields = std::make_tuple(
        field("kind", &T::kind), field("side", &T::side).defaulted(), field("tsMs", &T::ts_ms).null_as_nan(),
        field("lat", &T::lat).defaulted(), field("lon", &T::lon).defaulted(), field("note", &T::note).defaulted(),
        field("sourceMode", &T::source_mode).defaulted());
};
TW_JSON_CODECS_EXTERN(lines::LineValueSnapshot, read_value);

template <>
struct RecordContract<lines::LineSelectionEntry> {
    using T = lines::LineSelectionEntry;
    static constexpr std::string_view name = "LineSelectionEntry";
    static constexpr auto fields =
        std::make_tuple(field("observationId", &T::observation_id).defaulted(), field("value", &T::value));
};
TW_JSON_CODECS_EXTERN(lines::LineSelectionEntry, read_value);

template <>
struct RecordContract<lines::LineSelection> {
    using T = lines::LineSelection;
    static constexpr std::string_view name = "LineSelection";
    // The contract fields have no default, while a missing slot, revision or saved time takes the
    // default, so a selection with few choices may be stored short.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("startPort", &T::start_port).defaulted(), field("startStarboard", &T::start_starboard).defaulted(),
        field("startTime", &T::start_time).defaulted(), field("finishPort", &T::finish_port).defaulted(),
        field("finishStarboard", &T::finish_starboard).defaulted(), field("revision", &T::revision).defaulted(),
        field("savedAtMs", &T::saved_at_ms).defaulted());
};

}  // namespace tillerwise::core::json
