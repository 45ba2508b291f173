// The universal CSV reader on a 100 MB CSV of 1,500,000 rows and 8 columns, each stage measured in
// the same iterations as one `tokenize_csv_text` pass over the file's text: `x_tokenize` of a
// "ready" inspection (whole-file validation included; target at most 7) and of the import under
// its mapping (target at most 5). `BM_UniversalCsvDetectPeak` runs the table detection as a whole
// process (`tw_csv_detect`, bench/cli) and reports that process's peak resident memory over the
// input size (`peak_x_input`, target below 3), the input it reads included.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imports/universal_csv/csv_table.hpp"
#include "imports/universal_csv/universal_csv.hpp"
#include "process_run.hpp"
#include "temp_files.hpp"

namespace csv = tillerwise::core::imports::universal_csv;
namespace json = tillerwise::core::json;

namespace {

// Generates a large CSV in memory and measures the universal reader on it, by time for inspection
// and import and by memory for detection. The text is built once and shared by the three
// benchmarks. The two timed ones run a plain tokenize pass and then the measured stage in each
// iteration, and report the ratio of the summed times, which depends less on the machine than
// seconds do. The memory one writes the same bytes to a temporary file, starts a child process on
// it and reads the peak back from a report file.
constexpr int kRows = 1'500'000;

// The benchmarks call this before their loops, so generating the text is not timed. The reference
// stays valid until the program ends.
const std::vector<uint8_t>& source() {
    static const std::vector<uint8_t> bytes = [] {
        std::string out = "time,lat,lon,sog,cog,heading,heel,depth\n";
        out.reserve(105'000'000);
        char line[256];
        for (int i = 0; i < kRows; ++i) {
            // Position drifts steadily, from 65.1 to about 65.4 in lat over all rows. The other
            // values cycle with different prime lengths, so the columns do not repeat in step; sog
            // runs from 5.50 to 6.46 every 97 rows.
            const double lat = 65.1 + i * 2e-7;
            const double lon = 70.3 + i * 3e-7;
            // A row takes about 75 characters, far below the 256 of the buffer, so n is the length
            // really written.
            const int n = std::snprintf(line, sizeof line, "%.3f,%.9f,%.9f,%.3f,%.2f,%.2f,%.3f,%.3f\n",
                                        1'715'000'000.0 + i * 0.2, lat, lon, 5.5 + (i % 97) * 0.01, 210.0 + (i % 89) * 0.1,
                                        208.0 + (i % 83) * 0.1, 12.0 + (i % 31) * 0.1, 15.0 + (i % 211) * 0.05);
            out.append(line, static_cast<std::size_t>(n));
        }
        return std::vector<uint8_t>(out.begin(), out.end());
    }();
    return bytes;
}

// A view without a copy; the vector must outlive it.
std::string_view text_of(const std::vector<uint8_t>& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The baseline for both ratios. The elapsed time is taken before rows is destroyed, so freeing the
// table is not counted.
double tokenize_seconds(const std::vector<uint8_t>& bytes) {
    const auto t0 = std::chrono::steady_clock::now();
    auto rows = csv::tokenize_csv_text(text_of(bytes), ',');
    benchmark::DoNotOptimize(rows);
    return seconds_since(t0);
}

void BM_UniversalCsvInspectVsTokenize(benchmark::State& state) {
    const auto& bytes = source();
    double inspect_s = 0;
    double tokenize_s = 0;
    std::string final_state;
    for (auto _ : state) {
        tokenize_s += tokenize_seconds(bytes);
        const auto t0 = std::chrono::steady_clock::now();
        json::Value doc = csv::inspect_universal_csv(bytes, std::nullopt);
        inspect_s += seconds_since(t0);
        // Only the state of the last pass is kept; it is copied out because doc ends with the
        // iteration.
        final_state = doc.find("state")->as_string();
        benchmark::DoNotOptimize(doc);
    }
    // With any other state the ratio would not describe a full "ready" inspection, so the run is
    // marked as an error.
    if (final_state != "ready") state.SkipWithError(("inspection state " + final_state).c_str());
    // With 3.0 s of inspection against 0.5 s of tokenizing this gives 6.
    state.counters["x_tokenize"] = inspect_s / tokenize_s;
    state.counters["mb"] = static_cast<double>(bytes.size()) / 1e6;
}

void BM_UniversalCsvImportVsTokenize(benchmark::State& state) {
    const auto& bytes = source();
    // The mapping is copied out, since the inspected document is a temporary that ends with this
    // statement. Inspecting before the loop keeps its cost out of import_s.
    const json::Value mapping = *csv::inspect_universal_csv(bytes, std::nullopt).find("proposedMapping");
    double import_s = 0;
    double tokenize_s = 0;
    uint32_t rows = 0;
    for (auto _ : state) {
        tokenize_s += tokenize_seconds(bytes);
        const auto t0 = std::chrono::steady_clock::now();
        auto parsed = csv::parse_universal_csv_import(bytes, "bench.csv", std::nullopt, mapping, std::nullopt);
        // Taken before the error check and before parsed is destroyed, so neither counts as import
        // time.
        import_s += seconds_since(t0);
        if (!parsed) {
            state.SkipWithError(parsed.error().c_str());
            return;
        }
        rows = parsed->row_count;
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["x_tokenize"] = import_s / tokenize_s;
    state.counters["rows"] = rows;
}

void BM_UniversalCsvDetectPeak(benchmark::State& state) {
    const auto& bytes = source();
    const std::filesystem::path file = tillerwise::bench::TempFiles::instance().make("universal.csv");
    {
        // The inner scope closes the stream, which flushes it, before the child process opens the
        // file.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::filesystem::path report = tillerwise::bench::TempFiles::instance().make("universal-peak.txt");
    double peak = 0;
    for (auto _ : state) {
        // The child's own VmHWM: a spawned process's ru_maxrss would count the parent's pages.
        const tillerwise::bench::ProcessRun run =
            tillerwise::bench::run_process({TW_CSV_DETECT_CLI, file.string(), report.string()});
        if (!run.ok) {
            state.SkipWithError("tw_csv_detect failed");
            return;
        }
        // The report holds the peak in bytes, as the two divisions below need.
        std::ifstream in(report);
        in >> peak;
    }
    // A peak of 250,000,000 bytes on an input of 100,000,000 gives 2.5 here and about 238.4 in
    // peak_mib.
    state.counters["peak_x_input"] = peak / static_cast<double>(bytes.size());
    state.counters["peak_mib"] = peak / (1024.0 * 1024.0);
}

}  // namespace

BENCHMARK(BM_UniversalCsvInspectVsTokenize)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_UniversalCsvImportVsTokenize)->Unit(benchmark::kMillisecond)->Iterations(2);
// One iteration is enough here, as the result is a peak and not an averaged time.
BENCHMARK(BM_UniversalCsvDetectPeak)->Unit(benchmark::kMillisecond)->Iterations(1);
