/*
 * Declares the request and the result of offset mark detection, the function that runs it on an
 * open session, and the field maps that let a request be read from JSON text. A request is decoded
 * through its record contract, then checked by the detection function, since decoding alone does
 * not test the ranges. The request's codec is declared here and compiled in the source file.
 */
#pragma once
// The session operation detectOffsetMarks: the named logs' time and local position columns as
// tracks for offset mark detection, and the episodes as the result.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "legs/offset_marks.hpp"
#include "model/core_session.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tillerwise::core::course {

inline constexpr std::string_view kOffsetDetectionRequestContract = "TillerwiseOffsetDetectionRequest";
inline constexpr std::string_view kOffsetDetectionResultContract = "TillerwiseOffsetDetectionResult";

struct OffsetDetectionQuery {
    std::string log_id;
    std::string race_key;
    std::vector<uint64_t> pivots;
};

struct OffsetDetectionRequest {
    std::string contract_name;
    // The zero defaults here and in window_ms lie outside what detect_offset_marks accepts, so a
    // request left unfilled is refused.
    uint32_t contract_version = 0;
    std::vector<OffsetDetectionQuery> queries;
    double wind_deg = 0;
    double window_ms = 0;
    double min_distance_m = 0;
    std::vector<legs::offset_marks::Override> overrides;
    bool applied = false;
};

struct OffsetDetectionResult {
    uint64_t model_revision = 0;
    std::vector<legs::offset_marks::Episode> episodes;
    diagnostics::SessionDiagnostics diagnostics;
};

Result<OffsetDetectionResult, diagnostics::SessionDiagnostics> detect_offset_marks(model::CoreSession& session,
                                                                                const OffsetDetectionRequest& request);

// {"contractName", "contractVersion", "revision", "modelRevision", "episodes", "diagnostics"}.
json::Value offset_detection_result_value(const OffsetDetectionResult& result);

}  // namespace tillerwise::core::course

namespace tillerwise::core::json {

// The request contract below nests these records in its queries field.
template <>
struct RecordContract<course::OffsetDetectionQuery> {
    using T = course::OffsetDetectionQuery;
    static constexpr std::string_view name = "OffsetDetectionQuery";
    static constexpr auto fields = std::make_tuple(field("logId", &T::log_id), field("raceKey", &T::race_key),
                                                   field("pivots", &T::pivots));
};

// Only overrides is marked as defaulted. A new member needs its own field entry here to be read,
// and the names given are the JSON keys.
template <>
struct RecordContract<course::OffsetDetectionRequest> {
    using T = course::OffsetDetectionRequest;
    static constexpr std::string_view name = "OffsetDetectionRequest";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("windDeg", &T::wind_deg), field("windowMs", &T::window_ms), field("minDistanceM", &T::min_distance_m),
        field("applied", &T::applied), field("queries", &T::queries), field("overrides", &T::overrides).defaulted());
};
TW_JSON_CODECS_EXTERN(course::OffsetDetectionRequest, read_text);

}  // namespace tillerwise::core::json
