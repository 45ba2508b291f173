#pragma once
// The polar window's filter set: the records, their JSON contracts and the normalisation the
// host applies to the stored analysis filters.

#include "json/contract.hpp"
#include "json/value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tillerwise::core::session {

inline constexpr std::string_view kPolarFilterStateContractName = "TillerwisePolarFilterState";
inline constexpr uint32_t kPolarFilterStateContractVersion = 2;

struct PolarFilterEntry {
    std::string type;
    std::optional<std::string> mode;
    std::optional<double> threshold_kn;
    std::optional<double> threshold_abs_deg;
    std::optional<double> center_abs_atw_deg;
    std::optional<double> center_sog_kn;
    std::optional<double> radius_kn;
    friend bool operator==(const PolarFilterEntry&, const PolarFilterEntry&) = default;
};

struct PolarFilterState {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::vector<PolarFilterEntry> filters;
};

// The elements of a JSON list that read as entries, in order; the others are dropped.
std::vector<PolarFilterEntry> read_polar_filter_entries(const json::Value& list);

// The state under the current contract with its entries kept in order.
PolarFilterState normalize_polar_filter_state(PolarFilterState state);

}  // namespace tillerwise::core::session

namespace tillerwise::core::json {

template <>
struct RecordContract<session::PolarFilterEntry> {
    using T = session::PolarFilterEntry;
    static constexpr std::string_view name = "PolarFilterEntry";
    static constexpr auto fields = std::make_tuple(
        field("type", &T::type).defaulted(), field("mode", &T::mode).defaulted().omit_when_absent(),
        field("thresholdKn", &T::threshold_kn).defaulted().omit_when_absent(),
        field("thresholdAbsDeg", &T::threshold_abs_deg).defaulted().omit_when_absent(),
        field("centerAbsAtwDeg", &T::center_abs_atw_deg).defaulted().omit_when_absent(),
        field("centerSogKn", &T::center_sog_kn).defaulted().omit_when_absent(),
        field("radiusKn", &T::radius_kn).defaulted().omit_when_absent());
};

template <>
struct RecordContract<session::PolarFilterState> {
    using T = session::PolarFilterState;
    static constexpr std::string_view name = "PolarFilterState";
    static constexpr auto fields =
        std::make_tuple(field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
                        field("filters", &T::filters).defaulted());
};

}  // namespace tillerwise::core::json
