/*
 * Keeps a list of polar filters and changes it by one action at a time, without stored state of
 * its own. reduce_polar_filter_state checks both contracts, normalises the stored entries, lets
 * apply_polar_action clear or extend them, and returns the new state with a text key that
 * identifies it. The "inspect" action takes a separate path that only computes values for a point.
 * Normalising comes before comparing and key building, so that equivalent entries look alike.
 */
#include "windows/polar_filter_state.hpp"

#include "base/portable_math.hpp"
#include "json/record.hpp"
#include "model/metric_display.hpp"
#include "selection/number_text.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace {

// Diagnostic codes, not contract names; the names they report on are the kPolarFilter constants
// ending in ContractName.
constexpr std::string_view kPolarFilterStateCode = "polar_filter_state_contract";
constexpr std::string_view kPolarFilterActionCode = "polar_filter_action_contract";

// Treats NaN and infinity like a missing value, so callers need only one test.
std::optional<double> finite_polar_value(const std::optional<double>& v) {
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

// -0 becomes 0.
double polar_plus_zero(double v) { return v == 0 ? 0.0 : v; }

// Limits a radius to 0.2 to 30: 0 becomes 0.2 and 45 becomes 30. NaN would pass through
// std::clamp, so callers filter with finite_polar_value first.
double clamp_polar_radius(double r) { return std::clamp(r, 0.2, 30.0); }

// cos(angle in degrees), exactly 1 at 0; the same bits on every build.
double polar_cos_deg(double deg) { return portable::cos_deg(deg); }

// Accepts versions 1 and 2, though the message names only v2, the version that is written. It
// appends instead of returning, so state and action can both be reported.
void check_polar_contract(SessionDiagnostics& out, std::string_view code, std::string_view expected,
                          std::string_view name, uint32_t version) {
    if (name == expected && (version == 1 || version == 2)) return;
    out.push_back(SessionDiagnostic::error_owned(code, "Expected " + std::string(expected) + "/v2, got " +
                                                           std::string(name) + "/v" + std::to_string(version)));
}

// Expects a normalised entry: the type goes into the key as it stands, and a missing number would
// read as 0. A circle has no mode, so its key is radius, angle and speed.
std::string polar_entry_key(const PolarFilterEntry& e) {
    const auto number = [](const std::optional<double>& v) { return selection::selection_number_text(v.value_or(0)); };
    if (e.type == "circle") {
        return "circle:" + number(e.radius_kn) + ":" + number(e.center_abs_atw_deg) + ":" + number(e.center_sog_kn);
    }
    const std::string mode = e.mode.value_or("above");
    if (e.type == "atw") return "atw:" + mode + ":" + number(e.threshold_abs_deg);
    // Shared by "sog" and "vmg", which both keep their limit in threshold_kn.
    return e.type + ":" + mode + ":" + number(e.threshold_kn);
}

// The entry a threshold action adds, its mode from the action id's suffix and the version.
PolarFilterEntry polar_threshold_entry(std::string type, std::string_view id, uint32_t version) {
    PolarFilterEntry e;
    e.type = std::move(type);
    // The action's version decides the mode: "sog_above" gives "above" in version 1 and
    // "strict_above" in version 2. The suffix test needs underscores, which the reducer puts in
    // beforehand.
    const bool above = id.ends_with("_above");
    e.mode = version == 1 ? (above ? "above" : "below") : (above ? "strict_above" : "strict_below");
    return e;
}

// Step 4 of the reducer: the entry the action adds (if any), or its error.
void apply_polar_action(const PolarFilterAction& action, std::string_view id, std::vector<PolarFilterEntry>& entries,
                        SessionDiagnostics& diagnostics) {
    const auto sog = finite_polar_value(action.sog_kn);
    const auto atw = finite_polar_value(action.atw_deg);
    const auto radius = finite_polar_value(action.radius_kn);
    // Nothing to do: the entries were normalised before this call, and that is all "sync" asks
    // for.
    if (id == "sync") return;
    if (id == "clear") {
        entries.clear();
    } else if (id == "sog_above" || id == "sog_below") {
        // Only finiteness is required here, whereas the VMG branch also refuses a negative speed.
        if (!sog) {
            diagnostics.push_back(
                SessionDiagnostic::error("polar_filter_action_sog", "Polar SOG filter action requires a finite sogKn"));
            return;
        }
        PolarFilterEntry e = polar_threshold_entry("sog", id, action.contract_version);
        e.threshold_kn = polar_plus_zero(*sog);
        // Added at the end without looking for an equal entry, so sending the same action twice
        // gives two entries.
        entries.push_back(std::move(e));
    } else if (id == "vmg_above" || id == "vmg_below") {
        if (!sog || *sog < 0 || !atw) {
            diagnostics.push_back(SessionDiagnostic::error(
                "polar_filter_action_vmg", "Polar VMG filter action requires finite atwDeg and non-negative sogKn"));
            return;
        }
        PolarFilterEntry e = polar_threshold_entry("vmg", id, action.contract_version);
        // The absolute value makes the threshold independent of direction: speed 10 at 60 degrees
        // and at 120 degrees both give about 5.
        e.threshold_kn = std::fabs(*sog * polar_cos_deg(*atw));
        entries.push_back(std::move(e));
    } else if (id == "atw_above" || id == "atw_below") {
        if (!atw) {
            diagnostics.push_back(
                SessionDiagnostic::error("polar_filter_action_atw", "Polar ATW filter action requires a finite atwDeg"));
            return;
        }
        PolarFilterEntry e = polar_threshold_entry("atw", id, action.contract_version);
        // Port and starboard angles share one threshold: -45 is stored as 45.
        e.threshold_abs_deg = std::fabs(*atw);
        entries.push_back(std::move(e));
    } else if (id == "circle") {
        if (!atw || !sog || !radius) {
            diagnostics.push_back(SessionDiagnostic::error(
                "polar_filter_action_circle", "Polar Circle action requires finite atwDeg, sogKn, and radiusKn"));
            return;
        }
        PolarFilterEntry e;
        e.type = "circle";
        e.center_abs_atw_deg = std::fabs(*atw);
        e.center_sog_kn = *sog;
        e.radius_kn = clamp_polar_radius(*radius);
        entries.push_back(std::move(e));
    } else {
        // The entries stay as they were; only the diagnostic tells that the action had no effect.
        diagnostics.push_back(
            SessionDiagnostic::error_owned("polar_filter_action", "Unsupported Polar filter action " + std::string(id)));
    }
}

// Returns no inspection, and one diagnostic, when the unit is unknown or the point is unusable. A
// missing unit counts as knots.
std::optional<PolarInspection> inspect_polar_point(const PolarFilterAction& action, SessionDiagnostics& diagnostics) {
    const auto unit = parse_speed_unit_alias(action.speed_unit.value_or("kn"));
    if (!unit) {
        diagnostics.push_back(
            SessionDiagnostic::error("polar_inspection_speed_unit", "Speed unit must be kn, kmh, or ms"));
        return std::nullopt;
    }
    const auto sog = finite_polar_value(action.sog_kn);
    const auto atw = finite_polar_value(action.atw_deg);
    if (!sog || *sog < 0 || !atw) {
        diagnostics.push_back(SessionDiagnostic::error("polar_inspection_point",
                                                       "Polar inspection requires finite angle and non-negative speed"));
        return std::nullopt;
    }
    // The incoming speed is taken in the chosen unit, and dividing by f turns it into knots: with
    // f at 1.852, 18.52 becomes 10. The last two values stay in the chosen unit. The product with
    // the cosine keeps its sign, unlike in the VMG filter, so 10 at 120 degrees gives about -5.
    // The order of the values has to follow the members of PolarInspection.
    const double f = speed_display_factor("kn", speed_unit_name(*unit)).value_or(1.0);
    return PolarInspection{*sog / f, *atw, *sog, *sog * polar_cos_deg(*atw)};
}

}  // namespace

