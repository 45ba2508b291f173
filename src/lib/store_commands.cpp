/*
 * Registers the page's commands for the log cache, import stages, encoding, incoming files and
 * video media. A handler reads its arguments, fetches the managed state or folder it needs, calls
 * the layer that does the work and answers through its responder, rejecting the call at the first
 * step that fails. Slow reads and repairs are passed to `on_pool`, which takes the responder over;
 * the other handlers answer on the thread they were called on. Registration also installs two
 * hooks through which lower layers reach back: the saved-log preparer and the reader of cache
 * entries.
 */
#include "lib/store_commands.hpp"

#include "base/large_buffer.hpp"
#include "command_support/ipc_arguments.hpp"
#include "core_session/core_session_host_state.hpp"
#include "imports/saved_log/saved_log_open.hpp"
#include "incoming_files/incoming_files.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "command_support/store_arguments.hpp"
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
// The answer of `encode_sw2_columnar_bytes`. It carries the same encoder output as the struct
// below, with the report under the name "diagnostics" and the format version stated beside it.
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

// The contracts list the members that go into the JSON text and the key of each; `format_version`
// becomes "formatVersion". They are specialisations of a template in another namespace, so they
// stand outside this one, and they must come before the first `encode_text` that uses them. A
// member added to a struct is not sent until it is listed here.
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

using Args = StoreArguments;

// Ends a call in one of two ways: the error text as a rejection, or the value turned into JSON by
// `to_json`. `T` is deduced from both parameters, so the converter has to take exactly `const T&`;
// that is why even the one for `bool` takes a reference.
template <typename T>
void reply(IpcResponder& responder, const core::Result<T>& result, std::string (*to_json)(const T&)) {
    if (!result) return responder.reject_message(result.error());
    responder.resolve_json(to_json(*result));
}

// For operations that have no value to return: success is answered with JSON null, so that the
// caller still gets a valid document.
void reply_status(IpcResponder& responder, const core::Status<std::string>& status) {
    if (!status) return responder.reject_message(status.error());
    responder.resolve_json("null");
}

std::string bool_json(const bool& v) { return v ? "true" : "false"; }
// Passes the text through without quoting or escaping, so it fits only results that are JSON text
// already. A plain string sent this way would not parse on the page.
std::string text_json(const std::string& v) { return v; }
std::string meta_json(const core::sw2::Sw2MetaOnly& meta) { return json::encode_text(meta); }

// Runs `job` on the worker pool and answers from there; a job that throws is answered with
// `interrupted`.
void on_pool(App& app, IpcResponder responder, std::string interrupted,
             std::function<void(IpcResponder&)> job) {
    // The responder moves into shared ownership, so that the closure can be copied even if the
    // responder cannot, and so that the catch clauses can still answer after the job has thrown.
    auto owned = std::make_shared<IpcResponder>(std::move(responder));
    app.workers().post([owned, interrupted = std::move(interrupted), job = std::move(job)]() {
        try {
            job(*owned);
        } catch (const std::exception& e) {
            // A fixed text given by the command hides the exception's own words; without one the
            // exception's text goes to the page. Without these handlers the exception would leave
            // the closure and the call would stay unanswered.
            owned->reject_message(interrupted.empty() ? std::string(e.what()) : interrupted);
        } catch (...) {
            owned->reject_message(interrupted.empty() ? std::string("the task failed") : interrupted);
        }
    });
}

// The cache folder of the call, or the call rejected.
std::optional<std::string> cache_dir(App& app, IpcResponder& responder) {
    // When this returns nothing the call has already been answered, so callers just return and
    // must not reject a second time.
    auto dir = cache::sw2_cache_dir(app);
    if (!dir) {
        responder.reject_message(dir.error());
        return std::nullopt;
    }
    return *dir;
}

