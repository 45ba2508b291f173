#pragma once
// Boat colours that stay readable on what they are drawn on: the palette colour of a boat
// number (or an explicit colour) against a background, with an outline when the contrast is too
// low. The rules come from the embedded boat colour policy.

#include "base/result.hpp"
#include "json/value.hpp"

#include <string>
#include <string_view>

namespace tillerwise::core::boat_color {

// {background, boatNumber | color, kind} -> {fill, outline, outlineOpacity, outlineWidth}, or
// the request's first fault.
Result<json::Value> style(const json::Value& request);

// The bytes of the embedded policy document.
std::string_view boat_color_policy_document();

}  // namespace tillerwise::core::boat_color
