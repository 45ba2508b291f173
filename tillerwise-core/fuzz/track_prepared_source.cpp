// Fuzz target: a prepared track source from arbitrary bytes installed in the geometry store,
// then prepared and cut to ranges. A failed install must leave the earlier source in place.
// Input: a log count byte, per log a row count and six columns (type byte, offset, byte length,
// length), each number a u16 or, after 0xFFFF, a raw u64; the rest is the packed buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "track/level_filter.hpp"
#include "track/prepared_store.hpp"

using namespace tillerwise::core::track;

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint64_t number() {
        uint64_t v = byte();
        v |= static_cast<uint64_t>(byte()) << 8;
        if (v != 0xFFFF) return v;
        uint64_t raw = 0;
        for (int i = 0; i < 8; ++i) raw |= static_cast<uint64_t>(byte()) << (8 * i);
        return raw;
    }
};

const char* const kTypes[] = {"f64", "f32", "i32", "float64", " FLOAT32 ", "int32", "uint32", ""};

TrackPackedColumn column(Reader& in) {
    TrackPackedColumn c;
    c.type = kTypes[in.byte() % 8];
    c.bytes.offset = in.number();
    c.bytes.byteLength = in.number();
    c.length = in.number();
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    const unsigned logs = in.byte() % 4;
    std::vector<TrackPreparedLogSource> sources;
    for (unsigned i = 0; i < logs; ++i) {
        TrackPreparedLogSource log;
        log.logId = i == 2 ? " " : std::string(1, static_cast<char>('a' + i));
        log.rowCount = in.number();
        if (in.byte() & 1) log.projectionRevision = i;
        log.columns = {column(in), column(in), column(in), column(in), column(in), column(in)};
        sources.push_back(std::move(log));
    }
    const double angle = static_cast<double>(static_cast<int8_t>(in.byte())) * 7.5;
    std::vector<uint8_t> bytes(data + std::min(in.at, size), data + size);

    TrackPreparedStore store;
    // A small valid source first, so that a failed install has something to keep.
    {
        std::vector<uint8_t> seed;
        TrackPreparedLogSource log;
        log.logId = "seed";
        log.rowCount = 1;
        const double one[] = {1.0};
        const int32_t zero[] = {0};
        const float nan[] = {0.0f};
        log.columns.x = append_f64_array(seed, one);
        log.columns.y = append_f64_array(seed, one);
        log.columns.ts = append_f64_array(seed, one);
        log.columns.seq = append_i32_array(seed, zero);
        log.columns.cog = append_f32_array(seed, nan);
        log.columns.heading = append_f32_array(seed, nan);
        if (!store.replace_sources(TrackPreparedSourceRequest::make(1, 1, seed, {log})).ok()) std::abort();
    }
    const std::vector<uint8_t> before = store.source()->packed_bytes;
    const auto installed = store.replace_sources(TrackPreparedSourceRequest::make(2, 2, bytes, sources));
    if (!installed.ok()) {
        if (store.source() == nullptr || store.source()->packed_bytes != before) std::abort();
        return 0;
    }
    TrackPrepareGeometryRequest request;
    request.rotationDeg = angle;
    auto outcome = store.prepare_geometry(request);
    const auto* geometry = std::get_if<TrackPreparedGeometry>(&outcome);
    if (geometry == nullptr) std::abort();
    for (const TrackPreparedLog& log : geometry->logs) {
        for (const TrackPreparedLevel& level : log.lods) {
            const auto columns = level_columns(level.columns);
            for (std::size_t k = 0; k < columns.size(); ++k) {
                const TrackPackedColumn* column = columns[k];
                if (column->bytes.offset + column->bytes.byteLength > level.column_bytes(k, log.bytes()).size()) std::abort();
            }
        }
    }
    // Cut every installed log's levels to a few ranges around its ends.
    const TrackInstalledSource& source = *store.source();
    for (std::size_t i = 0; i < source.logs.size(); ++i) {
        const TrackPreparedLogSource& log = source.logs[i];
        const int32_t n = static_cast<int32_t>(std::min<uint64_t>(log.rowCount, 1000));
        const int32_t ranges[] = {-3, 2, n / 2, n + 5, 7};
        const TrackTimeWindow window{0.0, 1e12, true};
        const TrackLevelRows levels = source.whole_level_rows(i);
        RotatedTrackLod full = build_rotated_lod(source.packed_bytes, log, levels[0].second, 0, angle);
        for (const auto& [level, rows] : levels) {
            RotatedTrackLod lod = build_rotated_lod(source.packed_bytes, log, rows, level, angle);
            const RotatedTrackLod cut = filter_lod_to_source_ranges(source.packed_bytes, log, lod, full, ranges, window, angle);
            if (cut.x.size() != cut.sourceIndex.size() || cut.ts.size() != cut.x.size()) std::abort();
        }
    }
    // Later angles reuse the buffers of earlier geometries once they are let go; each must equal
    // a fresh preparation.
    const TrackPreparedSourceRequest copy =
        TrackPreparedSourceRequest::make(2, 2, source.packed_bytes, source.logs);
    outcome = TrackGeometryFailed{};
    request.rotationDeg = angle + 77.0;
    request.windRevision = 1;
    outcome = store.prepare_geometry(request);
    outcome = TrackGeometryFailed{};
    request.rotationDeg = angle + 150.0;
    request.windRevision = 2;
    const auto turned = store.prepare_geometry(request);
    TrackPreparedStore fresh;
    if (!fresh.replace_sources(copy).ok()) std::abort();
    const auto expected = fresh.prepare_geometry(request);
    const auto* a = std::get_if<TrackPreparedGeometry>(&turned);
    const auto* b = std::get_if<TrackPreparedGeometry>(&expected);
    if (a == nullptr || b == nullptr || a->logs.size() != b->logs.size()) std::abort();
    for (std::size_t i = 0; i < a->logs.size(); ++i) {
        if (!std::ranges::equal(a->logs[i].bytes(), b->logs[i].bytes())) std::abort();
    }
    return 0;
}
