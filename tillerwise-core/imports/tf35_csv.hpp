#pragma once
// TF35 catamaran CSV logs: the header keys and the thirteen-column signature of the current
// layout.

#include <string>
#include <vector>

namespace tillerwise::core::imports {

// Field keys of a current-layout header with its aliases ("lat" -> "latitude", "lon" ->
// "longitude", "bsp" -> "sog", "roll" -> "heel", "heading" -> "cog", "isodatetimeutc" ->
// "timestamp"), one per field.
std::vector<std::string> tf35_header_keys(const std::vector<std::string>& fields);

// All thirteen signature keys present: time, position, sog, tws, twd, cog, the hull heights and
// both start-line ends.
bool has_tf35_columns(const std::vector<std::string>& keys);

}  // namespace tillerwise::core::imports
