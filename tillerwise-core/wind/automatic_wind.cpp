#include "wind/automatic_wind.hpp"

#include "session/log_metadata.hpp"
#include "text/ascii.hpp"

namespace tillerwise::core::wind {

bool needs_automatic_wind(const json::Value& metadata) {
    json::Value sorted = metadata.kind() == json::Value::Kind::ordered_object ? json::Value(metadata).to_sorted_object()
                                                                             : metadata;
    if (const json::Value* kind = sorted.find("logKind"); kind && kind->is_string() && kind->as_string() == "mark") {
        return false;
    }
    if (const json::Value* cls = sorted.find("sailingClass"); cls && cls->is_string()) {
        if (text::equals_ascii_ignoring_case(cls->as_string(), "mark") ||
            text::equals_ascii_ignoring_case(cls->as_string(), "racesense mark")) {
            return false;
        }
    }
    return !session::normalize_log_metadata(sorted).header_twd.has_value();
}

bool prepare_automatic_wind(sw2::Sw2ParsedColumnar& /*log*/) { return false; }

}  // namespace tillerwise::core::wind
