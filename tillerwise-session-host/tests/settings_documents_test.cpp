// The small settings documents: help progress, tuning and guided race workspaces, boat identity
// and the saved CSV import profiles.

#include "boat_identity/boat_identity.hpp"
#include "csv_import/csv_import.hpp"
#include "guided_race_workspace/guided_race_workspace.hpp"
#include "help_guidance/help_guidance.hpp"
#include "tuning_workspace/tuning_workspace.hpp"

#include "json/value.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host {
namespace {

namespace json = core::json;

json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

// The members stand in alphabetical order because that is how the writer prints the object; the
// comparison is on the whole text, so a new key must be inserted at its sorted place.
constexpr std::string_view kDefaultHelp =
    R"({"active":false,"baselineWind":"","index":0,"initialized":false,"preparedSampleSeedId":"",)"
    R"("preparedSampleVersion":0,"run":0,"startupTipsDisabled":false,"steps":{"clear-filter":"pending",)"
    R"("close":"pending","filter":"pending","leg":"pending","open":"pending","wind":"pending"},)"
    R"("temporarySamples":[],"welcomeDismissed":false})";

TEST(HelpGuidanceTest, NormalisesEveryKeyToItsType) {
    // Neither a value that is not an object nor a negative or fractional index is an error; each
    // gives the complete default.
    for (std::string_view input : {"null", R"("x")", "{}", R"({"index":-1})", R"({"index":2.5})"}) {
        EXPECT_EQ(json::to_text(help_guidance::normalize(parse(input))), kDefaultHelp) << input;
    }
    // A mix of good and bad members, to show that each is judged on its own and a bad one does not
    // reset the others.
    const json::Value out = help_guidance::normalize(parse(R"({
        "index":9,"active":true,"run":3,"extra":1,
        "steps":{"open":"completed","leg":"done","other":"skipped","close":"skipped"},
        "temporarySamples":[{"cacheEntryName":""},{"cacheEntryName":"a.sw2","more":1},"b",{"cacheEntryName":"a.sw2"}]})"));
    // An index that is too large is cut to 6, while the negative one above went back to 0.
    EXPECT_EQ(json::to_text(*out.find("index")), "6");
    // "done" is not a known state, so leg goes back to pending; "other" is not a known step and
    // disappears. Steps absent from the input are added as pending.
    EXPECT_EQ(json::to_text(*out.find("steps")),
              R"({"clear-filter":"pending","close":"skipped","filter":"pending","leg":"pending","open":"completed",)"
              R"("wind":"pending"})");
    // Entries with an empty name and bare texts go, and further members are stripped, but a
    // repeated name is kept.
    EXPECT_EQ(json::to_text(*out.find("temporarySamples")), R"([{"cacheEntryName":"a.sw2"},{"cacheEntryName":"a.sw2"}])");
    EXPECT_EQ(out.find("extra"), nullptr);
    EXPECT_EQ(out.members().size(), 11u);
}

TEST(TuningWorkspaceTest, KeepsSearchObjectsAndValidReviewsOnce) {
    // Shared by the reviews that have a good time window: 10 to 20, ending exactly where the scope
    // ends, which is allowed.
    const std::string window = R"("startMs":10,"endMs":20,"scope":{"fromTsMs":0,"toTsMs":20})";
    // The first "a" falls out because its start equals its end. The second "a" has a good window
    // and is still missing from the result, so an id counts as taken before its window is checked.
    // The number as id, the bare text and the text as endMs drop their entries too, which leaves
    // "b".
    const json::Value out = tuning_workspace::normalize(parse(
        R"({"search":{"q":1},"x":1,"reviews":[)"
        R"({"id":"a","startMs":5,"endMs":5,"scope":{"fromTsMs":0,"toTsMs":9}},)"  // empty window
        R"({"id":"a",)" + window + R"(},)"                                         // repeat of a dropped one
        R"({"id":"b",)" + window + R"(},)"                                         // end on the scope's end
        R"({"id":1,)" + window + R"(},"c",)"
        R"({"id":"d","startMs":10,"endMs":"20","scope":{"fromTsMs":0,"toTsMs":20}}]})"));
    EXPECT_EQ(json::to_text(out), R"({"contractName":"TillerwiseTuningWorkspace","contractVersion":1,"reviews":[{"endMs":20,)"
                                  R"("id":"b","scope":{"fromTsMs":0,"toTsMs":20},"startMs":10}],"search":{"q":1}})");
    // An unknown version discards the whole document, even with a valid review in it; the input
    // above had no version and was accepted.
    EXPECT_EQ(tuning_workspace::normalize(parse(R"({"contractVersion":2,"reviews":[{"id":"b",)" + window + "}]}")),
              tuning_workspace::default_workspace());
    // The search has to be an object here, so a list becomes null.
    EXPECT_EQ(json::to_text(*tuning_workspace::normalize(parse(R"({"search":[1]})")).find("search")), "null");
}

TEST(GuidedRaceWorkspaceTest, CopiesSearchAndKeepsFirstDraftOfEachId) {
    EXPECT_EQ(json::to_text(guided_race_workspace::normalize(json::Value())),
              R"({"contractName":"TillerwiseGuidedRaceWorkspace","contractVersion":1,"drafts":[],"search":null})");
    EXPECT_EQ(guided_race_workspace::normalize(json::Value()), guided_race_workspace::default_workspace());
    // The first draft of an id wins, so "a" keeps n of 1, and drafts are copied with their other
    // members. An empty text is a valid id; a missing or numeric one is not. The search is taken
    // over whatever its type.
    const json::Value out = guided_race_workspace::normalize(
        parse(R"({"search":"text","drafts":[{"id":"a","n":1},{"id":"b"},{"id":"a","n":2},{"x":1},{"id":3},{"id":""}]})"));
    EXPECT_EQ(json::to_text(*out.find("drafts")), R"([{"id":"a","n":1},{"id":"b"},{"id":""}])");
    EXPECT_EQ(json::to_text(*out.find("search")), R"("text")");
    // This and the next check differ only in the version, so it is the 5 that empties the drafts.
    EXPECT_EQ(json::to_text(*guided_race_workspace::normalize(parse(R"({"contractVersion":5,"drafts":[{"id":"a"}]})"))
                                 .find("drafts")),
              "[]");
    EXPECT_EQ(json::to_text(*guided_race_workspace::normalize(parse(R"({"contractVersion":1,"drafts":[{"id":"a"}]})"))
                                 .find("drafts")),
              R"([{"id":"a"}])");
}

// Runs reading and writing together, so the tests compare the document as it would be stored.
std::string boats(std::string_view value) {
    return json::to_text(boat_identity::write_document(boat_identity::collect_boats(parse(value))));
}

TEST(BoatIdentityTest, ReadsNumbersAndNamesAndKeepsOnePerLowerCasedName) {
    EXPECT_EQ(boats("{}"), R"({"boats":[]})");
    EXPECT_EQ(boats(R"({"boats":{}})"), R"({"boats":[]})");
    struct Case {
        std::string_view number;
        bool kept;
    };
    // Accepted are whole numbers from 1 to 2147483647, the largest signed 32-bit value, also as
    // text and with a plus sign. 42.0 is refused although it equals 42, and the twenty-digit text
    // is refused instead of wrapping round.
    const Case numbers[] = {{"42", true},    {R"("42")", true},  {R"("+42")", true},      {R"("-42")", false},
                            {R"("4 2")", false}, {"42.0", false}, {"0", false},          {"2147483648", false},
                            {"2147483647", true}, {R"("")", false}, {R"("99999999999999999999")", false}};
    for (const Case& c : numbers) {
        const std::string out = boats(R"({"boats":[{"teamName":"Crew","boatNumber":)" + std::string(c.number) + "}]}");
        // The name is a good one in all rows, so an empty list can only come from the number.
        EXPECT_EQ(out != R"({"boats":[]})", c.kept) << c.number << " -> " << out;
    }
    const std::string long_name(161, 'x');
    // Placeholders are no names: "Boat" with a number, with or without a plus sign, "UNKNOWN",
    // "Team" and blanks drop the entry even though its number is valid.
    for (std::string_view name : {"Boat 12", "UNKNOWN", "", "  ", "boat +12", "Team"}) {
        EXPECT_EQ(boats(R"({"boats":[{"teamName":")" + std::string(name) + R"(","boatNumber":1}]})"), R"({"boats":[]})")
            << name;
    }
    EXPECT_EQ(boats(R"({"boats":[{"teamName":")" + long_name + R"(","boatNumber":1}]})"), R"({"boats":[]})");
    // Close to the placeholder form but kept as real names: a letter after the digits, a minus
    // sign, and digits too long for an integer.
    for (std::string_view name : {"Boat 12a", "boat -3", "Boat 99999999999999999999"}) {
        EXPECT_NE(boats(R"({"boats":[{"teamName":")" + std::string(name) + R"(","boatNumber":1}]})"), R"({"boats":[]})")
            << name;
    }
    // Case (full Unicode) and white space runs collapse; the later element wins; sorted by key.
    EXPECT_EQ(boats(R"({"boats":[{"teamName":"  ÉQUIPE\u00a0  Rouge ","boatNumber":3},{"teamName":"Zeta","boatNumber":9},)"
                    R"({"teamName":"équipe rouge","boatNumber":"7"},{"teamName":"ΣΟΦΙΑ","boatNumber":1},)"
                    R"({"teamName":"alpha","boatNumber":2}]})"),
              R"({"boats":[{"boatNumber":2,"teamName":"alpha"},{"boatNumber":9,"teamName":"Zeta"},)"
              R"({"boatNumber":7,"teamName":"équipe rouge"},{"boatNumber":1,"teamName":"ΣΟΦΙΑ"}]})");
    EXPECT_EQ(boats(R"({"boats":[{"teamName":"İstanbul","boatNumber":5},{"teamName":"i̇stanbul","boatNumber":6}]})"),
              R"({"boats":[{"boatNumber":6,"teamName":"i̇stanbul"}]})");

    // 2000 distinct boats come first, so the one named "late" is number 2001 and is ignored.
    std::string many = R"({"boats":[)";
    for (int i = 0; i < 2000; ++i) many += R"({"teamName":"t)" + std::to_string(i) + R"(","boatNumber":1},)";
    many += R"({"teamName":"late","boatNumber":1}]})";
    EXPECT_EQ(boats(many).find("late"), std::string::npos);
}

// The extra text goes straight after the closing quote, so it must begin with a comma.
std::string profile(std::string_view layout, std::string_view extra = "") {
    return R"({"contractVersion":1,"layoutFingerprint":")" + std::string(layout) + "\"" + std::string(extra) + "}";
}

