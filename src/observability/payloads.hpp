#pragma once
// The JSON readings of the heartbeat and stall-marker payloads: every field optional (null is
// absent), other keys ignored.

#include "json/record.hpp"
#include "observability/debug_log.hpp"

template <>
struct tillerwise::core::json::RecordContract<tillerwise::shell::observability::HeartbeatPayload> {
    using T = tillerwise::shell::observability::HeartbeatPayload;
    static constexpr std::string_view name = "HeartbeatPayload";
    static constexpr auto fields = std::make_tuple(field("timestampMs", &T::timestamp_ms),
                                                   field("operation", &T::operation), field("release", &T::release),
                                                   field("route", &T::route));
};

template <>
struct tillerwise::core::json::RecordContract<tillerwise::shell::observability::StallMarkerPayload> {
    using T = tillerwise::shell::observability::StallMarkerPayload;
    static constexpr std::string_view name = "StallMarkerPayload";
    static constexpr auto fields = std::make_tuple(field("timestampMs", &T::timestamp_ms), field("reason", &T::reason),
                                                   field("operation", &T::operation), field("state", &T::state));
};
