// The pipeline's wind direction estimate: source columns, descriptors by buffer identity, the
// cache limit and slots, the evidence fingerprint and the SailGP fleet direction.

#include "analyses/analysis_control/swd_recommendation.hpp"
#include "analyses/analysis_control/swd_sources.hpp"
#include "model/core_session.hpp"
#include "model/mutations/session_editor.hpp"
#include "selection/result.hpp"
#include "wind/wind_session_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace analyses;

using namespace model;

namespace {

using calculation_timing::OperationTimingStage;
using testing::ColumnSpec;
using testing::LogSpec;
using testing::ramp;

// A constant column of n rows; a test that changes one value can then tell which column was read.
std::vector<double> fill(std::size_t n, double v) { return std::vector<double>(n, v); }

// Selects each log in full as one half-open interval, written as start, exclusive end and row
// count. selected_count is the sum of the log lengths, so a test that later replaces the intervals
// by hand leaves it at the old total unless it passes its own count.
selection::SelectionResult all_rows(const CoreSession& s) {
    selection::SelectionResult r;
    for (const ResidentLeanLog& log : s.logs()) {
        r.intervals_by_log.push_back({log.log_id, {{0, log.length, log.length}}});
        r.selected_count += log.length;
    }
    return r;
}

// Each candidate column holds a different constant, and the checks go by key and source kind. Log
// a offers rival columns for heel and heading, log b tests the fallback names, and log c has none
// of them.
TEST(AnalysisSwdSources, PicksTheSourceColumns) {
    CoreSession s = testing::spec_session({
        LogSpec{"a", {{"derived", "heel", fill(3, 1)}, {"value", "heel_deg", fill(3, 2)}, {"value", "hdg", fill(3, 3)},
                      {"value", "cog", fill(3, 4)}, {"value", "sog", fill(3, 5)}}, ""},
        LogSpec{"b", {{"derived", "heel", fill(3, 1)}, {"value", "heel", fill(3, 6)}, {"value", "hdgtrue", fill(3, 7)}}, ""},
        LogSpec{"c", {}, ""},
    });
    const SwdSourceColumns a = swd_source_columns(s.logs()[0]);
    // The spec lists no ts column, yet a time column is required here as well; the check must pass
    // before the pointers below are dereferenced.
    ASSERT_TRUE(a.heel && a.heading && a.speed && a.time);
    // A recorded value column wins over a derived one, even though the derived column comes first
    // and has the plainer key heel.
    EXPECT_EQ(a.heel->key, "heel_deg");
    // Course over ground is preferred to the compass heading hdg when the log has both.
    EXPECT_EQ(a.heading->key, "cog");
    const SwdSourceColumns b = swd_source_columns(s.logs()[1]);
    ASSERT_TRUE(b.heel && b.heading);
    // Both heel columns of log b share the key heel, so the source kind is what tells them apart.
    EXPECT_EQ(b.heel->source_kind, SourceKind::value);
    EXPECT_EQ(b.heel->key, "heel");
    // With no cog in the log, the heading falls back to hdgtrue.
    EXPECT_EQ(b.heading->key, "hdgtrue");
    const SwdSourceColumns c = swd_source_columns(s.logs()[2]);
    EXPECT_FALSE(c.heel || c.heading || c.speed);
}

// Descriptor equality decides whether cached samples may be reused. It must hold for two
// collections from an unchanged session and fail as soon as a column's buffer is replaced,
// whatever the new buffer contains.
TEST(AnalysisSwdSources, DescriptorsCompareBuffersByIdentity) {
    CoreSession s = testing::spec_session({LogSpec{"a", {{"value", "sog", fill(4, 5)}, {"value", "cog", fill(4, 9)}}, ""}});
    const selection::SelectionResult sel = all_rows(s);
    const SwdIntervalSources first = collect_swd_interval_sources(s, sel.intervals_by_log);
    EXPECT_TRUE(first.cacheable);
    EXPECT_TRUE(swd_sources_equal(first.descriptors, collect_swd_interval_sources(s, sel.intervals_by_log).descriptors));

    // The same values in a new buffer: an edit, so the descriptors differ.
    ResidentLeanLog& log = SessionEditor::logs(s)[0];
    for (ResidentMetricColumn& c : log.columns) {
        if (c.key != "sog") continue;
        // Four fives again, exactly what fill(4, 5) gave, so a comparison by content would find no
        // change; the new shared pointer is the one difference.
        c.install_buffers(std::make_shared<const TypedBuffer>(TypedBuffer::of(std::vector<double>(4, 5))), nullptr, nullptr);
    }
    EXPECT_FALSE(swd_sources_equal(first.descriptors, collect_swd_interval_sources(s, sel.intervals_by_log).descriptors));

    // A log id that is no longer resident still has a descriptor, never equal to a resident one.
    std::vector<selection::SelectionLogIntervals> gone = sel.intervals_by_log;
    gone[0].log_id = "gone";
    const SwdIntervalSources missing = collect_swd_interval_sources(s, gone);
    ASSERT_EQ(missing.descriptors.size(), 1u);
    EXPECT_EQ(missing.descriptors[0].log_id, "gone");
    // With no log to look the id up in, the descriptor carries the id but no time column.
    EXPECT_FALSE(missing.descriptors[0].time);
    EXPECT_FALSE(swd_sources_equal(missing.descriptors, first.descriptors));
}

// Builds a snapshot of exactly the limit, then one a single byte larger, to pin the limit as
// inclusive. The sizes are taken from swd_source_cache_size itself, so the fill follows when a
// descriptor's own size changes.
TEST(AnalysisSwdSources, TheCacheKeepsSnapshotsUpToSixteenMebibytes) {
    CoreSession s = testing::spec_session({LogSpec{"a", {}, ""}});
    auto snapshot = std::make_shared<SwdSourceSnapshot>();
    snapshot->fingerprint = "fnv1a64:0";
    const uint64_t base = swd_source_cache_size(*snapshot);
    // One descriptor whose only column holds a byte buffer filling the limit exactly.
    SwdSourceDescriptor d;
    SwdColumnRef ref;
    ref.key = "k";
    d.time = ref;
    snapshot->descriptors.push_back(d);
    const uint64_t with_descriptor = swd_source_cache_size(*snapshot);
    // The buffer adds its bytes plus 48 to the size, so with_descriptor + 48 + fill_bytes lands on
    // the limit. If the size charged for a buffer changes, this 48 must change too, or the
    // equality checks below fail.
    const uint64_t fill_bytes = kSwdCacheLimitBytes - with_descriptor - 48;
    snapshot->descriptors[0].time->values =
        std::make_shared<const TypedBuffer>(portable_state::TypedBuffer::of(std::vector<uint8_t>(fill_bytes, 1)));
    snapshot->descriptors.push_back(snapshot->descriptors[0]);  // the same buffer counts once
    snapshot->descriptors[1].log_id.clear();
    // The second descriptor adds 472 and the capacities of its strings, but not the shared
    // buffer's bytes again. Capacities are read from the element itself because a copied string
    // need not keep the capacity of its source, and clear() empties log_id without promising to
    // free its storage.
    ASSERT_EQ(swd_source_cache_size(*snapshot), kSwdCacheLimitBytes + 472 + snapshot->descriptors[1].time->key.capacity() +
                                                     snapshot->descriptors[1].log_id.capacity() +
                                                     snapshot->descriptors[1].resident_identity.capacity() +
                                                     snapshot->descriptors[1].sailing_class.capacity());
    snapshot->descriptors.pop_back();
    // pop_back leaves the vector's spare capacity in place, so coming back to exactly the limit
    // also shows that unused descriptor slots are not counted.
    ASSERT_EQ(swd_source_cache_size(*snapshot), kSwdCacheLimitBytes);
    EXPECT_GT(base, 0u);
    store_swd_source_cache(s, snapshot, true);
    EXPECT_EQ(swd_source_cache(s), snapshot);
    // The same snapshot still fits, but false as the last argument empties the slot instead of
    // leaving the earlier entry there.
    store_swd_source_cache(s, snapshot, false);
    EXPECT_EQ(swd_source_cache(s), nullptr);

    // The copy gets its own descriptors, so giving it a larger buffer leaves the first snapshot at
    // exactly the limit for the last step.
    auto over = std::make_shared<SwdSourceSnapshot>(*snapshot);
    over->descriptors[0].time->values =
        std::make_shared<const TypedBuffer>(portable_state::TypedBuffer::of(std::vector<uint8_t>(fill_bytes + 1, 1)));
    ASSERT_EQ(swd_source_cache_size(*over), kSwdCacheLimitBytes + 1);
    // The slot is already empty at this point, so the null that follows means the larger snapshot
    // was refused.
    store_swd_source_cache(s, over, true);
    EXPECT_EQ(swd_source_cache(s), nullptr);

    // A recommendation that would not fit beside the snapshot clears both slots.
    store_swd_source_cache(s, snapshot, true);
    store_swd_recommendation_cache(s, std::make_shared<SwdRecommendationCacheEntry>());
    EXPECT_EQ(swd_source_cache(s), nullptr);
    EXPECT_EQ(swd_recommendation_cache(s), nullptr);
}

// FNV-1a 64 over the bytes of each word, lowest first, written out here once more.
std::string reference_fingerprint(const std::vector<std::vector<uint64_t>>& words) {
    uint64_t h = 14695981039346656037ull;
    for (const auto& sample : words) {
        for (uint64_t w : sample) {
            for (int i = 0; i < 8; ++i) {
                h ^= (w >> (8 * i)) & 0xff;
                h *= 1099511628211ull;
            }
        }
    }
    // Sixteen hex digits and the terminating zero; the zero padding keeps the text at a fixed
    // length when the top digits are 0.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return std::string("fnv1a64:") + text;
}

// The bit pattern of a double. It lets NaN be compared and hashed, since NaN is unequal to itself,
// and it tells 0.0 from -0.0.
uint64_t bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
}

