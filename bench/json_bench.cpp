// JSON reader and writer throughput against RapidJSON's DOM, on a 25 MB document of 100,000
// records with a hex string, large integers, long doubles and nested arrays each.
// BM_JsonWriteVsRapidJson and BM_JsonParseVsRapidJson time both libraries in every round, in an
// order that alternates from round to round, on the same document; "ratio" is the median over
// the rounds of ours over RapidJSON's (targets: write at most 1.1, parse at most 1.2).
#include "json/value.hpp"
#include "json/writer.hpp"
#include "text/text_buffer.hpp"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace tillerwise::core;

// The allocator is kept from handing freed memory back to the system: glibc trims and maps
// memory by heuristics that depend on the heap's history, so that one run faults a freed tree
// in again every iteration and the next does not, and a page fault costs microseconds on a
// virtual machine. Both libraries are measured with the same setting.
void steady_allocator() {
#if defined(__GLIBC__)
    static const bool done = [] {
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        mallopt(M_TOP_PAD, 64 << 20);
        mallopt(M_MMAP_THRESHOLD, 256 << 20);
        return true;
    }();
    (void)done;
#endif
}

const std::string& document() {
    steady_allocator();
    static const std::string text = [] {
        std::mt19937_64 random(20240601);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        static constexpr char kHex[] = "0123456789abcdef";
        text::TextBuffer out(26u << 20);
        out.push_back('[');
        for (int i = 0; i < 100000; ++i) {
            if (i > 0) out.push_back(',');
            json::ObjectWriter record(out);
            json::write_u64(record.key("id"), static_cast<uint64_t>(i));
            std::string hash(64, '0');
            for (char& c : hash) c = kHex[random() & 15];
            json::write_string(record.key("h"), hash);
            json::write_u64(record.key("big"), 18446744073709000000ull + static_cast<uint64_t>(random() % 500000));
            json::write_i64(record.key("neg"), -static_cast<int64_t>(random() % 1000000000000ll));
            json::write_f64(record.key("x"), unit(random) * 1e4);
            json::write_bool(record.key("f"), (random() & 1) != 0);
            text::TextBuffer& tags = record.key("tags");
            tags.push_back('[');
            for (int t = 0; t < 3; ++t) {
                if (t > 0) tags.push_back(',');
                tags.append_u64(random() % 100);
            }
            tags.push_back(']');
            text::TextBuffer& points = record.key("pts");
            points.append("[[");
            json::write_f64(points, unit(random) * 180.0);
            points.push_back(',');
            json::write_f64(points, unit(random) * 90.0);
            points.append("]]");
            json::write_f64(record.key("t"), 1.7e12 + i * 250.0);
            record.close();
        }
        out.push_back(']');
        return out.take();
    }();
    return text;
}

// Parsing: each document replaces the previous one (the old tree is released inside the timed
// loop), as a host replacing its state does; a few untimed documents first bring the heap to
// its steady state.
constexpr int kWarmUpDocuments = 3;

