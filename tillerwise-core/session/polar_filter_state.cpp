/*
 * Decodes stored polar filter lists one element at a time and stamps filter states with the
 * current contract.
 */
#include "session/polar_filter_state.hpp"

#include "json/record.hpp"

namespace tillerwise::core::session {

std::vector<PolarFilterEntry> read_polar_filter_entries(const json::Value& list) {
    std::vector<PolarFilterEntry> out;
    for (const json::Value& element : list.as_array()) {
        auto entry = json::decode_value<PolarFilterEntry>(element);
        if (entry) out.push_back(std::move(*entry));
    }
    return out;
}

PolarFilterState normalize_polar_filter_state(PolarFilterState state) {
    // The incoming name and version are overwritten without being compared, and the filters are
    // not checked.
    state.contract_name = std::string(kPolarFilterStateContractName);
    state.contract_version = kPolarFilterStateContractVersion;
    return state;
}

}  // namespace tillerwise::core::session
