// FIT activity import on files from the test writer: rows, columns, aliases, segments, course
// over ground, the source archive and the failures.

#include "base/le_bytes.hpp"
#include "fit_writer.hpp"
#include "imports/fit/fit_archive.hpp"
#include "imports/fit/fit_import.hpp"
#include "imports/fit/fit_profile.hpp"
#include "imports/parser_dispatch.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <cmath>
#include <string>
#include <vector>

namespace tillerwise::core::imports::fit {
namespace {

using testing::FitWriter;
namespace base = testing::base;

constexpr int64_t kT0 = 1704067200;  // 2024-01-01T00:00:00Z

uint64_t semicircles(double degrees) {
    return static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(std::llround(degrees / 180.0 * 2147483648.0))));
}

// Records of (time offset s, lat, lon, speed mm/s, heart rate); lat/lon NaN write invalid.
struct Rec {
    int64_t t;
    double lat;
    double lon;
    uint64_t speed = 2000;
    uint64_t hr = 120;
};

void define_record(FitWriter& w, uint8_t local = 0, bool big = false,
                   std::vector<FitDeveloperFieldDefinition> dev = {}) {
    w.define(local, 20,
             {{253, 4, base::kUint32}, {0, 4, base::kSint32}, {1, 4, base::kSint32}, {6, 2, base::kUint16},
              {3, 1, base::kUint8}},
             std::move(dev), big);
}

void write_record(FitWriter& w, const Rec& r, uint8_t local = 0, std::vector<testing::FitWriteValue> dev = {}) {
    std::vector<testing::FitWriteValue> values = {
        testing::fit_seconds(kT0 + r.t), std::isnan(r.lat) ? uint64_t{0x7FFFFFFF} : semicircles(r.lat),
        std::isnan(r.lon) ? uint64_t{0x7FFFFFFF} : semicircles(r.lon), r.speed, r.hr};
    values.insert(values.end(), dev.begin(), dev.end());
    w.data(local, values);
}

std::vector<uint8_t> records_file(const std::vector<Rec>& recs) {
    FitWriter w;
    define_record(w);
    for (const Rec& r : recs) write_record(w, r);
    return w.finish();
}

NativeParsedImport parse_ok(const std::vector<uint8_t>& bytes, std::optional<json::Value> patch = std::nullopt) {
    auto parsed = parse_fit_import(bytes, "ride.fit", std::move(patch));
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
    return parsed ? std::move(parsed).value() : NativeParsedImport{};
}

std::vector<float> column(const NativeParsedImport& p, const std::string& key) {
    for (const auto& c : p.value_columns) {
        if (c.key != key) continue;
        std::vector<float> out;
        for (uint32_t r = 0; r < c.length; ++r) out.push_back(load_f32_le(c.bytes.data() + 4 * r));
        return out;
    }
    return {};
}

std::vector<double> core(const std::vector<uint8_t>& bytes) {
    std::vector<double> out;
    for (size_t k = 0; k + 8 <= bytes.size(); k += 8) out.push_back(load_f64_le(bytes.data() + k));
    return out;
}

const json::Value& archive_of(const NativeParsedImport& p) {
    return *p.meta.find("extensions")->find("org.tillerwise.fit.v1");
}

const json::Value* archived_field(const NativeParsedImport& p, const std::string& identity) {
    for (const json::Value& f : archive_of(p).find("fields")->as_array()) {
        if (f.find("identity")->as_string() == identity) return &f;
    }
    return nullptr;
}

double diag(const NativeParsedImport& p, const char* key) { return p.diagnostics.find(key)->to_double(); }

