// The byte-level race cut over arbitrary SW2 bytes: the first byte chooses the request's
// options, the next two the rows the range starts and ends at, the rest is the file. No cut
// may crash or read out of bounds, and every cut file opens with the validating SW2 v4 reader
// with the row count and end times the cut reports.

#include "race_cut/slice.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4/reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace tillerwise::core;
using namespace tillerwise::core::race_cut;
using namespace tillerwise::core::log_metadata;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

double f64_at(const std::vector<uint8_t>& bytes, std::size_t row) {
    double v;
    std::memcpy(&v, bytes.data() + row * 8, 8);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t options = data[0];
    const std::span<const uint8_t> file(data + 3, size - 3);

    RaceCutSliceRequest request;
    request.contract_name = std::string(kRaceCutSliceRequestName);
    request.contract_version = 1;
    request.from_ts_ms = -1e300;
    request.to_ts_ms = 1e300;
    std::vector<double> ts, lat, lon;
    if (auto parsed = sw2_v4::parse_sw2_columnar_bytes(file, std::nullopt); parsed) {
        const auto& core = parsed->core_columns;
        const std::size_t n = std::min({core.ts.size(), core.lat.size(), core.lon.size()}) / 8;
        for (std::size_t r = 0; r < n; ++r) {
            ts.push_back(f64_at(core.ts, r));
            lat.push_back(f64_at(core.lat, r));
            lon.push_back(f64_at(core.lon, r));
        }
        if (n > 0) {
            request.from_ts_ms = ts[data[1] % n];
            request.to_ts_ms = ts[data[2] % n];
        }
    }
    if (options & 1) {
        json::Value provenance = json::Value::object();
        provenance.set("contractName", json::Value::string(std::string(kExperimentalProvenanceName)));
        request.metadata.experimental_provenance = std::move(provenance);
    }
    if (options & 2) request.metadata.header_twd = -30.0 * options;
    if ((options & 4) && ts.size() > 1) {
        // A finish inside the widest step after the range's first row.
        std::size_t at = 1;
        for (std::size_t r = 1; r < ts.size(); ++r) {
            if (ts[r] - ts[r - 1] > ts[at] - ts[at - 1]) at = r;
        }
        const double x = ts[at - 1] + (ts[at] - ts[at - 1]) * 0.25;
        const char* const choices[] = {"interpolated", "last_point", "next_point"};
        const std::vector<RaceCutGapDecision> none;
        if (auto gap = estimate_finish_gap("fuzz", ts, lat, lon, x, at, none)) {
            gap->choice = choices[(options >> 3) % 3];
            gap->requires_decision = false;
            request.to_ts_ms = finish_boundary_ts(*gap);
            if (request.from_ts_ms > request.to_ts_ms) request.from_ts_ms = request.to_ts_ms;
            request.metadata.finish_boundary = std::move(gap);
        }
    }

    auto cut = cut_sw2_source_bytes(file, request);
    if (!cut) return 0;
    check(cut->rows_count > 0);
    auto opened = sw2_v4::open_sw2_v4_bytes(cut->bytes, sw2_v4::kDefaultDecodedCacheBudget);
    check(opened.ok());
    check((*opened)->row_count() == cut->rows_count);
    auto reread = sw2_v4::parse_sw2_columnar_bytes(cut->bytes, std::nullopt);
    check(reread.ok() && reread->row_count == cut->rows_count);
    const auto& out_ts = reread->core_columns.ts;
    check(out_ts.size() == std::size_t{cut->rows_count} * 8);
    const double first = f64_at(out_ts, 0);
    const double last = f64_at(out_ts, cut->rows_count - 1);
    check(first == cut->first_ts || (std::isnan(first) && std::isnan(cut->first_ts)));
    check(last == cut->last_ts || (std::isnan(last) && std::isnan(cut->last_ts)));
    return 0;
}
