#pragma once
// The Library list's reads: which records match the search and the filters (in display order,
// grouped by UTC day, with the facet values and their counts), and how many of the matching
// records are selected. Pure: the records come with the request.

#include "base/result.hpp"
#include "json/value.hpp"

namespace tillerwise::host::library_management {

// "library-query": request members `records` (objects with a non-blank `id`), `query` (text)
// and `filters`; answers {visibleIds, sections [{dateKey, ids}], facetOptions {kind: [{value,
// label, count, selected}]}, lifecycleAffectsMembership, totalCount, matchCount}.
core::Result<core::json::Value> library_query(const core::json::Value& request);

// "library-selection": request members `ids` (the matching ids) and `selectedIds`; answers
// {selectedCount, selectedIds (those of `ids`, in their order), allSelected}.
core::Result<core::json::Value> library_selection(const core::json::Value& request);

// Search folding: lower case, Latin diacritics removed, combining marks dropped.
std::string fold_library_search_text(std::string_view text);

}  // namespace tillerwise::host::library_management
