// Manual value entry: the order of validate, number and time entry, coordinate entry, and
// present-then-validate round trips of every kind.

#include "json/value.hpp"
#include "json/writer.hpp"
#include "session/value_entry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::value_entry {
namespace {

// These tests send JSON requests to validate and compare its JSON result as text. Most requests
// are written as literals and parsed on the way in; others are built with the JSON API. Table
// tests hold rows of request and expected text and run them through expect_rows, which compares
// either the whole result or a short form of message, or value and text. The coordinate table and
// the random round trips build their own requests and look at the value alone. The tests share no
// mutable state, so they can run in any order. The hint below is compared character by character
// inside the expected results for time kinds.
constexpr std::string_view kHint = "Seconds, mm:ss or hh:mm:ss. Example: 120 = 02:00.";

// A request that does not parse is reported with its text, but the test goes on: the caller gets a
// default Value instead of reading an empty parse result. A typing error in a table row therefore
// shows up twice, once here and usually again as a mismatch in that row.
json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(*v) : json::Value();
}

// Compares the complete result, so an extra, missing or renamed key fails the test as well as a
// wrong value. The expected texts list their keys in alphabetical order at each level, and a new
// row has to do the same to match.
std::string result_of(std::string_view request) { return json::to_text(validate(parsed(request))); }

// The message of a failure, else the value's JSON and the canonical text.
std::string outcome(const json::Value& request) {
    // A result with a message counts as a failure and its other keys are ignored. Without a
    // message the result must hold a value, because it is dereferenced without a check. The text
    // may be absent, as it is when a single candidate timestamp is accepted, and then a fixed
    // placeholder stands in for it.
    const json::Value r = validate(request);
    if (const json::Value* message = r.find("message")) return message->as_string();
    const json::Value* text = r.find("text");
    return json::to_text(*r.find("value")) + " | " + (text ? text->as_string() : "(no text)");
}
std::string outcome(std::string_view request) { return outcome(parsed(request)); }

// Opens the object and puts the hint first, where it belongs in alphabetical key order. The
// argument supplies the remaining members and also the closing brace, so a caller that leaves the
// brace out gets an expected text that can never match.
std::string with_hint(std::string_view before_hint) {
    return "{\"hint\":\"" + std::string(kHint) + "\"," + std::string(before_hint);
}

// The request is a view, so a request assembled at run time has to live in a named string until
// expect_rows returns; list_100 and too_many_digits are held that way. The expected text owns its
// storage because many rows concatenate it from temporaries.
struct Row {
    std::string_view request;
    std::string expected;
};

void expect_rows(const std::vector<Row>& rows, bool whole_result) {
    for (const Row& row : rows) {
        EXPECT_EQ(whole_result ? result_of(row.request) : outcome(row.request), row.expected) << row.request;
    }
}

