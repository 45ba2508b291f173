#include "lib/store_commands.hpp"

#include "command_support/ipc_arguments.hpp"
#include "core_session/core_session_host_state.hpp"
#include "imports/saved_log/saved_log_open.hpp"
#include "imports/source_import.hpp"
#include "incoming_files/incoming_files.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "lib/ipc_commands.hpp"
#include "platform/app/app.hpp"
#include "sw2/cache/cache_store.hpp"
#include "sw2/cache/import_stage.hpp"
#include "sw2/thumbnail.hpp"
#include "sw2_v4/encode_request.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/policy.hpp"
#include "video_media/video_media.hpp"
#include "video_media/video_media_registry_state.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::shell {
namespace {
struct Sw2EncodeBytesResult {
    std::vector<uint8_t> bytes;
    core::sw2_v4::Sw2V4EncodeResult diagnostics;
    uint32_t format_version = 4;
    std::optional<core::sw2::LibraryThumbnailPayload> thumbnail;
};
struct Sw2V4EncodeBytesResult {
    std::vector<uint8_t> bytes;
    core::sw2_v4::Sw2V4EncodeResult report;
    core::sw2::LibraryThumbnailPayload thumbnail;
};
}  // namespace
}  // namespace tillerwise::shell

template <>
struct tillerwise::core::json::RecordContract<tillerwise::shell::Sw2EncodeBytesResult> {
    using T = tillerwise::shell::Sw2EncodeBytesResult;
    static constexpr std::string_view name = "Sw2EncodeBytesResult";
    static constexpr auto fields =
        std::make_tuple(field("bytes", &T::bytes), field("diagnostics", &T::diagnostics),
                        field("formatVersion", &T::format_version), field("thumbnail", &T::thumbnail));
};

template <>
struct tillerwise::core::json::RecordContract<tillerwise::shell::Sw2V4EncodeBytesResult> {
    using T = tillerwise::shell::Sw2V4EncodeBytesResult;
    static constexpr std::string_view name = "Sw2V4EncodeBytesResult";
    static constexpr auto fields = std::make_tuple(field("bytes", &T::bytes), field("report", &T::report),
                                                   field("thumbnail", &T::thumbnail));
};

namespace tillerwise::shell {

namespace {

namespace json = core::json;
namespace cache = sw2::cache;
using platform::App;
using platform::IpcCall;
using platform::IpcResponder;

// The named arguments of one call, read in order; the first failure is the argument error.
class Args {
public:
    Args(const IpcCall& call) : call_(call) {
        if (call.body.kind == platform::IpcBody::Kind::json) {
            auto parsed = json::parse(call.body.data);
            if (!parsed) {
                unreadable_ = parsed.error().text();
            } else if (parsed->is_object()) {
                object_ = std::move(*parsed);
            }
        }
    }

    const std::string& error() const { return error_; }
    bool failed() const { return !error_.empty(); }

    std::optional<std::string> text(std::string_view key) {
        const json::Value* v = required(key);
        if (v == nullptr) return std::nullopt;
        if (!v->is_string()) return invalid(key, *v, "a string"), std::nullopt;
        return v->as_string();
    }

    std::optional<std::vector<std::string>> texts(std::string_view key) {
        const json::Value* v = required(key);
        if (v == nullptr) return std::nullopt;
        return list(key, *v);
    }

    // Absent or null: none given.
    std::optional<std::optional<std::vector<std::string>>> optional_texts(std::string_view key) {
        const json::Value* v = optional(key);
        if (failed()) return std::nullopt;
        if (v == nullptr) return std::optional<std::vector<std::string>>();
        auto items = list(key, *v);
        if (!items) return std::nullopt;
        return std::optional<std::vector<std::string>>(std::move(*items));
    }

    std::optional<uint64_t> u64(std::string_view key) {
        const json::Value* v = required(key);
        if (v == nullptr) return std::nullopt;
        if (v->kind() != json::Value::Kind::unsigned_integer) return invalid(key, *v, "u64"), std::nullopt;
        return v->as_unsigned();
    }

