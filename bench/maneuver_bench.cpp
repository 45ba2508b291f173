// The packed maneuver kernels beside packing their input columns with `append_f64_column` in
// the same iterations: the side-change and SailGP transition kernels on 2,000,000 rows (target
// at most 3x the packing), the rounding kernel on 2,000,000 rows and 100 legs (it reads in
// place: target at most 0.05x the packing).

#include "maneuver/packed_columns.hpp"
#include "maneuver/rounding.hpp"
#include "maneuver/sailgp_transitions.hpp"
#include "maneuver/side_change.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace {

namespace mv = tillerwise::core::maneuver;

constexpr std::size_t kMvRows = 2'000'000;

double mv_ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// 1 Hz rows; a tack every 60 s (and a gybe every 10th), the boat zigzagging across the wind.
struct MvSideColumns {
    // Equal-length columns. rot and x hold the same values, so the track moves across the wind
    // exactly as x does.
    std::vector<double> ts, x, y, rot, atw, stbd;
    MvSideColumns() {
        ts.resize(kMvRows), x.resize(kMvRows), y.resize(kMvRows), rot.resize(kMvRows), atw.resize(kMvRows),
            stbd.resize(kMvRows);
        double r = 0;
        for (std::size_t i = 0; i < kMvRows; ++i) {
            // A leg is 60 rows: row 59 is still leg 0 on starboard, row 60 starts leg 1 on port.
            const std::size_t leg = i / 60;
            const bool starboard = leg % 2 == 0;
            // Ten legs upwind alternate with ten downwind. Row 600 starts leg 10, the first
            // downwind one, so the side changes inside legs 10 to 19 are gybes.
            const bool downwind = (leg / 10) % 2 == 1;
            ts[i] = 1.7e12 + static_cast<double>(i) * 1000.0;
            // Positive on starboard, negative on port. The sine adds at most 3 to a magnitude of
            // 40 or 150, so the sign flips only where a leg ends.
            atw[i] = (downwind ? 150.0 : 40.0) * (starboard ? 1 : -1) + std::sin(static_cast<double>(i)) * 3;
            stbd[i] = starboard ? 1 : 0;
            // Climbs 2 per row for 60 rows to 120, then falls back to 0 on the next leg, which
            // keeps the zigzag bounded over the whole log.
            r += starboard ? 2.0 : -2.0;
            rot[i] = r;
            x[i] = r;
            y[i] = static_cast<double>(i) * 1.5;
        }
    }
};

// Times two spans per iteration, t0 to t1 for packing and t1 to t2 for the kernel, and reports the
// ratio of their sums. The source columns are built before the loop and belong to neither span.
void BM_SideChangeVsPacking(benchmark::State& state) {
    const MvSideColumns c;
    double pack_ms = 0, kernel_ms = 0;
    std::size_t kept = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // A new request each time makes the packing start from an empty buffer, so its allocation
        // counts as packing time.
        mv::ManeuverPackedRequest r;
        r.row_count = kMvRows;
        r.wind_deg = 0;
        // Six columns of 8-byte doubles make 48 bytes per row, 96 MB in all. Reserving them keeps
        // regrowth copies out of the packing time that the kernel is measured against.
        r.packed_bytes.reserve(kMvRows * 48);
        r.columns.ts = mv::append_f64_column(r.packed_bytes, "ts", c.ts);
        r.columns.x = mv::append_f64_column(r.packed_bytes, "x", c.x);
        r.columns.y = mv::append_f64_column(r.packed_bytes, "y", c.y);
        r.columns.rotated_x = mv::append_f64_column(r.packed_bytes, "rotated_x", c.rot);
        r.columns.atw = mv::append_f64_column(r.packed_bytes, "atw", c.atw);
        r.columns.starboard = mv::append_f64_column(r.packed_bytes, "starboard", c.stbd);
        // Keeps the packed bytes observable, and stays before t1 so that the writes belong to the
        // packing span.
        benchmark::DoNotOptimize(r.packed_bytes.data());
        const auto t1 = std::chrono::steady_clock::now();
        auto result = mv::compute_maneuver_side_change_candidates_packed(r);
        const auto t2 = std::chrono::steady_clock::now();
        // SkipWithError does not leave the loop body, so the next line has to test the result
        // again before reading it.
        if (!result) state.SkipWithError(result.error().c_str());
        kept = result ? result->kept.size() : 0;
        pack_ms += mv_ms(t0, t1);
        kernel_ms += mv_ms(t1, t2);
    }
    state.counters["x_pack"] = kernel_ms / pack_ms;
    state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_SideChangeVsPacking)->Unit(benchmark::kMillisecond)->Iterations(3);

