// Answers calls of the module's C exports from standard input, so that browser tests can
// compare the WebAssembly build with the native one. Each input line is "<op> <hex bytes>";
// each output line is the hex of the answer bytes. Session host calls go to one host object
// that lives for the whole run: "session <method> <hex first> <hex second>" answers the hex of
// the status byte followed by the answer (a "pieces" answer gathered); "static <method> <hex first> <hex second>" does the same
// for the host's static functions. "sw2v4_fixture <hex name>" answers the hex of a small sealed
// SW2 v4 file named so, for the tests to attach. "wind_base_direct <hex>" takes a u32 request
// length, the request JSON and the payload, and answers the status byte and the answer block.
// "nmea_sw2v4 <hex bytes>" imports NMEA 0183 text and answers the hex of the SW2 v4 file, or "!"
// followed by the error text.
// "import_fixture <hex name>" answers the hex of a small source file for the import tests:
// "vkx-racesense" (a Vakaros log with a RaceSense feed), "vtk-rtk" (a Velocitek RTK log with
// both line ends observed) or "tiw" (an earlier binary .tiw log). "import_source <hex>" takes a
// u32 request length, the request JSON and the source bytes, and answers the status byte and the
// answer block of the native import entry. "bearing_convert <hex>" converts one bearing between
// true and magnetic north (see below).

#include "wasm/exports.hpp"
#include "wasm/wind_base_direct.hpp"

#include "bearing_reference/bearing_conversion.hpp"
#include "imports/source_import.hpp"
#include "sw2_v4/encoder.hpp"
#include "tests/imports/tiw_writer.hpp"
#include "tests/imports/vkx_writer.hpp"
#include "tests/imports/vtk_writer.hpp"
#include "tests/sw2_v4_log_builder.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

void print_hex(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) std::printf("%02x", bytes[i]);
    std::printf("\n");
}

template <typename T>
void print_le(T value) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));  // every supported target is little-endian
    print_hex(bytes, sizeof(T));
}

// 90 rows with dense "sog" and "cog" and a change-stored "heel".
std::vector<uint8_t> sw2_v4_fixture(const std::string& name) {
    using namespace tillerwise::core;
    sw2_v4::testing::LogBuilder b(90);
    b.log.meta.set("logName", json::Value::string(name));
    b.dense("sog", [](uint32_t r) { return 6.f + 0.25f * static_cast<float>(r % 4); })
        .dense("cog", [](uint32_t r) { return static_cast<float>((r * 7) % 360); })
        .change("heel", {0, 30, 60}, {4.f, -5.f, 3.f});
    auto out = sw2_v4::encode_sw2_v4_columnar(b.log, sw2_v4::Sw2V4WritePolicy::speed_first(sw2_v4::Sw2V4Codec::lz4),
                                              sw2_v4::canonical_columnar_provenance());
    return out ? out->bytes : std::vector<uint8_t>{};
}

