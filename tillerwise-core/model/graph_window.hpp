#pragma once
// Graph window lookups that the chart, table and maneuver windows share: a metric's bearing
// source in a log and the bearing reference its name implies.

#include "bearing_reference/source_metadata.hpp"
#include "model/resident_log.hpp"

#include <optional>
#include <string_view>

namespace tillerwise::core::model {

// The log's bearing source entry whose normalised key equals the normalised key or, failing
// that, the alternate key. A log without bearing source metadata falls back to the fixed
// heading source of Vakaros VKX logs.
std::optional<bearing_reference::BearingSourceValue> bearing_source_for_metric(
    const ResidentLeanLog& log, std::string_view key, std::optional<std::string_view> alternate_key);

// "true", "magnetic" or "unknown", from the normalised key, then the alternate key.
std::string_view classify_bearing_metric(std::string_view key, std::optional<std::string_view> alternate_key);

class CoreSession;

// Whether a metric's values lie on the compass circle, for its means, interpolation and
// smoothing: its registry definition's is360Degrees, or, for a key without a definition of its
// own, a compass direction by its name (a heading, a course, a wind direction).
bool metric_is_circular(const CoreSession& session, std::string_view key);

}  // namespace tillerwise::core::model
