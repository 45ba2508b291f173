/*
 * Ties each operation to its JSON text: names follows the enumerator order, so index 2 pairs
 * fit_on_screen with "fit-on-screen", and a new enumerator needs its text at the same position.
 */
#pragma once
// Workspace frames: the operation a final frame commit finishes.

#include "json/contract.hpp"

#include <cstdint>
#include <string_view>

namespace tillerwise::host::host_application {

enum class WorkspaceFrameOperation : uint8_t { move, resize, fit_on_screen, restore, rotation };

}  // namespace tillerwise::host::host_application

template <>
struct tillerwise::core::json::EnumContract<tillerwise::host::host_application::WorkspaceFrameOperation> {
    static constexpr std::string_view name = "WorkspaceFrameOperation";
    static constexpr std::string_view names[] = {"move", "resize", "fit-on-screen", "restore", "rotation"};
};
