/*
 * Holds the result tree of one kernel call and its mapping to JSON. The result owns one record per
 * event plus a profile, and the profile in turn holds the outcome counters. The RecordContract
 * specializations pair each JSON key with a member pointer, nested records first, and the codec
 * declared at the end matches the one compiled in sailgp_invert_timing.cpp.
 */
#pragma once
// The SailGP invert-timing kernel: for every given tack and gybe, the zero crossing of
// "angle_ca1_deg" inside the maneuver window nearest to the true-wind-angle flip, and their
// difference in seconds. Row k of the result belongs to event k of the request.

#include "json/record.hpp"
#include "base/result.hpp"
#include "maneuver/packed_requests.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tillerwise::core::maneuver {

// A record is usable as a measurement only when statusCode is 1; reasonCode is then 0 and
// invertTimeSec is finite.
struct SailGpInvertTimingRecord {
    int32_t eventIndex = 0;
    uint8_t typeCode = 0;
    uint8_t statusCode = 0;
    // 0 computed, 1 invalid window or flip outside it, 2 flip time not finite, 3 no zero crossing
    // in the window, 4 difference not finite, 5 type code other than 1 or 2.
    uint8_t reasonCode = 0;
    // -1 when the request's value is not finite.
    int32_t sourceIndex = 0;
    // Milliseconds, except invertTimeSec. The kernel sets ca1FlipTs and invertTimeSec to NaN until
    // a crossing is found, so the zero defaults don't stand for "none".
    double twaFlipTs = 0, ca1FlipTs = 0, invertTimeSec = 0, maneuverStartTs = 0, maneuverEndTs = 0;
};

// Each event adds to inputCount and to one of the other counters. missingCrossing counts flip
// times that are not finite, while missingCa1 counts windows in which the search found nothing.
struct SailGpInvertTimingStats {
    uint32_t inputCount = 0, computed = 0, missingCrossing = 0, missingCa1 = 0, invalidWindow = 0, invalidResult = 0,
             unsupportedType = 0;
};

struct SailGpInvertTimingProfile {
    bool native = true;
    // scanMs is read after the event loop and nativeMs a little later from the same stopwatch, so
    // nativeMs includes scanMs.
    double nativeMs = 0, scanMs = 0;
    // count is the number of computed events, not of rows returned.
    uint32_t count = 0, rowCount = 0, eventCount = 0;
    uint64_t inputBytes = 0;
    SailGpInvertTimingStats stats;
};

struct SailGpInvertTimingResult {
    std::string transportMode = "packed_maneuver_sailgp_invert_timing";
    std::string parseMode = "columnar";
    uint32_t rowCount = 0;
    uint32_t eventCount = 0;
    // Labels taken from the request, with "twa_sgp_deg" and "unknown" when it has none; they do
    // not affect the calculation.
    std::string invertTwaSource;
    std::string ca1Source;
    std::vector<SailGpInvertTimingRecord> rows;
    SailGpInvertTimingProfile profile;
};

// Reads the columns in place; the caller keeps (and releases) the request and its buffer.
Result<SailGpInvertTimingResult> compute_maneuver_sailgp_invert_timing_packed(
    const SailGpInvertTimingPackedRequest& request);

}  // namespace tillerwise::core::maneuver

namespace tillerwise::core::json {

// The keys are written out separately from the member names, so renaming a member leaves the JSON
// unchanged as long as its string stays.
template <>
struct RecordContract<maneuver::SailGpInvertTimingRecord> {
    using T = maneuver::SailGpInvertTimingRecord;
    static constexpr std::string_view name = "SailGpInvertTimingRecord";
    static constexpr auto fields = std::make_tuple(
        field("eventIndex", &T::eventIndex), field("typeCode", &T::typeCode), field("statusCode", &T::statusCode),
        field("reasonCode", &T::reasonCode), field("sourceIndex", &T::sourceIndex), field("twaFlipTs", &T::twaFlipTs),
        field("ca1FlipTs", &T::ca1FlipTs), field("invertTimeSec", &T::invertTimeSec),
        field("maneuverStartTs", &T::maneuverStartTs), field("maneuverEndTs", &T::maneuverEndTs));
};

template <>
struct RecordContract<maneuver::SailGpInvertTimingStats> {
    using T = maneuver::SailGpInvertTimingStats;
    static constexpr std::string_view name = "SailGpInvertTimingStats";
    static constexpr auto fields = std::make_tuple(
        field("inputCount", &T::inputCount), field("computed", &T::computed),
        field("missingCrossing", &T::missingCrossing), field("missingCa1", &T::missingCa1),
        field("invalidWindow", &T::invalidWindow), field("invalidResult", &T::invalidResult),
        field("unsupportedType", &T::unsupportedType));
};

template <>
struct RecordContract<maneuver::SailGpInvertTimingProfile> {
    using T = maneuver::SailGpInvertTimingProfile;
    static constexpr std::string_view name = "SailGpInvertTimingProfile";
    static constexpr auto fields = std::make_tuple(
        field("native", &T::native), field("nativeMs", &T::nativeMs), field("scanMs", &T::scanMs),
        field("count", &T::count), field("rowCount", &T::rowCount), field("eventCount", &T::eventCount),
        field("inputBytes", &T::inputBytes), field("stats", &T::stats));
};

template <>
struct RecordContract<maneuver::SailGpInvertTimingResult> {
    using T = maneuver::SailGpInvertTimingResult;
    // Differs from the C++ type name, unlike the names of the three nested records.
    static constexpr std::string_view name = "ManeuverSailGpInvertTimingPackedResponse";
    static constexpr auto fields = std::make_tuple(
        field("transportMode", &T::transportMode), field("parseMode", &T::parseMode), field("rowCount", &T::rowCount),
        field("eventCount", &T::eventCount), field("invertTwaSource", &T::invertTwaSource),
        field("ca1Source", &T::ca1Source), field("rows", &T::rows), field("profile", &T::profile));
};
TW_JSON_CODECS_EXTERN(maneuver::SailGpInvertTimingResult, write_text);

}  // namespace tillerwise::core::json
