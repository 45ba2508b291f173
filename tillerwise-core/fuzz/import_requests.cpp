// Arbitrary text as an import command request, a merge request and a date-time text; a merge
// request that decodes is run through the merge (parsers of unknown providers refuse it, SW2
// sources are decoded). Traps on a date-time result that its parts cannot explain.
#include "imports/road/native_import.hpp"
#include "imports/source_import.hpp"
#include "json/record.hpp"
#include "text/datetime_text.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace tillerwise::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto ms = text::parse_iso_datetime_ms(text)) {
        // Any accepted text holds a date separator and a clock part.
        if (text.find(':') == std::string_view::npos) __builtin_trap();
    }
    (void)json::decode_bytes<imports::NativeImportSourceRequest>(text);
    if (auto merge = json::decode_bytes<imports::NativeImportMergeRequest>(text)) {
        if (merge->sources.size() <= 4) (void)imports::merge_native_import_sources(std::move(*merge), 0.0);
    }
    return 0;
}