// The common front of the commands that take just an "entryName": read the name, find the folder,
// then run `body`. `body` is a plain function pointer, so the lambdas passed in cannot capture
// anything. It gets the responder by reference to the handler's own parameter and therefore has to
// answer before it returns, not from the pool.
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
        // Where `char` is signed, a byte above 0x7F would compare as negative; the cast gives it
        // its real value. The two UTF-8 bytes of "é", 0xC3 and 0xA9, are both above 0x7E, so such
        // a name is refused here.
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) {
            responder.reject_message("Invalid x-tillerwise-cache-entry request header.");
            return std::nullopt;
        }
    }
    // The loop above judges only what a header may hold. What an entry name may hold is the
    // cache's own rule, and the name it returns is the one used from here on.
    auto name = cache::check_entry_name_chars(*header);
    if (!name) {
        responder.reject_message(name.error());
        return std::nullopt;
    }
    return *name;
}

// A view, not a copy: it is valid only while the call's body is neither changed nor released.
std::span<const uint8_t> body_bytes(const IpcCall& call) {
    return {reinterpret_cast<const uint8_t*>(call.body.data.data()), call.body.data.size()};
}

// The scope is asked anew for each path, so a permission given after this function was made counts
// too. The application is captured by reference and has to outlive the returned function.
std::function<bool(const std::string&)> access_of(App& app) {
    return [&app](const std::string& path) { return app.access_scope().allows(path); };
}

