#pragma once
// The folder of real device logs the import benchmarks read: TW_REAL_LOGS, else the
// repository's test-data/real-logs.

#include <cstdlib>
#include <filesystem>

namespace tillerwise::bench {

inline std::filesystem::path real_logs() {
    if (const char* dir = std::getenv("TW_REAL_LOGS")) return dir;
    return TW_BENCH_REAL_LOGS;
}

}  // namespace tillerwise::bench
