/*
 * Cleans diagnostic text along two separate paths. The log path repairs the UTF-8, splits the text
 * at white space, replaces tokens that look like paths, files or coordinates, and lets other words
 * through. The crash path works the other way round: it starts from an empty exception and copies
 * in only what is on a list or matches a fixed pattern, so unknown text becomes the replacement
 * word. Both paths share split_tokens, whose results are views into the caller's text.
 */
#include "observability/redaction.hpp"

#include "json/value.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace tillerwise::shell::observability {

namespace {

#include "observability/embedded_documents.inc"

// The log formats of the importers, and the two logger formats of the system.
constexpr std::array<std::string_view, 14> kLogFileExtensions = {
    ".csv", ".sw2", ".tiw", ".fit", ".gpx", ".kml", ".nma", ".nmea", ".zip", ".json", ".xml", ".txt", ".vkx", ".vtk",
};
// Compared with the start of a lower-cased token, equals sign included. The long spellings need
// their own entries because "latitude=" does not begin with "lat=".
constexpr std::array<std::string_view, 4> kCoordinateKeys = {"lat=", "lon=", "latitude=", "longitude="};
constexpr std::string_view kSummaryPunctuation = ":,.;!?()";
constexpr std::string_view kFunctionNamePunctuation = "_:<> ,&*()[]{}.!$#-";

// substr clamps the length, so a string shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Splits at Unicode white space, skipping empty tokens.
std::vector<std::string_view> split_tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t pos = 0;
    std::size_t start = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const char32_t c = core::text::decode_utf8(text, pos);
        if (core::text::is_unicode_whitespace(c)) {
            if (at > start) tokens.push_back(text.substr(start, at - start));
            // pos already stands behind the separator, whatever its length in bytes. With two
            // spaces in a row the second one finds at equal to start, so no empty token is stored.
            start = pos;
        }
    }
    if (text.size() > start) tokens.push_back(text.substr(start));
    return tokens;
}

bool is_ascii_letter(char c) { return core::text::is_ascii_upper(c) || core::text::is_ascii_lower(c); }

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

[[noreturn]] void stop(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

}  // namespace

// Expects lower-cased input. The quote test finds names inside quoted text: a token such as
// {"file":"a.gpx"} does not end with the extension but still counts.
bool names_log_file(std::string_view lower) {
    for (std::string_view ext : kLogFileExtensions) {
        if (lower.size() >= ext.size() && lower.substr(lower.size() - ext.size()) == ext) return true;
        for (std::size_t at = lower.find(ext); at != std::string_view::npos; at = lower.find(ext, at + 1)) {
            const std::size_t next = at + ext.size();
            if (next < lower.size() && (lower[next] == '"' || lower[next] == '\'')) return true;
        }
    }
    return false;
}

// The order of the tests decides the label. Coordinates come first and keep their key, so
// "Lat=54.3" becomes "lat=[coord]"; any slash or backslash then gives "[path]", even in "and/or",
// before file names are tried.
std::string sanitize_log_token(std::string_view token, std::string_view home) {
    const std::string_view t = core::text::trim_unicode_whitespace(token);
    std::string lower(t);
    for (char& c : lower) c = core::text::to_lower_ascii(c);
    for (std::string_view key : kCoordinateKeys) {
        if (starts_with(lower, key)) return lower.substr(0, lower.find('=')) + "=[coord]";
    }
    // The empty check matters: an empty string is found in every token, so without HOME all of
    // them would turn into "[path]".
    if (!home.empty() && t.find(home) != std::string_view::npos) return "[path]";
    if (t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos) return "[path]";
    if (names_log_file(lower)) return "[file]";
    // Built from t and not from lower, so text that passes keeps its capitals and loses only
    // control characters.
    std::string out;
    std::size_t pos = 0;
    while (pos < t.size()) {
        const std::size_t at = pos;
        const char32_t c = core::text::decode_utf8(t, pos);
        if (!is_control(c)) out.append(t.substr(at, pos - at));
    }
    return out;
}

