// The stored records of maneuver detection beside the side-change candidate step that finds
// them, in the same iterations, on 20 logs of 200,000 rows at 1 Hz (a tack every minute, a gybe
// every tenth): per log the candidate step over its six columns, then the dataset document with
// every tack, gybe, wind-cross and candidate-diagnostic record and the six flag series with
// their mutations. `x_candidates` is the records' time over the candidates'.

#include "analyses/maneuver_detection/dataset_records.hpp"
#include "analyses/maneuver_detection/flag_series.hpp"
#include "maneuver/side_change.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace mv = tillerwise::core::maneuver;
namespace ss = tillerwise::core::analyses;
namespace model = tillerwise::core::model;

constexpr std::size_t kRecRows = 200'000;
constexpr int kRecLogs = 20;

double rec_ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Holds the same track in two forms: plain vectors for the candidate step and a resident log for
// the dataset document. The wind angle, side and rotated columns exist only as vectors.
struct RecordsBenchLog {
    std::vector<double> ts, x, y, rot, atw, stbd, sog, updist;
    model::ResidentLeanLog log;

    RecordsBenchLog() {
        for (auto* v : {&ts, &x, &y, &rot, &atw, &stbd, &sog, &updist}) v->resize(kRecRows);
        double r = 0;
        for (std::size_t i = 0; i < kRecRows; ++i) {
            // Legs of 60 rows in groups of ten: legs 0 to 9 are upwind and 10 to 19 downwind, so
            // row 660 is a gybe, starting leg 11.
            const std::size_t leg = i / 60;
            const bool starboard = leg % 2 == 0;
            const bool downwind = (leg / 10) % 2 == 1;
            ts[i] = 1.7e12 + static_cast<double>(i) * 1000.0;
            // The sine of at most 3 cannot turn the sign of 40 or 150, so no extra side change
            // arises within a leg.
            atw[i] = (downwind ? 150.0 : 40.0) * (starboard ? 1 : -1) + std::sin(static_cast<double>(i)) * 3;
            stbd[i] = starboard ? 1 : 0;
            r += starboard ? 2.0 : -2.0;
            rot[i] = r;
            x[i] = r;
            y[i] = static_cast<double>(i) * 1.5;
            sog[i] = 6 + std::sin(static_cast<double>(i) / 30.0);
            updist[i] = static_cast<double>(i) * 0.8;
        }
        log.log_id = "bench";
        log.length = kRecRows;
        const std::pair<const char*, const std::vector<double>*> columns[] = {
            {"ts", &ts}, {"x", &x}, {"y", &y}, {"sog", &sog}, {"updistabs", &updist}};
        for (const auto& [key, values] : columns) {
            model::ResidentMetricColumn c;
            c.key = key;
            // The keys are C strings. Going through std::string compares their text, where a bare
            // comparison would compare addresses.
            c.source_kind = std::string(key) == "ts" || std::string(key) == "x" || std::string(key) == "y"
                                ? model::SourceKind::core
                                : model::SourceKind::value;
            c.row_count = kRecRows;
            c.sample_count = kRecRows;
            c.values = std::make_shared<const tillerwise::core::portable_state::TypedBuffer>(
                tillerwise::core::portable_state::TypedBuffer::of(*values));
            log.columns.push_back(std::move(c));
        }
        // Runs after the last column is pushed, so that the index covers all five.
        log.rebuild_metric_index();
    }
};

// Splits each pass at t1: the candidate step before it, everything made from its result after it.
// All passes use the one log built here, so the 20 logs are 20 repeats over the same data.
void BM_ManeuverRecordsVsCandidates(benchmark::State& state) {
    const RecordsBenchLog b;
    mv::SideChangeSettings settings;
    settings.boatLengthM = 7;
    settings.tack = {45, 1, 5, 15, 20, 20};
    settings.gybe = {20, 1, 5, 15, 20, 20};
    double candidates_ms = 0, records_ms = 0;
    std::size_t events = 0;
    for (auto _ : state) {
        for (int l = 0; l < kRecLogs; ++l) {
            const auto t0 = std::chrono::steady_clock::now();
            auto found = mv::compute_maneuver_side_change_candidates(b.ts, b.x, b.y, b.rot, b.atw, b.stbd, settings);
            const auto t1 = std::chrono::steady_clock::now();
            // Leaving here matters because everything below reads the result without testing it
            // again.
            if (!found) {
                state.SkipWithError(found.error().c_str());
                return;
            }
            std::vector<mv::SideChangeRecord> tacks, gybes;
            // Type code 2 goes to the gybes and every other code to the tacks, in the order found.
            // This split already counts as records' time.
            for (const mv::SideChangeRecord& r : found->kept) (r.typeCode == 2 ? gybes : tacks).push_back(r);
            ss::ManeuverDatasetInputs in;
            in.generation = 1;
            in.key = "core:0.000:1";
            in.wind_key = "0.000";
            in.wind_angle = 0;
            // A fixed time instead of the current one gives the same document input on every pass.
            in.updated_at_ms = 0;
            in.tacks = tacks;
            in.gybes = gybes;
            in.wind_crosses = found->windCrosses;
            in.candidate_diagnostics = found->diagnostics;
            // Counted from the same diagnostics that are stored in the document, so the totals and
            // the single records agree.
            in.rejection_counts = ss::candidate_rejection_counts(found->diagnostics);
            tillerwise::core::json::Value document = ss::build_maneuver_dataset(b.log, in);
            std::vector<model::CoreSessionMutationRequest> mutations;
            // Reads tacks and gybes a second time, after the document was built from them, so they
            // must not be moved into the inputs above.
            for (const ss::ManeuverFlagSeries& s : ss::maneuver_flag_series(b.ts, tacks, gybes, found->windCrosses)) {
                // The mutations are built but not applied to a session, so the records' time does
                // not include applying them.
                mutations.push_back(ss::set_flag_series_mutation(1, s));
            }
            // Both results are made observable before t2. They are destroyed at the end of the
            // pass, after t2, so freeing them is not measured.
            benchmark::DoNotOptimize(document);
            benchmark::DoNotOptimize(mutations.data());
            const auto t2 = std::chrono::steady_clock::now();
            events = tacks.size() + gybes.size();
            candidates_ms += rec_ms(t0, t1);
            records_ms += rec_ms(t1, t2);
        }
    }
    // Both sums cover the same passes, so the ratio does not depend on the number of logs or
    // iterations. The event count below is that of the last pass.
    state.counters["x_candidates"] = records_ms / candidates_ms;
    state.counters["events_per_log"] = static_cast<double>(events);
}
BENCHMARK(BM_ManeuverRecordsVsCandidates)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
