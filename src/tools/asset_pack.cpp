// tw-asset-pack: packs a front-end folder into a C++ source file and a blob for the program.
//
// Every file under --root (less the --exclude paths, relative to the root, and dot files)
// becomes the asset "/build/<stamp>/<path>"; the root redirect page "/index.html", the stamp
// file "/asset-version.txt" and the release information script of the build are added. In
// pages, scripts and style sheets the token __TW_ASSET_VERSION__ becomes the stamp. Each value
// is one Brotli stream; the table places the keys by hash and displace (asset_table.hpp).
//
//   tw-asset-pack --root DIR --out PREFIX --function NAME --git DIR [--exclude PATH]...
//                 [--version V] [--package NAME] [--product NAME] [--target NAME] [--profile NAME]
//                 [--quality Q]
// writes PREFIX.cpp and PREFIX.bin. Q (1-11, default 11) caps the Brotli quality of every stream.

#include "codec/sha256.hpp"
#include "json/writer.hpp"
#include "platform/assets/asset_table.hpp"
#include "platform/web/base64.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cctype>
#include <fcntl.h>
#include <optional>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace tillerwise::shell::platform;

namespace {

struct Options {
    std::string root, out, function, git;
    std::vector<std::string> excludes;
    std::string version = "1.0.39", package = "tillerwise-beta", product = "Tillerwise";
    std::string target = "tillerwise-beta-linux", profile = "external-tester";
    std::string geocoding_endpoint;  // empty: the page looks no place names up
    // The page's diagnostics build settings (js/runtime/observability-config.js).
    std::string diagnostics_dsn, diagnostics_environment = "beta", diagnostics_architecture = "unknown";
    std::string diagnostics_stall_threshold_ms = "60000";
    int quality = BROTLI_MAX_QUALITY;
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "tw-asset-pack: %s\n", message.c_str());
    std::exit(1);
}

// Standard output of a program run without a shell; nothing when it fails.
std::optional<std::string> run_program(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::string out;
    if (rc == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    if (rc != 0) return std::nullopt;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_all(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) fail("cannot write " + path);
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

std::string hash_source(std::string_view bytes) {
    const auto digest = tillerwise::core::codec::sha256(bytes.data(), bytes.size());
    return "'sha256-" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) + "'";
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The text of each script element without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    const std::string low = lower(html);
    std::size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        const std::size_t after = pos + 7;
        if (after < low.size() && !std::isspace(static_cast<unsigned char>(low[after])) && low[after] != '>') {
            pos = after;
            continue;
        }
        const std::size_t tag_end = low.find('>', after);
        if (tag_end == std::string::npos) break;
        bool has_src = false;
        std::istringstream attributes(low.substr(after, tag_end - after));
        std::string attribute;
        while (attributes >> attribute) {
            const std::string name = attribute.substr(0, attribute.find('='));
            if (name == "src") has_src = true;
        }
        const std::size_t close = low.find("</script", tag_end + 1);
        if (close == std::string::npos) break;
        if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close + 8;
    }
    return out;
}

std::string c_string(std::string_view bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\%03o", c);
            out += buffer;
        }
    }
    return out + "\"";
}

std::string json_string(std::string_view text) {
    tillerwise::core::text::TextBuffer buffer;
    tillerwise::core::json::write_string(buffer, text);
    return std::string(buffer.view());
}

std::string brotli(const std::string& input, int max_quality) {
    std::size_t size = std::max<std::size_t>(BrotliEncoderMaxCompressedSize(input.size()), 64);
    std::string out(size, '\0');
    const int quality = std::min(max_quality, input.size() < (4u << 20) ? BROTLI_MAX_QUALITY : 9);
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                               reinterpret_cast<const uint8_t*>(input.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        fail("brotli compression failed");
    }
    out.resize(size);
    return out;
}

// Every file's stream, in the map's order; the files are compressed on every core, the largest
// first, so that the one slow stream does not come last.
std::vector<std::string> brotli_all(const std::map<std::string, std::string>& files, int max_quality) {
    std::vector<const std::string*> contents;
    for (const auto& entry : files) contents.push_back(&entry.second);
    std::vector<std::size_t> order(contents.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return contents[a]->size() > contents[b]->size(); });
    std::vector<std::string> out(contents.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < order.size();) out[order[i]] = brotli(*contents[order[i]], max_quality);
    };
    const unsigned threads = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), 16));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    return out;
}

struct Layout {
    uint64_t seed = 0;
    std::vector<int> slots;  // asset index per slot, -1 when empty
    std::vector<uint32_t> displacements;
};