// The entry commands here differ in how they see a file: some work on its path, some on its stored
// bytes, and some on the payload unwrapped from those bytes. The import commands share one
// `Sw2ImportStageState`, through which a stage made by one call is found again by its id in a
// later commit, rewrite or abort.
void register_cache_commands(platform::IpcCommandTable& table) {
    table.add("get_sw2_cache_manifest_stats", [](App& app, IpcCall&, IpcResponder responder) {
        auto dir = cache_dir(app, responder);
        if (!dir) return;
        reply(responder, cache::get_sw2_cache_manifest_stats(*dir), &cache::manifest_stats_json);
    });
    table.add("open_sw2_cache_dir", [](App& app, IpcCall&, IpcResponder responder) {
        // The folder would open on the computer the program runs on. Where the page is shown
        // elsewhere the user would see nothing of it, so the call is refused before the folder is
        // even looked up.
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
        // The bytes go out as the cache read returned them, without the unwrapping step that the
        // inspection below applies.
        responder.resolve_bytes(std::string(bytes->begin(), bytes->end()));
    });
    // The light preflight of a saved log for planning a batch open, read where the file lies:
    // the page gets its coverage without the file's bytes.
    with_entry_name(table, "inspect_saved_log_cache_entry", [](App&, const std::string& dir, const std::string& entry,
                                                               IpcResponder& responder) {
        auto raw = cache::read_sw2_cache_entry_bytes(dir, entry);
        if (!raw) return responder.reject_message(raw.error());
        auto bytes = cache::unwrap_disk_cache_payload_owned(std::move(*raw));
        if (!bytes) return responder.reject_message(bytes.error());
        // Tested after the unwrapping, so a stored file whose payload is empty is refused as well,
        // with a clearer message than the inspection of no bytes could give.
        if (bytes->empty()) return responder.reject_message("Saved log bytes are empty");
        auto preflight = core::imports::inspect_saved_log_open(*bytes);
        if (!preflight) return responder.reject_message(preflight.error());
        responder.resolve_json(core::json::encode_text(*preflight));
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
    // The name travels in a header because the body is nothing but the file's bytes. Name, body
    // kind and length are checked before the folder is asked for, so a refused write touches no
    // file.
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
    // Takes the same header and body form as the entry write above, but lets an empty body through
    // to the cache layer.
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
        // "patchedMeta" is announced to the argument reader up front, as in the other two commands
        // that read it as a document rather than as a plain value.
        Args args(call, {"patchedMeta"});
        auto entry = args.text("entryName");
        auto patched = args.document("patchedMeta");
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
        // Both numbers are copied into the closure, since the call is only a reference and may be
        // gone when a worker gets to the job. A malformed number is rejected before that, without
        // taking up a worker.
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
            // A failed repair does not reject the call. The state is answered all the same with
            // the error in one of its fields, so the page can go on using the folder and still
            // show what went wrong.
            if (!repaired) state.boat_number_repair_error = repaired.error();
            r.resolve_json(cache::dir_state_json(state));
        });
    });
    table.add("prepare_saved_log_cache_entry_packed", [](App& app, IpcCall& call, IpcResponder responder) {
        Args args(call);
        auto entry = args.text("entryName");
        if (!entry) return responder.reject_message(args.error());
        // Taken before the job is queued, so a duration measured from it includes the wait for a
        // free worker. Taken inside the job, that wait would be lost.
        const auto submitted = std::chrono::steady_clock::now();
        on_pool(app, std::move(responder), "", [&app, entry = *entry, submitted](IpcResponder& r) {
            auto dir = cache::sw2_cache_dir(app);
            if (!dir) return r.reject_message(dir.error());
            auto packed = cache::prepare_saved_log_cache_entry_packed(*dir, entry, submitted);
            // The decoded file and its verification buffers are freed now: given back to the
            // system, so that a fleet's opens do not leave the program holding each one's heap.
            core::release_free_heap();
            // The heap is given back before this test, so a failed preparation returns its memory
            // too.
            if (!packed) return r.reject_message(packed.error());
            r.resolve_bytes(std::move(*packed));
        });
    });
    table.add("stage_sw2_v4_import", [](App& app, IpcCall& call, IpcResponder responder) {
        auto state = app.state<Sw2ImportStageState>();
        if (!state) return responder.reject_message("SW2 import stage state is unavailable.");
        auto dir = cache_dir(app, responder);
        if (!dir) return;
        // A body of another kind is passed on as a null pointer instead of being rejected here,
        // which leaves the answer for that case to the staging function. The pointer refers to the
        // call's own buffer, so nothing is copied on the way.
        const std::string* body = call.body.kind == platform::IpcBody::Kind::raw ? &call.body.data : nullptr;
        reply(responder, cache::stage_sw2_v4_import(*dir, *state, body), &text_json);
    });
    table.add("stage_import_source_native", [](App& app, IpcCall& call, IpcResponder responder) {
        auto state = app.state<Sw2ImportStageState>();
        if (!state) return responder.reject_message("SW2 import stage state is unavailable.");
        std::shared_ptr<const void> spooled;  // the mapped upload its bytes are read from
        auto request = take_native_import_source_request(call, &spooled);
        if (!request) return responder.reject_message(request.error());
        auto dir = cache_dir(app, responder);
        if (!dir) return;
        // `spooled` has to live until this returns, as the request's bytes may lie in the mapped
        // file. It is released before the reply, so the mapping is not held any longer than the
        // staging needs it.
        auto staged = cache::stage_import_source(*dir, *state, std::move(*request));
        spooled.reset();
        reply(responder, std::move(staged), &text_json);
    });
    table.add("commit_sw2_v4_import_stage", [](App& app, IpcCall& call, IpcResponder responder) {
        auto state = app.state<Sw2ImportStageState>();
        if (!state) return responder.reject_message("SW2 import stage state is unavailable.");
        Args args(call, {"patchedMeta"});
        auto stage = args.text("stageId");
        auto entry = args.text("entryName");
        auto patched = args.optional_document("patchedMeta");  // the file's whole metadata, rewritten before the commit
        // `patched` has two levels: the outer one is empty when the argument could not be read,
        // which rejects the call; the inner one is empty when the page sent none, which becomes
        // the null pointer below and commits without new metadata.
        if (!stage || !entry || !patched) return responder.reject_message(args.error());
        // Swapping with a temporary frees the buffer at once, where `clear()` may keep its
        // capacity. The commit then runs without the request text in memory, and no later line may
        // read the body.
        std::string().swap(call.body.data);  // the arguments hold what was read
        auto dir = cache_dir(app, responder);
        if (!dir) return;
        reply(responder,
              cache::commit_sw2_v4_import_stage(*dir, *state, *stage, *entry, *patched ? &**patched : nullptr),
              &cache::commit_result_json);
    });
    // Replaces the metadata of a stage that is still uncommitted; the stage keeps its id for a
    // later commit. Here the document is required, while the commit takes it as an option.
    table.add("rewrite_sw2_v4_import_stage_metadata", [](App& app, IpcCall& call, IpcResponder responder) {
        auto state = app.state<Sw2ImportStageState>();
        if (!state) return responder.reject_message("SW2 import stage state is unavailable.");
        Args args(call, {"patchedMeta"});
        auto stage = args.text("stageId");
        auto patched = args.document("patchedMeta");
        if (!stage || !patched) return responder.reject_message(args.error());
        // As in the commit, the request text is dropped before the file work begins, so it must
        // stay below the last use of the arguments.
        std::string().swap(call.body.data);  // the arguments hold what was read
        auto dir = cache_dir(app, responder);
        if (!dir) return;
        reply(responder, cache::rewrite_sw2_v4_import_stage_metadata(*dir, *state, *stage, *patched), &meta_json);
    });
    // Success is answered with true or false from the abort itself, not with null, so the page can
    // tell the two outcomes apart without an error.
    table.add("abort_sw2_v4_import_stage", [](App& app, IpcCall& call, IpcResponder responder) {
        auto state = app.state<Sw2ImportStageState>();
        if (!state) return responder.reject_message("SW2 import stage state is unavailable.");
        Args args(call);
        auto stage = args.text("stageId");
        if (!stage) return responder.reject_message(args.error());
        reply(responder, cache::abort_sw2_v4_import_stage(std::string(), *state, *stage), &bool_json);
    });
}

