// Numeric sort values of the export document's values rows.

#include "export_document/values_sort_keys.hpp"
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::export_document {
namespace {

// Looks up sort keys in two parsed rows and compares the optional number that comes back. The
// short keys stored, memory and logs read the members storedCount, memoryBytes and logCount, while
// points reads the member of the same name.
TEST(ValuesSortKeys, ReadsTheNamedCountMember) {
    const json::Value row = *json::parse(
        R"({"points":7,"storedCount":12,"memoryBytes":1.5e3,"logCount":-2,"text":"12"})");
    const json::Value text_count = *json::parse(R"({"storedCount":"12","memoryBytes":null})");
    struct Case {
        const json::Value* row;
        std::string key;
        std::optional<double> expected;
    };
    // The full member name storedCount is no key of its own, and a string "12" or a null gives
    // nullopt, not 12 or 0.
    const std::vector<Case> cases = {
        {&row, "points", 7},          {&row, "stored", 12},       {&row, "memory", 1500},
        {&row, "logs", -2},           {&row, "Points", std::nullopt}, {&row, "storedCount", std::nullopt},
        {&row, "text", std::nullopt}, {&text_count, "stored", std::nullopt},
        {&text_count, "memory", std::nullopt}, {&text_count, "logs", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(values_row_numeric_sort_value(*c.row, c.key), c.expected) << c.key;
    EXPECT_FALSE(values_row_numeric_sort_value(json::Value::string("x"), "points"));
}

}  // namespace
}  // namespace tillerwise::core::export_document
