#include "imports/fit/fit_archive.hpp"

#include "base/bit_cast.hpp"
#include "base/le_bytes.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace tillerwise::core::imports::fit {

namespace {

std::string hex_digits(uint64_t bits, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(static_cast<size_t>(digits), '0');
    for (int k = digits - 1; k >= 0; --k) {
        out[static_cast<size_t>(k)] = kHex[bits & 0xF];
        bits >>= 4;
    }
    return out;
}

json::Value pair(const char* type, json::Value value) {
    json::Array items;
    items.reserve(2);
    items.push_back(json::Value::string(type));
    items.push_back(std::move(value));
    return json::Value::array(std::move(items));
}

}  // namespace

std::string fit_int64_text(int64_t value) {
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string digits = std::to_string(magnitude);
    return value < 0 ? "-" + digits : digits;
}

json::Value fit_array_value_json(const FitValue& value) {
    json::Array items;
    items.reserve(value.items.size());
    for (const FitValue& item : value.items) items.push_back(fit_value_to_json(item));
    return json::Value::array(std::move(items));
}

json::Value fit_value_to_json(const FitValue& value) {
    switch (value.kind) {
        case FitValueKind::invalid: return pair("invalid", json::Value());
        case FitValueKind::date_time: return pair("timestamp_ms", json::Value::string(fit_int64_text(value.i)));
        case FitValueKind::byte: return pair("byte", json::Value::unsigned_integer(value.u));
        case FitValueKind::enum_: return pair("enum", json::Value::unsigned_integer(value.u));
        case FitValueKind::sint8: return pair("sint8", json::Value::signed_integer(value.i));
        case FitValueKind::uint8: return pair("uint8", json::Value::unsigned_integer(value.u));
        case FitValueKind::sint16: return pair("sint16", json::Value::signed_integer(value.i));
        case FitValueKind::uint16: return pair("uint16", json::Value::unsigned_integer(value.u));
        case FitValueKind::sint32: return pair("sint32", json::Value::signed_integer(value.i));
        case FitValueKind::uint32: return pair("uint32", json::Value::unsigned_integer(value.u));
        case FitValueKind::uint8z: return pair("uint8z", json::Value::unsigned_integer(value.u));
        case FitValueKind::uint16z: return pair("uint16z", json::Value::unsigned_integer(value.u));
        case FitValueKind::uint32z: return pair("uint32z", json::Value::unsigned_integer(value.u));
        case FitValueKind::string: return pair("string", json::Value::string(value.text));
        case FitValueKind::float32:
            return pair("float32_bits",
                        json::Value::string(hex_digits(bit_cast<uint32_t>(static_cast<float>(value.f)), 8)));
        case FitValueKind::float64:
            return pair("float64_bits", json::Value::string(hex_digits(bit_cast<uint64_t>(value.f), 16)));
        case FitValueKind::sint64: return pair("sint64", json::Value::string(fit_int64_text(value.i)));
        case FitValueKind::uint64: return pair("uint64", json::Value::string(std::to_string(value.u)));
        case FitValueKind::uint64z: return pair("uint64z", json::Value::string(std::to_string(value.u)));
        case FitValueKind::array: return pair("array", fit_array_value_json(value));
    }
    return pair("invalid", json::Value());
}

