// Real NMEA logs, imported and opened: the graph splits exactly at the gaps of more than 10 s
// and inspection at row times reads the stored rows.

#include "graph_fixture.hpp"

#include "imports/nmea/nmea_import.hpp"
#include "imports/road/finalize.hpp"
#include "model/mutations/sw2_v4_attach.hpp"
#include "sw2_v4/file.hpp"
#include "windows/chart_window/graph_inspection.hpp"
#include "windows/chart_window/graph_payload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tillerwise::core::session {
using namespace windows;

using namespace model;

namespace {

namespace fs = std::filesystem;

// Gives the log root only when TW_REAL_LOGS is set and holds a sailing-nmea directory. Both tests
// assert on the result, so a machine without the logs gets a failure with a message, not a silent
// pass.
std::optional<fs::path> graph_real_logs() {
    const char* root = std::getenv("TW_REAL_LOGS");
    if (root == nullptr || !fs::is_directory(fs::path(root) / "sailing-nmea")) return std::nullopt;
    return fs::path(root);
}

// Runs the whole import chain: raw NMEA bytes, parsed import, finalized native bytes, opened file,
// attached log. It must return void because the fatal ASSERT macros return from the function they
// stand in. A failure therefore ends only this helper, and the tests check for two logs before
// going on.
void attach_nmea(CoreSession& session, const fs::path& path, const std::string& log_id) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. A file that cannot be opened yields an empty vector here.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = imports::parse_nmea_import(std::move(bytes), path.filename().string(), std::nullopt);
    ASSERT_TRUE(parsed) << parsed.error();
    auto imported = imports::finalize_native_import("nmea", std::move(*parsed), std::nullopt, 1.8e12);
    ASSERT_TRUE(imported) << imported.error();
    auto file = sw2_v4::Sw2V4File::open_owned(std::move(imported->bytes), uint64_t{64} << 20);
    ASSERT_TRUE(file) << file.error();
    auto attached = model::attach_sw2_v4(session, *file, log_id);
    ASSERT_TRUE(attached) << attached.error().front().message;
}

struct RealLogSession {
    CoreSession session;
};

// Attaches the race before the training log. The inspection test relies on this order, since it
// takes the first handle and expects the log id "race". Without the real logs the session stays
// empty.
CoreSession real_session() {
    CoreSession session = testing::restore(testing::chart_snapshot({}));
    const auto root = graph_real_logs();
    if (!root) return session;
    attach_nmea(session, *root / "sailing-nmea" / "irene-2008-06-18-race.nmea", "race");
    attach_nmea(session, *root / "sailing-nmea" / "irene-2013-training.nmea", "training");
    return session;
}

// Rebuilds the expected segments from the resident columns and walks the payload's segments with
// one running index, so order, count and length must all agree.
TEST(GraphRealLogs, SegmentsSplitExactlyAtGapsAboveTenSeconds) {
    ASSERT_TRUE(graph_real_logs()) << "no real logs under TW_REAL_LOGS";
    CoreSession session = real_session();
    ASSERT_EQ(session.logs().size(), 2u);
    GraphWindowRequest r;
    r.contract_name = std::string(kGraphWindowRequestContractName);
    r.contract_version = 1;
    r.metric_keys = {"sog", "awa", "heading_deg", "cog"};
    // The highest budget that request validation accepts: 500001 is refused in the window tests.
    r.max_points = 500000;
    auto result = prepare_graph_window_payload(session, r);
    ASSERT_TRUE(result) << result.error().front().message;
    const GraphWindowPayload& p = result->payload;
    EXPECT_EQ(p.state.kind, "ready");

    // The independent reading: per pane and log, the rows with a time and a value, split where
    // a row lacks one or the time does not rise by at most 10 s. The NMEA heading has no known
    // reference, so it cannot be shown in a true bearing pane; course over ground is true.
    std::size_t segment = 0;
    uint64_t sources = 0;
    for (uint64_t pane = 0; pane < p.panes.size(); ++pane) {
        const bool shown = p.panes[pane].metric_key != "heading_deg";
        EXPECT_EQ(p.panes[pane].available, shown) << p.panes[pane].metric_key;
        for (uint64_t log_index = 0; log_index < session.handle_order().size(); ++log_index) {
            const ResidentLeanLog& log = *session.log(session.handle_order()[log_index]);
            const ResidentMetricColumn* ts = log.metric_by_key("ts");
            const ResidentMetricColumn* column = log.metric_by_key(p.panes[pane].metric_key);
            // Skips the heading pane before the column assertion. The segment index does not move,
            // so a segment drawn for that pane would break the checks that follow.
            if (!shown) continue;
            ASSERT_TRUE(ts && column) << p.panes[pane].metric_key;
            std::vector<std::pair<double, uint64_t>> runs;  // first time, length
            std::optional<double> previous;
            for (uint64_t row = 0; row < log.length; ++row) {
                const auto t = ts->has_finite_value_at(row);
                const auto v = column->has_finite_value_at(row);
                if (!t || !v) {
                    // Forgetting the previous time makes the next complete row start a new run,
                    // however close in time it is.
                    previous.reset();
                    continue;
                }
                // The first complete row has no previous time and so pushes a run, which keeps
                // runs.back() valid below. Times are in ms: 0, 10000, 20001 give two runs, because
                // 10000 is still joined and 10001 is not. A repeated time also splits.
                if (!previous || *t <= *previous || *t - *previous > 10000) runs.push_back({*t, 0});
                ++runs.back().second;
                previous = t;
            }
            for (const auto& [first, length] : runs) {
                ASSERT_LT(segment, p.segments.size());
                const GraphSegmentDescriptor& s = p.segments[segment++];
                EXPECT_EQ(s.pane_index, pane);
                EXPECT_EQ(s.log_index, log_index);
                EXPECT_EQ(s.source_point_count, length);
                float packed_time;
                // A packed point is 8 bytes, the time as a float and then the value. The offset
                // counts points, so offset 3 starts at byte 24. The copy avoids reading a float
                // from a byte buffer that may not be aligned for it.
                std::memcpy(&packed_time, result->packed.data() + 8 * s.point_offset, 4);
                // A longer run thinned to a single point need not show its first row, so its time
                // is not compared.
                if (s.point_count > 1 || length == 1) {
                    // The origin is subtracted in double before narrowing. Floats near 1.2e12 ms
                    // lie about 131 s apart, so narrowing first would lose the row times.
                    EXPECT_EQ(packed_time, static_cast<float>((first - *p.epoch_origin_ms) / 1000));
                }
                sources += length;
            }
        }
    }
    // The loops only prove that each expected run has a segment. This equality rules out extra
    // ones.
    EXPECT_EQ(segment, p.segments.size());
    EXPECT_EQ(sources, p.source_point_count);
    EXPECT_GT(p.segments.size(), 4u);
}

