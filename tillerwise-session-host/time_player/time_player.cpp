/*
 * Turns a stored JSON value into a complete settings document. normalize copies over only what
 * passes its checks: an unsuitable speed falls back to the default, an unsuitable clip choice is
 * left out, and unknown keys disappear. default_document takes the same path with an empty value,
 * so the defaults exist in one place.
 */
#include "time_player/time_player.hpp"

#include <cmath>
#include <string_view>

namespace tillerwise::host::time_player {

namespace json = core::json;

namespace {

constexpr double kSpeeds[] = {0.25, 0.5, 1, 2, 5, 10, 20, 50, 100, 200};
constexpr double kDefaultSpeed = 10;

struct ClipBounds {
    double duration_max;
    double edge_max;
    double fps_max;
};

// Accepts null and non-objects, so lookups can be chained without checks between them.
const json::Value* member(const json::Value* value, std::string_view key) {
    return value != nullptr && value->is_object() ? value->find(key) : nullptr;
}

// Both limits are inclusive. `out` may be written even when the answer is false, so use it only
// after true.
bool finite_within(const json::Value* v, double lo, double hi, double& out) {
    if (v == nullptr || !v->is_number()) return false;
    out = v->to_double();
    return std::isfinite(out) && out >= lo && out <= hi;
}

json::Value clip_choices(const json::Value* stored, const ClipBounds& bounds) {
    json::Value out = json::Value::object();
    double v = 0;
    if (finite_within(member(stored, "durationSec"), 0.25, bounds.duration_max, v)) {
        out.set("durationSec", json::Value::floating(v));
    }
    if (finite_within(member(stored, "recordingDurationSec"), 0.25, bounds.duration_max, v)) {
        out.set("recordingDurationSec", json::Value::floating(v));
    }
    if (finite_within(member(stored, "longestEdge"), 160, bounds.edge_max, v)) {
        // The range is tested before rounding; as the limits are whole numbers, rounding cannot
        // leave them: 1919.5 becomes 1920.
        out.set("longestEdge", json::Value::unsigned_integer(static_cast<uint64_t>(std::round(v))));
    }
    if (finite_within(member(stored, "fps"), 1, bounds.fps_max, v)) out.set("fps", json::Value::floating(std::round(v)));
    return out;
}

}  // namespace

json::Value default_document() { return normalize(json::Value()); }

json::Value normalize(const json::Value& value) {
    double speed = kDefaultSpeed;
    if (const json::Value* stored = member(&value, "speed"); stored != nullptr && stored->is_number()) {
        for (double allowed : kSpeeds) {
            // Exact matches only: 5 is kept, 3 leaves the default 10.
            if (stored->to_double() == allowed) speed = allowed;
        }
    }
    const json::Value* clip = member(&value, "clip");
    const json::Value* format = member(clip, "format");
    json::Value clip_out = json::Value::object();
    clip_out.set("format", json::Value::string(format != nullptr && format->as_string() == "gif" ? "gif" : "mp4"));
    // Each format has its own limits: 30 seconds are kept for mp4 but dropped for gif.
    clip_out.set("mp4", clip_choices(member(clip, "mp4"), {60, 1920, 30}));
    clip_out.set("gif", clip_choices(member(clip, "gif"), {20, 800, 15}));
    json::Value out = json::Value::object();
    out.set("speed", json::Value::floating(speed));
    out.set("clip", std::move(clip_out));
    return out;
}

}  // namespace tillerwise::host::time_player
