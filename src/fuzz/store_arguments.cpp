// Fuzz target: arbitrary bytes as the body of a store command's call (byte 0 odd: a raw body),
// read under the keys and in the order of each store command. Reading stops at the first failure,
// which is the argument error of the key that failed; the names read are checked as the commands
// check them, and an entry name that passes leads to a file directly inside the cache folder.

#include "command_support/store_arguments.hpp"
#include "fuzz/fuzz_ipc_call.hpp"
#include "json/portable_binary/portable_binary.hpp"
#include "sw2/cache/cache_store.hpp"
#include "sw2_v4/encode_request.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace shell = tillerwise::shell;
namespace cache = tillerwise::shell::sw2::cache;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Reads one argument; after the first failure the error names that argument's key.
class Reader {
public:
    explicit Reader(const shell::platform::IpcCall& call) : args_(call) {}
    template <typename Read>
    auto operator()(std::string_view key, Read read) {
        const bool before = args_.failed();
        auto value = read(args_, key);
        if (!before && !value) {
            check(args_.error().rfind("invalid args `" + std::string(key) + "` for command `fuzz`: ", 0) == 0);
        }
        check(!before || (!value && args_.error() == error_));
        error_ = args_.error();
        return value;
    }

private:
    shell::StoreArguments args_;
    std::string error_;
};

const auto text = [](shell::StoreArguments& a, std::string_view k) { return a.text(k); };
const auto texts = [](shell::StoreArguments& a, std::string_view k) { return a.texts(k); };
const auto optional_texts = [](shell::StoreArguments& a, std::string_view k) { return a.optional_texts(k); };
const auto u64 = [](shell::StoreArguments& a, std::string_view k) { return a.u64(k); };
const auto optional_u32 = [](shell::StoreArguments& a, std::string_view k) { return a.optional_u32(k); };
const auto value = [](shell::StoreArguments& a, std::string_view k) { return a.value(k); };
const auto optional_value = [](shell::StoreArguments& a, std::string_view k) { return a.optional_value(k); };
const auto encode_request = [](shell::StoreArguments& a, std::string_view k) {
    return a.record<tillerwise::core::sw2_v4::Sw2EncodeColumnarRequest>(k);
};

void check_entry_name(const std::string& name) {
    const std::string dir = "/cache";
    auto path = cache::cache_entry_path(dir, name);
    if (!path) return;
    const std::string_view file = std::string_view(*path).substr(dir.size() + 1);
    check(path->rfind(dir + "/", 0) == 0 && !file.empty() && file.find('/') == std::string_view::npos);
    check(file != "." && file != ".." && cache::is_sw2_entry_name(file) && !cache::is_internal_cache_file(file));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const shell::platform::IpcCall call = fuzz_ipc_call(data, size);

    {  // an entry's reads, rewrite and open preparation
        Reader read(call);
        if (auto entry = read("entryName", text)) check_entry_name(*entry);
        (void)read("patchedMeta", value);
        (void)read("keepKeys", optional_texts);
    }
    {  // the listing
        Reader read(call);
        (void)read("limit", optional_u32);
        (void)read("deadlineMs", optional_u32);
    }
    {  // an import stage's commit
        Reader read(call);
        if (auto stage = read("stageId", text)) {
            if (auto id = cache::validate_write_id(*stage)) check(id->find('/') == std::string::npos);
        }
        if (auto entry = read("entryName", text)) check_entry_name(*entry);
        (void)read("patchedMeta", optional_value);
    }
    {  // a whole metadata argument: read from the text as through a tree
        shell::StoreArguments through_tree(call);
        shell::StoreArguments from_text(call, {"patchedMeta"});
        const auto a = through_tree.optional_document("patchedMeta");
        const auto b = from_text.optional_document("patchedMeta");
        check(a.has_value() == b.has_value() && through_tree.error() == from_text.error());
        if (a) check(a->has_value() == b->has_value());
        if (a && *a) {
            check(**a == **b);
            namespace binary = tillerwise::core::json::portable_binary;
            auto x = binary::encode_canonical_value(**a);
            auto y = binary::encode_canonical_value(**b);
            check(x.ok() == y.ok() && (!x.ok() || *x == *y));
        }
    }
    {  // the encoders
        Reader read(call);
        (void)read("request", encode_request);
        (void)read("policy", optional_value);
    }
    {  // incoming files and media
        Reader read(call);
        (void)read("paths", texts);
        (void)read("token", text);
        (void)read("start", u64);
        (void)read("end", u64);
        (void)read("persistentId", text);
        (void)read("path", text);
        (void)read("id", text);
    }
    return 0;
}
