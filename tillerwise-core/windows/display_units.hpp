#pragma once
// The defaults of the window requests: the speed unit and the display mode.

#include <string>

namespace tillerwise::core::windows::display_units {

// "kn": the `speedUnit` of every window request when the field is absent.
std::string default_speed_unit();
// "dots": the `displayMode` of the XY and polar requests when the field is absent.
std::string default_display_mode();

}  // namespace tillerwise::core::windows::display_units
