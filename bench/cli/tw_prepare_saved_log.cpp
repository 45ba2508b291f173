// tw_prepare_saved_log <cache dir> <entry name> [<reply file>]: the program's packed preparation
// of one saved log of a log cache, as one process (fresh memory, an empty preparation cache).
// Prints the wall time of the call and the stage times of its record; with a reply file, writes
// the packed reply there (header length, header, prepared bytes) for comparing two builds.

#include "base/large_buffer.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "lib/store_commands.hpp"
#include "sw2/cache/cache_store.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace cache = tillerwise::shell::sw2::cache;
namespace core = tillerwise::core;
namespace json = tillerwise::core::json;
using Clock = std::chrono::steady_clock;

namespace {

std::chrono::nanoseconds steady_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
}

double field_ms(const json::Value& record, std::string_view key) {
    const json::Value* v = record.find(key);
    return v && v->is_number() ? v->to_double() : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tw_prepare_saved_log <cache dir> <entry name> [<reply file>]\n");
        return 2;
    }
    const core::calculation_timing::ScopedMonotonicClock clock(&steady_now);
    tillerwise::shell::install_saved_log_open_preparer();
    const auto start = Clock::now();
    auto packed = cache::prepare_saved_log_cache_entry_packed(argv[1], argv[2], start);
    core::release_free_heap();
    const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!packed) {
        std::fprintf(stderr, "preparation failed: %s\n", packed.error().c_str());
        return 1;
    }
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<uint8_t>((*packed)[i])) << (8 * i);
    auto header = json::parse(std::string_view(*packed).substr(4, n));
    if (!header) {
        std::fprintf(stderr, "header unreadable\n");
        return 1;
    }
    const json::Value* d = header->find("diagnostics");
    const json::Value empty = json::Value::object();
    const json::Value& r = d ? *d : empty;
    std::printf("wall %.1f ms: acquisition %.1f, preparation %.1f (identity %.1f, logical %.1f, integrity %.1f, "
                "coverage %.1f)\n",
                wall_ms, field_ms(r, "acquisitionMs"), field_ms(r, "preparationMs"), field_ms(r, "sourceIdentityMs"),
                field_ms(r, "logicalVerificationMs"), field_ms(r, "integrityMs"), field_ms(r, "coverageMs"));
    if (argc > 3) {
        std::FILE* f = std::fopen(argv[3], "wb");
        if (f == nullptr || std::fwrite(packed->data(), 1, packed->size(), f) != packed->size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "cannot write %s\n", argv[3]);
            return 1;
        }
    }
    return 0;
}