    std::optional<std::optional<uint32_t>> optional_u32(std::string_view key) {
        const json::Value* v = optional(key);
        if (failed()) return std::nullopt;
        if (v == nullptr) return std::optional<uint32_t>();
        if (v->kind() != json::Value::Kind::unsigned_integer || v->as_unsigned() > UINT32_MAX) {
            return invalid(key, *v, "u32"), std::nullopt;
        }
        return std::optional<uint32_t>(static_cast<uint32_t>(v->as_unsigned()));
    }

    template <typename T>
    std::optional<T> record(std::string_view key) {
        const json::Value* v = required(key);
        if (v == nullptr) return std::nullopt;
        auto decoded = json::decode_value<T>(*v);
        if (!decoded) {
            error_ = prefix(key) + decoded.error().text();
            return std::nullopt;
        }
        return std::move(*decoded);
    }

    // Absent or null: nothing; otherwise the value.
    std::optional<std::optional<json::Value>> optional_value(std::string_view key) {
        const json::Value* v = optional(key);
        if (failed()) return std::nullopt;
        if (v == nullptr) return std::optional<json::Value>();
        return std::optional<json::Value>(*v);
    }

    std::optional<json::Value> value(std::string_view key) {
        const json::Value* v = required(key);
        if (v == nullptr) return std::nullopt;
        return *v;
    }

private:
    std::string prefix(std::string_view key) const {
        return "invalid args `" + std::string(key) + "` for command `" + call_.command + "`: ";
    }

    const json::Value* lookup(std::string_view key, bool needed) {
        if (failed()) return nullptr;
        if (call_.body.kind == platform::IpcBody::Kind::raw) {
            error_ = prefix(key) + "command " + call_.command + " expected a value for key " + std::string(key) +
                     " but the IPC call used a bytes payload";
            return nullptr;
        }
        if (unreadable_) {
            // A body that is not JSON is refused as the argument decoder refuses it. One that is
            // (the value tree refused a member, one nested too deeply) has its members read one
            // by one, so that a member's failure is told under its own key.
            IpcArguments args(call_);
            if (auto failure = args.body_failure(key)) {
                error_ = std::move(*failure);
                return nullptr;
            }
            if (needed) {
                auto member = args.required<json::Value>(key);
                if (!member) return error_ = std::move(member).error(), nullptr;
                return &read_alone_.emplace_back(std::move(member).value());
            }
            auto member = args.optional<json::Value>(key);
            if (!member) return error_ = std::move(member).error(), nullptr;
            return *member ? &read_alone_.emplace_back(std::move(**member)) : nullptr;
        }
        const json::Value* v = object_.find(key);
        if (v == nullptr && needed) {
            error_ = prefix(key) + "command " + call_.command + " missing required key " + std::string(key);
        }
        return v;
    }
    const json::Value* required(std::string_view key) { return lookup(key, true); }
    const json::Value* optional(std::string_view key) {
        const json::Value* v = lookup(key, false);
        return v != nullptr && v->is_null() ? nullptr : v;
    }

    static std::string kind_name(const json::Value& v) {
        switch (v.kind()) {
            case json::Value::Kind::null: return "null";
            case json::Value::Kind::boolean: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
            case json::Value::Kind::unsigned_integer:
            case json::Value::Kind::signed_integer: return "integer `" + json::to_text(v) + "`";
            case json::Value::Kind::floating: return "floating point `" + json::to_text(v) + "`";
            case json::Value::Kind::string: return "string " + json::to_text(v);
            case json::Value::Kind::array: return "sequence";
            default: return "map";
        }
    }

    void invalid(std::string_view key, const json::Value& v, std::string_view expected) {
        error_ = prefix(key) + "invalid type: " + kind_name(v) + ", expected " + std::string(expected);
    }