// The order shows in requests where two steps could answer. A clock text of 25:00:00 with one
// candidate gives the clock message, so the value is checked before the candidates. The unknown
// format x with one valid candidate still succeeds, so candidates come before the format. An empty
// optional clock with secondsPerUnit 0 fails on the time unit, so being empty does not skip that
// check.
TEST(ValueEntryTest, ValidateStepsInOrder) {
    // The start of the segment object for a signed offset, cut just before the text so that a row
    // can add its own. In the first row " -1:30 " is trimmed and becomes -(60 + 30) = -90. The
    // segment keeps the typed ASCII minus, while the preview uses the typographic minus sign, so
    // the two must not be swapped in an expected text.
    const std::string offset_time = R"({"decimal":true,"label":"Time","signed":true,"text":)";
    // Fields win over text: 0, 1, 30 beside the text 7 gives 60 + 30 = 90. A field that is not a
    // string counts as empty and does not fall back to the text. numericInputScale divides what is
    // typed and multiplies what is shown, so 25 at scale 10 is stored as 2.5 and a stored 7 is
    // shown as 70. With scale 5e-324 the division of 2 overflows, hence the finite-number message.
    // An action other than present, here check, reads the text and ignores the value.
    expect_rows(
        {
            // Not an object, or no kind.
            {"[]", R"({"message":"Missing value-entry kind.","valid":false})"},
            {R"("5")", R"({"message":"Missing value-entry kind.","valid":false})"},
            {R"({"descriptor":{"kind":5},"text":"5"})", R"({"message":"Missing value-entry kind.","valid":false})"},
            // A signed offset, and its segments by field count.
            {R"({"descriptor":{"kind":"offset","signed":true},"text":" -1:30 "})",
             with_hint(R"("preview":"−01:30","segments":[)" + offset_time +
                       R"("-1:30","time":true}],"text":"-90","valid":true,"value":-90.0})")},
            {R"({"descriptor":{"kind":"offset","signed":true},"fields":["1","30"]})",
             R"({"message":"Complete every value segment.","valid":false})"},
            {R"({"descriptor":{"kind":"offset","signed":true},"fields":["0","1","30"],"text":"7"})",
             with_hint(R"("preview":"01:30","segments":[)" + offset_time +
                       R"("0:1:30","time":true}],"text":"90","valid":true,"value":90.0})")},
            {R"({"descriptor":{"kind":"clock"},"fields":["12","30"]})",
             R"({"message":"Complete every value segment.","valid":false})"},
            {R"({"descriptor":{"kind":"decimal"},"fields":["1","2"]})",
             R"({"message":"Complete every value segment.","valid":false})"},
            {R"({"descriptor":{"kind":"decimal"},"fields":[5],"text":"5"})",
             R"({"message":"Enter a value.","valid":false})"},
            {R"({"descriptor":{"kind":"coordinates"},"format":"dm","fields":["43","30","N","16","15"]})",
             R"({"message":"Complete both coordinates.","valid":false})"},
            {R"({"descriptor":{"kind":"coordinates"},"format":"utm","fields":["43","N","16","E"]})",
             R"({"message":"Unknown coordinate format.","valid":false})"},
            {R"({"descriptor":{"kind":"latitude"},"fields":["43.5"," "]})",
             R"({"message":"Complete every coordinate segment.","valid":false})"},
            // Present: a rule per value shape, and a scaled value kept as stored.
            {R"({"descriptor":{"kind":"clock"},"action":"present","value":3723.5,"text":"1"})",
             with_hint(R"("preview":"01:02:03.5","segments":[{"decimal":true,"label":"Time","signed":false,)"
                       R"("text":"01:02:3.5","time":true}],"text":"01:02:03.5","valid":true,"value":3723.5})")},
            {R"({"descriptor":{"kind":"decimal","numericInputScale":10},"text":"25"})",
             R"({"segments":[{"decimal":true,"label":"Value","signed":false,"text":"25"}],"text":"2.5","valid":true,"value":2.5})"},
            {R"({"descriptor":{"kind":"decimal","numericInputScale":10},"action":"present","value":2.5})",
             R"({"segments":[{"decimal":true,"label":"Value","signed":false,"text":"25"}],"text":"2.5","valid":true,"value":2.5})"},
            {R"({"descriptor":{"kind":"integer","numericInputScale":10,"label":"Knots"},"action":"present","value":7})",
             R"({"segments":[{"decimal":false,"label":"Knots","signed":false,"text":"70"}],"text":"7","valid":true,"value":7})"},
            {R"({"descriptor":{"kind":"decimal","numericInputScale":5e-324},"text":"2"})",
             R"({"message":"Enter a finite number.","valid":false})"},
            {R"({"descriptor":{"kind":"coordinates"},"action":"present","value":{"latitude":43,"longitude":-16.5}})",
             R"({"previews":["43.00000000° N; 16.50000000° W","43° 0.000000′ N; 16° 30.000000′ W",)"
             R"("43° 0′ 0.0000″ N; 16° 30′ 0.0000″ W"],"segments":[)"
             R"({"decimal":true,"label":"Latitude degrees","signed":false,"text":"43"},)"
             R"({"choices":["N","S"],"label":"Latitude hemisphere","text":"N"},)"
             R"({"decimal":true,"label":"Longitude degrees","signed":false,"text":"16.5"},)"
             R"({"choices":["E","W"],"label":"Longitude hemisphere","text":"W"}],)"
             R"("text":"43.0; -16.5","valid":true,"value":{"latitude":43.0,"longitude":-16.5}})"},
            {R"({"descriptor":{"kind":"number-list"},"action":"present","value":[3,1.5]})",
             R"({"segments":[{"decimal":true,"label":"Value","signed":false,"text":"3 1.5"}],"text":"3 1.5","valid":true,"value":[3.0,1.5]})"},
            {R"({"descriptor":{"kind":"number-list"},"action":"present","value":[3,"1"]})",
             R"({"message":"Invalid prepared value.","valid":false})"},
            {R"({"descriptor":{"kind":"decimal"},"action":"present","value":true})",
             R"({"message":"Invalid prepared value.","valid":false})"},
            {R"({"descriptor":{"kind":"decimal"},"action":"present","value":null,"text":"4"})",
             R"({"message":"Enter a value.","valid":false})"},
            {R"({"descriptor":{"kind":"decimal"},"action":"check","value":true,"text":"4"})",
             R"({"segments":[{"decimal":true,"label":"Value","signed":false,"text":"4"}],"text":"4","valid":true,"value":4.0})"},
            // Candidate instants, after the prepared value and before the format.
            {R"({"descriptor":{"kind":"clock"},"text":"02:30:00","candidateTimestamps":[]})",
             R"({"message":"This local time does not exist on the selected date. Choose another time.","valid":false})"},
            {R"({"descriptor":{"kind":"clock"},"text":"02:30:00","candidateTimestamps":[1,2]})",
             R"({"message":"This local time occurs twice. Choose an unambiguous time or edit in UTC.","valid":false})"},
            {R"({"descriptor":{"kind":"clock"},"text":"02:30:00","format":"x","candidateTimestamps":[1700000000000]})",
             R"({"timestampMs":1700000000000,"valid":true,"value":9000.0})"},
            {R"({"descriptor":{"kind":"clock"},"text":"02:30:00","candidateTimestamps":["1"]})",
             R"({"message":"Invalid timestamp.","valid":false})"},
            {R"({"descriptor":{"kind":"clock"},"text":"02:30:00","candidateTimestamps":null})",
             R"({"message":"Invalid time candidates.","valid":false})"},
            {R"({"descriptor":{"kind":"clock"},"text":"25:00:00","candidateTimestamps":[1]})",
             R"({"message":"Use a clock time within the selected day.","valid":false})"},
            // The format is checked for every kind.
            {R"({"descriptor":{"kind":"decimal"},"text":"5","format":"utm"})",
             R"({"message":"Unknown coordinate format.","valid":false})"},
            // Empty optional entries: the template of a zero with its texts emptied.
            {R"({"descriptor":{"kind":"decimal","optional":true},"text":"  "})",
             R"({"segments":[{"decimal":true,"label":"Value","signed":false,"text":""}],"text":"","valid":true,"value":null})"},
            {R"({"descriptor":{"kind":"duration","optional":true,"min":10},"text":""})",
             with_hint(R"("preview":"00","segments":[{"decimal":true,"label":"Time","signed":false,"text":"",)"
                       R"("time":true}],"text":"","valid":true,"value":null})")},
            {R"({"descriptor":{"kind":"coordinates","optional":true},"text":""})",
             R"({"previews":["0.00000000° N; 0.00000000° E","0° 0.000000′ N; 0° 0.000000′ E",)"
             R"("0° 0′ 0.0000″ N; 0° 0′ 0.0000″ E"],"segments":[)"
             R"({"decimal":true,"label":"Latitude degrees","signed":false,"text":""},)"
             R"({"choices":["N","S"],"label":"Latitude hemisphere","text":"N"},)"
             R"({"decimal":true,"label":"Longitude degrees","signed":false,"text":""},)"
             R"({"choices":["E","W"],"label":"Longitude hemisphere","text":"E"}],"text":"","valid":true,"value":null})"},
            {R"({"descriptor":{"kind":"clock","optional":true,"secondsPerUnit":0},"text":""})",
             R"({"message":"Invalid time unit.","valid":false})"},
            {R"({"descriptor":{"kind":"speed","optional":true},"text":""})",
             R"({"message":"Unsupported value-entry kind.","valid":false})"},
        },
        true);
}