TEST(AnalysisSwdRecommendation, FingerprintsAFixedSampleList) {
    // No samples give the starting value of the hash, 14695981039346656037, in hex.
    EXPECT_EQ(swd_evidence_fingerprint({}, {}), "fnv1a64:cbf29ce484222325");
    const std::vector<wind::SwdTrackSample> track = {{1000, 6.5, 45, 0}, {2000, NAN, 315, 3}};
    const std::vector<wind::SwdHeelSample> heel = {{1000, -12, 0, 1}, {2000, 4, 3, 1}};
    // Track samples come first with four words each, then heel samples with three: the times and
    // readings as double bits, the log index as a plain integer. The heel policy, the fourth
    // field, is not hashed, so samples differing in policy alone have the same fingerprint.
    const std::string expected = reference_fingerprint({{bits(1000), bits(6.5), bits(45), 0},
                                                        {bits(2000), bits(NAN), bits(315), 3},
                                                        {bits(1000), bits(-12), 0},
                                                        {bits(2000), bits(4), 3}});
    EXPECT_EQ(swd_evidence_fingerprint(track, heel), expected);
}

// Only finite heel angles of a class whose heel the estimate reads are kept, and whether any row
// logged one; the fingerprint still reads a heel sample for every row, NaN where there is none,
// after the track and before the wind angles.
TEST(AnalysisSwdRecommendation, KeepsTheReadHeelAndFingerprintsEveryRow) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> ts = ramp(4, 1.7e12, 1000);
    // Log a has a sailing class and gaps in both heel and awa, log b has no heel at all, and log c
    // logs a finite heel but names no class. Together they separate heel that is kept, heel that
    // is missing and heel that is merely logged.
    CoreSession s = testing::spec_session({
        LogSpec{"a", {{"core", "ts", ts}, {"value", "heel", {5, nan, -3, INFINITY}}, {"value", "awa", {nan, 40, nan, 41}}},
                R"(,"sailingClass":"J70")"},
        LogSpec{"b", {{"core", "ts", ts}, {"value", "sog", fill(4, 6)}}, ""},
        LogSpec{"c", {{"core", "ts", ts}, {"value", "heel", fill(4, 7)}}, ""},
    });
    selection::SelectionResult sel = all_rows(s);
    // Rows 2, 3 and then 0 of log a, deliberately out of order, with row 1 left out. That gives 3
    // + 4 + 4 = 11 track samples although selected_count still says 12, so the result follows the
    // intervals and not the count.
    sel.intervals_by_log[0].intervals = {{2, 4, 2}, {0, 1, 1}};
    const SwdSamples samples = collect_swd_source_samples(s, sel.intervals_by_log, sel.selected_count, true);
    ASSERT_EQ(samples.track.size(), 11u);
    // Of rows 2, 3 and 0 the heel is -3, infinite and 5. The infinite one is dropped and the
    // others stay in interval order, so the later time comes first.
    ASSERT_EQ(samples.heel.size(), 2u);
    EXPECT_EQ(samples.heel[0].ts_ms, ts[2]);
    EXPECT_EQ(samples.heel[0].heel_deg, -3);
    EXPECT_EQ(samples.heel[0].heel_policy, wind::kSwdHeelLeeward);
    EXPECT_EQ(samples.heel[1].ts_ms, ts[0]);
    EXPECT_EQ(samples.heel[1].heel_deg, 5);
    EXPECT_TRUE(samples.heel_logged);
    // Row 3 holds the one finite awa inside the intervals; the 40 in row 1 lies outside them.
    ASSERT_EQ(samples.wind_angle.size(), 1u);
    EXPECT_EQ(samples.wind_angle[0].awa_deg, 41);

    std::vector<wind::SwdHeelSample> every_row;
    // Rebuilds the heel part of the fingerprint in the order the rows are read. Row 3 goes in as
    // NaN, not as the logged infinity.
    for (const uint64_t row : {2, 3, 0}) {
        const double heel = row == 2 ? -3.0 : row == 0 ? 5.0 : nan;
        every_row.push_back({ts[row], heel, 0});
    }
    for (const double t : ts) every_row.push_back({t, nan, 1});
    // Log c's 7 degrees are hashed although none of them reach samples.heel, so a change in heel
    // the estimate ignores still changes the fingerprint.
    for (const double t : ts) every_row.push_back({t, 7, 2});
    EXPECT_EQ(samples.fingerprint, swd_evidence_fingerprint(samples.track, every_row, samples.wind_angle));
    // The fingerprint has to be asked for; by default the string stays empty.
    EXPECT_TRUE(collect_swd_source_samples(s, sel.intervals_by_log, sel.selected_count).fingerprint.empty());

    // Heel the estimate does not read still counts as logged.
    sel.intervals_by_log.erase(sel.intervals_by_log.begin());
    const SwdSamples unread = collect_swd_source_samples(s, sel.intervals_by_log, 8);
    EXPECT_TRUE(unread.heel.empty());
    EXPECT_TRUE(unread.heel_logged);
    // Now just log b is left, which has no heel column.
    sel.intervals_by_log.pop_back();
    EXPECT_FALSE(collect_swd_source_samples(s, sel.intervals_by_log, 4).heel_logged);
}

