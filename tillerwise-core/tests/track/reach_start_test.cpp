/*
 * Checks how a log qualifies as a reaching start, how its stored mark is read, and how a session
 * picks one reference from several logs. The first two tests work on bare logs from log_with,
 * while the last edits logs inside a restored CoreSession and resolves again after each change.
 * Race type and mark are separate conditions, and the session test shows that both must hold in
 * the same log.
 */
#include "json/value.hpp"
#include "model/core_session.hpp"
#include "portable_state_fixture.hpp"
#include "session_fixture.hpp"
#include "windows/reach_start.hpp"
#include "windows/start_line_geometry.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::session {
using namespace windows;

using namespace log_metadata;
using namespace model;

namespace {

// Dereferences the parse result directly, so the text must be valid JSON.
json::Value doc(std::string_view text) { return *json::parse(text); }

// Leaving out the mark leaves the annotation key absent, which is a different case from storing
// JSON null.
ResidentLeanLog log_with(std::string race_type, std::optional<std::string_view> mark = std::nullopt) {
    ResidentLeanLog log;
    log.metadata.race_type = std::move(race_type);
    if (mark) log.annotations["reachStartM1"] = doc(*mark);
    return log;
}

TEST(ReachStart, RaceTypeAndSourceRules) {
    // Case is folded, and runs of spaces, tabs, underscores and hyphens become one space with the
    // ends trimmed. A slash survives, so "WW-LW" and "WW/LW" normalize differently.
    EXPECT_EQ(normalize_race_type_text("  WW-LW__reaching \t Start "), "ww lw reaching start");
    EXPECT_EQ(normalize_race_type_text(" WW/LW  reaching-start"), "ww/lw reaching start");
    EXPECT_TRUE(has_reaching_start_course(log_with(" WW/LW_reaching  START ")));
    EXPECT_FALSE(has_reaching_start_course(log_with("ww/lw")));

    struct Case {
        const char* what;
        // Each spoiler changes one field of a log that would otherwise qualify, so a failure
        // points to that field's rule alone.
        void (*spoil)(LogMetadata&);
    } cases[] = {
        {"SailGP CSV", [](LogMetadata& m) { m.is_sail_gp_csv = true; }},
        {"influx", [](LogMetadata& m) { m.source_type = " InFlux "; }},
        {"file source", [](LogMetadata& m) { m.file_source = "exports/SailGP-2024.csv"; }},
        {"session id", [](LogMetadata& m) { m.sail_gp_session_id = "s1"; }},
        {"config id", [](LogMetadata& m) { m.sail_gp_config_id = "c"; }},
        {"venue", [](LogMetadata& m) { m.sail_gp_venue = "Cadiz"; }},
    };
    for (const Case& c : cases) {
        ResidentLeanLog log = log_with("ww/lw reaching start");
        c.spoil(log.metadata);
        EXPECT_FALSE(has_reaching_start_course(log)) << c.what;
    }
    // A whitespace-only venue counts as unset, and "influxdb" does not match the "influx" rule,
    // which ignores case and outer spaces but is no prefix test.
    ResidentLeanLog blank_ids = log_with("ww/lw reaching start");
    blank_ids.metadata.sail_gp_venue = "  ";
    blank_ids.metadata.source_type = "influxdb";
    EXPECT_TRUE(has_reaching_start_course(blank_ids));
}

TEST(ReachStart, MarkEntry) {
    // A non-blank source is kept as written, outer spaces included.
    EXPECT_EQ(read_reach_start_m1(log_with("", R"({"x":12.5,"y":-3,"source":" manual ","manual":true})")),
              (ReachStartMark{" manual ", 12.5, -3.0, true}));
    // A blank source falls back to "auto", and the number 1 does not count as true for manual.
    EXPECT_EQ(read_reach_start_m1(log_with("", R"({"x":1,"y":2,"source":"  ","manual":1})")),
              (ReachStartMark{"auto", 1.0, 2.0, false}));
    EXPECT_EQ(read_reach_start_m1(log_with("", R"({"x":1,"y":2,"source":7})"))->source, "auto");
    // Both coordinates must be JSON numbers inside an object; a numeric string such as "1" is not
    // converted.
    for (const char* bad : {R"({"x":1})", R"({"x":"1","y":2})", R"([1,2])", "null"}) {
        EXPECT_FALSE(read_reach_start_m1(log_with("", bad))) << bad;
    }
    EXPECT_FALSE(read_reach_start_m1(log_with("")));
}

TEST(ReachStart, FirstReachingLogDecides) {
    auto reaching = [](ResidentLeanLog& log, std::optional<std::string_view> mark) {
        log.metadata.race_type = "ww/lw reaching start";
        // Erasing first lets the helper run again on the same log without an old mark remaining.
        log.annotations.erase("reachStartM1");
        if (mark) log.annotations["reachStartM1"] = doc(*mark);
    };
    CoreSession s = testing::restore(testing::generated_snapshot({"a", "b", "c"}, testing::LogShape{}));
    // The generated logs give no reference until they are edited below.
    EXPECT_FALSE(start_window::resolve_reach_start_reference(s));
    ResidentLeanLog& b = *s.log_mut(*s.handle_for_log_id("b"));
    ResidentLeanLog& c = *s.log_mut(*s.handle_for_log_id("c"));
    // "a" has a mark but no reaching start; "b" decides.
    s.log_mut(*s.handle_for_log_id("a"))->annotations["reachStartM1"] = doc(R"({"x":9,"y":9})");
    reaching(b, R"({"x":4,"y":5,"source":"auto"})");
    reaching(c, R"({"x":7,"y":8,"source":"manual","manual":true})");
    // Both "b" and "c" now qualify, so the result (4, 5) rather than (7, 8) shows that log order
    // wins, even over a manual mark.
    const auto reference = start_window::resolve_reach_start_reference(s);
    ASSERT_TRUE(reference);
    EXPECT_TRUE(reference->enabled);
    EXPECT_EQ(reference->m1Local, (start_window::LocalPoint{4, 5}));
    EXPECT_EQ(reference->source, "auto");
    EXPECT_FALSE(reference->manual);
    // A reaching log without a valid mark ends the search.
    reaching(b, R"({"x":"4","y":5})");
    // "c" still holds a valid mark, yet the search does not fall through to it.
    EXPECT_FALSE(start_window::resolve_reach_start_reference(s));
}

}  // namespace
}  // namespace tillerwise::core::session
