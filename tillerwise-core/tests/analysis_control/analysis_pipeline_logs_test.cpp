// The analysis pipeline over attached SW2 v4 logs: a late failure after a committed wind, and
// the real race log whose committed tack selection follows the instrument's true wind side.

#include "analyses/analysis_control/pipeline.hpp"
#include "imports/nmea/nmea_sentence.hpp"
#include "imports/road/csv_text.hpp"
#include "json/value.hpp"
#include "model/core_session.hpp"
#include "model/mutations/sw2_v4_attach.hpp"
#include "real_nmea_session.hpp"
#include "session_fixture.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4_fixture.hpp"
#include "sw2_v4_log_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace analyses;

using namespace model;

namespace {

// Each intent built here has commit_wind on, so a run writes the wind columns before its later
// steps, and a failure in one of those steps has something to undo.
AnalysisControlIntent logs_intent(double wind) {
    AnalysisControlIntent i;
    i.contract_name = std::string(kAnalysisControlIntentContract);
    i.contract_version = 1;
    i.reason = "logs";
    i.wind_deg = wind;
    i.commit_wind = true;
    return i;
}

// A log whose stored `key` block is corrupt (found by its values' bytes; the file resealed so
// that only the block's own checksum notices), attached with only sog and cog decoded.
struct CorruptLog {
    CoreSession session = testing::restore(portable_state::CoreStateSnapshot{});
    // Stays 0 if the attach fails, since the EXPECT checks in corrupt_log record a failure without
    // stopping the helper.
    uint64_t handle = 0;
};

CorruptLog corrupt_log(const std::string& key) {
    constexpr uint32_t kRows = 64;
    // The quadratic gives uneven steps (211, 211.37, 212.48 for rows 0 to 2), so its first floats
    // are unlikely to match the bytes of another column.
    auto value = [](uint32_t r) { return 211.f + 0.37f * static_cast<float>(r * r); };
    sw2_v4::testing::LogBuilder builder(kRows);
    builder.dense("sog", [](uint32_t r) { return 6.f + 0.01f * static_cast<float>(r); })
        .dense("cog", [](uint32_t r) { return (r / 16) % 2 ? 315.f : 45.f; })
        .dense(key, value);
    // The raw policy matters: the search below needs the floats to stand in the file as plain
    // consecutive bytes.
    auto encoded = sw2_v4::encode_sw2_v4_columnar(builder.log, sw2_v4::Sw2V4WritePolicy::raw_all(),
                                                  sw2_v4::canonical_columnar_provenance());
    EXPECT_TRUE(encoded.ok());
    std::vector<uint8_t> bytes = encoded->bytes;
    std::vector<uint8_t> pattern(12);
    // Three consecutive float values, copied in host byte order, make up the 12-byte search
    // pattern.
    for (uint32_t r = 0; r < 3; ++r) {
        const float v = value(r);
        std::memcpy(pattern.data() + 4 * r, &v, 4);
    }
    auto at = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
    EXPECT_NE(at, bytes.end());
    // XOR with a non-zero mask is certain to change the byte and keeps the file length. The guard
    // is needed because the EXPECT above carries on, and the end iterator must not be
    // dereferenced.
    if (at != bytes.end()) at[1] ^= 0x5a;
    sw2_v4::testing::reseal(bytes);
    auto file = sw2_v4::open_sw2_v4_bytes(bytes, sw2_v4::kDefaultDecodedCacheBudget);
    EXPECT_TRUE(file.ok());
    CorruptLog out;
    // `key` is left out of the keep list, so its column stays deferred and the attach succeeds;
    // the bad block comes to light when a step hydrates it.
    auto attached = model::attach_sw2_v4_with_keep_keys(out.session, *file, std::string("boat"), {"sog", "cog"});
    EXPECT_TRUE(attached.ok());
    if (attached.ok()) out.handle = attached->log_handle;
    return out;
}

TEST(AnalysisPipelineLogs, ALateFailureAfterTheWindLeavesTheWindColumnsUnchanged) {
    struct Case {
        std::string key;
        std::string code;  // of the step that reads the corrupt block
    };
    // The selection reads "twd_sgp_deg" before the estimate does; a speed variant that only
    // the estimate's hydration asks for fails the estimate itself.
    for (const Case& c : {Case{"twd_sgp_deg", "sw2_v4_hydration_failed"}, Case{"gps_sog_km_h_1", "swd_source_read"}}) {
        CorruptLog corrupt = corrupt_log(c.key);
        CoreSession& session = corrupt.session;
        // The premise of the case: a column already decoded at attach would give the later steps
        // no stored block to fail on.
        ASSERT_TRUE(session.log(corrupt.handle)->metric_by_key(c.key)->is_deferred()) << c.key;
        const portable_state::RevisionSnapshot before = session.revisions();

        // The wind alone commits (on a copy), unless the maneuver step after it reads the block.
        CoreSession probe = session;
        auto wind_only = run_analysis_pipeline(probe, logs_intent(30), false);
        if (c.key == "twd_sgp_deg") {
            ASSERT_FALSE(wind_only);
            EXPECT_EQ(wind_only.error().front().code, "sw2_v4_hydration_failed");
        } else {
            ASSERT_TRUE(wind_only) << wind_only.error().front().code << ": " << wind_only.error().front().message;
            // The derived "updistabs" column is the sign that the wind was written, which shows
            // that the failure below comes after a working wind step.
            EXPECT_NE(probe.log(corrupt.handle)->metric_entry(SourceKind::derived, "updistabs"), nullptr);
        }

        AnalysisControlIntent intent = logs_intent(30);
        intent.recommend_swd = true;
        auto failed = apply_analysis_control_intent(session, intent);
        ASSERT_FALSE(failed) << c.key;
        ASSERT_EQ(failed.error().size(), 1u);
        EXPECT_EQ(failed.error()[0].code, c.code);
        EXPECT_NE(failed.error()[0].message.find("checksum mismatch"), std::string::npos) << failed.error()[0].message;
        // The whole revision snapshot is compared, so a partial commit that raised a single
        // counter would show.
        EXPECT_EQ(session.revisions(), before);
        const ResidentLeanLog& log = *session.log(corrupt.handle);
        EXPECT_EQ(log.metric_entry(SourceKind::derived, "updistabs"), nullptr);
        // Looked up under both the subset and the derived kind, so a leftover tack column is found
        // whichever way it was stored.
        EXPECT_EQ(log.metric_entry(SourceKind::subset, "starboard"), nullptr);
        EXPECT_EQ(log.metric_entry(SourceKind::derived, "starboard"), nullptr);
        // A failed hydration must also leave the column deferred, not half decoded.
        EXPECT_TRUE(log.metric_by_key(c.key)->is_deferred());
    }
}

TEST(AnalysisPipelineLogs, RealRaceLogSelectsTheInstrumentsStarboardTack) {
    const std::string raw = core::testing::read_real_log_text("sailing-nmea/irene-2008-06-18-race.nmea");
    ASSERT_FALSE(raw.empty()) << "the race log of sailing-nmea/ under TW_REAL_LOGS";
    const core::testing::RawNmeaWind raw_wind = core::testing::raw_nmea_wind(raw);
    const auto& angle_at_fix = raw_wind.angle_at_fix;
    ASSERT_GT(angle_at_fix.size(), 500u);
    const double wind = raw_wind.wind_deg;

    auto real = core::testing::attach_real_nmea(raw, "irene-2008-06-18-race.nmea");
    ASSERT_TRUE(real) << real.error();
    CoreSession& session = real->session;
    AnalysisControlIntent intent = logs_intent(wind);
    intent.filters = default_selection_filters("");
    intent.filters->advanced = *json::parse(R"({"tacks":"starboard"})");
    auto result = apply_analysis_control_intent(session, intent);
    ASSERT_TRUE(result) << result.error().front().message;
    EXPECT_TRUE(result->wind_committed);
    ASSERT_EQ(result->selection.intervals_by_log.size(), 1u);
    EXPECT_TRUE(session.selection().evaluated);

    const ResidentLeanLog& log = *session.log(real->handle);
    std::vector<bool> selected(log.length, false);
    for (const SelectionIntervalRun& run : result->selection.intervals_by_log[0].intervals) {
        // Runs are half-open, so [10, 13) marks rows 10, 11 and 12. The clamp to the log length
        // keeps a run that ends past the last row from writing outside `selected`.
        for (uint64_t r = run.start_index; r < std::min(run.end_index_exclusive, log.length); ++r) selected[r] = true;
    }
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    uint64_t compared = 0, agreed = 0;
    for (uint64_t row = 0; row < log.length; ++row) {
        const auto t = ts->has_finite_value_at(row);
        if (!t) continue;
        // The vector has to be sorted by time. Pairs compare by time first, so the -1 sorts before
        // any real angle and a fix at exactly this time is found; otherwise the next later fix is
        // taken.
        auto at = std::lower_bound(angle_at_fix.begin(), angle_at_fix.end(), std::pair{*t, -1.0});
        // A fix more than 500 ms after the row says too little about it: for a row at 1000, a fix
        // at 1400 counts and one at 1600 does not.
        if (at == angle_at_fix.end() || std::fabs(at->first - *t) > 500) continue;
        const double a = at->second;
        // Angles within 25 degrees of head to wind or dead downwind are left out, because a small
        // error there flips the side.
        if (!((a >= 25 && a <= 155) || (a >= 205 && a <= 335))) continue;
        ++compared;
        // An angle below 180 means wind from starboard. Agreement counts both ways: 40 needs a
        // selected row, 300 an unselected one.
        if (selected[row] == (a < 180)) ++agreed;
    }
    // A minimum count keeps the 90 percent below from resting on a handful of rows; with 400
    // compared, 360 must agree.
    ASSERT_GT(compared, 300u);
    EXPECT_GE(static_cast<double>(agreed), 0.9 * static_cast<double>(compared))
        << agreed << " of " << compared << " at wind " << wind;
}

}  // namespace
}  // namespace tillerwise::core::session
