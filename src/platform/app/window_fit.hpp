#pragma once
// Where a new window opens: its configured size fitted into the work area of its monitor.

#include <optional>

namespace tillerwise::shell::platform {

struct WindowSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

struct WindowRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

// Per axis: the configured size shrunk to the work area but never below the minimum, centred in
// the area; a window larger than the area (its minimum does not fit) starts at the area's edge.
// An axis of the area with no extent leaves the configured size at the area's origin.
WindowRect fit_window_to_work_area(WindowSize configured, std::optional<WindowSize> minimum, WindowRect work_area);

}  // namespace tillerwise::shell::platform
