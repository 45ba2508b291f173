#pragma once
// The export document: the checks of an export request, the window's own payload operation,
// the payload's JSON value turned into sections, and the sections written as CSV and HTML.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/value.hpp"
#include "model/core_session.hpp"
#include "windows/export_document/export_contracts.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

// The colours of the page: light unless the light-mode flag is false.
struct ExportPalette {
    std::string_view background;
    std::string_view text;
    std::string_view border;
    std::string_view divider;
    std::string_view negative;
    std::string_view positive;
};
ExportPalette export_palette(std::optional<bool> light_mode);

// "#" and exactly 3 or 6 hexadecimal digits.
bool is_export_hex_color(std::string_view text);

// Boolean "true"/"false", a number's JSON text, a string as it is; empty for anything else.
std::string json_value_text(const json::Value* value);

// The valid hex colour under the log id in the options' "boatColorsByLogId" object.
std::optional<std::string> boat_color_for_log(const json::Value& options, std::string_view log_id);

// The section builders: they read the payload's JSON value and the options only and never fail.
std::vector<ExportSection> build_xy_correlation_section(const json::Value& payload, const json::Value& options);
std::vector<ExportSection> build_race_sections(const json::Value& payload, const json::Value& options);
std::vector<ExportSection> build_segments_section(const json::Value& payload, const json::Value& options);
std::vector<ExportSection> build_start_section(const json::Value& payload, std::string_view speed_unit,
                                               const json::Value& options);
std::vector<ExportSection> build_values_section(const json::Value& payload, const json::Value& options);
std::vector<ExportSection> build_maneuvers_section(const json::Value& payload, bool summary,
                                                   const json::Value& options);

// "YYYY-MM-DD HH:MM:SS.mmm UTC" of the milliseconds rounded half away from zero.
std::string format_utc_timestamp_ms(double ms);

// The whole export: exactly one error diagnostic on failure. Changes nothing in the session
// beyond what the window's payload operation does (column loading).
Result<ExportDocument, diagnostics::SessionDiagnostics> build_export_document(model::CoreSession& session,
                                                                              const ExportDocumentRequest& request);

}  // namespace tillerwise::core::windows
