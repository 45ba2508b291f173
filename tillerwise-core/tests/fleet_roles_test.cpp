// Fleet role scope: validation, role and painting-order lookups, and the scope's JSON forms.

#include "contract_outcome.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "model/fleet_roles.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::session {

using namespace model;

namespace {

using namespace std::string_view_literals;

// Builds fleet role scopes by hand and from JSON and pins what validation, the lookups and the
// codecs give back. The scope and fleet helpers supply many of the inputs, and fleet() is also the
// value that several decoding tests must reproduce. Validation and decoding are separate steps: a
// decoder takes a scope whose name, version and lists do not agree, and validate reports that
// afterwards. The JSON part runs the same types through text, bytes, a parsed tree and a buffered
// form, which differ in a few rules.
constexpr std::string_view kIncompatible = "fleet role scope contract is incompatible";
constexpr std::string_view kBadAssignments = "fleet role assignments must be unique, non-empty, and non-normal";
// Reported when an order repeats an entry or names a log whose role does not belong there. A list
// with valid entries but too few of them gets kIncomplete instead: with B and C in focus, {"B"} is
// incomplete, while {"C", "H", "B"} is a bad ordering.
constexpr std::string_view kBadOrdering = "fleet role ordering must exactly reference assigned logs";
constexpr std::string_view kIncomplete = "fleet role ordering is incomplete";
// Also covers a primary that is set while no focus log exists, even to an empty string, and one
// that is unset while focus logs exist.
constexpr std::string_view kBadPrimary = "primary focus must be the last Focus assignment";

// Leaves contract name and version at their defaults, so a scope built here passes the contract
// check. Nothing is validated, which lets tests build broken scopes on purpose. The nonzero
// revision differs from the default 0, so a codec that lost it would be noticed.
FleetRoleScope scope(std::vector<FleetRoleAssignment> assignments, std::vector<std::string> watch,
                     std::vector<std::string> focus, std::optional<std::string> primary) {
    FleetRoleScope s;
    s.revision = 4;
    s.assignments = std::move(assignments);
    s.watch_order = std::move(watch);
    s.focus_order = std::move(focus);
    s.primary_focus_log_id = std::move(primary);
    return s;
}

// A watch, C and B focus (B primary), H hidden.
FleetRoleScope fleet() {
    // B is assigned before C, yet the focus order is C, B. B is therefore last in the order and
    // must be the primary. H has an assignment but stands in no order list, as a hidden log must.
    return scope({{"A", FleetRole::watch}, {"B", FleetRole::focus}, {"C", FleetRole::focus}, {"H", FleetRole::hidden}},
                 {"A"}, {"C", "B"}, "B");
}

std::string outcome(const FleetRoleScope& s) {
    auto r = s.validate();
    return r ? std::string("ok") : r.error();
}

// A default scope is already valid: with no assignments, both orders must be empty and the primary
// unset. An id without an assignment reads as normal, is not hidden and has painter order 0, the
// empty id included.
TEST(FleetRoleScopeTest, DefaultScope) {
    const FleetRoleScope d = FleetRoleScope::default_scope();
    EXPECT_EQ(d.contract_name, "TillerwiseFleetRoleScope");
    EXPECT_EQ(d.contract_version, 1u);
    EXPECT_EQ(d.revision, 0u);
    EXPECT_TRUE(d.assignments.empty() && d.watch_order.empty() && d.focus_order.empty());
    EXPECT_FALSE(d.primary_focus_log_id.has_value());
    EXPECT_EQ(d, FleetRoleScope{});
    EXPECT_EQ(outcome(d), "ok");
    for (std::string_view id : {"A", "", "log-1"}) {
        EXPECT_EQ(d.role_for(id), FleetRole::normal);
        EXPECT_FALSE(d.is_hidden(id));
        EXPECT_EQ(d.painter_order_for(id), 0u);
    }
}

// validate reports the first failing step, in the order contract, assignments, orders, primary
// focus. Cases that break two steps at once check this order, because the message shows which step
// came first.
TEST(FleetRoleScopeTest, Validation) {
    struct ValidationCase {
        const char* what;
        FleetRoleScope scope;
        std::string_view expected;
    };
    // Copies the valid fleet, applies one change and returns the copy, so each case starts from a
    // scope that passes. The change must take its argument by reference, or s would stay as it
    // was.
    auto with = [](auto change) {
        FleetRoleScope s = fleet();
        change(s);
        return s;
    };
    const std::vector<FleetRoleAssignment> abc = {
        {"A", FleetRole::watch}, {"B", FleetRole::focus}, {"C", FleetRole::focus}};
    const ValidationCase cases[] = {
        {"watch, two focus, hidden", fleet(), "ok"},
        {"without the hidden log", scope(abc, {"A"}, {"C", "B"}, "B"), "ok"},
        {"only hidden logs", scope({{"H", FleetRole::hidden}, {"I", FleetRole::hidden}}, {}, {}, std::nullopt), "ok"},
        {"revision is not checked", with([](FleetRoleScope& s) { s.revision = UINT64_MAX; }), "ok"},
        // 1. contract
        {"version 2", with([](FleetRoleScope& s) { s.contract_version = 2; }), kIncompatible},
        {"version 0", with([](FleetRoleScope& s) { s.contract_version = 0; }), kIncompatible},
        {"other name", with([](FleetRoleScope& s) { s.contract_name = "TillerwiseFleetRoleScope/v1"; }), kIncompatible},
        {"contract before assignments",
         with([](FleetRoleScope& s) {
             // Version 2 and a normal role are wrong together; the incompatible message shows that
             // the contract is judged first.
             s.contract_version = 2;
             s.assignments[0].role = FleetRole::normal;
         }),
         kIncompatible},
        // 2. assignments
        {"normal role", with([](FleetRoleScope& s) { s.assignments.push_back({"N", FleetRole::normal}); }), kBadAssignments},
        {"empty id", with([](FleetRoleScope& s) { s.assignments.push_back({"", FleetRole::hidden}); }), kBadAssignments},
        {"blank id",
         with([](FleetRoleScope& s) { s.assignments.push_back({" \t\u3000\u00a0", FleetRole::hidden}); }),
         kBadAssignments},
        {"same id twice", with([](FleetRoleScope& s) { s.assignments.push_back({"H", FleetRole::hidden}); }),
         kBadAssignments},
        {"same trimmed id, other role",
         with([](FleetRoleScope& s) { s.assignments.push_back({"\u2003A ", FleetRole::hidden}); }), kBadAssignments},
        {"assignments before orders",
         with([](FleetRoleScope& s) {
             // The normal role belongs to step 2 and the emptied watch order to step 3, so the
             // assignments message must win.
             s.assignments.push_back({"N", FleetRole::normal});
             s.watch_order.clear();
         }),
         kBadAssignments},
        // 3. orders
        {"watch repeated", with([](FleetRoleScope& s) { s.watch_order = {"A", "A"}; }), kBadOrdering},
        {"watch empty with a watch log", with([](FleetRoleScope& s) { s.watch_order.clear(); }), kIncomplete},
        {"watch names a focus log", with([](FleetRoleScope& s) { s.watch_order = {"A", "B"}; }), kBadOrdering},
        {"watch names a hidden log", with([](FleetRoleScope& s) { s.watch_order = {"A", "H"}; }), kBadOrdering},
        {"focus names a hidden log", with([](FleetRoleScope& s) { s.focus_order = {"C", "H", "B"}; }), kBadOrdering},
        {"watch names an unassigned log", with([](FleetRoleScope& s) { s.watch_order = {"A", "Z"}; }), kBadOrdering},
        {"blank watch entry", with([](FleetRoleScope& s) { s.watch_order = {"A", " "}; }), kBadOrdering},
        {"empty focus entry", with([](FleetRoleScope& s) { s.focus_order = {"", "C", "B"}; }), kBadOrdering},
        {"focus missing one", with([](FleetRoleScope& s) { s.focus_order = {"B"}; }), kIncomplete},
        {"focus empty with focus logs",
         with([](FleetRoleScope& s) {
             s.focus_order.clear();
             s.primary_focus_log_id.reset();
         }),
         kIncomplete},
        {"watch checked before focus",
         with([](FleetRoleScope& s) {
             // An empty watch order is incomplete, and a repeated focus entry is a bad ordering.
             // Getting kIncomplete shows that the watch list is judged to the end before the focus
             // list.
             s.watch_order.clear();
             s.focus_order = {"B", "B"};
         }),
         kIncomplete},
        // Entries are looked up as written: the assignment " A" is keyed by "A".
        {"entry matches the trimmed id", scope({{" A", FleetRole::watch}}, {"A"}, {}, std::nullopt), "ok"},
        {"entry is not trimmed", scope({{"A", FleetRole::watch}}, {" A"}, {}, std::nullopt), kBadOrdering},
        {"entry with the untrimmed id", scope({{" A", FleetRole::watch}}, {" A"}, {}, std::nullopt), kBadOrdering},
        // 4. primary focus
        {"primary is the first focus", with([](FleetRoleScope& s) { s.primary_focus_log_id = "C"; }), kBadPrimary},
        {"primary missing", with([](FleetRoleScope& s) { s.primary_focus_log_id.reset(); }), kBadPrimary},
        {"primary not byte-equal", with([](FleetRoleScope& s) { s.primary_focus_log_id = "B "; }), kBadPrimary},
        {"primary without focus logs", scope({{"A", FleetRole::watch}}, {"A"}, {}, std::string("A")), kBadPrimary},
        {"empty primary without focus logs", scope({}, {}, {}, std::string()), kBadPrimary},
    };
    for (const ValidationCase& c : cases) EXPECT_EQ(outcome(c.scope), c.expected) << c.what;
}

TEST(FleetRoleScopeTest, Lookups) {
    struct LookupCase {
        std::string_view id;
        FleetRole role;
        bool hidden;
        uint64_t rank;
    };
    const FleetRoleScope s = fleet();
    ASSERT_EQ(outcome(s), "ok");
    // Ranks count from 1 through the watch order and on through the focus order: A is 1, C is 2
    // and B, the primary, is 3. Rank 0 means no place in either order, as for hidden H and
    // unassigned Z. Ids are matched byte for byte, so "a" and "A " both read as normal.
    const LookupCase cases[] = {
        {"A", FleetRole::watch, false, 1},   {"C", FleetRole::focus, false, 2},   {"B", FleetRole::focus, false, 3},
        {"H", FleetRole::hidden, true, 0},   {"Z", FleetRole::normal, false, 0},  {"", FleetRole::normal, false, 0},
        {"a", FleetRole::normal, false, 0},  {" A", FleetRole::normal, false, 0}, {"A ", FleetRole::normal, false, 0},
    };
    for (const LookupCase& c : cases) {
        EXPECT_EQ(s.role_for(c.id), c.role) << c.id;
        EXPECT_EQ(s.is_hidden(c.id), c.hidden) << c.id;
        EXPECT_EQ(s.painter_order_for(c.id), c.rank) << c.id;
    }

    // Two watch logs and three focus logs: focus ranks start after the whole watch list.
    const FleetRoleScope wide =
        scope({{"w1", FleetRole::watch}, {"f1", FleetRole::focus}, {"w2", FleetRole::watch}, {"f2", FleetRole::focus},
               {"f3", FleetRole::focus}},
              {"w2", "w1"}, {"f3", "f1", "f2"}, "f2");
    ASSERT_EQ(outcome(wide), "ok");
    // Ranks follow the order lists and not the assignments: w1 is assigned first but stands second
    // in the watch order and gets 2. Focus starts at 2 + 1, so f3 gets 3 and the primary f2 gets
    // the highest rank, 5.
    EXPECT_EQ(wide.painter_order_for("w2"), 1u);
    EXPECT_EQ(wide.painter_order_for("w1"), 2u);
    EXPECT_EQ(wide.painter_order_for("f3"), 3u);
    EXPECT_EQ(wide.painter_order_for("f1"), 4u);
    EXPECT_EQ(wide.painter_order_for("f2"), 5u);
}

TEST(FleetRoleScopeTest, LookupsOfAnUnvalidatedScope) {
    // The first assignment of an id wins; a log missing from its role's order ranks 0; an
    // order entry of another role does not give a rank.
    const FleetRoleScope s = scope({{"A", FleetRole::focus}, {"A", FleetRole::hidden}, {"B", FleetRole::watch},
                                    {"N", FleetRole::normal}, {" T ", FleetRole::watch}},
                                   {"N", "A"}, {"B"}, std::nullopt);
    EXPECT_EQ(s.role_for("A"), FleetRole::focus);
    EXPECT_FALSE(s.is_hidden("A"));
    // The role of A is focus, and the focus order holds just B, so the watch entry for A does not
    // count. B is the mirror case. N has a watch entry as well, but its role is normal, which
    // takes no rank.
    EXPECT_EQ(s.painter_order_for("A"), 0u);
    EXPECT_EQ(s.painter_order_for("B"), 0u);
    EXPECT_EQ(s.painter_order_for("N"), 0u);
    // role_for compares the stored id as written, so " T " is found with its spaces and "T" is
    // not. The trimming done by validate plays no part in the lookups.
    EXPECT_EQ(s.role_for(" T "), FleetRole::watch);
    EXPECT_EQ(s.role_for("T"), FleetRole::normal);
}

// ---- JSON forms ----------------------------------------------------------------------------------

using testing::buffered_outcome;
using testing::text_outcome;
using testing::value_outcome;

// A macro and not a constant, because the tests join it to neighbouring string literals. It is 74
// characters long, and expected columns rest on that: after an opening brace it fills columns 2 to
// 75, so the next character is column 76.
#define HEAD "\"contractName\":\"TillerwiseFleetRoleScope\",\"contractVersion\":1,\"revision\":0"

// Contract name, version and revision are required; the lists and the primary may be left out. A
// list that is present must be an array, so null is refused there, but null is a valid primary.
// The array form takes fields by position: the first three are needed, the rest take defaults, and
// an eighth element is an error.
TEST(FleetRoleScopeContractTest, TextDecoding) {
    struct TextCase {
        std::string_view input;
        std::string_view outcome;
    };
    // Columns count from 1. With ,"watchOrder":null after HEAD, the comma is column 76, the key 77
    // to 88, the colon 89 and null 90 to 93, so the wrong type is reported at 93. A missing field
    // is reported at the bracket that closes its object, and a duplicate right after the second
    // key, before its value.
    const TextCase cases[] = {
        {"{" HEAD "}", "ok"},
        {"{}", "missing field `contractName` at line 1 column 2"},
        {"{\"contractName\":\"x\",\"revision\":3}", "missing field `contractVersion` at line 1 column 33"},
        {"{\"contractName\":\"x\",\"contractVersion\":1}", "missing field `revision` at line 1 column 40"},
        {"{\"revision\":0,\"contractVersion\":1}", "missing field `contractName` at line 1 column 34"},
        // Form only: names, versions and the lists are not compared here.
        {"{\"contractName\":\"x\",\"contractVersion\":9,\"revision\":0,\"watchOrder\":[\"nobody\"],"
         "\"primaryFocusLogId\":\"elsewhere\"}",
         "ok"},
        {"{" HEAD ",\"primaryFocusLogId\":null}", "ok"},
        {"{" HEAD ",\"watchOrder\":null}", "invalid type: null, expected a sequence at line 1 column 93"},
        {"{" HEAD ",\"assignments\":null}", "invalid type: null, expected a sequence at line 1 column 94"},
        {"{" HEAD ",\"watchOrder\":[1]}", "invalid type: integer `1`, expected a string at line 1 column 91"},
        {"{" HEAD ",\"primaryFocusLogId\":7}", "invalid type: integer `7`, expected a string at line 1 column 97"},
        {"{\"contractName\":\"x\",\"contractVersion\":4294967296,\"revision\":0}",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 48"},
        {"{\"contractName\":\"x\",\"contractVersion\":1,\"revision\":-1}",
         "invalid value: integer `-1`, expected u64 at line 1 column 53"},
        {"{\"contractName\":\"x\",\"contractVersion\":1,\"revision\":2.0}",
         "invalid type: floating point `2.0`, expected u64 at line 1 column 54"},
        {"{\"contractName\":1}", "invalid type: integer `1`, expected a string at line 1 column 17"},
        {"{" HEAD ",\"revision\":1}", "duplicate field `revision` at line 1 column 86"},
        {"{" HEAD ",\"focusOrder\":[],\"focusOrder\":[]}", "duplicate field `focusOrder` at line 1 column 104"},
        {"null", "invalid type: null, expected struct FleetRoleScope at line 1 column 4"},
        {"\"TillerwiseFleetRoleScope\"",
         "invalid type: string \"TillerwiseFleetRoleScope\", expected struct FleetRoleScope at line 1 column 26"},
        {"{" HEAD "} x", "trailing characters at line 1 column 78"},
        // Assignments.
        {"{" HEAD ",\"assignments\":[{\"logId\":\"a\"}]}", "missing field `role` at line 1 column 104"},
        {"{" HEAD ",\"assignments\":[{\"role\":\"watch\"}]}", "missing field `logId` at line 1 column 107"},
        {"{" HEAD ",\"assignments\":[{\"logId\":\"a\",\"role\":\"Focus\"}]}",
         "unknown variant `Focus`, expected one of `normal`, `watch`, `focus`, `hidden` at line 1 column 118"},
        {"{" HEAD ",\"assignments\":[{\"logId\":\"a\",\"role\":\"focus\",\"logId\":\"b\"}]}",
         "duplicate field `logId` at line 1 column 126"},
        {"{" HEAD ",\"assignments\":[[\"log-a\"]]}",
         "invalid length 1, expected struct FleetRoleAssignment with 2 elements at line 1 column 100"},
        {"{" HEAD ",\"assignments\":[[\"log-a\",\"focus\",1]]}", "trailing characters at line 1 column 109"},
        {"{" HEAD ",\"assignments\":[7]}",
         "invalid type: integer `7`, expected struct FleetRoleAssignment at line 1 column 92"},
        // Array form.
        {"[\"TillerwiseFleetRoleScope\",1,7]", "ok"},
        {"[]", "invalid length 0, expected struct FleetRoleScope with 7 elements at line 1 column 2"},
        {"[\"TillerwiseFleetRoleScope\"]",
         "invalid length 1, expected struct FleetRoleScope with 7 elements at line 1 column 28"},
        {"[\"TillerwiseFleetRoleScope\",1]",
         "invalid length 2, expected struct FleetRoleScope with 7 elements at line 1 column 30"},
        {"[\"TillerwiseFleetRoleScope\",1,0,null]", "invalid type: null, expected a sequence at line 1 column 36"},
        {"[\"TillerwiseFleetRoleScope\",1,0,[],[],null]", "invalid type: null, expected a sequence at line 1 column 42"},
        {"[\"TillerwiseFleetRoleScope\",1,0,[],[],[],null]", "ok"},
        {"[\"TillerwiseFleetRoleScope\",1,0,[],[],[],null,1]", "trailing characters at line 1 column 47"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(text_outcome<FleetRoleScope>(c.input), c.outcome) << c.input;

    // Unknown keys are skipped, nested values included. Keys match by exact case, so WatchOrder is
    // one of the unknown ones and its list does not reach watch_order.
    auto minimal = json::decode_text<FleetRoleScope>("{" HEAD ",\"ignored\":{\"deep\":[1,2]},\"WatchOrder\":[\"x\"]}");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(*minimal, FleetRoleScope::default_scope());

    // The members stand in reverse order, B is given as a two-element array, and C carries its
    // role as {"focus":null}. The result must still equal fleet(), so neither member order nor
    // form leaves a trace.
    auto full = json::decode_text<FleetRoleScope>(
        "{\"primaryFocusLogId\":\"B\",\"focusOrder\":[\"C\",\"B\"],\"watchOrder\":[\"A\"],\"assignments\":["
        "{\"logId\":\"A\",\"role\":\"watch\"},[\"B\",\"focus\"],{\"role\":{\"focus\":null},\"logId\":\"C\"},"
        "{\"logId\":\"H\",\"role\":\"hidden\"}],\"revision\":4,\"contractVersion\":1,"
        "\"contractName\":\"TillerwiseFleetRoleScope\"}");
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(*full, fleet());

    auto positional = json::decode_text<FleetRoleScope>("[\"TillerwiseFleetRoleScope\",1,7]");
    ASSERT_TRUE(positional);
    FleetRoleScope expected;
    expected.revision = 7;
    EXPECT_EQ(*positional, expected);

    auto all = json::decode_text<FleetRoleScope>(
        "[\"TillerwiseFleetRoleScope\",1,4,[[\"A\",\"watch\"],[\"B\",\"focus\"],[\"C\",\"focus\"],[\"H\",\"hidden\"]],"
        "[\"A\"],[\"C\",\"B\"],\"B\"]");
    ASSERT_TRUE(all) << all.error().text();
    EXPECT_EQ(*all, fleet());

    // A revision beyond 2^53 stays exact.
    auto big = json::decode_text<FleetRoleScope>(
        "{\"contractName\":\"x\",\"contractVersion\":4294967295,\"revision\":18446744073709551615}");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->contract_version, UINT32_MAX);
    EXPECT_EQ(big->revision, UINT64_MAX);
}

TEST(FleetRoleScopeContractTest, BytesDecoding) {
    // Two bytes of valid UTF-8 pass through unchanged, while the lone 0xff below is refused. The
    // escape \xa5 ends at t because t is not a hex digit; a letter from a to f there would be read
    // into the escape.
    auto ok = json::decode_bytes<FleetRoleScope>("{" HEAD ",\"watchOrder\":[\"b\xc3\xa5t\"]}");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->watch_order, std::vector<std::string>{"b\xc3\xa5t"});
    EXPECT_EQ(json::decode_bytes<FleetRoleScope>("{" HEAD ",\"watchOrder\":[\"b\xff\"]}").error().message,
              "invalid unicode code point");
    // Keys match the same way in bytes.
    EXPECT_EQ(json::decode_bytes<FleetRoleScope>("{\"contractName\":\"x\",\"contractVersion\":1}").error().message,
              "missing field `revision`");
}

// Messages from both forms end without a line and column. The forms part in two places: the
// buffered one still sees both of two equal keys, and it accepts an empty object as a role's
// payload where the tree wants null. Too many elements give "invalid length 8" here, where the
// text reader reports trailing characters.
TEST(FleetRoleScopeContractTest, ValueAndBufferedDecoding) {
    struct TreeCase {
        std::string_view input;
        std::string_view tree;
        std::string_view buffered;
    };
    const TreeCase scope_cases[] = {
        {"{" HEAD "}", "ok", "ok"},
        {"3", "invalid type: integer `3`, expected struct FleetRoleScope",
         "invalid type: integer `3`, expected struct FleetRoleScope"},
        {"null", "invalid type: null, expected struct FleetRoleScope",
         "invalid type: null, expected struct FleetRoleScope"},
        {"{\"contractVersion\":1}", "missing field `contractName`", "missing field `contractName`"},
        {"{" HEAD ",\"watchOrder\":null}", "invalid type: null, expected a sequence",
         "invalid type: null, expected a sequence"},
        {"{" HEAD ",\"revision\":1}", "ok", "duplicate field `revision`"},  // a tree keeps the last
        {"[\"TillerwiseFleetRoleScope\",1]", "invalid length 2, expected struct FleetRoleScope with 7 elements",
         "invalid length 2, expected struct FleetRoleScope with 7 elements"},
        {"[\"TillerwiseFleetRoleScope\",1,0,[],[],[],null,1]", "invalid length 8, expected fewer elements in array",
         "invalid length 8, expected fewer elements in array"},
        {"[\"TillerwiseFleetRoleScope\",1,0,[],null]", "invalid type: null, expected a sequence",
         "invalid type: null, expected a sequence"},
        {"[\"TillerwiseFleetRoleScope\",1,0,[[\"a\",{\"watch\":{}}]]]", "invalid type: map, expected unit", "ok"},
    };
    for (const TreeCase& c : scope_cases) {
        EXPECT_EQ(value_outcome<FleetRoleScope>(c.input), c.tree) << c.input;
        EXPECT_EQ(buffered_outcome<FleetRoleScope>(c.input), c.buffered) << c.input;
    }

    // Both fields are required in either form, and when both are absent the error names logId, the
    // first one. A role given as an object needs exactly one key with an empty payload, so two
    // keys, a payload of 1 and a bare null each fail with their own message.
    const TreeCase assignment_cases[] = {
        {"{\"logId\":\"a\",\"role\":\"focus\",\"extra\":1}", "ok", "ok"},
        {"[\"log-a\",\"focus\"]", "ok", "ok"},
        {"{\"logId\":\"a\"}", "missing field `role`", "missing field `role`"},
        {"{\"role\":\"watch\"}", "missing field `logId`", "missing field `logId`"},
        {"{}", "missing field `logId`", "missing field `logId`"},
        {"[]", "invalid length 0, expected struct FleetRoleAssignment with 2 elements",
         "invalid length 0, expected struct FleetRoleAssignment with 2 elements"},
        {"[\"log-a\"]", "invalid length 1, expected struct FleetRoleAssignment with 2 elements",
         "invalid length 1, expected struct FleetRoleAssignment with 2 elements"},
        {"[\"log-a\",\"focus\",1]", "invalid length 3, expected fewer elements in array",
         "invalid length 3, expected fewer elements in array"},
        {"[1,\"focus\"]", "invalid type: integer `1`, expected a string", "invalid type: integer `1`, expected a string"},
        {"[\"a\",\"Focus\"]", "unknown variant `Focus`, expected one of `normal`, `watch`, `focus`, `hidden`",
         "unknown variant `Focus`, expected one of `normal`, `watch`, `focus`, `hidden`"},
        {"[\"a\",{\"focus\":null,\"watch\":null}]", "invalid value: map, expected map with a single key",
         "invalid value: map, expected map with a single key"},
        {"[\"a\",{\"focus\":1}]", "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
        {"[\"a\",null]", "invalid type: null, expected string or map", "invalid type: null, expected string or map"},
        {"\"a\"", "invalid type: string \"a\", expected struct FleetRoleAssignment",
         "invalid type: string \"a\", expected struct FleetRoleAssignment"},
    };
    for (const TreeCase& c : assignment_cases) {
        EXPECT_EQ(value_outcome<FleetRoleAssignment>(c.input), c.tree) << c.input;
        EXPECT_EQ(buffered_outcome<FleetRoleAssignment>(c.input), c.buffered) << c.input;
    }

    // The string, object and buffered empty-object forms of a role give the same assignment.
    const FleetRoleAssignment focus_a{"log-a", FleetRole::focus};
    for (std::string_view role : {"\"focus\"", "{\"focus\":null}"}) {
        const std::string text = "{\"logId\":\"log-a\",\"role\":" + std::string(role) + "}";
        EXPECT_EQ(*json::decode_value<FleetRoleAssignment>(*json::parse(text)), focus_a) << text;
        EXPECT_EQ(*json::decode_text<FleetRoleAssignment>(text), focus_a) << text;
    }
    // The empty object payload is tried in the buffered form alone; the scope table above shows
    // the tree refusing it with "invalid type: map, expected unit".
    EXPECT_EQ(*json::decode_buffered<FleetRoleAssignment>(*json::parse_ordered("[\"log-a\",{\"focus\":{}}]")), focus_a);

    auto tree = json::decode_value<FleetRoleScope>(*json::parse(
        "[\"TillerwiseFleetRoleScope\",1,4,[[\"A\",\"watch\"],{\"logId\":\"B\",\"role\":\"focus\"},[\"C\",\"focus\"],"
        "[\"H\",{\"hidden\":null}]],[\"A\"],[\"C\",\"B\"],\"B\"]"));
    ASSERT_TRUE(tree) << tree.error().text();
    EXPECT_EQ(*tree, fleet());
}

TEST(FleetRoleScopeContractTest, Encoders) {
    const FleetRoleAssignment a{"log-\"a\"", FleetRole::hidden};
    EXPECT_EQ(json::encode_text(a), "{\"logId\":\"log-\\\"a\\\"\",\"role\":\"hidden\"}");

    // Defaults are written out in full: empty lists appear as [] and an unset primary as null, so
    // a reader finds all seven members.
    EXPECT_EQ(json::encode_text(FleetRoleScope::default_scope()),
              "{\"contractName\":\"TillerwiseFleetRoleScope\",\"contractVersion\":1,\"revision\":0,\"assignments\":[],"
              "\"watchOrder\":[],\"focusOrder\":[],\"primaryFocusLogId\":null}");
    const FleetRoleScope s = fleet();
    const std::string text = json::encode_text(s);
    // The text keeps the field order, from contractName to primaryFocusLogId. The tree form below
    // comes out with its outer keys sorted by name, so assignments stands first there.
    EXPECT_EQ(text,
              "{\"contractName\":\"TillerwiseFleetRoleScope\",\"contractVersion\":1,\"revision\":4,\"assignments\":["
              "{\"logId\":\"A\",\"role\":\"watch\"},{\"logId\":\"B\",\"role\":\"focus\"},"
              "{\"logId\":\"C\",\"role\":\"focus\"},{\"logId\":\"H\",\"role\":\"hidden\"}],"
              "\"watchOrder\":[\"A\"],\"focusOrder\":[\"C\",\"B\"],\"primaryFocusLogId\":\"B\"}");
    EXPECT_EQ(json::to_text(json::encode_value(s)),
              "{\"assignments\":[{\"logId\":\"A\",\"role\":\"watch\"},{\"logId\":\"B\",\"role\":\"focus\"},"
              "{\"logId\":\"C\",\"role\":\"focus\"},{\"logId\":\"H\",\"role\":\"hidden\"}],"
              "\"contractName\":\"TillerwiseFleetRoleScope\",\"contractVersion\":1,\"focusOrder\":[\"C\",\"B\"],"
              "\"primaryFocusLogId\":\"B\",\"revision\":4,\"watchOrder\":[\"A\"]}");

    // Both forms read back to the same scope.
    EXPECT_EQ(*json::decode_text<FleetRoleScope>(text), s);
    EXPECT_EQ(*json::decode_value<FleetRoleScope>(json::encode_value(s)), s);
    EXPECT_EQ(*json::decode_text<FleetRoleScope>(json::encode_text(FleetRoleScope{})), FleetRoleScope{});
}

TEST(FleetRoleScopeContractTest, KeyMatchersAndTexts) {
    struct KeyCase {
        std::string_view key;
        std::size_t position;
    };
    // match_key gives the field's index, and the field count, 7, when nothing matches. Near misses
    // cover case, snake case, a trailing space and a cut name. The sv suffix on the last key keeps
    // its trailing NUL, which a plain literal would lose and then match at 6.
    const KeyCase scope_keys[] = {
        {"contractName", 0}, {"contractVersion", 1}, {"revision", 2},           {"assignments", 3},
        {"watchOrder", 4},   {"focusOrder", 5},      {"primaryFocusLogId", 6},  {"WatchOrder", 7},
        {"watchorder", 7},   {"watch_order", 7},     {"primaryFocusLogID", 7},  {"contractName ", 7},
        {"", 7},             {"revisio", 7},         {"fleetRoleScope", 7},     {"primaryFocusLogId\0"sv, 7},
    };
    static_assert(json::field_count<FleetRoleScope>() == 7);
    for (const KeyCase& c : scope_keys) EXPECT_EQ(json::match_key<FleetRoleScope>(c.key), c.position) << c.key;
    // Same length, other bytes: "watchOrder" and "focusOrder".
    EXPECT_EQ(json::match_key<FleetRoleScope>(std::string_view("focusOrder", 10)), 5u);

    const KeyCase assignment_keys[] = {{"logId", 0}, {"role", 1}, {"logID", 2}, {"Role", 2}, {"log_id", 2}};
    for (const KeyCase& c : assignment_keys) EXPECT_EQ(json::match_key<FleetRoleAssignment>(c.key), c.position) << c.key;

    EXPECT_EQ(json::expectation<FleetRoleScope>(), "struct FleetRoleScope");
    EXPECT_EQ(json::expectation<FleetRoleAssignment>(), "struct FleetRoleAssignment");
    // This text ends the message for a short array, as in "invalid length 2, expected struct
    // FleetRoleScope with 7 elements".
    EXPECT_EQ(json::array_form_expectation<FleetRoleScope>(), "struct FleetRoleScope with 7 elements");
    EXPECT_EQ(json::array_form_expectation<FleetRoleAssignment>(), "struct FleetRoleAssignment with 2 elements");
}

TEST(FleetRoleNameTest, MatcherAndTagReader) {
    // Starts with the backtick that closes the quoted name, so a full message is the opening
    // words, the name and this tail.
    const char* const unknown = "`, expected one of `normal`, `watch`, `focus`, `hidden`";
    // Names must match in full and by case. The sv suffix keeps the NUL in "normal\0", and
    // std::string(name) copies it, so the expected message contains it too.
    for (std::string_view name : {"Normal"sv, "WATCH"sv, ""sv, "focus "sv, " hidden"sv, "norma"sv, "normal\0"sv}) {
        auto r = json::match_variant<FleetRole>(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message, "unknown variant `" + std::string(name) + unknown);
        EXPECT_FALSE(json::read_variant_tag<FleetRole>(std::string(name), std::nullopt));
    }
    const FleetRole roles[] = {FleetRole::normal, FleetRole::watch, FleetRole::focus, FleetRole::hidden};
    // Each role goes from its name back to itself through the matcher and the tag reader, and is
    // written as a bare string. With no payload passed in, the tag's second part stays empty.
    for (FleetRole role : roles) {
        const std::string_view name = json::variant_name(role);
        EXPECT_EQ(*json::match_variant<FleetRole>(name), role);
        auto tag = json::read_variant_tag<FleetRole>(std::string(name), std::nullopt);
        ASSERT_TRUE(tag);
        EXPECT_EQ(tag->first, role);
        EXPECT_FALSE(tag->second.has_value());
        EXPECT_EQ(json::encode_text(role), "\"" + std::string(name) + "\"");
    }
    EXPECT_EQ(static_cast<int>(FleetRole::hidden), 3);
    // In a text, the position is after the name.
    EXPECT_EQ(text_outcome<FleetRole>("\"Normal\""),
              "unknown variant `Normal`, expected one of `normal`, `watch`, `focus`, `hidden` at line 1 column 8");
    // An empty key is still a single key, so the object form is accepted and the empty name fails
    // as an unknown variant.
    EXPECT_EQ(buffered_outcome<FleetRole>("{\"\":null}"),
              "unknown variant ``, expected one of `normal`, `watch`, `focus`, `hidden`");
    EXPECT_EQ(buffered_outcome<FleetRole>("{\"Hidden\":5}"),
              "unknown variant `Hidden`, expected one of `normal`, `watch`, `focus`, `hidden`");  // name before payload
    EXPECT_EQ(value_outcome<FleetRole>("true"), "invalid type: boolean `true`, expected string or map");
}

}  // namespace
}  // namespace tillerwise::core::session
