/*
 * Turns the bytes of a FIT file into a table of timed rows with float32 value columns, plus
 * metadata, diagnostics and an archive of the source messages. parse_fit_import walks the messages
 * with a FitRowsPass, whose fields() must run before row() and message() for the same message,
 * because it leaves the speed, altitude, source COG and sample entries they use in members.
 * Columns are filled in decoding order and put into time order only once the walk is over and the
 * COG columns are added. The archive is built last, from the source bytes, the plan gathered
 * during the walk and the map from decoding row to sorted row.
 */
#include "imports/fit/fit_import.hpp"

#include "base/bit_cast.hpp"
#include "base/large_buffer.hpp"
#include "base/total_order.hpp"
#include "imports/fit/fit_source_archive.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/field_key.hpp"
#include "imports/road/import_helpers.hpp"
#include "json/binary_writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace tillerwise::core::imports::fit {

namespace {

// 3600 / 1852, as a knot is 1852 metres per hour.
constexpr double kKnotsPerMetrePerSecond = 1.9438444924406;
// A half turn is 2^31 semicircles, so 536870912 (2^29) becomes 45 degrees.
constexpr double kSemicirclesToDegrees = 180.0 / 2147483648.0;

// False for a missing field, a value without a numeric view and a float that is infinite or NaN;
// `out` counts only when the result is true.
bool usable_raw(const FitRawField* field, double& out) {
    return field != nullptr && fit_numeric_view(field->value, out) && std::isfinite(out);
}

// Keys that a standard field may not claim as its plain alias column. "sog" and "altitude", for
// example, are put by row() before its alias loop, so an alias of the same key would fail as a
// collision. The key tested is the normalized one, not the field's own name.
bool alias_excluded(std::string_view key) {
    static const std::set<std::string_view> names = {
        "ts",      "sog",      "cog",       "atw",          "lat",           "lon",            "speed",
        "heading", "altitude", "timestamp", "position_lat", "position_long", "enhanced_speed", "enhanced_altitude"};
    return names.count(key) != 0;
}

struct Counters {
    int32_t record_messages = 0;
    // Records without a time make no row but still go to the archive plan.
    int32_t records_without_time = 0;
    int32_t rows_without_position = 0;
    // Counts only the values put by leaf_columns; the alias, speed and altitude columns hold
    // floats too but are not counted here.
    int32_t float32_rounded = 0;
};

json::Value number(int64_t v) { return json::Value::signed_integer(v); }

// The value columns of the rows, each a little-endian float per row in decoding order (NaN
// where a row has no value), with the row that last received a value so that a second value in
// one row is found.
class FitImportColumns {
public:
    // The column of the key, created empty at first use. The three vectors grow together, so one
    // index serves them all. `fresh` tells the caller that the column is new and that its registry
    // entry, if it is to have one, must be added now.
    size_t index(const std::string& key, bool& fresh) {
        const auto [at, inserted] = by_key_.try_emplace(key, keys_.size());
        fresh = inserted;
        if (inserted) {
            keys_.push_back(key);
            values_.emplace_back();
            last_row_.push_back(0);
        }
        return at->second;
    }
    // Drops the `fresh` flag, so a column made through here gets no registry entry unless the
    // caller adds it.
    size_t index_of(const char* key) {
        bool fresh = false;
        return index(key, fresh);
    }
    const std::string& key(size_t column) const { return keys_[column]; }

    // False when the row already holds a value of the column.
    bool put_new(size_t column, uint32_t row, float value) {
        // last_row_ holds row + 1, which leaves 0 free to mean that the column has no value yet; a
        // plain 0 would look like a value in row 0.
        if (last_row_[column] == row + 1) return false;
        put(column, row, value);
        return true;
    }
    void put(size_t column, uint32_t row, float value) {
        std::vector<uint8_t>& v = values_[column];
        // Rows skipped since the column's last value become NaN here: a column with a value in row
        // 0 that next gets one in row 3 grows from 4 to 16 bytes, with rows 1 and 2 NaN.
        fill_to(v, row + 1);
        store(v.data() + std::size_t{row} * 4, value);
        last_row_[column] = row + 1;
    }

