/*
 * Picks a media type for a file from its name or its content. The extension of the last path
 * component is tried first, and a known one wins without a look at the content. After that come
 * known opening bytes, then a test for UTF-8 text, and application/octet-stream when nothing fits.
 */
#include "platform/web/mime.hpp"

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace tillerwise::shell::platform {

namespace {

struct Entry {
    std::string_view extension;
    std::string_view type;
};

constexpr Entry kTypes[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"md", "text/markdown"},
    {"xml", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mov", "video/quicktime"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string mime_type_for(std::string_view path, std::string_view content) {
    // The folder part is cut off first, so the dot in v1.2/readme is not taken for an extension.
    // For a.tar.gz only gz counts.
    const std::size_t slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string_view::npos) {
        const std::string_view extension = name.substr(dot + 1);
        for (const Entry& e : kTypes) {
            if (core::text::equals_ascii_ignoring_case(extension, e.extension)) return std::string(e.type);
        }
    }
    std::string head;
    // HTML tags match in any case, so this copy is lower-cased; the signatures below are compared
    // with the original bytes.
    for (char c : content.substr(0, 64)) head += core::text::to_lower_ascii(c);
    std::size_t start = 0;
    while (start < head.size() && (head[start] == ' ' || head[start] == '\n' || head[start] == '\r' || head[start] == '\t')) ++start;
    const std::string_view trimmed = std::string_view(head).substr(start);
    if (starts_with(trimmed, "<!doctype html") || starts_with(trimmed, "<html")) return "text/html";
    if (starts_with(content, "\x89PNG\r\n\x1a\n")) return "image/png";
    // The length is given because a plain literal would end at its leading zero byte, and the
    // empty prefix left over would match everything.
    if (starts_with(content, std::string_view("\0asm", 4))) return "application/wasm";
    if (starts_with(content, "\xFF\xD8\xFF")) return "image/jpeg";
    if (starts_with(content, "GIF8")) return "image/gif";
    if (starts_with(content, "%PDF-")) return "application/pdf";
    const std::string_view sample = content.substr(0, 4096);
    const std::size_t invalid = core::text::find_invalid_utf8(sample);
    // A full sample may cut a character in two: with characters of up to four bytes, an invalid
    // position from 4093 on is put down to the cut at 4096. Zero bytes are valid UTF-8, so they
    // are ruled out separately.
    const bool cut_at_end = sample.size() == 4096 && invalid + core::text::kMaxUtf8Length > sample.size();
    if ((invalid == sample.size() || cut_at_end) && sample.find('\0') == std::string_view::npos) {
        return "text/plain";
    }
    return "application/octet-stream";
}

}  // namespace tillerwise::shell::platform
