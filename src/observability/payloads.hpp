/*
 * Ties two payload structs to their JSON keys, and names the read_text and read_value codecs that
 * payloads_codecs.cpp compiles, so the codec lists in the two places have to match.
 */
#pragma once
// The JSON readings of the heartbeat and stall-marker payloads: every field optional (null is
// absent), other keys ignored.

#include "json/record.hpp"
#include "observability/debug_log.hpp"

template <>
struct tillerwise::core::json::RecordContract<tillerwise::shell::observability::HeartbeatPayload> {
    using T = tillerwise::shell::observability::HeartbeatPayload;
    static constexpr std::string_view name = "HeartbeatPayload";
    // The quoted string is the key in the JSON and the pointer is the member it fills. Since
    // unknown keys are ignored, a misspelt key raises no error: the member merely reads as absent.
    static constexpr auto fields = std::make_tuple(field("timestampMs", &T::timestamp_ms),
                                                   field("operation", &T::operation), field("release", &T::release),
                                                   field("route", &T::route));
};
TW_JSON_CODECS_EXTERN(tillerwise::shell::observability::HeartbeatPayload, read_text, read_value);

template <>
struct tillerwise::core::json::RecordContract<tillerwise::shell::observability::StallMarkerPayload> {
    using T = tillerwise::shell::observability::StallMarkerPayload;
    static constexpr std::string_view name = "StallMarkerPayload";
    static constexpr auto fields = std::make_tuple(field("timestampMs", &T::timestamp_ms), field("reason", &T::reason),
                                                   field("operation", &T::operation), field("state", &T::state));
};
TW_JSON_CODECS_EXTERN(tillerwise::shell::observability::StallMarkerPayload, read_text, read_value);