std::string sanitize_log_text(std::string_view text) {
    const char* home_env = std::getenv("HOME");
    const std::string home = home_env != nullptr ? home_env : "";
    // Has to outlive the loop below, because the tokens are views into it.
    const std::string valid = core::text::to_utf8_lossy(text);
    std::string joined;
    for (std::string_view token : split_tokens(valid)) {
        if (!joined.empty()) joined += ' ';
        joined += sanitize_log_token(token, home);
    }
    std::size_t pos = 0;
    // The limit counts decoded characters, not bytes, and pos stops on a character boundary, so
    // the cut never splits a sequence: 700 two-byte characters keep all 1400 bytes.
    for (std::size_t chars = 0; chars < kSanitizedTextChars && pos < joined.size(); ++chars) {
        core::text::decode_utf8(joined, pos);
    }
    joined.resize(pos);
    return std::string(core::text::trim_unicode_whitespace(joined));
}

std::vector<std::string> policy_words() {
    auto policy = core::json::parse(kDiagnosticDetailPolicyDocument);
    if (!policy || !policy->is_object()) stop("embedded diagnostic detail policy must be valid");
    const core::json::Value* words = policy->find("words");
    if (words == nullptr || !words->is_array()) stop("diagnostic words");
    std::vector<std::string> out;
    for (const core::json::Value& word : words->as_array()) {
        // Entries that are not strings are skipped, whereas a missing or mistyped list stops the
        // program.
        if (word.is_string()) out.push_back(word.as_string());
    }
    return out;
}

// One digit or other foreign character condemns the whole token: "user42" is replaced even if
// "user" is listed. Outer punctuation is trimmed and case folded before the lookup, so with
// "panic" listed, "Panic," gives "panic". Punctuation inside a token stays and must match the list
// too.
std::string redact_summary_token(std::string_view token, const std::vector<std::string>& words) {
    for (char c : token) {
        if (!is_ascii_letter(c) && kSummaryPunctuation.find(c) == std::string_view::npos) {
            return std::string(kReplacement);
        }
    }
    std::size_t first = 0;
    std::size_t last = token.size();
    while (first < last && !is_ascii_letter(token[first])) ++first;
    while (last > first && !is_ascii_letter(token[last - 1])) --last;
    std::string core_text(token.substr(first, last - first));
    for (char& c : core_text) c = core::text::to_lower_ascii(c);
    if (std::find(words.begin(), words.end(), core_text) != words.end()) return core_text;
    return std::string(kReplacement);
}

Frame redact_stack_frame(const Frame& frame) {
    // Starts blank, so paths, source lines, variables and addresses never carry over. A field
    // added to Frame stays out until it is copied here.
    Frame out;
    out.lineno = frame.lineno;
    out.colno = frame.colno;
    out.in_app = frame.in_app;
    // A name that fails any test is left out, but the frame remains with its line and column, so
    // the depth of the stack is still visible.
    if (frame.function && starts_with(*frame.function, kOwnFunctionPrefix) &&
        frame.function->size() <= kFunctionNameBytes &&
        std::all_of(frame.function->begin(), frame.function->end(), [](char c) {
            return core::text::is_ascii_alnum(c) || kFunctionNamePunctuation.find(c) != std::string_view::npos;
        })) {
        out.function = frame.function;
    }
    return out;
}

Exception redact_exception(const Exception& exception) {
    Exception out;
    out.type = std::string(kNativePanicExceptionType);
    if (exception.value) {
        // Fetched once for all tokens, since every call parses the policy again.
        const std::vector<std::string> words = policy_words();
        std::vector<std::string_view> tokens = split_tokens(*exception.value);
        if (tokens.size() > kSummaryTokens) tokens.resize(kSummaryTokens);
        std::string value;
        for (std::string_view token : tokens) {
            if (!value.empty()) value += ' ';
            value += redact_summary_token(token, words);
        }
        out.value = std::move(value);
    }
    if (exception.stacktrace) {
        const std::vector<Frame>& frames = exception.stacktrace->frames;
        // Keeps the end of the list, where Sentry's order puts the innermost calls: of 100 frames,
        // 36 to 99 remain. The minimum also stops the subtraction below from wrapping on short
        // traces.
        const std::size_t keep = std::min(frames.size(), kRedactedFrames);
        Stacktrace trace;
        for (std::size_t i = frames.size() - keep; i < frames.size(); ++i) {
            trace.frames.push_back(redact_stack_frame(frames[i]));
        }
        out.stacktrace = std::move(trace);
    }
    return out;
}

}  // namespace tillerwise::shell::observability
