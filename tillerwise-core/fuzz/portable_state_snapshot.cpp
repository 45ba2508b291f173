// Portable state snapshots from arbitrary input: decoded from bytes and from a value tree, and
// when they decode, validated and restored as a session whose columns are then read. Nothing
// may crash; a decoded snapshot written back as text decodes again.

#include "json/record.hpp"
#include "json/value.hpp"
#include "model/core_session.hpp"
#include "portable_state/snapshot.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

namespace json = tillerwise::core::json;
namespace model = tillerwise::core::model;
using tillerwise::core::portable_state::CoreStateSnapshot;

void read_session(const model::CoreSession& s) {
    for (uint64_t handle : s.handle_order()) {
        const model::ResidentLeanLog* log = s.log(handle);
        if (!log) std::abort();
        const uint64_t rows = std::min<uint64_t>(log->length, 4096);
        for (const model::ResidentMetricColumn& column : log->columns) {
            // Keys are taken as given (the lookup by key normalises, so it may miss them).
            if (log->metric_entry(column.source_kind, column.key) == nullptr) std::abort();
            (void)log->metric_by_key(column.key, column.key);
            (void)column.dense_f64_values(rows);
            for (uint64_t r = 0; r < rows; r += 7) (void)column.has_finite_value_at(r);
            (void)column.finite_range();
        }
        (void)log->auxiliary_snapshot();
        (void)s.selected_row_ranges(handle, log->length);
        (void)s.handle_for_log_id(log->log_id);
    }
}

void restore(CoreStateSnapshot snapshot) {
    const std::string text = json::encode_text(snapshot);
    if (!json::decode_text<CoreStateSnapshot>(text)) std::abort();
    auto restored = model::CoreSession::from_snapshot(std::move(snapshot));
    if (restored) {
        read_session(*restored);
        const model::CoreSession copy = *restored;
        read_session(copy);
    } else if (restored.error().empty()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto decoded = json::decode_bytes<CoreStateSnapshot>(input);
    if (decoded) restore(std::move(*decoded));
    auto tree = json::parse_bytes(input);
    if (tree) {
        auto from_tree = json::decode_value<CoreStateSnapshot>(std::move(*tree));
        if (from_tree) restore(std::move(*from_tree));
    }
    return 0;
}