TEST(ValueEntryTest, TimeOffsetsAsLibraryManagementSendsThem) {
    // The text is pasted into the JSON unescaped, so it must not contain quotes, backslashes or
    // control characters. The result is a temporary string, which lasts until the end of the full
    // expression and so outlives the view that result_of takes of it.
    const auto request = [](std::string_view text) {
        return R"({"descriptor":{"kind":"offset","signed":true},"text":")" + std::string(text) + "\"}";
    };
    // Four forms of one entry: the text as typed goes into the segment, value_text is the
    // canonical number, value is the JSON number with its decimal part, and preview is the
    // clock-like form. For 1:30 they are 1:30, 90, 90.0 and 01:30.
    const auto success = [](std::string_view text, std::string_view value_text, std::string_view value,
                            std::string_view preview) {
        return with_hint("\"preview\":\"" + std::string(preview) +
                         R"(","segments":[{"decimal":true,"label":"Time","signed":true,"text":")" + std::string(text) +
                         R"(","time":true}],"text":")" + std::string(value_text) + R"(","valid":true,"value":)" +
                         std::string(value) + "}");
    };
    // The descriptor is not marked optional, so an empty text is an error here and not a null
    // value.
    EXPECT_EQ(result_of(request("")), R"({"message":"Enter a value.","valid":false})");
    // A number without a colon is taken as seconds, so 90 is previewed as one minute and thirty
    // seconds.
    EXPECT_EQ(result_of(request("90")), success("90", "90", "90.0", "01:30"));
    EXPECT_EQ(result_of(request("1:30")), success("1:30", "90", "90.0", "01:30"));
    // The minus applies to the whole entry, not to its first segment. If the sign were taken from
    // the number -0 alone, it would be lost and the result would be 5 instead of -5.
    EXPECT_EQ(result_of(request("-0:05")), success("-0:05", "-5", "-5.0", "−05"));
    // Once a colon is present, the segments after the first must stay below 60. 1:90 is refused
    // and not carried over to 2:30, although a plain 150 would be a valid entry.
    EXPECT_EQ(result_of(request("1:90")),
              R"({"message":"Use whole time segments, with minutes and seconds below 60.","valid":false})");
    EXPECT_EQ(result_of(request("abc")),
              R"({"message":"Enter a number such as 12.5; remove unknown characters.","valid":false})");
}

