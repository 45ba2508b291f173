/*
 * Collects facts about the machine from small text files of the system and writes them as one JSON
 * object. Raw text passes through one filter for encoding and length before it is stored, and
 * numbers are parsed from filtered text. A file or line that is missing or unreadable leaves just
 * its own field empty, so the collection as a whole cannot report failure.
 */
#include "observability/system_info.hpp"

#include "json/writer.hpp"
#include "observability/settings.hpp"
#include "text/text_buffer.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

namespace tillerwise::shell::observability {

namespace {

constexpr std::size_t kMaxValueBytes = 256;

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    // Copies until the end of the stream instead of asking for a size first, as files under /proc
    // report a size of zero.
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// The value of the first line "<key><separator><value>" of `text`.
std::optional<std::string> keyed_line(std::string_view text, std::string_view key, char separator) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The rest is advanced before the checks below, so that each `continue` moves on to the
        // next line.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::size_t sep = line.find(separator);
        if (sep == std::string_view::npos) continue;
        // The key is trimmed before the comparison, so "model name\t: X" matches "model name". The
        // value is returned untrimmed, and later separators stay part of it.
        if (core::text::trim_unicode_whitespace(line.substr(0, sep)) != key) continue;
        return std::string(line.substr(sep + 1));
    }
    return std::nullopt;
}

std::optional<std::string> os_version(const std::string& root) {
    auto text = read_file(root + "/etc/os-release");
    if (!text) return std::nullopt;
    auto value = keyed_line(*text, "VERSION_ID", '=');
    if (!value) return std::nullopt;
    std::string_view v = core::text::trim_unicode_whitespace(*value);
    // Strips one matching pair of quotes: "24.04" in quotes becomes 24.04. The size check keeps a
    // lone quote from counting as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return source_value(v);
}

// A "<key>: <n> kB" line of /proc/meminfo's `text`, in bytes.
std::optional<uint64_t> meminfo_bytes(std::string_view text, std::string_view key) {
    auto value = keyed_line(text, key, ':');
    if (!value) return std::nullopt;
    auto number = source_value(*value);
    if (!number) return std::nullopt;
    std::string_view v(*number);
    // "MemTotal:  16384 kB" arrives here as "16384 kB", is cut to "16384" and ends as 16777216
    // bytes. A number without the suffix is taken as kilobytes too.
    if (v.size() > 3 && v.substr(v.size() - 3) == " kB") v = core::text::trim_unicode_whitespace(v.substr(0, v.size() - 3));
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
    uint64_t kib = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), kib);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    uint64_t bytes = 0;
    // A product beyond 64 bits counts as unknown rather than wrapping to a small size.
    if (__builtin_mul_overflow(kib, uint64_t{1024}, &bytes)) return std::nullopt;
    return bytes;
}

void write_optional(core::text::TextBuffer& out, const std::optional<std::string>& value) {
    if (value) {
        core::json::write_string(out, *value);
    } else {
        // The key is already written at this point, so a value has to follow it.
        core::json::write_null(out);
    }
}

void write_optional_u64(core::text::TextBuffer& out, const std::optional<uint64_t>& value) {
    if (value) {
        core::json::write_u64(out, *value);
    } else {
        core::json::write_null(out);
    }
}

}  // namespace

std::optional<std::string> source_value(std::string_view text) {
    if (!core::text::is_valid_utf8(text)) return std::nullopt;
    std::string_view trimmed = core::text::trim_unicode_whitespace(text);
    // The limit applies after trimming and counts bytes, not characters. Longer text is refused,
    // not cut, so no character is split.
    if (trimmed.empty() || trimmed.size() > kMaxValueBytes) return std::nullopt;
    return std::string(trimmed);
}

SystemInfo local_system_info(const std::string& root) {
    SystemInfo info;
    info.architecture = std::string(build_architecture());
    info.os = "Linux";
    info.os_version = os_version(root);
    if (auto model = read_file(root + "/sys/devices/virtual/dmi/id/product_name")) info.model = source_value(*model);
    if (auto cpu = read_file(root + "/proc/cpuinfo")) {
        // /proc/cpuinfo repeats this line for each logical processor; the first one is taken.
        if (auto name = keyed_line(*cpu, "model name", ':')) info.processor = source_value(*name);
    }
    if (auto meminfo = read_file(root + "/proc/meminfo")) {
        info.memory_bytes = meminfo_bytes(*meminfo, "MemTotal");
        info.available_memory_bytes = meminfo_bytes(*meminfo, "MemAvailable");
    }
    return info;
}

std::string system_info_json(const SystemInfo& info) {
    core::text::TextBuffer out;
    core::json::ObjectWriter o(out);
    // The order of these calls is the order of the keys in the output, so a new field has to go in
    // at its sorted place.
    core::json::write_string(o.key("architecture"), info.architecture);
    write_optional_u64(o.key("availableMemoryBytes"), info.available_memory_bytes);
    write_optional_u64(o.key("memoryBytes"), info.memory_bytes);
    write_optional(o.key("model"), info.model);
    core::json::write_string(o.key("os"), info.os);
    write_optional(o.key("osVersion"), info.os_version);
    write_optional(o.key("processor"), info.processor);
    o.close();
    return std::string(out.view());
}

}  // namespace tillerwise::shell::observability
