#pragma once
// Stage reports of long SW2 v4 operations (deep verification).
//
// Stand-in with the signature of the core's operation progress reports, which live in the
// timing module of another branch: this build installs no progress sink, so a report has no
// effect. Once that module is in the tree, this header forwards to it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tillerwise::core::sw2_v4 {

inline void report_operation_progress(std::string_view /*stage*/, std::optional<std::string_view> /*log_id*/,
                                      std::optional<uint64_t> /*completed*/, std::optional<uint64_t> /*total*/) {}

}  // namespace tillerwise::core::sw2_v4
