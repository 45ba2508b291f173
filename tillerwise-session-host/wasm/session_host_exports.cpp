// The resident session host of the WebAssembly module: one slot per host object and one table
// of its methods under their "wasm" binding names. Each host object keeps the answer of its last
// call, which the page reads in place until it releases it, and the input buffer that the page
// fills for the next call.

#include "wasm/exports.hpp"

#include "json/record.hpp"
#include "resident_session_slot.hpp"
#include "sw2_v4/format.hpp"
#include "wasm/pieced_answer.hpp"
#include "wasm/runtime.hpp"

#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tillerwise::host {
namespace {

using Answer = std::variant<std::string, PackedBytes, PiecedAnswer>;

// What one call hands to its handler. Both views borrow the caller's memory and hold only until
// the call returns, so a handler that keeps data must copy it or take a share of `first_buffer`.
struct CallArguments {
    std::string_view first;
    std::string_view second;
    // The input buffer that holds `first` when the page wrote it there; the call may keep it.
    std::shared_ptr<core::sw2_v4::AlignedBuffer> first_buffer;
    // Views the same memory as `first` without a copy, for the methods whose request is binary.
    std::span<const uint8_t> first_bytes() const {
        return {reinterpret_cast<const uint8_t*>(first.data()), first.size()};
    }
};

using Handler = HostResult<Answer> (*)(ResidentSessionSlot&, const CallArguments&);

// One row of the method table. `request` and `answer` are words that the page reads through
// tw_session_host_methods; the call itself does not check them, so they must be kept in step with
// what the handler reads and returns.
struct Method {
    std::string_view name;
    std::string_view request;
    std::string_view answer;
    Handler handler;
};

// Widens a typed slot result to the common Answer. The type of the value picks the variant
// alternative, and both value and error are moved, so `r` is spent afterwards.
template <typename T>
HostResult<Answer> answer(HostResult<T>&& r) {
    if (!r) return core::Err<HostSessionError>{std::move(r).error()};
    return Answer(std::move(*r));
}

// Overload for answers in pieces. Being a plain function it wins over the template for this exact
// type, and it builds the PiecedAnswer directly inside the variant.
HostResult<Answer> answer(HostResult<core::PiecedBytes>&& r) {
    if (!r) return core::Err<HostSessionError>{std::move(r).error()};
    return Answer(std::in_place_type<PiecedAnswer>, std::move(*r));
}

// Writes an optional 64-bit handle as decimal text, which keeps all its digits: 42 becomes "42".
// An absent handle is a success with the text "null", not an error.
HostResult<Answer> handle_answer(HostResult<std::optional<uint64_t>>&& r) {
    if (!r) return core::Err<HostSessionError>{std::move(r).error()};
    return Answer(*r ? std::to_string(**r) : std::string("null"));
}

// Attaches a log from `first` with JSON options from `second`. The options are decoded before the
// log is touched, so bad options fail without a copy or an attach.
HostResult<Answer> attach(ResidentSessionSlot& slot, const CallArguments& args) {
    constexpr std::string_view operation = "attachSw2V4Packed";
    // An empty second argument counts as an empty options object, so the page may leave the
    // options out.
    auto options = decode_json_request<Sw2V4AttachOptions>(operation, args.second.empty() ? "{}" : args.second);
    if (!options) return core::Err<HostSessionError>{std::move(options).error()};
    const uint64_t budget = decoded_cache_budget_bytes(options->decoded_cache_budget_bytes);
    // The buffer is handed over only when the log fills it exactly, because the slot receives the
    // whole buffer and no separate length. With a buffer of 4096 bytes and a log of 4000, the
    // copying path below runs instead.
    if (args.first_buffer != nullptr && args.first_buffer->size() == args.first.size()) {
        // Passes a shared reference, so the slot can hold the log beyond this call without a
        // second copy of it in the heap.
        return answer(slot.attach_sw2_v4_buffer_packed(args.first_buffer, std::move(options->log_id), budget,
                                                       std::move(options->keep_keys)));
    }
    // The bytes are the caller's or sit in a buffer of another size, so the slot gets a vector of
    // its own.
    std::vector<uint8_t> file(args.first_bytes().begin(), args.first_bytes().end());
    return answer(slot.attach_sw2_v4_bytes_packed(std::move(file), std::move(options->log_id), budget,
                                                  std::move(options->keep_keys)));
}

// Session operations of the page that no slot method carries yet.
template <const std::string_view& Operation>
HostResult<Answer> report_pending(ResidentSessionSlot& slot, const CallArguments&) {
    // The session check comes first: without a loaded session the page gets the not-loaded error,
    // and only with one the not-available error.
    if (!slot.loaded()) return core::Err<HostSessionError>{HostSessionError::session_not_loaded(Operation)};
    return core::Err<HostSessionError>{analysis_not_available(Operation)};
}
// These names are objects at namespace scope because report_pending takes them by reference as
// template arguments, which a string literal cannot be. They are the names its errors carry, and
// can differ from the binding name: "restoreReportSourcesJson" reports "restoreReportSources".
constexpr std::string_view kFreezeReportSources = "freezeReportSourcesPacked";
constexpr std::string_view kRestoreReportSources = "restoreReportSources";
constexpr std::string_view kPrepareReportView = "prepareReportView";
constexpr std::string_view kRestoreReportSourcesPacked = "restoreReportSourcesPacked";

// Pending operations: the "wasm" name is the operation name, with "Json" for JSON requests.
#define TW_JSON_METHOD(method, name)                                                                \
    Method{name "Json", "text", "text",                                                             \
           [](ResidentSessionSlot& s, const CallArguments& a) { return answer(s.method(a.first)); }},
// Reducers take two texts, hence the request word "text2"; both arguments go to the slot method in
// the order the page gave them.
#define TW_REDUCER_METHOD(method, name)                                                                       \
    Method{name "Json", "text2", "text",                                                                      \
           [](ResidentSessionSlot& s, const CallArguments& a) { return answer(s.method(a.first, a.second)); }},
// The six packed windows answer their envelope.
#define TW_WINDOW_METHOD(method, name, kind)                                                                    \
    Method{name "Packed", "text", "bytes", [](ResidentSessionSlot& s, const CallArguments& a) {                 \
               auto prepared = s.method(a.first);                                                               \
               if (!prepared) return HostResult<Answer>(core::Err<HostSessionError>{std::move(prepared).error()}); \
               return answer(track_geometry_binary::encode_window_envelope(track_geometry_binary::kind,          \
                                                                            std::move(*prepared)));               \
           }},
// Here the binding name is the given name with no suffix added, unlike the JSON and window rows.
#define TW_PACKED_METHOD(method, name)                                                                     \
    Method{name, "bytes", "bytes",                                                                         \
           [](ResidentSessionSlot& s, const CallArguments& a) { return answer(s.method(a.first_bytes())); }},

// The method table, searched by binding name. Each list macro applies the row macro it is given to
// its own entries, so the choice of row macro fixes the request and answer words as well as the
// way arguments are passed. The lambdas capture nothing and so convert to plain Handler pointers;
// state belongs in the slot, not in a row.
const Method kMethods[] = {
    {"loadSnapshotJson", "text", "text",
     [](ResidentSessionSlot& s, const CallArguments& a) { return answer(s.load_snapshot_json(a.first)); }},
    {"release", "none", "text", [](ResidentSessionSlot& s, const CallArguments&) { return answer(s.release()); }},
    {"sessionInfoJson", "none", "text",
     [](ResidentSessionSlot& s, const CallArguments&) { return answer(s.session_info_json()); }},
    {"logHandleForId", "text", "handle",
     [](ResidentSessionSlot& s, const CallArguments& a) { return handle_answer(s.log_handle_for_id(a.first)); }},
    {"readMetricsJson", "text", "text",
     [](ResidentSessionSlot& s, const CallArguments& a) { return answer(s.read_metrics_json(a.first)); }},
    {"readValueRegistryJson", "text", "text",
     [](ResidentSessionSlot& s, const CallArguments& a) { return answer(s.read_value_registry_json(a.first)); }},
    {"readSessionProjectionPacked", "none", "bytes",
     [](ResidentSessionSlot& s, const CallArguments&) { return answer(s.read_session_projection_packed()); }},
    {"readIncrementalProjectionPacked", "bytes", "bytes",
     [](ResidentSessionSlot& s, const CallArguments& a) {
         return answer(s.read_incremental_projection_packed(a.first_bytes()));
     }},
    {"readProjectionSourcesPacked", "bytes", "bytes",
     [](ResidentSessionSlot& s, const CallArguments& a) {
         return answer(s.read_projection_sources_packed(a.first_bytes()));
     }},
    {"analyzeLogIntegrityJson", "text", "text",
     [](ResidentSessionSlot& s, const CallArguments& a) { return answer(s.analyze_log_integrity_json(a.first)); }},
    {"attachSw2V4BytesPacked", "bytes+text", "bytes", attach},
    TW_HOST_MUTATION_JSON_OPERATIONS(TW_JSON_METHOD)
    TW_HOST_LINES_JSON_OPERATIONS(TW_JSON_METHOD)
    TW_HOST_SELECTION_JSON_OPERATIONS(TW_JSON_METHOD)
    TW_HOST_LEGS_JSON_OPERATIONS(TW_JSON_METHOD)
    TW_HOST_COURSE_JSON_OPERATIONS(TW_JSON_METHOD)
    TW_HOST_WIND_JSON_OPERATIONS(TW_JSON_METHOD)
    TW_HOST_ANALYSIS_JSON_OPERATIONS(TW_JSON_METHOD)
    TW_HOST_RACE_CUT_JSON_OPERATIONS(TW_JSON_METHOD)
    TW_HOST_TUNING_JSON_OPERATIONS(TW_JSON_METHOD)
    TW_HOST_PENDING_JSON_OPERATIONS(TW_JSON_METHOD)
    TW_HOST_PENDING_REDUCER_OPERATIONS(TW_REDUCER_METHOD)
    TW_HOST_CHART_REDUCER_OPERATIONS(TW_REDUCER_METHOD)
    TW_HOST_PENDING_PACKED_OPERATIONS(TW_PACKED_METHOD)
    TW_HOST_PENDING_WINDOW_PAYLOAD_OPERATIONS(TW_WINDOW_METHOD)
    TW_HOST_CHART_JSON_OPERATIONS(TW_JSON_METHOD)
    TW_HOST_TABLE_JSON_OPERATIONS(TW_JSON_METHOD)
    TW_HOST_RACE_WINDOW_JSON_OPERATIONS(TW_JSON_METHOD)
    TW_HOST_EXPORT_DOCUMENT_JSON_OPERATIONS(TW_JSON_METHOD)
    TW_HOST_BOAT_WINDOW_JSON_OPERATIONS(TW_JSON_METHOD)
    TW_HOST_VIDEO_WINDOW_JSON_OPERATIONS(TW_JSON_METHOD)
    TW_HOST_MANEUVERS_JSON_OPERATIONS(TW_JSON_METHOD)
    TW_HOST_MANEUVERS_REDUCER_OPERATIONS(TW_REDUCER_METHOD)
    TW_HOST_MANEUVERS_PACKED_OPERATIONS(TW_PACKED_METHOD)
    TW_HOST_SUMMARY_WINDOW_JSON_OPERATIONS(TW_JSON_METHOD)
    TW_HOST_CHART_WINDOW_PAYLOAD_OPERATIONS(TW_WINDOW_METHOD)
    TW_HOST_START_WINDOW_PAYLOAD_OPERATIONS(TW_WINDOW_METHOD)
    TW_HOST_MANEUVER_WINDOW_PAYLOAD_OPERATIONS(TW_WINDOW_METHOD)
    {"prepareTrackWindowPayloadPacked", "text", "pieces",
     [](ResidentSessionSlot& s, const CallArguments& a) {
         // The one row that answers "pieces": the page gets a table of pieces to gather, where the
         // other window payloads arrive as one envelope of bytes.
         return answer(s.prepare_track_window_payload_pieced(a.first));
     }},
    {"prepareTrackWindowSceneSourcePacked", "text", "bytes",
     [](ResidentSessionSlot& s, const CallArguments& a) {
         return answer(s.prepare_track_window_scene_source_packed(a.first));
     }},
    {"applyAtomicMutationBatchPacked", "bytes", "bytes",
     [](ResidentSessionSlot& s, const CallArguments& a) {
         return answer(s.apply_atomic_mutation_batch_packed(a.first_bytes()));
     }},
    {"computeCrosslogDetachedPacked", "bytes", "bytes",
     [](ResidentSessionSlot& s, const CallArguments& a) {
         return answer(s.compute_crosslog_detached_packed(a.first_bytes()));
     }},
    {"freezeReportSourcesPacked", "text", "bytes", report_pending<kFreezeReportSources>},
    {"restoreReportSourcesJson", "text", "text", report_pending<kRestoreReportSources>},
    {"prepareReportViewJson", "text", "text", report_pending<kPrepareReportView>},
    {"restoreReportSourcesPacked", "bytes", "text", report_pending<kRestoreReportSourcesPacked>},
};
#undef TW_JSON_METHOD
#undef TW_REDUCER_METHOD
#undef TW_PACKED_METHOD
#undef TW_WINDOW_METHOD

// Compares the whole name, case included, and returns the first match, so a second row with the
// same name would not be reached. The pointer refers to the static table and stays valid; null
// means no such method.
const Method* find_method(std::string_view name) {
    for (const Method& m : kMethods) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

// Copies text into a malloc block that passes to the caller. The block has one extra byte for a
// closing zero that `out_size` does not count: 5 bytes of text take a block of 6 and report 5.
// When malloc fails the result is null with size 0.
char* copy_out(const char* data, std::size_t size, size_t* out_size) {
    char* out = static_cast<char*>(std::malloc(size + 1));
    if (out == nullptr) {
        *out_size = 0;
        return nullptr;
    }
    if (size > 0) std::memcpy(out, data, size);
    out[size] = '\0';
    *out_size = size;
    return out;
}

// The state behind one opaque host pointer. The slot lasts from call to call, while the answer and
// the input buffer each serve a single call.
struct WasmSessionHost {
    ResidentSessionSlot slot;
    Answer answer;  // of the last call
    // Filled by the page after tw_session_host_input and taken or dropped by the next call; null
    // in between.
    std::shared_ptr<core::sw2_v4::AlignedBuffer> input;
};

// Replaces whatever alternative is held, which destroys packed or pieced storage and leaves an
// empty string as a valid state. Pointers that an earlier call returned must not be read after
// this.
void release_answer(WasmSessionHost& h) { h.answer = std::string(); }

}  // namespace
}  // namespace tillerwise::host