// The one default for both encode commands: the first always uses it, the second when the call
// brings no policy.
core::sw2_v4::Sw2V4WritePolicy speed_first_policy() {
    return core::sw2_v4::Sw2V4WritePolicy::speed_first(core::sw2_v4::Sw2V4Codec::lz4);
}

void register_encode_commands(platform::IpcCommandTable& table) {
    table.add("encode_sw2_columnar_bytes", [](App&, IpcCall& call, IpcResponder responder) {
        Args args(call);
        auto request = args.record<core::sw2_v4::Sw2EncodeColumnarRequest>("request");
        if (!request) return responder.reject_message(args.error());
        // The current time goes in as a parameter, in milliseconds. Present values are near 2 to
        // the power 41, far below the 2 to the power 53 up to which a double holds whole numbers
        // exactly.
        auto out = core::sw2_v4::encode_sw2_v4_request(*request, speed_first_policy(),
                                                       static_cast<double>(cache::unix_time_ms()));
        if (!out) return responder.reject_message(out.error());
        // The values are matched to the members by position, so their order has to follow the
        // struct: bytes, diagnostics, version, thumbnail.
        Sw2EncodeBytesResult result{std::move(out->bytes), std::move(out->report), 4, std::move(out->thumbnail)};
        responder.resolve_json(json::encode_text(result));
    });
    table.add("encode_sw2_v4_columnar_bytes", [](App&, IpcCall& call, IpcResponder responder) {
        Args args(call);
        auto request = args.record<core::sw2_v4::Sw2EncodeColumnarRequest>("request");
        auto policy_value = args.optional_value("policy");
        if (!request || !policy_value) return responder.reject_message(args.error());
        core::sw2_v4::Sw2V4WritePolicy policy = speed_first_policy();
        // An empty inner value means that no policy was sent, and the default stays. A policy that
        // is sent but cannot be decoded rejects the call; it does not fall back to the default.
        if (*policy_value) {
            auto decoded = json::decode_value<core::sw2_v4::Sw2V4WritePolicy>(**policy_value);
            if (!decoded) return responder.reject_message("Invalid SW2 v4 write policy: " + decoded.error().text());
            // The decoded policy takes the place of the default as a whole; the two are not merged
            // here.
            policy = std::move(*decoded);
        }
        auto out = core::sw2_v4::encode_sw2_v4_request(*request, policy, static_cast<double>(cache::unix_time_ms()));
        if (!out) return responder.reject_message(out.error());
        Sw2V4EncodeBytesResult result{std::move(out->bytes), std::move(out->report), std::move(out->thumbnail)};
        responder.resolve_json(json::encode_text(result));
    });
}

