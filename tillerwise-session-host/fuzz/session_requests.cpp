// Fuzz target of the resident session's requests: the first byte picks an operation, the rest is
// its request (JSON text or portable binary bytes), sent to a slot that holds a small session.
// Every answer must be a result or a well-formed error record under the operation's name, and
// the session must stay resident with its logs.
#include "resident_session_slot.hpp"

#include "json/record.hpp"
#include "tests/portable_state_fixture.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

using namespace tillerwise;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

host::ResidentSessionSlot& loaded_slot() {
    static host::ResidentSessionSlot slot = [] {
        core::testing::LogShape shape;
        shape.rows = 12;
        shape.value_columns = 3;
        host::ResidentSessionSlot s;
        check(s.load_snapshot_json(core::json::encode_text(core::testing::generated_snapshot({"a", "b"}, shape))).ok());
        return s;
    }();
    return slot;
}

template <typename T>
void check_answer(const host::HostResult<T>& r, std::string_view operation) {
    if (r) return;
    const host::HostSessionError& e = r.error();
    check(e.operation == operation);
    check(e.contract_name == host::kHostSessionErrorContract && e.contract_version == 1);
    check(e.code == host::error_code::core_rejected || e.diagnostics.empty());
    check(e.code != host::error_code::core_rejected || e.diagnostics.empty() ||
          e.detail == e.diagnostics.front().message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    host::ResidentSessionSlot& slot = loaded_slot();
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    switch (data[0] % 7) {
        case 0: check_answer(slot.read_metrics_json(text), "readMetrics"); break;
        case 1: check_answer(slot.read_value_registry_json(text), "readValueRegistry"); break;
        case 2: check_answer(slot.read_incremental_projection_packed(bytes), "readIncrementalProjectionPacked"); break;
        case 3: check_answer(slot.read_projection_sources_packed(bytes), "readProjectionSourcesPacked"); break;
        case 4: check_answer(slot.log_handle_for_id(text), "logHandleForId"); break;
        case 5: check_answer(slot.analyze_log_integrity_json(text), "analyzeLogIntegrity"); break;
        default: {
            host::ResidentSessionSlot fresh;
            auto r = fresh.load_snapshot_json(text);
            check_answer(r, "loadSnapshot");
            check(fresh.loaded() == r.ok());
            break;
        }
    }
    check(slot.loaded() && slot.session()->core().handle_order().size() == 2);
    return 0;
}
