#pragma once
// The saved CSV mapping profiles (feature "csv_import_profiles") and the CSV inspection that
// tries them.

#include "base/result.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace tillerwise::host::csv_import {

inline constexpr std::size_t kMaxProfiles = 32;

// {contractName, contractVersion 1, profiles}: one profile per layout (the last one standing
// in the input wins), per-file members removed, at most the 32 used last, in input order.
core::json::Value normalize_profiles(const core::json::Value& value);

// The universal CSV inspection of `bytes` under the options {sourceModifiedAtMs, csvMapping,
// savedMappings}: the given mapping rebound and validated, else the last saved profile that
// rebinds, else a fresh inspection. Always an inspection document.
core::Result<core::json::Value, std::string> inspect(std::span<const uint8_t> bytes, const core::json::Value& request);

}  // namespace tillerwise::host::csv_import
