// Random, malformed series through every leg function: each returns and keeps its output lengths.

#include "legs/course_labels.hpp"
#include "legs/gate_detection.hpp"
#include "legs/kernel.hpp"
#include "legs/leg_rows.hpp"
#include "legs/windward_arrangement.hpp"

#include "legs_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace tillerwise::core::legs {
namespace {

// Throws random, often malformed input at the leg functions and checks sizes and counts rather
// than values; only the kernel's leg kinds are compared with a second calculation. Noise draws
// that input from one seeded generator, so a run repeats with the same standard library, while an
// added or reordered draw changes the input after it. Each round runs the kernel first, then
// aligns a set of records and hands those same records on to the windward decisions, the gate
// refinement and windward gate detection. Change series and leg rows come last.
class Noise {
public:
    explicit Noise(uint32_t seed) : rng_(seed) {}

    // Both ends are included: size(4) gives 0 to 4. An array of n entries therefore needs size(n -
    // 1), and a length drawn this way can be zero.
    std::size_t size(std::size_t max) { return std::uniform_int_distribution<std::size_t>(0, max)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    double value() {
        // NaN and the infinities test the finite checks, 1e300 and 4294967296.0 (2^32) do not fit
        // a 32-bit index, and 2.5 and -0.5 are not whole numbers.
        static const double specials[] = {std::numeric_limits<double>::quiet_NaN(), INFINITY, -INFINITY, 1e300,
                                          -1e300, 4294967296.0, 2.5, -0.5, 0.0, -0.0, 1e-9, 1.5e-9};
        if (chance(0.25)) return specials[size(std::size(specials) - 1)];
        return std::uniform_real_distribution<double>(-600.0, 600.0)(rng_);
    }
    double kind() {
        if (chance(0.2)) return value();
        // The cast to int comes before the subtraction, so a draw of 0 gives -1 instead of
        // wrapping round as an unsigned number. The result is a whole kind from -1 to 3.
        return static_cast<double>(static_cast<int>(size(4)) - 1);
    }
    // Mostly rising times with repeats, steps back, NaN runs and huge jumps.
    std::vector<double> times(std::size_t n) {
        std::vector<double> ts(n);
        double t = 1.7e12;
        std::size_t nan_run = 0;
        for (double& v : ts) {
            if (nan_run > 0 || chance(0.03)) {
                // The row that starts a run is NaN itself and up to 6 more follow, so one run is 1
                // to 7 rows long. The clock t stands still meanwhile, which leaves the next finite
                // time one ordinary step from the last.
                nan_run = nan_run > 0 ? nan_run - 1 : size(6);
                v = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            // The chances are nested: 10% step back 5 s, 10% of the rest (9% overall) repeat the
            // time, 2% of what remains jump 10000 s, and the others advance 1 s.
            t += chance(0.1) ? -5000.0 : chance(0.1) ? 0.0 : chance(0.02) ? 1e7 : 1000.0;
            v = t;
        }
        return ts;
    }
    std::vector<double> series(std::size_t n, bool kinds = false) {
        std::vector<double> v(n);
        std::size_t nan_run = 0;
        for (double& x : v) {
            // Inside a run the || stops before chance(), so no number is drawn there. Runs are 1
            // to 9 rows long, since size(8) counts only the rows after the first.
            if (nan_run > 0 || chance(0.05)) {
                nan_run = nan_run > 0 ? nan_run - 1 : size(8);
                x = std::numeric_limits<double>::quiet_NaN();
            } else {
                x = kinds ? kind() : value();
            }
        }
        return v;
    }
    // Leg list entries with any kind of field.
    json::Value leg(std::size_t rows) {
        json::Value leg = json::Value::object();
        static const char* kinds[] = {"upwind", "downwind", "Downwind", "reach", "offset", "", "prestart"};
        leg.set("kind", chance(0.1) ? json::Value::floating(value()) : json::Value::string(kinds[size(6)]));
        // Each key is drawn on its own, so an entry can hold both spellings of an index, only one
        // or neither, and its start can lie after its end.
        for (const char* key : {"startIndex", "endIndex", "startIdx", "endIdx", "legNo"}) {
            if (chance(0.15)) continue;
            if (chance(0.1)) leg.set(key, json::Value::string(chance(0.5) ? "x" : "12.5"));
            else if (chance(0.1)) leg.set(key, json::Value::floating(value()));
            else leg.set(key, json::Value::unsigned_integer(size(rows + 2)));
        }
        return leg;
    }

private:
    std::mt19937 rng_;
};

TEST(LegsRandomInput, EveryFunctionReturnsWithItsLengths) {
    Noise noise(20261217u);
    for (int iteration = 0; iteration < 150; ++iteration) {
        // Kernel: every path, series of different lengths.
        LegKernelInput in;
        // Every series draws its own length from 0 to 80, so the kernel meets empty series and
        // ones shorter or longer than the others.
        in.ts = noise.times(noise.size(80));
        in.updistabs = noise.series(noise.size(80));
        in.updistabs_changes = noise.series(noise.size(80));
        in.upwindleg = noise.series(noise.size(80), true);
        in.sail_gp_legs = noise.series(noise.chance(0.5) ? noise.size(80) : 0);
        static const char* race_types[] = {"", "ww/lw", "coastal", "ww/lw reaching start", "outer/inner loop"};
        in.race_type = race_types[noise.size(4)];
        in.min_leg_dist_m = noise.value();
        in.min_leg_change_ms = noise.value();
        in.sail_gp_source = noise.chance(0.4);
        // The start is left unset in 40% of the rounds. Otherwise it mostly falls within 90 s of
        // 1.7e12, the time at which times() starts, so that it often lies among the rows.
        if (noise.chance(0.6)) in.race_start_ms = noise.chance(0.8) ? 1.7e12 + 1000.0 * noise.size(90) : noise.value();
        const LegKernelOutput out = calculate_legs(in);
        // The upwindleg series fixes the output length, whatever the other lengths are. The leg
        // numbers may be fewer, but each one has its kind.
        ASSERT_EQ(out.upwindleg.size(), in.upwindleg.size());
        ASSERT_EQ(out.leg.size(), out.leg_kind.size());
        ASSERT_LE(out.leg.size(), in.upwindleg.size());
        // The course path writes the kinds the run pass would give each run of one leg number.
        const bool course = !in.race_type.empty() && !(in.sail_gp_source && !in.sail_gp_legs.empty());
        for (std::size_t s = 0; course && s < out.leg.size();) {
            // s and e are the first and last row of a run of equal leg numbers, both included. NaN
            // is not equal to itself, so a NaN row forms a run of its own and is then skipped by
            // the finite check.
            std::size_t e = s;
            while (e + 1 < out.leg.size() && out.leg[e + 1] == out.leg[s]) ++e;
            if (std::isfinite(out.leg[s])) {
                ASSERT_EQ(classify_leg_run(out.upwindleg, in.updistabs, s, e, out.leg[s]), out.leg_kind[s]) << s;
            }
            s = e + 1;
        }

        const std::vector<double> kinds = noise.series(noise.size(80), true);
        // 1ull << 40 does not fit 32 bits and lies far beyond the 80 rows that kinds can have.
        ASSERT_EQ(build_fleet_aligned_leg_numbers(kinds, {1, 4, 1ull << 40}).size(), kinds.size());

        // Records of three fleets with mismatched series.
        std::vector<LegSourceRecord> records(1 + noise.size(4));
        for (std::size_t r = 0; r < records.size(); ++r) {
            LegSourceRecord& rec = records[r];
            // With four or five records the ids repeat: records 0 and 3 are both log-0. The
            // session built below has no log-2, so the third record names a log it does not hold.
            rec.log_id = "log-" + std::to_string(r % 3);
            rec.fleet_key = noise.chance(0.5) ? "F" : "G";
            rec.race_type = race_types[noise.size(4)];
            rec.sailing_class = noise.chance(0.5) ? "AC40" : "Mystery";
            rec.sail_gp = noise.chance(0.1);
            rec.log_handle = 1 + noise.size(3);
            rec.leg_kind = noise.series(noise.size(80), true);
            rec.upwindleg = noise.series(noise.size(80), true);
            rec.ts = noise.times(noise.size(80));
            rec.x = noise.series(noise.size(80));
            rec.y = noise.series(noise.size(80));
            rec.leg = noise.series(noise.size(80));
        }
        // This copy is taken before the alignment and serves both length checks, the one after
        // aligning and the one after the gate refinement.
        const std::vector<LegSourceRecord> before = records;
        align_fleet_leg_numbers(records);
        for (std::size_t r = 0; r < records.size(); ++r) {
            // Aligned records get one leg number per leg_kind row, whatever length leg had before.
            // SailGP records keep the length they came with.
            ASSERT_EQ(records[r].leg.size(), records[r].sail_gp ? before[r].leg.size() : before[r].leg_kind.size());
        }

        auto session = testing::legs_session({
            {"log-0", R"(,"raceType":"ww/lw")",
             {{"ts", noise.times(60)}, {"x", noise.series(60)}, {"y", noise.series(60)}, {"lat", noise.series(60)},
              {"lon", noise.series(60)}}},
            {"log-1", "", {{"ts", noise.times(10)}}},
        });
        WindwardArrangementRequest request;
        request.wind_deg = noise.value();
        request.mark_search_window_ms = noise.value();
        request.offset_leg_mode = noise.chance(0.5) ? "auto" : "gate";
        if (noise.chance(0.5)) {
            GateOptions options;
            options.pre_window_ms = noise.value();
            options.post_window_ms = noise.value();
            options.cluster_window_ms = noise.value();
            options.min_turn_deg = noise.value();
            options.min_vector_distance_m = noise.value();
            options.min_gate_spacing_m = noise.value();
            request.gate_detection = options;
        }
        auto decisions = decide_windward_arrangements(records, request, &session);
        // Every decision is turned into a gate with both marks, so the refinement has a gate to
        // work on whatever was decided. The port mark's y runs from 0 to 300 against 100 for the
        // starboard mark, which tilts the gate either way.
        for (auto& d : decisions) {
            d.arrangement = "gate";
            d.gate = json::parse(R"({"portMark":{"x":-50,"y":)" + std::to_string(noise.size(300)) +
                                 R"(},"starboardMark":{"x":50,"y":100}})")
                         .value();
        }
        refine_windward_gate_crossings(records, decisions, request, &session);
        for (std::size_t r = 0; r < records.size(); ++r) {
            ASSERT_EQ(records[r].leg_kind.size(), before[r].leg_kind.size());
            ASSERT_EQ(records[r].upwindleg.size(), before[r].upwindleg.size());
        }

        // Gate detection over random leg lists.
        std::vector<ResidentGateTrack> tracks(2);
        std::vector<WindwardGateTrack> windward(records.size());
        for (std::size_t t = 0; t < tracks.size(); ++t) {
            const model::ResidentLeanLog& log = session.logs()[t];
            tracks[t].log_id = log.log_id;
            // One track in five claims 100 rows more than its log has, so row_count cannot be
            // taken as the length of the columns.
            tracks[t].row_count = log.length + (noise.chance(0.2) ? 100 : 0);
            tracks[t].metadata = json::parse(R"({"raceType":"ww/lw","boatLengthM":"0"})").value();
            for (const char* key : {"ts", "x", "y", "lat", "lon"}) {
                if (noise.chance(0.9)) tracks[t].columns[key] = log.metric_by_key(key);
            }
            for (std::size_t l = noise.size(12); l > 0; --l) tracks[t].legs.push_back(noise.leg(log.length));
        }
        for (std::size_t r = 0; r < records.size(); ++r) {
            // The tracks point into records, which must not be resized or reordered until
            // detect_windward_gates has returned.
            windward[r].record = &records[r];
            // One ordinal is a number and the other a string, so both forms reach the reader of
            // the metadata.
            windward[r].metadata = json::parse(R"({"raceType":"ww/lw","windwardVisitOrdinals":{"3":2,"4":"1"}})").value();
            for (std::size_t l = noise.size(12); l > 0; --l) windward[r].legs.push_back(noise.leg(80));
        }
        const GateOptions options = request.gate_detection.value_or(GateOptions{});
        const GateDetectionResult lw = detect_leeward_gates(tracks, options, request.wind_deg);
        const GateDetectionResult ww = detect_windward_gates(windward, options, request.wind_deg);
        // The result of find is dereferenced at once, so the diagnostics must carry clusterCount
        // even when no gate was found.
        ASSERT_LE(lw.gates.size(), lw.diagnostics.find("clusterCount")->as_unsigned());
        ASSERT_LE(ww.gates.size(), ww.diagnostics.find("clusterCount")->as_unsigned());

        // Change series and leg rows with huge indexes.
        const std::vector<double> values = noise.series(noise.size(80), true);
        const ChangeSeries changes = leg_change_series(values, noise.times(noise.size(80)));
        ASSERT_EQ(changes.indexes.size(), changes.values.size());
        ChangeSeries wild = changes;
        // 4000000000 still fits an unsigned 32-bit index but is far past the 60 and 10 rows of the
        // session's logs. Only the last index changes, so wild and changes stay equally long.
        if (!wild.indexes.empty()) wild.indexes.back() = 4000000000u;
        const auto rows = build_leg_rows(session.logs()[noise.size(1)], wild, changes);
        ASSERT_LE(rows.size(), wild.indexes.size());
    }
}

}  // namespace
}  // namespace tillerwise::core::legs
