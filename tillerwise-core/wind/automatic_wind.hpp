#pragma once
// Whether an imported log should receive an automatically estimated wind, and the stage that
// stores that estimate into the log's metadata.

#include "json/value.hpp"
#include "sw2/parsed_columnar.hpp"

namespace tillerwise::core::wind {

// False for mark logs (a "logKind" of exactly "mark", or a "sailingClass" of "mark" or
// "racesense mark" in any ASCII letter case); otherwise true exactly when the normalised
// metadata carries no header wind direction. Never fails.
bool needs_automatic_wind(const json::Value& metadata);

// Stores an estimated wind into `log`'s metadata when it needs one; true when it stored one.
// The wind estimator is not part of this build yet: nothing is stored and the answer is false.
bool prepare_automatic_wind(sw2::Sw2ParsedColumnar& log);

}  // namespace tillerwise::core::wind
