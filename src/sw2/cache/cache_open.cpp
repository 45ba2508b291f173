/*
 * Turns a stored cache entry into a reply for opening a log, along two paths that begin alike by
 * resolving the name, checking the file and reading it. One decodes the log into columns and packs
 * them. The other hands the unwrapped bytes to an installed preparer and replies with a length, a
 * JSON header and the payload. The preparer is a process-wide function pointer that has to be set
 * beforehand, as the default only returns an error.
 */
#include "sw2/cache/cache_store.hpp"

#include "json/writer.hpp"
#include "sw2/cache/cache_internal.hpp"
#include "sw2/file_version.hpp"
#include "sw2_v4/columnar.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4/reader.hpp"

#include <atomic>
#include <cstring>
#include <span>

namespace tillerwise::shell::sw2::cache {

namespace json = core::json;
using core::err;
using namespace detail;

Result<core::sw2::Sw2CacheOpenColumnarResult> prepare_sw2_cache_entry_open_columnar_packed(
    const std::string& dir, std::string_view name, const std::optional<std::vector<std::string>>& keep_keys) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto path = cache_entry_path(dir, name);
    if (!path) return err(path.error());
    auto checked = open_cache_entry_file(*path);
    if (!checked) return err(checked.error());
    auto raw = read_whole(*path);
    if (!raw) return err("Failed to read SW2 cache entry.");
    // Taken before unwrapping, so it is the size on disk and not that of the log inside.
    const uint64_t file_bytes = raw->size();
    const auto read_done = clock::now();
    auto bytes = gunzip_bytes(*raw);
    if (!bytes) return err(bytes.error());
    const auto unwrap_done = clock::now();
    auto version = core::sw2::sw2_file_version(*bytes);
    if (!version) return err(version.error());
    // Holds an error until one of the branches below assigns it.
    Result<core::sw2::Sw2ParsedColumnar> columnar = err(std::string());
    if (*version == 4) {
        // `bytes` is moved away here and must not be read afterwards on this branch.
        auto file = core::sw2_v4::Sw2V4File::open_owned(std::move(*bytes), 134217728);
        if (!file) return err(file.error());
        // An absent list and an empty one become the same here, while the other branch passes the
        // optional on as it is.
        const std::vector<std::string> keys = keep_keys.value_or(std::vector<std::string>{});
        columnar = core::sw2_v4::to_columnar(**file, keys);
    } else {
        columnar = core::sw2_v4::parse_sw2_columnar_bytes(*bytes, keep_keys);
    }
    if (!columnar) return err(columnar.error());
    const auto decode_done = clock::now();
    const auto prepare_start = clock::now();
    core::sw2::Sw2OpenPreparation prep = core::sw2::prepare_sw2_open_from_columnar(*columnar, 0.0);
    // The duration is known only once the call has returned, so it is filled in afterwards, but
    // before `prep` is moved into the packing.
    if (!prep.timings.empty()) prep.timings.front().duration_ms = ms_between(prepare_start, clock::now());
    core::sw2::Sw2CacheOpenColumnarResult result = core::sw2::pack_sw2_columnar_open(*columnar, std::move(prep));
    // Marks at 0, 5, 8 and 20 ms give 5 for reading, 3 for unwrapping (under `parse_ms`), 12 for
    // decoding and 20 in total. Preparing and packing come after the last mark and are not part of
    // the total.
    result.timings.read_ms = ms_between(start, read_done);
    result.timings.parse_ms = ms_between(read_done, unwrap_done);
    result.timings.decode_ms = ms_between(unwrap_done, decode_done);
    result.timings.total_ms = ms_between(start, decode_done);
    if (result.bytes) result.bytes->file_bytes = file_bytes;
    return result;
}

namespace {

Result<SavedLogOpenPrepared> preparation_unavailable(std::span<const uint8_t>) {
    return err("Saved-log open preparation is unavailable in this build.");
}

// Atomic, so that the preparer can be replaced while other threads prepare logs. It is never null,
// since it starts as preparation_unavailable and the setter turns null into that; the caller can
// therefore call it unchecked.
std::atomic<SavedLogOpenPreparer>& saved_log_preparer() {
    static std::atomic<SavedLogOpenPreparer> preparer{&preparation_unavailable};
    return preparer;
}

}  // namespace

