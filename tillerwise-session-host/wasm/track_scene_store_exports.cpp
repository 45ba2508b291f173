// The in-page track window store of the WebAssembly module: one store per track scene worker.

#include "wasm/exports.hpp"

#include "track_geometry_binary/track_geometry_binary.hpp"
#include "track_scene_store/track_scene_store.hpp"
#include "wasm/pieced_answer.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tillerwise::host {
namespace {

// Keeps a track scene store behind an opaque pointer, together with the memory of its last answer.
// Install and prepare first release that answer, then leave a new one in `answer` or `pieced` and
// return a borrowed pointer, which holds until the next install, prepare or free. Status 0 is
// success, 1 an error as JSON text and 2 a superseded request. Cancelling touches neither answer
// nor status.
struct WasmTrackSceneStore {
    TrackSceneStore store;
    std::vector<uint8_t> answer;  // of the last call
    PiecedAnswer pieced;  // a payload of the last call in pieces

    // The last call's answer goes back before the next one runs.
    void release() {
        // Swapping with a temporary frees the storage; clear() would keep the capacity.
        std::vector<uint8_t>().swap(answer);
        pieced = PiecedAnswer();
    }
};

// Puts a result or its error text into the store's own vector, so the returned pointer does not
// depend on the local result.
template <typename T>
const uint8_t* scene_store_answer(WasmTrackSceneStore& s, HostResult<T>&& result, size_t* out_size, int32_t* status) {
    if (!result) {
        *status = 1;
        const std::string text = host_session_error_json(result.error());
        s.answer.assign(text.begin(), text.end());
    } else {
        *status = 0;
        // A payload envelope is handed over, not copied.
        if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
            s.answer = std::move(*result);
        } else {
            s.answer.assign(result->begin(), result->end());
        }
    }
    *out_size = s.answer.size();
    return s.answer.data();
}

}  // namespace
}  // namespace tillerwise::host

using tillerwise::host::WasmTrackSceneStore;

extern "C" {

void* tw_track_scene_store_new(void) { return new WasmTrackSceneStore(); }

void tw_track_scene_store_free(void* store) { delete static_cast<WasmTrackSceneStore*>(store); }

const uint8_t* tw_track_scene_store_install(void* store, const uint8_t* envelope, size_t size, size_t* out_size,
                                            int32_t* status) {
    auto& s = *static_cast<WasmTrackSceneStore*>(store);
    s.release();
    return tillerwise::host::scene_store_answer(s, s.store.install_scene_source({envelope, size}), out_size, status);
}

void tw_track_scene_store_cancel_before(void* store, double generation) {
    auto& s = *static_cast<WasmTrackSceneStore*>(store);
    // Written as a negation so that NaN is refused along with negative numbers.
    if (!(generation >= 0)) return;
    // The cap is 2^64 - 2048, the largest double below 2^64, since converting a larger one to
    // uint64_t is undefined. 7.9 becomes 7, and infinity becomes the cap.
    const double capped = std::min(std::floor(generation), 18446744073709549568.0);
    s.store.cancel_before(static_cast<uint64_t>(capped));
}

const uint8_t* tw_track_scene_store_prepare(void* store, const char* request, size_t size, size_t* out_size,
                                            int32_t* status) {
    using namespace tillerwise::host;
    auto& s = *static_cast<WasmTrackSceneStore*>(store);
    s.release();
    auto prepared = s.store.prepare_payload({request, size});
    if (!prepared) {
        return scene_store_answer(
            s, HostResult<std::vector<uint8_t>>(tillerwise::core::Err<HostSessionError>{std::move(prepared).error()}),
            out_size, status);
    }
    // A superseded request is a success without payload. The text must begin with exactly this
    // status member, so its place and spacing in the metadata matter.
    if (prepared->packed_bytes.empty() && prepared->metadata_json.rfind("{\"status\":\"superseded\"", 0) == 0) {
        const std::string& text = prepared->metadata_json;
        s.answer.assign(text.begin(), text.end());
        *status = 2;
        *out_size = s.answer.size();
        return s.answer.data();
    }
    // Moves `prepared` away, so the superseded check has to read its metadata before this.
    auto framed = track_geometry_binary::encode_pieced_window_envelope(track_geometry_binary::kTrackWindowPayloadEnvelope,
                                                                      std::move(*prepared));
    if (!framed) {
        return scene_store_answer(
            s, HostResult<std::vector<uint8_t>>(tillerwise::core::Err<HostSessionError>{std::move(framed).error()}),
            out_size, status);
    }
    // The envelope's table of pieces: the page gathers them.
    s.pieced = PiecedAnswer(std::move(*framed));
    *status = 0;
    *out_size = s.pieced.size();
    return s.pieced.data();
}

}