    // The float32 columns in key order, taken out, row k from decoding row order[k] (`sorted`:
    // order[k] is k).
    std::vector<sw2::Sw2ValueColumnBytes> take_sorted(const std::vector<uint32_t>& order, bool sorted) {
        // Sorts column numbers rather than the keys, so that keys_ and values_ stay matched. Keys
        // are unique, so the order does not depend on when a column was first seen. The columns'
        // bytes are given up here, so this is the last use of the object.
        std::vector<size_t> by_key(keys_.size());
        for (size_t c = 0; c < by_key.size(); ++c) by_key[c] = c;
        std::sort(by_key.begin(), by_key.end(), [&](size_t a, size_t b) { return keys_[a] < keys_[b]; });
        std::vector<sw2::Sw2ValueColumnBytes> out;
        out.reserve(by_key.size());
        for (const size_t c : by_key) {
            std::vector<uint8_t>& v = values_[c];
            // A column whose last value came before the final row is still short; both the move
            // and the copy below need it at full length.
            fill_to(v, order.size());
            sw2::Sw2ValueColumnBytes column;
            column.key = keys_[c];
            column.type = "float32";
            column.length = static_cast<uint32_t>(order.size());
            if (sorted) {
                column.bytes = std::move(v);
            } else {
                column.bytes.resize(order.size() * 4);
                for (size_t k = 0; k < order.size(); ++k) {
                    std::memcpy(column.bytes.data() + k * 4, v.data() + std::size_t{order[k]} * 4, 4);
                }
                // Frees each source column as soon as it is copied, so that no more than one
                // column is held twice at a time.
                std::vector<uint8_t>().swap(v);
            }
            out.push_back(std::move(column));
        }
        return out;
    }

private:
    static void store(uint8_t* p, float value) {
        // Written byte by byte, so the layout does not depend on the machine's byte order: 1.0f
        // has the bits 0x3F800000 and is stored as 00 00 80 3F.
        const uint32_t bits = bit_cast<uint32_t>(value);
        p[0] = static_cast<uint8_t>(bits);
        p[1] = static_cast<uint8_t>(bits >> 8);
        p[2] = static_cast<uint8_t>(bits >> 16);
        p[3] = static_cast<uint8_t>(bits >> 24);
    }
    // At least `rows` values, the new ones NaN.
    static void fill_to(std::vector<uint8_t>& v, size_t rows) {
        const size_t had = v.size() / 4;
        if (had >= rows) return;
        v.resize(rows * 4);
        // A fixed quiet NaN bit pattern, so that empty cells have the same bytes in every column.
        const float nan = bit_cast<float>(uint32_t{0x7FC00000});
        for (size_t r = had; r < rows; ++r) store(v.data() + r * 4, nan);
    }

    std::unordered_map<std::string, size_t> by_key_;
    std::vector<std::string> keys_;
    std::vector<std::vector<uint8_t>> values_;
    std::vector<uint32_t> last_row_;
};

// What the decoding of a decoded archive entry's field needs beyond the entry: the column base,
// the columns of its scalar and of its array elements once seen, and whether it can carry a
// source COG.
struct DecodedSlot {
    // False until init_decoded_slot has run. Growing slots_ to reach a high entry number leaves
    // unready slots in between.
    bool ready = false;
    std::string base;
    // -1 until a value is first put; a field that never has a usable number therefore makes no
    // column.
    int scalar_column = -1;
    std::vector<int> element_columns;
    bool source_cog_candidate = false;
};

// Kept per field name so that the name is normalized and checked against the excluded keys once,
// not in every row. The column stays -1 until a usable value is seen.
struct AliasName {
    std::string key;
    bool excluded = false;
    int column = -1;
};

// Builds the key from the number, name and units, so fields that differ in any of them keep
// separate columns. Standard field 3 with the normalized name heart_rate gives
// "fit_record_3_heart_rate_" and the units text; a developer field also carries its developer data
// index. A variant above 0 adds a suffix such as "_decoded_variant_1".
void init_decoded_slot(DecodedSlot& slot, const FitDecodedField& field, uint32_t variant) {
    const std::string normalized = normalize_field_key(field.name);
    slot.base = field.developer_data_index ? "fit_dev_" + std::to_string(*field.developer_data_index) + "_" +
                                                 std::to_string(field.number) + "_" + normalized
                                           : "fit_record_" + std::to_string(field.number) + "_" + normalized;
    slot.base += "_" + fit_units_hex(field.units);
    if (variant > 0) slot.base += "_decoded_variant_" + std::to_string(variant);
    // Only a developer field whose name says true course and whose unit is one of these three
    // spellings of degrees can supply the row's COG; the units are compared exactly.
    slot.source_cog_candidate = field.developer_data_index &&
                                (normalized == "true_cog" || normalized == "true_course_over_ground") &&
                                (field.units == "deg" || field.units == "degree" || field.units == "degrees");
    slot.ready = true;
}

// The import's decoding: rows and their columns, the counters, the column registry and the plan
// of the source archive.
class FitRowsPass {
public:
    FitArchivePlan plan;
    std::vector<FitCogRow> rows;
    std::map<std::string, json::Value> registry;
    Counters counters;
    FitImportColumns columns;

