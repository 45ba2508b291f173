// tw_stage_import <provider> <in> [--commit]: the road a file dropped on the page takes in the
// program, as one process: the import command that parses the file and stages each SW2 file it
// gives in a log cache (a fresh folder, removed at the end), and with --commit then the commit of
// every stage with the whole metadata the page sends when it changes one member (the stage's
// "meta" with another "timeZone", as when the log's position gives a zone other than UTC). The
// page holds the commits' arguments until it makes each call: here each text waits in a file of
// its own until its commit is made, so that the commit's figure counts only the call at hand,
// and its answer is written as the program writes it.
// Prints the reply's size, the staged SW2 bytes, the resident memory before the import and the
// peak of each step; with TW_PEAK_RSS_FILE set, writes "<before> <stage peak> <commit peak>
// <reply bytes> <SW2 bytes>" there (the commit's peak is measured from the end of the stage, 0
// without --commit); with TW_STAGE_REPLY_FILE set, writes the stage's reply there; with
// TW_STAGE_CACHE_DIR set, leaves the cache folder (its SW2 files and manifest) at that path
// instead of removing it.

#include "own_peak.hpp"

#include "base/large_buffer.hpp"
#include "command_support/store_arguments.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "sw2/cache/import_stage.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace cache = tillerwise::shell::sw2::cache;
namespace json = tillerwise::core::json;

namespace {

template <typename Bytes>
bool read_file(const char* path, Bytes& out) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    static char chunk[1 << 16];
    while (true) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, f);
        out.insert(out.end(), chunk, chunk + n);
        if (n < sizeof chunk) break;
    }
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

