#pragma once
// An import measured against the generic track CSV import of the same rows: the fastest run of
// each side, the two run in alternating order (the least disturbed by other load on a shared
// machine). Sets the counters "x_generic" (import over generic), "<side>_ms" and "generic_ms".

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imports/source_import.hpp"

namespace tillerwise::bench {

inline double import_seconds(const char* provider, const std::vector<uint8_t>& bytes, benchmark::State& state,
                             std::optional<int64_t> source_modified_at_ms = std::nullopt) {
    namespace imports = tillerwise::core::imports;
    imports::NativeImportSourceRequest request;
    request.provider_id = provider;
    request.file_name = "bench.csv";
    request.bytes = bytes;
    request.source_modified_at_ms = source_modified_at_ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = imports::parse_native_import_source(std::move(request), 1.8e12);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) state.SkipWithError((std::string(provider) + ": " + r.error()).c_str());
    benchmark::DoNotOptimize(r);
    return seconds;
}

inline void run_import_vs_generic(benchmark::State& state, const char* provider, const std::vector<uint8_t>& source,
                                  const std::vector<uint8_t>& generic_csv, const std::string& side,
                                  std::optional<int64_t> source_modified_at_ms = std::nullopt) {
    double own = 1e300;
    double generic = 1e300;
    bool own_first = true;
    for (auto _ : state) {
        if (own_first) own = std::min(own, import_seconds(provider, source, state, source_modified_at_ms));
        generic = std::min(generic, import_seconds("generic-track-csv", generic_csv, state));
        if (!own_first) own = std::min(own, import_seconds(provider, source, state, source_modified_at_ms));
        own_first = !own_first;
    }
    state.counters["x_generic"] = own / generic;
    state.counters[side + "_ms"] = own * 1000.0;
    state.counters["generic_ms"] = generic * 1000.0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source.size()));
}

}  // namespace tillerwise::bench