TEST(FitImport, RecordsBecomeRowsWithPositionSpeedAndColumns) {
    FitWriter w;
    // A record with enhanced speed 5144 beside speed 1000: field 73 wins.
    w.define(1, 20, {{253, 4, base::kUint32}, {0, 4, base::kSint32}, {1, 4, base::kSint32}, {6, 2, base::kUint16},
                     {73, 4, base::kUint32}});
    w.data(1, {testing::fit_seconds(kT0), semicircles(-33.5), semicircles(151.25), 1000, 5144});
    define_record(w);
    write_record(w, {1, 0.0, 0.0});          // (0, 0): kept without position
    write_record(w, {2, -33.5, 151.26, 5144});
    w.define(2, 20, {{0, 4, base::kSint32}});  // no timestamp: no row
    w.data(2, {semicircles(1)});
    const NativeParsedImport p = parse_ok(w.finish());
    ASSERT_EQ(p.row_count, 3u);
    EXPECT_EQ(core(p.core_columns.ts), (std::vector<double>{kT0 * 1000.0, (kT0 + 1) * 1000.0, (kT0 + 2) * 1000.0}));
    const std::vector<double> lat = core(p.core_columns.lat);
    EXPECT_NEAR(lat[0], -33.5, 1e-7);
    EXPECT_TRUE(std::isnan(lat[1]));
    EXPECT_NEAR(core(p.core_columns.lon)[2], 151.26, 1e-7);
    const std::vector<float> sog = column(p, "sog");
    EXPECT_FLOAT_EQ(sog[0], static_cast<float>(5144 / 1000.0 * 1.9438444924406));
    EXPECT_NEAR(sog[0], 9.999, 0.001);
    EXPECT_FLOAT_EQ(sog[2], sog[0]);  // from field 6 when 73 is absent
    EXPECT_EQ(diag(p, "retainedRowsWithoutPosition"), 1);
    EXPECT_EQ(diag(p, "recordMessages"), 4);
    EXPECT_EQ(diag(p, "recordsWithoutAbsoluteTimestamp"), 1);
    // heart_rate: column by number, name and units, and the alias.
    const std::vector<float> hr = column(p, "fit_record_3_heart_rate_62706d");
    ASSERT_EQ(hr.size(), 3u);
    EXPECT_TRUE(std::isnan(hr[0]));
    EXPECT_EQ(hr[1], 120.0f);
    const std::vector<float> alias = column(p, "heart_rate");
    ASSERT_EQ(alias.size(), 3u);
    EXPECT_TRUE(std::isnan(alias[0]));
    EXPECT_EQ(alias[1], 120.0f);
    // speed and enhanced_speed have no alias; value keys are sorted.
    EXPECT_TRUE(column(p, "speed").empty());
    EXPECT_TRUE(std::is_sorted(p.schema_columns.begin(), p.schema_columns.end()));
    EXPECT_EQ(p.meta.find("firstTs")->to_double(), kT0 * 1000.0);
    EXPECT_EQ(p.meta.find("sourceFormat")->as_string(), "garmin_fit");
}

