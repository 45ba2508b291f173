#pragma once
// Decode outcomes as text, for tables of contract cases: "ok" or the error's text form.

#include "json/record.hpp"
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace tillerwise::core::testing {

template <typename T>
std::string text_outcome(std::string_view input) {
    auto r = json::decode_text<T>(input);
    return r ? std::string("ok") : r.error().text();
}

template <typename T>
std::string value_outcome(std::string_view input) {
    auto tree = json::parse(input);
    if (!tree) return "parse: " + tree.error().text();
    auto r = json::decode_value<T>(std::move(*tree));
    return r ? std::string("ok") : r.error().text();
}

template <typename T>
std::string buffered_outcome(std::string_view input) {
    auto tree = json::parse_ordered(input);
    if (!tree) return "parse: " + tree.error().text();
    auto r = json::decode_buffered<T>(std::move(*tree));
    return r ? std::string("ok") : r.error().text();
}

struct OutcomeCase {
    std::string_view input;
    std::string_view outcome;
};

template <typename T>
void expect_value_outcomes(std::initializer_list<OutcomeCase> cases) {
    for (const OutcomeCase& c : cases) EXPECT_EQ(value_outcome<T>(c.input), c.outcome) << c.input;
}

template <typename T>
void expect_text_outcomes(std::initializer_list<OutcomeCase> cases) {
    for (const OutcomeCase& c : cases) EXPECT_EQ(text_outcome<T>(c.input), c.outcome) << c.input;
}

// An object's text with `members` (comma-separated "key":value text) added before its "}".
inline std::string object_text_with(std::string_view object_text, std::string_view members) {
    std::string out(object_text);
    out.pop_back();
    return out + "," + std::string(members) + "}";
}

// The array form of a written record: the members of `object` under `keys`, in that order
// (null where one is missing).
template <std::size_t N>
json::Value members_as_array(const json::Value& object, const std::string_view (&keys)[N]) {
    json::Array items;
    for (std::string_view key : keys) {
        const json::Value* v = object.find(key);
        items.push_back(v != nullptr ? *v : json::Value());
    }
    return json::Value::array(std::move(items));
}

inline json::Value parse_or_die(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

}  // namespace tillerwise::core::testing
