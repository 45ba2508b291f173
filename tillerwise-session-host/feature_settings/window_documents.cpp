/*
 * Gives access to the embedded settings documents as text, as parsed values and as a table of
 * their options sections. window_document parses every document on its first call and then hands
 * out references into a static array, and window_projection_options builds its table from those
 * parsed values. A document that does not parse ends the process, so callers have no error to
 * handle.
 */
#include "feature_settings/window_documents.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace tillerwise::host::feature_settings {

namespace json = core::json;

namespace {

#include "feature_settings/window_documents.inc"

// Requires mobile_settings to be the last enumerator and the values to run from 0 without gaps,
// because the enumerator is also the array index.
constexpr std::size_t kDocumentCount = static_cast<std::size_t>(WindowDocument::mobile_settings) + 1;

// The precision in the format is needed because a string_view need not end in a null character.
[[noreturn]] void defective(std::string_view what, const json::Error& error) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), error.text().c_str());
    std::abort();
}

}  // namespace

std::string_view window_document_text(WindowDocument document) {
    switch (document) {
        case WindowDocument::track: return kTrackDocument;
        case WindowDocument::graph: return kGraphDocument;
        case WindowDocument::table: return kTableDocument;
        case WindowDocument::xy: return kXyDocument;
        case WindowDocument::polar: return kPolarDocument;
        case WindowDocument::boxplot: return kBoxplotDocument;
        case WindowDocument::distribution: return kDistributionDocument;
        case WindowDocument::segments: return kSegmentsDocument;
        case WindowDocument::maneuvers: return kManeuversDocument;
        case WindowDocument::start: return kStartDocument;
        case WindowDocument::race: return kRaceDocument;
        case WindowDocument::boat: return kBoatDocument;
        case WindowDocument::values: return kValuesDocument;
        case WindowDocument::analysis_filters: return kAnalysisFiltersDocument;
        case WindowDocument::mobile_settings: return kMobileSettingsDocument;
    }
    // Reached only by a value outside the enumerators; a new document needs its own case above.
    return {};
}

const json::Value& window_document(WindowDocument document) {
    static const std::array<json::Value, kDocumentCount> parsed = [] {
        std::array<json::Value, kDocumentCount> out;
        for (std::size_t i = 0; i < kDocumentCount; ++i) {
            auto value = json::parse(window_document_text(static_cast<WindowDocument>(i)));
            if (!value) defective("generated settings projection", value.error());
            out[i] = std::move(*value);
        }
        return out;
    }();
    // The index is not checked, so the argument must be one of the enumerators.
    return parsed[static_cast<std::size_t>(document)];
}

const std::map<std::string, json::Value, std::less<>>& window_projection_options() {
    static const std::map<std::string, json::Value, std::less<>> table = [] {
        constexpr std::pair<std::string_view, WindowDocument> kWindows[] = {
            {"track", WindowDocument::track},       {"graph", WindowDocument::graph},
            {"table", WindowDocument::table},       {"xy", WindowDocument::xy},
            {"polar", WindowDocument::polar},       {"boxplot", WindowDocument::boxplot},
            {"distribution", WindowDocument::distribution}, {"segments", WindowDocument::segments},
            {"maneuvers", WindowDocument::maneuvers},
        };
        std::map<std::string, json::Value, std::less<>> out;
        for (const auto& [feature, document] : kWindows) {
            const json::Value* options = window_document(document).find("options");
            // A window without an options section still gets an entry, holding null, so contains()
            // is true for each feature listed above.
            out.emplace(std::string(feature), options != nullptr ? *options : json::Value());
        }
        return out;
    }();
    return table;
}

}  // namespace tillerwise::host::feature_settings
