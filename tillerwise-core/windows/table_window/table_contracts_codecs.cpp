// The compiled codecs of the records of table_contracts.hpp.

#include "windows/table_window/table_contracts.hpp"

namespace tillerwise::core::json {
TW_JSON_CODECS(windows::TableWindowRequest, read_text);
TW_JSON_CODECS(windows::TableWindowPayload, write_text);
TW_JSON_CODECS(windows::TableExportRowSpec, read_text);
TW_JSON_CODECS(windows::TableExportDocumentRequest, read_text);
TW_JSON_CODECS(windows::TableExportDocument, write_text);
}  // namespace tillerwise::core::json
