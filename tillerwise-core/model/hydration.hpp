#pragma once
// The columns a read names, for the decoding of deferred columns before the read.

#include "model/resident_log.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tillerwise::core::model {

// A column as a reader names it.
struct MetricHydrationRef {
    uint64_t log_handle = 0;
    std::string requested_key;
    std::optional<std::string> preferred_key;
};

// A column as the session stores it.
struct ResolvedMetricRef {
    uint64_t log_handle = 0;
    SourceKind source_kind = SourceKind::value;
    std::string key;
};

struct DeferredHydrationResult {
    uint64_t decoded_sources = 0;
    uint64_t decoded_bytes = 0;   // saturating
    uint64_t released_bytes = 0;  // decoded-block cache bytes let go
};

}  // namespace tillerwise::core::model
