/*
 * Declares the data passed into and out of the side-change kernel, and tells the JSON layer how
 * its results are written. The packed entry point returns a ManeuverCandidateResult with mode
 * strings and a profile; the session entry points take six columns plus settings and return the
 * smaller SideChangeCandidates. Both results carry the same three lists of SideChangeRecord, so a
 * field added to the record reaches both paths. The contracts in the json namespace list the
 * fields by hand and must be kept in step with the structs.
 */
#pragma once
// The side-change candidate kernel: every change of the side the wind blows from, classified
// as a tack (head to wind) or a gybe (dead downwind), tested for sideways displacement, turn
// angle and spacing. One code path serves the packed IPC request and the resident session.

#include "json/record.hpp"
#include "base/result.hpp"
#include "maneuver/packed_columns.hpp"
#include "maneuver/packed_requests.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tillerwise::core::maneuver {

// One decision or crossing; NaN fields are written as null.
struct SideChangeRecord {
    uint8_t typeCode = 0;
    uint8_t statusCode = 0;
    uint8_t reasonCode = 0;
    int32_t sourceIndex = 0;
    // These times start at 0, not NaN. A time that does not apply has to be set to NaN explicitly,
    // or it is written as the number 0 instead of null.
    double eventTs = 0, htwTs = 0, maneuverStartTs = 0, maneuverEndTs = 0, windowStartTs = 0, windowEndTs = 0;
    // Signed, so that opposite sides can differ in sign; 0 stands until a side is set.
    int8_t fromSideSign = 0;
    int8_t toSideSign = 0;
    // Starts at 1, unlike the other codes, so a record that never sets it is written with 1.
    uint8_t angleSourceCode = 1;
    double crossingAngleBeforeDeg = 0, crossingAngleAfterDeg = 0;
    uint8_t axisCode = 0;
    // Zero is also a possible distance or coordinate, so an unset 0 cannot be told from a measured
    // one; NaN is the way to say that there is none.
    double lateralBeforeM = 0, lateralAfterM = 0, lateralTargetM = 0, lateralBeforePointTs = 0,
           lateralBeforePointX = 0, lateralBeforePointY = 0, lateralAfterPointTs = 0, lateralAfterPointX = 0,
           lateralAfterPointY = 0, lateralCrossX = 0, lateralCrossY = 0, lateralCrossWindDeg = 0,
           lateralBeforeRotX = 0, lateralAfterRotX = 0, lateralCrossRotX = 0;
};

struct ManeuverCandidateProfile {
    bool native = true;
    double nativeMs = 0, crossingMs = 0, candidateLoopMs = 0;
    uint32_t rawCount = 0, tackRawCount = 0, gybeRawCount = 0, candidateCount = 0, diagnosticCount = 0, rowCount = 0;
    // Wider than the row counters because bytes grow faster than rows: six columns of 100 million
    // doubles take 4,800,000,000 bytes, past the uint32_t limit of 4,294,967,295.
    uint64_t inputBytes = 0;
};

struct ManeuverCandidateResult {
    std::string transportMode = "packed_maneuver_side_change_candidates";
    std::string parseMode = "columnar";
    // Written next to the rowCount inside `profile`. The two are separate fields, and setting one
    // does not set the other.
    uint32_t rowCount = 0;
    std::vector<SideChangeRecord> windCrosses;
    std::vector<SideChangeRecord> kept;
    std::vector<SideChangeRecord> diagnostics;
    ManeuverCandidateProfile profile;
};

// Reads the columns in place; the caller keeps (and releases) the request and its buffer.
Result<ManeuverCandidateResult> compute_maneuver_side_change_candidates_packed(const ManeuverPackedRequest& request);

// Settings of the session adapter, every one given.
struct SideChangeThresholds {
    // Every limit defaults to 0, so a set that is not filled in holds zeros and no usable
    // defaults.
    double minAngleDeg = 0, minLateralDistBL = 0, preSec = 0, postSec = 0, sailBeforeSec = 0, sailAfterSec = 0;
};
struct SideChangeSettings {
    double windDeg = 0;
    double boatLengthM = 5;
    double minTimeBetweenTacksSec = 5;
    double minTimeBetweenGybesSec = 5;
    bool gybeEnabled = true;
    // Two separate sets, so a tack and a gybe can be held to different limits; filling in one
    // leaves the other at zero.
    SideChangeThresholds tack;
    SideChangeThresholds gybe;
};

// Holds the row count and the three lists of ManeuverCandidateResult without the mode strings and
// the profile. It has no contract among those below.
struct SideChangeCandidates {
    uint32_t rowCount = 0;
    std::vector<SideChangeRecord> windCrosses;
    std::vector<SideChangeRecord> kept;
    std::vector<SideChangeRecord> diagnostics;
};

