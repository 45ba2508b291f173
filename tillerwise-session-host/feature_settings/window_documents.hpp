#pragma once
// The embedded window settings documents and the read-only table of their `options` sections.

#include "json/value.hpp"

#include <map>
#include <string>
#include <string_view>

namespace tillerwise::host::feature_settings {

enum class WindowDocument {
    track,
    graph,
    table,
    xy,
    polar,
    boxplot,
    distribution,
    segments,
    maneuvers,
    start,
    race,
    boat,
    values,
    analysis_filters,
    mobile_settings,
};

// The document's constant JSON text.
std::string_view window_document_text(WindowDocument document);

// The parsed document, built on first use and shared afterwards. A document that does not
// parse stops the process (a defective build).
const core::json::Value& window_document(WindowDocument document);

// Feature id -> the `options` section (null when absent) of the nine windows whose choice lists
// the setting normaliser reads; built once.
const std::map<std::string, core::json::Value, std::less<>>& window_projection_options();

}  // namespace tillerwise::host::feature_settings
