#pragma once
// The metadata of a cut file: the source's metadata with the patch's header fields, the facts
// of the cut, and the records of how the race was found and closed.

#include "base/result.hpp"
#include "json/value.hpp"
#include "race_cut/slice.hpp"

#include <optional>
#include <string_view>

namespace tillerwise::core::race_cut {

// Trimmed of Unicode white space; set when something remains.
void set_trimmed_text(json::Value& object, std::string_view key, std::string_view text);
// Set as a float when present and finite.
void set_finite_number(json::Value& object, std::string_view key, std::optional<double> number);

// The patch's fields, first and last time, row count, first position and version marker;
// thumbnails removed. `core` holds the cut columns.
Result<Unit> rewrite_cut_metadata(json::Value& metadata, const RaceCutSliceRequest& request,
                                  const sw2::Sw2CoreColumnBytes& core, double first_ts, double last_ts);

// After the rewrite: guided and experimental provenance, then the finish boundary (a stored
// one is kept only when it still closes the cut at `last_ts`).
Result<Unit> add_cut_provenance(json::Value& metadata, const RaceCutSliceRequest& request, double last_ts);

}  // namespace tillerwise::core::race_cut
