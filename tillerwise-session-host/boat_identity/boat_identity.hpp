#pragma once
// The remembered boat numbers by team name (feature "boat_identity").

#include "json/value.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tillerwise::host::boat_identity {

struct BoatRecord {
    uint64_t boat_number = 0;
    std::string team_name;
};

// Lower-cased team name -> record; a later element of the same name replaces an earlier one.
using BoatRecords = std::map<std::string, BoatRecord>;

BoatRecords collect_boats(const core::json::Value& value);
// {boats: the records in key order}.
core::json::Value write_document(const BoatRecords& boats);
// White space runs collapsed to single spaces, ends trimmed; empty for a non-text.
std::string normalize_team_name(const core::json::Value& value);
bool is_usable_team_name(std::string_view name);

}  // namespace tillerwise::host::boat_identity