// Source files of the import tests, from the test writers.
std::vector<uint8_t> import_fixture(const std::string& name) {
    using namespace tillerwise::core::testing;
    if (name == "vkx-racesense") {
        constexpr uint64_t t0 = 1'700'000'000'000;
        VkxWriter w;
        for (int s = 0; s < 300; ++s) w.position(t0 + 1000 * s, 50.0 + s * 1e-5, 8.0, 2.0f, 0.3f);
        w.racesense_feed(t0 + 500, 300, 50.0f, 8.0f, 50.002f, 8.003f).timer(t0 + 200'000, 3);
        return w.bytes;
    }
    if (name == "vtk-rtk") {
        constexpr uint32_t s0 = 1'700'000'000;
        VtkWriter w;
        for (int s = 0; s < 120; ++s) {
            w.trackpoint({.time = s0 + s, .lat_e7 = 500'000'000 + 100 * s, .lon_e7 = 80'000'000, .sog = 50,
                          .cog = 90, .fix = 4});
        }
        for (int s = 0; s < 60; ++s) {
            w.mark(1, s0 + s, 0, 50.001 + s * 1e-6, 8.001);
            w.mark(2, s0 + s, 0, 50.0, 8.002 + s * 1e-6);
        }
        return w.bytes;
    }
    if (name == "tiw") {
        TiwWriter w;
        w.header_lines = {"#Title: Harbour practice", "#Team: Blue", "#LocPrecision: 7"};
        w.columns = {"timestamp", "latitude", "longitude", "sog", "cog"};
        for (int s = 0; s < 120; ++s) {
            w.records.push_back({1'700'000'000'000 + 1000LL * s, 500'000'000 + 150LL * s, 80'000'000 + 40LL * s,
                                 60'000 + 100LL * (s % 7), 900'000});
        }
        return w.bytes();
    }
    return {};
}

// The session host's methods that answer "pieces", from its table.
std::set<std::string> pieced_methods() {
    size_t size = 0;
    char* text = tw_session_host_methods(&size);
    std::istringstream lines(std::string(text, size));
    std::free(text);
    std::set<std::string> out;
    std::string name, request, answer;
    while (lines >> name >> request >> answer) {
        if (answer == "pieces") out.insert(name);
    }
    return out;
}

}  // namespace