// An element that does not decode is dropped without a message, so the result can be shorter than
// the list.
std::vector<PolarFilterEntry> read_polar_filter_entries(const json::Value& list) {
    std::vector<PolarFilterEntry> out;
    for (const json::Value& element : list.as_array()) {
        auto entry = json::decode_value<PolarFilterEntry>(element);
        if (entry) out.push_back(std::move(*entry));
    }
    return out;
}

// Accepts dashes or underscores in the strict modes: " Strict-Below " gives "strict_below".
// Missing or unknown text gives "above".
std::string normalize_polar_filter_mode(const std::optional<std::string>& mode) {
    if (!mode) return "above";
    const std::string m = text::trimmed_lower_ascii(*mode);
    if (m == "below") return "below";
    if (m == "strict_below" || m == "strict-below") return "strict_below";
    if (m == "strict_above" || m == "strict-above") return "strict_above";
    return "above";
}

// Builds a fresh entry with only the members its type uses, so stray values in other members
// cannot make equal filters differ. Gives nothing for an unknown type or a missing or non-finite
// number. Normalising a result again leaves it unchanged, which polar_filter_state_key relies on
// when it gets entries that are already normal.
std::optional<PolarFilterEntry> normalize_metric_threshold_filter(const PolarFilterEntry& entry) {
    PolarFilterEntry out;
    out.type = text::trimmed_lower_ascii(entry.type);
    if (out.type == "sog" || out.type == "vmg") {
        const auto t = finite_polar_value(entry.threshold_kn);
        if (!t) return std::nullopt;
        out.mode = normalize_polar_filter_mode(entry.mode);
        out.threshold_kn = polar_plus_zero(*t);
        return out;
    }
    if (out.type == "atw") {
        const auto t = finite_polar_value(entry.threshold_abs_deg);
        if (!t) return std::nullopt;
        out.mode = normalize_polar_filter_mode(entry.mode);
        out.threshold_abs_deg = std::fabs(*t);
        return out;
    }
    if (out.type == "circle") {
        const auto angle = finite_polar_value(entry.center_abs_atw_deg);
        const auto speed = finite_polar_value(entry.center_sog_kn);
        const auto radius = finite_polar_value(entry.radius_kn);
        if (!angle || !speed || !radius) return std::nullopt;
        out.center_abs_atw_deg = std::fabs(*angle);
        out.center_sog_kn = polar_plus_zero(*speed);
        out.radius_kn = clamp_polar_radius(*radius);
        return out;
    }
    return std::nullopt;
}

