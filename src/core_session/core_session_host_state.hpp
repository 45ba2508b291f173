#pragma once
// The managed state behind every command that reaches the analysis session: one lock around
// the resident session slot and one around the host application, each shared. The slot and
// the host application themselves are filled in by the session bridge.

#include "platform/guarded.hpp"

#include <memory>
#include <string_view>

namespace tillerwise::shell {

struct ResidentSessionCell {};   // the resident session slot's place
struct HostApplicationCell {};   // the optional host application's place

struct CoreSessionHostState {
    static constexpr std::string_view kStateName = "CoreSessionHostState";

    std::shared_ptr<platform::Guarded<ResidentSessionCell>> session = std::make_shared<platform::Guarded<ResidentSessionCell>>();
    std::shared_ptr<platform::Guarded<HostApplicationCell>> host_application =
        std::make_shared<platform::Guarded<HostApplicationCell>>();
};

}  // namespace tillerwise::shell
