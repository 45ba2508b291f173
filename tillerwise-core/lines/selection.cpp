/*
 * Holds the rules for choosing observations as line ends and start signal. An observation becomes
 * a slot entry through selection_entry and is stored by name through set, which checks the name
 * but not the values. The values are judged later by sanitize_selection, which walks the slot
 * table and then compares the two ends of both lines. The pair checks are free functions, so saved
 * race lines can use them too.
 */
#include "lines/selection.hpp"

#include "json/record.hpp"

#include <cmath>

namespace tillerwise::core::lines {

namespace {

// What a slot accepts. An empty side means that the entry must have no side, not that any side
// will do.
struct SlotSpec {
    std::string_view name;
    std::string_view kind;
    std::optional<std::string_view> side;
};

// The names must be ones that slot() knows, because sanitize_selection dereferences its result
// without a null test. The order here decides which defect is reported first.
constexpr SlotSpec kSlots[] = {{"startPort", kStartLineEnd, "port"},
                               {"startStarboard", kStartLineEnd, "starboard"},
                               {"startTime", kStartSignal, std::nullopt},
                               {"finishPort", kFinishLineEnd, "port"},
                               {"finishStarboard", kFinishLineEnd, "starboard"}};

// Replaces the first "{}": "{} line set." with "Start" gives "Start line set.". A pattern without
// a placeholder comes back unchanged.
std::string with_label(std::string_view pattern, std::string_view label) {
    std::string out(pattern);
    const auto at = out.find("{}");
    if (at != std::string::npos) out.replace(at, 2, label);
    return out;
}

}  // namespace

// A plain LineSelection has an empty contract name and version 0, which sanitize_selection
// refuses, so new selections start here.
LineSelection LineSelection::default_selection() {
    LineSelection s;
    s.contract_name = std::string(kLineSelectionContractName);
    s.contract_version = 1;
    return s;
}

std::optional<LineSelectionEntry>* LineSelection::slot(std::string_view name) {
    if (name == "startPort") return &start_port;
    if (name == "startStarboard") return &start_starboard;
    if (name == "startTime") return &start_time;
    if (name == "finishPort") return &finish_port;
    if (name == "finishStarboard") return &finish_starboard;
    return nullptr;
}

const std::optional<LineSelectionEntry>* LineSelection::slot(std::string_view name) const {
    // Casting const away is sound because the other overload only takes the address of a field,
    // and the result is const again on return.
    return const_cast<LineSelection*>(this)->slot(name);
}

std::optional<LineSelectionEntry> LineSelection::get(std::string_view name) const {
    const auto* s = slot(name);
    return s ? *s : std::nullopt;
}

// An empty entry clears the slot. With an unknown name the selection is left untouched and the
// error is returned.
Status<LinesError> LineSelection::set(std::string_view name, std::optional<LineSelectionEntry> entry) {
    auto* s = slot(name);
    if (!s) return Err{LinesError::make("lines_selection_slot_invalid", "Unknown Lines selection slot.")};
    *s = std::move(entry);
    return unit;
}

std::string LineSelection::serialize() const { return json::encode_text(*this); }
std::string LineSelectionEntry::serialize() const { return json::encode_text(*this); }

LineSelectionEntry selection_entry(const LineObservation& o) {
    LineSelectionEntry e;
    e.observation_id = o.id;
    // The values are matched by position, so this list must follow the field order of
    // LineValueSnapshot; latitude and longitude swapped would still compile.
    e.value = LineValueSnapshot{o.kind, o.side, o.ts_ms, o.lat, o.lon, o.note, o.source_mode};
    return e;
}

bool line_pair_complete(const std::optional<LineSelectionEntry>& port, const std::optional<LineSelectionEntry>& starboard,
                        std::string_view kind) {
    if (!port || !starboard) return false;
    // Two entries count as the same observation only when both have an id; a missing id matches
    // nothing.
    if (port->observation_id && starboard->observation_id && *port->observation_id == *starboard->observation_id) {
        return false;
    }
    return port->value.kind == kind && port->value.side == std::optional<std::string>("port") &&
           starboard->value.kind == kind && starboard->value.side == std::optional<std::string>("starboard");
}

std::optional<LinesError> check_distinct_line_ends(const std::optional<LineSelectionEntry>& port,
                                                   const std::optional<LineSelectionEntry>& starboard,
                                                   std::string_view label) {
    if (port && starboard && port->observation_id && starboard->observation_id &&
        *port->observation_id == *starboard->observation_id) {
        return LinesError{"lines_selection_observation_reused",
                          with_label("{} Port and Starboard must use different observations.", label)};
    }
    return std::nullopt;
}

// Works on its own copy and stops at the first defect. On success the slots are returned
// unchanged, and only the saved time may differ: 1500.6 becomes 1501, NaN becomes 0.
Result<LineSelection, LinesError> sanitize_selection(LineSelection s) {
    if (s.contract_name != kLineSelectionContractName || s.contract_version != 1) {
        return Err{LinesError::make("lines_selection_contract", "Unsupported Line selection contract.")};
    }
    for (const SlotSpec& spec : kSlots) {
        const auto& entry = *s.slot(spec.name);
        if (!entry) continue;
        const LineValueSnapshot& v = entry->value;
        if (!std::isfinite(v.ts_ms)) {
            return Err{LinesError::make("lines_selection_timestamp", "Line selection snapshots require a finite timestamp.")};
        }
        const bool side_ok = spec.side ? (v.side && *v.side == *spec.side) : !v.side.has_value();
        if (v.kind != spec.kind || !side_ok) {
            return Err{LinesError::make("lines_selection_value_mismatch",
                                        "Line selection snapshot kind/side does not match its slot.")};
        }
        // A slot with a side is a line end and needs a usable position; the start signal is
        // accepted without one.
        if (spec.side && !valid_position(v.lat, v.lon)) {
            return Err{LinesError::make("lines_observation_location",
                                        "Line end observations require valid non-zero coordinates.")};
        }
    }
    if (auto e = check_distinct_line_ends(s.start_port, s.start_starboard, "Start")) return Err{std::move(*e)};
    if (auto e = check_distinct_line_ends(s.finish_port, s.finish_starboard, "Finish")) return Err{std::move(*e)};
    s.saved_at_ms = std::isfinite(s.saved_at_ms) ? std::round(s.saved_at_ms) : 0.0;
    return s;
}

// Looks only at which slots are filled, not at whether the pair is complete: a port end alone
// gives "Start line missing Starboard.".
std::vector<std::string> selection_statuses(const LineSelection& s) {
    auto sentence = [](const std::optional<LineSelectionEntry>& port, const std::optional<LineSelectionEntry>& stbd,
                       std::string_view label) {
        std::string_view pattern = port && stbd ? "{} line set."
                                   : port       ? "{} line missing Starboard."
                                   : stbd       ? "{} line missing Port."
                                                : "{} line not set.";
        return with_label(pattern, label);
    };
    return {sentence(s.start_port, s.start_starboard, "Start"), sentence(s.finish_port, s.finish_starboard, "Finish")};
}

}  // namespace tillerwise::core::lines

// The compiled codecs of the records of selection.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(lines::LineValueSnapshot, read_value);
TW_JSON_CODECS(lines::LineSelectionEntry, read_value);
}  // namespace tillerwise::core::json