TEST(FitImport, FailuresAreMessages) {
    FitWriter laps;
    laps.define(0, 19, {{253, 4, base::kUint32}, {7, 4, base::kUint32}});
    laps.data(0, {testing::fit_seconds(kT0), 1000u});
    laps.define(1, 20, {{3, 1, base::kUint8}});
    laps.data(1, {100});
    FitWriter competing;
    competing.describe(0, 0, 1, base::kUint16, "true_cog", "deg");
    competing.describe(0, 0, 2, base::kUint16, "True Course Over Ground", "degrees");
    define_record(competing, 1, false, {{1, 2, 0}, {2, 2, 0}});
    write_record(competing, {0, 1, 1}, 1, {10, 20});
    std::vector<uint8_t> corrupt = records_file({{0, 1, 1}});
    corrupt.back() ^= 0xFF;
    const struct {
        std::vector<uint8_t> bytes;
        std::string error;
    } cases[] = {
        {{}, "FIT import bytes are empty."},
        {laps.finish(), "FIT contains no records with absolute timestamps; no timed activity log can be represented."},
        {competing.finish(), "FIT contains competing source COG fields."},
        {corrupt, "FIT decode failed for ride.fit: file CRC mismatch"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_fit_import(c.bytes, "ride.fit", std::nullopt);
        ASSERT_FALSE(parsed) << c.error;
        EXPECT_EQ(parsed.error(), c.error);
    }
    // The dispatcher answers with the same parser.
    NativeParserInput input;
    input.provider_id = "fit";
    input.file_name = "ride.fit";
    EXPECT_EQ(dispatch_native_parser(std::move(input)).error(), "FIT import bytes are empty.");
}

TEST(FitImport, DeveloperCogIsTheSourceCog) {
    FitWriter w;
    w.describe(0, 0, 1, base::kSint16, "True COG", "deg");
    define_record(w, 1, true, {{1, 2, 0}});
    write_record(w, {0, 10, 10}, 1, {static_cast<uint64_t>(static_cast<uint16_t>(-90))});
    write_record(w, {1, 10.001, 10}, 1, {0x7FFF});  // invalid: the derived COG serves
    const NativeParsedImport p = parse_ok(w.finish());
    EXPECT_EQ(column(p, "cog"), (std::vector<float>{270.0f, 0.0f}));
    EXPECT_EQ(column(p, "fit_cog_derived"), (std::vector<float>{0.0f, 1.0f}));
    EXPECT_EQ(diag(p, "sourceCogCount"), 1);
    EXPECT_EQ(diag(p, "derivedCogCount"), 1);
    EXPECT_FALSE(column(p, "fit_dev_0_1_true_cog_646567").empty());
}

TEST(FitImport, SegmentsRiseAtChainedFilesTimerEventsAndBackwardSteps) {
    FitWriter a;
    define_record(a);
    write_record(a, {0, 10, 10});
    write_record(a, {1, 10.001, 10});
    FitWriter b;
    define_record(b);
    write_record(b, {2, 10.002, 10.001});
    write_record(b, {3, 10.003, 10.002});
    b.define(1, 21, {{253, 4, base::kUint32}, {0, 1, base::kEnum}, {1, 1, base::kEnum}});
    b.data(1, {testing::fit_seconds(kT0 + 4), 0, 4});  // timer stop_all
    write_record(b, {5, 10.004, 10.003});
    write_record(b, {-10, 10.005, 10.004});  // backwards
    const NativeParsedImport p = parse_ok(testing::chain(a.finish(), b.finish()));
    std::vector<double> segments;
    for (const json::Value& m : archive_of(p).find("messages")->as_array()) segments.push_back(m.find("segment")->to_double());
    EXPECT_EQ(segments, (std::vector<double>{0, 0, 1, 1, 2, 2, 3}));
    // Sorted rows; the message records point at their rows.
    EXPECT_EQ(core(p.core_columns.ts).front(), (kT0 - 10) * 1000.0);
    EXPECT_EQ(archive_of(p).find("messages")->as_array()[6].find("rowIndex")->to_double(), 0);
    // No chain crosses a segment: rows alone in their segment get no COG.
    const std::vector<float> cog = column(p, "cog");
    ASSERT_EQ(cog.size(), 6u);
    EXPECT_TRUE(std::isnan(cog[0]));  // the backwards row
    EXPECT_NEAR(cog[1], 0.0f, 1e-3);  // north within file one
    EXPECT_TRUE(std::isnan(cog[5]));  // alone after the timer event
    EXPECT_EQ(archive_of(p).find("definitions")->as_array().size(), 3u);
}

TEST(FitImport, ArchiveKeepsExactValuesVariantsAndColumnKeys) {
    FitWriter w;
    w.define(0, 20, {{253, 4, base::kUint32}, {0, 4, base::kSint32}, {1, 4, base::kSint32}, {90, 8, base::kUint64},
                     {91, 2, base::kUint8}, {92, 4, base::kFloat32}, {93, 8, base::kFloat64}});
    w.define(1, 20, {{253, 4, base::kUint32}, {91, 3, base::kUint8}, {30, 1, base::kUint8}});
    const uint64_t big = (uint64_t{1} << 53) + 1;
    for (int k = 0; k < 1000; ++k) {
        w.data(0, {testing::fit_seconds(kT0 + k), semicircles(1), semicircles(2), big, {1, 2},
                   std::bit_cast<uint32_t>(1.5f), std::bit_cast<uint64_t>(1.5)});
    }
    w.data(1, {testing::fit_seconds(kT0 + 1000), {4, 5, 6}, 50});
    const NativeParsedImport p = parse_ok(w.finish());
    const json::Value* raw = archived_field(p, "raw:20:standard:90");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->find("entries")->as_array().size(), 1000u);
    EXPECT_EQ(json::to_text(raw->find("entries")->as_array()[0]), "[0,[\"uint64\",\"9007199254740993\"]]");
    for (const auto& c : p.value_columns) EXPECT_EQ(c.key.find("fit_record_90_"), std::string::npos) << c.key;
    const json::Value* floats = archived_field(p, "decoded:20:None:92:unknown_field_92::variant:0");
    ASSERT_NE(floats, nullptr);
    EXPECT_EQ(json::to_text(floats->find("entries")->as_array()[0]), "[0,[\"float32_bits\",\"3fc00000\"]]");
    const json::Value* doubles = archived_field(p, "decoded:20:None:93:unknown_field_93::variant:0");
    EXPECT_EQ(json::to_text(doubles->find("entries")->as_array()[0]), "[0,[\"float64_bits\",\"3ff8000000000000\"]]");
    const json::Value* arrays = archived_field(p, "decoded:20:None:91:unknown_field_91::variant:0");
    ASSERT_NE(arrays, nullptr);
    EXPECT_EQ(json::to_text(arrays->find("entries")->as_array()[0]), "[0,[\"array\",[[\"uint8\",1],[\"uint8\",2]]]]");
    EXPECT_EQ(json::to_text(*arrays->find("columnKeys")),
              "[\"fit_record_91_unknown_field_91__0\",\"fit_record_91_unknown_field_91__1\","
              "\"fit_record_91_unknown_field_91__2\"]");
    const json::Value* time = archived_field(p, "decoded:20:None:253:timestamp:s:variant:0");
    EXPECT_EQ(json::to_text(time->find("entries")->as_array()[0]), "[0,[\"timestamp_ms\",\"1704067200000\"]]");
    EXPECT_FALSE(column(p, "fit_record_30_left_right_balance_").empty());
    EXPECT_EQ(diag(p, "archivedMessages"), 1001);
    EXPECT_EQ(archive_of(p).find("diagnostics")->find("archivedFields")->to_double(),
              archive_of(p).find("fields")->as_array().size());
}

