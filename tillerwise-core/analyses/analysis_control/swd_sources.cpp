/*
 * Describes where the wind estimate's evidence comes from, so that cached evidence can be matched
 * against the present state of the session. One function picks the columns of a log, another
 * records them with the intervals and log identity as descriptors, and a comparison decides
 * whether two descriptor lists stand for the same evidence. The remaining functions read and fill
 * the session's two cache slots within a byte limit. The source must be stored before the
 * recommendation, which is refused when no source is in its slot.
 */
#include "analyses/analysis_control/swd_sources.hpp"

#include "sailing_class/sailing_class.hpp"

#include <array>
#include <limits>
#include <set>
#include <string_view>

namespace tillerwise::core::analyses {

using namespace model;

namespace {

// Prefers a column that was not derived. If the normal lookup gives a derived one or nothing, it
// asks for the plain value entry under the same key, which can still be null.
const ResidentMetricColumn* swd_recorded_heel(const ResidentLeanLog& log, std::string_view key) {
    const ResidentMetricColumn* c = log.metric_by_key(key);
    if (c != nullptr && c->source_kind != SourceKind::derived) return c;
    return log.metric_entry(SourceKind::value, key);
}

// Clears `cacheable` when a column exists without a values buffer and never sets it back, so one
// such column marks the whole collection. An absent column gives an empty reference and leaves the
// flag alone.
std::optional<SwdColumnRef> swd_column_ref(const ResidentMetricColumn* column, bool& cacheable) {
    if (column == nullptr) return std::nullopt;
    if (!column->values) cacheable = false;
    return SwdColumnRef{column->key,       column->storage_mode, column->source_kind, column->row_count,
                        column->sample_count, column->values,    column->indexes,     column->timestamps};
}

// Two absent columns count as equal; a column that has appeared or vanished since makes the
// sources differ.
bool swd_refs_equal(const std::optional<SwdColumnRef>& a, const std::optional<SwdColumnRef>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->key == b->key && a->storage_mode == b->storage_mode && a->source_kind == b->source_kind &&
           a->row_count == b->row_count && a->sample_count == b->sample_count && a->values == b->values &&
           a->indexes == b->indexes && a->timestamps == b->timestamps;
}

// Stops at the maximum instead of wrapping: adding 10 to a total 5 below the maximum gives the
// maximum. A wrapped total would look small and pass the cache limit.
void swd_add(uint64_t& total, uint64_t amount) {
    total = amount > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max()
                                                                  : total + amount;
}

// Saturates like swd_add. The test for zero comes first because the overflow check divides by `a`.
uint64_t swd_mul(uint64_t a, uint64_t b) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
    return a * b;
}

// Counts a buffer once by its address, since several columns can share one, such as their
// timestamps. A buffer of 1000 eight-byte values adds 8000 and the flat 48, so 8048 bytes.
void swd_count_buffer(uint64_t& total, std::set<const void*>& seen, const portable_state::SharedTypedBuffer& buffer) {
    if (!buffer || !seen.insert(buffer.get()).second) return;
    swd_add(total, swd_mul(buffer->size(), portable_state::scalar_width(buffer->type())));
    swd_add(total, 48);
}

}  // namespace

SwdSourceColumns swd_source_columns(const ResidentLeanLog& log) {
    SwdSourceColumns out;
    out.time = log.metric_by_key("ts");
    out.speed = log.metric_by_key("sog");
    static constexpr std::array<std::string_view, 6> kHeading = {"cog",     "gps_cog_deg", "heading_deg",
                                                                 "heading", "hdg",         "hdgtrue"};
    // The first key that exists wins, even if its column holds few finite values; columns are not
    // merged. With both "cog" and "heading" present, "cog" is used. If none exists, heading stays
    // null and is read as NaN.
    for (std::string_view key : kHeading) {
        if ((out.heading = log.metric_by_key(key)) != nullptr) break;
    }
    out.heel = swd_recorded_heel(log, "heel");
    // Tried just when "heel" has no recorded column at all, not when that column is empty.
    if (out.heel == nullptr) out.heel = swd_recorded_heel(log, "heel_deg");
    out.heel_policy = sailing_class::swd_heel_policy(log.metadata.sailing_class);
    out.wind_angle = log.metric_by_key("awa");
    if (out.wind_angle == nullptr) out.wind_angle = log.metric_by_key("awa_deg");
    return out;
}

// An entry whose log does not resolve still gets a descriptor, with its id and intervals alone. If
// that log becomes resident later, the descriptors differ and the evidence is rebuilt.
SwdIntervalSources collect_swd_interval_sources(const CoreSession& session,
                                                const std::vector<selection::SelectionLogIntervals>& intervals) {
    SwdIntervalSources out;
    out.descriptors.reserve(intervals.size());
    for (const selection::SelectionLogIntervals& entry : intervals) {
        SwdSourceDescriptor d;
        d.log_id = entry.log_id;
        d.intervals = entry.intervals;
        auto handle = session.handle_for_log_id(entry.log_id);
        const ResidentLeanLog* log = handle ? session.log(*handle) : nullptr;
        if (log != nullptr) {
            d.resident_identity = log->handle_text;
            d.sailing_class = log->metadata.sailing_class;
            const SwdSourceColumns cols = swd_source_columns(*log);
            d.time = swd_column_ref(cols.time, out.cacheable);
            d.speed = swd_column_ref(cols.speed, out.cacheable);
            d.heading = swd_column_ref(cols.heading, out.cacheable);
            d.heel = swd_column_ref(cols.heel, out.cacheable);
            // Recorded although it is not among the sample columns, because the snapshot also
            // holds the fleet direction computed from it.
            d.sail_gp_wind = swd_column_ref(log->metric_by_key("twd_sgp_deg"), out.cacheable);
            d.wind_angle = swd_column_ref(cols.wind_angle, out.cacheable);
            d.row_count = log->length;
            d.sail_gp = log->metadata.is_sail_gp_csv;
            d.heel_policy = cols.heel_policy;
        }
        out.descriptors.push_back(std::move(d));
    }
    return out;
}

