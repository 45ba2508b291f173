// tw_import_file <provider> <in> <out> [now_ms]: reads a source file, imports it through the
// native import route the application uses and writes the SW2 v4 bytes (split imports: one
// file per log). A whole-process
// yardstick beside other tools (time, peak memory); now_ms defaults to the current time.
// With TW_PEAK_RSS_FILE set, the process's own peak resident memory (VmHWM, in bytes) and the
// number of SW2 bytes it wrote are written to that file at the end: a child started with vfork
// (posix_spawn) reports its parent's peak as its ru_maxrss when that is higher.

#include "own_peak.hpp"

#include "base/large_buffer.hpp"
#include "imports/source_import.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace imports = tillerwise::core::imports;

namespace {

// The file in one buffer, filled without zeroing it first; a large buffer asks for huge pages
// before it is written.
bool read_file(const char* path, std::vector<uint8_t>& out) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    const long size = ok ? std::ftell(f) : -1;
    ok = ok && size >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        out.reserve(static_cast<std::size_t>(size));
        tillerwise::core::advise_huge_pages(out.data(), out.capacity());
        static uint8_t chunk[1 << 16];
        while (true) {
            const std::size_t n = std::fread(chunk, 1, sizeof chunk, f);
            out.insert(out.end(), chunk, chunk + n);
            if (n < sizeof chunk) break;
        }
        ok = std::ferror(f) == 0 && out.size() == static_cast<std::size_t>(size);
    }
    std::fclose(f);
    return ok;
}

bool write_file(const char* path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: tw_import_file <provider> <in> <out> [now_ms]\n");
        return 2;
    }
    const double now_ms =
        argc == 5 ? std::strtod(argv[4], nullptr)
                  : static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
    imports::NativeImportSourceRequest request;
    request.provider_id = argv[1];
    const std::string in = argv[2];
    request.file_name = in.substr(in.find_last_of('/') + 1);
    if (!read_file(argv[2], request.bytes)) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    auto result = imports::parse_native_import_source(std::move(request), now_ms);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    bool ok = write_file(argv[3], result->bytes);
    unsigned long long written = result->bytes.size();
    // Split imports (one log per folder of a race-tracking KML) write <out>.1, <out>.2, ...
    for (std::size_t i = 0; i < result->split_outputs.size(); ++i) {
        ok = ok && write_file((std::string(argv[3]) + "." + std::to_string(i + 1)).c_str(), result->split_outputs[i].bytes);
        written += result->split_outputs[i].bytes.size();
    }
    if (!ok) {
        std::fprintf(stderr, "cannot write %s\n", argv[3]);
        return 1;
    }
    if (const char* peak_file = std::getenv("TW_PEAK_RSS_FILE"); peak_file != nullptr) {
        std::FILE* f = std::fopen(peak_file, "w");
        if (f == nullptr) return 1;
        std::fprintf(f, "%llu %llu\n", own_peak_rss_bytes(), written);
        if (std::fclose(f) != 0) return 1;
    }
    return 0;
}
