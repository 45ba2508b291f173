/*
 * Checks how team names turn into short boat labels, working from the parts to the whole. Names
 * are reduced to comparison keys and split into words, words are abbreviated into candidate
 * labels, and whole fleets are labelled last, where clashes between boats matter. The conversion
 * of HSL colours to hex text is tested apart from that chain.
 */
#include "track/presentation_labels/team_name_labels.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::track::presentation_labels {
namespace {

using Words = std::vector<std::string>;

TEST(TeamNameLabels, KeysAndWords) {
    EXPECT_EQ(team_name_key("gbr!"), "gbr");
    EXPECT_EQ(team_name_key("Great Britain"), "greatbritain");
    EXPECT_EQ(team_name_key("?!"), "unnamed");
    EXPECT_EQ(team_name_key(""), "unnamed");
    EXPECT_EQ(team_name_key("ÉQUIPE Ω"), "équipeω");
    // A capital after a small letter starts a word, and so does the last capital of a run when a
    // small letter follows, as in NZL|Sailing. A capital after a digit doesn't, which keeps
    // GP2024Team whole.
    struct Case {
        const char* name;
        Words words;
    } cases[] = {
        {"NZLSailing", {"NZL", "Sailing"}}, {"GreatBritain", {"Great", "Britain"}}, {"Team New Zealand", {"Team", "New", "Zealand"}},
        {"SailGP2024Team", {"Sail", "GP2024Team"}}, {"USA-17", {"USA", "17"}}, {"", {"Unnamed"}},
        {"ÉcoleÀVoile", {"École", "À", "Voile"}},
    };
    for (const Case& c : cases) EXPECT_EQ(split_name_words(c.name), c.words) << c.name;
}

TEST(TeamNameLabels, AbbreviationsAndCandidates) {
    EXPECT_EQ(abbreviate_words({"New", "Zealand"}, 3), "NeZ");
    EXPECT_EQ(abbreviate_words({"Canada"}, 3), "Can");
    EXPECT_EQ(abbreviate_words({"Team", "New", "Zealand"}, 3), "TNZ");
    EXPECT_EQ(abbreviate_words({"sail", "racing", "a"}, 2), "SR");
    EXPECT_EQ(abbreviate_words({"GB", "R"}, 5), "GBR");
    // The one-letter word can't use its even share of two, so the second word gets three letters.
    EXPECT_EQ(abbreviate_words({"A", "Zealand"}, 4), "AZea");
    // Only a candidate equal to the one right before it is dropped.
    EXPECT_EQ(label_candidates({"New", "Zealand"}, 3), (Words{"NeZ", "NZe", "NeZ", "New"}));
    EXPECT_EQ(label_candidates({"Ab", "Cd"}, 4), (Words{"AbCd", "ACd", "AbCd"}));
    EXPECT_EQ(label_candidates({"Canada"}, 4), (Words{"Cana"}));
}

TEST(TeamNameLabels, FleetLabels) {
    using Entries = std::vector<std::pair<std::string, std::string>>;
    using Labels = std::map<std::string, std::string>;
    // Boats with equal keys share a label and don't count as a clash. Different names that clash
    // may outgrow `max`: Canada and Canary first differ at the fifth letter.
    struct Case {
        const char* name;
        Entries entries;
        std::size_t min, max;
        Labels labels;
    } cases[] = {
        {"same key shares a label", {{"a", "GBR"}, {"b", "Great Britain"}, {"c", "gbr!"}}, 3, 3,
         {{"a", "GBR"}, {"b", "GrB"}, {"c", "GBR"}}},
        {"unnamed", {{"a", ""}, {"b", "..."}}, 3, 3, {{"a", "Unn"}, {"b", "Unn"}}},
        {"three-word names", {{"a", "Sail Racing A"}, {"b", "Sail Racing B"}}, 3, 3, {{"a", "SRA"}, {"b", "SRB"}}},
        {"collision lengthened", {{"a", "Canada"}, {"b", "Canary"}}, 3, 3, {{"a", "Canad"}, {"b", "Canar"}}},
        {"min above max", {{"a", "Denmark"}}, 5, 3, {{"a", "Den"}}},
        {"min 0 counts as 1", {{"a", "Denmark"}}, 0, 3, {{"a", "D"}}},
        {"one boat", {{"x", "Emirates Team New Zealand"}}, 3, 6, {{"x", "ETN"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(team_name_labels(c.entries, c.min, c.max), c.labels) << c.name;
}

TEST(TeamNameLabels, HslColours) {
    EXPECT_EQ(hsl_color_hex(0, 1, 0.5), "#ff0000");
    // Hue wraps, so -120 equals 240.
    EXPECT_EQ(hsl_color_hex(120, 1, 0.5), "#00ff00");
    EXPECT_EQ(hsl_color_hex(-120, 1, 0.5), "#0000ff");
    // Saturation 2 is clamped to 1; red and green become 127.5, rounded up to 0x80.
    EXPECT_EQ(hsl_color_hex(60, 2, 0.25), "#808000");
    EXPECT_EQ(hsl_color_hex(200, 0, 1), "#ffffff");
}

}  // namespace
}  // namespace tillerwise::core::track::presentation_labels
