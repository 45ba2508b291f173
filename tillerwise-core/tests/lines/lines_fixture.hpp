/*
 * Builds line observations and selection entries from a few arguments, filling the remaining
 * fields with fixed defaults. The manual builders form a chain: a signal starts as a port end,
 * which starts as a general end, and then loses what a gun does not have. Nothing here validates
 * or normalizes, so a test that needs a normalized observation must do that itself.
 */
#pragma once
// Small builders of line observations and selections for the lines tests.

#include "lines/observation.hpp"
#include "lines/selection.hpp"

#include <optional>
#include <string>

namespace tillerwise::core::lines::testing {

// Well-formed version 4 UUIDs that differ in the last digit, so they sort in the order A, B, C.
inline constexpr const char* kUuidA = "00000000-0000-4000-8000-00000000000a";
inline constexpr const char* kUuidB = "00000000-0000-4000-8000-00000000000b";
inline constexpr const char* kUuidC = "00000000-0000-4000-8000-00000000000c";

inline LineObservation manual_end(std::string id, std::string kind, std::string side, double ts, double lat = 45.0,
                                  double lon = -3.0) {
    LineObservation o;
    o.contract_name = "TillerwiseLineObservation";
    o.contract_version = 1;
    o.id = std::move(id);
    o.kind = std::move(kind);
    o.side = std::move(side);
    o.ts_ms = ts;
    o.lat = lat;
    o.lon = lon;
    o.created_at_ms = ts;
    o.updated_at_ms = ts;
    o.revision = 1;
    return o;
}

inline LineObservation manual_port(std::string id, double ts, double lat = 45.0, double lon = -3.0) {
    return manual_end(std::move(id), "start_line_end", "port", ts, lat, lon);
}

inline LineObservation manual_signal(std::string id, double ts) {
    LineObservation o = manual_port(std::move(id), ts);
    // Side and position are cleared along with the kind change, since a start signal has neither.
    o.kind = "start_signal";
    o.side.reset();
    o.lat.reset();
    o.lon.reset();
    return o;
}

// Leaves the id empty and sets the source identity instead. The provider is fixed to "vkx"
// whatever the identity says.
inline LineObservation imported_end(std::string identity, std::string kind, std::optional<std::string> side, double ts,
                                    std::optional<double> lat = 45.0, std::optional<double> lon = -3.0) {
    LineObservation o;
    o.contract_name = "TillerwiseLineObservation";
    o.contract_version = 1;
    o.kind = std::move(kind);
    o.side = std::move(side);
    o.ts_ms = ts;
    o.lat = lat;
    o.lon = lon;
    o.source_identity = std::move(identity);
    o.provider = "vkx";
    o.imported = true;
    o.created_at_ms = o.updated_at_ms = ts;
    o.revision = 1;
    return o;
}

// Without an id the entry stands on its value alone and refers to no observation.
inline LineSelectionEntry entry(std::string kind, std::optional<std::string> side, double ts,
                                std::optional<std::string> id = std::nullopt, std::optional<double> lat = 45.0,
                                std::optional<double> lon = -3.0) {
    LineSelectionEntry e;
    e.observation_id = std::move(id);
    e.value.kind = std::move(kind);
    e.value.side = std::move(side);
    e.value.ts_ms = ts;
    e.value.lat = lat;
    e.value.lon = lon;
    return e;
}

}  // namespace tillerwise::core::lines::testing
