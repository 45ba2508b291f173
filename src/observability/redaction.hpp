#pragma once
// The two redactions of diagnostic text: `sanitize_log_text` for the local debug log and the
// heartbeat file (paths, file names, the home folder and coordinates hidden), and
// `redact_exception` for the one exception a crash report may carry (only policy words, only
// the program's own function names).

#include "observability/event.hpp"

#include <string>
#include <string_view>

namespace tillerwise::shell::observability {

inline constexpr std::size_t kSanitizedTextChars = 700;
inline constexpr std::size_t kSummaryTokens = 72;
inline constexpr std::size_t kRedactedFrames = 64;
inline constexpr std::size_t kFunctionNameBytes = 512;
inline constexpr std::string_view kOwnFunctionPrefix = "tillerwise::";
inline constexpr std::string_view kReplacement = "redacted";

// The type of the exception of a native crash.
inline constexpr std::string_view kNativePanicExceptionType = "NativePanic";

// Reads HOME itself (unset: empty).
std::string sanitize_log_text(std::string_view text);
std::string sanitize_log_token(std::string_view token, std::string_view home);
// `lower` ends with a log-file extension or holds one followed by a quote.
bool names_log_file(std::string_view lower);

Exception redact_exception(const Exception& exception);
std::string redact_summary_token(std::string_view token, const std::vector<std::string>& words);
Frame redact_stack_frame(const Frame& frame);

// The embedded detail policy's words list (parsed at every call).
std::vector<std::string> policy_words();

}  // namespace tillerwise::shell::observability