    Status<std::string> definition(const FitDefinition& definition, std::span<const uint8_t> bytes, uint32_t first) {
        plan.add_definition(definition, bytes, first);
        return unit;
    }

    // Archives the message's raw samples and then its decoded ones, and readies what row() needs.
    // It runs for messages that make no row as well, and those touch no columns.
    Status<std::string> fields(const FitWalkMessage& m) {
        const FitDataMessage& message = *m.raw;
        const uint16_t global = message.global_message_number;
        sample_entries_.clear();
        for (const FitRawField& raw : message.fields) {
            // Each sample's entry is noted in the same order as the sample is added to the plan,
            // since message() later hands this list over to describe them.
            const uint32_t entry = plan.raw_standard(global, raw.number);
            sample_entries_.push_back(entry);
            plan.add_sample(entry, m.index, raw.value);
        }
        for (const FitRawDeveloperField& raw : message.developer_fields) {
            const uint32_t entry = plan.raw_developer(global, raw.developer_data_index, raw.number);
            sample_entries_.push_back(entry);
            plan.add_sample(entry, m.index, raw.value);
        }
        double raw_speed = 0;
        // Field 73 is preferred and field 6 is the fallback, also when 73 is present but holds an
        // invalid value. The altitude below does the same with 78 and 2.
        const bool has_speed = usable_raw(message.field(73), raw_speed) || usable_raw(message.field(6), raw_speed);
        double raw_altitude = 0;
        const bool has_altitude = usable_raw(message.field(78), raw_altitude) || usable_raw(message.field(2), raw_altitude);
        // These work on raw, unscaled values: a raw speed of 5000 is 5 m/s, or about 9.72 knots,
        // and a raw altitude of 2600 is 2600 / 5 - 500 = 20 metres. NaN marks a missing value and
        // also clears what the previous message left.
        sog_ = has_speed ? static_cast<float>(raw_speed / 1000.0 * kKnotsPerMetrePerSecond) : NAN;
        altitude_ = has_altitude ? static_cast<float>(raw_altitude / 5.0 - 500.0) : NAN;

        // A fresh row for each message, so that a source COG from an earlier one neither carries
        // over nor counts as a competing value.
        activity_ = FitCogRow();
        for (const FitOrderedField& o : m.ordered) {
            const uint32_t entry = entries_.get(o.key, [&](const FitDecodedKey& k) { return plan.decoded(k); });
            sample_entries_.push_back(entry);
            // Must come before the reference to the slot is taken, as growing the vector may move
            // its elements.
            if (slots_.size() <= entry) slots_.resize(entry + 1);
            DecodedSlot& slot = slots_[entry];
            if (!slot.ready) init_decoded_slot(slot, *o.field, o.key.variant);
            if (m.makes_row) {
                if (auto s = leaf_columns(slot, entry, *o.field, m.row); !s) return s;
            }
            plan.add_sample(entry, m.index, o.field->value);
        }
        return unit;
    }