// Returns the preparer that was in place, so that it can be put back later. A call that has
// already loaded the old pointer finishes with it.
SavedLogOpenPreparer set_saved_log_open_preparer(SavedLogOpenPreparer preparer) {
    return saved_log_preparer().exchange(preparer != nullptr ? preparer : &preparation_unavailable);
}

namespace {

// Room for the header in front of the file's bytes in the reply (headers are about 20 KB).
constexpr std::size_t kHeaderRoom = 262144;

// Moves the JSON parts out of `prepared` but leaves `payload` and `input_unchanged`, which are
// still needed for packing. Diagnostics that are not an object give way to an empty one, so the
// times can be set in either case.
std::string header_text(SavedLogOpenPrepared& prepared, double queue_ms, double acquisition_ms, std::string_view name) {
    json::Value diagnostics = prepared.diagnostics.is_object() ? std::move(prepared.diagnostics).to_sorted_object()
                                                              : json::Value::object();
    diagnostics.set("queueMs", json::Value::floating(queue_ms));
    diagnostics.set("acquisitionMs", json::Value::floating(acquisition_ms));
    diagnostics.set("cacheEntryName", json::Value::string(std::string(name)));
    json::Value header = json::Value::object();
    header.set("contractName", json::Value::string("TillerwiseSavedLogOpenPreparation"));
    header.set("contractVersion", json::Value::unsigned_integer(1));
    header.set("diagnostics", std::move(diagnostics));
    header.set("meta", std::move(prepared.meta));
    header.set("summary", std::move(prepared.summary));
    return json::to_text(header);
}

// Least significant byte first, whatever the machine's own order: 20000, or 0x4E20, is stored as
// 20 4E 00 00.
void put_length(char* at, uint32_t n) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
}

}  // namespace

Result<std::string> prepare_saved_log_cache_entry_packed(const std::string& dir, std::string_view name,
                                                         std::chrono::steady_clock::time_point submitted) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const double queue_ms = ms_between(submitted, start);
    auto path = cache_entry_path(dir, name);
    if (!path) return err(path.error());
    auto checked = open_cache_entry_file(*path);
    if (!checked) return err(checked.error());
    // The file is read into the reply itself, behind room for its header: a plain file that the
    // preparation leaves unchanged is then sent without a copy.
    std::string out;
    if (!read_whole_after(*path, out, kHeaderRoom)) return err("Failed to read SW2 cache entry bytes.");
    // A view into `out`, which must not change its size while `file` or `bytes` is in use.
    const std::span<const uint8_t> file(reinterpret_cast<const uint8_t*>(out.data()) + kHeaderRoom,
                                        out.size() - kHeaderRoom);
    const bool in_reply = !is_wrapped(file);
    // Declared outside the branch because `bytes` may view it until the reply is packed.
    Bytes unwrapped;
    if (!in_reply) {
        auto bytes = gunzip_bytes(file);
        if (!bytes) return err(bytes.error());
        unwrapped = std::move(*bytes);
    }
    const std::span<const uint8_t> bytes = in_reply ? file : std::span<const uint8_t>(unwrapped);
    const double acquisition_ms = ms_between(start, clock::now());
    auto prepared = saved_log_preparer().load()(bytes);
    if (!prepared) return err(prepared.error());
    const std::string text = header_text(*prepared, queue_ms, acquisition_ms, name);
    if (text.size() >= (uint64_t{1} << 32)) return err("Saved-log metadata is too large.");
    const auto n = static_cast<uint32_t>(text.size());
    if (prepared->input_unchanged && in_reply && 4 + text.size() <= kHeaderRoom) {
        // The header is placed to end exactly where the file begins. A text of 20000 bytes puts
        // the length at 262144 - 4 - 20000 = 242140 and the text at 242144; erasing the 242140
        // bytes in front leaves length, text and file in a row.
        const std::size_t at = kHeaderRoom - 4 - text.size();
        put_length(out.data() + at, n);
        std::memcpy(out.data() + at + 4, text.data(), text.size());
        out.erase(0, at);
        return out;
    }
    // Reached when the payload is new, the file was wrapped or the header outgrew its room. The
    // layout is the same as above, built in a second buffer.
    const std::span<const uint8_t> payload = prepared->input_unchanged ? bytes : std::span<const uint8_t>(prepared->payload);
    std::string packed;
    packed.reserve(4 + text.size() + payload.size());
    packed.resize(4);
    put_length(packed.data(), n);
    packed += text;
    packed.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return packed;
}

}  // namespace tillerwise::shell::sw2::cache
