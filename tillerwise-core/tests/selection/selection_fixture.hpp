/*
 * Turns a few vectors into a restored session that the selection code can run on. A TestLog is
 * packed into a lean log snapshot of named buffers and the metric sources that point at them; the
 * snapshots are gathered into one core state, and restoring that yields the session. The default
 * request is then read back from the session's resident logs, so it has to be built after the last
 * log is in place. JSON text for filters and windows enters through a parser that reports bad
 * input as a test failure.
 */
#pragma once
// Sessions of small synthetic logs for the selection tests: core columns from the row count
// (ts every second, seq counting up) unless given, value columns of f64 values (NaN for none),
// and the request that selects every log with all filters at their defaults.

#include "json/value.hpp"
#include "model/core_session.hpp"
#include "model/selection_request.hpp"
#include "portable_state/snapshot.hpp"
#include "portable_state_fixture.hpp"
#include "session_fixture.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace tillerwise::core::selection::testing {

// NaN compares unequal even to itself, so expected results express a missing value as an empty
// optional, not as this constant.
inline constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
// Milliseconds. The maneuver windows in the predicate tests spell this time out as 1700000000000,
// so changing it here breaks them.
inline constexpr double kT0 = 1.7e12;

// Tests fill this with designated initializers, which must follow the declaration order, so moving
// a member breaks their compilation. A column that is given needs exactly as many entries as rows,
// because the sources are declared with that length.
struct TestLog {
    std::string id;
    std::size_t rows = 0;
    std::vector<double> ts;        // default kT0 + 1000 r
    std::vector<int32_t> seq;      // default r
    std::vector<float> x;          // default 0
    std::vector<float> y;          // default 0
    std::map<std::string, std::vector<double>> values;
    std::string metadata_members;  // e.g. R"(,"raceNumber":4)"
};

inline portable_state::LeanLogSnapshot snapshot_log(const TestLog& t) {
    using core::testing::source;
    using portable_state::PackedBuffer;
    const std::size_t n = t.rows;
    portable_state::LeanLogSnapshot log;
    log.log_id = t.id;
    log.length = n;
    log.metadata = core::testing::metadata_for(t.id, t.metadata_members);
    log.revisions = {3, 4};
    std::vector<double> ts = t.ts, lat(n, 52.0), lon(n, 4.0);
    // Empty means "use the default", so a test cannot ask for a log with rows but no times.
    if (ts.empty()) {
        ts.resize(n);
        for (std::size_t r = 0; r < n; ++r) ts[r] = kT0 + 1000.0 * static_cast<double>(r);
    }
    std::vector<int32_t> seq = t.seq;
    if (seq.empty()) {
        seq.resize(n);
        for (std::size_t r = 0; r < n; ++r) seq[r] = static_cast<int32_t>(r);
    }
    std::vector<float> x = t.x.empty() ? std::vector<float>(n, 0.f) : t.x;
    std::vector<float> y = t.y.empty() ? std::vector<float>(n, 0.f) : t.y;
    log.buffers.push_back(PackedBuffer::of("core:ts:values", ts));
    log.buffers.push_back(PackedBuffer::of("core:lat:values", lat));
    log.buffers.push_back(PackedBuffer::of("core:lon:values", lon));
    log.buffers.push_back(PackedBuffer::of("core:x:values", x));
    log.buffers.push_back(PackedBuffer::of("core:y:values", y));
    log.buffers.push_back(PackedBuffer::of("core:seq:values", seq));
    // The buffer name is built again here and must match the id pushed above, since the source
    // finds its data by that text.
    for (const char* key : {"ts", "lat", "lon", "x", "y", "seq"}) {
        log.metric_sources.push_back(source("core", key, "dense", n, n, std::string("core:") + key + ":values"));
    }
    for (const auto& [key, values] : t.values) {
        log.value_keys.push_back(key);
        log.buffers.push_back(PackedBuffer::of("value:" + key + ":values", values));
        log.metric_sources.push_back(source("value", key, "dense", n, n, "value:" + key + ":values"));
    }
    // The buffers were pushed by role, with ts before lat; sorting by id comes last so that it
    // covers the value columns too.
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const PackedBuffer& a, const PackedBuffer& b) { return a.id < b.id; });
    return log;
}

inline model::CoreSession session_of(const std::vector<TestLog>& logs) {
    portable_state::CoreStateSnapshot s;
    s.revisions = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (const TestLog& t : logs) s.logs.push_back(snapshot_log(t));
    return core::testing::restore(std::move(s));
}

// All three members are doubles, so a swapped pre, post or gap would compile without a warning.
inline model::SelectionManeuverWindow window(double pre, double post, double gap) { return {pre, post, gap}; }

// Every resident log, in handle order, with all filters at their defaults.
inline model::SelectionRequest default_request(const model::CoreSession& session) {
    model::SelectionRequest r;
    r.reason = "test";
    r.time_range.key = "k";
    r.filters.selected_race = "all";
    r.filters.selected_leg = "all";
    r.filters.advanced = json::Value::object();
    r.filters.polar.state_key = "off";
    r.filters.polar.angle_source = "atw";
    r.filters.maneuver.tack = window(0, 0, 5);
    r.filters.maneuver.gybe = window(0, 0, 5);
    for (const model::ResidentLeanLog& log : session.logs()) {
        model::SelectionRequestLog l;
        l.log_id = log.log_id;
        l.length = log.length;
        // Length and revision are copied from the resident log, so the request agrees with the
        // session it was made from.
        l.derived_revision = log.revisions.derived_revision;
        l.active_leg_key = "leg";
        l.active_leg_kind_key = "leg_kind";
        r.logs.push_back(l);
        r.open_log_ids.push_back(log.log_id);
    }
    return r;
}

inline json::Value parse_value(std::string_view text) {
    auto v = json::parse(text);
    // A non-fatal check: the test goes on with a default Value after reporting the text.
    EXPECT_TRUE(v.ok()) << text;
    return v ? std::move(*v) : json::Value();
}

}  // namespace tillerwise::core::selection::testing
