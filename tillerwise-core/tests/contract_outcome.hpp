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

inline json::Value parse_or_die(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

}  // namespace tillerwise::core::testing
