/*
 * Reduces header texts to field keys by the shared ASCII rule; core names match exactly, so
 * callers normalise first.
 */
#include "imports/road/field_key.hpp"

#include "text/ascii.hpp"

namespace tillerwise::core::imports {

std::string normalize_field_key(std::string_view text) { return text::ascii_field_key(text); }

bool is_core_field_key(std::string_view key) {
    return key == "lat" || key == "lon" || key == "lng" || key == "latitude" || key == "longitude" ||
           key == "timestamp";
}

}  // namespace tillerwise::core::imports
