#pragma once
// Whether an imported log should receive an automatically estimated wind, and the stage that
// stores that estimate into the log's metadata.

#include "json/value.hpp"
#include "sw2/parsed_columnar.hpp"

namespace tillerwise::core::wind {

// False for mark logs (whose normalised identity is a "mark", or whose "sailingClass" is "mark"
// or "racesense mark" in any ASCII letter case); otherwise true exactly when the normalised
// metadata carries no header wind direction. Never fails.
bool needs_automatic_wind(const json::Value& metadata);

// When the log needs automatic wind, carries no wind column and at least 20 rows: estimates the
// wind over at most 7,200 samples of its track, heel and apparent wind angle and, when the
// estimate has a direction whose upwind end the speeds, the heel or the wind angle told (not
// "ambiguous_default") and the metadata is an object, stores "headerTwd" and "windProvenance"
// there; true when it stored them.
bool prepare_automatic_wind(sw2::Sw2ParsedColumnar& log);

}  // namespace tillerwise::core::wind