TEST(ValueEntryTest, NumbersTimesAndNumberLists) {
    const std::string whole_segments = "Use whole time segments, with minutes and seconds below 60.";
    const std::string unknown = "Enter a number such as 12.5; remove unknown characters.";
    // The string ends with a space after 100. That leaves list_100 with a trailing separator,
    // which must not count as another value, and lets list_101 append its last number directly. No
    // maxCount is given, so the pair pins the default limit: 100 values pass and 101 do not.
    std::string hundred;
    for (int i = 1; i <= 100; ++i) hundred += std::to_string(i) + " ";
    const std::string list_100 = R"({"descriptor":{"kind":"number-list"},"text":")" + hundred + "\"}";
    const std::string list_101 = R"({"descriptor":{"kind":"number-list"},"text":")" + hundred + "101\"}";
    // Four hundred nines are well-formed digits but exceed the largest double, about 1.8e308. The
    // entry must fail as not finite, not as containing unknown characters.
    const std::string too_many_digits = R"({"descriptor":{"kind":"decimal"},"text":")" + std::string(400, '9') + "\"}";
    // Times are summed from their segments: 51:04:05.5 is 183600 + 240 + 5.5 = 183845.5.
    // secondsPerUnit then divides, so a clock of 1:30:00 at 60 stores 5400 / 60 = 90 and still
    // reads 01:30:00. A secondsPerUnit given as a string and a maxCount of 2.5 are ignored, not
    // rejected. In a number list the comma is a decimal mark and spaces, semicolons and line feeds
    // separate, while a tab is an unknown character. 0 and -0 count as the same value.
    expect_rows(
        {
            {R"({"descriptor":{"kind":"offset"},"text":"120"})", "120.0 | 120"},
            {R"({"descriptor":{"kind":"offset"},"text":"1:20"})", "80.0 | 80"},
            {R"({"descriptor":{"kind":"offset"},"text":"1:90"})", whole_segments},
            {R"({"descriptor":{"kind":"offset"},"text":"1:"})", "Enter a value."},
            {R"({"descriptor":{"kind":"offset"},"text":"1.5:"})", "Enter a value."},
            {R"({"descriptor":{"kind":"offset"},"text":"1:2:3:4"})", "Use seconds, MM:SS or HH:MM:SS."},
            {R"({"descriptor":{"kind":"duration"},"text":"01:02:03.004"})", "3723.004 | 3723.004"},
            {R"({"descriptor":{"kind":"duration"},"text":"1.5:30"})", whole_segments},
            {R"({"descriptor":{"kind":"duration"},"text":"1:30.5"})", "90.5 | 90.5"},
            {R"({"descriptor":{"kind":"duration","fractionalSeconds":false},"text":"1:30.5"})", whole_segments},
            {R"({"descriptor":{"kind":"duration","fractionalSeconds":false},"text":"7.5"})", whole_segments},
            {R"({"descriptor":{"kind":"duration"},"text":".5"})", "0.5 | 0.5"},
            {R"({"descriptor":{"kind":"duration"},"text":"1:.5"})", whole_segments},
            {R"({"descriptor":{"kind":"duration"},"text":"1:+5"})", whole_segments},
            {R"({"descriptor":{"kind":"duration"},"text":"1:30.5:00"})", whole_segments},
            {R"({"descriptor":{"kind":"duration"},"text":"51:04:05.5"})", "183845.5 | 183845.5"},
            {R"({"descriptor":{"kind":"duration"},"text":"9007199254740991"})",
             "9007199254740991.0 | 9007199254740991"},
            {R"({"descriptor":{"kind":"duration"},"text":"9007199254740992"})",
             "This duration is too large to represent safely."},
            {R"({"descriptor":{"kind":"duration"},"text":"-10"})", "Negative values are not allowed."},
            {R"({"descriptor":{"kind":"duration","min":100},"text":"1:30"})", "Enter at least 100."},
            {R"({"descriptor":{"kind":"duration","secondsPerUnit":60},"text":"120"})", "2.0 | 2"},
            {R"({"descriptor":{"kind":"duration","secondsPerUnit":0},"text":"abc"})", "Invalid time unit."},
            {R"({"descriptor":{"kind":"offset","secondsPerUnit":-60},"text":"1"})", "Invalid time unit."},
            {R"({"descriptor":{"kind":"offset","secondsPerUnit":"60"},"text":"120"})", "120.0 | 120"},
            {R"({"descriptor":{"kind":"offset","signed":true},"text":"−5"})", "-5.0 | -5"},
            {R"({"descriptor":{"kind":"offset","signed":true},"text":"--5"})", whole_segments},
            {R"({"descriptor":{"kind":"clock","signed":true},"text":"−5"})", "Use a clock time within the selected day."},
            {R"({"descriptor":{"kind":"clock"},"text":"86400"})", "Use a clock time within the selected day."},
            {R"({"descriptor":{"kind":"clock"},"text":"23:59:59.5"})", "86399.5 | 23:59:59.5"},
            {R"({"descriptor":{"kind":"clock","secondsPerUnit":60},"text":"1:30:00"})", "90.0 | 01:30:00"},
            {R"({"descriptor":{"kind":"decimal","signed":true},"text":"−5"})", "-5.0 | -5"},
            {R"({"descriptor":{"kind":"decimal"},"text":"12,5"})", "12.5 | 12.5"},
            {R"({"descriptor":{"kind":"decimal"},"text":"14."})", "14.0 | 14"},
            {R"({"descriptor":{"kind":"decimal"},"text":"+0.0000001"})", "1e-7 | 0.0000001"},
            {R"({"descriptor":{"kind":"decimal"},"text":"1,234.5"})", unknown},
            {R"({"descriptor":{"kind":"decimal"},"text":"12x34"})", unknown},
            {R"({"descriptor":{"kind":"decimal"},"text":"1e5"})", unknown},
            {R"({"descriptor":{"kind":"decimal"},"text":"+-5"})", unknown},
            {R"({"descriptor":{"kind":"decimal"},"text":"."})", unknown},
            {R"({"descriptor":{"kind":"decimal"},"text":"1 000"})", unknown},
            {too_many_digits, "Enter a finite number."},
            {R"({"descriptor":{"kind":"decimal","unit":"kn"},"text":"12 kn"})", "12.0 | 12"},
            {R"({"descriptor":{"kind":"decimal","unit":"kn"},"text":"12kn"})", "12.0 | 12"},
            {R"({"descriptor":{"kind":"decimal","unit":"kn"},"text":"kn 12"})", unknown},
            {R"({"descriptor":{"kind":"decimal","min":5},"text":"4.5"})", "Enter at least 5."},
            {R"({"descriptor":{"kind":"decimal","max":10.5},"text":"11"})", "Enter at most 10.5."},
            {R"({"descriptor":{"kind":"integer"},"text":"2.5"})", "Enter a whole number."},
            {R"({"descriptor":{"kind":"integer"},"text":"3,"})", "3.0 | 3"},
            {R"({"descriptor":{"kind":"angle"},"text":"-30"})", "Negative values are not allowed."},
            {R"({"descriptor":{"kind":"angle","signed":true},"text":"-390"})", "-390.0 | -390"},
            {R"({"descriptor":{"kind":"speed"},"text":"5"})", "Unsupported value-entry kind."},
            {R"({"descriptor":{"kind":"number-list"},"text":"1,5  2;3\n4"})", "[1.5,2.0,3.0,4.0] | 1.5 2 3 4"},
            {R"({"descriptor":{"kind":"number-list","maxCount":2},"text":"1 2;3"})",
             "Enter the allowed number of values, separated by spaces."},
            {R"({"descriptor":{"kind":"number-list","maxCount":2.5},"text":"1 2;3"})", "[1.0,2.0,3.0] | 1 2 3"},
            {R"({"descriptor":{"kind":"number-list"},"text":"1 1"})", "Enter each value only once."},
            {R"({"descriptor":{"kind":"number-list","signed":true},"text":"0 -0"})", "Enter each value only once."},
            {R"({"descriptor":{"kind":"number-list"},"text":" ; "})",
             "Enter the allowed number of values, separated by spaces."},
            {R"({"descriptor":{"kind":"number-list"},"text":"1\t2"})", unknown},
            {R"({"descriptor":{"kind":"number-list","max":3,"unit":"m"},"text":"1m 4m"})", "Enter at most 3."},
            {list_100, "[" + [] {
                 // Builds the value part of the expected result, 1.0,2.0 up to 100.0, with .0 on
                 // each item because the values are stored as floating numbers. The canonical text
                 // after the bar is the typed list without its trailing space.
                 std::string s;
                 for (int i = 1; i <= 100; ++i) s += (i > 1 ? "," : "") + std::to_string(i) + ".0";
                 return s;
             }() + "] | " + hundred.substr(0, hundred.size() - 1)},
            {list_101, "Enter the allowed number of values, separated by spaces."},
        },
        false);
}