// Keeps the order of the usable entries and drops the others silently. The incoming name and
// version are ignored and replaced by the current ones, so version 1 states come out upgraded.
PolarFilterState normalize_polar_filter_state(PolarFilterState state) {
    PolarFilterState out{std::string(kPolarFilterStateContractName), kPolarFilterStateContractVersion, {}};
    for (const PolarFilterEntry& entry : state.filters) {
        if (auto normal = normalize_metric_threshold_filter(entry)) out.filters.push_back(std::move(*normal));
    }
    return out;
}

std::string polar_filter_state_key(const std::vector<PolarFilterEntry>& entries) {
    if (entries.empty()) return "off";
    std::string key;
    bool first = true;
    for (const PolarFilterEntry& entry : entries) {
        const auto normal = normalize_metric_threshold_filter(entry);
        if (!normal) continue;
        // The flag is cleared only by an entry that survives, so a dropped first entry leaves no
        // leading separator.
        if (!first) key += '|';
        first = false;
        key += polar_entry_key(*normal);
    }
    return key;
}

// Returns a state and a key on every path, errors included.
PolarFilterResult reduce_polar_filter_state(const PolarFilterState& state, const PolarFilterAction& action) {
    PolarFilterResult result;
    check_polar_contract(result.diagnostics, kPolarFilterStateCode, kPolarFilterStateContractName,
                         state.contract_name, state.contract_version);
    check_polar_contract(result.diagnostics, kPolarFilterActionCode, kPolarFilterActionContractName,
                         action.contract_name, action.contract_version);
    // Taken before the action runs, so it reflects the contract checks alone and not errors added
    // later.
    const bool contracts_ok = result.diagnostics.empty();
    const std::string_view trimmed = text::trim_unicode_whitespace(action.action_id);
    if (trimmed == "inspect") {
        if (contracts_ok) result.inspection = inspect_polar_point(action, result.diagnostics);
        // Inspecting must not alter the filters, so the state goes back as received, without
        // normalising, and changed stays false.
        result.state = state;
        result.state_key = polar_filter_state_key(state.filters);
        return result;
    }
    std::vector<PolarFilterEntry> entries = normalize_polar_filter_state(state).filters;
    if (contracts_ok) {
        std::string id(trimmed);
        // Lets "sog-above" work like "sog_above"; the comparisons and suffix tests that follow
        // know only underscores.
        std::replace(id.begin(), id.end(), '-', '_');
        apply_polar_action(action, id, entries, result.diagnostics);
    }
    // Compares with the state as received, so an upgrade from version 1 or a normalised entry
    // counts as a change even for "sync".
    result.changed = !(state.contract_version == kPolarFilterStateContractVersion &&
                       state.contract_name == kPolarFilterStateContractName && state.filters == entries);
    // Has to come before the next statement, which moves the entries away.
    result.state_key = polar_filter_state_key(entries);
    result.state = {std::string(kPolarFilterStateContractName), kPolarFilterStateContractVersion, std::move(entries)};
    return result;
}

}  // namespace tillerwise::core::windows

// The compiled codecs of the records of polar_filter_state.hpp.
namespace tillerwise::core::json {
// Entries also need read_value, because read_polar_filter_entries decodes them one by one from a
// parsed list.
TW_JSON_CODECS(windows::PolarFilterEntry, read_text, read_value, write_text, to_value);
TW_JSON_CODECS(windows::PolarFilterState, read_text);
TW_JSON_CODECS(windows::PolarFilterAction, read_text);
TW_JSON_CODECS(windows::PolarFilterResult, write_text);
}  // namespace tillerwise::core::json
