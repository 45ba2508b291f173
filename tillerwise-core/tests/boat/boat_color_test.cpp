/*
 * Runs JSON style requests through style and compares the whole answer as text. One helper parses
 * the request and turns either outcome, a style or an error, into a string, so a single table
 * covers both. The rows go from colour choice to outline to faults, and each is independent of the
 * others.
 */
#include "boat_color/boat_color.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::boat_color {
namespace {

// The prefix "error: " keeps failures apart from styles in one result column. Because text is
// compared, member order and number format matter too: a zero must be written 0.0.
std::string styled(const std::string& request) {
    auto value = json::parse(request);
    EXPECT_TRUE(value.ok()) << request;
    auto result = style(*value);
    return result ? json::to_text(*result) : "error: " + result.error();
}

// Colours repeat every 20 boats: 21 gets the fill of 1, and 24 takes the slot of 4, which is dark
// on a light background and light on a dark one. A boat number wins over a colour given beside it.
TEST(BoatColorStyle, Table) {
    struct Case {
        // The last valid number is 9007199254740991, or 2^53 - 1, and its remainder by 20 is 11. A
        // number that is present but null is refused even when a colour is given, so presence
        // decides and not usability.
        const char* request;
        // Boat 2 gets a white outline on the dark background but none when drawn as a line. A kind
        // that is not a string acts like an absent one, whereas an unknown string is an error,
        // reported after any colour fault.
        const char* result;
    } cases[] = {
        {R"({"background":"#F4F8FD","boatNumber":1})",
         R"({"fill":"#FF2222","outline":null,"outlineOpacity":0.0,"outlineWidth":0.0})"},
        {R"({"background":"#F4F8FD","boatNumber":21,"color":"#00FF00"})",
         R"({"fill":"#FF2222","outline":null,"outlineOpacity":0.0,"outlineWidth":0.0})"},
        {R"({"background":"#0F1720","boatNumber":4})",
         R"({"fill":"#F5FBFF","outline":null,"outlineOpacity":0.0,"outlineWidth":0.0})"},
        {R"({"background":"#F4F8FD","boatNumber":24})",
         R"({"fill":"#202020","outline":null,"outlineOpacity":0.0,"outlineWidth":0.0})"},
        {R"({"background":"#0F1720","color":"#202020"})",
         R"({"fill":"#F5FBFF","outline":null,"outlineOpacity":0.0,"outlineWidth":0.0})"},
        {R"({"background":"#FFFFFF","color":"#f5fbff"})",
         R"({"fill":"#202020","outline":null,"outlineOpacity":0.0,"outlineWidth":0.0})"},
        {R"({"background":"#000","color":"#0af","kind":"shape"})",
         R"({"fill":"#00AAFF","outline":null,"outlineOpacity":0.0,"outlineWidth":0.0})"},
        {R"({"background":"#0F1720","boatNumber":2})",
         R"({"fill":"#0000FF","outline":"#FFFFFF","outlineOpacity":0.65,"outlineWidth":0.8})"},
        {R"({"background":"#0F1720","boatNumber":2,"kind":"line"})",
         R"({"fill":"#0000FF","outline":null,"outlineOpacity":0.0,"outlineWidth":0.0})"},
        {R"({"background":"#9fd4e1","boatNumber":6,"kind":3})",
         R"({"fill":"#00BFFF","outline":"#000000","outlineOpacity":0.65,"outlineWidth":0.8})"},
        // Faults, in the order the checks run.
        {R"({"boatNumber":1})", "error: boat style requires a background"},
        {R"({"background":7,"boatNumber":1})", "error: boat style requires a background"},
        {R"({"background":"9fd4e1","boatNumber":0})", "error: color requires #RRGGBB"},
        {R"({"background":"#9fd4eg","boatNumber":1})", "error: invalid color"},
        {R"({"background":"#9fd4e1","boatNumber":0,"color":"#FFFFFF"})", "error: boat number must be a positive safe integer"},
        {R"({"background":"#9fd4e1","boatNumber":-1})", "error: boat number must be a positive safe integer"},
        {R"({"background":"#9fd4e1","boatNumber":2.5})", "error: boat number must be a positive safe integer"},
        {R"({"background":"#9fd4e1","boatNumber":null,"color":"#FFFFFF"})", "error: boat number must be a positive safe integer"},
        {R"({"background":"#9fd4e1","boatNumber":9007199254740992})", "error: boat number must be a positive safe integer"},
        {R"({"background":"#9fd4e1","boatNumber":9007199254740991})",  // slot 11
         R"({"fill":"#808000","outline":null,"outlineOpacity":0.0,"outlineWidth":0.0})"},
        {R"({"background":"#9fd4e1"})", "error: boat style requires a positive boat number or color"},
        {R"({"background":"#9fd4e1","color":"#12345"})", "error: color requires #RRGGBB"},
        {R"({"background":"#9fd4e1","color":"#12345Z","kind":"fill"})", "error: invalid color"},
        {R"({"background":"#9fd4e1","boatNumber":3,"kind":"fill"})", "error: invalid boat style kind"},
    };
    // The request is printed on failure, as the rows have no names.
    for (const Case& c : cases) EXPECT_EQ(styled(c.request), c.result) << c.request;
}

}  // namespace
}  // namespace tillerwise::core::boat_color
