/*
 * Sends hand-written JSON requests through application_read_json and checks the answers for one
 * operation, or a few related ones, per test. Small helpers build the request envelope, fold
 * success and failure into one text, and for the video operations add a fixed stored catalogue.
 * Each request carries the data it works on, so the tests can run in any order; a follow-up call
 * has to pass the earlier answer back in. Many checks compare whole JSON texts, which pins key
 * order and number spelling (5 against 5.0) as well as the values.
 */
#include "application_read/application_read.hpp"
#include "library_management/library_management.hpp"

#include "json/value.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tillerwise::host::application_read {
namespace {

namespace json = core::json;

// Builds the envelope by plain concatenation, with no escaping. `fields` is a run of raw JSON
// members without a leading comma: `"keys":["map"]` ends up as `,"keys":["map"]}` after the
// operation. Empty `fields` adds no comma, which keeps the text valid JSON.
std::string request(std::string_view operation, std::string_view fields = "") {
    std::string text = R"({"contractName":"TillerwiseApplicationReadRequest","contractVersion":1,"operation":")";
    text += operation;
    text += "\"";
    if (!fields.empty()) text += "," + std::string(fields);
    return text + "}";
}

// Folds both outcomes into one string so that a single EXPECT_EQ can cover either. A success is a
// JSON object starting with `{`, so it can't be mistaken for a text starting with `error: `.
std::string read(std::string_view text) {
    auto out = application_read_json(text);
    return out ? *out : "error: " + out.error();
}

TEST(ApplicationReadTest, FrameChecksTheRequestContract) {
    struct Case {
        // Views are enough here because the table below is filled from string literals, which live
        // as long as the program.
        std::string_view text, expected;
    };
    // An empty `expected` marks text that is not JSON at all. The other rows are valid JSON with
    // one thing wrong: not an object, no operation, an operation that is not text, or a wrong name
    // or version. Version `1.0` is refused although it equals 1 in value, so the version has to be
    // written as an integer.
    const Case cases[] = {
        {"[]", "error: application read request must be a JSON object"},
        {"not json", ""},
        {R"({"contractName":"TillerwiseApplicationReadRequest","contractVersion":1})",
         "error: application read request lacks its `operation`"},
        {R"({"contractName":"TillerwiseApplicationReadRequest","contractVersion":1,"operation":7})",
         "error: application read request lacks its `operation`"},
        {R"({"contractName":"TillerwiseOther","contractVersion":1,"operation":"refresh-policy"})",
         "error: application read request contract is incompatible"},
        {R"({"contractName":"TillerwiseApplicationReadRequest","contractVersion":2,"operation":"refresh-policy"})",
         "error: application read request contract is incompatible"},
        {R"({"contractName":"TillerwiseApplicationReadRequest","contractVersion":1.0,"operation":"refresh-policy"})",
         "error: application read request contract is incompatible"},
        {R"({"operation":"refresh-policy"})", "error: application read request contract is incompatible"},
        {"", ""},
    };
    for (const Case& c : cases) {
        const std::string out = read(c.text);
        // For unparsable text just the fixed prefix is compared; the detail after the colon is
        // left free to change.
        if (c.expected.empty()) {
            EXPECT_TRUE(out.starts_with("error: application read request is invalid: ")) << c.text << " -> " << out;
        } else {
            EXPECT_EQ(out, c.expected) << c.text;
        }
    }
    // The contract is right here, so the request gets as far as the operation lookup, and the
    // message repeats the name it was given.
    EXPECT_EQ(read(request("library-shelf")), "error: unknown application read operation library-shelf");
}

TEST(ApplicationReadTest, LogTimeOffsetAnswersAsTheParser) {
    // The inputs carry no expected values, because the answer is compared with what
    // parse_time_offset gives for the same text. They mix an empty text, plain numbers,
    // minute:second forms, a negative, padding and text that may be refused.
    for (std::string_view text : {"", "90", "1:30", "-0:05", "1:90", "abc", " 2 "}) {
        // The result has two layers: the outer one tells whether the text could be read, the inner
        // one whether it holds an offset. A readable text without an offset is therefore different
        // from an error.
        auto parsed = library_management::parse_time_offset(text);
        // The text is pasted between quotes unescaped, so a new input in this list must not
        // contain a quote or a backslash.
        const std::string out = read(request("log-time-offset", R"("value":")" + std::string(text) + "\""));
        if (!parsed) {
            EXPECT_EQ(out, "error: " + parsed.error()) << text;
            continue;
        }
        // The first star opens the parse result and the second the optional offset. A missing
        // offset has to appear in the answer as JSON null, not as 0.
        const std::string offset = *parsed ? json::to_text(json::Value::floating(**parsed)) : "null";
        EXPECT_EQ(out, R"({"contractName":"TillerwiseApplicationReadResult","contractVersion":1,)"
                       R"("operation":"log-time-offset","result":{"offsetMs":)" + offset + "}}")
            << text;
    }
    // A fixed value to anchor the loop above, which would still pass if parser and operation
    // changed together. 1:30 is 90 seconds, so 90000 milliseconds, written as a floating number.
    EXPECT_EQ(read(request("log-time-offset", R"("value":"1:30")")).find(R"("offsetMs":90000.0)") != std::string::npos,
              true);
    // A JSON number is refused even though the text "12" could be parsed; the operation takes the
    // offset as typed text.
    EXPECT_EQ(read(request("log-time-offset", R"("value":12)")), "error: log-time-offset needs a text `value`");
}

TEST(ApplicationReadTest, LibraryManagementPlanAndRefreshPolicy) {
    // The repeated "a" and the record "b" without `isOpen` are deliberate: the first checks for
    // duplicates in the answer, the second checks that a missing flag counts as not open.
    const std::string plan = read(request(
        "library-management-plan",
        R"("action":"archive","itemIds":["a","b","a"],"records":[{"logId":"a","isOpen":true},{"logId":"b"}])"));
    auto value = json::parse(plan);
    ASSERT_TRUE(value) << plan;
    const json::Value* result = value->find("result");
    // Must stop the test on failure, since the lines below dereference `result`.
    ASSERT_NE(result, nullptr) << plan;
    // "a" is open and listed twice but is closed once; "b" is archived without a close because it
    // is not open.
    EXPECT_EQ(json::to_text(*result->find("closeLogIds")), R"(["a"])");
    EXPECT_TRUE(result->find("confirmationMessage")->is_string()) << plan;
    // A single id given as text is not taken as a list of one. The wording of the error is left
    // open, and just the prefix is checked.
    EXPECT_EQ(read(request("library-management-plan", R"("action":"archive","itemIds":"a","records":[])"))
                  .starts_with("error: "),
              true);

    // The keys are asked for as track, graph, buttons and answered as buttons, graph, track: the
    // answer follows its own key order, not that of the request.
    EXPECT_EQ(read(request("refresh-policy", R"("keys":["track","graph","buttons"])")),
              R"({"contractName":"TillerwiseApplicationReadResult","contractVersion":1,"operation":"refresh-policy",)"
              R"("result":{"phases":{"buttons":"settled-secondary","graph":"settled-analysis","track":"interactive-primary"}}})");
    // Leaving out `keys` asks for the phases of the whole set of refresh keys.
    auto all = json::parse(read(request("refresh-policy")));
    ASSERT_TRUE(all);
    // This count has to be updated whenever a refresh key is added or removed, which makes such a
    // change a conscious one.
    EXPECT_EQ(all->find("result")->find("phases")->members().size(), 15u);
    // An unknown key fails the request instead of being left out of the phases.
    EXPECT_EQ(read(request("refresh-policy", R"("keys":["map"])")), "error: unknown window refresh key map");
    // A bare text gets an error of its own, distinct from the one for an unknown key, because the
    // shape of the field is wrong.
    EXPECT_EQ(read(request("refresh-policy", R"("keys":"track")")),
              "error: refresh-policy `keys` must be a list of window refresh keys");
}