// The columns are read a block of rows at a time: spans across block ends, a piecewise constant
// heel, missing values and a span past the log's rows give what a row-by-row read gives.
TEST(AnalysisSwdRecommendation, ReadsSpansAcrossBlocksAsRowsRead) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr std::size_t n = 10000;
    std::vector<double> sog(n), cog(n), awa(n);
    // The gaps repeat at 97, 41 and 3 rows, periods without a common factor, so they fall at
    // shifting places relative to each other and to any block end.
    for (std::size_t i = 0; i < n; ++i) {
        sog[i] = i % 97 == 5 ? nan : 5 + std::sin(i / 300.0);
        cog[i] = i % 41 == 3 ? INFINITY : std::fmod(i * 0.7, 360);
        awa[i] = i % 3 == 0 ? 30 + i % 10 : nan;
    }
    CoreSession s = testing::spec_session({LogSpec{
        "a", {{"core", "ts", ramp(n, 1.7e12, 100)}, {"value", "sog", sog}, {"value", "cog", cog},
              {"value", "heel", fill(n, 0)}, {"value", "awa", awa}}, R"(,"sailingClass":"J70")"}});
    // Swaps the constant heel column for three stored values, one of them NaN, so the block reader
    // has to expand runs that are thousands of rows long.
    for (ResidentMetricColumn& c : SessionEditor::logs(s)[0].columns) {
        if (c.key != "heel") continue;
        c.storage_mode = StorageMode::piecewise_constant;
        c.install_buffers(std::make_shared<const TypedBuffer>(TypedBuffer::of(std::vector<double>{4, nan, -6})),
                          std::make_shared<const TypedBuffer>(TypedBuffer::of(std::vector<int32_t>{10, 4000, 8200})),
                          nullptr);
    }
    selection::SelectionResult sel = all_rows(s);
    // The second span ends 2000 rows past the log and yields 500 rows, not 2500. The total is 8900
    // + 500 + 20 = 9420, the count passed below. The last span goes back to the start of the log,
    // which puts the times out of order.
    sel.intervals_by_log[0].intervals = {{100, 9000, 8900}, {9500, 12000, 2500}, {0, 20, 20}};
    const SwdSamples samples = collect_swd_source_samples(s, sel.intervals_by_log, 9420, true);

    const ResidentLeanLog& log = s.logs()[0];
    const SwdSourceColumns cols = swd_source_columns(log);
    // The row-by-row reference: a row without a value reads as NaN.
    const auto at = [&](const ResidentMetricColumn* c, uint64_t row) { return c->has_finite_value_at(row).value_or(nan); };
    std::vector<wind::SwdTrackSample> track;
    std::vector<wind::SwdHeelSample> every_row, heel;
    std::vector<wind::SwdWindAngleSample> wind_angle;
    // The same spans in the same order, with the second already cut to the n rows that exist.
    for (const auto& [from, to] : {std::pair<uint64_t, uint64_t>{100, 9000}, {9500, n}, {0, 20}}) {
        for (uint64_t row = from; row < to; ++row) {
            const double ts = at(cols.time, row);
            track.push_back({ts, at(cols.speed, row), at(cols.heading, row), 0});
            every_row.push_back({ts, at(cols.heel, row), 0});
            if (std::isfinite(every_row.back().heel_deg)) heel.push_back({ts, every_row.back().heel_deg, 0, wind::kSwdHeelLeeward});
            if (std::isfinite(at(cols.wind_angle, row))) wind_angle.push_back({ts, at(cols.wind_angle, row), 0});
        }
    }
    ASSERT_EQ(samples.track.size(), track.size());
    for (std::size_t i = 0; i < track.size(); ++i) {
        // Compared as bits because speed and course contain NaN, which would fail an ordinary
        // equality check.
        ASSERT_EQ(bits(samples.track[i].ts_ms), bits(track[i].ts_ms)) << i;
        ASSERT_EQ(bits(samples.track[i].speed_kn), bits(track[i].speed_kn)) << i;
        ASSERT_EQ(bits(samples.track[i].course_deg), bits(track[i].course_deg)) << i;
    }
    ASSERT_EQ(samples.heel.size(), heel.size());
    for (std::size_t i = 0; i < heel.size(); ++i) ASSERT_EQ(samples.heel[i].heel_deg, heel[i].heel_deg) << i;
    ASSERT_EQ(samples.wind_angle.size(), wind_angle.size());
    for (std::size_t i = 0; i < wind_angle.size(); ++i) ASSERT_EQ(samples.wind_angle[i].awa_deg, wind_angle[i].awa_deg) << i;
    EXPECT_TRUE(samples.heel_logged);
    EXPECT_EQ(samples.fingerprint, swd_evidence_fingerprint(track, every_row, wind_angle));

    // Resampled as collected: the spans out of time order resample the whole track once it is
    // read, spans in order as their rows come; either way as the whole track resamples.
    const auto same_seconds = [](const wind::SwdResampledTrack& a, const wind::SwdResampledTrack& b) {
        ASSERT_EQ(a.input_samples, b.input_samples);
        ASSERT_EQ(a.invalid_samples, b.invalid_samples);
        ASSERT_EQ(a.seconds.size(), b.seconds.size());
        for (std::size_t i = 0; i < a.seconds.size(); ++i) {
            ASSERT_EQ(bits(a.seconds[i].ts_ms), bits(b.seconds[i].ts_ms)) << i;
            ASSERT_EQ(bits(a.seconds[i].speed_kn), bits(b.seconds[i].speed_kn)) << i;
            ASSERT_EQ(bits(a.seconds[i].course_deg), bits(b.seconds[i].course_deg)) << i;
            ASSERT_EQ(a.seconds[i].boat, b.seconds[i].boat) << i;
        }
    };
    // With the last argument set, the samples come back as seconds and the track stays empty; the
    // fingerprint must still cover the raw rows.
    const SwdSamples resampled = collect_swd_source_samples(s, sel.intervals_by_log, 9420, true, true);
    EXPECT_TRUE(resampled.track.empty());
    EXPECT_EQ(resampled.fingerprint, samples.fingerprint);
    same_seconds(resampled.seconds, wind::resample_swd_track(track));
    // Makes sure the gaps in speed and course reached the resampler; otherwise the comparison
    // above would say nothing about invalid samples.
    EXPECT_GT(resampled.seconds.invalid_samples, 0u);
    // Dropping the span 0 to 20 leaves the times ascending. Its rows were read last, so cutting 20
    // samples off the end of the reference track matches, and 9420 - 20 = 9400 rows remain.
    sel.intervals_by_log[0].intervals.pop_back();
    const SwdSamples in_order = collect_swd_source_samples(s, sel.intervals_by_log, 9400, false, true);
    track.resize(track.size() - 20);
    same_seconds(in_order.seconds, wind::resample_swd_track(track));
}

