// Real recorder logs imported, attached and opened as the session does it, then prepared: the
// rows of every level equal the direct rendering of the selection, and the continuous runs of
// the full-resolution level break exactly where the time steps exceed the gap threshold.
// Needs the real logs (TW_REAL_LOGS).

#include "edits/mutation_projection.hpp"
#include "imports/road/native_import.hpp"
#include "imports/source_import.hpp"
#include "model/core_session.hpp"
#include "model/mutations/sw2_v4_attach.hpp"
#include "portable_state_fixture.hpp"
#include "session_fixture.hpp"
#include "sw2_v4/file.hpp"
#include "track/prepared_store.hpp"
#include "track_lod_reference.hpp"
#include "windows/track_window/path_runs.hpp"
#include "windows/track_window/track_prepared_source.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tillerwise::core::track {
namespace {

// The provider id selects the importer, and the path is relative to the TW_REAL_LOGS directory.
// Both point to string literals, so no ownership is involved.
struct RealLog {
    const char* provider;
    const char* path;
};

// A file that cannot be opened yields an empty vector and no error, which is why the test asserts
// that the bytes are not empty.
std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class TrackRealLogs : public ::testing::TestWithParam<RealLog> {};

TEST_P(TrackRealLogs, LevelsAndRunsOfAnOpenedLog) {
    const char* root = std::getenv("TW_REAL_LOGS");
    // An unset variable fails the test instead of skipping it, so a run without the logs cannot
    // pass unnoticed.
    ASSERT_TRUE(root) << "no real logs under TW_REAL_LOGS";
    imports::NativeImportSourceRequest request;
    request.provider_id = GetParam().provider;
    request.file_name = GetParam().path;
    request.bytes = read_bytes(std::string(root) + "/" + GetParam().path);
    ASSERT_FALSE(request.bytes.empty());
    auto imported = imports::parse_native_import_source(std::move(request), 1.8e12);
    ASSERT_TRUE(imported) << imported.error();
    auto file = sw2_v4::open_sw2_v4_bytes(imported->bytes, sw2_v4::kDefaultDecodedCacheBudget);
    ASSERT_TRUE(file) << file.error();

    testing::LogShape none;
    none.rows = 0;
    // The session starts without logs, so the attached one is the only log and has index 0 in
    // everything below.
    model::CoreSession s = testing::restore(testing::generated_snapshot({}, none));
    auto attached = model::attach_sw2_v4(s, *file, std::string("real"));
    ASSERT_TRUE(attached) << attached.error().front().message;
    // The projection has to run between attaching and building, because it fills the x and y
    // columns that the source needs.
    const auto projected = edits::ensure_open_projection(s);
    ASSERT_FALSE(std::holds_alternative<diagnostics::SessionDiagnostics>(projected));

    auto built = windows::build_track_prepared_source(s);
    ASSERT_TRUE(built) << built.error().front().message;
    const TrackPreparedSourceRequest& source = built->request;
    ASSERT_EQ(source.logs.size(), 1u);
    const uint64_t n = source.logs[0].rowCount;
    ASSERT_GT(n, 1000u);
    std::vector<double> x(n), y(n), ts(n);
    std::size_t positioned = 0;
    for (uint64_t r = 0; r < n; ++r) {
        x[r] = read_packed_value(source.packedBytes, source.logs[0].columns.x, r);
        y[r] = read_packed_value(source.packedBytes, source.logs[0].columns.y, r);
        ts[r] = read_packed_value(source.packedBytes, source.logs[0].columns.ts, r);
        // Adds 1 for a row with both coordinates finite. A recorder may have rows without a
        // position, so the check below asks for more than half and not for all.
        positioned += std::isfinite(x[r]) && std::isfinite(y[r]);
    }
    ASSERT_GT(positioned, n / 2) << "the open projection fills x and y";

    TrackPreparedStore store;
    ASSERT_TRUE(store.replace_sources(source).ok());
    const auto views = column_views(source.packedBytes, source.logs[0]);
    // The threshold comes from the library's own functions and is handed to the reference, so the
    // comparison tests the row selection and not the threshold.
    const double gap = gap_threshold_ms(typical_sample_interval_ms(views->ts, n));
    const TrackLevelRows levels = store.source()->whole_level_rows(0);
    for (uint32_t level = 0; level < 5; ++level) {
        const std::vector<uint32_t>& rows = levels[level].second;
        EXPECT_EQ(rows, testing::reference_level_rows(x, y, ts, static_cast<int>(level), gap)) << "level " << level;
        // Each coarser level must hold strictly fewer rows than the one before. A level that thins
        // nothing fails even if it equals the reference.
        if (level > 0) {
            EXPECT_LT(rows.size(), levels[level - 1].second.size());
        }
    }

    TrackPrepareGeometryRequest request_geometry;
    request_geometry.rotationDeg = 215;
    const auto outcome = store.prepare_geometry(request_geometry);
    ASSERT_TRUE(std::holds_alternative<TrackPreparedGeometry>(outcome));
    const TrackPreparedGeometry& g = std::get<TrackPreparedGeometry>(outcome);
    const TrackPreparedLevel& packed = g.logs[0].lods[0];

    // The finest level read back from the packed bytes.
    RotatedTrackLod level;
    // The size passed in must match the element size of the target vector: 4 for the float and
    // 32-bit columns, 8 for ts. The offset counts from the start of the log's bytes.
    auto read = [&](auto& out, const TrackPackedColumn& c, std::size_t size) {
        out.resize(c.length);
        std::memcpy(out.data(), g.logs[0].bytes().data() + c.bytes.offset, c.length * size);
    };
    read(level.x, packed.columns.x, 4);
    read(level.y, packed.columns.y, 4);
    read(level.ts, packed.columns.ts, 8);
    read(level.seq, packed.columns.seq, 4);
    read(level.sourceIndex, packed.columns.sourceIndex, 4);
    // One half-open range over the full log, so that no break comes from a selection.
    const window::TrackRowRange all{0, static_cast<int32_t>(n)};
    const auto runs = window::continuous_runs(level, std::span(&all, 1), static_cast<int64_t>(n));
    ASSERT_FALSE(runs.empty());

    // Expected breaks: between consecutive valid points with a time step above the threshold
    // (or not forward), or a seq that does not follow.
    const double threshold = window::path_gap_threshold_ms(level.ts);
    std::vector<int32_t> expected_starts;
    std::optional<std::size_t> previous;
    // An invalid point starts no run and does not become the previous one. The next valid point is
    // compared across it, and its seq is then at least two ahead where seq counts rows, which
    // makes a break.
    for (std::size_t i = 0; i < n; ++i) {
        if (!window::is_valid_track_point(level, i)) continue;
        if (!previous) {
            expected_starts.push_back(static_cast<int32_t>(i));
        } else {
            const double dt = level.ts[i] - level.ts[*previous];
            // The time test is negated so that a NaN step also counts as a break.
            if (!(dt > 0 && dt <= threshold) || level.seq[i] != level.seq[*previous] + 1) {
                expected_starts.push_back(static_cast<int32_t>(i));
            }
        }
        previous = i;
    }
    std::vector<int32_t> starts;
    for (const auto& run : runs) starts.push_back(run.start);
    EXPECT_EQ(starts, expected_starts);
    std::size_t gaps = 0;
    for (std::size_t k = 1; k < runs.size(); ++k) {
        // Runs join without a hole: end is exclusive, so end - 1 is the last row of the earlier
        // run. The sum counts only breaks with a step above the threshold, leaving out those
        // caused by seq or by time running backwards.
        EXPECT_EQ(runs[k - 1].end, runs[k].start);
        gaps += level.ts[static_cast<std::size_t>(runs[k].start)] - level.ts[static_cast<std::size_t>(runs[k - 1].end) - 1] > threshold;
    }
    // Both counts go into the test report for reading and are not checked.
    RecordProperty("runs", static_cast<int>(runs.size()));
    RecordProperty("time_gaps", static_cast<int>(gaps));
}

INSTANTIATE_TEST_SUITE_P(Recorders, TrackRealLogs,
                         ::testing::Values(RealLog{"nmea", "sailing-nmea/irene-2014-06-11.nmea"},
                                           RealLog{"gpx", "gpx/mtk_logger_m241.gpx"}));

}  // namespace
}  // namespace tillerwise::core::track