// Every sample and message record of the archive against a direct decode of the same file: one
// definition's messages whose values take different roads (invalid values dropping components,
// accumulated components, enumeration names and subfields, strings, arrays, developer fields
// with and without a scaled description, compressed timestamps, big-endian fields) and a
// chained second file.
// The archive of `bytes` against a direct decode of every message: each field's entries, and
// each message's bytes, kind, time, segment and row; the parsed import and the entries by field.
std::pair<NativeParsedImport, std::map<std::string, std::string>> expect_archive_is_direct_decode(
    const std::vector<uint8_t>& bytes) {
    std::map<std::string, std::string> samples;  // identity -> entries as text, without brackets
    std::vector<std::string> records;            // per message: bytes, kind, time, segment and row
    std::vector<double> row_times;
    uint32_t segment = 0;
    FitDecoder decoder(bytes);
    FitProfileDecoder profile;
    FitItem item;
    FitDecodedMessage msg;
    uint32_t index = 0;
    while (!decoder.done()) {
        if (!decoder.next(item)) {
            ADD_FAILURE() << "decode";
            return {};
        }
        if (item.kind == FitItemKind::file_crc) {
            decoder.reset();
            profile.reset();
            ++segment;
            continue;
        }
        if (item.kind != FitItemKind::data) continue;
        if (!profile.decode(item.message, decoder, msg)) {
            ADD_FAILURE() << "profile decode";
            return {};
        }
        const uint16_t g = item.message.global_message_number;
        const auto add = [&](const std::string& identity, const FitValue& value) {
            std::string& e = samples[identity];
            if (!e.empty()) e += ",";
            e += "[" + std::to_string(index) + "," + json::to_text(fit_value_to_json(value)) + "]";
        };
        for (const FitRawField& f : item.message.fields) {
            add("raw:" + std::to_string(g) + ":standard:" + std::to_string(f.number), f.value);
        }
        for (const FitRawDeveloperField& f : item.message.developer_fields) {
            add("raw:" + std::to_string(g) + ":developer:" + std::to_string(f.developer_data_index) + ":" +
                    std::to_string(f.number),
                f.value);
        }
        std::vector<const FitDecodedField*> sorted;
        for (const FitDecodedField& f : msg.fields) sorted.push_back(&f);
        sort_fit_fields_canonical(sorted);
        std::map<std::string, int> seen;
        std::string time = "null";
        for (const FitDecodedField* f : sorted) {
            const std::string key = "decoded:" + std::to_string(g) + ":" +
                                    (f->developer_data_index ? "Some(" + std::to_string(*f->developer_data_index) + ")"
                                                             : std::string("None")) +
                                    ":" + std::to_string(f->number) + ":" + std::string(f->name) + ":" +
                                    std::string(f->units);
            add(key + ":variant:" + std::to_string(seen[key]++), f->value);
        }
        std::optional<double> row_time;
        for (const FitDecodedField& f : msg.fields) {
            if (f.developer_data_index || f.name != "timestamp") continue;
            if (f.value.kind == FitValueKind::date_time) {
                time = std::to_string(f.value.i);
                row_time = static_cast<double>(f.value.i);
            }
            break;
        }
        for (const FitDecodedField& f : msg.fields) {
            if (msg.kind != "Event" || f.developer_data_index || f.name != "event") continue;
            if (f.value.kind == FitValueKind::string && f.value.text == "timer") ++segment;
            break;
        }
        if (msg.kind != "Record") row_time.reset();
        if (row_time) {
            if (!row_times.empty() && *row_time < row_times.back()) ++segment;
            row_times.push_back(*row_time);
        }
        std::string hex;
        for (uint32_t k = 0; k < item.size; ++k) {
            static constexpr char kHex[] = "0123456789abcdef";
            hex += kHex[bytes[item.offset + k] >> 4];
            hex += kHex[bytes[item.offset + k] & 0xF];
        }
        records.push_back(hex + " " + msg.kind + " " + time + " " + std::to_string(segment) + (row_time ? " R" : " -"));
        ++index;
    }

    // Rows in time order (stable); the segment rises at each chained file, timer event and
    // backward step of the records' times.
    std::vector<size_t> order(row_times.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return row_times[a] < row_times[b]; });
    std::vector<size_t> rank(order.size());
    for (size_t k = 0; k < order.size(); ++k) rank[order[k]] = k;
    size_t row = 0;
    for (std::string& r : records) {
        if (r.back() == 'R') {
            r.pop_back();
            r += std::to_string(rank[row++]);
        }
    }

    NativeParsedImport p = parse_ok(bytes);
    const json::Value& archive = archive_of(p);
    const json::Array& fields = archive.find("fields")->as_array();
    EXPECT_EQ(fields.size(), samples.size());
    for (const json::Value& f : fields) {
        const std::string identity = f.find("identity")->as_string();
        if (samples.count(identity) != 1u) {
            ADD_FAILURE() << identity;
            continue;
        }
        EXPECT_EQ(json::to_text(*f.find("entries")), "[" + samples[identity] + "]") << identity;
    }
    const json::Array& messages = archive.find("messages")->as_array();
    EXPECT_EQ(messages.size(), records.size());
    if (messages.size() != records.size()) return {};
    for (size_t k = 0; k < messages.size(); ++k) {
        const json::Value& t = *messages[k].find("timestampMs");
        const json::Value& r = *messages[k].find("rowIndex");
        EXPECT_EQ(messages[k].find("bytesHex")->as_string() + " " + messages[k].find("kind")->as_string() + " " +
                      (t.is_null() ? "null" : std::to_string(static_cast<int64_t>(t.to_double()))) + " " +
                      std::to_string(messages[k].find("segment")->as_unsigned()) + " " +
                      (r.is_null() ? "-" : std::to_string(r.as_unsigned())),
                  records[k])
            << k;
    }
    return {std::move(p), std::move(samples)};
}

