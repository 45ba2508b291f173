/*
 * Runs one table of cases through fit_window_to_work_area and compares the whole returned
 * rectangle, position and size, with the expected one.
 */
#include "platform/app/window_fit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

namespace tillerwise::shell::platform {

// GoogleTest finds this by argument-dependent lookup, so it must stay outside the unnamed
// namespace for a failed comparison to print like 1440x920+240+80.
void PrintTo(const WindowRect& r, std::ostream* os) { *os << r.width << "x" << r.height << "+" << r.x << "+" << r.y; }

namespace {

TEST(WindowFit, ConfiguredSizeShrinksIntoTheWorkAreaNeverBelowTheMinimum) {
    const WindowSize main{1440, 920};
    const WindowSize main_min{900, 640};
    struct Case {
        const char* name;
        WindowSize configured;
        std::optional<WindowSize> minimum;
        // Its origin need not be zero and carries into the result: for {1920, 0, 1280, 1024}, y is
        // 0 + (1024 - 920) / 2 = 52.
        WindowRect area;
        WindowRect expected;
    };
    // Rectangles list x and y before the size. Each axis is fitted separately, with leftover space
    // halved and rounded down: (1280 - 1001) / 2 gives 139.
    const Case cases[] = {
        {"large screen: configured size, centred", main, main_min, {0, 0, 1920, 1080}, {240, 80, 1440, 920}},
        {"1280x800 screen: shrunk to the screen", main, main_min, {0, 0, 1280, 800}, {0, 0, 1280, 800}},
        {"panel on top, dock on the left", main, main_min, {64, 27, 1216, 773}, {64, 27, 1216, 773}},
        {"second monitor to the right", main, main_min, {1920, 0, 1280, 1024}, {1920, 52, 1280, 920}},
        {"one axis fits, the other shrinks", main, main_min, {0, 0, 1600, 900}, {80, 0, 1440, 900}},
        {"work area below the minimum: the minimum at the edge", main, main_min, {10, 20, 800, 600}, {10, 20, 900, 640}},
        {"no minimum: shrinks to the area", main, std::nullopt, {0, 0, 800, 600}, {0, 0, 800, 600}},
        {"exact fit", main, main_min, {0, 0, 1440, 920}, {0, 0, 1440, 920}},
        {"odd slack rounds towards the origin", {1001, 601}, std::nullopt, {0, 0, 1280, 800}, {139, 99, 1001, 601}},
        {"area without extent keeps the configured size", main, main_min, {5, 6, 0, 0}, {5, 6, 1440, 920}},
    };
    for (const Case& c : cases) {
        // EXPECT lets later rows run after a mismatch, and the name tells which row failed.
        EXPECT_EQ(fit_window_to_work_area(c.configured, c.minimum, c.area), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace tillerwise::shell::platform