    // Completes the row begun by fields() and appends it. m.time must be set, and m.row must equal
    // rows.size() on entry, because the columns are addressed by m.row and the rows by their
    // position.
    Status<std::string> row(const FitWalkMessage& m, uint32_t segment) {
        const std::vector<FitDecodedField>& fields = m.decoded->fields;
        const uint32_t row = m.row;
        activity_.time = *m.time;
        const auto lat = fit_position_degrees(fields, "position_lat");
        const auto lon = fit_position_degrees(fields, "position_long");
        // Out-of-range coordinates and exactly 0, 0 count as no position. The row stays, with both
        // coordinates NaN, so its time and other values are not lost.
        if (!lat || !lon || std::fabs(*lat) > 90 || std::fabs(*lon) > 180 || (*lat == 0 && *lon == 0)) {
            activity_.latitude = NAN;
            activity_.longitude = NAN;
            ++counters.rows_without_position;
        } else {
            activity_.latitude = *lat;
            activity_.longitude = *lon;
        }
        if (std::isfinite(sog_)) columns.put(columns.index_of("sog"), row, sog_);
        if (std::isfinite(altitude_)) columns.put(columns.index_of("altitude"), row, altitude_);
        for (const FitDecodedField& field : fields) {
            // Tests whether an index is present, not its value, so developer data index 0 is a
            // developer field too.
            if (field.developer_data_index) continue;
            auto [alias_at, fresh_name] = alias_names_.try_emplace(AliasText{field.name.data(), field.name.size()});
            AliasName& alias = alias_at->second;
            if (fresh_name) {
                alias.key = normalize_field_key(field.name);
                alias.excluded = alias_excluded(alias.key);
            }
            if (alias.excluded) continue;
            // A name that occurs twice among the message's standard fields is ambiguous and gets
            // no alias in this row; its values still have their own numbered columns. Names at the
            // same address need only a length check, which spares most text comparisons when names
            // share storage.
            size_t same_name = 0;
            for (const FitDecodedField& other : fields) {
                if (!other.developer_data_index &&
                    (other.name.data() == field.name.data() ? other.name.size() == field.name.size()
                                                            : other.name == field.name)) {
                    ++same_name;
                }
            }
            if (same_name != 1) continue;
            double v = 0;
            // The second check catches a finite double that is too large for a float.
            if (!fit_numeric_view(field.value, v) || !std::isfinite(v) || !std::isfinite(static_cast<float>(v))) continue;
            if (alias.column < 0) {
                bool fresh = false;
                alias.column = static_cast<int>(columns.index(alias.key, fresh));
                if (fresh) registry.emplace(alias.key, fit_value_registry_patch(alias.key, field));
            }
            // Fails when two different names normalize to the same key and both have a value in
            // this row. In separate rows they share the column.
            if (!columns.put_new(static_cast<size_t>(alias.column), row, static_cast<float>(v))) {
                return err("FIT activity alias collision: " + alias.key);
            }
        }
        activity_.segment = segment;
        rows.push_back(activity_);
        return unit;
    }