TEST(FitImport, ArchiveHoldsWhatADirectDecodeGives) {
    FitWriter a;
    a.describe(5, 0, 0, base::kUint16, "gust", "kn");
    a.define(6, 206, {{0, 1, base::kUint8}, {1, 1, base::kUint8}, {2, 1, base::kUint8}, {3, 32, base::kString},
                      {8, 16, base::kString}, {6, 1, base::kUint8}, {7, 1, base::kSint8}});
    a.data(6, {0, 2, base::kSint16, "heel", "deg", 10, -5});
    a.define(0, 20,
             {{253, 4, base::kUint32}, {0, 4, base::kSint32}, {1, 4, base::kSint32}, {2, 2, base::kUint16},
              {6, 2, base::kUint16}, {5, 4, base::kUint32}, {8, 3, base::kByte}, {3, 1, base::kUint8},
              {99, 4, base::kString}},
             {{0, 2, 0}, {1, 1, 0}, {2, 2, 0}});
    for (uint64_t k = 0; k < 6; ++k) {
        a.data(0, {testing::fit_seconds(kT0 + static_cast<int64_t>(k)), semicircles(-33.9 - 0.001 * k),
                   semicircles(151.2), 2600 + 7 * k, k == 2 ? 0xFFFFu : 4100 + 13 * k, 1000 * k,
                   {0x10 + k, 0x20 * k, 0x3 + k}, k == 3 ? 0xFFu : 110 + k, k % 2 == 0 ? "ab" : "",
                   14 + k, 0x5A, static_cast<uint64_t>(static_cast<uint16_t>(-20 + static_cast<int>(k)))});
    }
    a.define(1, 20, {{0, 4, base::kSint32}, {1, 4, base::kSint32}, {6, 2, base::kUint16}});
    for (uint8_t k = 0; k < 4; ++k) {
        a.compressed(1, static_cast<uint8_t>((6 + 3 * k) & 0x1F), {semicircles(-33.91), semicircles(151.2), 4000u + k});
    }
    a.define(3, 21, {{253, 4, base::kUint32}, {0, 1, base::kEnum}, {1, 1, base::kEnum}, {3, 4, base::kUint32}});
    a.data(3, {testing::fit_seconds(kT0 + 20), 0, 0, 7u});
    a.data(3, {testing::fit_seconds(kT0 + 21), 0, 4, 8u});
    a.data(3, {testing::fit_seconds(kT0 + 22), 3, 1, 9u});
    a.define(4, 20, {{253, 4, base::kUint32}, {6, 2, base::kUint16}, {91, 4, base::kUint16}, {13, 1, base::kSint8}},
             {}, true);
    a.data(4, {testing::fit_seconds(kT0 + 30), 3500u, {1, 0xFFFF}, static_cast<uint64_t>(static_cast<uint8_t>(-4))});
    a.data(4, {testing::fit_seconds(kT0 + 31), 3600u, {0xFFFF, 0xFFFF}, 5});
    FitWriter b;
    define_record(b);
    write_record(b, {40, -33.92, 151.21});
    write_record(b, {41, -33.93, 151.22});
    const std::vector<uint8_t> bytes = testing::chain(a.finish(), b.finish());

    auto [p, samples] = expect_archive_is_direct_decode(bytes);
    // The roads the fixture means to take are taken: an accumulated distance, a scaled
    // developer field, event names and the compressed timestamps.
    EXPECT_NE(samples.count("decoded:20:None:5:distance:m:variant:1"), 0u);
    EXPECT_NE(samples.count("decoded:20:Some(0):2:heel:deg:variant:0"), 0u);
    EXPECT_NE(samples["decoded:21:None:0:event::variant:0"].find("timer"), std::string::npos);
    EXPECT_EQ(json::to_text(*archived_field(p, "raw:20:standard:253")->find("entries")).find("null"), std::string::npos);
}