TEST(CsvImportProfilesTest, OneProfilePerLayoutLastUsedFirstToKeep) {
    // The second A replaces the first and also takes its own later place, so the order becomes B,
    // A and not A, B.
    const json::Value abA = csv_import::normalize_profiles(
        parse(R"({"profiles":[)" + profile("A", R"(,"n":1)") + "," + profile("B") + "," + profile("A", R"(,"n":2)") + "]}"));
    EXPECT_EQ(json::to_text(abA),
              R"({"contractName":"TillerwiseCsvImportProfiles","contractVersion":1,"profiles":[)"
              R"({"contractVersion":1,"layoutFingerprint":"B"},{"contractVersion":1,"layoutFingerprint":"A","n":2}]})");

    std::string forty = R"({"profiles":[)";
    for (int i = 0; i < 40; ++i) forty += (i ? "," : "") + profile("L" + std::to_string(i));
    forty += "]}";
    const json::Value forty_kept = csv_import::normalize_profiles(parse(forty));
    const json::Array& kept = forty_kept.find("profiles")->as_array();
    ASSERT_EQ(kept.size(), csv_import::kMaxProfiles);
    // Of L0 to L39 the first eight go and 32 stay. The end of the list is the part that is kept,
    // so an entry near the front is the first to be lost.
    EXPECT_EQ(kept.front().find("layoutFingerprint")->as_string(), "L8");
    EXPECT_EQ(kept.back().find("layoutFingerprint")->as_string(), "L39");

    // The version must be the integer 1: 2, a missing one and even 1.0 drop the profile. An empty
    // fingerprint is refused as well.
    const json::Value dropped = csv_import::normalize_profiles(parse(
        R"({"profiles":[{"contractVersion":2,"layoutFingerprint":"a"},{"contractVersion":1.0,"layoutFingerprint":"b"},)"
        R"({"layoutFingerprint":"c"},{"contractVersion":1,"layoutFingerprint":""},"text",5]})"));
    EXPECT_TRUE(dropped.find("profiles")->as_array().empty());
    EXPECT_TRUE(csv_import::normalize_profiles(parse(R"({"profiles":{}})")).find("profiles")->as_array().empty());

    // Members tied to one source file are removed, both at the top and inside "timestamp", while
    // the columns and the time format stay, so that a profile can serve another file of the same
    // layout.
    const json::Value cleaned = csv_import::normalize_profiles(parse(
        R"({"profiles":[{"contractVersion":1,"layoutFingerprint":"A","sourceFingerprint":"s","sourceModifiedAtMs":1,)"
        R"("preview":[],"reasons":[],"columns":[1],"timestamp":{"anchorMs":1,"fileDate":"d","sourceModifiedAtMs":2,)"
        R"("startTimestampMs":3,"format":"iso"}}]})"));
    EXPECT_EQ(json::to_text(*cleaned.find("profiles")),
              R"([{"columns":[1],"contractVersion":1,"layoutFingerprint":"A","timestamp":{"format":"iso"}}])");
}

}  // namespace
}  // namespace tillerwise::host
