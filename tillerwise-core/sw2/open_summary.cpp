/*
 * Turns a decoded columnar log into the records used when it is opened or imported. The open
 * preparation and the import summary both start from one scan of the core byte columns, which
 * copes with columns shorter than the row count, and each adds a thumbnail and a sorted key list.
 * Packing is a separate step: it copies every column into one aligned buffer, records where each
 * landed, and can carry a finished preparation along. The parsed log is read through const
 * references and no state is kept between calls.
 */
#include "sw2/open_summary.hpp"

#include "base/le_bytes.hpp"
#include "base/saturating.hpp"
#include "geo/distance.hpp"
#include "json/record.hpp"
#include "sw2/keys.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace tillerwise::core::sw2 {

namespace {

// Counts whole f64 elements, so a cut-off tail is ignored, and caps them at the log's row count:
// 20 bytes with a row count of 5 give 2. Reads bounded by this stay inside the buffer.
std::size_t rows_in(const std::vector<uint8_t>& f64_bytes, uint32_t row_count) {
    return std::min<std::size_t>(f64_bytes.size() / 8, row_count);
}

std::optional<double> finite(double v) { return std::isfinite(v) ? std::optional<double>(v) : std::nullopt; }

// Appends `bytes` at the next multiple of `alignment` (zero bytes in between) and returns its range.
Sw2CacheByteRange append_aligned(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes, std::size_t alignment) {
    // Rounds the size up to the alignment, which must not be 0: 13 bytes at alignment 8 become 16,
    // while 16 stay 16.
    out.resize((out.size() + alignment - 1) / alignment * alignment, 0);
    // Taken after the padding and before the insert, so the offset points at the column's first
    // byte; an empty column still gets an aligned offset, with length 0.
    const Sw2CacheByteRange range{out.size(), bytes.size()};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return range;
}

uint64_t byte_sum(std::initializer_list<std::size_t> sizes) {
    uint64_t total = 0;
    for (std::size_t s : sizes) saturating_increment<uint64_t>(total, s);
    return total;
}

}  // namespace

bool is_valid_sw2_position(double lat, double lon) {
    return geo::is_valid_position(lat, lon);
}

Sw2OpenSummary summarize_sw2_open_from_core(const Sw2ParsedColumnar& columnar) {
    Sw2OpenSummary s;
    s.open_point_count = columnar.row_count;
    s.row_count = columnar.row_count;
    const Sw2CoreColumnBytes& core = columnar.core_columns;
    const std::size_t times = rows_in(core.ts, columnar.row_count);
    // Only row 0 is tried: a NaN or infinite first time leaves start_ts absent even when later
    // rows are finite.
    if (times > 0) s.start_ts = finite(load_f64_le(core.ts.data()));
    // With 4 rows but 3 stored times, the third time is not the last row's, so end_ts stays
    // absent.
    if (columnar.row_count > 0 && times == columnar.row_count) {
        s.end_ts = finite(load_f64_le(core.ts.data() + 8 * (times - 1)));
    }
    // A row needs both coordinates, so the shorter column bounds the scan.
    const std::size_t positions = std::min(rows_in(core.lat, columnar.row_count), rows_in(core.lon, columnar.row_count));
    for (std::size_t i = 0; i < positions; ++i) {
        const double lat = load_f64_le(core.lat.data() + 8 * i);
        const double lon = load_f64_le(core.lon.data() + 8 * i);
        if (is_valid_sw2_position(lat, lon)) {
            s.first_lat = lat;
            s.first_lon = lon;
            break;
        }
    }
    // first_lat and first_lon are set together, so testing one is enough; the position may come
    // from a later row than the start time.
    s.has_usable_core = s.start_ts.has_value() && s.first_lat.has_value();
    return s;
}

std::vector<std::string> sw2_runtime_available_keys(const Sw2ParsedColumnar& columnar) {
    std::set<std::string> keys = {"ts", "lat", "lon", "sog", "cog"};
    for (const std::string& column : columnar.schema_columns) {
        std::string key = canonical_sw2_value_key(column);
        if (!key.empty()) keys.insert(std::move(key));
    }
    return std::vector<std::string>(keys.begin(), keys.end());
}

Sw2ColumnarMemory sw2_columnar_memory(const Sw2ParsedColumnar& columnar) {
    Sw2ColumnarMemory m;
    m.row_count = columnar.row_count;
    m.value_columns = columnar.value_columns.size();
    m.change_series = columnar.change_series.size();
    const Sw2CoreColumnBytes& core = columnar.core_columns;
    m.core_bytes = byte_sum({core.ts.size(), core.lat.size(), core.lon.size()});
    for (const Sw2ValueColumnBytes& v : columnar.value_columns) saturating_increment<uint64_t>(m.dense_value_bytes, v.bytes.size());
    for (const Sw2ChangeSeriesBytes& c : columnar.change_series) {
        saturating_increment(m.dense_change_value_bytes, byte_sum({c.idx_bytes.size(), c.ts_bytes.size(), c.val_bytes.size()}));
    }
    m.total_tracked_bytes = saturating_add(saturating_add(m.core_bytes, m.dense_value_bytes), m.dense_change_value_bytes);
    return m;
}