TEST(FitImport, ArchiveOfALargeFileIsWrittenInPieces) {
    // Enough messages for the archive to be written in several pieces, with the segment, the
    // rows' order, compressed timestamps and a second local message crossing piece boundaries.
    FitWriter a;
    define_record(a);
    a.define(1, 20, {{0, 4, base::kSint32}, {1, 4, base::kSint32}, {6, 2, base::kUint16}});
    a.define(2, 21, {{253, 4, base::kUint32}, {0, 1, base::kEnum}, {1, 1, base::kEnum}, {3, 4, base::kUint32}});
    for (int64_t k = 0; k < 27000; ++k) {
        const int64_t t = k < 15000 ? k : k - 10000;  // a backward step
        if (k % 4000 == 3) a.data(2, {testing::fit_seconds(kT0 + t), 0, 0, static_cast<uint64_t>(k)});
        if (k % 9 == 4) {
            a.compressed(1, static_cast<uint8_t>((t + 1) & 0x1F), {semicircles(-33.9), semicircles(151.2), 3000u});
            continue;
        }
        write_record(a, {t, -33.9 + 1e-5 * static_cast<double>(k % 1000), 151.2, 2000u + static_cast<uint64_t>(k % 50),
                         static_cast<uint64_t>(100 + k % 60)});
    }
    FitWriter b;
    define_record(b);
    write_record(b, {30000, -33.92, 151.21});
    expect_archive_is_direct_decode(testing::chain(a.finish(), b.finish()));
}

