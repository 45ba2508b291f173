/*
 * Turns decoded FIT values and rows into the shapes an import needs: JSON values, numeric leaves,
 * float32 columns and a canonical field order. A value becomes JSON by way of its stored binary
 * form, so the JSON and the archive share one encoding, and the field order falls back on that
 * JSON to break its last ties. The functions keep no state between calls. Those that pick numbers
 * out of fields skip non-finite ones, while column packing gives a row without a value a NaN.
 */
#include "imports/fit/fit_archive.hpp"

#include "base/bit_cast.hpp"
#include "base/le_bytes.hpp"
#include "json/portable_binary/portable_binary.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace tillerwise::core::imports::fit {

std::string fit_int64_text(int64_t value) {
    // The negation is done unsigned because the lowest int64 has no positive counterpart: 0 - 2^63
    // wraps to 9223372036854775808, and the minus sign is put in front afterwards.
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string digits = std::to_string(magnitude);
    return value < 0 ? "-" + digits : digits;
}

json::Value fit_value_to_json(const FitValue& value) {
    FitByteCounter counter;
    stored::typed(counter, value);
    // The counting pass gives the exact size. The writer checks no bounds, so both passes must see
    // the same unchanged value.
    std::vector<uint8_t> bytes(static_cast<std::size_t>(counter.size));
    FitByteWriter writer{bytes.data()};
    stored::typed(writer, value);
    auto decoded = json::portable_binary::decode_value(std::span<const uint8_t>(bytes));
    return decoded ? std::move(*decoded) : json::Value();
}

void collect_fit_numeric_leaves(const FitValue& value, const std::string& path,
                                std::vector<std::pair<std::string, double>>& out) {
    if (value.kind == FitValueKind::array) {
        for (size_t k = 0; k < value.items.size(); ++k) {
            // Nested arrays extend the path at each level: element 1 of element 0 under "x"
            // becomes "x_0_1". An empty array adds nothing.
            collect_fit_numeric_leaves(value.items[k], path + "_" + std::to_string(k), out);
        }
        return;
    }
    double number = 0;
    if (fit_numeric_view(value, number) && std::isfinite(number)) out.emplace_back(path, number);
}

std::vector<std::string> fit_numeric_field_keys(const std::vector<FitDecodedField>& fields, const std::string& prefix) {
    std::vector<std::string> out;
    for (const FitDecodedField& field : fields) {
        double number = 0;
        // Arrays have no numeric view, so an array field yields no key here, although its elements
        // count as leaves above.
        if (!fit_numeric_view(field.value, number) || !std::isfinite(number)) continue;
        // A double can be finite and still too large for the column type: 1e39 becomes infinity as
        // a float32.
        if (!std::isfinite(static_cast<float>(number))) continue;
        out.push_back(prefix + std::string(field.name));
    }
    return out;
}

std::vector<sw2::Sw2ValueColumnBytes> pack_fit_float32_columns(const std::vector<std::string>& keys,
                                                               const std::vector<FitActivityRow>& rows) {
    std::vector<sw2::Sw2ValueColumnBytes> out;
    out.reserve(keys.size());
    // Built from its bits, so that each empty cell holds the same pattern, 0x7FC00000.
    const float nan = bit_cast<float>(uint32_t{0x7FC00000});
    for (const std::string& key : keys) {
        sw2::Sw2ValueColumnBytes column;
        column.key = key;
        column.type = "float32";
        column.length = static_cast<uint32_t>(rows.size());
        column.bytes.resize(rows.size() * 4);
        uint8_t* p = column.bytes.data();
        for (const FitActivityRow& row : rows) {
            // A row without the key still takes a cell, which keeps cell k of each column on row
            // k.
            const auto it = row.values.find(key);
            const uint32_t bits = bit_cast<uint32_t>(it == row.values.end() ? nan : it->second);
            // Low byte first whatever the host's byte order: 1.0 has the bits 0x3F800000 and is
            // written as 00 00 80 3F.
            p[0] = static_cast<uint8_t>(bits);
            p[1] = static_cast<uint8_t>(bits >> 8);
            p[2] = static_cast<uint8_t>(bits >> 16);
            p[3] = static_cast<uint8_t>(bits >> 24);
            p += 4;
        }
        out.push_back(std::move(column));
    }
    return out;
}

std::vector<size_t> fit_rows_with_position(const std::vector<FitActivityRow>& rows, size_t first, size_t end) {
    std::vector<size_t> out;
    // An end beyond the last row is cut off here, and a first at or past the end gives an empty
    // list.
    for (size_t k = first; k < end && k < rows.size(); ++k) {
        if (std::isfinite(rows[k].latitude) && std::isfinite(rows[k].longitude)) out.push_back(k);
    }
    return out;
}

std::vector<double> fit_positive_time_steps(const std::vector<FitActivityRow>& rows) {
    std::vector<double> out;
    for (size_t k = 1; k < rows.size(); ++k) {
        const double dt = rows[k].time - rows[k - 1].time;
        if (dt > 0 && rows[k].segment == rows[k - 1].segment) out.push_back(dt);
    }
    return out;
}

json::Value json_map_values(const std::map<std::string, json::Value>& map) {
    json::Array out;
    out.reserve(map.size());
    for (const auto& [key, value] : map) out.push_back(value);
    return json::Value::array(std::move(out));
}

void sort_fit_fields_canonical(std::vector<const FitDecodedField*>& fields) {
    // Both sorts below need a strict order, so each test returns only when the two sides differ.
    // Native fields come before developer fields of the same number.
    const auto before = [](const FitDecodedField* a, const FitDecodedField* b) {
        if (a->number != b->number) return a->number < b->number;
        const bool a_dev = a->developer_data_index.has_value();
        const bool b_dev = b->developer_data_index.has_value();
        if (a_dev != b_dev) return !a_dev;
        if (a_dev && *a->developer_data_index != *b->developer_data_index) {
            return *a->developer_data_index < *b->developer_data_index;
        }
        if (const int c = a->name.compare(b->name); c != 0) return c < 0;
        if (const int c = a->units.compare(b->units); c != 0) return c < 0;
        // Last because it encodes both values on each comparison. It compares text, not numbers,
        // so 10 sorts before 9 of the same type.
        return json::to_text(fit_value_to_json(a->value)) < json::to_text(fit_value_to_json(b->value));
    };
    // A stable insertion sort for the usual few fields (mostly in order already), which needs no
    // buffer; a merge sort for many.
    if (fields.size() > 32) {
        std::stable_sort(fields.begin(), fields.end(), before);
        return;
    }
    for (size_t k = 1; k < fields.size(); ++k) {
        const FitDecodedField* field = fields[k];
        size_t at = k;
        // Stopping at an equal field keeps equal fields in their input order, as the stable merge
        // sort does.
        while (at > 0 && before(field, fields[at - 1])) {
            fields[at] = fields[at - 1];
            --at;
        }
        fields[at] = field;
    }
}

std::string fit_units_hex(std::string_view units) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(units.size() * 2);
    for (const char c : units) {
        // A plain char may be signed; without the cast a byte such as 0xB0 could turn negative and
        // index outside the digit table. It comes out as "b0".
        const auto b = static_cast<uint8_t>(c);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

}  // namespace tillerwise::core::imports::fit
