#pragma once
// WakeLogger events CSV files: start-line ends ("PIN", "RC") and start signals ("START_TIME")
// read as imported observations.

#include "base/result.hpp"
#include "json/contract.hpp"
#include "lines/observation.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::session {

inline constexpr std::size_t kEventsCsvMaxBytes = 5u * 1024u * 1024u;

struct EventsCsvAdmission {
    bool recognized = false;
    uint64_t imported = 0;
    uint64_t duplicates = 0;
    uint64_t skipped = 0;
    friend bool operator==(const EventsCsvAdmission&, const EventsCsvAdmission&) = default;
};

struct EventsCsvImport {
    std::vector<lines::LineObservation> observations;
    EventsCsvAdmission admission;
};

using CsvRows = std::vector<std::vector<std::string>>;

// Rows of cells (untrimmed, blank rows dropped), or "Events CSV has an unterminated quoted value.".
Result<CsvRows> parse_events_csv(std::string_view text);
bool inspect_events_csv(std::string_view text);
Result<EventsCsvImport> import_events_csv(std::string_view text, const std::vector<lines::LineObservation>& stored);
std::string events_csv_duplicate_key(const lines::LineObservation& observation);

}  // namespace tillerwise::core::session

namespace tillerwise::core::json {

template <>
struct RecordContract<session::EventsCsvAdmission> {
    using T = session::EventsCsvAdmission;
    static constexpr std::string_view name = "EventsCsvAdmission";
    static constexpr auto fields =
        std::make_tuple(field("recognized", &T::recognized), field("imported", &T::imported),
                        field("duplicates", &T::duplicates), field("skipped", &T::skipped));
};

}  // namespace tillerwise::core::json
