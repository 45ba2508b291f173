// The host application's settings after the embedded window settings documents are parsed:
// - loading a full host snapshot that holds every feature's settings and the picker state;
// - one feature settings commit.
// - the settings half of the load alone (feature settings and picker state normalised).
// Each is reported with `first_call_ratio`: its CPU time per call over the CPU time of the
// process's first load, which parses the embedded documents (target: at most 1/20). Both are
// CPU times of the one thread, so that other work on the machine does not move the ratio.

#include "feature_settings/feature_settings.hpp"
#include "feature_settings/feature_values.hpp"
#include "feature_settings/picker_state.hpp"
#include "host_application/host_application.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include "thread_cpu_time.hpp"

namespace {

namespace json = tillerwise::core::json;
namespace fs = tillerwise::host::feature_settings;
using tillerwise::host::host_application::HostApplication;

const std::string& registry_text() {
    static const std::string text = [] {
        std::ifstream in(TW_BENCH_WORKSPACE_REGISTRY, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }();
    return text;
}

HostApplication load(std::optional<std::string_view> snapshot) {
    auto app = HostApplication::from_json(registry_text(), snapshot);
    if (!app) throw std::runtime_error(app.error());
    return std::move(*app);
}

// A snapshot whose feature settings hold an entry for every feature of the family table, each
// with its own settings members; written from the records, so that nothing reads the embedded
// documents before the first load.
std::string full_snapshot() {
    using tillerwise::host::host_application::HostApplicationSnapshot;
    HostApplicationSnapshot snapshot;
    snapshot.active_profile = "tablet-landscape";
    json::Value entries = json::Value::object();
    for (const fs::FeatureFamilyRow& row : fs::feature_family_table()) {
        json::Value value = json::Value::object();
        value.set("fontSizePx", json::Value::unsigned_integer(13));
        value.set("displayMode", json::Value::string("heatmap"));
        value.set("sortDirection", json::Value::string("desc"));
        value.set("speedUnit", json::Value::string("kmh"));
        value.set("extra", json::Value::array({json::Value::string("a"), json::Value::unsigned_integer(2)}));
        json::Value entry = json::Value::object();
        entry.set("settingsContractName", json::Value::string(std::string(row.settings_contract_name)));
        entry.set("settingsContractVersion", json::Value::unsigned_integer(row.settings_contract_version));
        entry.set("revision", json::Value::unsigned_integer(3));
        entry.set("applied", json::Value::boolean(true));
        entry.set("value", std::move(value));
        entries.set(std::string(row.feature_id), std::move(entry));
    }
    json::Value settings = json::Value::object();
    settings.set("contractName", json::Value::string("TillerwiseFeatureSettingsState"));
    settings.set("contractVersion", json::Value::unsigned_integer(1));
    settings.set("entries", std::move(entries));
    settings.set("diagnostics", json::Value::array());
    snapshot.feature_settings = std::move(settings);
    auto picker = json::parse(R"({"v":1,"revision":4,"pickers":{"graphValues":["sog","vmg"],"xyXValueKey":"heel"}})");
    snapshot.picker_state = std::move(*picker);
    return json::encode_text(snapshot);
}

struct FirstCall {
    std::string snapshot;
    double seconds = 0;
};

// The process's first load: the embedded documents are parsed during it.
const FirstCall& first_call() {
    static const FirstCall first = [] {
        FirstCall out;
        out.snapshot = full_snapshot();
        registry_text();
        const double start = tillerwise::bench::thread_cpu_seconds();
        HostApplication app = load(out.snapshot);
        benchmark::DoNotOptimize(app);
        out.seconds = tillerwise::bench::thread_cpu_seconds() - start;
        return out;
    }();
    return first;
}

void report(benchmark::State& state, double first_seconds) {
    state.counters["first_call_ms"] = first_seconds * 1e3;
    // (elapsed / iterations) / first call
    state.counters["first_call_ratio"] =
        benchmark::Counter(first_seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_HostSnapshotLoadAllFeatureSettings(benchmark::State& state) {
    const FirstCall& first = first_call();
    for (auto _ : state) {
        HostApplication app = load(first.snapshot);
        benchmark::DoNotOptimize(app);
    }
    report(state, first.seconds);
}
BENCHMARK(BM_HostSnapshotLoadAllFeatureSettings)->Unit(benchmark::kMicrosecond);

// The settings half of that load: the feature settings state and the picker state normalised.
void BM_FeatureSettingsNormalizeAll(benchmark::State& state) {
    const FirstCall& first = first_call();
    auto snapshot = json::parse(first.snapshot);
    const json::Value settings = *snapshot->find("featureSettings");
    const json::Value picker = *snapshot->find("pickerState");
    for (auto _ : state) {
        auto normalized = fs::normalize_state(settings);
        auto pickers = fs::normalize_picker_state(&picker);
        benchmark::DoNotOptimize(normalized);
        benchmark::DoNotOptimize(pickers);
    }
    report(state, first.seconds);
}
BENCHMARK(BM_FeatureSettingsNormalizeAll)->Unit(benchmark::kMicrosecond);

void BM_FeatureSettingsCommit(benchmark::State& state) {
    const FirstCall& first = first_call();
    HostApplication app = load(first.snapshot);
    const std::string commands[] = {
        R"({"contractName":"TillerwiseHostCommand","contractVersion":4,"type":"commit-feature-settings",)"
        R"("featureId":"boxplot","settingsContractName":"TillerwiseBoxplotWindowFeatureSettings",)"
        R"("settingsContractVersion":1,"value":{"boxLowPct":20}})",
        R"({"contractName":"TillerwiseHostCommand","contractVersion":4,"type":"commit-feature-settings",)"
        R"("featureId":"boxplot","settingsContractName":"TillerwiseBoxplotWindowFeatureSettings",)"
        R"("settingsContractVersion":1,"value":{"boxLowPct":25}})",
    };
    std::size_t i = 0;
    for (auto _ : state) {
        auto transition = app.dispatch_json(commands[i++ & 1]);
        if (!transition) state.SkipWithError(transition.error().c_str());
        benchmark::DoNotOptimize(transition);
    }
    report(state, first.seconds);
}
BENCHMARK(BM_FeatureSettingsCommit)->Unit(benchmark::kMicrosecond);

}  // namespace
