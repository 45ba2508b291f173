#pragma once
// Library management plan: checks a batch action ("edit", "archive", "restore") on the
// selected Library logs against what the Library knows of each, and answers which logs it
// applies to, which open logs close first, and for "edit" the validated metadata patch, time
// offset and location-cleanup distance. Pure: no state, no file.

#include "base/result.hpp"
#include "json/contract.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::host::library_management {

using core::Result;
using core::Status;

inline constexpr std::string_view kLibraryManagementPlanContractName = "TillerwiseLibraryManagementPlan";
inline constexpr uint32_t kLibraryManagementPlanContractVersion = 1;

struct LibraryRecordEvidence {
    std::string log_id;
    bool archived = false;
    bool is_open = false;
    friend bool operator==(const LibraryRecordEvidence&, const LibraryRecordEvidence&) = default;
};

struct LibraryManagementPlan {
    std::string contract_name{kLibraryManagementPlanContractName};
    uint32_t contract_version = kLibraryManagementPlanContractVersion;
    std::string action;
    std::vector<std::string> log_ids;
    std::vector<std::string> close_log_ids;
    std::optional<std::string> confirmation_message;  // null when absent
    core::json::Value metadata_patch = core::json::Value::object();  // keys ascending
    std::optional<double> time_offset_ms;                             // null when absent
    std::optional<double> location_cleanup_km;                        // null when absent
    friend bool operator==(const LibraryManagementPlan&, const LibraryManagementPlan&) = default;
};

// The metadata fields the user typed, field key to text; a std::map visits them in ascending
// byte order.
using LibraryFields = std::map<std::string, std::string>;

// The plan, or the first failure as one English message.
Result<LibraryManagementPlan> plan(std::string_view action, const std::vector<std::string>& item_ids,
                                   const std::vector<LibraryRecordEvidence>& records, const LibraryFields& fields);

// None for an empty (or blank) text, else whole milliseconds; error "Use seconds, mm:ss or
// hh:mm:ss for the time offset.".
Result<std::optional<double>> parse_time_offset(std::string_view text);

// Compact JSON text of a plan.
std::string library_management_plan_json(const LibraryManagementPlan& plan);

}  // namespace tillerwise::host::library_management

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::library_management::LibraryRecordEvidence> {
    using R = tillerwise::host::library_management::LibraryRecordEvidence;
    static constexpr std::string_view name = "LibraryRecordEvidence";
    static constexpr auto fields = std::make_tuple(field("logId", &R::log_id), field("archived", &R::archived).defaulted(),
                                                   field("isOpen", &R::is_open).defaulted());
};

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::library_management::LibraryManagementPlan> {
    using R = tillerwise::host::library_management::LibraryManagementPlan;
    static constexpr std::string_view name = "LibraryManagementPlan";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &R::contract_name), field("contractVersion", &R::contract_version),
        field("action", &R::action), field("logIds", &R::log_ids), field("closeLogIds", &R::close_log_ids),
        field("confirmationMessage", &R::confirmation_message), field("metadataPatch", &R::metadata_patch),
        field("timeOffsetMs", &R::time_offset_ms), field("locationCleanupKm", &R::location_cleanup_km));
};
TW_JSON_CODECS_EXTERN(tillerwise::host::library_management::LibraryManagementPlan, to_value);