// These commands share the `IncomingFiles` state that launches and open requests fill. The page
// lists the waiting batches, reads their files in ranges by token and acknowledges a batch by its
// id; dropped files enter through `stage_dropped_logs`.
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
        // The paths come from the page, so the access scope is handed along for the staging to ask
        // about each of them.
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
        // Token and range are resolved here, before the job is queued, so a bad request is
        // answered at once. The worker gets only a path and two numbers and never touches the
        // shared `IncomingFiles` state.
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

// The page names a video by a persistent id. The registry file and its state turn that id back
// into a path, so every command here except the listing needs both and rejects the call when
// either cannot be had.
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
            // The scope is asked again after the permission was added, so the answer is what the
            // scope really allows and not merely that it was told to.
            return app.access_scope().allows(canonical);
        };
        reply(responder, video_media::reopen_video_media_file(*registry, *state, *id, grant),
              &video_media::video_media_file_json);
    });
    // Needs no access check, as it takes only an id and works on the registry. The answer is a
    // JSON true or false.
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
        // The same division as for incoming logs: the id and range are resolved against the
        // registry first, and only the reading of the bytes goes to a worker, which no longer
        // needs the registry.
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
core::Result<cache::SavedLogOpenPrepared> prepare_saved_log(std::span<const uint8_t> bytes) {
    auto prepared = core::imports::prepare_saved_log_open_in_place(bytes);
    if (!prepared) return core::err(prepared.error());
    // A version 4 file is its own prepared copy: its bytes are not copied.
    const bool unchanged = prepared->bytes.empty();
    // `unchanged` is worked out before this line because the bytes are moved out here. A vector
    // that was moved from is normally empty, so a later test would report a converted file as
    // unchanged.
    return cache::SavedLogOpenPrepared{std::move(prepared->diagnostics), std::move(prepared->meta),
                                       std::move(prepared->summary), std::move(prepared->bytes), unchanged};
}

}  // namespace

// The cache layer keeps a pointer to the preparer, so it can call the import framework without
// depending on it. Being a function of its own, this can also be called where no command table is
// filled.
void install_saved_log_open_preparer() { cache::set_saved_log_open_preparer(&prepare_saved_log); }

// The hooks are set before any command is added, so no registered command can run without them.
void register_store_commands(platform::IpcCommandTable& table) {
    install_saved_log_open_preparer();
    // The session's attach reads its logs from the cache.
    set_cache_entry_bytes_reader([](platform::App& app, std::string_view entry_name) -> core::Result<std::vector<uint8_t>, std::string> {
        auto dir = cache::sw2_cache_dir(app);
        if (!dir) return core::err(dir.error());
        auto bytes = cache::read_sw2_cache_entry_bytes(*dir, entry_name);
        if (!bytes) return core::err(bytes.error());
        // The session gets the unwrapped payload, not the form in which the cache stores it on
        // disk.
        return cache::unwrap_disk_cache_payload_owned(std::move(*bytes));
    });
    register_cache_commands(table);
    register_encode_commands(table);
    register_incoming_commands(table);
    register_media_commands(table);
}

}  // namespace tillerwise::shell