// Rows at 10 Hz, as SailGP boats log; modes H2, H1, F in 40-second steps with heel and ride
// height that agree with them.
void BM_SailGpTransitionsVsPacking(benchmark::State& state) {
    std::vector<double> ts(kMvRows), mode(kMvRows), heel(kMvRows), ride(kMvRows);
    for (std::size_t i = 0; i < kMvRows; ++i) {
        // Each mode lasts 400 rows: rows 0 to 399 give 1, row 400 gives 2, row 800 gives 3 and row
        // 1200 is back at 1.
        const int m = static_cast<int>((i / 400) % 3) + 1;
        ts[i] = 1.7e12 + static_cast<double>(i) * 100.0;
        mode[i] = m;
        // Heel separates mode 1 from the other two, and ride height separates mode 3, so the two
        // columns together tell all three modes apart.
        heel[i] = m == 1 ? 2 : 6;
        ride[i] = m == 3 ? 1000 : 100;
    }
    double pack_ms = 0, kernel_ms = 0;
    std::size_t rows = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        mv::SailGpTransitionPackedRequest r;
        r.row_count = kMvRows;
        // Four columns of 8 bytes each, 64 MB for all rows.
        r.packed_bytes.reserve(kMvRows * 32);
        r.columns.ts = mv::append_f64_column(r.packed_bytes, "ts", ts);
        r.columns.sailgpmode = mv::append_f64_column(r.packed_bytes, "sailgpmode", mode);
        r.columns.heel_windward = mv::append_f64_column(r.packed_bytes, "heel_windward", heel);
        r.columns.length_rh_lw_mm = mv::append_f64_column(r.packed_bytes, "length_rh_lw_mm", ride);
        benchmark::DoNotOptimize(r.packed_bytes.data());
        const auto t1 = std::chrono::steady_clock::now();
        auto result = mv::compute_maneuver_sailgp_transitions_packed(r);
        const auto t2 = std::chrono::steady_clock::now();
        if (!result) state.SkipWithError(result.error().c_str());
        rows = result ? result->rows.size() : 0;
        pack_ms += mv_ms(t0, t1);
        kernel_ms += mv_ms(t1, t2);
    }
    state.counters["x_pack"] = kernel_ms / pack_ms;
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SailGpTransitionsVsPacking)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RoundingsVsPacking(benchmark::State& state) {
    // The column index is the only link between the values filled here and the request fields set
    // through slot below, so both places must change together.
    std::vector<std::vector<double>> cols(8, std::vector<double>(kMvRows));
    for (std::size_t i = 0; i < kMvRows; ++i) {
        cols[0][i] = 1.7e12 + static_cast<double>(i) * 1000.0;
        cols[1][i] = 50 + static_cast<double>(i % 1000) * 1e-5;
        cols[2][i] = -1 + static_cast<double>(i % 777) * 1e-5;
        // The wind direction advances one degree every 100 rows and wraps to 0 after 36,000 rows.
        // The second wind column repeats it.
        cols[3][i] = static_cast<double>((i / 100) % 360);
        cols[4][i] = cols[3][i];
        cols[5][i] = 5 + std::sin(static_cast<double>(i));
        cols[6][i] = 3;
        cols[7][i] = static_cast<double>(i);
    }
    std::vector<mv::ManeuverRoundingLeg> legs;
    for (int k = 0; k < 100; ++k) {
        // The third field steps by 20,000, from 0 for the first leg to 1,980,000 for the last, so
        // it stays below the row count. Leg numbers start at 1 and the odd ones are upwind.
        legs.push_back({k + 1, k % 2 == 0 ? "Upwind" : "Downwind", static_cast<uint64_t>(k) * (kMvRows / 100),
                        std::nullopt});
    }
    double pack_ms = 0, kernel_ms = 0;
    std::size_t events = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        mv::ManeuverRoundingPackedRequest r;
        r.row_count = kMvRows;
        r.legs = legs;
        r.packed_bytes.reserve(kMvRows * 64);
        std::vector<mv::ManeuverInputColumnRef> refs;
        for (const auto& c : cols) refs.push_back(mv::append_f64_column(r.packed_bytes, "c", c));
        // The rounding request has its own column reference type, so this carries over the type,
        // byte range and length that the packing returned. The bytes are not packed again, and the
        // small cost falls in the packing span.
        auto slot = [&](std::size_t k) {
            return mv::ManeuverRoundingColumnRef{refs[k].type, {refs[k].bytes.offset, refs[k].bytes.byte_length},
                                                 refs[k].length};
        };
        r.columns.ts = slot(0);
        r.columns.lat = slot(1);
        r.columns.lon = slot(2);
        r.columns.twd = slot(3);
        r.columns.twd_sgp_deg = slot(4);
        r.columns.sog = slot(5);
        r.columns.vmg = slot(6);
        r.columns.updistabs = slot(7);
        benchmark::DoNotOptimize(r.packed_bytes.data());
        const auto t1 = std::chrono::steady_clock::now();
        auto result = mv::compute_maneuver_roundings_packed(r);
        const auto t2 = std::chrono::steady_clock::now();
        if (!result) state.SkipWithError(result.error().c_str());
        events = result ? result->events.size() : 0;
        pack_ms += mv_ms(t0, t1);
        kernel_ms += mv_ms(t1, t2);
    }
    state.counters["x_pack"] = kernel_ms / pack_ms;
    state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_RoundingsVsPacking)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
