/*
 * Declares the records that the transition kernel hands back and the JSON contracts that name
 * their fields. The compute function takes a packed request and yields either an error or one
 * result, which holds the rows, the diagnostics and a profile with the counters nested inside it.
 * Each of the four structs has its own RecordContract specialisation in the json namespace,
 * pairing a key string with a member pointer. A member and its contract entry therefore have to be
 * added, renamed or removed together.
 */
#pragma once
// The SailGP transition kernel: upward platform-mode changes (H2->H1, H1->F, H2->F) placed on
// the ride-height or heel boundary crossing, rejected when the boat was not steady before,
// and H2->F synthesised from an H2->H1 closely followed by an H1->F.

#include "json/record.hpp"
#include "base/result.hpp"
#include "maneuver/packed_requests.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tillerwise::core::maneuver {

// One transition, used for both the result rows and the diagnostics. Codes and modes are plain
// integers, and the timestamps start at 0 rather than NaN, so a time left unset reads the same as
// a real time of zero.
struct SailGpTransitionRecord {
    uint8_t typeCode = 0;
    uint8_t statusCode = 0;
    uint8_t reasonCode = 0;
    int32_t sourceIndex = 0;
    double eventTs = 0;
    double candidateTs = 0;
    int32_t modeFrom = 0;
    int32_t modeTo = 0;
    uint8_t boundaryCode = 0;
    double windowStartTs = 0;
    double windowEndTs = 0;
    bool synthesized = false;
    double preUnstableMs = 0;
    double firstViolationTs = 0;
};

// Tallies of one run, all starting from zero. The last member is a flag and not a count.
struct SailGpTransitionStats {
    uint32_t totalRows = 0, finiteRows = 0, shortForwardWindow = 0, noFutureModes = 0, futureNotHigher = 0,
             candidateForwardHigher = 0, unclassified = 0, duplicate = 0, preInstability = 0, synthesizedH2f = 0,
             kept = 0, keptH2h1 = 0, keptH1f = 0, keptH2f = 0;
    bool earlyNoUpwardModeStep = false;
};

// Timings are doubles in milliseconds, while the minimum change duration is a whole number of
// milliseconds, so the default of 5000 means five seconds.
struct SailGpTransitionProfile {
    bool native = true;
    double nativeMs = 0, scanMs = 0, synthesizeMs = 0;
    uint32_t count = 0, rowCount = 0;
    uint64_t inputBytes = 0;
    uint32_t minChangeDurationMs = 5000, diagnosticsReturned = 0, diagnosticsTruncated = 0;
    SailGpTransitionStats stats;
};

// Rows and diagnostics share one element type, so a single contract covers both lists. The row
// count exists here and again in the profile, and nothing in these structs ties the two together;
// code that fills a result has to set both.
struct SailGpTransitionResult {
    std::string transportMode = "packed_maneuver_sailgp_transitions";
    std::string parseMode = "columnar";
    uint32_t rowCount = 0;
    std::vector<SailGpTransitionRecord> rows;
    std::vector<SailGpTransitionRecord> diagnostics;
    SailGpTransitionProfile profile;
};

// Being inline, the constant is one entity across all the sources that include this header.
inline constexpr std::size_t kSailGpDiagnosticCap = 256;

// Reads the columns in place; the caller keeps (and releases) the request and its buffer.
Result<SailGpTransitionResult> compute_maneuver_sailgp_transitions_packed(const SailGpTransitionPackedRequest& request);

}  // namespace tillerwise::core::maneuver

namespace tillerwise::core::json {

// Each entry binds a JSON key to a member, and here every key is spelled like its member. Renaming
// the member alone keeps the key, while changing the string changes the JSON.
template <>
struct RecordContract<maneuver::SailGpTransitionRecord> {
    using T = maneuver::SailGpTransitionRecord;
    static constexpr std::string_view name = "SailGpTransitionRecord";
    static constexpr auto fields = std::make_tuple(
        field("typeCode", &T::typeCode), field("statusCode", &T::statusCode), field("reasonCode", &T::reasonCode),
        field("sourceIndex", &T::sourceIndex), field("eventTs", &T::eventTs), field("candidateTs", &T::candidateTs),
        field("modeFrom", &T::modeFrom), field("modeTo", &T::modeTo), field("boundaryCode", &T::boundaryCode),
        field("windowStartTs", &T::windowStartTs), field("windowEndTs", &T::windowEndTs),
        field("synthesized", &T::synthesized), field("preUnstableMs", &T::preUnstableMs),
        field("firstViolationTs", &T::firstViolationTs));
};

template <>
struct RecordContract<maneuver::SailGpTransitionStats> {
    using T = maneuver::SailGpTransitionStats;
    static constexpr std::string_view name = "SailGpTransitionStats";
    static constexpr auto fields = std::make_tuple(
        field("totalRows", &T::totalRows), field("finiteRows", &T::finiteRows),
        field("shortForwardWindow", &T::shortForwardWindow), field("noFutureModes", &T::noFutureModes),
        field("futureNotHigher", &T::futureNotHigher), field("candidateForwardHigher", &T::candidateForwardHigher),
        field("unclassified", &T::unclassified), field("duplicate", &T::duplicate),
        field("preInstability", &T::preInstability), field("synthesizedH2f", &T::synthesizedH2f),
        field("kept", &T::kept), field("keptH2h1", &T::keptH2h1), field("keptH1f", &T::keptH1f),
        field("keptH2f", &T::keptH2f), field("earlyNoUpwardModeStep", &T::earlyNoUpwardModeStep));
};

// The stats member is a record itself, so it relies on the contract specialised just above.
template <>
struct RecordContract<maneuver::SailGpTransitionProfile> {
    using T = maneuver::SailGpTransitionProfile;
    static constexpr std::string_view name = "SailGpTransitionProfile";
    static constexpr auto fields = std::make_tuple(
        field("native", &T::native), field("nativeMs", &T::nativeMs), field("scanMs", &T::scanMs),
        field("synthesizeMs", &T::synthesizeMs), field("count", &T::count), field("rowCount", &T::rowCount),
        field("inputBytes", &T::inputBytes), field("minChangeDurationMs", &T::minChangeDurationMs),
        field("diagnosticsReturned", &T::diagnosticsReturned),
        field("diagnosticsTruncated", &T::diagnosticsTruncated), field("stats", &T::stats));
};

template <>
struct RecordContract<maneuver::SailGpTransitionResult> {
    using T = maneuver::SailGpTransitionResult;
    // The contract name differs from the C++ type name, so a search for one does not find the
    // other.
    static constexpr std::string_view name = "ManeuverSailGpTransitionPackedResponse";
    static constexpr auto fields = std::make_tuple(
        field("transportMode", &T::transportMode), field("parseMode", &T::parseMode), field("rowCount", &T::rowCount),
        field("rows", &T::rows), field("diagnostics", &T::diagnostics), field("profile", &T::profile));
};
// Placed after the four specialisations, because a specialisation must be declared before the
// first use that would instantiate the template for that type.
TW_JSON_CODECS_EXTERN(maneuver::SailGpTransitionResult, write_text);

}  // namespace tillerwise::core::json