void collect_fit_numeric_leaves(const FitValue& value, const std::string& path,
                                std::vector<std::pair<std::string, double>>& out) {
    if (value.kind == FitValueKind::array) {
        for (size_t k = 0; k < value.items.size(); ++k) {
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
        if (!fit_numeric_view(field.value, number) || !std::isfinite(number)) continue;
        if (!std::isfinite(static_cast<float>(number))) continue;
        out.push_back(prefix + std::string(field.name));
    }
    return out;
}

std::vector<std::string> fit_row_value_keys(const std::vector<FitActivityRow>& rows) {
    std::vector<std::string> out;
    for (const FitActivityRow& row : rows) {
        for (const auto& [key, value] : row.values) out.push_back(key);
    }
    return out;
}

std::vector<sw2::Sw2ValueColumnBytes> pack_fit_float32_columns(const std::vector<std::string>& keys,
                                                               const std::vector<FitActivityRow>& rows) {
    std::vector<sw2::Sw2ValueColumnBytes> out;
    out.reserve(keys.size());
    const float nan = bit_cast<float>(uint32_t{0x7FC00000});
    for (const std::string& key : keys) {
        sw2::Sw2ValueColumnBytes column;
        column.key = key;
        column.type = "float32";
        column.length = static_cast<uint32_t>(rows.size());
        column.bytes.resize(rows.size() * 4);
        uint8_t* p = column.bytes.data();
        for (const FitActivityRow& row : rows) {
            const auto it = row.values.find(key);
            const uint32_t bits = bit_cast<uint32_t>(it == row.values.end() ? nan : it->second);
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

json::Value fit_group_list(const FitFieldArchive& groups) {
    FitFieldArchive copy = groups;
    return fit_group_list(std::move(copy));
}

json::Value fit_group_list(FitFieldArchive&& groups) {
    json::Array out;
    out.reserve(groups.size());
    for (auto& [identity, group] : groups) {
        json::Value object = group.fields.is_object() ? std::move(group.fields) : json::Value::object();
        if (group.has_column_keys) {
            json::Array keys;
            keys.reserve(group.column_keys.size());
            for (const std::string& key : group.column_keys) keys.push_back(json::Value::string(key));
            object.set("columnKeys", json::Value::array(std::move(keys)));
        }
        object.set("identity", json::Value::string(identity));
        object.set("entries", json::Value::array(std::move(group.entries)));
        out.push_back(std::move(object));
    }
    return json::Value::array(std::move(out));
}

json::Value json_map_values(const std::map<std::string, json::Value>& map) {
    json::Array out;
    out.reserve(map.size());
    for (const auto& [key, value] : map) out.push_back(value);
    return json::Value::array(std::move(out));
}

void archive_fit_sample(FitFieldArchive& archive, const std::string& key, json::Value identity,
                        uint32_t message_index, const FitValue& value) {
    auto it = archive.find(key);
    if (it == archive.end()) {
        it = archive.emplace(key, FitRecordGroup{}).first;
        it->second.fields = std::move(identity);
        if (const json::Value* keys = it->second.fields.find("columnKeys"); keys != nullptr && keys->is_array()) {
            it->second.has_column_keys = true;
            for (const json::Value& k : keys->as_array()) it->second.column_keys.push_back(k.as_string());
            std::sort(it->second.column_keys.begin(), it->second.column_keys.end());
            it->second.column_keys.erase(std::unique(it->second.column_keys.begin(), it->second.column_keys.end()),
                                         it->second.column_keys.end());
        }
    } else if (const json::Value* keys = identity.find("columnKeys"); keys != nullptr && keys->is_array()) {
        FitRecordGroup& group = it->second;
        group.has_column_keys = true;
        for (const json::Value& k : keys->as_array()) {
            const auto at = std::lower_bound(group.column_keys.begin(), group.column_keys.end(), k.as_string());
            if (at == group.column_keys.end() || *at != k.as_string()) group.column_keys.insert(at, k.as_string());
        }
    }
    it->second.entries.push_back(fit_archive_sample(message_index, value));
}

json::Value fit_archive_sample(uint32_t message_index, const FitValue& value) {
    json::Array sample;
    sample.reserve(2);
    sample.push_back(json::Value::unsigned_integer(message_index));
    sample.push_back(fit_value_to_json(value));
    return json::Value::array(std::move(sample));
}

void sort_fit_fields_canonical(std::vector<const FitDecodedField*>& fields) {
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
        const auto b = static_cast<uint8_t>(c);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

}  // namespace tillerwise::core::imports::fit