Layout place_keys(const std::vector<std::string>& keys) {
    const uint32_t n = static_cast<uint32_t>(keys.size());
    const uint32_t slot_count = n + n / 8 + 1;
    const uint32_t bucket_count = std::max<uint32_t>(1, (n + 3) / 4);
    for (uint64_t seed = 0x54574153; seed < 0x54574153 + 64; ++seed) {
        std::vector<std::vector<uint32_t>> buckets(bucket_count);
        std::vector<uint64_t> hashes(n);
        for (uint32_t i = 0; i < n; ++i) {
            hashes[i] = asset_key_hash(keys[i], seed);
            buckets[asset_bucket(hashes[i], bucket_count)].push_back(i);
        }
        std::vector<uint32_t> order(bucket_count);
        for (uint32_t b = 0; b < bucket_count; ++b) order[b] = b;
        std::stable_sort(order.begin(), order.end(),
                         [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });
        Layout layout{seed, std::vector<int>(slot_count, -1), std::vector<uint32_t>(bucket_count, 0)};
        bool placed_all = true;
        for (uint32_t b : order) {
            if (buckets[b].empty()) break;
            bool placed = false;
            for (uint32_t d = 0; d < (1u << 20) && !placed; ++d) {
                std::vector<uint32_t> chosen;
                bool ok = true;
                for (uint32_t i : buckets[b]) {
                    const uint32_t slot = asset_slot(hashes[i], d, slot_count);
                    if (layout.slots[slot] != -1 || std::find(chosen.begin(), chosen.end(), slot) != chosen.end()) {
                        ok = false;
                        break;
                    }
                    chosen.push_back(slot);
                }
                if (!ok) continue;
                for (std::size_t k = 0; k < chosen.size(); ++k) layout.slots[chosen[k]] = static_cast<int>(buckets[b][k]);
                layout.displacements[b] = d;
                placed = true;
            }
            if (!placed) {
                placed_all = false;
                break;
            }
        }
        if (placed_all) return layout;
    }
    fail("no perfect hash layout found");
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) fail("missing value for " + a);
            return argv[++i];
        };
        if (a == "--root") o.root = next();
        else if (a == "--out") o.out = next();
        else if (a == "--function") o.function = next();
        else if (a == "--git") o.git = next();
        else if (a == "--exclude") o.excludes.push_back(next());
        else if (a == "--version") o.version = next();
        else if (a == "--package") o.package = next();
        else if (a == "--product") o.product = next();
        else if (a == "--target") o.target = next();
        else if (a == "--profile") o.profile = next();
        else if (a == "--geocoding-endpoint") o.geocoding_endpoint = next();
        else if (a == "--diagnostics-dsn") o.diagnostics_dsn = next();
        else if (a == "--diagnostics-environment") o.diagnostics_environment = next();
        else if (a == "--diagnostics-architecture") o.diagnostics_architecture = next();
        else if (a == "--diagnostics-stall-threshold-ms") o.diagnostics_stall_threshold_ms = next();
        else if (a == "--quality") {
            const std::string q = next();
            if (q.empty() || q.size() > 2 || q.find_first_not_of("0123456789") != std::string::npos) fail("--quality takes 1 to 11");
            o.quality = std::stoi(q);
            if (o.quality < 1 || o.quality > BROTLI_MAX_QUALITY) fail("--quality takes 1 to 11");
        }
        else fail("unknown argument " + a);
    }
    if (o.root.empty() || o.out.empty() || o.function.empty()) fail("--root, --out and --function are required");
    return o;
}

