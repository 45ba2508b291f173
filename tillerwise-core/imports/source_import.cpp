/*
 * Routes an import request to the parser of its provider and brings the outcome into the common
 * result form. The provider id is normalized first, then mapped input is either parsed in place or
 * copied into the request's vector. Direct routes are tried next, and the remaining ids go to the
 * general dispatcher. Some parsers answer a finished result, while the others answer a parsed
 * import that finalize_native_import completes with the payload mode and the present time. A merge
 * request parses and merges its sources before the same finalizing step.
 */
#include "imports/source_import.hpp"

#include "imports/expedition/expedition_import.hpp"
#include "imports/fit/fit_import.hpp"
#include "base/large_buffer.hpp"
#include "imports/import_merge.hpp"
#include "imports/parser_dispatch.hpp"
#include "imports/recorder_csv/recorder_csv.hpp"
#include "imports/road/finalize.hpp"
#include "imports/road/import_helpers.hpp"
#include "imports/saved_log/saved_log_open.hpp"
#include "imports/saved_log/sw2_source_import.hpp"
#include "imports/tiw/legacy_tiw.hpp"
#include "imports/universal_csv/universal_csv.hpp"
#include "imports/vkx/vkx_import.hpp"
#include "imports/vtk/vtk_import.hpp"
#include "imports/xml/kml_import.hpp"

#include <string_view>
#include <utility>

