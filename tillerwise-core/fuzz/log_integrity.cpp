// The integrity analysis over packed buffers cut from arbitrary input. Nothing may crash or
// read outside the buffers; the result holds at most 50 issues, its counts add up to the
// listed and omitted issues, every issue range is ordered, and its JSON text reads back.

#include "json/record.hpp"
#include "log_integrity/log_integrity.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace li = tillerwise::core::log_integrity;
namespace json = tillerwise::core::json;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // Byte 0: point count; byte 1: which of SOG and COG are present, the gap flag; byte 2:
    // the present time's choice; then five buffers of equal share.
    const uint64_t n = data[0];
    const uint8_t flags = data[1];
    li::LogIntegrityContext context;
    context.ignore_large_time_gaps = (flags & 4) != 0;
    context.invalid_coordinate_count = data[3];
    if (data[2] % 3 == 1) context.now_ms = 1.7e12;
    if (data[2] % 3 == 2) context.now_ms = -1.0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 4), size - 4);
    const std::size_t share = rest.size() / 5;
    auto part = [&](std::size_t k) { return rest.substr(k * share, share); };
    std::optional<std::string_view> sog;
    std::optional<std::string_view> cog;
    if ((flags & 1) != 0) sog = part(3);
    if ((flags & 2) != 0) cog = part(4);

    const li::LogIntegrityResult r = li::analyze_log_integrity_le_bytes(n, part(0), part(1), part(2), sog, cog, context);
    check(r.issues.size() <= li::kMaxListedIssues);
    uint64_t counted = 0;
    for (const auto& [code, count] : r.issue_counts) counted += count;
    check(counted == r.issues.size() + r.omitted_issue_count);
    check(r.max_severity.has_value() == !r.issues.empty());
    for (const li::LogIntegrityIssue& issue : r.issues) {
        check(issue.start_index <= issue.end_index);
        check(issue.end_index < n);
    }
    auto back = json::decode_text<li::LogIntegrityResult>(li::log_integrity_result_to_json_text(r));
    check(back.ok());
    return 0;
}