TEST(ApplicationReadTest, LibraryQueryFiltersSortsGroupsAndCountsFacets) {
    // 2024-06-11 and 2024-06-10 (UTC); one record without a start; an archived one; a mark.
    const std::string records =
        R"("records":[)"
        R"({"id":"a","title":"Morning race","eventName":"Régate d'Été","sailingClass":"J70","startTs":1718100000000,"importOrder":1},)"
        R"({"id":"b","title":"Evening","eventName":"Regatta","sailingClass":"J70","startTs":1718110000000,"importOrder":2,"isOpen":true},)"
        R"({"id":"c","title":"Training","sailingClass":"ILCA","startTs":1718000000000,"importOrder":3},)"
        R"({"id":"d","title":"No date","importOrder":4},)"
        R"({"id":"e","title":"Old","archived":true,"startTs":1718100000000},)"
        R"({"id":"f","title":"Pin end","logKind":"mark","startTs":1718100000000}])";
    // Runs a query over the shared records and returns its `result`. `extra` is appended behind
    // the records, so it must be empty or start with a comma. EXPECT is used because ASSERT needs
    // a function that returns void.
    auto run = [&](std::string_view extra) {
        auto value = json::parse(read(request("library-query", records + std::string(extra))));
        EXPECT_TRUE(value);
        return value ? *value->find("result") : json::Value();
    };
    json::Value all = run("");
    // Newest first: b starts 10,000 seconds after a on the same day, c is a day earlier, and d has
    // no start and goes last. The archived e and the mark f are left out by default.
    EXPECT_EQ(json::to_text(*all.find("visibleIds")), R"(["b","a","c","d"])");
    // Sections follow the visible order and cut it by UTC day. A record without a start is not
    // dropped but gets the section "Unknown".
    EXPECT_EQ(json::to_text(*all.find("sections")),
              R"([{"dateKey":"2024-06-11","ids":["b","a"]},{"dateKey":"2024-06-10","ids":["c"]},)"
              R"({"dateKey":"Unknown","ids":["d"]}])");
    // No filter looks at the open state here, so opening or closing a log cannot change which ids
    // are listed. The flag turns true further down, once `openState` is set to open.
    EXPECT_FALSE(all.find("lifecycleAffectsMembership")->as_bool());
    // J70 counts a and b, ILCA counts c. Record d has no class and adds no option. J70 stands
    // before ILCA, so the options are not in alphabetical order; the larger count leads.
    EXPECT_EQ(json::to_text(*all.find("facetOptions")->find("class")),
              R"([{"count":2,"label":"J70","selected":false,"value":"J70"},)"
              R"({"count":1,"label":"ILCA","selected":false,"value":"ILCA"}])");

    // A word typed without accents finds the accented event; tokens must all match.
    EXPECT_EQ(json::to_text(*run(R"(,"query":"regate ETE")").find("visibleIds")), R"(["a"])");
    // The two words match in different fields of b, "J70" in its class and "Evening" in its title.
    // Record a has the class but not the other word, so it drops out.
    EXPECT_EQ(json::to_text(*run(R"(,"query":"j70 evening")").find("visibleIds")), R"(["b"])");
    // The day of the start can be searched as text as well, without using the date filters.
    EXPECT_EQ(json::to_text(*run(R"(,"query":"2024-06-10")").find("visibleIds")), R"(["c"])");

    // Facet counts ignore the facet's own selection; a selected value with no match stays listed.
    json::Value faceted = run(R"(,"filters":{"facets":{"class":["ILCA","Dragon"]}})");
    // Two values of one facet widen the choice: a record needs to match one of them. "Dragon"
    // matches nothing and so does not empty the list.
    EXPECT_EQ(json::to_text(*faceted.find("visibleIds")), R"(["c"])");
    // J70 still shows 2 although its records are filtered out of `visibleIds`, so a user can see
    // what adding that value would bring.
    EXPECT_EQ(json::to_text(*faceted.find("facetOptions")->find("class")),
              R"([{"count":2,"label":"J70","selected":false,"value":"J70"},)"
              R"({"count":1,"label":"ILCA","selected":true,"value":"ILCA"},)"
              R"({"count":0,"label":"Dragon","selected":true,"value":"Dragon"}])");

    // Record b is the one with `isOpen` true; the records without the field count as not open.
    json::Value open = run(R"(,"filters":{"openState":"open"})");
    EXPECT_EQ(json::to_text(*open.find("visibleIds")), R"(["b"])");
    EXPECT_TRUE(open.find("lifecycleAffectsMembership")->as_bool());
    // Both ends of the date range are inclusive, since the same day as start and end still finds
    // that day. `showMarks` adds marks to the logs instead of replacing them. Marks f and log a
    // start at the same instant, so the expected order also pins how that tie is settled.
    EXPECT_EQ(json::to_text(*run(R"(,"filters":{"showMarks":true,"dateFrom":"2024-06-11","dateTo":"2024-06-11"})")
                                 .find("visibleIds")),
              R"(["b","f","a"])");
    // The archived view replaces the normal list: e alone is returned, not e together with the
    // active records.
    EXPECT_EQ(json::to_text(*run(R"(,"filters":{"archivedView":true})").find("visibleIds")), R"(["e"])");

    // SailGP logs: the log type keeps them apart and their wind range is a facet.
    auto sailgp = json::parse(read(request("library-query",
        R"("records":[{"id":"s1","isSailGpCsv":true,"sailGpTwsKmhBucketSummary":"10-25 km/h","startTs":1718100000000},)"
        R"({"id":"s2","isSailGpCsv":true,"sailGpTwsKmhBucketSummary":"10-25 km/h"},{"id":"n","startTs":1718100000000}],)"
        R"("filters":{"logType":"sailgp","facets":{"wind":["10-25 km/h"]}})")));
    ASSERT_TRUE(sailgp);
    // Record n has no SailGP flag and falls out by log type. s2 has no start time and sorts behind
    // s1.
    EXPECT_EQ(json::to_text(*sailgp->find("result")->find("visibleIds")), R"(["s1","s2"])");
    // Both logs share one wind text, so they collapse into one option with a count of 2.
    EXPECT_EQ(json::to_text(*sailgp->find("result")->find("facetOptions")->find("wind")),
              R"([{"count":2,"label":"10-25 km/h","selected":true,"value":"10-25 km/h"}])");

    // The message gives the position of the bad record, counted from 0, because without an id
    // there is nothing else to name it by.
    EXPECT_EQ(read(request("library-query", R"("records":[{"title":"x"}])")),
              "error: library-query record 0 has no `id`");
    // The filters are validated even when there are no records to apply them to.
    EXPECT_EQ(read(request("library-query", R"("records":[],"filters":{"openState":"maybe"})")),
              "error: library-query open state maybe is unknown");
    // A missing list is an error and is not read as an empty library.
    EXPECT_EQ(read(request("library-query")), "error: library-query needs a `records` list");
}