    std::optional<std::vector<std::string>> list(std::string_view key, const json::Value& v) {
        if (!v.is_array()) return invalid(key, v, "a sequence"), std::nullopt;
        std::vector<std::string> out;
        for (const json::Value& item : v.as_array()) {
            if (!item.is_string()) return invalid(key, item, "a string"), std::nullopt;
            out.push_back(item.as_string());
        }
        return out;
    }

    const IpcCall& call_;
    json::Value object_ = json::Value::object();
    std::optional<std::string> unreadable_;  // the reader's message for a body that is not JSON
    std::deque<json::Value> read_alone_;     // members read from their own text
    std::string error_;
};

template <typename T>
void reply(IpcResponder& responder, const core::Result<T>& result, std::string (*to_json)(const T&)) {
    if (!result) return responder.reject_message(result.error());
    responder.resolve_json(to_json(*result));
}

void reply_status(IpcResponder& responder, const core::Status<std::string>& status) {
    if (!status) return responder.reject_message(status.error());
    responder.resolve_json("null");
}

std::string bool_json(const bool& v) { return v ? "true" : "false"; }
std::string text_json(const std::string& v) { return v; }
std::string meta_json(const core::sw2::Sw2MetaOnly& meta) { return json::encode_text(meta); }

// Runs `job` on the worker pool and answers from there; a job that throws is answered with
// `interrupted`.
void on_pool(App& app, IpcResponder responder, std::string interrupted,
             std::function<void(IpcResponder&)> job) {
    auto owned = std::make_shared<IpcResponder>(std::move(responder));
    app.workers().post([owned, interrupted = std::move(interrupted), job = std::move(job)]() {
        try {
            job(*owned);
        } catch (const std::exception& e) {
            owned->reject_message(interrupted.empty() ? std::string(e.what()) : interrupted);
        } catch (...) {
            owned->reject_message(interrupted.empty() ? std::string("the task failed") : interrupted);
        }
    });
}

// The cache folder of the call, or the call rejected.
std::optional<std::string> cache_dir(App& app, IpcResponder& responder) {
    auto dir = cache::sw2_cache_dir(app);
    if (!dir) {
        responder.reject_message(dir.error());
        return std::nullopt;
    }
    return *dir;
}

void with_entry_name(platform::IpcCommandTable& table, std::string name,
                     void (*body)(App&, const std::string& dir, const std::string& entry, IpcResponder&)) {
    table.add(name, [body](App& app, IpcCall& call, IpcResponder responder) {
        Args args(call);
        auto entry = args.text("entryName");
        if (!entry) return responder.reject_message(args.error());
        auto dir = cache_dir(app, responder);
        if (!dir) return;
        body(app, *dir, *entry, responder);
    });
}

// The entry name of a raw-body write, from its header (printable ASCII and tabs only), or the
// call rejected.
std::optional<std::string> header_entry_name(IpcCall& call, IpcResponder& responder) {
    const std::string* header = call.header("x-tillerwise-cache-entry");
    if (header == nullptr) {
        responder.reject_message("Missing x-tillerwise-cache-entry request header.");
        return std::nullopt;
    }
    for (char c : *header) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) {
            responder.reject_message("Invalid x-tillerwise-cache-entry request header.");
            return std::nullopt;
        }
    }
    auto name = cache::check_entry_name_chars(*header);
    if (!name) {
        responder.reject_message(name.error());
        return std::nullopt;
    }
    return *name;
}

std::span<const uint8_t> body_bytes(const IpcCall& call) {
    return {reinterpret_cast<const uint8_t*>(call.body.data.data()), call.body.data.size()};
}

