#pragma once
// The request records of the native calculation commands that the page runs on packed
// columns (maneuver side changes, SailGP transitions and invert timing, mark roundings, the
// cross-log comparison): each carries its input columns as slices of one byte buffer. Read
// from a JSON object or from an array of the fields in declared order, at every level.

#include "crosslog/request.hpp"
#include "json/contract.hpp"
#include "json/record.hpp"
#include "maneuver/packed_requests.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::shell::calculation {

// The maneuver requests are the core kernels' own records.
using core::maneuver::ByteRange;
using core::maneuver::ByteRangeOf;
using core::maneuver::ManeuverColumnsRequest;
using core::maneuver::ManeuverInputColumnRef;
using core::maneuver::ManeuverPackedRequest;
using core::maneuver::ManeuverRoundingByteRange;
using core::maneuver::ManeuverRoundingColumnRef;
using core::maneuver::ManeuverRoundingColumnsRequest;
using core::maneuver::ManeuverRoundingLeg;
using core::maneuver::ManeuverRoundingPackedRequest;
using core::maneuver::ManeuverTypeConfig;
using core::maneuver::SailGpInvertTimingColumnsRequest;
using core::maneuver::SailGpInvertTimingPackedRequest;
using core::maneuver::SailGpTransitionColumnsRequest;
using core::maneuver::SailGpTransitionPackedRequest;

// The cross-log kernel's request records live with the kernel.
using CrossLogByteRange = core::crosslog::CrossLogByteRange;
using CrossLogInputColumnRef = core::crosslog::CrossLogInputColumnRef;
using CrossLogSeriesRef = core::crosslog::CrossLogSeriesRef;
using CurrentLegEntryRequest = core::crosslog::CurrentLegEntryRequest;
using CrossLogDerivedPackedRequest = core::crosslog::CrossLogDerivedPackedRequest;

}  // namespace tillerwise::shell::calculation