TEST(FitImport, EqualDecodedFieldsGetVariants) {
    // Speed 6 with its enhanced_speed component beside a raw field 73: two enhanced_speed fields.
    FitWriter w;
    w.define(0, 20, {{253, 4, base::kUint32}, {6, 2, base::kUint16}, {73, 4, base::kUint32}});
    w.data(0, {testing::fit_seconds(kT0), 2000, 3000u});
    const NativeParsedImport p = parse_ok(w.finish());
    EXPECT_EQ(column(p, "fit_record_73_enhanced_speed_6d2f73"), std::vector<float>{2.0f});
    EXPECT_EQ(column(p, "fit_record_73_enhanced_speed_6d2f73_decoded_variant_1"), std::vector<float>{3.0f});
    EXPECT_NE(archived_field(p, "decoded:20:None:73:enhanced_speed:m/s:variant:1"), nullptr);
}

TEST(FitImport, MetadataPatchAndArchiveDocument) {
    const auto bytes = records_file({{0, 1, 1}});
    const NativeParsedImport p =
        parse_ok(bytes, json::parse(R"({"originalFileName": null, "logName": "Morning", "extensions": 3})").value());
    EXPECT_EQ(p.meta.find("originalFileName")->as_string(), "ride.fit");
    EXPECT_EQ(p.meta.find("logName")->as_string(), "Morning");
    EXPECT_EQ(archive_of(p).find("fitProfileVersion")->as_string(), "21.202.0");
    EXPECT_EQ(parse_ok(bytes, json::Value::string("x")).meta.find("logName")->as_string(), "No Title");
    const json::Value& patches = *p.meta.find("valueRegistryPatches");
    ASSERT_TRUE(patches.is_array());
    const json::Value* hr = nullptr;
    for (const json::Value& entry : patches.as_array()) {
        if (entry.find("key")->as_string() == "heart_rate") hr = &entry;
    }
    ASSERT_NE(hr, nullptr);
    EXPECT_EQ(json::to_text(*hr),
              "{\"key\":\"heart_rate\",\"patch\":{\"addgain\":1,\"calcchanges\":false,\"calcrate\":false,"
              "\"calctravel\":false,\"pointmode\":\"absolute\",\"showname\":\"heart_rate\",\"unit\":\"bpm\","
              "\"windrecalc\":false}}");
}

std::vector<FitActivityRow> rows_of(const std::vector<std::tuple<double, double, double, uint32_t>>& spec) {
    std::vector<FitActivityRow> rows;
    for (const auto& [t, lat, lon, segment] : spec) {
        FitActivityRow r;
        r.time = t;
        r.latitude = lat;
        r.longitude = lon;
        r.segment = segment;
        rows.push_back(std::move(r));
    }
    return rows;
}

std::vector<float> cogs(const std::vector<FitActivityRow>& rows) {
    std::vector<float> out;
    for (const auto& r : rows) {
        const auto it = r.values.find("cog");
        out.push_back(it == r.values.end() ? NAN : it->second);
    }
    return out;
}

void expect_cogs(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
        if (std::isnan(want[k])) {
            EXPECT_TRUE(std::isnan(got[k])) << k << ": " << got[k];
        } else {
            EXPECT_NEAR(got[k], want[k], 0.01) << k;
        }
    }
}