std::function<bool(const std::string&)> access_of(App& app) {
    return [&app](const std::string& path) { return app.access_scope().allows(path); };
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// One import source parsed and each SW2 file that it gives staged in the cache, so that the
// files need not cross the IPC boundary twice. The files staged are the ones an import keeps:
// the split outputs when there are any, else the one file. The reply is JSON: "result" (the
// import's result with its byte fields empty), "stages" (one stage result per file, in order),
// "stageError" (the message of a stage that failed, every stage then aborted; null), "parseMs"
// and "stageMs". A parse that fails, or a file that is empty, fails the call.
core::Result<std::string> stage_import_source(const std::string& dir, Sw2ImportStageState& state,
                                              core::imports::NativeImportSourceRequest request) {
    const auto parse_start = std::chrono::steady_clock::now();
    auto parsed = core::imports::parse_native_import_source(std::move(request), static_cast<double>(cache::unix_time_ms()));
    if (!parsed) return core::err(parsed.error());
    const double parse_ms = ms_since(parse_start);
    core::imports::NativeImportSourceResult& result = *parsed;
    std::vector<std::vector<uint8_t>*> files;
    if (result.split_outputs.empty()) {
        if (result.bytes.empty()) return core::err(std::string("Native import returned empty SW2 bytes."));
        files.push_back(&result.bytes);
    } else {
        for (std::size_t i = 0; i < result.split_outputs.size(); ++i) {
            if (result.split_outputs[i].bytes.empty()) {
                return core::err("Native import split output " + std::to_string(i + 1) + " returned empty SW2 bytes.");
            }
            files.push_back(&result.split_outputs[i].bytes);
        }
        std::vector<uint8_t>().swap(result.bytes);
    }
    const auto stage_start = std::chrono::steady_clock::now();
    std::vector<cache::Sw2ImportStaged> stages;
    std::optional<std::string> failure;
    for (std::vector<uint8_t>* file : files) {
        auto staged = cache::stage_sw2_v4_import_bytes(dir, state, *file);
        if (!staged) {
            failure = staged.error();
            break;
        }
        stages.push_back(std::move(*staged));
        std::vector<uint8_t>().swap(*file);
    }
    if (failure) {
        for (const auto& staged : stages) (void)cache::abort_sw2_v4_import_stage(dir, state, staged.stage_id);
        stages.clear();
        for (std::vector<uint8_t>* file : files) std::vector<uint8_t>().swap(*file);
    }
    const double stage_ms = ms_since(stage_start);
    std::string out = "{\"result\":" + json::encode_text(result) + ",\"stages\":[";
    for (std::size_t i = 0; i < stages.size(); ++i) {
        if (i) out += ',';
        out += stages[i].json;
    }
    out += "],\"stageError\":";
    out += failure ? json::to_text(json::Value::string(*failure)) : std::string("null");
    out += ",\"parseMs\":" + json::to_text(json::Value::floating(parse_ms));
    out += ",\"stageMs\":" + json::to_text(json::Value::floating(stage_ms)) + "}";
    return out;
}

void register_cache_commands(platform::IpcCommandTable& table) {
    table.add("get_sw2_cache_manifest_stats", [](App& app, IpcCall&, IpcResponder responder) {
        auto dir = cache_dir(app, responder);
        if (!dir) return;
        reply(responder, cache::get_sw2_cache_manifest_stats(*dir), &cache::manifest_stats_json);
    });
    table.add("open_sw2_cache_dir", [](App& app, IpcCall&, IpcResponder responder) {
        if (!app.backend().shows_page_on_this_screen()) {
            return responder.reject_message("Failed to open SW2 cache directory: the page is not shown on this computer's screen.");
        }
        auto dir = cache_dir(app, responder);
        if (!dir) return;
        reply_status(responder, cache::open_sw2_cache_dir(*dir));
    });
    with_entry_name(table, "stat_sw2_cache_entry", [](App&, const std::string& dir, const std::string& entry,
                                                      IpcResponder& responder) {
        auto path = cache::cache_entry_path(dir, entry);
        if (!path) return responder.reject_message(path.error());
        reply(responder, cache::stat_cache_file(*path), &cache::entry_stat_json);
    });
    with_entry_name(table, "read_sw2_cache_entry_binary", [](App&, const std::string& dir, const std::string& entry,
                                                             IpcResponder& responder) {
        auto bytes = cache::read_sw2_cache_entry_bytes(dir, entry);
        if (!bytes) return responder.reject_message(bytes.error());
        responder.resolve_bytes(std::string(bytes->begin(), bytes->end()));
    });
    with_entry_name(table, "scan_sw2_cache_entry_meta", [](App&, const std::string& dir, const std::string& entry,
                                                           IpcResponder& responder) {
        auto path = cache::cache_entry_path(dir, entry);
        if (!path) return responder.reject_message(path.error());
        reply(responder, cache::read_sw2_entry_meta(*path), &meta_json);
    });
    with_entry_name(table, "remove_sw2_cache_entry", [](App&, const std::string& dir, const std::string& entry,
                                                        IpcResponder& responder) {
        reply_status(responder, cache::remove_sw2_cache_entry(dir, entry));
    });
    table.add("write_sw2_cache_entry_binary", [](App& app, IpcCall& call, IpcResponder responder) {
        auto name = header_entry_name(call, responder);
        if (!name) return;
        if (call.body.kind != platform::IpcBody::Kind::raw) {
            return responder.reject_message(
                "SW2 cache write requires a raw binary IPC body; JSON byte arrays are forbidden.");
        }
        if (call.body.data.empty()) return responder.reject_message("SW2 cache write bytes are empty.");
        auto dir = cache_dir(app, responder);
        if (!dir) return;
        reply(responder, cache::write_cache_entry_bytes(*dir, *name, body_bytes(call)), &cache::entry_stat_json);
    });
    table.add("write_cache_side_file", [](App& app, IpcCall& call, IpcResponder responder) {
        auto name = header_entry_name(call, responder);
        if (!name) return;
        if (call.body.kind != platform::IpcBody::Kind::raw) {
            return responder.reject_message("Cache side file write requires a raw IPC body.");
        }
        auto dir = cache_dir(app, responder);
        if (!dir) return;
        reply(responder, cache::write_cache_side_file(*dir, *name, body_bytes(call)), &cache::entry_stat_json);
    });
    table.add("rewrite_sw2_cache_entry_metadata", [](App& app, IpcCall& call, IpcResponder responder) {
        Args args(call);
        auto entry = args.text("entryName");
        auto patched = args.value("patchedMeta");
        if (!entry || !patched) return responder.reject_message(args.error());
        auto dir = cache_dir(app, responder);
        if (!dir) return;
        reply(responder, cache::rewrite_sw2_cache_entry_metadata(*dir, *entry, *patched), &meta_json);
    });
    table.add("prepare_sw2_cache_entry_open_columnar_packed", [](App& app, IpcCall& call, IpcResponder responder) {
        Args args(call);
        auto entry = args.text("entryName");
        auto keep = args.optional_texts("keepKeys");
        if (!entry || !keep) return responder.reject_message(args.error());
        auto dir = cache_dir(app, responder);
        if (!dir) return;
        auto result = cache::prepare_sw2_cache_entry_open_columnar_packed(*dir, *entry, *keep);
        if (!result) return responder.reject_message(result.error());
        responder.resolve_json(core::sw2::sw2_cache_open_columnar_result_to_json_text(*result));
    });
    table.add("list_sw2_cache_entry_meta", [](App& app, IpcCall& call, IpcResponder responder) {
        Args args(call);
        auto limit = args.optional_u32("limit");
        auto deadline = args.optional_u32("deadlineMs");
        if (!limit || !deadline) return responder.reject_message(args.error());
        on_pool(app, std::move(responder), "Logs refresh could not finish.",
                [&app, limit = *limit, deadline = *deadline](IpcResponder& r) {
                    auto dir = cache::sw2_cache_dir(app);
                    if (!dir) return r.reject_message(dir.error());
                    reply(r, cache::list_sw2_cache_entry_meta_internal(*dir, limit, deadline), &cache::listing_json);
                });
    });
    table.add("get_sw2_cache_dir_state", [](App& app, IpcCall&, IpcResponder responder) {
        on_pool(app, std::move(responder), "Saved log number repair could not finish.", [&app](IpcResponder& r) {
            auto dir = cache::sw2_cache_dir(app);
            if (!dir) return r.reject_message(dir.error());
            auto repaired = cache::repair_legacy_cache_boat_numbers(*dir);
            cache::Sw2CacheDirState state{std::string(cache::kCacheDirStateName), std::nullopt};
            if (!repaired) state.boat_number_repair_error = repaired.error();
            r.resolve_json(cache::dir_state_json(state));
        });
    });
    table.add("prepare_saved_log_cache_entry_packed", [](App& app, IpcCall& call, IpcResponder responder) {
        Args args(call);
        auto entry = args.text("entryName");
        if (!entry) return responder.reject_message(args.error());
        const auto submitted = std::chrono::steady_clock::now();
        on_pool(app, std::move(responder), "", [&app, entry = *entry, submitted](IpcResponder& r) {
            auto dir = cache::sw2_cache_dir(app);
            if (!dir) return r.reject_message(dir.error());
            auto packed = cache::prepare_saved_log_cache_entry_packed(*dir, entry, submitted);
            if (!packed) return r.reject_message(packed.error());
            r.resolve_bytes(std::move(*packed));
        });
    });
    table.add("stage_sw2_v4_import", [](App& app, IpcCall& call, IpcResponder responder) {
        auto state = app.state<Sw2ImportStageState>();
        if (!state) return responder.reject_message("SW2 import stage state is unavailable.");
        auto dir = cache_dir(app, responder);
        if (!dir) return;
        const std::string* body = call.body.kind == platform::IpcBody::Kind::raw ? &call.body.data : nullptr;
        reply(responder, cache::stage_sw2_v4_import(*dir, *state, body), &text_json);
    });
    table.add("stage_import_source_native", [](App& app, IpcCall& call, IpcResponder responder) {
        auto state = app.state<Sw2ImportStageState>();
        if (!state) return responder.reject_message("SW2 import stage state is unavailable.");
        auto request = read_native_import_source_request(call);
        if (!request) return responder.reject_message(request.error());
        std::string().swap(call.body.data);  // the request holds the bytes now
        auto dir = cache_dir(app, responder);
        if (!dir) return;
        reply(responder, stage_import_source(*dir, *state, std::move(*request)), &text_json);
    });
    table.add("commit_sw2_v4_import_stage", [](App& app, IpcCall& call, IpcResponder responder) {
        auto state = app.state<Sw2ImportStageState>();
        if (!state) return responder.reject_message("SW2 import stage state is unavailable.");
        Args args(call);
        auto stage = args.text("stageId");
        auto entry = args.text("entryName");
        auto patched = args.optional_value("patchedMeta");  // the file's whole metadata, rewritten before the commit
        if (!stage || !entry || !patched) return responder.reject_message(args.error());
        auto dir = cache_dir(app, responder);
        if (!dir) return;
        reply(responder,
              cache::commit_sw2_v4_import_stage(*dir, *state, *stage, *entry, *patched ? &**patched : nullptr),
              &cache::commit_result_json);
    });
    table.add("abort_sw2_v4_import_stage", [](App& app, IpcCall& call, IpcResponder responder) {
        auto state = app.state<Sw2ImportStageState>();
        if (!state) return responder.reject_message("SW2 import stage state is unavailable.");
        Args args(call);
        auto stage = args.text("stageId");
        if (!stage) return responder.reject_message(args.error());
        reply(responder, cache::abort_sw2_v4_import_stage(std::string(), *state, *stage), &bool_json);
    });
}

core::sw2_v4::Sw2V4WritePolicy speed_first_policy() {
    return core::sw2_v4::Sw2V4WritePolicy::speed_first(core::sw2_v4::Sw2V4Codec::lz4);
}

void register_encode_commands(platform::IpcCommandTable& table) {
    table.add("encode_sw2_columnar_bytes", [](App&, IpcCall& call, IpcResponder responder) {
        Args args(call);
        auto request = args.record<core::sw2_v4::Sw2EncodeColumnarRequest>("request");
        if (!request) return responder.reject_message(args.error());
        auto out = core::sw2_v4::encode_sw2_v4_request(*request, speed_first_policy(),
                                                       static_cast<double>(cache::unix_time_ms()));
        if (!out) return responder.reject_message(out.error());
        Sw2EncodeBytesResult result{std::move(out->bytes), std::move(out->report), 4, std::move(out->thumbnail)};
        responder.resolve_json(json::encode_text(result));
    });
    table.add("encode_sw2_v4_columnar_bytes", [](App&, IpcCall& call, IpcResponder responder) {
        Args args(call);
        auto request = args.record<core::sw2_v4::Sw2EncodeColumnarRequest>("request");
        auto policy_value = args.optional_value("policy");
        if (!request || !policy_value) return responder.reject_message(args.error());
        core::sw2_v4::Sw2V4WritePolicy policy = speed_first_policy();
        if (*policy_value) {
            auto decoded = json::decode_value<core::sw2_v4::Sw2V4WritePolicy>(**policy_value);
            if (!decoded) return responder.reject_message("Invalid SW2 v4 write policy: " + decoded.error().text());
            policy = std::move(*decoded);
        }
        auto out = core::sw2_v4::encode_sw2_v4_request(*request, policy, static_cast<double>(cache::unix_time_ms()));
        if (!out) return responder.reject_message(out.error());
        Sw2V4EncodeBytesResult result{std::move(out->bytes), std::move(out->report), std::move(out->thumbnail)};
        responder.resolve_json(json::encode_text(result));
    });
}

void register_incoming_commands(platform::IpcCommandTable& table) {
    table.add("incoming_log_batches", [](App& app, IpcCall&, IpcResponder responder) {
        auto files = app.state<IncomingFiles>();
        if (!files) return responder.reject_message("File handoff unavailable");
        reply(responder, incoming_log_batches(app, *files), &text_json);
    });
    table.add("acknowledge_incoming_logs", [](App& app, IpcCall& call, IpcResponder responder) {
        Args args(call);
        auto id = args.text("id");
        if (!id) return responder.reject_message(args.error());
        auto files = app.state<IncomingFiles>();
        if (!files) return responder.reject_message("File handoff unavailable");
        reply_status(responder, acknowledge_incoming_logs(*files, share_inbox_dir(app), *id));
    });
    table.add("stage_dropped_logs", [](App& app, IpcCall& call, IpcResponder responder) {
        Args args(call);
        auto paths = args.texts("paths");
        if (!paths) return responder.reject_message(args.error());
        auto files = app.state<IncomingFiles>();
        if (!files) return responder.reject_message("File drop unavailable");
        reply(responder, stage_dropped_logs(*files, *paths, access_of(app)), &text_json);
    });
    table.add("read_incoming_log", [](App& app, IpcCall& call, IpcResponder responder) {
        Args args(call);
        auto token = args.text("token");
        auto start = args.u64("start");
        auto end = args.u64("end");
        if (!token || !start || !end) return responder.reject_message(args.error());
        auto files = app.state<IncomingFiles>();
        if (!files) return responder.reject_message("File handoff unavailable");
        auto path = resolve_incoming_read(*files, *token, *start, *end);
        if (!path) return responder.reject_message(path.error());
        on_pool(app, std::move(responder), "File handoff interrupted",
                [path = *path, start = *start, end = *end](IpcResponder& r) {
                    auto bytes = read_incoming_range(path, start, end);
                    if (!bytes) return r.reject_message(bytes.error());
                    r.resolve_bytes(std::move(*bytes));
                });
    });
}

void register_media_commands(platform::IpcCommandTable& table) {
    table.add("list_video_media_files", [](App& app, IpcCall& call, IpcResponder responder) {
        Args args(call);
        auto paths = args.texts("paths");
        if (!paths) return responder.reject_message(args.error());
        reply(responder, video_media::list_video_media_files(*paths, access_of(app)), &video_media::path_list_json);
    });
    table.add("remember_video_media_file", [](App& app, IpcCall& call, IpcResponder responder) {
        Args args(call);
        auto id = args.text("persistentId");
        auto path = args.text("path");
        if (!id || !path) return responder.reject_message(args.error());
        auto state = app.state<VideoMediaRegistryState>();
        auto registry = video_media::registry_path(app);
        if (!state || !registry) return responder.reject_message("video media registry is unavailable");
        reply(responder, video_media::remember_video_media_file(*registry, *state, *id, *path, access_of(app)),
              &video_media::video_media_file_json);
    });
    table.add("reopen_video_media_file", [](App& app, IpcCall& call, IpcResponder responder) {
        Args args(call);
        auto id = args.text("persistentId");
        if (!id) return responder.reject_message(args.error());
        auto state = app.state<VideoMediaRegistryState>();
        auto registry = video_media::registry_path(app);
        if (!state || !registry) return responder.reject_message("video media registry is unavailable");
        // The registry entry is the user's earlier pick: playback and reads may reach the file.
        const auto grant = [&app](const std::string& canonical) {
            app.access_scope().allow(canonical, false);
            return app.access_scope().allows(canonical);
        };
        reply(responder, video_media::reopen_video_media_file(*registry, *state, *id, grant),
              &video_media::video_media_file_json);
    });
    table.add("forget_video_media_file", [](App& app, IpcCall& call, IpcResponder responder) {
        Args args(call);
        auto id = args.text("persistentId");
        if (!id) return responder.reject_message(args.error());
        auto state = app.state<VideoMediaRegistryState>();
        auto registry = video_media::registry_path(app);
        if (!state || !registry) return responder.reject_message("video media registry is unavailable");
        reply(responder, video_media::forget_video_media_file(*registry, *state, *id), &bool_json);
    });
    table.add("read_video_media_file_range", [](App& app, IpcCall& call, IpcResponder responder) {
        Args args(call);
        auto id = args.text("persistentId");
        auto start = args.u64("start");
        auto end = args.u64("end");
        if (!id || !start || !end) return responder.reject_message(args.error());
        auto state = app.state<VideoMediaRegistryState>();
        auto registry = video_media::registry_path(app);
        if (!state || !registry) return responder.reject_message("video media registry is unavailable");
        auto path = video_media::resolve_media_read(*registry, *state, *id, *start, *end);
        if (!path) return responder.reject_message(path.error());
        on_pool(app, std::move(responder), "media range could not be read",
                [path = *path, start = *start, end = *end](IpcResponder& r) {
                    auto bytes = video_media::read_media_range(path, start, end);
                    if (!bytes) return r.reject_message(bytes.error());
                    r.resolve_bytes(std::move(*bytes));
                });
    });
}

// The import framework's saved-log preparation, in the shape the cache's packed reply takes.
core::Result<cache::SavedLogOpenPrepared> prepare_saved_log(std::vector<uint8_t> bytes) {
    auto prepared = core::imports::prepare_saved_log_open_owned(std::move(bytes));
    if (!prepared) return core::err(prepared.error());
    return cache::SavedLogOpenPrepared{std::move(prepared->diagnostics), std::move(prepared->meta),
                                       std::move(prepared->summary), std::move(prepared->bytes)};
}

}  // namespace

void register_store_commands(platform::IpcCommandTable& table) {
    cache::set_saved_log_open_preparer(&prepare_saved_log);
    // The session's attach reads its logs from the cache.
    set_cache_entry_bytes_reader([](platform::App& app, std::string_view entry_name) -> core::Result<std::vector<uint8_t>, std::string> {
        auto dir = cache::sw2_cache_dir(app);
        if (!dir) return core::err(dir.error());
        auto bytes = cache::read_sw2_cache_entry_bytes(*dir, entry_name);
        if (!bytes) return core::err(bytes.error());
        return cache::unwrap_disk_cache_payload_owned(std::move(*bytes));
    });
    register_cache_commands(table);
    register_encode_commands(table);
    register_incoming_commands(table);
    register_media_commands(table);
}

}  // namespace tillerwise::shell