void BM_JsonParseValue(benchmark::State& state) {
    const std::string& text = document();
    json::Value previous;
    for (int i = 0; i < kWarmUpDocuments; ++i) previous = *json::parse(text);
    for (auto _ : state) {
        auto value = json::parse(text);
        if (!value) state.SkipWithError("parse failed");
        previous = std::move(*value);
        benchmark::DoNotOptimize(previous);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonParseValue)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Writing: into one output buffer, cleared before each document.
void BM_JsonWriteValue(benchmark::State& state) {
    const std::string& text = document();
    const json::Value value = *json::parse(text);
    text::TextBuffer out;
    json::write_value(out, value);
    for (auto _ : state) {
        out.clear();
        json::write_value(out, value);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_JsonWriteValue)->Unit(benchmark::kMillisecond)->MinTime(2.0);

using RapidDocument = rapidjson::Document;
constexpr unsigned kRapidFlags = rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag;

void BM_JsonRapidJsonParse(benchmark::State& state) {
    const std::string& text = document();
    std::unique_ptr<RapidDocument> previous;
    for (int i = 0; i < kWarmUpDocuments; ++i) {
        auto dom = std::make_unique<RapidDocument>();
        dom->Parse<kRapidFlags>(text.data(), text.size());
        previous = std::move(dom);
    }
    for (auto _ : state) {
        auto dom = std::make_unique<RapidDocument>();
        dom->Parse<kRapidFlags>(text.data(), text.size());
        if (dom->HasParseError()) state.SkipWithError("parse failed");
        previous = std::move(dom);
        benchmark::DoNotOptimize(previous.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonRapidJsonParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_JsonRapidJsonWrite(benchmark::State& state) {
    const std::string& text = document();
    RapidDocument dom;
    dom.Parse<kRapidFlags>(text.data(), text.size());
    rapidjson::StringBuffer buffer;
    {
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        dom.Accept(writer);
    }
    for (auto _ : state) {
        buffer.Clear();
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        dom.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.GetSize()));
}
BENCHMARK(BM_JsonRapidJsonWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One round of both sides, in the order `ours_first`; the seconds of each.
template <typename Ours, typename Theirs>
std::pair<double, double> paired_round(bool ours_first, Ours&& ours, Theirs&& theirs) {
    using Clock = std::chrono::steady_clock;
    const auto timed = [](auto&& f) {
        const auto t0 = Clock::now();
        f();
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    double a = 0, b = 0;
    if (ours_first) {
        a = timed(ours);
        b = timed(theirs);
    } else {
        b = timed(theirs);
        a = timed(ours);
    }
    return {a, b};
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void report_pairs(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& theirs) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / theirs[i]);
    state.counters["ours_ms"] = 1e3 * median_of(ours);
    state.counters["rapidjson_ms"] = 1e3 * median_of(theirs);
    state.counters["ratio"] = median_of(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}

void BM_JsonWriteVsRapidJson(benchmark::State& state) {
    const std::string& text = document();
    const json::Value value = *json::parse(text);
    RapidDocument dom;
    dom.Parse<kRapidFlags>(text.data(), text.size());
    text::TextBuffer out;
    json::write_value(out, value);
    rapidjson::StringBuffer buffer;
    {
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        dom.Accept(writer);
    }
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        const auto [a, b] = paired_round(
            ours.size() % 2 == 0,
            [&] {
                out.clear();
                json::write_value(out, value);
                benchmark::DoNotOptimize(out.data());
            },
            [&] {
                buffer.Clear();
                rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
                dom.Accept(writer);
                benchmark::DoNotOptimize(buffer.GetString());
            });
        ours.push_back(a);
        theirs.push_back(b);
        state.SetIterationTime(a);
    }
    report_pairs(state, ours, theirs);
    state.counters["MB"] = static_cast<double>(out.size()) / 1e6;
}
BENCHMARK(BM_JsonWriteVsRapidJson)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

void BM_JsonParseVsRapidJson(benchmark::State& state) {
    const std::string& text = document();
    json::Value previous;
    std::unique_ptr<RapidDocument> previous_dom;
    for (int i = 0; i < kWarmUpDocuments; ++i) {
        previous = *json::parse(text);
        auto dom = std::make_unique<RapidDocument>();
        dom->Parse<kRapidFlags>(text.data(), text.size());
        previous_dom = std::move(dom);
    }
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        // Each side replaces its previous document, released inside its timing.
        const auto [a, b] = paired_round(
            ours.size() % 2 == 0,
            [&] {
                auto value = json::parse(text);
                if (!value) state.SkipWithError("parse failed");
                previous = std::move(*value);
                benchmark::DoNotOptimize(previous);
            },
            [&] {
                auto dom = std::make_unique<RapidDocument>();
                dom->Parse<kRapidFlags>(text.data(), text.size());
                if (dom->HasParseError()) state.SkipWithError("parse failed");
                previous_dom = std::move(dom);
                benchmark::DoNotOptimize(previous_dom.get());
            });
        ours.push_back(a);
        theirs.push_back(b);
        state.SetIterationTime(a);
    }
    report_pairs(state, ours, theirs);
}
BENCHMARK(BM_JsonParseVsRapidJson)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

}  // namespace
