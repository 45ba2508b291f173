// A selection request from arbitrary text against a small generated session: decoded,
// validated and evaluated, stored and detached. Nothing may crash; a refused request and a
// detached run leave the stored selection and its revision as they were; every run lies
// within its log and the counts add up; the same request again is answered from the state.
//
// Input: byte 0 the row count of both logs (mod 48), byte 1 the seed of their values, then
// the request text.

#include "json/record.hpp"
#include "log_metadata/log_metadata.hpp"
#include "model/core_session.hpp"
#include "portable_state/snapshot.hpp"
#include "selection/entry.hpp"
#include "tests/portable_state_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace ps = tillerwise::core::portable_state;
namespace selection = tillerwise::core::selection;
namespace json = tillerwise::core::json;
namespace log_metadata = tillerwise::core::log_metadata;
namespace model = tillerwise::core::model;

namespace {

// Sends one request through a fresh two-log session by several routes and compares the outcomes.
// The detached evaluation and the projection run first, while the state is still empty, so a write
// by either shows up against the copies taken beforehand. The storing call comes next and must
// agree with both, and a repeat of it must report no change. A broken expectation aborts the
// process.
void check(bool condition) {
    if (!condition) std::abort();
}

// Legs 1, 2, 3 with kinds up, down, up; tacks, speeds, courses and races from the seed.
ps::LeanLogSnapshot generated_log(const std::string& id, std::size_t n, uint32_t seed) {
    ps::LeanLogSnapshot log;
    log.log_id = id;
    log.length = n;
    auto meta = json::parse(R"({"logId":")" + id + R"(","raceNumber":3})");
    log.metadata = log_metadata::normalize_log_metadata(meta ? *meta : json::Value::object());
    std::vector<double> ts(n), lat(n, 52.0), lon(n, 4.0);
    std::vector<float> x(n), y(n);
    std::vector<int32_t> seq(n);
    std::vector<double> leg(n), kind(n), starboard(n), sog(n), cog(n), race(n);
    // Unsigned wraparound keeps this generator well defined, and each draw is the upper 16 bits, 0
    // to 65535. Equal seed and row count give equal logs. Draws are taken in row order and some
    // only on certain branches, so adding or moving one changes the values after it.
    uint32_t state = seed * 2654435761u + 1;
    auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 16; };
    for (std::size_t r = 0; r < n; ++r) {
        // About one row in seven is set back by 3000, so times are not ascending: row 5 can get
        // the time of row 2.
        ts[r] = 1.7e12 + 1000.0 * static_cast<double>(r) + (next() % 7 == 0 ? -3000.0 : 0.0);
        // A raised number can equal the next row's, so duplicates occur: rows 4 and 5 may both
        // hold 5.
        seq[r] = static_cast<int32_t>(r + (next() % 11 == 0 ? 1 : 0));
        x[r] = static_cast<float>(next() % 200) - 100.f;
        // Rises to the middle and falls again: six rows give 0, 10, 20, 30, 20, 10.
        y[r] = static_cast<float>(r < n / 2 ? r * 10 : (n - r) * 10);
        // Integer thirds: ten rows split into 3, 3 and 4. Very short logs miss legs, as a single
        // row lands in leg 3.
        leg[r] = r < n / 3 ? 1 : r < 2 * n / 3 ? 2 : 3;
        kind[r] = leg[r] == 2 ? -1 : (next() % 13 == 0 ? NAN : 1);
        starboard[r] = (next() % 3) == 0 ? 0 : 1;
        sog[r] = next() % 9 == 0 ? NAN : static_cast<double>(next() % 120) / 10.0;
        cog[r] = static_cast<double>(next() % 360);
        // Some rows disagree with the race number 3 in the metadata.
        race[r] = next() % 17 == 0 ? 88 : 3;
    }
    tillerwise::core::testing::add_core_columns(log, ts, lat, lon, x, y, seq);
    const std::pair<const char*, const std::vector<double>*> values[] = {
        {"cog", &cog}, {"leg", &leg}, {"leg_kind", &kind}, {"race", &race}, {"sog", &sog}, {"starboard", &starboard}};
    for (const auto& [key, v] : values) {
        log.value_keys.push_back(key);
        log.buffers.push_back(ps::PackedBuffer::of(std::string("value:") + key + ":values", *v));
        log.metric_sources.push_back(
            tillerwise::core::testing::source("value", key, "dense", n, n, std::string("value:") + key + ":values"));
    }
    // Metric sources name their buffer by id, not by position, so sorting leaves those links
    // intact.
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const ps::PackedBuffer& a, const ps::PackedBuffer& b) { return a.id < b.id; });
    return log;
}

void check_result(const model::CoreSession& s, const selection::SelectionResult& r) {
    uint64_t total = 0;
    for (const auto& entry : r.intervals_by_log) {
        const auto handle = s.handle_for_log_id(entry.log_id);
        check(handle.has_value());
        const uint64_t n = s.log(*handle)->length;
        uint64_t end = 0;
        for (const auto& run : entry.intervals) {
            // Runs are half-open, non-empty and ascending. They may touch but not overlap: after
            // [0,3), [3,5) passes and [2,5) aborts.
            check(run.start_index >= end && run.start_index < run.end_index_exclusive && run.end_index_exclusive <= n);
            check(run.count == run.end_index_exclusive - run.start_index);
            end = run.end_index_exclusive;
            total += run.count;
        }
    }
    check(total == r.selected_count && r.log_count == r.intervals_by_log.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Gives 0 to 47 rows. The second log gets half, so a value of 1 leaves it empty.
    const std::size_t rows = data[0] % 48;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    auto request = json::decode_text<model::SelectionRequest>(text);
    if (!request) return 0;

    ps::CoreStateSnapshot snapshot;
    snapshot.logs.push_back(generated_log("a", rows, data[1]));
    snapshot.logs.push_back(generated_log("b", rows / 2, data[1] + 1u));
    auto restored = model::CoreSession::from_snapshot(std::move(snapshot));
    // The snapshot is generated, not taken from the input, so a refusal here is a failure rather
    // than an input to skip.
    check(restored.ok());
    model::CoreSession s = std::move(*restored);

    // Held by value: a reference into the session would follow later changes and make the
    // comparisons pass trivially.
    const model::SelectionState empty = s.selection();
    const auto revisions = s.revisions();
    auto detached = selection::evaluate_selection_detached(s, *request);
    check(s.selection() == empty && s.revisions() == revisions);
    auto projection = selection::prepare_selection_projection(s, *request, true);
    check(s.selection() == empty && s.revisions() == revisions);
    check(detached.ok() == projection.ok());

    auto stored = selection::get_selection_result(s, *request);
    check(stored.ok() == detached.ok());
    if (!stored) {
        check(s.selection() == empty && s.revisions() == revisions);
        return 0;
    }
    check_result(s, *stored);
    check(stored->intervals_by_log == detached->intervals_by_log);
    check(projection->selection.intervals_by_log == stored->intervals_by_log);
    auto again = selection::get_selection_result(s, *request);
    check(again.ok() && !again->changed && again->intervals_by_log == stored->intervals_by_log);
    check(!json::encode_text(*stored).empty());
    return 0;
}