// Picks rows from the race log, asks for exactly their times and expects the stored numbers back
// without any rounding or interpolation.
TEST(GraphRealLogs, InspectionAtRowTimesReadsTheStoredRows) {
    ASSERT_TRUE(graph_real_logs()) << "no real logs under TW_REAL_LOGS";
    CoreSession session = real_session();
    ASSERT_EQ(session.logs().size(), 2u);
    const ResidentLeanLog& race = *session.log(session.handle_order()[0]);
    const ResidentMetricColumn* ts = race.metric_by_key("ts");
    const ResidentMetricColumn* sog = race.metric_by_key("sog");
    const ResidentMetricColumn* awa = race.metric_by_key("awa");
    ASSERT_TRUE(ts && sog && awa);
    std::vector<double> times;
    std::vector<std::pair<double, double>> stored;
    for (uint64_t k = 1; times.size() < 20 && k < 400; ++k) {
        // Spreads the candidates over the log: with 4010 rows they are rows 10, 20, 30 and so on.
        // Multiplying before dividing keeps short logs from collapsing to row 0.
        const uint64_t row = race.length * k / 401;
        const auto t = ts->has_finite_value_at(row);
        const auto s = sog->has_finite_value_at(row);
        const auto a = awa->has_finite_value_at(row);
        const auto before = row > 0 ? ts->has_finite_value_at(row - 1) : std::nullopt;
        const auto after = ts->has_finite_value_at(row + 1);
        // A row is used only if its time lies strictly between the times of its neighbours, where
        // they have one. With a repeated time the request could not tell which of the two rows is
        // meant.
        if (!t || !s || !a || (before && *before >= *t) || (after && *after <= *t)) continue;
        times.push_back(*t);
        stored.emplace_back(*s, std::fabs(*a));
    }
    ASSERT_EQ(times.size(), 20u);
    GraphInspectionRequest r;
    r.contract_name = std::string(kGraphInspectionRequestContractName);
    r.contract_version = 1;
    r.request_id = 1;
    r.timestamps_ms = times;
    r.metric_keys = {"sog", "awa"};
    r.speed_unit = "kn";
    r.bearing_reference = "true";
    auto result = inspect_graph_times(session, r);
    ASSERT_TRUE(result) << result.error().front().message;
    for (std::size_t i = 0; i < times.size(); ++i) {
        // Results are read by position: timestamps in request order, logs with the race first,
        // values in the order of metric_keys, so 0 is sog and 1 is awa.
        const auto& sample = result->timestamps[i].logs.at(0);
        ASSERT_EQ(sample.log_id, "race");
        ASSERT_TRUE(sample.values[0].value) << i;
        EXPECT_EQ(*sample.values[0].value, stored[i].first) << i;
        EXPECT_EQ(*sample.values[1].value, stored[i].second) << i;  // awa is drawn as a magnitude
    }
}

}  // namespace
}  // namespace tillerwise::core::session
