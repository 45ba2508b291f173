// The maneuvers list: the host operation "buildManeuversWindowPayload" over ten logs holding
// 1,000 and 20,000 stored tacks in all (each with a dozen values, every third one checked), both
// timed in the same iterations; `ratio` is the 20,000-event time over the 1,000-event time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "json/record.hpp"
#include "resident_session_slot.hpp"
#include "tests/portable_state_fixture.hpp"
#include "windows/maneuvers_window/maneuver_events.hpp"

namespace {

namespace core = tillerwise::core;
namespace json = tillerwise::core::json;
using tillerwise::host::ResidentSessionSlot;

constexpr std::size_t kManeuversBenchLogs = 10;
// Both cases use logs of this many rows, so small and large differ only in how many tacks lie on
// them.
constexpr std::size_t kManeuversBenchRows = 100'000;

// A session of ten logs, `per_log` tacks each, spread over the rows; and the list request that
// checks every third of them.
struct ManeuversBenchCase {
    // The request is kept as encoded text, so a timed call needs only the slot and this string;
    // building and encoding them stays in the setup.
    ResidentSessionSlot slot;
    std::string request;
};

// Returns a heap object that the caller owns. One loop produces both the stored tacks and the ids
// to check, so the selection in the request refers to events that the loaded session holds.
ManeuversBenchCase* maneuvers_bench_case(std::size_t per_log) {
    auto* out = new ManeuversBenchCase();
    core::testing::LogShape shape;
    shape.rows = kManeuversBenchRows;
    shape.value_columns = 0;
    shape.extras = false;
    std::vector<std::string> ids;
    for (std::size_t l = 0; l < kManeuversBenchLogs; ++l) ids.push_back("boat" + std::to_string(l));
    auto snapshot = core::testing::generated_snapshot(ids, shape);
    json::Value checked = json::Value::array();
    for (std::size_t l = 0; l < kManeuversBenchLogs; ++l) {
        json::Array tacks;
        for (std::size_t i = 0; i < per_log; ++i) {
            // Tacks are evenly spaced and log l is moved on by l rows, so the same tack falls at a
            // different time in each log. With 100 per log, tack 3 of log 2 is at row 3 * 1000 + 2
            // = 3002; with 2000 per log it is at 3 * 50 + 2 = 152. The last row used is 99,959,
            // still below kManeuversBenchRows; the spacing must stay at 10 rows or more for that
            // to hold for any count.
            const uint64_t row = (i * kManeuversBenchRows) / per_log + l;
            const double ts = 1700000000000.0 + 100.0 * static_cast<double>(row);
            json::Value values = json::Value::object();
            // Steps through 0 to 100 in a scattered but repeatable order, so the values do not
            // rise with time. For i = 3, l = 2 it is (111 + 22) % 101 = 32.
            const double k = static_cast<double>((i * 37 + l * 11) % 101);
            for (const char* key : {"lossm", "updistm", "benchmarkvmg", "maneuvervmg", "prevmg", "postvmg", "entrySpeed",
                                    "minSpeed", "tws_sgp_km_h_1", "twa_sgp_deg", "heel_max", "turn_rate"}) {
                // The character code of the key's first letter shifts each column: with k = 32,
                // "lossm" gets 11.84 + 108 = 119.84. Keys with the same first letter, such as
                // "prevmg" and "postvmg", hold equal values.
                values.set(key, json::Value::floating(k * 0.37 + static_cast<double>(key[0])));
            }
            json::Value e = json::Value::object();
            e.set("type", json::Value::string("tack"));
            e.set("family", json::Value::string("side_change"));
            e.set("label", json::Value::string(i % 2 ? "P->S" : "S->P"));
            e.set("eventTs", json::Value::floating(ts));
            e.set("htwTs", json::Value::floating(ts));
            e.set("sourceIndex", json::Value::unsigned_integer(row));
            e.set("fromTack", json::Value::string(i % 2 ? "P" : "S"));
            e.set("toTack", json::Value::string(i % 2 ? "S" : "P"));
            e.set("values", std::move(values));
            if (i % 3 == 0) {
                // The id is built from the same log id and the same double that went into eventTs;
                // a different time here would name no stored event. This checks 34 of 100 or 667
                // of 2000 tacks per log, so the selection grows along with the list.
                checked.as_array().push_back(json::Value::string(core::windows::maneuver_event_id(ids[l], ts)));
            }
            tacks.push_back(std::move(e));
        }
        json::Value by_type = json::Value::object();
        by_type.set("tack", json::Value::array(std::move(tacks)));
        by_type.set("gybe", json::Value::array());
        json::Value dataset = json::Value::object();
        dataset.set("eventsByType", std::move(by_type));
        // Pairs logs by position: logs[l] has to be the log generated for ids[l], because the
        // checked ids were made from ids[l].
        snapshot.logs[l].auxiliary_state.maneuver_data = std::move(dataset);
    }
    // The snapshot enters the slot as JSON text. A failed load ends the run here, before anything
    // could be timed on an empty session.
    if (!out->slot.load_snapshot_json(json::encode_text(snapshot))) std::abort();
    json::Value request = *json::parse(
        R"({"contractName":"TillerwiseManeuversWindowRequest","contractVersion":1,"allowedTypeIds":["tack","gybe"],)"
        R"("speedUnit":"kmh"})");
    request.set("selectedEventIds", std::move(checked));
    out->request = json::encode_text(request);
    return out;
}

void BM_ManeuversWindowPayloadScaling(benchmark::State& state) {
    // The library may call this function several times while it settles on an iteration count.
    // Static pointers make the costly setup run once, outside the loop, and keep both sessions
    // alive between those calls.
    static ManeuversBenchCase* small = maneuvers_bench_case(100);
    static ManeuversBenchCase* large = maneuvers_bench_case(2000);
    double small_s = 0, large_s = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto a = small->slot.build_maneuvers_window_payload_json(small->request);
        // One clock reading ends the small call and starts the large one, so nothing between them
        // goes uncounted.
        auto t1 = std::chrono::steady_clock::now();
        auto b = large->slot.build_maneuvers_window_payload_json(large->request);
        auto t2 = std::chrono::steady_clock::now();
        // Checked after the last clock reading, so neither sum includes it.
        if (!a || !b) std::abort();
        bytes = b->size();
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        small_s += std::chrono::duration<double>(t1 - t0).count();
        large_s += std::chrono::duration<double>(t2 - t1).count();
    }
    // Both sums cover the same iterations, so this is also the ratio of the mean times. The large
    // case has 20 times the events: about 20 means time proportional to the count, and less means
    // a fixed cost shared by both.
    state.counters["ratio"] = small_s > 0 ? large_s / small_s : 0;
    state.counters["small_ms"] = 1000.0 * small_s / static_cast<double>(state.iterations());
    state.counters["large_ms"] = 1000.0 * large_s / static_cast<double>(state.iterations());
    state.counters["large_bytes"] = static_cast<double>(bytes);
}
// The time column of this benchmark covers both calls of an iteration together; the separate times
// are in the counters.
BENCHMARK(BM_ManeuversWindowPayloadScaling)->Unit(benchmark::kMillisecond);

}  // namespace
