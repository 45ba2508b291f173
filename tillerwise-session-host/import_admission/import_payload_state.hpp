#pragma once
// Import admission: the state of an imported payload that the catalogue evidence reports.

#include "json/contract.hpp"

#include <cstdint>
#include <string_view>

namespace tillerwise::host::import_admission {

enum class ImportPayloadState : uint8_t { valid, missing, corrupt };

}  // namespace tillerwise::host::import_admission

template <>
struct tillerwise::core::json::EnumContract<tillerwise::host::import_admission::ImportPayloadState> {
    static constexpr std::string_view name = "ImportPayloadState";
    static constexpr std::string_view names[] = {"valid", "missing", "corrupt"};
};
