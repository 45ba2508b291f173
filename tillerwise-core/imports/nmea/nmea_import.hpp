#pragma once
// NMEA 0183 logs (provider "nmea"): the sentences of one source joined into rows, one per moment
// of time. A date learned from an RMC or ZDA sentence dates the others (with the step over
// midnight, and back to rows read before it); sentences without a time feed the row of the
// latest fix; speed, course, heading and wind carry on into later rows; of several sentences
// giving one value the higher priority wins, until its sentence has gone quiet.

#include "base/result.hpp"
#include "imports/nmea/nmea_sentence.hpp"
#include "imports/road/csv_import_result.hpp"
#include "json/value.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tillerwise::core::imports {

inline constexpr uint8_t kNmeaNoSource = 0xFF;

struct NmeaValueSlot {
    double value = 0;
    int8_t priority = 0;
    uint8_t source = kNmeaNoSource;  // the NmeaKind that gave the value
    bool present = false;
};

// Rows are keyed by their timestamp, or by their time of day while the date is not known yet.
struct NmeaRowKey {
    bool pending = false;
    int64_t value = 0;  // milliseconds since the epoch, or since midnight when pending
    friend bool operator==(const NmeaRowKey&, const NmeaRowKey&) = default;
};

struct NmeaRowKeyHash {
    std::size_t operator()(const NmeaRowKey& key) const noexcept;
};

// "ts:764426119000" or "pending:123519".
std::string nmea_row_key_text(const NmeaRowKey& key);

// hhmmss, with ".mmm" when the time is not a whole second: "123519", "123519.250".
std::string nmea_time_label(int64_t time_of_day_ms);

struct NmeaRow {
    bool has_time = false;
    int64_t timestamp_ms = 0;
    std::array<NmeaValueSlot, kNmeaSlotCount> slots{};
    NmeaRowKey key;
    std::optional<int64_t> label_time_ms;  // the time of day its label shows; none for an empty label

    const NmeaValueSlot& slot(NmeaSlot s) const { return slots[static_cast<std::size_t>(s)]; }
};

// When each sentence kind was last seen on the log's clock and how often it comes: a value
// from a kind gives way to a lower-priority value once the kind has not been seen for more
// than max(2 s, 3 x its median interval).
class NmeaKindClock {
public:
    void saw(NmeaKind kind, int64_t now_ms);
    bool has_expired(NmeaKind kind, int64_t now_ms) const;
    // max(2000, 3 x the median interval); 2000 before a second sighting.
    int64_t expiry_window_ms(NmeaKind kind) const;

private:
    struct KindTrack {
        std::optional<int64_t> last_seen_ms;
        // Running median of the intervals: the lower half in a max-heap, the upper in a min-heap.
        std::priority_queue<int64_t> lower;
        std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>> upper;
    };
    std::array<KindTrack, kNmeaKindCount> tracks_;
};

// What the merges compare a carried value against: the kinds' clock at the current log time.
struct NmeaCarryCheck {
    const NmeaKindClock* clock = nullptr;
    int64_t now_ms = 0;
};

// A present, finite incoming value replaces the target's when the target has none or a value
// that is not finite, when its priority is at least the target's, or when the target's source
// has expired under `carry`.
void merge_nmea_sentence(NmeaRow& row, const NmeaSentence& sentence, NmeaCarryCheck carry = {});
// All slots with the source row's priorities; then the time and the label when the target has
// none.
void merge_nmea_row(NmeaRow& target, const NmeaRow& source, NmeaCarryCheck carry = {});
// The slots "sog" to "aws_kn" only: positions are never carried to another row.
void merge_rolling_values(NmeaRow& rolling, const NmeaRow& row, NmeaCarryCheck carry = {});

struct NmeaCounters {
    uint32_t lines = 0;
    uint32_t blank_lines = 0;
    uint32_t invalid_checksum = 0;
    uint32_t malformed_lines = 0;
    uint32_t unsupported_sentences = 0;
    uint32_t parsed_sentences = 0;
};

struct NmeaLogState {
    std::optional<int64_t> current_day;  // days since 1970-01-01 of the current date
    std::optional<int64_t> last_time_of_day_ms;
    NmeaRow rolling_row;
    std::optional<NmeaRowKey> current_fix_key;
    std::unordered_map<NmeaRowKey, NmeaRow, NmeaRowKeyHash> rows;
    std::vector<NmeaRowKey> pending_keys;  // rows made before the date was known
    NmeaCounters counters;
    // The log's clock: times of day accumulated across midnight, never going back.
    int64_t clock_ms = 0;
    std::optional<int64_t> clock_time_of_day_ms;
    NmeaKindClock kind_clock;
};

// Folds one sentence into the state: its row, the rolling values, the date bookkeeping.
void apply_nmea_sentence(NmeaLogState& state, const NmeaSentence& sentence);

// Re-keys the rows kept by time of day onto the current date (nothing while it is unknown).
void resolve_pending_nmea_rows(NmeaLogState& state);

// The rows that become rows of the log (a time, a position in range, not at 0,0), by time.
std::vector<const NmeaRow*> collect_nmea_output_rows(const NmeaLogState& state);

// Provider "nmea". Fails with "NMEA import bytes are empty." or "NMEA has no valid rows:
// parsed sentences=<n>, invalid checksums=<n>, malformed lines=<n>.".
Result<NativeImportParseResult> parse_nmea_import(const std::vector<uint8_t>& bytes, std::string_view file_name,
                                                  std::optional<json::Value> caller_metadata_patch);

}  // namespace tillerwise::core::imports