TEST(ValueEntryTest, DurationPreviewsAndClockTexts) {
    // The preview starts at the largest unit in use and splits off days: 183845.5 is 2 × 86400 +
    // 11045.5, which gives 2d 03:04:05.5. The leading part is padded to two digits even when it is
    // seconds alone, as in 07.5. Negative zero keeps its sign.
    const std::pair<double, std::string_view> previews[] = {
        {0.004, "00.004"}, {7.5, "07.5"},           {120, "02:00"},        {3600, "01:00:00"},
        {90061, "1d 01:01:01"}, {183845.5, "2d 03:04:05.5"}, {-90, "−01:30"}, {-0.0, "−00"},
    };
    for (const auto& [seconds, text] : previews) EXPECT_EQ(format_duration_preview(seconds), text) << seconds;
    // Unlike the preview, the clock text has hours, minutes and seconds and no day part. The same
    // 90061 seconds that preview as 1d 01:01:01 read 25:01:01 here.
    EXPECT_EQ(format_clock_text(3723.5), "01:02:03.5");
    EXPECT_EQ(format_clock_text(90061), "25:01:01");
    // number_text writes plain digits without an exponent and without a trailing .0, even for 1e21
    // or -1.25e-7. That matters for reading a text back, because an entry such as 1e5 is refused.
    // Negative zero keeps its minus, which is what carries the southern hemisphere for a latitude
    // of zero.
    EXPECT_EQ(number_text(120), "120");
    EXPECT_EQ(number_text(1e21), "1000000000000000000000");
    EXPECT_EQ(number_text(-1.25e-7), "-0.000000125");
    EXPECT_EQ(number_text(-0.0), "-0");
}

