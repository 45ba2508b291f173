// Fuzz target: whatever opens as an SW2 v4 file is attached to a session with a keep list and
// then hydrated whole, fingerprinted and analysed for integrity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "model/core_session.hpp"
#include "model/hydration.hpp"
#include "model/mutations/sw2_v4_attach.hpp"
#include "model/reads/log_integrity_batch.hpp"
#include "model/source_fingerprint.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4_mutator.hpp"

using namespace tillerwise::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto opened = sw2_v4::open_sw2_v4_bytes(std::span<const uint8_t>(data, size), 1 << 20);
    if (!opened) return 0;
    auto restored = model::CoreSession::from_snapshot(portable_state::CoreStateSnapshot{});
    if (!restored) std::abort();
    model::CoreSession& s = *restored;
    auto attached = model::attach_sw2_v4_with_keep_keys(s, *opened, std::nullopt, {"awa", "sog"});
    if (!attached) return 0;
    const uint64_t handle = attached->log_handle;
    (void)model::resident_source_fingerprint(*s.log(handle));
    (void)s.hydrate_all_deferred_sw2_v4_sources({handle});
    (void)model::resident_source_fingerprint(*s.log(handle));
    model::LogIntegrityBatchRequest request;
    request.contract_name = std::string(model::kLogIntegrityBatchRequestContract);
    request.contract_version = 1;
    request.queries.push_back({"q", handle, false});
    (void)model::analyze_log_integrity(s, request);
    return 0;
}