namespace tillerwise::core::imports {

namespace {

// Providers whose parsers take more of the request, cut split outputs, or read SW2 files.
enum class DirectRoute { universal_csv, expedition_csv, legacy_tiw, fit, kml, vtk, vkx, sw2 };

// Ids are compared exactly, so the caller passes the normalized form. No match means the general
// dispatcher, not an error. An id added here also needs its own branch in
// parse_native_import_source, or the request ends with the parser-not-built error.
std::optional<DirectRoute> direct_route(std::string_view id) {
    if (id == "universal-csv") return DirectRoute::universal_csv;
    if (id == "expedition-csv") return DirectRoute::expedition_csv;
    if (id == "legacy-tiw") return DirectRoute::legacy_tiw;
    if (id == "fit") return DirectRoute::fit;
    if (id == "kml") return DirectRoute::kml;
    if (id == "vtk") return DirectRoute::vtk;
    if (id == "vkx") return DirectRoute::vkx;
    if (id == "sw2") return DirectRoute::sw2;
    return std::nullopt;
}

}  // namespace

Result<NativeImportSourceResult> parse_native_import_source(NativeImportSourceRequest request, double now_ms) {
    std::string id = normalize_native_provider_id(request.provider_id);
    // Mapped bytes take precedence: when both inputs are set, the contents of request.bytes are
    // discarded below.
    if (!request.mapped_bytes.empty()) {
        // SailGP CSV reads mapped bytes where they lie; the other parsers take a vector.
        if (!direct_route(id) && native_parser_for_provider(id) == NativeParser::sailgp_csv) {
            // This branch returns on success and on failure alike, so the code further down never
            // sees the metadata patch moved out here.
            Result<NativeParsedImport> parsed = parse_mapped_sailgp_csv_import(
                request.mapped_bytes, request.file_name, std::move(request.metadata_patch),
                request.add_gain_by_key.value_or(GainByKey{}));
            if (!parsed) return err(std::move(parsed).error());
            return finalize_native_import(std::move(id), std::move(parsed).value(), std::move(request.payload_mode),
                                          now_ms);
        }
        // Copied a step at a time, each step's pages given back once copied.
        const std::span<const uint8_t> mapped = std::exchange(request.mapped_bytes, {});
        request.bytes.clear();
        // Reserving the full size keeps the appends from reallocating. Growth on the way would
        // hold two copies of the data for a moment and undo the saving of giving pages back.
        request.bytes.reserve(mapped.size());
        // Each step has to be copied within the callback, since its pages are given back
        // afterwards. The mapping and the vector therefore need not be resident in full at the
        // same time.
        visit_giving_pages_back(mapped, [&](std::span<const uint8_t> step) {
            request.bytes.insert(request.bytes.end(), step.begin(), step.end());
        });
    }
    if (const auto route = direct_route(id)) {
        if (*route == DirectRoute::sw2) {
            // The payload mode chooses between two paths for SW2 files. Opening a saved log takes
            // the bytes alone, so neither the metadata patch nor now_ms has a part in it; the
            // import takes both.
            if (request.payload_mode && *request.payload_mode == "saved-open-v1") {
                return prepare_saved_log_open_owned(std::move(request.bytes));
            }
            return import_sw2_source(std::move(request.bytes), std::move(request.metadata_patch), now_ms);
        }
        // The KML, VKX, VTK and Expedition parsers receive the payload mode and now_ms themselves
        // and answer the finished result, so finalize_native_import must not be called on it here.
        if (*route == DirectRoute::kml) {
            return parse_kml_import(request.bytes, request.file_name, std::move(request.metadata_patch),
                                    std::move(request.payload_mode), now_ms);
        }
        if (*route == DirectRoute::vkx) {
            return parse_vkx_import(request.bytes, request.file_name, std::move(request.metadata_patch),
                                    std::move(request.payload_mode), now_ms);
        }
        if (*route == DirectRoute::vtk) {
            return parse_vtk_import(std::move(request.bytes), request.file_name, std::move(request.metadata_patch),
                                    std::move(request.payload_mode), now_ms);
        }
        if (*route == DirectRoute::legacy_tiw) {
            // Legacy TIW, universal CSV and FIT answer only a parsed import. Their errors are
            // passed on before finalizing, and id can be moved because each branch returns.
            auto parsed = parse_legacy_tiw_import(request.bytes, request.file_name, std::move(request.metadata_patch));
            if (!parsed) return err(std::move(parsed).error());
            return finalize_native_import(std::move(id), std::move(parsed).value(), std::move(request.payload_mode),
                                          now_ms);
        }
        if (*route == DirectRoute::universal_csv) {
            auto parsed = universal_csv::parse_universal_csv_import(request.bytes, request.file_name,
                                                                    request.source_modified_at_ms,
                                                                    std::move(request.csv_mapping),
                                                                    std::move(request.metadata_patch));
            if (!parsed) return err(std::move(parsed).error());
            return finalize_native_import(std::move(id), std::move(parsed).value(), std::move(request.payload_mode),
                                          now_ms);
        }
        if (*route == DirectRoute::fit) {
            auto parsed = fit::parse_fit_import(std::move(request.bytes), request.file_name, std::move(request.metadata_patch));
            if (!parsed) return err(std::move(parsed).error());
            return finalize_native_import(std::move(id), std::move(parsed).value(), std::move(request.payload_mode),
                                          now_ms);
        }
        if (*route == DirectRoute::expedition_csv) {
            return parse_expedition_import(request.bytes, request.file_name, std::move(request.metadata_patch),
                                           std::move(request.payload_mode), request.add_gain_by_key.value_or(GainByKey{}),
                                           now_ms);
        }
        // The other direct parsers are wired in with their importers; until then they answer
        // that they are not available.
        return err(parser_not_built_message(id));
    }
    NativeParserInput input;
    // The id is copied, not moved, because finalizing needs it again after the dispatch.
    input.provider_id = id;
    input.bytes = std::move(request.bytes);
    input.file_name = std::move(request.file_name);
    input.source_modified_at_ms = request.source_modified_at_ms;
    input.metadata_patch = std::move(request.metadata_patch);
    // An absent gain map becomes an empty one, so the dispatched parser has no missing case to
    // handle.
    input.add_gain_by_key = std::move(request.add_gain_by_key).value_or(GainByKey{});
    auto parsed = dispatch_native_parser(std::move(input));
    if (!parsed) return err(std::move(parsed).error());
    return finalize_native_import(std::move(id), std::move(parsed).value(), std::move(request.payload_mode), now_ms);
}

Result<NativeImportSourceResult> merge_native_import_sources(NativeImportMergeRequest request, double now_ms) {
    // The request is passed without a move, as its payload mode is still needed for finalizing.
    // The merged result carries a fixed provider id instead of that of any source.
    auto merged = parse_and_merge_import_sources(request);
    if (!merged) return err(std::move(merged).error());
    return finalize_native_import("native-import-merge", std::move(merged).value(), std::move(request.payload_mode),
                                  now_ms);
}

}  // namespace tillerwise::core::imports
