/*
 * Turns the request into inspection options, runs the inspection over the request's bytes, and
 * hands on its document or its error text unchanged.
 */
#include "imports/universal_csv_inspection.hpp"

#include "csv_import/csv_import.hpp"

namespace tillerwise::shell::imports {

core::Result<core::json::Value, std::string> inspect_universal_csv_native(core::imports::InspectUniversalCsvRequest request) {
    const core::json::Value options = core::imports::universal_csv_inspect_options(request);
    auto inspection = host::csv_import::inspect(request.bytes, options);
    if (!inspection) return core::err(inspection.error());
    return std::move(*inspection);
}

}  // namespace tillerwise::shell::imports
