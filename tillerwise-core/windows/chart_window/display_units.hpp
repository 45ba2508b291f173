#pragma once
// The default speed unit of the window requests.

#include <string>

namespace tillerwise::core::windows::display_units {

// "kn": the `speedUnit` of every window request when the field is absent.
std::string default_speed_unit();

}  // namespace tillerwise::core::windows::display_units
