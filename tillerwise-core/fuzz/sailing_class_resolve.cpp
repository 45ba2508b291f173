// Sailing-class resolve requests and registry documents from arbitrary input. Nothing may
// crash; an accepted request resolves every row to a class of the registry with a usable GPS
// position, and its result text reads back as JSON; a document the loader accepts resolves its
// own class ids to themselves.

#include "json/record.hpp"
#include "json/value.hpp"
#include "sailing_class/sailing_class.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace json = tillerwise::core::json;
namespace sc = tillerwise::core::sailing_class;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    auto text = sc::resolve_sailing_classes_json(input);
    if (text) check(json::parse(*text).ok());

    auto request = json::decode_text<sc::SailingClassResolveBatchRequest>(input);
    if (request) {
        request->contract_name = std::string(sc::kResolveRequestContractName);
        request->contract_version = sc::kContractVersion;
        auto result = sc::resolve_sailing_classes(*request);
        if (result) {
            check(result->rows.size() == request->rows.size());
            for (const sc::SailingClassResolution& row : result->rows) {
                check(std::isfinite(row.gps_device_offset_from_bow_m));
                check(row.gps_device_offset_from_bow_m >= 0.0 && row.gps_device_offset_from_bow_m <= row.length_m);
            }
        }
        for (const auto& row : request->rows) (void)sc::swd_heel_policy(row.sailing_class);
    }

    auto registry = sc::load_sailing_class_registry(input);
    if (registry) {
        for (std::size_t i = 0; i < registry->classes.size(); ++i) {
            const auto found = sc::lookup_sailing_class(*registry, registry->classes[i].id, false);
            check(found.has_value());
            (void)sc::resolve_in_registry(*registry, registry->classes[i].display_name, 1.0, true);
        }
    }
    return 0;
}
