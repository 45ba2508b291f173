// The compiled codecs of the records of export_contracts.hpp.

#include "windows/export_document/export_contracts.hpp"

namespace tillerwise::core::json {
TW_JSON_CODECS(windows::ExportDocumentRequest, read_text);
TW_JSON_CODECS(windows::ExportDocument, write_text);
}  // namespace tillerwise::core::json
