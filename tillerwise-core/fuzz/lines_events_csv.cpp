// Events CSV text from arbitrary input. Nothing may crash; an accepted import counts what it
// returns, every accepted observation normalises again under the same id, and importing the
// same text over its own result accepts nothing and succeeds.

#include "session/lines/events_csv.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace lines = tillerwise::core::lines;
namespace session = tillerwise::core::session;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)session::parse_events_csv(input);
    const bool recognized = session::inspect_events_csv(input);
    auto first = session::import_events_csv(input, {});
    if (!first) return 0;
    check(recognized);
    check(first->admission.recognized);
    check(first->admission.imported == first->observations.size());
    for (const auto& o : first->observations) {
        auto again = lines::normalize_observation(o);
        check(again.ok());
        check(again->id == o.id);
    }
    auto second = session::import_events_csv(input, first->observations);
    check(second.ok());
    check(second->observations.empty());
    check(second->admission.duplicates == first->admission.imported + first->admission.duplicates);
    check(second->admission.skipped == first->admission.skipped);
    return 0;
}
