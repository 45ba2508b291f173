// Graph window and graph inspection requests from arbitrary text against a small session of
// two logs: decoded, validated and computed. Nothing may crash; a refused request says why; a
// payload's segments tile its packed points; an inspection answers every requested time and
// leaves the session's logs and revisions as they were.
//
// Input: byte 0 the row count of both logs (mod 64), byte 1 chooses the request kind (even:
// graph window, odd: inspection), then the request text.

#include "json/record.hpp"
#include "log_metadata/log_metadata.hpp"
#include "model/core_session.hpp"
#include "portable_state/snapshot.hpp"
#include "tests/portable_state_fixture.hpp"
#include "windows/chart_window/graph_inspection.hpp"
#include "windows/chart_window/graph_payload.hpp"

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
namespace log_metadata = tillerwise::core::log_metadata;
namespace model = tillerwise::core::model;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Builds one deterministic log of n rows, where n may be 0, so a failure depends only on the input
// bytes.
ps::LeanLogSnapshot graph_fuzz_log(const std::string& id, std::size_t n) {
    ps::LeanLogSnapshot log;
    log.log_id = id;
    log.length = n;
    // The id goes into the JSON unescaped, so it must hold no quote or backslash; the callers pass
    // "a" and "b".
    auto meta = json::parse(R"({"logId":")" + id + R"(","boatNumber":3})");
    log.metadata = log_metadata::normalize_log_metadata(meta ? *meta : json::Value::object());
    std::vector<double> ts(n), lat(n, 52.0), lon(n, 4.0), sog(n), cog(n), leg(n);
    std::vector<float> x(n), y(n);
    std::vector<int32_t> seq(n);
    for (std::size_t r = 0; r < n; ++r) {
        ts[r] = 1.7e12 + 1000.0 * static_cast<double>(r) + (r % 9 == 8 ? 20000.0 : 0.0);
        x[r] = static_cast<float>(r);
        y[r] = static_cast<float>(r) * 0.5f;
        seq[r] = static_cast<int32_t>(r);
        // Speed is missing at rows 3, 10, 17 and so on, which puts NaN gaps between finite values.
        sog[r] = r % 7 == 3 ? NAN : static_cast<double>(r % 13);
        // Steps of 37 degrees wrap within the log: row 9 holds 333 and row 10 holds 370 % 360 =
        // 10.
        cog[r] = static_cast<double>((r * 37) % 360);
        leg[r] = static_cast<double>(r / 10);
    }
    tillerwise::core::testing::add_core_columns(log, ts, lat, lon, x, y, seq);
    // The table points at the local vectors, so it must not outlive them.
    const std::pair<const char*, const std::vector<double>*> values[] = {{"cog", &cog}, {"leg", &leg}, {"sog", &sog}};
    for (const auto& [key, v] : values) {
        log.value_keys.push_back(key);
        // The buffer id, such as "value:cog:values", is repeated in the metric source below. The
        // two strings must stay equal, as the id ties the source to its data.
        log.buffers.push_back(ps::PackedBuffer::of(std::string("value:") + key + ":values", *v));
        log.metric_sources.push_back(
            tillerwise::core::testing::source("value", key, "dense", n, n, std::string("value:") + key + ":values"));
    }
    // The value buffers were appended after those of the core columns, so the whole list is put in
    // id order once all are present.
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const ps::PackedBuffer& a, const ps::PackedBuffer& b) { return a.id < b.id; });
    return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Rows run from 0 to 63 and the second log gets half, rounded down: 63 gives 63 and 31, 1
    // gives 1 and 0. Empty logs are therefore part of the test.
    const std::size_t rows = data[0] % 64;
    const bool inspect = (data[1] & 1) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

    ps::CoreStateSnapshot snapshot;
    snapshot.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    snapshot.logs.push_back(graph_fuzz_log("a", rows));
    snapshot.logs.push_back(graph_fuzz_log("b", rows / 2));
    ps::ValueDefinition cog;
    cog.key = "cog";
    cog.is_360_degrees = true;
    snapshot.value_registry.rows.push_back(cog);
    auto restored = model::CoreSession::from_snapshot(std::move(snapshot));
    // The snapshot is built here and not read from the request text, so a refusal to restore it is
    // a failure, whatever the row count.
    check(restored.ok());
    model::CoreSession s = std::move(*restored);
    // Kept as a copy to compare after the call. The comparison comes before the result is looked
    // at, so a refused request must leave the revisions alone too.
    const auto revisions = s.revisions();

    if (!inspect) {
        // Text that does not decode ends the run quietly; only decoded requests reach the session.
        auto request = json::decode_text<windows::GraphWindowRequest>(text);
        if (!request) return 0;
        auto result = windows::prepare_graph_window_payload(s, *request);
        check(s.revisions() == revisions);
        if (!result) {
            check(!result.error().empty());
            return 0;
        }
        const windows::GraphWindowPayload& p = result->payload;
        uint64_t offset = 0;
        for (const auto& seg : p.segments) {
            // Each segment starts where the previous one ended. Counts of 3 and 2 need offsets 0
            // and 3, and leave the offset at 5 for the totals below.
            check(seg.point_offset == offset && seg.point_count > 0 && seg.point_count <= seg.source_point_count);
            // Raising the pane count to at least 1 lets a payload without panes still use pane
            // index 0.
            check(seg.pane_index < std::max<std::size_t>(p.panes.size(), 1) && seg.log_index < p.logs.size());
            offset += seg.point_count;
        }
        // A packed point takes 8 bytes, so 5 points need exactly 40.
        check(offset == p.output_point_count && result->packed.size() == 8 * offset);
        // The point limit is checked only for requests without analysis marker options.
        if (!request->analysis_marker_options) check(offset <= p.max_points);
        check(!json::encode_text(p).empty());
        return 0;
    }
    auto request = json::decode_text<windows::GraphInspectionRequest>(text);
    if (!request) return 0;
    auto result = windows::inspect_graph_times(s, *request);
    check(s.revisions() == revisions);
    if (!result) {
        check(!result.error().empty());
        return 0;
    }
    check(result->timestamps.size() == request->timestamps_ms.size());
    // Checked after success, so a request with more timestamps than the limit must have been
    // refused.
    check(request->timestamps_ms.size() <= windows::kGraphInspectionMaxTimestamps);
    check(!json::encode_text(*result).empty());
    return 0;
}
