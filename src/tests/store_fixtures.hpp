#pragma once
// SW2 logs for the store tests: version 3 files from the legacy writer of the core tests,
// version 4 files made from them by the import preparation, the cache payload wrapper, and
// IPC calls answered synchronously.

#include "lib/ipc_dispatch.hpp"
#include "platform/app/app.hpp"
#include "sw2_legacy_fixture.hpp"
#include "sw2_v4/prepared_import.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tillerwise::shell::testing {

using Bytes = std::vector<uint8_t>;

// A version 1-3 log of `rows` rows; a boat number when given (dictionary id 15).
inline Bytes legacy_log(uint32_t version, std::optional<int64_t> boat_number, uint32_t rows = 30,
                        int64_t t0 = 1700000000000) {
    core::sw2::testing::LegacyFileSpec spec;
    spec.version = version;
    spec.rows = rows;
    spec.columns = core::sw2::testing::core_columns(rows, t0);
    if (boat_number) spec.dictionary = {core::sw2::testing::int_entry(15, *boat_number)};
    return core::sw2::testing::write_legacy_sw2(spec);
}

// The same log as a version 4 file.
inline Bytes v4_log(int64_t t0 = 1700000000000, std::optional<int64_t> boat_number = 3) {
    auto prepared = core::sw2_v4::prepare_imported_sw2_v4(
        legacy_log(3, boat_number, 30, t0), core::sw2_v4::Sw2V4WritePolicy::speed_first(core::sw2_v4::Sw2V4Codec::lz4),
        {}, 1.8e12);
    if (!prepared) throw std::runtime_error(prepared.error());
    return prepared->bytes;
}

inline Bytes wrapped(const Bytes& sw2) {
    Bytes out{'T', 'W', 'C', 'Z', '1', '\n'};
    const Bytes z = core::sw2::testing::gzip_bytes(sw2);
    out.insert(out.end(), z.begin(), z.end());
    return out;
}

inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline void write_bytes(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One IPC call through the program's command table, waited for (5 s at most).
inline platform::IpcReply ipc_call(platform::App& app, platform::IpcCall call) {
    const std::string command = call.command;
    auto promise = std::make_shared<std::promise<platform::IpcReply>>();
    auto future = promise->get_future();
    platform::IpcResponder responder(command, [promise](platform::IpcReply reply) { promise->set_value(reply); });
    if (!ipc_commands().dispatch(app, call, responder)) return {false, platform::IpcReply::Kind::json, "unknown"};
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        return {false, platform::IpcReply::Kind::json, "timeout"};
    }
    return future.get();
}

inline platform::IpcReply ipc(platform::App& app, const std::string& command, std::string json_args = "{}",
                              std::optional<std::string> raw = std::nullopt,
                              std::vector<platform::IpcHeader> headers = {}) {
    platform::IpcCall call;
    call.command = command;
    call.window = "main";
    call.headers = std::move(headers);
    if (raw) {
        call.body.kind = platform::IpcBody::Kind::raw;
        call.body.data = *raw;
    } else {
        call.body.data = std::move(json_args);
    }
    return ipc_call(app, std::move(call));
}

}  // namespace tillerwise::shell::testing