TEST(ApplicationReadTest, LibrarySelectionCountsSelectedMatchingIds) {
    // Returns the `result` as text, so that the whole answer is compared at once; the empty string
    // after a failed parse cannot equal an expected object.
    auto result = [&](std::string_view fields) {
        auto value = json::parse(read(request("library-selection", fields)));
        EXPECT_TRUE(value);
        return value ? json::to_text(*value->find("result")) : std::string();
    };
    // The repeated "a" counts once and "z" is ignored because it is not among `ids`. The selection
    // is answered in the order of `ids` (a, c), not in the order sent (c, a). Two of three
    // distinct ids are selected, so `allSelected` is false.
    EXPECT_EQ(result(R"("ids":["a","b","c","a"],"selectedIds":["c","a","z"])"),
              R"({"allSelected":false,"selectedCount":2,"selectedIds":["a","c"]})");
    EXPECT_EQ(result(R"("ids":["a"],"selectedIds":["a"])"), R"({"allSelected":true,"selectedCount":1,"selectedIds":["a"]})");
    // With no ids, `allSelected` is false, although "every id is selected" would hold trivially
    // for an empty list. It also shows that a missing `selectedIds` reads as an empty selection.
    EXPECT_EQ(result(R"("ids":[])"), R"({"allSelected":false,"selectedCount":0,"selectedIds":[]})");
    EXPECT_EQ(read(request("library-selection", R"("ids":"a")")), "error: library-selection needs an `ids` list");
}


TEST(ApplicationReadTest, ValueEditorDraftsCommitsAndOutcomes) {
    // A fragment of request members with no comma at either end, so tests put `"action":...,`
    // before it and start what follows with a comma. A later case swaps the key by searching for
    // its exact text, so the spelling of `"key":"sog"` matters.
    const std::string sog =
        R"("definition":{"key":"sog","showName":"SOG","abbreviation":"","units":"kn","pointMode":"normal",)"
        R"("compareMode":"lowerupwind","digitsShow":1,"addGain":1,"changeMinPeak":0.5,"changeMinTimeMs":1000,)"
        R"("calcTravel":false,"calcChanges":false,"calcRate":false,"windRecalc":false,"is360Degrees":false,"absolute":false,)"
        R"("changeOnly":false,"windward":false,"legwise":false,"fastTreeBase":false,"extensionFields":[]})";
    // These are owning strings because some rows are joined at run time; a view of such a
    // temporary would dangle once the table is built.
    struct Case {
        std::string fields, expected;
    };
    // The rows walk through the checks: first the action, then the definition, then the draft,
    // then single fields. Number fields may arrive as typed text, and "1.5" is refused for the
    // minimum time because milliseconds must be whole there.
    const Case refused[] = {
        {"", "error: value-editor needs a text `action`"},
        {R"("action":"paint")", "error: value-editor action paint is unknown"},
        {R"("action":"read")", "error: value-editor needs a `definition`"},
        {R"("action":"commit",)" + sog, "error: value-editor commit needs a `draft`"},
        {R"("action":"commit",)" + sog + R"(,"draft":{"showname":""})", "error: Enter a Show Name."},
        {R"("action":"commit",)" + sog + R"(,"draft":{"chgmintime":"1.5"})",
         "error: Changes Min Time must be a non-negative whole number of milliseconds."},
        {R"("action":"outcome","kind":"merge")", "error: value-editor outcome kind must be travel, changes, rate, zero or gain"},
    };
    for (const Case& c : refused) EXPECT_EQ(read(request("value-editor", c.fields)), c.expected) << c.fields;

    // Unreadable and older override documents become {entries}; unknown draft keys are dropped.
    EXPECT_EQ(read(request("value-editor", R"("action":"migrate","overrides":"junk")")),
              R"({"contractName":"TillerwiseApplicationReadResult","contractVersion":1,"operation":"value-editor",)"
              R"("result":{"overrides":{"entries":{}}}})");
    auto migrated = json::parse(read(request("value-editor", R"("action":"migrate","overrides":{"SOG":{"showname":"Speed","colour":"red","calctravel":"TRUE"},"x":3})")));
    ASSERT_TRUE(migrated);
    // Migration lower-cases the key "SOG", turns the text "TRUE" into a boolean, drops the unknown
    // "colour", and drops "x" because its value 3 is not an object of fields.
    EXPECT_EQ(json::to_text(*migrated->find("result")), R"({"overrides":{"entries":{"sog":{"calctravel":true,"showname":"Speed"}}}})");

    auto read_answer = json::parse(read(request("value-editor", R"("action":"read",)" + sog)));
    ASSERT_TRUE(read_answer);
    // A reference into `read_answer`, which must stay alive for as long as `r` is used.
    const json::Value& r = *read_answer->find("result");
    // The draft uses its own lower-case names for the definition's fields: `changeMinPeak` becomes
    // `chgminpeak` and `changeMinTimeMs` becomes `chgmintime`. Fields the editor does not offer,
    // such as `digitsShow`, are not in it.
    EXPECT_EQ(json::to_text(*r.find("draft")),
              R"({"abbreviation":"","calcchanges":false,"calcrate":false,"calctravel":false,"chgminpeak":0.5,"chgmintime":1000,)"
              R"("comparemode":"lowerupwind","is360degrees":false,"pointmode":"normal","showname":"SOG","units":"kn","windrecalc":false})");
    // "sog" is a base value, so new values may be created from it. The "sogtravel" case near the
    // end of this test is the counterpart.
    EXPECT_TRUE(r.find("canCreate")->as_bool());
    EXPECT_FALSE(r.find("circularLocked")->as_bool());

    // A commit records the entry and gives the optimistic edit of the shown definition.
    auto committed = json::parse(read(request("value-editor", R"("action":"commit",)" + sog +
                                                                   R"(,"draft":{"calctravel":true,"showname":"Speed"},"overrides":{"entries":{"awa":{"units":"deg"}}})")));
    ASSERT_TRUE(committed);
    const json::Value& c = *committed->find("result");
    // The commit merges into the overrides it was given: the entry for "awa" stays as it was, and
    // "sog" gets just the two fields that the draft contained.
    EXPECT_EQ(json::to_text(*c.find("overrides")),
              R"({"entries":{"awa":{"units":"deg"},"sog":{"calctravel":true,"showname":"Speed"}}})");
    // The mutation is the edit to send on, separate from the optimistic definition checked below.
    const json::Value& mutation = *c.find("mutation");
    EXPECT_EQ(mutation.find("command")->as_string(), "editValueDefinition");
    // `expectedDefinition` keeps the name from before the edit, "SOG", while the new definition
    // says "Speed". Swapping the two would lose the record of what the edit was based on.
    EXPECT_EQ(mutation.find("metadataPatch")->find("expectedDefinition")->find("showName")->as_string(), "SOG");
    EXPECT_EQ(c.find("definition")->find("showName")->as_string(), "Speed");
    EXPECT_TRUE(c.find("definition")->find("calcTravel")->as_bool());
    // The draft sent had no `comparemode`; the answered draft fills it from the definition, so a
    // partial draft comes back complete.
    EXPECT_EQ(c.find("draft")->find("comparemode")->as_string(), "lowerupwind");

    // Reset stages the built-in defaults; derived values cannot be created again.
    auto reset = json::parse(read(request("value-editor", R"("action":"reset",)" + sog)));
    ASSERT_TRUE(reset);
    // The default name is the key itself, so it is lower-case "sog" and not the definition's
    // "SOG".
    EXPECT_EQ(reset->find("result")->find("draft")->find("showname")->as_string(), "sog");
    // The unit is emptied too, although the definition says "kn": a reset does not fall back on
    // the definition shown.
    EXPECT_EQ(reset->find("result")->find("draft")->find("units")->as_string(), "");
    std::string travel = sog;
    // 11 is the length of the text being replaced: 5 characters for the quoted `key`, 1 for the
    // colon and 5 for the quoted `sog`. A different spelling needs a different number, or the
    // request stops being valid JSON.
    travel.replace(travel.find(R"("key":"sog")"), 11, R"("key":"sogtravel")");
    auto derived = json::parse(read(request("value-editor", R"("action":"read",)" + travel)));
    ASSERT_TRUE(derived);
    EXPECT_FALSE(derived->find("result")->find("canCreate")->as_bool());
    EXPECT_FALSE(derived->find("result")->find("canTransform")->as_bool());

    // Point counts are summed over the outputs, so 5 and 2 give 7 points for "sogtravel". An empty
    // list of outputs and `changed` false are not errors; they get a message saying that nothing
    // was made or changed.
    const Case outcomes[] = {
        {R"("action":"outcome","kind":"travel","result":{"outputs":[{"pointCountsByKey":{"sogtravel":5}},{"pointCountsByKey":{"sogtravel":2}}]})",
         "Created travel values sogtravel (7 points)."},
        {R"("action":"outcome","kind":"rate","result":{"outputs":[]})", "No change rate values were created."},
        {R"("action":"outcome","kind":"zero","result":{"changed":true,"changedLogIds":["a","b"]})", "Zeroed 2 logs."},
        {R"("action":"outcome","kind":"gain","result":{"changed":false})", "Gain changed no values."},
    };
    for (const Case& o : outcomes) {
        auto answer = json::parse(read(request("value-editor", o.fields)));
        ASSERT_TRUE(answer) << o.fields;
        EXPECT_EQ(answer->find("result")->find("message")->as_string(), o.expected) << o.fields;
    }
}

}  // namespace
}  // namespace tillerwise::host::application_read