TEST(FitCourseOverGround, BlocksChainsAndGaps) {
    const double n = NAN;
    const float nf = NAN;
    const struct {
        const char* name;
        std::vector<std::tuple<double, double, double, uint32_t>> rows;
        std::vector<float> cog;
    } cases[] = {
        {"north then east", {{0, 0, 0, 0}, {1000, 0.001, 0, 0}, {2000, 0.001, 0.001, 0}}, {0, 90, 90}},
        {"stationary", {{0, 5, 5, 0}, {1000, 5, 5, 0}}, {nf, nf}},
        {"same time, same fix: one group", {{0, 0, 0, 0}, {0, 0, 0, 0}, {1000, 0.001, 0, 0}}, {0, 0, 0}},
        {"same time, other fixes: no fix", {{0, 0, 0, 0}, {0, 0.001, 0, 0}, {1000, 0.002, 0, 0}}, {nf, nf, nf}},
        {"gap of 100 median steps", {{0, 0, 0, 0}, {1000, 0.001, 0, 0}, {102000, 0.001, 0.001, 0}, {103000, 0.002, 0.001, 0}},
         {0, 0, 0, 0}},
        {"gap of 60 s", {{0, 0, 0, 0}, {500, 0.001, 0, 0}, {1000, 0.002, 0, 0}, {61000, 0.002, 0.001, 0}}, {0, 0, 0, nf}},
        {"segment change", {{0, 0, 0, 0}, {1000, 0.001, 0, 1}}, {nf, nf}},
        {"row without position", {{0, 0, 0, 0}, {1000, n, n, 0}, {1000, 0.001, 0, 0}}, {0, nf, 0}},
        {"group without fix cuts", {{0, 0, 0, 0}, {1000, n, n, 0}, {2000, 0.001, 0, 0}}, {nf, nf, nf}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FitActivityRow> rows = rows_of(c.rows);
        std::map<std::string, json::Value> registry;
        const FitCogCounts counts = derive_fit_course_over_ground(rows, registry);
        expect_cogs(cogs(rows), c.cog);
        EXPECT_EQ(registry.count("fit_cog_derived"), counts.derived > 0 ? 1u : 0u);
    }
    // A source COG wins over a derived one.
    std::vector<FitActivityRow> rows = rows_of({{0, 0, 0, 0}, {1000, 0.001, 0, 0}});
    rows[0].source_cog = 45;
    std::map<std::string, json::Value> registry;
    const FitCogCounts counts = derive_fit_course_over_ground(rows, registry);
    expect_cogs(cogs(rows), {45, 0});
    EXPECT_EQ(counts.source, 1);
    EXPECT_EQ(counts.derived, 1);
}

TEST(FitRecordOperations, KeysColumnsStepsAndText) {
    std::vector<FitDecodedField> fields(4);
    fields[0].name = "label";
    fields[0].value = FitValue::string_of("x");
    fields[1].name = "when";
    fields[1].value = FitValue::date_time_ms(0);
    fields[2].name = "power";
    fields[2].value = FitValue::signed_of(FitValueKind::sint16, 250);
    fields[3].name = "huge";
    fields[3].value = FitValue::float_of(FitValueKind::float64, 1e300);
    EXPECT_EQ(fit_numeric_field_keys(fields, "p_"), std::vector<std::string>{"p_power"});
    double v = 0;
    EXPECT_TRUE(fit_numeric_view(FitValue::unsigned_of(FitValueKind::uint64, uint64_t{1} << 53), v));
    EXPECT_FALSE(fit_numeric_view(FitValue::unsigned_of(FitValueKind::uint64, (uint64_t{1} << 53) + 1), v));

    std::vector<FitActivityRow> rows = rows_of({{0, 0, 0, 0}, {1, NAN, 1, 0}, {1, 1, 1, 0}, {3, 1, 1, 0}});
    rows[0].values["a"] = 1;
    rows[2].values["a"] = 3;
    const auto packed = pack_fit_float32_columns({"a"}, std::vector<FitActivityRow>(rows.begin(), rows.begin() + 3));
    ASSERT_EQ(packed[0].bytes.size(), 12u);
    EXPECT_EQ(load_u32_le(packed[0].bytes.data() + 4), 0x7FC00000u);
    EXPECT_EQ(packed[0].length, 3u);
    EXPECT_EQ(fit_rows_with_position(rows, 0, 4), (std::vector<size_t>{0, 2, 3}));
    EXPECT_EQ(fit_positive_time_steps(rows), (std::vector<double>{1, 2}));
    rows[3].segment = 1;
    EXPECT_EQ(fit_positive_time_steps(rows), (std::vector<double>{1}));
    EXPECT_EQ(fit_int64_text(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(json::to_text(fit_value_to_json(FitValue::invalid())), "[\"invalid\",null]");
    EXPECT_EQ(json::to_text(fit_value_to_json(FitValue::signed_of(FitValueKind::sint64, -42))), "[\"sint64\",\"-42\"]");
    EXPECT_EQ(json::to_text(fit_value_to_json(FitValue::unsigned_of(FitValueKind::uint64, UINT64_MAX))),
              "[\"uint64\",\"18446744073709551615\"]");
}

}  // namespace
}  // namespace tillerwise::core::imports::fit
