// Double <-> decimal text: ours against libstdc++'s std::to_chars / std::from_chars.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "text/number_text.hpp"

namespace text = tillerwise::core::text;

namespace {

// Numbers per pass. One iteration of the templated benchmarks below handles this many, so their
// time per iteration is for the whole set and the items rate is per number.
constexpr std::size_t kCount = 4096;

// Random bit patterns: mostly 17-digit shortest forms over the whole exponent range.
const std::vector<double>& random_doubles() {
    // Built on the first call and then shared, so each benchmark that uses it sees the same
    // numbers. The fixed seed gives the same sequence on every run.
    static const std::vector<double> values = [] {
        std::vector<double> out;
        std::mt19937_64 rng(1);
        while (out.size() < kCount) {
            const uint64_t bits = rng();
            double v;
            std::memcpy(&v, &bits, sizeof v);
            // Patterns with all exponent bits set are infinities or NaNs, about one in 2048; they
            // are dropped and drawn again until the set is full.
            if (std::isfinite(v)) out.push_back(v);
        }
        return out;
    }();
    return values;
}

// Values as a sailing log holds them: a few decimals, moderate magnitudes.
const std::vector<double>& log_doubles() {
    static const std::vector<double> values = [] {
        std::vector<double> out;
        std::mt19937_64 rng(2);
        std::uniform_int_distribution<int> digits(0, 1000000);
        std::uniform_int_distribution<int> scale(0, 5);
        // The bounds of `scale` are inclusive, so 0 to 5 must match these six entries. A draw of
        // 123456 with scale index 3 gives 123456 / 1000 = 123.456.
        const double kScales[] = {1, 10, 100, 1000, 10000, 100000};
        while (out.size() < kCount) out.push_back(digits(rng) / kScales[scale(rng)]);
        return out;
    }();
    return values;
}

// The texts come from our own formatter, and both parsers are later timed on these same strings.
// The return value of format_double marks where each text ends, so no terminator is needed in buf.
std::vector<std::string> texts_of(const std::vector<double>& values) {
    std::vector<std::string> out;
    for (double v : values) {
        char buf[text::kMaxDoubleTextLength];
        out.emplace_back(buf, text::format_double(v, buf));
    }
    return out;
}

const std::vector<std::string>& random_texts() {
    static const std::vector<std::string> texts = texts_of(random_doubles());
    return texts;
}

const std::vector<std::string>& log_texts() {
    static const std::vector<std::string> texts = texts_of(log_doubles());
    return texts;
}

// The data set is a template argument, so its name appears in the benchmark's name. Calling
// Values() ahead of the loop keeps the first-use construction out of the timing.
template <const std::vector<double>& (*Values)()>
void BM_FormatDouble(benchmark::State& state) {
    const auto& values = Values();
    char buf[text::kMaxDoubleTextLength];
    for (auto _ : state) {
        for (double v : values) {
            benchmark::DoNotOptimize(text::format_double(v, buf));
            // Makes the compiler treat the characters written to buf as used; keeping only the
            // return value would not ask for them.
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK_TEMPLATE(BM_FormatDouble, random_doubles);
BENCHMARK_TEMPLATE(BM_FormatDouble, log_doubles);

template <const std::vector<double>& (*Values)()>
void BM_StdToChars(benchmark::State& state) {
    const auto& values = Values();
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so to_chars cannot run out of room and its error code is not looked at.
    char buf[64];
    for (auto _ : state) {
        for (double v : values) {
            benchmark::DoNotOptimize(std::to_chars(buf, buf + sizeof buf, v).ptr);
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK_TEMPLATE(BM_StdToChars, random_doubles);
BENCHMARK_TEMPLATE(BM_StdToChars, log_doubles);

template <const std::vector<std::string>& (*Texts)()>
void BM_ParseDouble(benchmark::State& state) {
    const auto& texts = Texts();
    for (auto _ : state) {
        for (const std::string& t : texts) benchmark::DoNotOptimize(text::parse_double(t));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}
BENCHMARK_TEMPLATE(BM_ParseDouble, random_texts);
BENCHMARK_TEMPLATE(BM_ParseDouble, log_texts);

template <const std::vector<std::string>& (*Texts)()>
void BM_StdFromChars(benchmark::State& state) {
    const auto& texts = Texts();
    for (auto _ : state) {
        for (const std::string& t : texts) {
            // from_chars leaves its target untouched when it fails, so v is set anew for each text
            // and never carries over the previous number.
            double v = 0;
            std::from_chars(t.data(), t.data() + t.size(), v);
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}
BENCHMARK_TEMPLATE(BM_StdFromChars, random_texts);
BENCHMARK_TEMPLATE(BM_StdFromChars, log_texts);

// 800-digit inputs near a midpoint take the exact big-integer comparison.
void BM_ParseDoubleLongHalfway(benchmark::State& state) {
    // 9007199254740993 is 2^53 + 1, exactly halfway between the doubles ending in 992 and 994. The
    // exponent puts the final 1 at the 781st decimal place, just above that midpoint, so correct
    // rounding gives ...994. A parser that dropped the last digit would see a tie and round to the
    // even neighbour, ...992.
    const std::string t = "9007199254740993" + std::string(780, '0') + "1e-781";
    // One text per iteration and no item count, so the time shown is for a single parse.
    for (auto _ : state) benchmark::DoNotOptimize(text::parse_double(t));
}
BENCHMARK(BM_ParseDoubleLongHalfway);

}  // namespace