// The six columns as readers of `rows` values each (rows past a column's end read NaN).
struct SideChangeColumnReaders {
    // All six members share one type, so swapping two of them in an aggregate initialiser still
    // compiles. Keep to this order: ts, x, y, rotated_x, atw, starboard.
    PackedColumn ts, x, y, rotated_x, atw, starboard;
};

// Runs the kernel over the columns where they lie.
Result<SideChangeCandidates> compute_maneuver_side_change_candidates(const SideChangeColumnReaders& columns,
                                                                     uint64_t rows, const SideChangeSettings& settings);

// The same over host doubles.
Result<SideChangeCandidates> compute_maneuver_side_change_candidates(
    std::span<const double> ts, std::span<const double> x, std::span<const double> y,
    std::span<const double> rotated_x, std::span<const double> atw, std::span<const double> starboard,
    const SideChangeSettings& settings);

// wrap180: the angle in (-180, 180], NaN when not finite.
double wrap180(double a);

}  // namespace tillerwise::core::maneuver

namespace tillerwise::core::json {

// A member that is added to the struct but not to this list is not part of the contract. The
// compiler checks the member pointers but not the quoted names, so a typing slip in a string
// changes the JSON key without a build error.
template <>
struct RecordContract<maneuver::SideChangeRecord> {
    using T = maneuver::SideChangeRecord;
    // This name differs from the C++ type's name and does not follow when the struct is renamed.
    static constexpr std::string_view name = "ManeuverCandidateRecord";
    static constexpr auto fields = std::make_tuple(
        field("typeCode", &T::typeCode), field("statusCode", &T::statusCode), field("reasonCode", &T::reasonCode),
        field("sourceIndex", &T::sourceIndex), field("eventTs", &T::eventTs), field("htwTs", &T::htwTs),
        field("maneuverStartTs", &T::maneuverStartTs), field("maneuverEndTs", &T::maneuverEndTs),
        field("windowStartTs", &T::windowStartTs), field("windowEndTs", &T::windowEndTs),
        field("fromSideSign", &T::fromSideSign), field("toSideSign", &T::toSideSign),
        field("angleSourceCode", &T::angleSourceCode), field("crossingAngleBeforeDeg", &T::crossingAngleBeforeDeg),
        field("crossingAngleAfterDeg", &T::crossingAngleAfterDeg), field("axisCode", &T::axisCode),
        field("lateralBeforeM", &T::lateralBeforeM), field("lateralAfterM", &T::lateralAfterM),
        field("lateralTargetM", &T::lateralTargetM), field("lateralBeforePointTs", &T::lateralBeforePointTs),
        field("lateralBeforePointX", &T::lateralBeforePointX), field("lateralBeforePointY", &T::lateralBeforePointY),
        field("lateralAfterPointTs", &T::lateralAfterPointTs), field("lateralAfterPointX", &T::lateralAfterPointX),
        field("lateralAfterPointY", &T::lateralAfterPointY), field("lateralCrossX", &T::lateralCrossX),
        field("lateralCrossY", &T::lateralCrossY), field("lateralCrossWindDeg", &T::lateralCrossWindDeg),
        field("lateralBeforeRotX", &T::lateralBeforeRotX), field("lateralAfterRotX", &T::lateralAfterRotX),
        field("lateralCrossRotX", &T::lateralCrossRotX));
};

template <>
struct RecordContract<maneuver::ManeuverCandidateProfile> {
    using T = maneuver::ManeuverCandidateProfile;
    static constexpr std::string_view name = "ManeuverCandidateProfile";
    static constexpr auto fields = std::make_tuple(
        field("native", &T::native), field("nativeMs", &T::nativeMs), field("crossingMs", &T::crossingMs),
        field("candidateLoopMs", &T::candidateLoopMs), field("rawCount", &T::rawCount),
        field("tackRawCount", &T::tackRawCount), field("gybeRawCount", &T::gybeRawCount),
        field("candidateCount", &T::candidateCount), field("diagnosticCount", &T::diagnosticCount),
        field("rowCount", &T::rowCount), field("inputBytes", &T::inputBytes));
};

// Comes after the contracts of the record and the profile, which its fields contain. A
// specialisation must be declared before any use that would instantiate the primary template for
// the same type.
template <>
struct RecordContract<maneuver::ManeuverCandidateResult> {
    using T = maneuver::ManeuverCandidateResult;
    static constexpr std::string_view name = "ManeuverCandidatePackedResponse";
    static constexpr auto fields = std::make_tuple(
        field("transportMode", &T::transportMode), field("parseMode", &T::parseMode), field("rowCount", &T::rowCount),
        field("windCrosses", &T::windCrosses), field("kept", &T::kept), field("diagnostics", &T::diagnostics),
        field("profile", &T::profile));
};
TW_JSON_CODECS_EXTERN(maneuver::ManeuverCandidateResult, write_text);

}  // namespace tillerwise::core::json