Sw2OpenPreparation prepare_sw2_open_from_columnar(const Sw2ParsedColumnar& columnar, double elapsed_ms) {
    Sw2OpenPreparation p;
    p.open_shape = std::string(kSw2OpenShapeColumnarReady);
    p.parse_mode = std::string(kSw2ParseModeColumnar);
    p.runtime_available_keys = sw2_runtime_available_keys(columnar);
    p.open_summary = summarize_sw2_open_from_core(columnar);
    p.columnar_memory = sw2_columnar_memory(columnar);
    p.thumbnail = build_library_thumbnail_payload_from_core(columnar, kSw2OpenThumbnailMaxPoints);
    // NaN needs its own test because it compares false with < 0; positive infinity passes
    // unchanged.
    p.timings.push_back({std::string(kSw2OpenPrepStage), std::isnan(elapsed_ms) || elapsed_ms < 0 ? 0.0 : elapsed_ms});
    return p;
}

Sw2ImportSummary build_sw2_import_summary_from_columnar(const Sw2ParsedColumnar& columnar) {
    const Sw2OpenSummary open = summarize_sw2_open_from_core(columnar);
    Sw2ImportSummary s;
    s.rows = columnar.row_count;
    s.first_ts = open.start_ts;
    s.last_ts = open.end_ts;
    s.first_lat = open.first_lat;
    s.first_lon = open.first_lon;
    Sw2ThumbData thumb = build_sw2_thumb_data_from_core(columnar, kSw2OpenThumbnailMaxPoints);
    // Has to run before the next line moves thumb.points away.
    s.thumbnail = library_thumbnail_payload_from_points(thumb.points, kSw2OpenThumbnailMaxPoints);
    s.thumb_points = std::move(thumb.points);
    s.thumb_lat_lon = std::move(thumb.lat_lon);
    std::set<std::string> keys;
    for (const std::string& column : columnar.schema_columns) {
        std::string key = canonical_sw2_value_key(column);
        // Core keys are dropped here, unlike in sw2_runtime_available_keys, which starts from a
        // fixed set of them.
        if (!key.empty() && !is_sw2_core_key(key)) keys.insert(std::move(key));
    }
    s.imported_value_keys.assign(keys.begin(), keys.end());
    s.imported_value_names = s.imported_value_keys.size();
    return s;
}

Sw2CacheOpenColumnarResult pack_sw2_columnar_open(const Sw2ParsedColumnar& columnar,
                                                  std::optional<Sw2OpenPreparation> open_prep) {
    Sw2CacheOpenColumnarResult r;
    r.transport_mode = std::string(kSw2TransportPackedColumnar);
    // Read here because open_prep is moved into the result at the end.
    r.parse_mode = open_prep ? open_prep->parse_mode : std::string(kSw2ParseModeColumnar);
    r.row_count = columnar.row_count;
    r.schema_columns = columnar.schema_columns;
    r.storage_mode_by_key = columnar.storage_mode_by_key;
    r.candidate_keys = columnar.candidate_keys;
    r.change_based_keys = columnar.change_based_keys;
    r.meta = columnar.meta;

    std::vector<uint8_t>& packed = r.packed_bytes;
    // Room for the data plus the gaps, at most 7 bytes before an 8-aligned array and 3 before a
    // 4-aligned one. Two value columns and one series add 8 * 7 + 4 * 2 = 64 bytes.
    packed.reserve(static_cast<std::size_t>(sw2_columnar_data_bytes(columnar)) + 8 * (4 + 3 * columnar.change_series.size()) +
                   4 * columnar.value_columns.size());
    r.core_columns.ts = append_aligned(packed, columnar.core_columns.ts, 8);
    r.core_columns.lat = append_aligned(packed, columnar.core_columns.lat, 8);
    r.core_columns.lon = append_aligned(packed, columnar.core_columns.lon, 8);
    for (const Sw2ValueColumnBytes& v : columnar.value_columns) {
        r.value_columns.push_back({v.key, v.type, append_aligned(packed, v.bytes, 4), v.length});
    }
    // With 3 rows, two f32 columns and one change, the core columns end at 72 and the value
    // columns at 96. The index takes 96 to 100, four zero bytes follow, the time starts at 104 and
    // the value at 112.
    for (const Sw2ChangeSeriesBytes& c : columnar.change_series) {
        Sw2CacheChangeSeriesRanges ranges;
        ranges.key = c.key;
        ranges.idx_bytes = append_aligned(packed, c.idx_bytes, 4);
        ranges.ts_bytes = append_aligned(packed, c.ts_bytes, 8);
        ranges.val_bytes = append_aligned(packed, c.val_bytes, 4);
        ranges.length = c.length;
        r.change_series.push_back(std::move(ranges));
    }
    // packed.size() is final only after the last append.
    r.bytes = Sw2CacheByteCounts{columnar.file_bytes, columnar.payload_bytes, packed.size()};
    r.open_prep = std::move(open_prep);
    return r;
}

json::Value serialize_sw2_import_summary_value(const Sw2ImportSummary& summary) { return json::encode_value(summary); }

std::string sw2_cache_open_columnar_result_to_json_text(const Sw2CacheOpenColumnarResult& result) {
    return json::encode_text(result);
}

}  // namespace tillerwise::core::sw2

// The compiled codecs of the records of open_summary.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(sw2::Sw2ImportSummary, write_text);
}  // namespace tillerwise::core::json
