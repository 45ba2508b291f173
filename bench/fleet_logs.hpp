// The fleet benchmark's boats natively: every SailGP CSV file under a folder (as
// bench/fleet/boats.mjs writes them: 10 Hz, 144,000 rows a 4-hour boat) imported and attached in
// name order into one session, with the open projection made; null when the folder's variable is
// unset or a log does not open. Each call builds a new session (the benchmarks keep theirs). Also
// the wind settlement an open runs (legs, cross-log values, maneuvers and derived values).
#pragma once

#include "analyses/analysis_control/pipeline.hpp"
#include "edits/mutation_projection.hpp"
#include "imports/road/native_import.hpp"
#include "imports/source_import.hpp"
#include "model/core_session.hpp"
#include "model/mutations/sw2_v4_attach.hpp"
#include "sw2_v4/file.hpp"
#include "tests/portable_state_fixture.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tillerwise::bench {

// The settlement request of an open at the wind `wind_deg`, committed.
inline core::analyses::AnalysisWindSettlementRequest open_wind_settlement_request(double wind_deg) {
    namespace an = core::analyses;
    an::AnalysisWindSettlementRequest request;
    request.contract_name = std::string(an::kAnalysisWindSettlementRequestContract);
    request.contract_version = 1;
    request.intent.contract_name = std::string(an::kAnalysisControlIntentContract);
    request.intent.contract_version = 1;
    request.intent.reason = "bench";
    request.intent.wind_deg = wind_deg;
    request.intent.commit_wind = true;
    request.intent.leg_calculation = an::AnalysisLegCalculationOptions{};
    request.intent.recompute_cross_log = true;
    request.intent.auto_derived_scope = an::AutoDerivedScope::all;
    return request;
}

// The SailGP CSV files under the folder in `folder_variable`, in name order; none when it is unset.
inline std::optional<std::vector<std::filesystem::path>> fleet_log_files(const char* folder_variable) {
    const char* dir = std::getenv(folder_variable);
    if (dir == nullptr) return std::nullopt;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".csv") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A session holding no log yet.
inline std::optional<core::model::CoreSession> empty_fleet_session() {
    core::testing::LogShape none;
    none.rows = 0;
    auto restored = core::model::CoreSession::from_snapshot(core::testing::generated_snapshot({}, none));
    if (!restored) return std::nullopt;
    return std::move(*restored);
}

// One fleet file imported as the page imports a SailGP CSV file: its saved SW2 file's bytes.
inline std::optional<std::vector<uint8_t>> import_fleet_log(const std::filesystem::path& path) {
    core::imports::NativeImportSourceRequest import;
    import.provider_id = "sailgp-csv";
    import.file_name = path.filename().string();
    std::ifstream in(path, std::ios::binary);
    import.bytes.assign(std::istreambuf_iterator<char>(in), {});
    auto imported = core::imports::parse_native_import_source(std::move(import), 1.8e12);
    if (!imported) return std::nullopt;
    return std::move(imported->bytes);
}

// With `keep_keys`, each log attaches as the page opens a SailGP log: those value keys decoded,
// every other one deferred to the saved file.
inline core::model::CoreSession* fleet_logs_session(const char* folder_variable,
                                                    const std::vector<std::string>* keep_keys = nullptr) {
    namespace core = tillerwise::core;
    const auto files = fleet_log_files(folder_variable);
    if (!files) return nullptr;
    auto empty = empty_fleet_session();
    if (!empty) return nullptr;
    auto* s = new core::model::CoreSession(std::move(*empty));
    for (const auto& path : *files) {
        const auto bytes = import_fleet_log(path);
        if (!bytes) return nullptr;
        auto file = core::sw2_v4::open_sw2_v4_bytes(*bytes, core::sw2_v4::kDefaultDecodedCacheBudget);
        if (!file) return nullptr;
        const bool attached = keep_keys != nullptr
                                  ? bool(core::model::attach_sw2_v4_with_keep_keys(*s, *file, path.stem().string(),
                                                                                   *keep_keys))
                                  : bool(core::model::attach_sw2_v4(*s, *file, path.stem().string()));
        if (!attached) return nullptr;
    }
    if (std::holds_alternative<core::diagnostics::SessionDiagnostics>(core::edits::ensure_open_projection(*s))) {
        return nullptr;
    }
    return s;
}

}  // namespace tillerwise::bench