    // Relies on sample_entries_ from the fields() call for this same message. Records without a
    // time are counted here because row() needs a time.
    Status<std::string> message(const FitWalkMessage& m, uint32_t segment) {
        if (m.is_record) {
            ++counters.record_messages;
            if (!m.time) ++counters.records_without_time;
        }
        plan.add_message(m, segment, sample_entries_);
        return unit;
    }

private:
    // The numeric leaves of a decoded field of a record with a time, into the row's columns;
    // a developer true COG into the row.
    Status<std::string> leaf_columns(DecodedSlot& slot, uint32_t entry, const FitDecodedField& field, uint32_t row) {
        // `cached` is the caller's remembered column, filled in at first use; only then are the
        // registry entry and the archive's link to the column added. A value that is not finite as
        // a float is left out without an error.
        const auto put_leaf = [&](int& cached, const std::string& column_key, double value) -> Status<std::string> {
            const float f = static_cast<float>(value);
            if (!std::isfinite(f)) return unit;
            // 0.5 fits a float exactly and is not counted; 0.1 is rounded and is.
            if (static_cast<double>(f) != value) ++counters.float32_rounded;
            if (cached < 0) {
                bool fresh = false;
                cached = static_cast<int>(columns.index(column_key, fresh));
                if (fresh) registry.emplace(column_key, fit_value_registry_patch(column_key, field));
                plan.add_column_key(entry, column_key);
            }
            if (!columns.put_new(static_cast<size_t>(cached), row, f)) return err("FIT field column collision: " + column_key);
            return unit;
        };
        const FitValue& value = field.value;
        if (value.kind != FitValueKind::array) {
            double v = 0;
            if (fit_numeric_view(value, v) && std::isfinite(v)) {
                if (auto s = put_leaf(slot.scalar_column, slot.base, v); !s) return s;
            }
        } else {
            for (size_t k = 0; k < value.items.size(); ++k) {
                const FitValue& element = value.items[k];
                if (element.kind == FitValueKind::array) {
                    // Nested arrays: the general path by key text.
                    leaves_.clear();
                    // The path starts with the outer index, so leaves of element 2 have keys
                    // beginning with the base and "_2". Their columns are looked up by key for
                    // each value, as a slot caches only one level of elements.
                    collect_fit_numeric_leaves(element, "_" + std::to_string(k), leaves_);
                    for (const auto& [path, v] : leaves_) {
                        int uncached = -1;
                        if (auto s = put_leaf(uncached, slot.base + path, v); !s) return s;
                    }
                    continue;
                }
                double v = 0;
                if (!fit_numeric_view(element, v) || !std::isfinite(v)) continue;
                // Element columns keep their position: if element 0 is invalid and element 1 is
                // not, only the key ending in "_1" gets a column and entry 0 stays -1.
                if (slot.element_columns.size() <= k) slot.element_columns.resize(k + 1, -1);
                int& cached = slot.element_columns[k];
                // Once the column is known its stored key is passed, for the error text only,
                // which avoids building the key again for each element of each row.
                auto s = cached >= 0 ? put_leaf(cached, columns.key(static_cast<size_t>(cached)), v)
                                     : put_leaf(cached, slot.base + "_" + std::to_string(k), v);
                if (!s) return s;
            }
        }
        if (slot.source_cog_candidate) {
            double cog = 0;
            if (fit_numeric_view(value, cog) && std::isfinite(cog)) {
                // NaN means that no source COG is set yet. A second one in the same message is an
                // error rather than a silent choice between the two.
                if (!std::isnan(activity_.source_cog)) return err("FIT contains competing source COG fields.");
                // fmod keeps the sign of its argument, hence the added turn: 725 becomes 5, while
                // -10 stays -10 and then becomes 350.
                cog = std::fmod(cog, 360.0);
                if (cog < 0) cog += 360.0;
                activity_.source_cog = cog;
            }
        }
        return unit;
    }

    FitDecodedEntryCache entries_;
    std::vector<uint32_t> sample_entries_;  // of the message's samples, in the order they are added
    std::vector<DecodedSlot> slots_;  // by archive entry
    // By the address of the name text: names point into the profile tables or the profile
    // decoder, which outlive the pass; two addresses of one text give the same alias.
    struct AliasText {
        const char* data;
        std::size_t size;
        // Compares the address and the size, not the text.
        bool operator==(const AliasText&) const = default;
    };
    struct AliasTextHash {
        std::size_t operator()(const AliasText& t) const {
            // The size is mixed in so that a name and a shorter prefix at the same address hash
            // differently.
            return std::hash<const void*>{}(t.data) ^ (t.size * 0x9e3779b97f4a7c15ULL);
        }
    };
    std::unordered_map<AliasText, AliasName, AliasTextHash> alias_names_;
    // Scratch list for nested arrays, kept as a member so that its room is reused.
    std::vector<std::pair<std::string, double>> leaves_;
    FitCogRow activity_;
    float sog_ = NAN;
    float altitude_ = NAN;
};

}  // namespace

// Gives the developer data index itself, empty for a standard field. Test it for presence: index 0
// is a valid answer.
std::optional<uint8_t> is_fit_developer_field(const FitDecodedField& field) { return field.developer_data_index; }

// The first standard field of this name decides. If its value is unusable the result is empty,
// even if a later field has the same name. Values are converted only when the units mention
// semicircles and are otherwise returned as they are.
std::optional<double> fit_position_degrees(const std::vector<FitDecodedField>& fields, std::string_view name) {
    for (const FitDecodedField& field : fields) {
        if (field.developer_data_index || field.name != name) continue;
        double v = 0;
        if (!fit_numeric_view(field.value, v) || !std::isfinite(v)) return std::nullopt;
        if (field.units.find("semicircle") != std::string::npos) v *= kSemicirclesToDegrees;
        return v;
    }
    return std::nullopt;
}

