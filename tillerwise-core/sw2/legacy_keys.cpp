/*
 * Answers id lookups from an array indexed by id, filled once on the first call; slot 0 stays null
 * because no row has id 0.
 */
#include "sw2/legacy_keys.hpp"

namespace tillerwise::core::sw2 {

const LegacyMetadataKey* legacy_metadata_key(uint16_t id) {
    static const std::array<const LegacyMetadataKey*, kLegacyFirstUnassignedId> by_id = [] {
        std::array<const LegacyMetadataKey*, kLegacyFirstUnassignedId> table{};
        for (const LegacyMetadataKey& k : kLegacyMetadataKeys) table[k.id] = &k;
        return table;
    }();
    return id < by_id.size() ? by_id[id] : nullptr;
}

}  // namespace tillerwise::core::sw2