TEST(AnalysisSwdRecommendation, SailGpFleetDirection) {
    const std::string sgp = R"(,"isSailGpCsv":true)";
    CoreSession one = testing::spec_session({LogSpec{"a", {{"value", "twd_sgp_deg", {350, 10}}}, sgp}});
    auto direction = swd_sail_gp_fleet_direction(one, all_rows(one).intervals_by_log);
    ASSERT_TRUE(direction);
    // 350 and 10 average to north on the circle, where a plain mean would give 180. The result may
    // land just below 360, so angles of 180 and more are shifted down by 360 before the comparison
    // with 0.
    EXPECT_NEAR(*direction < 180 ? *direction : *direction - 360, 0, 1e-9);

    // Two logs pointing opposite ways cancel out, so there is no direction to report.
    CoreSession opposite = testing::spec_session({LogSpec{"a", {{"value", "twd_sgp_deg", {90, 90}}}, sgp},
                                                  LogSpec{"b", {{"value", "twd_sgp_deg", {270, 270}}}, sgp}});
    EXPECT_FALSE(swd_sail_gp_fleet_direction(opposite, all_rows(opposite).intervals_by_log));
    // The same column as in the first case, but without the SailGP flag it is not used.
    CoreSession plain = testing::spec_session({LogSpec{"a", {{"value", "twd_sgp_deg", {350, 10}}}, ""}});
    EXPECT_FALSE(swd_sail_gp_fleet_direction(plain, all_rows(plain).intervals_by_log));
}