// Each row gives a kind, the typed text and either the expected value as JSON or the expected
// message. The canonical text is left out of the comparison, so these rows check only how the
// entry is read.
TEST(ValueEntryTest, CoordinatesInEveryShape) {
    struct Case {
        std::string_view kind;
        std::string_view text;
        std::string expected;
    };
    // Printing the expected number with the same writer that prints the result avoids typing long
    // decimals by hand. The comparison is still strict: there is no tolerance, so a calculation
    // that rounds differently can fail a row.
    const auto deg = [](double v) { return json::to_text(json::Value::floating(v)); };
    const auto pair = [](double lat, double lon) {
        return R"({"latitude":)" + json::to_text(json::Value::floating(lat)) +
               R"(,"longitude":)" + json::to_text(json::Value::floating(lon)) + "}";
    };
    // Shared by the pairs that cannot be split with certainty. 43,5, 16,5 mixes decimal and
    // separating commas, and 43.5 16.5 has neither a separator nor hemispheres. Adding N and E to
    // the latter is enough to split it, in either order.
    const std::string separate = "separate latitude and longitude with a semicolon or line break.";
    // Both sums are about 43.508333, but floating-point addition may round them differently in the
    // last digit. Each entry is therefore compared with the sum built from its own segments:
    // degrees, minutes and seconds here, degrees and decimal minutes in the next constant.
    const double dms = 43 + 30.0 / 60 + 30.0 / 3600;
    const double dm = 43 + 30.5 / 60;
    // Hemisphere letters decide the sign, and an explicit sign that contradicts them is refused,
    // not overridden: +43 S and -16 E both fail. The range applies to the total, so 90° 0′ 1″ is
    // out although its degrees are not. In a pair without markers the first number is the
    // latitude, while markers may swap the two. For 95; 200, where both are out of range, the
    // latitude's message is the one returned.
    const Case cases[] = {
        {"latitude", "43.50833333333333 N", deg(43.50833333333333)},
        {"latitude", "43° 30.5′ N", deg(dm)},
        {"latitude", "43° 30′ 30″ N", deg(dms)},
        {"latitude", "43º 30’ 30” n", deg(dms)},
        {"latitude", "N 43 30 30", deg(dms)},
        {"latitude", "LAT: 43 30.5", deg(dm)},
        {"latitude", "latitude = S43,5", deg(-43.5)},
        {"latitude", "-43.5", deg(-43.5)},
        {"latitude", "−0.0", deg(-0.0)},
        {"longitude", "-180", deg(-180)},
        {"longitude", "Longitude: 16 15 W", deg(-16.25)},
        {"latitude", "43 N 30", "Place the hemisphere before or after the coordinate."},
        {"latitude", "N 43 S", "conflicting hemisphere markers."},
        {"latitude", "43 E", "Hemisphere does not match this coordinate."},
        {"latitude", "+43 S", "sign conflicts with hemisphere."},
        {"longitude", "-16 E", "sign conflicts with hemisphere."},
        {"latitude", "43′ 30°", "coordinate symbols do not match their segments."},
        {"latitude", "43° 30″", "coordinate symbols do not match their segments."},
        {"latitude", "43° 30°", "Coordinate symbols must be in degrees, minutes, seconds order."},
        {"latitude", "43 30 30 30", "Use degrees, degrees/minutes, or degrees/minutes/seconds."},
        {"latitude", "LAT", "Use degrees, degrees/minutes, or degrees/minutes/seconds."},
        {"latitude", "43 60", "Minutes and seconds must be below 60; only the final segment may have decimals."},
        {"latitude", "43.5 30", "Minutes and seconds must be below 60; only the final segment may have decimals."},
        {"latitude", "43 30.5 10", "Minutes and seconds must be below 60; only the final segment may have decimals."},
        {"latitude", "43 -1", "Minutes and seconds must be below 60; only the final segment may have decimals."},
        {"latitude", "91 N", "Coordinate must be within ±90°."},
        {"latitude", "90° 0′ 1″ N", "Coordinate must be within ±90°."},
        {"longitude", "180.0001", "Coordinate must be within ±180°."},
        {"latitude", "43.5x", "Enter a number such as 12.5; remove unknown characters."},
        {"coordinates", "43° 30′ 30″ N; 16° 15′ 0″ E", pair(dms, 16.25)},
        {"coordinates", "43° 30′ 30″ N\n16° 15′ 0″ E", pair(dms, 16.25)},
        {"coordinates", "16° 15′ E; 43° 30′ N", pair(43.5, 16.25)},
        {"coordinates", "LON 16.5; LAT 43.5", pair(43.5, 16.5)},
        {"coordinates", "[43.5; -16.5]", pair(43.5, -16.5)},
        {"coordinates", "(43.5, 16.5)", pair(43.5, 16.5)},
        {"coordinates", "43.5, 16.5", pair(43.5, 16.5)},
        {"coordinates", "Latitude 43.5 N, Longitude 16.5 E", pair(43.5, 16.5)},
        {"coordinates", "43,5, 16,5", separate},
        {"coordinates", "43.5, 16.5;", separate},
        {"coordinates", "43.5 N 16.5 E", pair(43.5, 16.5)},
        {"coordinates", "43.5 N \t  16.5 E", pair(43.5, 16.5)},
        {"coordinates", "16.5 E 43.5 N", pair(43.5, 16.5)},
        {"coordinates", "LAT : : 43.5 N LON = 16.5 E", pair(43.5, 16.5)},
        {"coordinates", "43.5 16.5", separate},
        {"coordinates", "43.5", separate},
        {"coordinates", "1; 2; 3", "expected one latitude/longitude pair."},
        {"coordinates", "43.5; 200", "Coordinate must be within ±180°."},
        {"coordinates", "95; 200", "Coordinate must be within ±90°."},
    };
    for (const Case& c : cases) {
        // The request is built as a JSON value instead of text, so entries with real line breaks,
        // tabs and degree signs need no escaping.
        json::Value request = json::Value::object();
        json::Value descriptor = json::Value::object();
        descriptor.set("kind", json::Value::string(std::string(c.kind)));
        request.set("descriptor", std::move(descriptor));
        request.set("text", json::Value::string(std::string(c.text)));
        const std::string got = outcome(request);
        // Cuts the result at the bar and keeps the value. A failure message has no bar, so find
        // returns npos and substr keeps the whole message; one expected column can then serve both
        // outcomes.
        EXPECT_EQ(got.substr(0, got.find(" | ")), c.expected) << c.text;
    }
}

