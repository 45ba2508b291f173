/*
 * Supplies the compiled side of the import records: the options object handed to the universal CSV
 * inspection, and the JSON codecs for the records that cross the command boundary. Requests are
 * only read here, a split output is only written, and the source result goes both ways.
 */
#include "imports/road/native_import.hpp"

namespace tillerwise::core::imports {

json::Value universal_csv_inspect_options(const InspectUniversalCsvRequest& request) {
    json::Value options = json::Value::object();
    options.set("sourceModifiedAtMs", request.source_modified_at_ms
                                          ? json::Value::signed_integer(*request.source_modified_at_ms)
                                          : json::Value());
    options.set("csvMapping", request.csv_mapping.value_or(json::Value()));
    options.set("savedMappings", request.saved_mappings.value_or(json::Value()));
    return options;
}

}  // namespace tillerwise::core::imports

// The compiled codecs of the records of native_import.hpp.
namespace tillerwise::core::json {
// The directions listed for each record match its TW_JSON_CODECS_EXTERN line in the header, so
// change both together.
TW_JSON_CODECS(imports::NativeImportSourceRequest, read_text, read_value);
TW_JSON_CODECS(imports::NativeImportMergeRequest, read_text, read_value);
TW_JSON_CODECS(imports::InspectUniversalCsvRequest, read_text, read_value);
TW_JSON_CODECS(imports::NativeImportSplitOutput, write_text);
TW_JSON_CODECS(imports::NativeImportSourceResult, read_value, write_text);
}  // namespace tillerwise::core::json