// Keeps the stage name and its accounting, the parts that are the same on every run, so whole
// sequences can be compared.
std::vector<std::pair<std::string, std::string>> swd_stages(const std::vector<OperationTimingStage>& stages) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const OperationTimingStage& s : stages) out.emplace_back(s.stage, s.accounting);
    return out;
}

TEST(AnalysisSwdRecommendation, ReusesTheEvidenceAndTheEstimate) {
    const std::size_t n = 200;
    std::vector<double> cog(n), sog(n);
    // Four legs of 50 rows, alternating between 45 and 315 degrees at nearly equal speed, give the
    // estimate two steady courses to work with.
    for (std::size_t r = 0; r < n; ++r) {
        cog[r] = (r / 50) % 2 ? 315 : 45;
        sog[r] = (r / 50) % 2 ? 6.1 : 6.0;
    }
    CoreSession s = testing::spec_session(
        {LogSpec{"a", {{"core", "ts", ramp(n, 1.7e12, 1000)}, {"value", "cog", cog}, {"value", "sog", sog}}, ""}});
    selection::SelectionResult sel = all_rows(s);
    sel.intervals_by_log[0].intervals[0].end_index_exclusive = n + 50;  // clipped to the rows

    std::vector<OperationTimingStage> first;
    auto a = recommend_interval_swd(s, sel, first, 10);
    ASSERT_TRUE(a) << a.error();
    using P = std::pair<std::string, std::string>;
    // A cold run stores twice: the source snapshot before the estimate, and the recommendation
    // after it.
    EXPECT_EQ(swd_stages(first), (std::vector<P>{{"swd_cache_lookup", "exclusive"}, {"swd_source", "exclusive"},
                                                 {"swd_fingerprint", "exclusive"}, {"swd_cache_store", "exclusive"},
                                                 {"swd_estimate", "exclusive"}, {"swd_cache_store", "exclusive"}}));
    EXPECT_EQ(first[1].rows, n);
    ASSERT_TRUE(a->diagnostics.source_fingerprint);
    EXPECT_EQ(a->diagnostics.source_fingerprint->rfind("fnv1a64:", 0), 0u);

    std::vector<OperationTimingStage> second;
    auto b = recommend_interval_swd(s, sel, second, 10);
    ASSERT_TRUE(b);
    // With the same selection and anchor nothing is recomputed, and no store stage appears.
    EXPECT_EQ(swd_stages(second), (std::vector<P>{{"swd_cache_lookup", "exclusive"}, {"swd_source", "cached"},
                                                  {"swd_fingerprint", "cached"}, {"swd_estimate", "cached"}}));
    EXPECT_EQ(*a, *b);

    std::vector<OperationTimingStage> third;
    // A different anchor, 190 instead of 10, keeps the cached evidence but needs a new estimate,
    // which then takes over the recommendation slot.
    ASSERT_TRUE(recommend_interval_swd(s, sel, third, 190));
    EXPECT_EQ(swd_stages(third), (std::vector<P>{{"swd_cache_lookup", "exclusive"}, {"swd_source", "cached"},
                                                 {"swd_fingerprint", "cached"}, {"swd_estimate", "exclusive"},
                                                 {"swd_cache_store", "exclusive"}}));
    EXPECT_EQ(swd_recommendation_cache(s)->anchor_deg, 190);
}

}  // namespace
}  // namespace tillerwise::core::session