// The format decides how the segments are split, while the three previews come back whatever the
// format. Segments hold magnitudes and leave the sign to the hemisphere, so -0.0 must come out as
// 0 with S.
TEST(ValueEntryTest, CoordinateSegmentsAndPreviews) {
    // The previews round: 43.508333333 leaves 30.49999998 minutes, shown as 30.500000, and then
    // 29.9999988 seconds, shown as 30.0000. Without a format the segments are decimal degrees. The
    // fields 16, 7.5, w give -(16 + 7.5 / 60) = -16.125, with the lower-case letter returned as W.
    // A pair in dms takes eight fields, four for each coordinate with its hemisphere last.
    expect_rows(
        {
            {R"({"descriptor":{"kind":"latitude"},"text":"43.508333333"})",
             R"({"previews":["43.50833333° N","43° 30.500000′ N","43° 30′ 30.0000″ N"],"segments":[)"
             R"({"decimal":true,"label":"Latitude degrees","signed":false,"text":"43.508333333"},)"
             R"({"choices":["N","S"],"label":"Latitude hemisphere","text":"N"}],"text":"43.508333333","valid":true,)"
             R"("value":43.508333333})"},
            {R"({"descriptor":{"kind":"latitude"},"format":"dms","text":"-0.0"})",
             R"({"previews":["0.00000000° S","0° 0.000000′ S","0° 0′ 0.0000″ S"],"segments":[)"
             R"({"decimal":false,"label":"Latitude degrees","signed":false,"text":"0"},)"
             R"({"decimal":false,"label":"Latitude minutes","signed":false,"text":"0"},)"
             R"({"decimal":true,"label":"Latitude seconds","signed":false,"text":"0"},)"
             R"({"choices":["N","S"],"label":"Latitude hemisphere","text":"S"}],"text":"-0","valid":true,"value":-0.0})"},
            {R"({"descriptor":{"kind":"longitude"},"format":"dm","fields":["16","7.5","w"]})",
             R"({"previews":["16.12500000° W","16° 7.500000′ W","16° 7′ 30.0000″ W"],"segments":[)"
             R"({"decimal":false,"label":"Longitude degrees","signed":false,"text":"16"},)"
             R"({"decimal":true,"label":"Longitude minutes","signed":false,"text":"7.5"},)"
             R"({"choices":["E","W"],"label":"Longitude hemisphere","text":"W"}],"text":"-16.125","valid":true,)"
             R"("value":-16.125})"},
            {R"({"descriptor":{"kind":"coordinates"},"format":"dms","fields":["43","30","0","S","16","15","0","E"]})",
             R"({"previews":["43.50000000° S; 16.25000000° E","43° 30.000000′ S; 16° 15.000000′ E",)"
             R"("43° 30′ 0.0000″ S; 16° 15′ 0.0000″ E"],"segments":[)"
             R"({"decimal":false,"label":"Latitude degrees","signed":false,"text":"43"},)"
             R"({"decimal":false,"label":"Latitude minutes","signed":false,"text":"30"},)"
             R"({"decimal":true,"label":"Latitude seconds","signed":false,"text":"0"},)"
             R"({"choices":["N","S"],"label":"Latitude hemisphere","text":"S"},)"
             R"({"decimal":false,"label":"Longitude degrees","signed":false,"text":"16"},)"
             R"({"decimal":false,"label":"Longitude minutes","signed":false,"text":"15"},)"
             R"({"decimal":true,"label":"Longitude seconds","signed":false,"text":"0"},)"
             R"({"choices":["E","W"],"label":"Longitude hemisphere","text":"E"}],"text":"-43.5; 16.25","valid":true,)"
             R"("value":{"latitude":-43.5,"longitude":16.25}})"},
        },
        true);
}

// Builds a present request. Signed is the default because most of the random values may be
// negative. The format has to be a known one even for kinds that have no coordinates, since an
// unknown format is refused for a plain decimal too.
json::Value request_for(std::string_view kind, std::string_view format, json::Value value, bool is_signed = true) {
    json::Value descriptor = json::Value::object();
    descriptor.set("kind", json::Value::string(std::string(kind)));
    descriptor.set("signed", json::Value::boolean(is_signed));
    json::Value request = json::Value::object();
    request.set("descriptor", std::move(descriptor));
    request.set("format", json::Value::string(std::string(format)));
    request.set("action", json::Value::string("present"));
    request.set("value", std::move(value));
    return request;
}

