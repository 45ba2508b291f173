// Legacy lines snapshots from arbitrary JSON. Nothing may crash; the migration is
// deterministic; its counts agree with its lists; every observation normalises again under the
// same id; and the selection it makes is sound and names only observations of the list.

#include "json/value.hpp"
#include "lines/legacy_migration.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace json = tillerwise::core::json;
namespace lines = tillerwise::core::lines;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto tree = json::parse(input);
    if (!tree) return 0;
    const auto m = lines::migrate_legacy_lines(*tree, std::nullopt, 1000.5);
    const auto again = lines::migrate_legacy_lines(*tree, std::nullopt, 1000.5);
    check(m.checksum == again.checksum);
    check(m.observations == again.observations);
    check(m.converted_count == m.observations.size());
    check(m.skipped_count <= m.source_count);
    std::set<std::string> ids;
    for (const auto& o : m.observations) {
        auto n = lines::normalize_observation(o);
        check(n.ok());
        check(n->id == o.id);
        // Only neighbours in the final order are merged, so one id may still come twice when
        // its copies differ in time.
        ids.insert(o.id);
    }
    check(lines::sanitize_selection(m.selection).ok());
    for (std::string_view slot : lines::SLOT_NAMES) {
        const auto entry = m.selection.get(slot);
        if (entry) check(entry->observation_id && ids.count(*entry->observation_id));
    }
    // The snapshot given as the active map too must not break anything.
    (void)lines::migrate_legacy_lines(*tree, *tree, NAN);
    return 0;
}
