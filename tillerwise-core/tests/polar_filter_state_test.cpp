#include "session/polar_filter_state.hpp"

#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::core::session {
namespace {

TEST(PolarFilterStateTest, EntriesReadFromObjectsAndArrays) {
    struct Case {
        const char* text;
        const char* written;  // the entry written back, or the reader's error
    };
    const Case cases[] = {
        {"{}", R"({"type":""})"},
        {"[]", R"({"type":""})"},
        {R"(["band",null,12])", R"({"thresholdKn":12.0,"type":"band"})"},
        {R"({"type":"circle","centerAbsAtwDeg":40,"centerSogKn":8.5,"radiusKn":1,"other":true})",
         R"({"centerAbsAtwDeg":40.0,"centerSogKn":8.5,"radiusKn":1.0,"type":"circle"})"},
        {R"({"type":"heel","mode":null})", R"({"type":"heel"})"},
        {"[null]", "invalid type: null, expected a string"},
        {R"({"type":null})", "invalid type: null, expected a string"},
        {R"(["a",null,1,2,3,4,5,6])", "invalid length 8, expected fewer elements in array"},
        {R"({"thresholdKn":"12"})", "invalid type"},
    };
    for (const Case& c : cases) {
        auto value = json::parse(c.text);
        ASSERT_TRUE(value) << c.text;
        auto entry = json::decode_value<PolarFilterEntry>(std::move(*value));
        const std::string out = entry ? json::to_text(json::encode_value(*entry)) : entry.error().text();
        EXPECT_EQ(out.substr(0, std::string(c.written).size()), c.written) << c.text << " -> " << out;
    }
}

TEST(PolarFilterStateTest, ListsDropWhatDoesNotReadAndStatesTakeTheCurrentContract) {
    auto list = json::parse(R"([{"type":"sog","mode":"above","thresholdKn":12},7,{"type":3},["vmg","below",4]])");
    ASSERT_TRUE(list);
    const std::vector<PolarFilterEntry> entries = read_polar_filter_entries(*list);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].type, "vmg");
    EXPECT_EQ(entries[1].threshold_kn, 4.0);
    EXPECT_TRUE(read_polar_filter_entries(json::Value::object()).empty());

    const PolarFilterState state = normalize_polar_filter_state({"TillerwisePolarFilterState", 1, entries});
    EXPECT_EQ(state.contract_version, kPolarFilterStateContractVersion);
    EXPECT_EQ(state.filters, entries);
    auto decoded = json::decode_text<PolarFilterState>(R"(["TillerwisePolarFilterState",2])");
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->filters.empty());
    EXPECT_FALSE(json::decode_text<PolarFilterState>(R"({"contractName":"x","contractVersion":2,"filters":null})"));
}

}  // namespace
}  // namespace tillerwise::core::session