namespace tillerwise::host::application_read {
namespace {

TEST(ApplicationReadCrossLogDemand, EligibilityAndWhenToRun) {
    // `name` appears just in the failure trace. `fields` and `expected` are owning strings because
    // several rows are joined at run time.
    struct Case {
        const char* name;
        std::string fields;
        std::string expected;  // the answer's result
    };
    // Two logs of the same race type, the smallest set in this test that is eligible. It is a
    // fragment, so rows add further members with a leading comma.
    const std::string two_race = R"("logs":[{"logId":"a","raceType":"fleet"},{"logId":"b","raceType":"fleet"}])";
    // Running now needs both eligible logs and a demand. The single log has the demand ("dtl") but
    // not the second log. " RANK " matches despite its case and spaces, yet is echoed as sent. A
    // visible window can supply the demand with no `metricKeys` in the request. With `isSailGpCsv`
    // the text "yes" leaves log a a race log, while true makes b a non-race log, so the pair is
    // not eligible.
    const Case cases[] = {
        {"a single log",
         R"("logs":[{"logId":"a","raceType":"fleet"}],"metricKeys":["dtl"])",
         R"({"contractName":"TillerwiseCrossLogDemandResult","contractVersion":1,)"
         R"("metricDemands":[{"metricKey":"dtl","requiresCrossLog":true}],"eligibility":{"eligible":false,)"
         R"("status":"none","openLogIds":["a"],"selectedLogIds":[],"hasAnyRaceOpenLog":true,)"
         R"("hasAnyNonRaceOpenLog":false},"shouldRunNow":false})"},
        {"two race logs, a cross-log key asked",
         two_race + R"(,"metricKeys":["sog"," RANK "])",
         R"({"contractName":"TillerwiseCrossLogDemandResult","contractVersion":1,)"
         R"("metricDemands":[{"metricKey":"sog","requiresCrossLog":false},{"metricKey":" RANK ","requiresCrossLog":true}],)"
         R"("eligibility":{"eligible":true,"status":"race","openLogIds":["a","b"],"selectedLogIds":["a","b"],)"
         R"("hasAnyRaceOpenLog":true,"hasAnyNonRaceOpenLog":false},"shouldRunNow":true})"},
        {"a visible window showing a cross-log key",
         two_race + R"(,"state":{"windows":[{"id":"table","visible":false,"metricKeys":["sog"]},)"
                    R"({"id":"graph","visible":true,"metricKeys":["ttl"]}]})",
         R"({"contractName":"TillerwiseCrossLogDemandResult","contractVersion":1,"metricDemands":[],)"
         R"("eligibility":{"eligible":true,"status":"race","openLogIds":["a","b"],"selectedLogIds":["a","b"],)"
         R"("hasAnyRaceOpenLog":true,"hasAnyNonRaceOpenLog":false},"shouldRunNow":true})"},
        {"SailGP CSV only when exactly true",
         R"("logs":[{"logId":"a","raceType":"fleet","isSailGpCsv":"yes"},{"logId":"b","raceType":"fleet","isSailGpCsv":true}],"metricKeys":["vmc"])",
         R"({"contractName":"TillerwiseCrossLogDemandResult","contractVersion":1,)"
         R"("metricDemands":[{"metricKey":"vmc","requiresCrossLog":true}],"eligibility":{"eligible":false,)"
         R"("status":"none","openLogIds":["a","b"],"selectedLogIds":[],"hasAnyRaceOpenLog":true,)"
         R"("hasAnyNonRaceOpenLog":true},"shouldRunNow":false})"},
    };
    for (const Case& c : cases) {
        // Adds the row's name to failures inside the loop body, including those of the ASSERT
        // below.
        SCOPED_TRACE(c.name);
        // Calls the operation directly instead of through read(), so that success and error stay
        // apart and the error can be shown by the ASSERT.
        auto out = application_read_json(R"({"contractName":"TillerwiseApplicationReadRequest","contractVersion":1,)"
                                         R"("operation":"cross-log-demand",)" + c.fields + "}");
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(*out, R"({"contractName":"TillerwiseApplicationReadResult","contractVersion":1,)"
                        R"("operation":"cross-log-demand","result":)" + c.expected + "}");
    }
    auto bad = application_read_json(
        R"({"contractName":"TillerwiseApplicationReadRequest","contractVersion":1,"operation":"cross-log-demand"})");
    // Has to stop the test if the call succeeded, because error() is meaningful just for a failed
    // result.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "cross-log-demand needs a list of `logs`");
}


}  // namespace
}  // namespace tillerwise::host::application_read

