// XY and distribution window requests from arbitrary text against a small session of two logs:
// decoded, validated and computed. Nothing may crash; a refused request says why; an XY
// payload's offsets and counts tile its packed buffer; every distribution series has one density
// per grid point.
//
// Input: byte 0 the row count of both logs (mod 64), byte 1 chooses the request kind (even: XY,
// odd: distribution), then the request text.

#include "json/record.hpp"
#include "log_metadata/log_metadata.hpp"
#include "model/core_session.hpp"
#include "portable_state/snapshot.hpp"
#include "tests/portable_state_fixture.hpp"
#include "windows/chart_window/distribution_window.hpp"
#include "windows/chart_window/xy_payload.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace ps = tillerwise::core::portable_state;
namespace windows = tillerwise::core::windows;
namespace json = tillerwise::core::json;
namespace model = tillerwise::core::model;

namespace {

void xy_fuzz_check(bool condition) {
    if (!condition) std::abort();
}

// Builds a log of n rows that is the same on each run, so a failure depends only on the input
// bytes. n may be 0, which leaves every column empty.
ps::LeanLogSnapshot xy_fuzz_log(const std::string& id, std::size_t n) {
    ps::LeanLogSnapshot log;
    log.log_id = id;
    log.length = n;
    log.metadata = tillerwise::core::testing::metadata_for(id, R"(,"boatNumber":3)");
    std::vector<double> ts(n), lat(n, 52.0), lon(n, 4.0), sog(n), cog(n), starboard(n);
    std::vector<float> x(n), y(n);
    std::vector<int32_t> seq(n);
    for (std::size_t r = 0; r < n; ++r) {
        // Rows are 250 ms apart, but every eleventh is set back 5 s, so times are neither
        // ascending nor unique. Row 10 falls 2.5 s before row 0, and row 21 lands at 5250 - 5000 =
        // 250 ms, the same time as row 1.
        ts[r] = 1.7e12 + 250.0 * static_cast<double>(r) - (r % 11 == 10 ? 5000.0 : 0.0);
        seq[r] = static_cast<int32_t>(r);
        // Rows 3, 10, 17 and so on have no speed, so the computations meet NaN among finite
        // samples.
        sog[r] = r % 7 == 3 ? NAN : static_cast<double>(r % 13) * 0.5;
        // Steps of 37 degrees pass through north: row 9 has 333 and row 10 has 10.
        cog[r] = static_cast<double>((r * 37) % 360);
        starboard[r] = static_cast<double>((r / 5) % 2);
    }
    tillerwise::core::testing::add_core_columns(log, ts, lat, lon, x, y, seq);
    const std::pair<const char*, const std::vector<double>*> values[] = {
        {"cog", &cog}, {"sog", &sog}, {"starboard", &starboard}};
    // Each key's buffer id and the id given to its metric source must be spelled alike, since that
    // text is what ties the two together.
    for (const auto& [key, v] : values) {
        log.value_keys.push_back(key);
        log.buffers.push_back(ps::PackedBuffer::of(std::string("value:") + key + ":values", *v));
        log.metric_sources.push_back(
            tillerwise::core::testing::source("value", key, "dense", n, n, std::string("value:") + key + ":values"));
    }
    // Sorted once all buffers are in, the core columns included, so the list ends up ordered by id
    // whatever order they were added in.
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const ps::PackedBuffer& a, const ps::PackedBuffer& b) { return a.id < b.id; });
    return log;
}

// Text that does not decode to a request ends the run quietly; only a request that decodes and is
// then refused must carry an error text.
void xy_fuzz_run(model::CoreSession& s, std::string_view text) {
    auto request = json::decode_text<windows::XyWindowRequest>(text);
    if (!request) return;
    auto result = windows::prepare_xy_window_payload(s, *request);
    if (!result) {
        xy_fuzz_check(!result.error().empty());
        return;
    }
    const windows::XyWindowPayload& p = result->payload;
    xy_fuzz_check(p.packed_byte_length == result->packed.size());
    uint64_t points = 0, scalars = 0;
    for (const auto& series : p.series) {
        // Each series must start where the one before it ended, with no gap or overlap. Counts of
        // 3 and 5 need offsets 0 and 3.
        xy_fuzz_check(series.point_offset == points);
        points += series.point_count;
        scalars += series.density_count;
    }
    // The packed kind decides what fills the buffer: 8 bytes per point, 4 bytes per density of
    // each series, or a single grid of 4-byte cells however many series there are.
    if (p.packed_kind == "xy-f32") xy_fuzz_check(points * 8 == result->packed.size());
    if (p.packed_kind == "boat-density-f32") xy_fuzz_check(scalars * 4 == result->packed.size());
    if (p.packed_kind == "fleet-density-f32") xy_fuzz_check(result->packed.size() == windows::kXyGridCells * 4u);
    xy_fuzz_check(!json::encode_text(p).empty());
}

// Like the XY run, it accepts a refusal only with an error text. It is called twice on the same
// session, so these checks must also hold for an answer that reuses earlier work.
void distribution_fuzz_run(model::CoreSession& s, std::string_view text) {
    auto request = json::decode_text<windows::DistributionWindowRequest>(text);
    if (!request) return;
    auto result = windows::prepare_distribution_window_payload(s, *request);
    if (!result) {
        xy_fuzz_check(!result.error().empty());
        return;
    }
    xy_fuzz_check(result->grid_points >= 50 && result->grid_points <= 500);
    for (const auto& series : result->series) {
        xy_fuzz_check(series.density_values.size() == result->grid_points);
        xy_fuzz_check(series.cropped_sample_count <= series.sample_count);
    }
    xy_fuzz_check(!json::encode_text(*result).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::size_t rows = data[0] % 64;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    ps::CoreStateSnapshot snapshot;
    snapshot.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    snapshot.logs.push_back(xy_fuzz_log("a", rows));
    // The second log has half the rows, so the two differ in length, and it is empty when the
    // first has 0 or 1.
    snapshot.logs.push_back(xy_fuzz_log("b", rows / 2));
    ps::ValueDefinition cog;
    cog.key = "cog";
    cog.is_360_degrees = true;
    snapshot.value_registry.rows.push_back(cog);
    auto restored = model::CoreSession::from_snapshot(std::move(snapshot));
    // The snapshot depends only on the row count, never on the request text, so restoring it must
    // succeed for every input.
    xy_fuzz_check(restored.ok());
    if ((data[1] & 1) == 0) {
        xy_fuzz_run(*restored, text);
    } else {
        distribution_fuzz_run(*restored, text);
        distribution_fuzz_run(*restored, text);  // the second answer comes from the cached preparation
    }
    xy_fuzz_check(restored->logs().size() == 2);
    return 0;
}