using tillerwise::host::WasmSessionHost;

extern "C" {

// The caller owns the host and gives it back through tw_session_host_free.
void* tw_session_host_new(void) { return new WasmSessionHost(); }

// Ends the slot, the last answer and any unused input buffer together, so answer and input
// pointers of this host end here too. A null host does nothing.
void tw_session_host_free(void* host) { delete static_cast<WasmSessionHost*>(host); }

// Lists the table as one line per method with three words split by spaces, such as "release none
// text". Names and words must therefore contain no space or line break.
char* tw_session_host_methods(size_t* out_size) {
    std::string text;
    for (const auto& m : tillerwise::host::kMethods) {
        text.append(m.name).append(" ").append(m.request).append(" ").append(m.answer).append("\n");
    }
    return tillerwise::host::copy_out(text.data(), text.size(), out_size);
}

// Gives the page an aligned buffer to write the next call's first argument into. The pointer holds
// until the next call or the next request for a buffer, whichever comes first; null means the
// allocation failed.
uint8_t* tw_session_host_input(void* host, size_t size) {
    auto& h = *static_cast<WasmSessionHost*>(host);
    // The unused old buffer goes before the new one is allocated, so the heap need not hold both
    // at once.
    h.input.reset();
    h.input = tillerwise::core::sw2_v4::AlignedBuffer::try_allocate(size, tillerwise::core::sw2_v4::kDataAlignment);
    return h.input ? h.input->data() : nullptr;
}

// Runs one method by name. Status 0 returns its answer and status 1 the error as JSON text; both
// are stored in the host, so the pointer is borrowed and holds until the next call, a release or
// the end of the host.
const uint8_t* tw_session_host_call(void* host, const char* method, size_t method_size, const uint8_t* first,
                                    size_t first_size, const uint8_t* second, size_t second_size, size_t* out_size,
                                    int32_t* status) {
    using namespace tillerwise::host;
    auto& h = *static_cast<WasmSessionHost*>(host);
    release_answer(h);  // the last answer's memory goes back before this call runs
    CallArguments args{{reinterpret_cast<const char*>(first), first_size},
                       {reinterpret_cast<const char*>(second), second_size},
                       nullptr};
    // The buffer is recognised by its start address, and fewer bytes than it holds may be passed.
    // Any other address leaves `first_buffer` null, and the call works on the caller's memory.
    if (h.input != nullptr && first == h.input->data() && first_size <= h.input->size()) {
        // `args.first` points into this buffer, so `args` has to own it while the handler runs.
        args.first_buffer = std::move(h.input);  // alive until the call returns, or kept by it
    }
    // Drops a buffer that this call did not use, so a page that wants to pass the next argument in
    // place must ask for a new one.
    h.input.reset();
    const std::string_view name(method, method_size);
    const Method* found = find_method(name);
    // Lives across the handler call below, so progress made inside the handler reaches the page,
    // and stops when this function returns.
    const wasm_runtime::ProgressForwarding progress;
    // An unknown name becomes an ordinary failed result, so it leaves through the same status and
    // JSON error as a failing handler.
    HostResult<Answer> result =
        found == nullptr
            ? HostResult<Answer>(tillerwise::core::Err<HostSessionError>{HostSessionError::new_error(
                  name, error_code::session_unavailable, "The resident session host has no method of this name")})
            : found->handler(h.slot, args);
    if (!result) {
        *status = 1;
        h.answer = host_session_error_json(result.error());
    } else {
        *status = 0;
        h.answer = std::move(*result);
    }
    // Pointer and size are taken from the stored answer, not from `result`: a short string keeps
    // its bytes inside the object itself, and those of `result` end with this function.
    return std::visit(
        [&](const auto& bytes) {
            *out_size = bytes.size();
            return reinterpret_cast<const uint8_t*>(bytes.data());
        },
        h.answer);
}

// Lets the page free a large answer without waiting for the next call. Repeating it is harmless,
// since the host then just holds an empty string.
void tw_session_host_release_answer(void* host) {
    tillerwise::host::release_answer(*static_cast<WasmSessionHost*>(host));
}

}
