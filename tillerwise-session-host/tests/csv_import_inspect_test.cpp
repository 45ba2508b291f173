// The host's CSV inspection for import: a given mapping rebound and validated, the saved
// profiles tried from the newest, and the fresh inspection otherwise.

#include "csv_import/csv_import.hpp"

#include "json/value.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tillerwise::host {
namespace {

namespace json = core::json;

json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(v).value() : json::Value();
}

// A track of `rows` rows; latitudes and longitudes near 52 and 4 also read as "nmea", so the
// fresh inspection needs resolution.
std::vector<uint8_t> track(int rows, const char* header = "time,lat,lon") {
    std::string text = std::string(header) + "\n";
    char line[96];
    for (int i = 0; i < rows; ++i) {
        std::snprintf(line, sizeof line, "%d,%.5f,%.5f\n", 1700000000 + i, 52.1 + 0.0001 * i, 4.3 + 0.0001 * i);
        text += line;
    }
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string text_of(const json::Value& doc, std::string_view key) {
    const json::Value* v = doc.find(key);
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

json::Value options(const json::Value& mapping, const json::Value& saved) {
    json::Value o = json::Value::object();
    o.set("sourceModifiedAtMs", json::Value());
    o.set("csvMapping", mapping);
    o.set("savedMappings", saved);
    return o;
}

// The proposal of a fresh inspection, made into a saved profile (per-file members dropped).
json::Value profile_of(const std::vector<uint8_t>& bytes) {
    auto doc = csv_import::inspect(bytes, options(json::Value(), json::Value()));
    EXPECT_TRUE(doc);
    json::Value mapping = *doc->find("proposedMapping");
    return mapping;
}

TEST(CsvImportInspectTest, SavedMappingsAndGivenMappings) {
    const auto first = track(40);
    const auto second = track(25);  // same layout, another file
    auto fresh = csv_import::inspect(second, options(json::Value(), json::Value::array()));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(text_of(*fresh, "state"), "needs-resolution");
    EXPECT_EQ(fresh->find("usedSavedMapping"), nullptr);

    // A profile remembered from the first file applies to the second.
    const json::Value saved = json::Value::array({profile_of(first)});
    auto applied = csv_import::inspect(second, options(json::Value(), saved));
    ASSERT_TRUE(applied);
    EXPECT_EQ(text_of(*applied, "state"), "ready");
    EXPECT_TRUE(applied->find("usedSavedMapping")->as_bool());
    EXPECT_EQ(applied->find("usableRows")->as_unsigned(), 25u);
    EXPECT_EQ(applied->find("validation")->find("parsedRows")->as_unsigned(), 25u);

    // A stale profile: the layout fits, the formats no longer do.
    json::Value stale = profile_of(first);
    stale.set("timestamp", parse(R"({"columns":[0],"format":"iso"})"));
    auto refused = csv_import::inspect(second, options(json::Value(), json::Value::array({stale})));
    ASSERT_TRUE(refused);
    EXPECT_EQ(text_of(*refused, "state"), "needs-resolution");
    const json::Array& reasons = refused->find("reasons")->as_array();
    ASSERT_EQ(reasons.size(), 2u);
    EXPECT_EQ(reasons[1].as_string(), "The remembered format no longer fits this file; check the detected fields.");

    // A profile of another layout is passed over: the fresh inspection unchanged.
    const json::Value other = json::Value::array({profile_of(track(30, "t,latitude,longitude"))});
    auto passed = csv_import::inspect(second, options(json::Value(), other));
    ASSERT_TRUE(passed);
    EXPECT_EQ(json::to_text(*passed), json::to_text(*fresh));

    // A given mapping made for another file is refused with the rebind's message.
    json::Value foreign = *fresh->find("proposedMapping");
    auto wrong = csv_import::inspect(first, options(foreign, json::Value()));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(text_of(*wrong, "state"), "needs-resolution");
    EXPECT_EQ(json::to_text(*wrong->find("reasons")), R"(["CSV mapping belongs to another source."])");
    // The same mapping for its own file validates.
    auto own = csv_import::inspect(second, options(foreign, json::Value()));
    ASSERT_TRUE(own);
    EXPECT_EQ(text_of(*own, "state"), "ready");
    EXPECT_EQ(json::to_text(*own->find("reasons")), R"(["Selected interpretation validated against the whole file."])");

    // An unreadable file stays unsupported.
    auto unsupported = csv_import::inspect(std::vector<uint8_t>{'a'}, options(foreign, json::Value()));
    ASSERT_TRUE(unsupported);
    EXPECT_EQ(text_of(*unsupported, "state"), "unsupported");
}

}  // namespace
}  // namespace tillerwise::host