namespace tillerwise::host::application_read {
namespace {

TEST(ApplicationReadTest, AnalysisWorkPolicyWaitsForTheRunningOperation) {
    struct Case {
        std::string_view fields, expected;
    };
    // A missing operation and an explicit null mean the same. While an operation is in a running
    // phase, automatic analysis is held back and its id is named. The phases "completed" and
    // "failed" both release it, and the id goes back to null although the request still contains
    // one; a failed operation must not block analysis for good.
    const Case cases[] = {
        {"", R"({"automaticAnalysisAllowed":true,"operationId":null})"},
        {R"("applicationOperation":null)", R"({"automaticAnalysisAllowed":true,"operationId":null})"},
        {R"("applicationOperation":{"operationId":"web-open-1","phase":"initializing-analysis"})",
         R"({"automaticAnalysisAllowed":false,"operationId":"web-open-1"})"},
        {R"("applicationOperation":{"operationId":"web-open-1","phase":"completed"})", R"({"automaticAnalysisAllowed":true,"operationId":null})"},
        {R"("applicationOperation":{"operationId":"web-close-2","phase":"failed"})", R"({"automaticAnalysisAllowed":true,"operationId":null})"},
    };
    for (const Case& c : cases) {
        auto answer = json::parse(read(request("analysis-work-policy", c.fields)));
        ASSERT_TRUE(answer) << c.fields;
        EXPECT_EQ(json::to_text(*answer->find("result")), c.expected) << c.fields;
    }
    // A text in place of the operation object is refused and not treated as "nothing is running".
    EXPECT_EQ(read(request("analysis-work-policy", R"("applicationOperation":"open")")),
              "error: analysis-work-policy `applicationOperation` must be an application operation or null");
}

TEST(ApplicationReadTest, SettingsEditPolicyNamesPanelFamiliesAndTheirDefaults) {
    auto policy = json::parse(read(request("settings-edit-policy")));
    ASSERT_TRUE(policy);
    const json::Value& result = *policy->find("result");
    EXPECT_EQ(result.find("pickerContractName")->as_string(), "TillerwisePickerState");
    // Read as an unsigned integer, matching the `u` literal and avoiding a signed comparison
    // warning in EXPECT_EQ.
    EXPECT_EQ(result.find("pickerContractVersion")->as_unsigned(), 1u);
    const auto& families = result.find("families")->as_array();
    // A lower bound, not an exact count, so adding a family does not break the test; the names
    // that matter are checked after the loop.
    ASSERT_GE(families.size(), 10u);
    std::vector<std::string> ids;
    for (const json::Value& family : families) {
        // The reference points into `policy`, which outlives the loop, while `ids` keeps its own
        // copy for the searches below.
        const std::string& id = family.find("id")->as_string();
        ids.push_back(id);
        // Every family's default carries the family's own contract.
        auto answer = json::parse(read(request("settings-policy", R"("featureId":")" + id + R"(","action":"restore")")));
        ASSERT_TRUE(answer) << id;
        const json::Value& value = *answer->find("result")->find("value");
        // Checked before the contract name is read, as the next line looks up a member of this
        // value and dereferences it.
        ASSERT_TRUE(value.is_object()) << id;
        EXPECT_EQ(value.find("contractName")->as_string(), family.find("contractName")->as_string()) << id;
    }
    // These families must be listed; others may stand beside them without failing the test.
    for (std::string_view wanted : {"display", "graph", "polar", "table", "track"}) {
        EXPECT_NE(std::find(ids.begin(), ids.end(), wanted), ids.end()) << wanted;
    }
    // Workspaces committed by other flows while a panel is open are not owned by an edit.
    for (std::string_view outside : {"tuning", "video", "help", "lines", "filters", "picker"}) {
        EXPECT_EQ(std::find(ids.begin(), ids.end(), outside), ids.end()) << outside;
    }

    // "picker" is not listed as a family, as the loop above checks, but its default can still be
    // restored through settings-policy.
    auto picker = json::parse(read(request("settings-policy", R"("featureId":"picker","action":"restore")")));
    ASSERT_TRUE(picker);
    EXPECT_TRUE(picker->find("result")->find("value")->find("pickers")->is_object());
    // A feature the operation does not know is an error naming the feature, not an empty default.
    EXPECT_EQ(read(request("settings-policy", R"("featureId":"sails","action":"restore")")),
              "error: unknown settings feature sails");
    // "restore" is the one action this operation accepts, even for a known feature.
    EXPECT_EQ(read(request("settings-policy", R"("featureId":"graph","action":"apply")")),
              R"(error: settings-policy `action` must be "restore")");
    EXPECT_EQ(read(request("settings-policy", R"("action":"restore")")), "error: settings-policy needs a `featureId`");
}

TEST(ApplicationReadTest, VideoMediaNormalizesTheStoredDocument) {
    // No stored document reads as the defaults; a stored one comes back in its canonical form.
    auto defaulted = json::parse(read(request("video-media", R"("action":"normalize","current":null)")));
    ASSERT_TRUE(defaulted);
    const json::Value& doc = *defaulted->find("result");
    EXPECT_EQ(doc.find("contractName")->as_string(), "TillerwiseVideoMediaAssociations");
    // This is the version of the stored media document, 2, and not the version of the answer's
    // envelope, which is 1.
    EXPECT_EQ(doc.find("contractVersion")->as_unsigned(), 2u);
    auto stored = json::parse(read(request("video-media", R"("action":"normalize","current":{"catalogRevision":3})")));
    ASSERT_TRUE(stored);
    // A stored document with nothing but its revision is accepted, and normalizing keeps the
    // revision at 3 instead of counting it as a change.
    EXPECT_EQ(stored->find("result")->find("catalogRevision")->as_unsigned(), 3u);
    // Both `action` and `current` are missing here, and the missing action is what gets reported.
    EXPECT_EQ(read(request("video-media")), "error: video-media needs a text `action`");
    EXPECT_EQ(read(request("video-media", R"("action":"shuffle")")), "error: video-media action shuffle is not available");
}

// A stored catalogue at revision 4: sources "bow" (+2 s) and "stern", videos b1 and b2 of "bow",
// a photo of "stern".
constexpr std::string_view kCatalogue =
    R"({"contractVersion":2,"catalogRevision":4,"groups":[{"id":"bow","offsetMs":2000},{"id":"stern","offsetMs":0}],)"
    R"("associations":[{"id":"b1","kind":"video","groupId":"bow","recordedStartTsMs":1000,"durationMs":5000,"individualOffsetMs":100},)"
    R"({"id":"b2","kind":"video","groupId":"bow","recordedStartTsMs":9000,"durationMs":5000},)"
    R"({"id":"p1","kind":"photo","groupId":"stern","recordedStartTsMs":3000}]})";

// Asks for a change to kCatalogue and returns the `result`. `fields` must not be empty, because a
// comma follows it. Each call starts again from revision 4, so plans in one test do not build on
// each other. A refused plan answers `error: ...`, which is not JSON, so the EXPECT fails and
// prints that message; use a `refused` lambda where an error is expected.
json::Value plan(std::string_view fields) {
    const std::string answer = read(request("video-media", std::string(fields) + R"(,"current":)" + std::string(kCatalogue)));
    auto parsed = json::parse(answer);
    EXPECT_TRUE(parsed && parsed->is_object()) << answer;
    return parsed && parsed->is_object() ? *parsed->find("result") : json::Value();
}

// Writes one field of each association as `id=value;` in catalogue order, with `-` where the item
// lacks the field. This checks the changed item, its untouched neighbours and the order in one
// comparison. Values are JSON text, so strings keep their quotes: `b1="bow";`.
std::string ids_and(const json::Value& p, std::string_view key) {
    std::string out;
    for (const json::Value& item : p.find("value")->find("associations")->as_array()) {
        const json::Value* v = item.find(key);
        out += item.find("id")->as_string() + "=" + (v ? json::to_text(*v) : "-") + ";";
    }
    return out;
}

TEST(ApplicationReadTest, VideoMediaPlans) {
    // `key` selects the field that ids_and() prints for the row, the one the action is meant to
    // change or, for "replace", to leave alone.
    struct Case {
        const char* fields;
        const char* key;
        const char* expected;
    } cases[] = {
        {R"("action":"adjust","ids":["b1","p1"],"deltaMs":-250)", "individualOffsetMs", "b1=-150.0;b2=0.0;p1=-250.0;"},
        {R"("action":"reset","ids":["b1"])", "individualOffsetMs", "b1=0.0;b2=0.0;p1=0.0;"},
        {R"("action":"reference","ids":["b2"],"timestampReference":"end")", "timestampReference",
         R"(b1="start";b2="end";p1="start";)"},
        {R"("action":"move","ids":["b2"],"groupId":"stern")", "groupId", R"(b1="bow";b2="stern";p1="stern";)"},
        {R"("action":"move","ids":["b1"],"groupId":"deck","group":{"id":"deck","name":"Deck","offsetMs":0})", "groupId",
         R"(b1="deck";b2="bow";p1="stern";)"},
        {R"("action":"remove","ids":["b1","p1"])", "id", R"(b2="b2";)"},
        {R"("action":"group-remove","groupId":"bow","removeMedia":false)", "individualOffsetMs", "b1=2100.0;b2=2000.0;p1=0.0;"},
        {R"("action":"group-remove","groupId":"bow","removeMedia":true)", "groupId", R"(p1="stern";)"},
        {R"("action":"import","items":[{"id":"n1","kind":"audio","groupId":"rec","recordedStartTsMs":5}],"groups":[{"id":"rec","offsetMs":0}])",
         "groupId", R"(b1="bow";b2="bow";p1="stern";n1="rec";)"},
        {R"("action":"replace","item":{"id":"b2","kind":"video","groupId":"stern","fileRef":{"name":"new.mp4"},"recordedStartTsMs":9000,"durationMs":5000})",
         "groupId", R"(b1="bow";b2="bow";p1="stern";)"},
        {R"("action":"metadata-refresh","items":[{"id":"p1","sourceMetadata":{"captureTimestampMs":3500,"source":"exif-original"}}])",
         "captureTimestampMs", "b1=-;b2=-;p1=3500.0;"},
        {R"("action":"repair-gopro","items":[{"id":"b2","captureTimestampMs":6000}])", "captureTimestampMs",
         "b1=-;b2=6000.0;p1=-;"},
    };
    // Adjusting adds to the present correction: b1 goes from 100 to -150 and p1 from 0 to -250
    // with a delta of -250. Removing "bow" but keeping its media gives b1 2000 + 100 = 2100 and b2
    // 2000. Imported items go to the end. "replace" keeps b2 in "bow" even though the new item
    // names "stern".
    for (const Case& c : cases) {
        const json::Value p = plan(c.fields);
        ASSERT_TRUE(p.is_object()) << c.fields;
        EXPECT_TRUE(p.find("changed")->as_bool()) << c.fields;
        // The plan names the revision it was made from, 4, so that whoever stores it can tell
        // whether the catalogue has moved on since.
        EXPECT_EQ(p.find("expectedRevision")->as_unsigned(), 4u) << c.fields;
        // Each of these edits raises the revision by exactly one, however many items it touches.
        EXPECT_EQ(p.find("value")->find("catalogRevision")->as_unsigned(), 5u) << c.fields;
        EXPECT_EQ(ids_and(p, c.key), c.expected) << c.fields;
    }
    // The removed source's correction moved into its items: their session times stay.
    EXPECT_EQ(json::to_text(*plan(R"("action":"group-remove","groupId":"bow","removeMedia":false)").find("value")->find("groups")),
              R"([{"color":"#57a9e5","id":"stern","name":"Source","offsetMs":0.0,"timestampReference":"start"}])");
    const json::Value imported = plan(R"("action":"import","items":[{"id":"n1","kind":"video"}])");
    // Index 3 is the new item, behind the three stored ones. With just an id and a kind the import
    // is accepted, but its timestamp is flagged for review.
    EXPECT_TRUE(imported.find("value")->find("associations")->as_array()[3].find("timestampDecision")->find("needsReview")->as_bool());
    const json::Value saved = plan(R"("action":"group-save","position":0,"group":{"id":"stern","name":"Stern","offsetMs":-500})");
    // After the save, the first source carries the new -500; before it, that place belonged to
    // "bow" with 2000. A negative source correction is allowed.
    EXPECT_EQ(json::to_text(*saved.find("value")->find("groups")->as_array()[0].find("offsetMs")), "-500.0");

    // Data edits are not catalogue changes; a plan that changes nothing says so.
    const json::Value data = plan(R"("action":"data","display":{"textColor":"#FFFFFF"},"referenceLogId":"a")");
    EXPECT_TRUE(data.find("changed")->as_bool());
    // `changed` is true but the revision stays at 4, so `changed` alone doesn't tell that the
    // catalogue moved on.
    EXPECT_EQ(data.find("value")->find("catalogRevision")->as_unsigned(), 4u);
    // Colours are stored in lower case: "#FFFFFF" comes back as "#ffffff".
    EXPECT_EQ(data.find("value")->find("display")->find("textColor")->as_string(), "#ffffff");
    // An unknown media id in an adjustment is no error; the plan simply reports no change. An
    // unknown source in "group-remove" is refused further down.
    EXPECT_FALSE(plan(R"("action":"adjust","ids":["zz"],"deltaMs":5)").find("changed")->as_bool());

    // Sends the same request as plan() but returns the raw text, since plan() counts an error
    // answer as a test failure.
    auto refused = [&](std::string_view fields) {
        return read(request("video-media", std::string(fields) + R"(,"current":)" + std::string(kCatalogue)));
    };
    EXPECT_EQ(refused(R"("action":"reference","ids":["b2"],"timestampReference":"middle")"), "error: Choose Start or End.");
    // "b1" is already in the catalogue, so uniqueness is checked against stored items and not just
    // within the import.
    EXPECT_EQ(refused(R"("action":"import","items":[{"id":"b1","kind":"video"}])"), "error: Media identities must be unique.");
    EXPECT_EQ(refused(R"("action":"import","items":[{"id":"n","kind":"film"}])"), "error: Unsupported media type.");
    // "unassigned" is not a source in kCatalogue and is still refused, so that id is reserved.
    EXPECT_EQ(refused(R"("action":"group-save","position":0,"group":{"id":"unassigned","offsetMs":0})"),
              "error: Source identities must be unique.");
    EXPECT_EQ(refused(R"("action":"group-remove","groupId":"gone")"), "error: Media changed. Review the operation again.");
    EXPECT_EQ(refused(R"("action":"adjust","ids":["b1"],"deltaMs":"soon")"), "error: Enter a valid time correction.");
    // A missing `ids` list is refused, so a remove without ids cannot be read as "remove nothing"
    // or "remove everything".
    EXPECT_EQ(refused(R"("action":"remove")"), "error: video-media needs a list of media `ids`");
}

TEST(ApplicationReadTest, VideoMediaAlignmentPlans) {
    // b1 starts at 1000 on its own clock, its source "bow" adds 2000 and its own correction 100.
    struct Case {
        const char* fields;
        // The whole alignment as canonical text. In it, cursor = recording start + source
        // correction + own correction + local time. First row: 1000 + 2000 - 62500 + 500 = -59000.
        const char* alignment;
    } cases[] = {
        {R"("offsetText":"-1:02.5","localTimeMs":500)",
         R"({"cursorTsMs":-59000.0,"individualOffsetMs":-62500.0,"localTimeMs":500.0,"offsetText":"-62.500","recordingStartTsMs":1000.0})"},
        {R"("offsetText":"0.1","nudgeMs":-100,"localTimeMs":9000)",
         R"({"cursorTsMs":8000.0,"individualOffsetMs":0.0,"localTimeMs":5000.0,"offsetText":"0.000","recordingStartTsMs":1000.0})"},
        {R"("localTimeMs":1000,"matchTimestampMs":10000)",
         R"({"cursorTsMs":10000.0,"individualOffsetMs":6000.0,"localTimeMs":1000.0,"offsetText":"6.000","recordingStartTsMs":1000.0})"},
        {R"("groupId":"stern","preserveGroupTime":true)",
         R"({"cursorTsMs":3100.0,"individualOffsetMs":2100.0,"localTimeMs":0.0,"offsetText":"2.100","recordingStartTsMs":1000.0})"},
        {R"("recordingStartTsMs":4000,"offsetText":"0")",
         R"({"cursorTsMs":6000.0,"individualOffsetMs":0.0,"localTimeMs":0.0,"offsetText":"0.000","recordingStartTsMs":4000.0})"},
    };
    // Second row: "0.1" is 100 ms, the nudge of -100 brings it to 0, and the local time 9000 is
    // capped at the duration of 5000. Third row: to put local time 1000 at 10000, the correction
    // becomes 10000 - 1000 - 1000 - 2000 = 6000. Fourth row: b1 started at 3100 under "bow";
    // "stern" adds 0, so its own correction becomes 2100 to keep that start.
    for (const Case& c : cases) {
        const json::Value p = plan(std::string(R"("action":"alignment","mediaId":"b1",)") + c.fields);
        ASSERT_TRUE(p.is_object()) << c.fields;
        EXPECT_EQ(json::to_text(*p.find("alignment")), c.alignment) << c.fields;
        // The revision rises to 5 as with the other catalogue edits, including the row that just
        // moves b1 to another source.
        EXPECT_EQ(p.find("value")->find("catalogRevision")->as_unsigned(), 5u) << c.fields;
    }
    // The source's own correction is never changed here.
    const json::Value moved = plan(R"("action":"alignment","mediaId":"b1","groupId":"stern","preserveGroupTime":true)");
    EXPECT_EQ(ids_and(moved, "groupId"), R"(b1="stern";b2="bow";p1="stern";)");
    // Index 0 is still "bow", with its 2000 untouched; the time was kept by changing b1's own
    // correction.
    EXPECT_EQ(json::to_text(*moved.find("value")->find("groups")->as_array()[0].find("offsetMs")), "2000.0");

    // Adds the action itself, so the cases below start with the media id, and returns the error
    // text that plan() would report as a failure.
    auto refused = [&](std::string_view fields) {
        return read(request("video-media", R"("action":"alignment",)" + std::string(fields) + R"(,"current":)" + std::string(kCatalogue)));
    };
    // Behind a colon the seconds must stay below 60: "1:75" is refused, while "-1:02.5" is
    // accepted above.
    EXPECT_EQ(refused(R"("mediaId":"b1","offsetText":"1:75")"), "error: Enter a valid time correction before applying.");
    EXPECT_EQ(refused(R"("mediaId":"b1","offsetText":"soon")"), "error: Enter a valid time correction before applying.");
    EXPECT_EQ(refused(R"("mediaId":"gone")"), "error: Media changed. Cancel and reopen the editor.");
    EXPECT_EQ(refused(R"("mediaId":"b1","recordingStartTsMs":"today")"), "error: Enter a complete recording date and time.");
    // p1 has no `durationMs`, and without a duration the start can't be worked out from an end
    // time.
    EXPECT_EQ(refused(R"("mediaId":"p1","timestampReference":"end")"), "error: A recording duration is required for End timestamps.");
}

TEST(ApplicationReadTest, VideoMediaInstallsTheSampleOnce) {
    const json::Value first = plan(R"("action":"install-sample-video","sampleRaceOpen":true)");
    // Stops here if nothing was installed, since the last association would then be p1 and the
    // checks below would mislead.
    ASSERT_TRUE(first.find("changed")->as_bool());
    const json::Value& value = *first.find("value");
    // This number in the document is the lasting mark that the sample was installed.
    EXPECT_EQ(value.find("bundledSampleVideoVersion")->as_unsigned(), 1u);
    // The sample is appended behind the stored items, so it is the last association.
    const json::Value& sample = value.find("associations")->as_array().back();
    EXPECT_EQ(json::to_text(*sample.find("fileRef")),
              R"({"name":"sample-race-track-test.mp4","persistenceKind":"bundled-sample","persistentId":"sample-race-track-video-v1",)"
              R"("relativePath":"sample-race-track-test.mp4"})");
    // Once installed (even when the user removed the clip since) it is not added again.
    std::string installed = json::to_text(value);
    // The request is written out because plan() would append kCatalogue again; this call needs the
    // document that the first install produced.
    auto again = json::parse(read(request("video-media", R"("action":"install-sample-video","sampleRaceOpen":true,"current":)" +
                                                             installed)));
    EXPECT_FALSE(again->find("result")->find("changed")->as_bool());
    // With the sample race closed nothing is installed, even into a catalogue that has never had
    // the sample.
    EXPECT_FALSE(plan(R"("action":"install-sample-video","sampleRaceOpen":false)").find("changed")->as_bool());
}

// Like plan(), but for playback: it adds the same catalogue and one log covering 4000 to 20000.
// `fields` must not be empty, because a comma follows it.
json::Value playback(std::string_view fields) {
    const std::string answer = read(request("video-playback", std::string(fields) + R"(,"current":)" + std::string(kCatalogue) +
                                                                R"(,"intervals":[{"logId":"a","fromTsMs":4000,"toTsMs":20000}])"));
    auto parsed = json::parse(answer);
    EXPECT_TRUE(parsed && parsed->is_object()) << answer;
    return parsed && parsed->is_object() ? *parsed->find("result") : json::Value();
}

TEST(ApplicationReadTest, VideoPlaybackTargets) {
    // b1 maps to [3100, 8100), b2 to [11000, 16000); the logs cover [4000, 20000].
    const json::Value at = playback(R"("cursorTsMs":5000)");
    // b1 starts at 1000 + 2000 + 100 = 3100 and lasts 5000, so the cursor at 5000 lies inside it.
    // b2 has no correction of its own and starts at 9000 + 2000 = 11000.
    EXPECT_EQ(json::to_text(*at.find("activeVideoId")), R"("b1")");
    EXPECT_EQ(json::to_text(*at.find("previousVideoId")), "null");
    EXPECT_EQ(json::to_text(*at.find("nextVideoId")), R"("b2")");
    // A target is worked out just when the request names `openMediaId`; moving the cursor alone
    // opens nothing.
    EXPECT_TRUE(at.find("openTarget")->is_null());
    // 9000 lies in the gap between the end of b1 at 8100 and the start of b2 at 11000, so each
    // neighbour is found on its own side.
    const json::Value between = playback(R"("cursorTsMs":9000)");
    EXPECT_EQ(json::to_text(*between.find("previousVideoId")), R"("b1")");
    EXPECT_EQ(json::to_text(*between.find("nextVideoId")), R"("b2")");

    struct Case {
        const char* fields;
        const char* target;
    } cases[] = {
        // b1 starts before the logs: its first open plays it from its beginning in preview.
        {R"("openMediaId":"b1","cursorTsMs":3100)",
         R"({"cursorTsMs":null,"groupId":"bow","localTimeMs":0.0,"mediaId":"b1","mode":"preview"})"},
        {R"("openMediaId":"b1","cursorTsMs":5100)",
         R"({"cursorTsMs":5100.0,"groupId":"bow","localTimeMs":2000.0,"mediaId":"b1","mode":"synchronized"})"},
        {R"("openMediaId":"b2")",
         R"({"cursorTsMs":11000.0,"groupId":"bow","localTimeMs":0.0,"mediaId":"b2","mode":"synchronized"})"},
        {R"("openMediaId":"p1")",
         R"({"cursorTsMs":null,"groupId":"stern","localTimeMs":0.0,"mediaId":"p1","mode":"preview"})"},
    };
    // Local time is the cursor minus the clip's start: 5100 - 3100 = 2000 for b1. b2 is opened
    // without a cursor and begins at its own start, 11000, which the logs cover. p1 lies at 3000,
    // before the logs begin at 4000, and gets a preview with a null cursor.
    for (const Case& c : cases) EXPECT_EQ(json::to_text(*playback(c.fields).find("openTarget")), c.target) << c.fields;
}

// The operation keeps no history itself: the caller sends the stack with each request and stores
// the one that comes back.
std::string history(std::string_view fields) {
    return read(request("video-range-history", fields));
}

TEST(ApplicationReadTest, VideoRangeHistory) {
    // Deliberately left open after `"result":`, so each expected text ends with one extra brace to
    // close the envelope.
    const std::string wrapped = R"({"contractName":"TillerwiseApplicationReadResult","contractVersion":1,"operation":"video-range-history","result":)";
    // A push puts the present range on the end of the history and makes the target the new range.
    EXPECT_EQ(history(R"("action":"push","range":{"fromTsMs":0,"toTsMs":100},"target":{"fromTsMs":10,"toTsMs":20},"history":[])"),
              wrapped + R"({"history":[{"fromTsMs":0.0,"toTsMs":100.0}],"range":{"fromTsMs":10.0,"toTsMs":20.0}}})");
    // Back takes the last entry, 5 to 50, and leaves the older one. The range being left, 10 to
    // 20, is not kept, so there is no way forward again.
    EXPECT_EQ(history(R"("action":"back","range":{"fromTsMs":10,"toTsMs":20},"history":[{"fromTsMs":0,"toTsMs":100},{"fromTsMs":5,"toTsMs":50}])"),
              wrapped + R"({"history":[{"fromTsMs":0.0,"toTsMs":100.0}],"range":{"fromTsMs":5.0,"toTsMs":50.0}}})");
    // Going back with an empty history is no error; the range stays as it is.
    EXPECT_EQ(history(R"("action":"back","range":{"fromTsMs":10,"toTsMs":20},"history":[])"),
              wrapped + R"({"history":[],"range":{"fromTsMs":10.0,"toTsMs":20.0}}})");
    // Fit spans all the logs, from the earliest start (-5, log b) to the latest end (50, log a).
    // It also pushes the present range, so back can undo it.
    EXPECT_EQ(history(R"("action":"fit","range":{"fromTsMs":10,"toTsMs":20},"history":[],"intervals":[{"logId":"a","fromTsMs":0,"toTsMs":50},{"logId":"b","fromTsMs":-5,"toTsMs":40}])"),
              wrapped + R"({"history":[{"fromTsMs":10.0,"toTsMs":20.0}],"range":{"fromTsMs":-5.0,"toTsMs":50.0}}})");
    EXPECT_EQ(history(R"("action":"fit","history":[])"), "error: Video time range needs open logs");
    // A range running backwards, 20 to 10, is refused and not swapped into order.
    EXPECT_EQ(history(R"("action":"push","target":{"fromTsMs":20,"toTsMs":10})"),
              "error: video-range-history push needs a finite ordered `target` range");
    EXPECT_EQ(history(R"("action":"zoom")"), "error: video-range-history `action` must be fit, back or push");
}

TEST(ApplicationReadTest, BoatColorStyleAnswersTheCoreStyle) {
    const std::string prefix =
        R"({"contractName":"TillerwiseApplicationReadResult","contractVersion":1,"operation":"boat-color-style","result":)";
    // `result` holds just the inner object; the loop adds the envelope in front and the closing
    // brace behind.
    struct Case {
        std::string_view fields, result;
    };
    const Case cases[] = {
        // The neutral boat turns light on the dark surface; blue text there gets a white outline.
        {R"("boatNumber":4,"background":"#0F1720")", R"({"fill":"#F5FBFF","outline":null,"outlineOpacity":0.0,"outlineWidth":0.0})"},
        {R"("color":"#0000ff","background":"#0F1720","kind":"text")",
         R"({"fill":"#0000FF","outline":"#FFFFFF","outlineOpacity":0.65,"outlineWidth":0.8})"},
        {R"("color":"#0000ff","background":"#0F1720","kind":"line")",
         R"({"fill":"#0000FF","outline":null,"outlineOpacity":0.0,"outlineWidth":0.0})"},
    };
    // The same blue on the same dark surface gets an outline as text and none as a line, so `kind`
    // decides. Colours come back in upper case, "#0000ff" as "#0000FF".
    for (const Case& c : cases) EXPECT_EQ(read(request("boat-color-style", c.fields)), prefix + std::string(c.result) + "}") << c.fields;
    // The background is required even when the colour is given outright, since the style depends
    // on both.
    EXPECT_EQ(read(request("boat-color-style", R"("color":"#000000")")), "error: boat style requires a background");
    // Boat numbers start at 1. A 0 is refused even though the request also gives a usable colour,
    // so the number is checked and not skipped.
    EXPECT_EQ(read(request("boat-color-style", R"("boatNumber":0,"color":"#000000","background":"#FFFFFF")")),
              "error: boat number must be a positive safe integer");
}


}  // namespace
}  // namespace tillerwise::host::application_read
