// A real NMEA race log imported and attached: a time range and a value condition on speed over
// ground keep exactly the rows that a plain scan of the log's columns keeps. Needs the real
// logs (TW_REAL_LOGS).

#include "imports/road/native_import.hpp"
#include "imports/source_import.hpp"
#include "model/mutations/sw2_v4_attach.hpp"
#include "selection/entry.hpp"
#include "selection_fixture.hpp"
#include "sw2_v4/file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tillerwise::core::selection {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector instead of an error, which is why the caller
// asserts that there are bytes. Binary mode and the stream buffer iterator keep line ends and
// spaces as they are.
std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(SelectionRealLog, TimeRangeAndSpeedConditionMatchAPlainScan) {
    const char* dir = std::getenv("TW_REAL_LOGS");
    // A missing variable fails the test instead of skipping it, so a run without the logs cannot
    // pass for a successful one.
    ASSERT_NE(dir, nullptr) << "TW_REAL_LOGS is not set";
    const fs::path path = fs::path(dir) / "sailing-nmea" / "irene-2008-06-18-race.nmea";
    imports::NativeImportSourceRequest request;
    request.provider_id = "nmea";
    request.file_name = path.filename().string();
    request.bytes = read_file(path);
    ASSERT_FALSE(request.bytes.empty()) << path;
    auto imported = imports::parse_native_import_source(std::move(request), 1.8e12);
    ASSERT_TRUE(imported) << imported.error();
    auto file = sw2_v4::open_sw2_v4_bytes(imported->bytes, sw2_v4::kDefaultDecodedCacheBudget);
    ASSERT_TRUE(file) << file.error();

    auto session = core::testing::restore(portable_state::CoreStateSnapshot{});
    auto attached = model::attach_sw2_v4_with_keep_keys(session, *file, std::string("irene"), {"none"});
    ASSERT_TRUE(attached.ok()) << attached.error().front().message;
    const uint64_t handle = attached->log_handle;
    const uint64_t n = session.log(handle)->length;
    ASSERT_GT(n, 500u);

    const auto* ts = session.log(handle)->metric_by_key("ts");
    // The optional is dereferenced unchecked, so the log must have a finite time in its first and
    // last rows; the length check above rules out an empty log.
    const double first = *ts->has_finite_value_at(0);
    const double last = *ts->has_finite_value_at(n - 1);
    // Built after the attach, because the request lists just the logs that the session holds at
    // this moment.
    model::SelectionRequest r = testing::default_request(session);
    // Keeps the middle half of the log's time span, so rows are cut off at both ends.
    r.time_range.from_ts_ms = first + (last - first) * 0.25;
    r.time_range.to_ts_ms = first + (last - first) * 0.75;
    // The upper-case key also checks that names are normalized, as the scan reads "sog". The limit
    // 3.2 is repeated in the scan and has to change with it.
    r.filters.advanced = testing::parse_value(R"({"valueFilters":[{"key":"SOG","mode":"above","min":3.2}]})");
    auto result = get_selection_result(session, r);
    ASSERT_TRUE(result.ok()) << result.error().front().message;

    // The scan, over the columns as the selection has now loaded them.
    const model::ResidentLeanLog& log = *session.log(handle);
    const auto* sog = log.metric_by_key("sog");
    ASSERT_NE(sog, nullptr);
    std::vector<uint64_t> expected;
    for (uint64_t row = 0; row < n; ++row) {
        const auto t = ts->has_finite_value_at(row);
        const auto v = sog->has_finite_value_at(row);
        // The comparisons include both time bounds and the speed limit, the same as the
        // selection's own rules; a row lacking either value is left out.
        if (t && v && *t >= *r.time_range.from_ts_ms && *t <= *r.time_range.to_ts_ms && *v >= 3.2) expected.push_back(row);
    }
    ASSERT_FALSE(expected.empty());
    // Together with the check for an empty list, this keeps the comparison meaningful: a selection
    // that kept no rows, or kept them all, could not match.
    ASSERT_LT(expected.size(), n / 2);
    std::vector<uint64_t> selected;
    ASSERT_EQ(result->intervals_by_log.size(), 1u);
    // Runs are expanded to single rows, so the test compares which rows are kept and in what
    // order, not how they are split into runs.
    for (const auto& run : result->intervals_by_log[0].intervals) {
        for (uint64_t row = run.start_index; row < run.end_index_exclusive; ++row) selected.push_back(row);
    }
    EXPECT_EQ(selected, expected);
    EXPECT_EQ(result->selected_count, expected.size());
}

}  // namespace
}  // namespace tillerwise::core::selection
