#pragma once
// The program's command set: every name the page may call, with its wrapper. Commands of
// subsystems that this build does not carry are present by name and answer that they are not
// available; the local stores register their own bodies over them afterwards
// (IpcCommandTable::add replaces an entry of the same name).

#include "base/result.hpp"
#include "imports/road/native_import.hpp"
#include "platform/ipc/ipc.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tillerwise::shell {

// The 109 command names of the command set.
std::span<const std::string_view> ipc_command_names();

// The "request" of an import source command, from a JSON body or a byte envelope; the call's
// body is used up (given back as its bytes are copied, then freed). With `keep`, the bytes of a
// body held in a mapping are read there (`mapped_bytes`), `keep` given the mapping to hold.
core::Result<core::imports::NativeImportSourceRequest, std::string> take_native_import_source_request(
    platform::IpcCall& call, std::shared_ptr<const void>* keep = nullptr);

// The commands that read their request's raw body where it lies (a spooled upload's mapping too).
std::span<const std::string_view> raw_body_in_place_commands();

// Registers the whole command set on `table`.
void register_ipc_commands(platform::IpcCommandTable& table);

}  // namespace tillerwise::shell
