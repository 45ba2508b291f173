// Fuzz target: arbitrary bytes as the body of an IPC call (byte 0 odd: a raw body), read by
// the argument decoder under the keys and types the commands use: texts, a flag, a free
// value, a list, a bounded integer and the request records of the import, integrity and
// calculation commands; a raw body is also read as a byte envelope, whose parts must lie in the
// body. Every answer is a value or the argument error of its key.

#include "command_support/ipc_arguments.hpp"
#include "command_support/ipc_byte_envelope.hpp"
#include "fuzz/fuzz_ipc_call.hpp"
#include "imports/road/native_import.hpp"
#include "json/value.hpp"
#include "lib/calculation_requests.hpp"
#include "sw2_v4/integrity_bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace shell = tillerwise::shell;
namespace core = tillerwise::core;

namespace {

constexpr std::string_view kPrefix = "invalid args `";

template <typename Answer>
void check(const Answer& answer, std::string_view key) {
    if (answer) return;
    const std::string expected = std::string(kPrefix) + std::string(key) + "` for command `fuzz`: ";
    if (answer.error().rfind(expected, 0) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const shell::platform::IpcCall call = fuzz_ipc_call(data, size);
    const shell::IpcArguments args(call);
    check(args.required<std::string>("commandJson"), "commandJson");
    check(args.optional<std::string>("stateJson"), "stateJson");
    check(args.required<bool>("enabled"), "enabled");
    check(args.required<core::json::Value>("payload"), "payload");
    check(args.optional<std::vector<std::string>>("paths"), "paths");
    check(args.optional<uint32_t>("limit"), "limit");
    check(args.required<core::sw2_v4::AnalyzeSw2IntegrityRequest>("request"), "request");
    check(args.required<core::imports::NativeImportSourceRequest>("request"), "request");
    check(args.required<core::imports::NativeImportMergeRequest>("request"), "request");
    check(args.required<shell::calculation::ManeuverPackedRequest>("request"), "request");

    const shell::IpcArguments enveloped(call, shell::IpcArguments::ByteEnvelope::accepted);
    check(enveloped.required<core::imports::NativeImportSourceRequest>("request"), "request");
    check(enveloped.required<core::imports::NativeImportMergeRequest>("request"), "request");
    if (auto envelope = shell::read_ipc_byte_envelope(call.body.data)) {
        const std::string_view body = call.body.data;
        const auto inside = [&](std::string_view part) {
            return part.empty() || (part.data() >= body.data() && part.data() + part.size() <= body.data() + body.size());
        };
        if (!inside(envelope->json)) std::abort();
        for (std::string_view block : envelope->blocks) {
            if (!inside(block)) std::abort();
        }
    }
    return 0;
}