int main() {
    void* host = tw_session_host_new();
    const std::set<std::string> pieced = pieced_methods();
    std::string line;
    while (std::getline(std::cin, line)) {
        const bool is_static = line.rfind("static ", 0) == 0;
        if (line.rfind("session ", 0) == 0 || is_static) {
            std::istringstream fields(line.substr(is_static ? 7 : 8));
            std::string method, first_hex, second_hex;
            fields >> method >> first_hex >> second_hex;
            const std::vector<uint8_t> first = from_hex(first_hex == "-" ? "" : first_hex);
            const std::vector<uint8_t> second = from_hex(second_hex == "-" ? "" : second_hex);
            size_t size = 0;
            int32_t status = 0;
            const uint8_t* out = nullptr;
            if (is_static) {
                out = reinterpret_cast<const uint8_t*>(tw_host_static_call(method.data(), method.size(), first.data(),
                                                                           first.size(), second.data(), second.size(),
                                                                           &size, &status));
            } else {
                // The first argument goes through the host's input buffer, as the page passes it.
                uint8_t* input = tw_session_host_input(host, first.size());
                if (!first.empty()) std::memcpy(input, first.data(), first.size());
                out = tw_session_host_call(host, method.data(), method.size(), input, first.size(), second.data(),
                                           second.size(), &size, &status);
            }
            std::vector<uint8_t> answer(1, static_cast<uint8_t>(status));
            if (!is_static && status == 0 && pieced.count(method) > 0) {
                const auto* table = reinterpret_cast<const uintptr_t*>(out);
                for (size_t i = 0; i + 1 < size / sizeof(uintptr_t); i += 2) {
                    const auto* piece = reinterpret_cast<const uint8_t*>(table[i]);
                    answer.insert(answer.end(), piece, piece + table[i + 1]);
                }
            } else {
                answer.insert(answer.end(), out, out + size);
            }
            print_hex(answer.data(), answer.size());
            std::fflush(stdout);
            continue;
        }
        const size_t space = line.find(' ');
        const std::string op = line.substr(0, space);
        const std::vector<uint8_t> in = from_hex(space == std::string::npos ? "" : line.substr(space + 1));
        const char* text = reinterpret_cast<const char*>(in.data());
        if (op == "crc32c") {
            print_le(tw_crc32c(in.data(), in.size()));
        } else if (op == "format_double") {
            double value = 0;
            if (in.size() == sizeof(double)) std::memcpy(&value, in.data(), sizeof(double));
            char out[64];
            print_hex(out, tw_format_double(value, out));
        } else if (op == "parse_double") {
            int32_t ok = 0;
            const double value = tw_parse_double(text, in.size(), &ok);
            uint8_t bytes[9];
            bytes[0] = static_cast<uint8_t>(ok);
            std::memcpy(bytes + 1, &value, sizeof(double));
            print_hex(bytes, sizeof(bytes));
        } else if (op == "wind_base_direct") {
            uint32_t length = 0;
            const size_t head = std::min<size_t>(4, in.size());
            if (head == 4) std::memcpy(&length, in.data(), 4);
            const size_t json = std::min<size_t>(length, in.size() - head);
            size_t size = 0;
            int32_t status = 0;
            uint8_t* out = tw_compute_wind_base_columns_packed_direct(text + head, json, in.data() + head + json,
                                                                      in.size() - head - json, &size, &status);
            std::vector<uint8_t> answer(1, static_cast<uint8_t>(status));
            if (out) answer.insert(answer.end(), out, out + size);
            print_hex(answer.data(), answer.size());
            std::free(out);
        } else if (op == "nmea_sw2v4") {
            tillerwise::core::imports::NativeImportSourceRequest request;
            request.provider_id = "nmea";
            request.file_name = "log.nmea";
            request.bytes = in;
            auto imported = tillerwise::core::imports::parse_native_import_source(std::move(request), 1.8e12);
            if (imported) print_hex(imported->bytes.data(), imported->bytes.size());
            else std::printf("!%s\n", imported.error().c_str());
        } else if (op == "import_source") {
            uint32_t length = 0;
            const size_t head = std::min<size_t>(4, in.size());
            if (head == 4) std::memcpy(&length, in.data(), 4);
            const size_t json = std::min<size_t>(length, in.size() - head);
            size_t size = 0;
            int32_t status = 0;
            uint8_t* out = tw_parse_native_import_source(text + head, json, in.data() + head + json,
                                                         in.size() - head - json, &size, &status);
            std::vector<uint8_t> answer(1, static_cast<uint8_t>(status));
            if (out) answer.insert(answer.end(), out, out + size);
            print_hex(answer.data(), answer.size());
            std::free(out);
        } else if (op == "bearing_convert") {
            // Five doubles (bearing, time, latitude, longitude, 0 for true to magnetic or 1 for the
            // reverse) in, the availability byte and the converted bearing and declination out.
            double v[5] = {};
            if (in.size() == sizeof(v)) std::memcpy(v, in.data(), sizeof(v));
            namespace br = tillerwise::core::bearing_reference;
            br::BearingConversionRequest request;
            request.value_deg = v[0];
            request.timestamp_ms = v[1];
            request.latitude_deg = v[2];
            request.longitude_deg = v[3];
            request.source_reference = v[4] == 0 ? "true" : "magnetic";
            request.target_reference = v[4] == 0 ? "magnetic" : "true";
            const br::BearingConversionResult result = br::convert_bearing(request);
            uint8_t bytes[17] = {static_cast<uint8_t>(result.available ? 1 : 0)};
            const double out[2] = {result.value_deg.value_or(0), result.declination_deg.value_or(0)};
            std::memcpy(bytes + 1, out, sizeof(out));
            print_hex(bytes, sizeof(bytes));
        } else if (op == "import_fixture") {
            const std::vector<uint8_t> file = import_fixture(std::string(text, in.size()));
            print_hex(file.data(), file.size());
        } else if (op == "sw2v4_fixture") {
            const std::vector<uint8_t> file = sw2_v4_fixture(std::string(text, in.size()));
            print_hex(file.data(), file.size());
        } else if (op == "to_lower_unicode" || op == "trim_unicode_whitespace" || op == "json_canonical") {
            size_t size = 0;
            char* out = op == "to_lower_unicode"          ? tw_to_lower_unicode(text, in.size(), &size)
                        : op == "trim_unicode_whitespace" ? tw_trim_unicode_whitespace(text, in.size(), &size)
                                                          : tw_json_canonical(text, in.size(), &size);
            print_hex(out, size);
            std::free(out);
        } else {
            std::printf("?\n");
        }
        std::fflush(stdout);
    }
    tw_session_host_free(host);
    return 0;
}
