#include "imports/universal_csv_inspection.hpp"

#include "lib/ipc_replies.hpp"

namespace tillerwise::shell::imports {

core::Result<core::json::Value, std::string> inspect_universal_csv_native(core::imports::InspectUniversalCsvRequest request) {
    core::json::Value options = core::imports::universal_csv_inspect_options(request);
    (void)options;
    return core::err(not_available_message("inspect_universal_csv_native") +
                     ": the universal CSV inspection is not built yet");
}

}  // namespace tillerwise::shell::imports
