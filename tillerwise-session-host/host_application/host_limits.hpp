#pragma once
// Size bounds of the texts the host application parses, checked before parsing.

#include <cstddef>

namespace tillerwise::host::host_application {

inline constexpr std::size_t kMaxRegistryTextBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxSnapshotTextBytes = std::size_t{32} << 20;
inline constexpr std::size_t kMaxCommandTextBytes = std::size_t{32} << 20;

}  // namespace tillerwise::host::host_application
