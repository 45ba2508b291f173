#pragma once
// An import's time at three sizes of one kind of file (n, 2n and 4n), each imported once in
// every iteration, in process: x_2x and x_4x are the larger sizes' times over the smallest's
// (linear: 2 and 4), ms_1x the smallest's time.

#include "imports/source_import.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tillerwise::bench {

// `check` (the result, the size's index) answers an error text, empty when the result is right.
template <typename Check>
void time_import_sizes(benchmark::State& state, const char* provider, const char* file_name,
                       const std::vector<uint8_t> (&files)[3], Check check) {
    double seconds[3] = {0, 0, 0};
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) {
            core::imports::NativeImportSourceRequest request;
            request.provider_id = provider;
            request.file_name = file_name;
            request.bytes = files[k];
            const auto t0 = std::chrono::steady_clock::now();
            auto r = core::imports::parse_native_import_source(std::move(request), 1.8e12);
            seconds[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const std::string failure = r ? check(*r, k) : r.error();
            if (!failure.empty()) {
                state.SkipWithError(failure.c_str());
                return;
            }
        }
    }
    state.counters["x_2x"] = seconds[1] / seconds[0];
    state.counters["x_4x"] = seconds[2] / seconds[0];
    state.counters["ms_1x"] = seconds[0] / static_cast<double>(state.iterations()) * 1e3;
}

}  // namespace tillerwise::bench
