/*
 * Lays out a log byte by byte in memory, so that a reader can be tested without sample files. A
 * test fills the fields of TiwWriter and calls bytes(), which changes none of them, so the same
 * writer can be altered and written again. cache() uses no field: it puts the given text behind a
 * fixed first line.
 */
#pragma once
// Writes earlier .tiw logs for tests: the binary form (optional "TIW" magic and version, track
// preview, header lines, "|" column line, big-endian records; "timestamp" columns 8 bytes, the
// others 4) and the "TWCACHE1" cache form.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::testing {

inline constexpr int64_t kTiwNoValue = 0x7FFFFFFF;

struct TiwWriter {
    bool magic = true;
    uint32_t version = 2;
    int32_t preview_count = 0;
    std::vector<std::string> header_lines;
    std::vector<std::string> columns = {"timestamp", "latitude", "longitude"};
    // Each record needs a value for each column, in column order, because bytes() indexes it by
    // column.
    std::vector<std::vector<int64_t>> records;

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out;
        if (magic) {
            out.insert(out.end(), {'T', 'I', 'W', 0});
            be(out, version, 4);
        }
        // The count is written even when it is 0. A negative count goes out in two's complement,
        // without preview bytes.
        be(out, static_cast<uint32_t>(preview_count), 4);
        if (preview_count > 0) out.insert(out.end(), static_cast<std::size_t>(preview_count) * 8, 0x5A);
        for (const std::string& line : header_lines) {
            out.insert(out.end(), line.begin(), line.end());
            out.push_back('\n');
        }
        // This empty line closes the header lines and is written even when there are none.
        out.push_back('\n');
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) out.push_back('|');
            out.insert(out.end(), columns[i].begin(), columns[i].end());
        }
        out.push_back('\n');
        for (const std::vector<int64_t>& record : records) {
            for (std::size_t c = 0; c < columns.size(); ++c) {
                // A 4-byte column keeps the low 32 bits, so -1 becomes FF FF FF FF.
                be(out, static_cast<uint64_t>(record[c]), columns[c] == "timestamp" ? 8 : 4);
            }
        }
        return out;
    }

    static std::vector<uint8_t> cache(std::string_view json) {
        std::vector<uint8_t> out{'T', 'W', 'C', 'A', 'C', 'H', 'E', '1', '\n'};
        out.insert(out.end(), json.begin(), json.end());
        return out;
    }

private:
    static void be(std::vector<uint8_t>& out, uint64_t v, int size) {
        for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
};

}  // namespace tillerwise::core::testing
