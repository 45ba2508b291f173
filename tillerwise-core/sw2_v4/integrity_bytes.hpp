#pragma once
// The log integrity analysis of an SW2 file given as bytes (any version).

#include "base/result.hpp"
#include "json/record.hpp"
#include "log_integrity/log_integrity.hpp"
#include "sw2/legacy_format.hpp"
#include "sw2/parsed_columnar.hpp"

namespace tillerwise::core::sw2_v4 {

// The request of the shell's SW2 integrity command: the file (any version) and the caller's
// present time, ms since the epoch (none: the command takes its clock's).
struct AnalyzeSw2IntegrityRequest {
    std::vector<uint8_t> bytes;
    std::optional<double> now_ms;
    friend bool operator==(const AnalyzeSw2IntegrityRequest&, const AnalyzeSw2IntegrityRequest&) = default;
};

// The analysis input of a decoded log: its core columns and its "sog" and "cog" value columns
// as per-row series (NaN past their end). The columns stay owned by `columnar`.
log_integrity::LogIntegrityResult analyze_sw2_columnar_integrity(const sw2::Sw2ParsedColumnar& columnar,
                                                                 log_integrity::LogIntegrityContext context);

// Decodes the file keeping only "sog" and "cog" and analyses it. `now_ms` (the caller's
// present time, ms since the epoch) stands in when the context carries none; the context's
// large-gap flag is set when the log's metadata marks it as a mark log. A file that does not
// decode gives the reader's message.
Result<log_integrity::LogIntegrityResult> analyze_sw2_log_integrity_bytes(sw2::ByteSpan file,
                                                                          log_integrity::LogIntegrityContext context,
                                                                          double now_ms);

}  // namespace tillerwise::core::sw2_v4

namespace tillerwise::core::json {

template <>
struct RecordContract<sw2_v4::AnalyzeSw2IntegrityRequest> {
    using T = sw2_v4::AnalyzeSw2IntegrityRequest;
    static constexpr std::string_view name = "AnalyzeSw2IntegrityRequest";
    static constexpr auto fields = std::make_tuple(field("bytes", &T::bytes), field("nowMs", &T::now_ms));
};
TW_JSON_CODECS_EXTERN(sw2_v4::AnalyzeSw2IntegrityRequest, read_text, read_value);

}  // namespace tillerwise::core::json