// The page global `__TILLERWISE_OBSERVABILITY_CONFIG__`: this build's diagnostics settings.
std::string observability_config(const Options& options, const std::string& release) {
    const std::string& threshold = options.diagnostics_stall_threshold_ms;
    const bool digits = !threshold.empty() && threshold.size() <= 9 &&
                        threshold.find_first_not_of("0123456789") == std::string::npos;
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"contract", json_string("TillerwiseObservabilityBuildConfig/v1")},
        {"sentryDsn", json_string(options.diagnostics_dsn)},
        {"environment", json_string(options.diagnostics_environment)},
        {"platform", json_string("linux")},
        {"osFamily", json_string("linux")},
        {"deviceClass", json_string("desktop")},
        {"architecture", json_string(options.diagnostics_architecture)},
        {"enabledDefault", "false"},
        {"heartbeatIntervalMs", "5000"},
        {"stallThresholdMs", digits ? threshold : "60000"},
        {"release", json_string(release)},
        {"dist", json_string("desktop")},
        {"sentryBrowserBundleUrl", json_string("js/vendor/third-party/sentry/index.mjs")},
        {"source", json_string(options.package + " desktop build for " + options.target)}};
    std::string out = "(function attachTillerwiseObservabilityConfig(root) {\n  root.__TILLERWISE_OBSERVABILITY_CONFIG__ = Object.freeze({\n";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        out += "    " + json_string(fields[i].first) + ": " + fields[i].second + (i + 1 < fields.size() ? ",\n" : "\n");
    }
    out += "  });\n})(typeof window !== 'undefined' ? window : typeof self !== 'undefined' ? self : globalThis);\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);

    // Revision and build time.
    std::string commit_full, branch = "unknown";
    bool dirty = false;
    if (!options.git.empty()) {
        commit_full = run_program({"git", "-C", options.git, "rev-parse", "HEAD"}).value_or("");
        branch = run_program({"git", "-C", options.git, "rev-parse", "--abbrev-ref", "HEAD"}).value_or("unknown");
        dirty = !run_program({"git", "-C", options.git, "status", "--porcelain", "--untracked-files=no"}).value_or("").empty();
    }
    if (commit_full.size() != 40) commit_full = std::string(40, '0');
    const std::string commit = commit_full.substr(0, 9);
    const auto now = std::chrono::system_clock::now();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char date[16], time_text[40];
    std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
    std::snprintf(time_text, sizeof time_text, "%sT%02d:%02d:%02d.%03dZ", date, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis % 1000));
    const std::string build_time = time_text;
    const std::string stamp = commit + "-" + replace_all(build_time, ":", "-");
    const std::string prefix = "/build/" + stamp + "/";

    // Files of the folder.
    std::map<std::string, std::string> files;  // key -> content
    const fs::path root = fs::path(options.root);
    std::vector<fs::path> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).generic_string();
        const std::string name = it->path().filename().string();
        bool skip = !name.empty() && name[0] == '.';
        for (const std::string& ex : options.excludes) {
            if (rel == ex || rel.rfind(ex.back() == '/' ? ex : ex + "/", 0) == 0) skip = true;
        }
        if (skip) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) found.push_back(it->path());
    }
    for (const fs::path& path : found) {
        const std::string rel = fs::relative(path, root).generic_string();
        std::string content = read_all(path);
        if (ends_with(rel, ".html") || ends_with(rel, ".js") || ends_with(rel, ".mjs") || ends_with(rel, ".css") ||
            ends_with(rel, ".webmanifest")) {
            content = replace_all(std::move(content), "__TW_ASSET_VERSION__", stamp);
        }
        files[prefix + rel] = std::move(content);
    }

    const std::string entry = "./build/" + stamp + "/index.html";
    files["/index.html"] =
        "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"cache-control\" content=\"no-cache, no-store, must-revalidate\">\n"
        "<meta http-equiv=\"refresh\" content=\"0; url=" + entry + "\">\n<title>" + options.product +
        "</title>\n</head>\n<body><a href=\"" + entry + "\">Open " + options.product + "</a></body>\n</html>\n";
    files["/asset-version.txt"] = stamp + "\n";
    const std::string release = options.package + "@" + options.version + "+" + commit;
    std::string info = "(function attachTillerwiseReleaseInfo(root) {\n  root.__TILLERWISE_RELEASE_INFO__ = Object.freeze({\n";
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"productName", json_string(options.product)}, {"version", json_string(options.version)},
        {"commit", json_string(commit)}, {"commitFull", json_string(commit_full)}, {"branch", json_string(branch)},
        {"dirty", dirty ? "true" : "false"}, {"buildDate", json_string(date)}, {"buildTime", json_string(build_time)},
        {"assetVersion", json_string(stamp)}, {"source", json_string(root.filename().string())},
        {"distributionTarget", json_string(options.target)}, {"distributionProfile", json_string(options.profile)},
        {"release", json_string(release)}, {"geocodingEndpoint", json_string(options.geocoding_endpoint)}};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        info += "    " + json_string(fields[i].first) + ": " + fields[i].second + (i + 1 < fields.size() ? ",\n" : "\n");
    }
    info += "  });\n})(typeof window !== 'undefined' ? window : typeof self !== 'undefined' ? self : globalThis);\n";
    files[prefix + "js/runtime/app-release-info.js"] = info;
    files[prefix + "js/runtime/observability-config.js"] = observability_config(options, release);

    // Hash sources.
    std::vector<std::string> script_hashes;
    std::vector<std::pair<std::string, std::vector<std::string>>> pages;
    for (const auto& [key, content] : files) {
        if (ends_with(key, ".js") || ends_with(key, ".mjs")) script_hashes.push_back(hash_source(content));
        if (ends_with(key, ".html")) {
            const std::string page = key.rfind(prefix, 0) == 0 ? key.substr(prefix.size()) : key;
            std::vector<std::string> sources;
            for (const std::string& script : inline_scripts(content)) sources.push_back(hash_source(script));
            pages.emplace_back(page, std::move(sources));
        }
    }

    // Blob and table.
    std::vector<std::string> keys;
    std::string blob;
    std::vector<std::pair<uint64_t, uint64_t>> spans;  // offset, stored size
    std::vector<uint64_t> sizes;
    const std::vector<std::string> packed = brotli_all(files, options.quality);
    std::size_t at = 0;
    for (const auto& [key, content] : files) {
        keys.push_back(key);
        spans.emplace_back(blob.size(), packed[at].size());
        sizes.push_back(content.size());
        blob += packed[at++];
    }
    const Layout layout = place_keys(keys);

    const std::string blob_path = fs::absolute(options.out + ".bin").string();
    write_all(blob_path, blob);
    const std::string symbol = "tw_asset_blob_" + options.function;
    std::string cpp;
    cpp += "// Generated by tw-asset-pack from " + options.root + "; do not edit.\n";
    cpp += "#include \"platform/assets/asset_table.hpp\"\n\n";
    cpp += "__asm__(\".section .rodata,\\\"a\\\"\\n.balign 16\\n.global " + symbol + "\\n" + symbol + ":\\n.incbin ";
    cpp += replace_all(replace_all(c_string(blob_path), "\\", "\\\\"), "\"", "\\\"");
    cpp += "\\n.byte 0\\n.previous\\n\");\n";
    cpp += "extern \"C\" const unsigned char " + symbol + "[];\n\n";
    cpp += "namespace {\nusing tillerwise::shell::platform::PackedAsset;\nusing tillerwise::shell::platform::PackedPageHashes;\n\n";
    cpp += "const PackedAsset kSlots[] = {\n";
    for (int index : layout.slots) {
        if (index < 0) {
            cpp += "    {nullptr, 0, 0, 0, 0},\n";
            continue;
        }
        const std::string& key = keys[static_cast<std::size_t>(index)];
        cpp += "    {" + c_string(key) + ", " + std::to_string(key.size()) + ", " +
               std::to_string(spans[static_cast<std::size_t>(index)].first) + "u, " +
               std::to_string(spans[static_cast<std::size_t>(index)].second) + "u, " +
               std::to_string(sizes[static_cast<std::size_t>(index)]) + "u},\n";
    }
    cpp += "};\n\nconst uint32_t kDisplacements[] = {";
    for (std::size_t i = 0; i < layout.displacements.size(); ++i) {
        cpp += (i % 16 == 0 ? "\n    " : " ") + std::to_string(layout.displacements[i]) + "u,";
    }
    cpp += "\n};\n\nconst char* const kScriptHashes[] = {\n";
    for (const std::string& h : script_hashes) cpp += "    " + c_string(h) + ",\n";
    cpp += "    nullptr,\n};\n\n";
    for (std::size_t p = 0; p < pages.size(); ++p) {
        cpp += "const char* const kPage" + std::to_string(p) + "[] = {";
        for (const std::string& h : pages[p].second) cpp += c_string(h) + ", ";
        cpp += "nullptr};\n";
    }
    cpp += "\nconst PackedPageHashes kPages[] = {\n";
    for (std::size_t p = 0; p < pages.size(); ++p) {
        cpp += "    {" + c_string(pages[p].first) + ", kPage" + std::to_string(p) + ", " +
               std::to_string(pages[p].second.size()) + "},\n";
    }
    cpp += "    {nullptr, nullptr, 0},\n};\n\n}  // namespace\n\n";
    cpp += "namespace tillerwise::shell {\n\nconst platform::PackedAssetTable& " + options.function + "() {\n";
    cpp += "    static const platform::PackedAssetTable table{\n";
    cpp += "        " + c_string(stamp) + ",\n";
    cpp += "        " + std::to_string(layout.seed) + "u,\n";
    cpp += "        kSlots, " + std::to_string(layout.slots.size()) + ",\n";
    cpp += "        kDisplacements, " + std::to_string(layout.displacements.size()) + ",\n";
    cpp += "        " + std::to_string(keys.size()) + ",\n";
    cpp += "        " + symbol + ", " + std::to_string(blob.size()) + "u,\n";
    cpp += "        kScriptHashes, " + std::to_string(script_hashes.size()) + ",\n";
    cpp += "        kPages, " + std::to_string(pages.size()) + ",\n";
    cpp += "    };\n    return table;\n}\n\n}  // namespace tillerwise::shell\n";
    write_all(options.out + ".cpp", cpp);
    std::printf("tw-asset-pack: %zu assets, %zu bytes packed, stamp %s\n", keys.size(), blob.size(), stamp.c_str());
    return 0;
}