// Present, then validate the presented text, and for coordinates also the presented segments.
TEST(ValueEntryTest, PresentedValuesValidateToThemselves) {
    // The fixed seed makes a failure repeatable with the same standard library; the distribution's
    // algorithm may differ between libraries. All values come from this one generator in sequence,
    // so adding or removing a draw changes those that follow.
    std::mt19937_64 random(20261217);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Runs one request and compares the returned value with the expected one as JSON text, without
    // tolerance. If no value comes back, the whole result is compared instead, which puts the
    // error message into the test output. The result is returned so that the coordinate case can
    // go on with its segments.
    const auto check = [](const json::Value& request, const json::Value& expected) {
        json::Value presented = validate(request);
        const json::Value* value = presented.find("value");
        EXPECT_EQ(value ? json::to_text(*value) : json::to_text(presented), json::to_text(expected))
            << json::to_text(request);
        return presented;
    };
    for (int i = 0; i < 300; ++i) {
        // The exponent is uniform, not the number, so small and large sizes are drawn equally
        // often, from 0.0001 up to about ten billion. A draw of 0.5 gives 10 to the power 3, or
        // 1000. The upper end stays far below the largest duration that is accepted.
        const double magnitude = std::pow(10.0, -4 + 14 * unit(random));
        const double decimal = (unit(random) < 0.5 ? -1 : 1) * magnitude;
        check(request_for("decimal", "dd", json::Value::floating(decimal)), json::Value::floating(decimal));
        // Floor rounds towards negative infinity, so -2.5 becomes -3, and positive values below 1
        // become 0, which brings zero into the integer cases.
        const double integer = std::floor(decimal);
        check(request_for("integer", "dd", json::Value::floating(integer)), json::Value::floating(integer));
        // Picks a whole millisecond of the day and divides afterwards, so the largest result is
        // 86399.999. Reaching 86400 would be refused as a clock time.
        const double clock = std::floor(unit(random) * 86400000) / 1000;
        check(request_for("clock", "dd", json::Value::floating(clock)), json::Value::floating(clock));
        check(request_for("offset", "dd", json::Value::floating(decimal)), json::Value::floating(decimal));
        // Durations are sent as unsigned, so they use the magnitude; the signed decimal would fail
        // about half the time as a negative value.
        check(request_for("duration", "dd", json::Value::floating(magnitude), false), json::Value::floating(magnitude));

        // The draws span the accepted ranges of ±90 and ±180 degrees, so a range message here
        // would be a real failure.
        const double lat = unit(random) * 180 - 90;
        const double lon = unit(random) * 360 - 180;
        json::Value position = json::Value::object();
        position.set("latitude", json::Value::floating(lat));
        position.set("longitude", json::Value::floating(lon));
        // The same position goes through all three formats. The format may change the segments but
        // not the value, which must match exactly each time.
        for (std::string_view format : {"dd", "dm", "dms"}) {
            check(request_for("longitude", format, json::Value::floating(lon)), json::Value::floating(lon));
            const json::Value shown = check(request_for("coordinates", format, position), position);
            // The editor's segments read back to the same position within float rounding.
            json::Value from_fields = request_for("coordinates", format, json::Value());
            // Switches the copied request from present to validate so that the fields are read.
            // Its value is only a placeholder and plays no part in this action.
            from_fields.set("action", json::Value::string("validate"));
            const json::Value* segments = shown.find("segments");
            // A failed result has no segments. The check above has already reported it, so this
            // format is skipped and the null pointer is not followed.
            if (segments == nullptr) continue;
            json::Array fields;
            // The segments are in the order in which fields are expected, hemisphere included:
            // four for dd, six for dm and eight for dms. Their texts can be copied across one by
            // one.
            for (const json::Value& s : segments->as_array()) fields.push_back(*s.find("text"));
            from_fields.set("fields", json::Value::array(std::move(fields)));
            const json::Value back = validate(from_fields);
            // This has to be an assertion that stops the test, because the next two lines
            // dereference the value. The message shows the fields sent and the answer received.
            ASSERT_NE(back.find("value"), nullptr) << json::to_text(from_fields) << " -> " << json::to_text(back);
            // Splitting degrees into minutes and seconds and adding them up again rounds several
            // times, so an exact match cannot be demanded. Doubles near 180 are about 2.8e-14
            // apart, so the tolerance covers roughly 35 such steps.
            EXPECT_NEAR(back.find("value")->find("latitude")->to_double(), lat, 1e-12);
            EXPECT_NEAR(back.find("value")->find("longitude")->to_double(), lon, 1e-12);
        }

        json::Array list;
        std::set<double> seen;
        // Between 1 and 10 candidates, since the draw stays below 1. That is well under the
        // default limit of 100 values.
        const int count = 1 + static_cast<int>(unit(random) * 10);
        for (int k = 0; k < count; ++k) {
            // Rounds to thousandths and then shifts by k thousandths to spread the items. With
            // decimal 12, a draw of 0.5 and k = 2 this gives 6 + 0.002 = 6.002.
            const double item = std::round(decimal * unit(random) * 1000) / 1000 + k * 1e-3;
            // A number list refuses repeated values, so the set admits each item once. Items
            // closer to zero than 1e-5 are dropped, which covers both zeros and the tiny remainder
            // that can be left when the shift nearly cancels a negative item.
            if (std::fabs(item) >= 1e-5 && seen.insert(item).second) list.push_back(json::Value::floating(item));
        }
        // With a small decimal the filter can drop every item. A list entry without values is
        // answered with a message, so there would be no value to compare.
        if (!list.empty()) {
            check(request_for("number-list", "dd", json::Value::array(list)), json::Value::array(list));
        }
    }
}

}  // namespace
}  // namespace tillerwise::core::value_entry
