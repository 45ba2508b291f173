// The three real NMEA logs opened: the values inventory lists exactly the imported keys and
// decodes nothing; boxplot quartiles and the best 60 s and 600 s segments agree with plain code
// over the stored columns; the compass check completes.

#include "graph_fixture.hpp"

#include "imports/nmea/nmea_import.hpp"
#include "imports/road/finalize.hpp"
#include "model/column_helpers.hpp"
#include "model/metric_keys.hpp"
#include "model/mutations/sw2_v4_attach.hpp"
#include "sw2_v4/file.hpp"
#include "windows/boxplot_window/boxplot_window.hpp"
#include "windows/compass_window/compass_window.hpp"
#include "windows/segments_window/segments_window.hpp"
#include "windows/values_window/values_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

namespace tillerwise::core::session {
using namespace windows;

using namespace model;

namespace {

namespace fs = std::filesystem;

// The test below picks out the 2014 log by this exact name, so a renamed file has to be changed in
// both places.
constexpr const char* kSummaryRealLogs[] = {"irene-2008-06-18-race.nmea", "irene-2013-training.nmea",
                                            "irene-2014-06-11.nmea"};

// TW_REAL_LOGS replaces the root folder, and the subfolder is added either way. The default is
// relative, so it depends on the directory the test is started from.
fs::path summary_real_logs_root() {
    const char* root = std::getenv("TW_REAL_LOGS");
    return fs::path(root != nullptr ? root : "test-data/real-logs") / "sailing-nmea";
}

// Runs the raw bytes through parsing, finalizing and opening, and gives null at the first step
// that fails. It uses EXPECT because a gtest ASSERT can't return from a function with a result;
// the caller has to check the pointer.
std::shared_ptr<const sw2_v4::Sw2V4File> summary_import_nmea(const std::string& name) {
    const fs::path path = summary_real_logs_root() / name;
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration. A file that can't
    // be opened gives no bytes, which the next check reports with its path.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(bytes.empty()) << path;
    auto parsed = imports::parse_nmea_import(std::move(bytes), name, std::nullopt);
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
    if (!parsed) return nullptr;
    auto imported = imports::finalize_native_import("nmea", std::move(*parsed), std::nullopt, 1.8e12);
    EXPECT_TRUE(imported) << (imported ? "" : imported.error());
    if (!imported) return nullptr;
    auto file = sw2_v4::Sw2V4File::open_owned(std::move(imported->bytes), uint64_t{64} << 20);
    EXPECT_TRUE(file) << (file ? "" : file.error());
    return file ? *file : nullptr;
}

// Percentile of ascending values by linear interpolation, written out.
double plain_percentile(const std::vector<double>& sorted, double pct) {
    // The rank runs from 0 to size - 1: for 4 values the 50th percentile has rank 1.5, halfway
    // between the second and third. The list must not be empty, or size - 1 wraps around.
    const double rank = pct / 100.0 * static_cast<double>(sorted.size() - 1);
    const auto lo = static_cast<std::size_t>(rank);
    // At the 100th percentile there is no value above the rank, so the upper neighbour is held at
    // the last one.
    const std::size_t hi = std::min(lo + 1, sorted.size() - 1);
    return sorted[lo] + (rank - static_cast<double>(lo)) * (sorted[hi] - sorted[lo]);
}

// The average and start row mean something once found is true; otherwise no window fitted.
struct PlainSegment {
    double average = 0;
    uint64_t start = 0;
    bool found = false;
};

// Every start row, the step function integrated row by row over [t, t + d].
PlainSegment plain_best_segment(const std::vector<double>& t, const std::vector<double>& v, double d) {
    PlainSegment best;
    const std::size_t n = t.size();
    // Reads the last time up front, so the column needs at least one row. No window may end after
    // it.
    const double last = t[n - 1];
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (!std::isfinite(t[i]) || t[i] + d > last + 1e-7) continue;
        const double end = t[i] + d;
        double area = 0, covered = 0;
        // Goes through the rows that start before the window end and stops at a missing time.
        for (std::size_t k = i; k + 1 < n && std::isfinite(t[k]) && t[k] < end; ++k) {
            // A skipped interval is not made up for elsewhere, so the covered time falls short and
            // the check after the loop drops this start.
            if (!std::isfinite(t[k + 1]) || !std::isfinite(v[k]) || !(t[k + 1] > t[k])) continue;
            // The last interval is cut at the window end, so no separate step is needed for an end
            // between two rows.
            const double part = std::min(t[k + 1], end) - t[k];
            area += part * v[k];
            covered += part;
        }
        // Allows 0.06 ms at 60 s and 0.6 ms at 600 s, so a window with a real hole is not averaged
        // over less time than asked.
        if (std::fabs(covered - d) > std::max(d * 1e-6, 1e-4)) continue;
        const double average = area / d;
        // A later start has to be better by more than 1e-7, so among equal averages the first row
        // found stays.
        if (!best.found || average > best.average + 1e-7) best = {average, i, true};
    }
    return best;
}

TEST(SummaryWindowsRealLogs, InventoryBoxplotSegmentsAndCompass) {
    for (const char* name : kSummaryRealLogs) {
        SCOPED_TRACE(name);
        auto file = summary_import_nmea(name);
        // ASSERT leaves the whole test, so after a failed import the remaining logs are not run.
        ASSERT_TRUE(file);
        // A fresh session for each log, so the first handle below is the log just attached.
        CoreSession session = testing::restore(testing::chart_snapshot({}));
        auto attached = model::attach_sw2_v4_with_keep_keys(session, file, std::string("irene"), {"none"});
        ASSERT_TRUE(attached) << attached.error().front().message;
        const uint64_t handle = session.handle_order().front();

        // The inventory: exactly the imported keys, nothing decoded.
        std::set<std::string> imported = {"ts", "lat", "lon", "x", "y", "seq"};  // the core columns as the session holds them
        for (const auto& source : file->sources()) {
            // Source keys are normalized before the comparison, because the core names and the
            // listed rows use that form.
            if (source.role == 2) imported.insert(normalize_metric_key(source.key));
        }
        auto values = prepare_values_window_payload(session, {std::string(kValuesWindowRequestContract), 3, "kn"});
        ASSERT_TRUE(values);
        std::set<std::string> listed;
        for (const ValuesWindowRow& row : values->rows) {
            listed.insert(row.key);
            EXPECT_EQ(row.log_ids, std::vector<std::string>{"irene"}) << row.key;
        }
        // Comparing the sets finds both a key the inventory missed and one it added.
        EXPECT_EQ(listed, imported);
        std::size_t deferred = 0;
        // Counted after the inventory was made and before the boxplot asks for values, so columns
        // still deferred here show that listing them did not decode them.
        for (const ResidentMetricColumn& column : session.log(handle)->columns) deferred += column.is_deferred() ? 1 : 0;
        EXPECT_GT(deferred, 0u);
        for (const ValuesWindowRow& row : values->rows) {
            if (row.residency == "deferred") {
                // A row that is still deferred has to leave its stored count empty.
                EXPECT_FALSE(row.stored_count) << row.key;
            }
        }

        // Boxplot quartiles of speed over ground.
        BoxplotWindowRequest box;
        box.contract_name = std::string(kBoxplotWindowRequestContract);
        box.contract_version = 1;
        box.metric_keys = {"sog"};
        auto boxplot = prepare_boxplot_window_payload(session, box);
        ASSERT_TRUE(boxplot) << boxplot.error().front().message;
        const ResidentLeanLog& log = *session.log(handle);
        // Missing values come back as NaN instead of being dropped, so positions stay equal to log
        // rows and the start rows can be compared later.
        const std::vector<double> ts = collect_column_values_or_nan(*log.metric_by_key("ts"), 0, log.length);
        const std::vector<double> sog = collect_column_values_or_nan(*log.metric_by_key("sog"), 0, log.length);
        std::vector<double> sorted;
        for (double x : sog) {
            // NaN has no place in an ordering and would break the sort, so just the finite values
            // go in.
            if (std::isfinite(x)) sorted.push_back(x);
        }
        std::sort(sorted.begin(), sorted.end());
        // Also keeps plain_percentile away from an empty list.
        ASSERT_GT(sorted.size(), 100u);
        const BoxplotMetricStatistics& s = boxplot->rows.at(0).metrics.at(0);
        EXPECT_EQ(s.count, sorted.size());
        // The box runs from the 25th to the 75th percentile and the whiskers from the 5th to the
        // 95th, not to the extremes. With 101 values the lower whisker would be the value at index
        // 5.
        EXPECT_NEAR(*s.box_minimum, plain_percentile(sorted, 25), 1e-9);
        EXPECT_NEAR(*s.median, plain_percentile(sorted, 50), 1e-9);
        EXPECT_NEAR(*s.box_maximum, plain_percentile(sorted, 75), 1e-9);
        EXPECT_NEAR(*s.whisker_minimum, plain_percentile(sorted, 5), 1e-9);
        EXPECT_NEAR(*s.whisker_maximum, plain_percentile(sorted, 95), 1e-9);

        // The best 60 s and 600 s of speed over ground.
        SegmentsWindowRequest seg;
        seg.contract_name = std::string(kSegmentsWindowRequestContract);
        seg.contract_version = 1;
        seg.metric_key = "sog";
        seg.mode = "max";
        // The cells of a row follow this order, so index 0 below is 60 s and index 1 is 600 s.
        seg.duration_seconds = {60, 600};
        seg.sort = {"boat", std::nullopt, "asc"};
        auto segments = prepare_segments_window_payload(session, seg);
        ASSERT_TRUE(segments) << segments.error().front().message;
        for (std::size_t k = 0; k < 2; ++k) {
            // The request is in seconds but the time column is in milliseconds, hence 60000 and
            // 600000.
            const PlainSegment plain = plain_best_segment(ts, sog, k == 0 ? 60000 : 600000);
            ASSERT_TRUE(plain.found);
            const auto& cell = segments->rows.at(0).cells.at(k);
            ASSERT_TRUE(cell.segment);
            // The start row has to match exactly, so the tie rule is tested along with the
            // average.
            EXPECT_EQ(cell.segment->start_index, plain.start);
            EXPECT_NEAR(cell.segment->value, plain.average, 1e-6);
            // The end is start plus duration, not the time of a row, so the difference is the
            // duration asked for even when the samples are uneven.
            EXPECT_DOUBLE_EQ(cell.segment->end_ts - cell.segment->start_ts, k == 0 ? 60000 : 600000);
        }

        CompassWindowRequest compass;
        compass.contract_name = std::string(kCompassWindowRequestContract);
        compass.contract_version = 1;
        compass.log_id = "irene";
        auto checked = prepare_compass_window(session, compass);
        // The check has to succeed for the older logs too: without true headings it reports a
        // diagnostic and still gives a result.
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(checked->sectors.size(), 12u);
        // The general caution is expected as the last reason, after those that depend on the log.
        EXPECT_EQ(checked->reasons.back(),
                  "Leeway, current, heading-dependent deviation and sensor timing can produce similar patterns. "
                  "Thresholds are diagnostic heuristics, not calibration accuracy.");
        // The HDG headings are magnetic. The 2014 log's HDG gives the variation, which turns them
        // into true headings and lets the check find its runs; the older logs give none and
        // their dates lie outside the magnetic model, so no sample reaches true north.
        EXPECT_EQ(checked->heading_key, std::optional<std::string>("heading_deg"));
        if (std::string_view(name) == "irene-2014-06-11.nmea") {
            // Printed for the reader of the test output; the checks below ask for some runs, not
            // for these exact figures.
            std::cout << name << ": " << checked->run_count << " runs, " << checked->matched_pair_count
                      << " matched pairs, " << checked->accepted_minutes << " min, " << checked->assessment << "\n";
            EXPECT_TRUE(checked->diagnostics.empty()) << checked->diagnostics.front().message;
            EXPECT_GT(checked->run_count, 0u);
            EXPECT_EQ(checked->runs.size(), checked->run_count);
            for (const CompassRun& run : checked->runs) {
                // The difference has a sign, so its size is compared: -10 and 10 degrees both
                // pass.
                EXPECT_LT(std::fabs(run.difference_deg), 45.0) << "heading and course agree within a run";
            }
        } else {
            // ASSERT, because the next line reads the first diagnostic and must not do so on an
            // empty list.
            ASSERT_EQ(checked->diagnostics.size(), 1u);
            EXPECT_EQ(checked->diagnostics[0].code, "compass_bearing_conversion_unavailable");
            EXPECT_EQ(checked->assessment, "insufficient_evidence");
        }
    }
}

}  // namespace
}  // namespace tillerwise::core::session
