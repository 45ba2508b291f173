// The IPC call that the argument fuzz targets read: byte 0 says the body's kind (odd: raw),
// the rest is the body of a command named "fuzz".
#pragma once

#include "platform/ipc/ipc.hpp"

#include <cstddef>
#include <cstdint>

inline tillerwise::shell::platform::IpcCall fuzz_ipc_call(const uint8_t* data, size_t size) {
    tillerwise::shell::platform::IpcCall call;
    call.command = "fuzz";
    call.body.kind = (data[0] & 1) != 0 ? tillerwise::shell::platform::IpcBody::Kind::raw
                                        : tillerwise::shell::platform::IpcBody::Kind::json;
    call.body.data.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    return call;
}
