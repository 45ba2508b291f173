#pragma once
// The track window store: the prepared geometry store of one resident session (or of the
// page's track scene worker) with its cancellation watermark.

#include "track/prepared_store.hpp"
#include "windows/track_window/coloring_stats.hpp"

namespace tillerwise::core::track::window {
struct TrackWindowRequest;
struct TrackWindowSceneContext;
struct TrackWindowPayloadOutcome;
}  // namespace tillerwise::core::track::window

namespace tillerwise::core::track {

class TrackWindowStore {
public:
    Status<std::string> replace_sources(TrackPreparedSourceRequest request) {
        return prepared_.replace_sources(std::move(request));
    }
    TrackPrepareGeometryOutcome prepare_geometry(const TrackPrepareGeometryRequest& request) {
        return prepared_.prepare_geometry(request);
    }
    void cancel_before(uint64_t generation) { prepared_.cancel_before(generation); }
    // One track window request cut from the prepared geometry with its scene context
    // (windows/track_window/payload.hpp).
    window::TrackWindowPayloadOutcome prepare_window_payload(const window::TrackWindowRequest& request,
                                                             const window::TrackWindowSceneContext& context);
    // The same with a context given up, whose colour series are let go once used.
    window::TrackWindowPayloadOutcome prepare_window_payload(const window::TrackWindowRequest& request,
                                                             window::TrackWindowSceneContext&& context);

    const TrackPreparedStore& prepared_store() const { return prepared_; }
    // The colour ranks and smoothed colour values kept from the last payload.
    const window::TrackColorRankCache& color_ranks() const { return color_ranks_; }

private:
    TrackPreparedStore prepared_;
    window::TrackColorRankCache color_ranks_;
};

}  // namespace tillerwise::core::track
