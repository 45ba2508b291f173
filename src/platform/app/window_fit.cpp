/*
 * Fits each axis on its own through one helper and joins the two spans into the window's
 * rectangle.
 */
#include "platform/app/window_fit.hpp"

#include <algorithm>

namespace tillerwise::shell::platform {

namespace {

struct Span {
    int start;
    int length;
};

Span fit_axis(int configured, std::optional<int> minimum, int area_start, int area_length) {
    if (area_length <= 0) return {area_start, configured};
    int length = std::min(configured, area_length);
    // The minimum is applied after the shrink, so it wins. With 1200 configured, a minimum of 900
    // and an area of 800, the length goes to 800, then 900, and the negative slack is clamped to
    // 0.
    if (minimum) length = std::max(length, *minimum);
    return {area_start + std::max(0, (area_length - length) / 2), length};
}

}  // namespace

WindowRect fit_window_to_work_area(WindowSize configured, std::optional<WindowSize> minimum, WindowRect work_area) {
    const Span x = fit_axis(configured.width, minimum ? std::optional<int>(minimum->width) : std::nullopt, work_area.x,
                            work_area.width);
    const Span y = fit_axis(configured.height, minimum ? std::optional<int>(minimum->height) : std::nullopt,
                            work_area.y, work_area.height);
    return {x.start, y.start, x.length, y.length};
}

}  // namespace tillerwise::shell::platform