bool write_file(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

// The peak so far is forgotten: the next reading is the peak from here on.
void reset_peak() {
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool commit = argc == 4 && std::strcmp(argv[3], "--commit") == 0;
    if (argc < 3 || argc > 4 || (argc == 4 && !commit)) {
        std::fprintf(stderr, "usage: tw_stage_import <provider> <in> [--commit]\n");
        return 2;
    }
    char dir_template[] = "/tmp/tw-stage-import-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) return 1;
    const std::string dir = dir_template;
    char args_template[] = "/tmp/tw-stage-args-XXXXXX";
    if (::mkdtemp(args_template) == nullptr) return 1;
    const std::string args_dir = args_template;
    const auto finish = [&](int code) {
        std::error_code ignored;
        std::filesystem::remove_all(args_dir, ignored);
        if (const char* keep = std::getenv("TW_STAGE_CACHE_DIR"); keep != nullptr && code == 0) {
            std::filesystem::remove_all(keep, ignored);
            std::filesystem::rename(dir, keep, ignored);
            if (!ignored) return code;
        }
        std::filesystem::remove_all(dir, ignored);
        return code;
    };

    const auto request_of = [&](const std::string& path, tillerwise::core::imports::NativeImportSourceRequest& request) {
        request.provider_id = argv[1];
        request.file_name = path.substr(path.find_last_of('/') + 1);
        request.metadata_patch = json::Value::object();
        request.payload_mode = "raw";
        if (read_file(path.c_str(), request.bytes)) return true;
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    };
    tillerwise::shell::Sw2ImportStageState state;
    // A small file of the same kind first, as a program that has imported before: the code and
    // the allocator's first pages are then in place before the figure the import starts from.
    if (const char* warm = std::getenv("TW_WARM_FILE"); warm != nullptr) {
        tillerwise::core::imports::NativeImportSourceRequest first;
        if (!request_of(warm, first)) return finish(1);
        auto warmed = cache::stage_import_source(dir, state, std::move(first));
        if (!warmed) {
            std::fprintf(stderr, "%s\n", warmed.error().c_str());
            return finish(1);
        }
        for (std::size_t at = warmed->find("\"stageId\":\""); at != std::string::npos;
             at = warmed->find("\"stageId\":\"", at + 1)) {
            const std::size_t from = at + 11;
            (void)cache::abort_sw2_v4_import_stage(dir, state, warmed->substr(from, warmed->find('"', from) - from));
        }
        reset_peak();
    }
    // The file's bytes count in the import's memory, as its request holds them.
    const unsigned long long before = own_rss_bytes();
    tillerwise::core::imports::NativeImportSourceRequest request;
    if (!request_of(argv[2], request)) return finish(1);
    auto reply = cache::stage_import_source(dir, state, std::move(request));
    if (!reply) {
        std::fprintf(stderr, "%s\n", reply.error().c_str());
        return finish(1);
    }
    const unsigned long long stage_peak = own_peak_rss_bytes();
    const unsigned long long reply_bytes = reply->size();
    if (const char* reply_file = std::getenv("TW_STAGE_REPLY_FILE"); reply_file != nullptr) {
        std::FILE* f = std::fopen(reply_file, "wb");
        if (f == nullptr || std::fwrite(reply->data(), 1, reply->size(), f) != reply->size() || std::fclose(f) != 0) {
            return finish(1);
        }
    }

    // The staged files' sizes, read from the text; the reply is parsed (as the page parses it)
    // only for the commit, after the stage's peak was read.
    unsigned long long sw2_bytes = 0;
    for (std::size_t at = reply->find("\"stagedBytes\":"); at != std::string::npos;
         at = reply->find("\"stagedBytes\":", at + 1)) {
        sw2_bytes += std::strtoull(reply->c_str() + at + 14, nullptr, 10);
    }
    // What the page sends back: each stage's metadata with the one member it changed, as the text
    // of the commit's arguments (kept in a file until its call), which the commit reads as the
    // program reads a call's, when it is made.
    struct Stage {
        std::string id;
        std::string arguments_path;
    };
    std::vector<Stage> stages;
    if (commit) {
        auto answer = json::parse(*reply);
        std::string().swap(*reply);
        const json::Value* list = answer ? answer->find("stages") : nullptr;
        if (list == nullptr || !list->is_array()) {
            std::fprintf(stderr, "the reply has no stages\n");
            return finish(1);
        }
        for (const json::Value& stage : list->as_array()) {
            const json::Value* id = stage.find("stageId");
            const json::Value* meta = stage.find("meta");
            if (id == nullptr || !id->is_string() || meta == nullptr) return finish(1);
            json::Value patched = *meta;
            patched.set("timeZone", json::Value::string("Europe/Paris"));
            const std::string path = args_dir + "/commit-" + std::to_string(stages.size() + 1) + ".json";
            if (!write_file(path, "{\"patchedMeta\":" + json::to_text(patched) + "}")) return finish(1);
            stages.push_back({id->as_string(), path});
        }
    }
    unsigned long long commit_peak = 0;
    if (commit) {
        // What the page's side of this process freed is not counted in the commit's figure.
        tillerwise::core::release_free_heap();
        reset_peak();
        for (std::size_t i = 0; i < stages.size(); ++i) {
            const std::string entry = "bench-" + std::to_string(i + 1) + ".sw2";
            tillerwise::shell::platform::IpcCall call;
            call.command = "commit_sw2_v4_import_stage";
            std::error_code size_error;
            call.body.data.clear();
            call.body.data.reserve(std::filesystem::file_size(stages[i].arguments_path, size_error));
            if (!read_file(stages[i].arguments_path.c_str(), call.body.data)) return finish(1);
            std::filesystem::remove(stages[i].arguments_path, size_error);
            tillerwise::shell::StoreArguments args(call, {"patchedMeta"});
            auto patched = args.optional_document("patchedMeta");
            std::string().swap(call.body.data);
            if (!patched || !*patched) return finish(1);
            auto committed = cache::commit_sw2_v4_import_stage(dir, state, stages[i].id, entry, &**patched);
            if (!committed) {
                std::fprintf(stderr, "%s\n", committed.error().c_str());
                return finish(1);
            }
            // The answer the program sends back, with the metadata written.
            const std::string answer = cache::commit_result_json(*committed);
            if (answer.empty()) return finish(1);
        }
        commit_peak = own_peak_rss_bytes();
    }
    std::printf("reply %llu bytes, SW2 %llu bytes, before %.1f MiB, stage peak %.1f MiB, commit peak %.1f MiB\n",
                reply_bytes, sw2_bytes, before / 1048576.0, stage_peak / 1048576.0, commit_peak / 1048576.0);
    if (const char* peak_file = std::getenv("TW_PEAK_RSS_FILE"); peak_file != nullptr) {
        std::FILE* f = std::fopen(peak_file, "w");
        if (f == nullptr) return finish(1);
        std::fprintf(f, "%llu %llu %llu %llu %llu\n", before, stage_peak, commit_peak, reply_bytes, sw2_bytes);
        if (std::fclose(f) != 0) return finish(1);
    }
    return finish(0);
}