// Compares by position, so the same logs in another order are unequal. That matters because a
// sample's boat index is the log's position in the list.
bool swd_sources_equal(const std::vector<SwdSourceDescriptor>& a, const std::vector<SwdSourceDescriptor>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const SwdSourceDescriptor& x = a[i];
        const SwdSourceDescriptor& y = b[i];
        if (x.sail_gp != y.sail_gp || x.log_id != y.log_id || x.resident_identity != y.resident_identity ||
            x.row_count != y.row_count || x.sailing_class != y.sailing_class || x.heel_policy != y.heel_policy ||
            x.intervals != y.intervals) {
            return false;
        }
        if (!swd_refs_equal(x.time, y.time) || !swd_refs_equal(x.speed, y.speed) ||
            !swd_refs_equal(x.heading, y.heading) || !swd_refs_equal(x.heel, y.heel) ||
            !swd_refs_equal(x.sail_gp_wind, y.sail_gp_wind) || !swd_refs_equal(x.wind_angle, y.wind_angle)) {
            return false;
        }
    }
    return true;
}

// An estimate made of flat allowances, string capacities and element counts, not an exact measure.
// Two descriptors, for example, add 944 bytes before their strings, intervals and buffers.
uint64_t swd_source_cache_size(const SwdSourceSnapshot& snapshot) {
    uint64_t total = 136;
    swd_add(total, snapshot.fingerprint.capacity());
    swd_add(total, swd_mul(sizeof(wind::SwdTrackSecond), snapshot.track.seconds.size()));
    swd_add(total, swd_mul(24, snapshot.heel.size()));
    swd_add(total, swd_mul(24, snapshot.wind_angle.size()));
    swd_add(total, swd_mul(472, snapshot.descriptors.size()));
    // Shared by all descriptors, so a buffer used by two logs or two columns is counted once.
    std::set<const void*> seen;
    for (const SwdSourceDescriptor& d : snapshot.descriptors) {
        swd_add(total, d.log_id.capacity());
        swd_add(total, d.resident_identity.capacity());
        swd_add(total, d.sailing_class.capacity());
        swd_add(total, swd_mul(24, d.intervals.size()));
        for (const std::optional<SwdColumnRef>* ref :
             {&d.time, &d.speed, &d.heading, &d.heel, &d.sail_gp_wind, &d.wind_angle}) {
            if (!*ref) continue;
            swd_add(total, (*ref)->key.capacity());
            swd_count_buffer(total, seen, (*ref)->values);
            swd_count_buffer(total, seen, (*ref)->indexes);
            swd_count_buffer(total, seen, (*ref)->timestamps);
        }
    }
    return total;
}

// The cast has no run-time check, so this slot must hold nothing but an SwdSourceSnapshot. An
// empty slot gives null, which callers must test.
std::shared_ptr<const SwdSourceSnapshot> swd_source_cache(const CoreSession& session) {
    return std::static_pointer_cast<const SwdSourceSnapshot>(session.analysis_caches().wind_estimate_inputs);
}

std::shared_ptr<const SwdRecommendationCacheEntry> swd_recommendation_cache(const CoreSession& session) {
    return std::static_pointer_cast<const SwdRecommendationCacheEntry>(session.analysis_caches().wind_estimate);
}

void store_swd_source_cache(CoreSession& session, std::shared_ptr<const SwdSourceSnapshot> snapshot, bool keep) {
    SessionAnalysisCaches& caches = session.analysis_caches_mut();
    // Comes before the size check, so a snapshot that is refused does not leave the earlier
    // evidence in its place.
    caches.drop_wind_estimate();
    if (keep && snapshot && swd_source_cache_size(*snapshot) <= kSwdCacheLimitBytes) {
        caches.wind_estimate_inputs = std::move(snapshot);
    }
}

// The limit covers the source and the recommendation together, so an entry can be refused although
// its source fitted alone.
void store_swd_recommendation_cache(CoreSession& session, std::shared_ptr<const SwdRecommendationCacheEntry> entry) {
    SessionAnalysisCaches& caches = session.analysis_caches_mut();
    auto source = swd_source_cache(session);
    if (source && entry) {
        const wind::SwdRecommendation& r = entry->recommendation;
        uint64_t size = swd_source_cache_size(*source);
        swd_add(size, r.contract_name.capacity());
        swd_add(size, r.orientation_source.capacity());
        swd_add(size, r.diagnostics.reason.capacity());
        if (r.diagnostics.source_fingerprint) swd_add(size, r.diagnostics.source_fingerprint->capacity());
        swd_add(size, 456);
        if (size <= kSwdCacheLimitBytes) {
            caches.wind_estimate = std::move(entry);
            return;
        }
    }
    // Reached when there is no source, no entry, or the combined size is over the limit; an older
    // estimate is not left behind.
    caches.drop_wind_estimate();
}

}  // namespace tillerwise::core::analyses