// Callers add this only when a column is created, so the name and unit shown are those of the
// first field that put a value under the key.
json::Value fit_value_registry_patch(const std::string& key, const FitDecodedField& field) {
    json::Value patch = json::Value::object();
    patch.set("showname", json::Value::string(std::string(field.name)));
    patch.set("unit", json::Value::string(std::string(field.units)));
    patch.set("pointmode", json::Value::string("absolute"));
    patch.set("calctravel", json::Value::boolean(false));
    patch.set("calcchanges", json::Value::boolean(false));
    patch.set("calcrate", json::Value::boolean(false));
    patch.set("windrecalc", json::Value::boolean(false));
    patch.set("addgain", json::Value::unsigned_integer(1));
    json::Value entry = json::Value::object();
    entry.set("key", json::Value::string(key));
    entry.set("patch", std::move(patch));
    return entry;
}

// Returns an error for empty input, a failed walk, a file without timed records or an archive list
// that is too long. Otherwise the rows come out in time order, and those with equal times keep
// their file order.
Result<NativeParsedImport> parse_fit_import(std::vector<uint8_t> bytes, std::string_view file_name,
                                            std::optional<json::Value> metadata_patch) {
    if (bytes.empty()) return err("FIT import bytes are empty.");
    const std::string name(file_name);
    // The archive reads the messages' bytes again each time it is written.
    const auto source = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    // The plan is given the shared bytes, not the moved-from parameter; the same shared pointer
    // goes to fit_source_archive at the end.
    FitRowsPass pass;
    pass.plan.set_source(*source);
    uint32_t message_index = 0;
    if (auto s = walk_fit_messages(*source, name, pass, message_index); !s) return Err{std::move(s).error()};
    std::vector<FitCogRow>& rows = pass.rows;
    FitImportColumns& columns = pass.columns;
    std::map<std::string, json::Value>& registry = pass.registry;
    const Counters& counters = pass.counters;

    // Code further down takes the first and last row, so it needs at least one.
    if (rows.empty()) return err("FIT contains no records with absolute timestamps; no timed activity log can be represented.");
    // Checked before the sorting and column work, so an archive that cannot be written fails
    // early.
    if (pass.plan.largest_container() > json::portable_binary::kMaxContainerItems) {
        return err("FIT source archive of " + name + " is too large: " + std::to_string(pass.plan.largest_container()) +
                   " items in one list, at most " + std::to_string(json::portable_binary::kMaxContainerItems) + ".");
    }

    // Rows sorted by time (stable); the columns hold their values in decoding order.
    std::vector<uint32_t> order(rows.size());
    for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return total_order_compare(rows[a].time, rows[b].time) < 0;
    });
    // The inverse of `order`. For decoded times 30, 10, 20, `order` is 1, 2, 0 and row_index is 2,
    // 0, 1: the first decoded row ends up last.
    std::vector<uint32_t> row_index(rows.size());
    bool sorted = true;
    for (uint32_t k = 0; k < order.size(); ++k) {
        row_index[order[k]] = k;
        sorted = sorted && order[k] == k;
    }
    // Only the rows are rearranged here; the columns stay in decoding order until take_sorted.
    if (!sorted) {
        std::vector<FitCogRow> in_order(rows.size());
        for (size_t k = 0; k < order.size(); ++k) in_order[k] = rows[order[k]];
        rows = std::move(in_order);
    }

    std::vector<float> cog_values;
    std::vector<float> cog_flags;
    // Runs on the sorted rows, so entry k of both results belongs to sorted row k.
    const FitCogCounts cog = fit_course_over_ground_values(rows, cog_values, cog_flags);
    if (cog.source + cog.derived != 0) {
        const size_t cog_column = columns.index_of("cog");
        const size_t flag_column = columns.index_of("fit_cog_derived");
        for (size_t k = 0; k < rows.size(); ++k) {
            if (std::isnan(cog_values[k])) continue;
            // The columns are still in decoding order, so sorted row k is written at order[k];
            // take_sorted moves it back to k. Writing at k would attach the course to another row
            // whenever the file was out of order.
            columns.put(cog_column, order[k], cog_values[k]);
            columns.put(flag_column, order[k], cog_flags[k]);
        }
        registry["fit_cog_derived"] = fit_cog_derived_patch();
    }

    NativeParsedImport result;
    // Comes after the COG columns, since it empties the column store. schema_columns then lists
    // the same keys in the same order.
    result.value_columns = columns.take_sorted(order, sorted);
    for (const sw2::Sw2ValueColumnBytes& column : result.value_columns) result.schema_columns.push_back(column.key);
    // The core columns straight from the rows, one little-endian f64 per row.
    const auto core_column = [&rows](double FitCogRow::*member) {
        std::vector<uint8_t> out(rows.size() * 8);
        uint8_t* p = out.data();
        for (const FitCogRow& row : rows) {
            // Copies the bits unchanged, so the NaN of a row without a position stays NaN in the
            // output.
            const uint64_t bits = bit_cast<uint64_t>(row.*member);
            for (int k = 0; k < 8; ++k) *p++ = static_cast<uint8_t>(bits >> (8 * k));
        }
        return out;
    };
    result.core_columns.ts = core_column(&FitCogRow::time);
    result.core_columns.lat = core_column(&FitCogRow::latitude);
    result.core_columns.lon = core_column(&FitCogRow::longitude);
    result.row_count = static_cast<uint32_t>(rows.size());

    json::Value diagnostics = json::Value::object();
    diagnostics.set("recordMessages", number(counters.record_messages));
    diagnostics.set("parsedRows", number(static_cast<int64_t>(rows.size())));
    diagnostics.set("recordsWithoutAbsoluteTimestamp", number(counters.records_without_time));
    diagnostics.set("retainedRowsWithoutPosition", number(counters.rows_without_position));
    diagnostics.set("sourceCogCount", number(cog.source));
    diagnostics.set("derivedCogCount", number(cog.derived));
    diagnostics.set("float32RoundedProjectionCount", number(counters.float32_rounded));
    diagnostics.set("archivedFields", number(static_cast<int64_t>(pass.plan.entries().size())));
    diagnostics.set("archivedMessages", number(message_index));
    diagnostics.set("fitProfileVersion", json::Value::string(std::string(kFitProfileVersion)));

    json::Value meta = json::Value::object();
    meta.set("headerTitle", json::Value::string("No Title"));
    meta.set("logName", json::Value::string("No Title"));
    meta.set("headerComments", json::Value::string(""));
    meta.set("fileSource", json::Value::string("FIT"));
    meta.set("sourceFormat", json::Value::string("garmin_fit"));
    meta.set("isFit", json::Value::boolean(true));
    meta.set("timeZone", json::Value::string("UTC"));
    meta.set("originalFileName", json::Value::string(name));
    // First and last are the earliest and latest times because the rows are sorted by now; they
    // must be read before the rows are freed below.
    meta.set("firstTs", json::Value::floating(rows.front().time));
    meta.set("lastTs", json::Value::floating(rows.back().time));
    meta.set("metadataSchemaVersion", json::Value::unsigned_integer(1));
    meta.set("importProviderId", json::Value::string("fit"));
    meta.set("valueRegistryPatches", json_map_values(registry));
    meta.set("bearingSourceMetadata", bearing_source_metadata_value({{"cog", "true", std::nullopt}}));
    meta.set("extensions", json::Value::object());
    // Applied before the archive is attached, so a caller's patch cannot replace the archive
    // entry.
    if (metadata_patch) meta = apply_import_metadata_patch(std::move(meta), std::move(*metadata_patch));
    json::Value* extensions = meta.find("extensions");
    // The patch may have removed "extensions" or made it something other than an object; the
    // archive needs an object to go into.
    if (extensions == nullptr || !extensions->is_object()) {
        meta.set("extensions", json::Value::object());
        extensions = meta.find("extensions");
    }

    // The rows are in the columns now: what the decoding held goes back to the system before the
    // log is written beside the columns.
    std::vector<FitCogRow>().swap(rows);
    std::vector<float>().swap(cog_values);
    std::vector<float>().swap(cog_flags);
    // Has to follow the swaps, which are what free the memory it can give back.
    release_free_heap();

    // Takes over the plan and row_index, so whatever diagnostics needed from the plan was read
    // earlier. `extensions` points into meta, so this also has to precede the move of meta into
    // the result.
    extensions->set("org.tillerwise.fit.v1", fit_source_archive(source, std::move(pass.plan), std::move(row_index), diagnostics));

    result.meta = std::move(meta);
    result.diagnostics = std::move(diagnostics);
    return result;
}

}  // namespace tillerwise::core::imports::fit
