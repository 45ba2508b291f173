#pragma once
// Table window helpers that other windows share.

#include <string_view>

namespace tillerwise::core::model {

// The key, trimmed and with ASCII letters lower-cased, contains "_km_h_1" or ends with
// "_km_h" or "kmh": a speed column already stored in km/h, which display never rescales.
bool is_kmh_speed_key(std::string_view key);

}  // namespace tillerwise::core::model
