// Fuzz target: arbitrary bytes as the update feed. A feed that offers a release names a web
// download and a signature; the signature is parsed and checked over a fixed release with
// the fuzz key (whose seeds carry a good signature of it).

#include "platform/update/minisign.hpp"
#include "platform/update/semver.hpp"
#include "platform/update/updater.hpp"
#include "platform/web/url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace platform = tillerwise::shell::platform;

namespace {

constexpr std::string_view kFuzzKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzEzMDVBNUE1NTQ2NTc1NApSV1JVVjBaVldsb3dNUVpucG9zbER1dXZLNXhtTUkyNW9tWW9MUEx6Ny91cXowejlrTkhjejdvOQo=";
constexpr std::string_view kRelease = "tillerwise fuzz release";

const platform::UpdaterSettings& settings() {
    static const platform::UpdaterSettings s = [] {
        platform::UpdaterSettings out;
        auto key = platform::parse_minisign_public_key_base64(kFuzzKey);
        auto current = platform::parse_semantic_version("1.0.0");
        if (!key || !current) std::abort();
        out.key = *key;
        out.current = *current;
        out.current_text = "1.0.0";
        out.target = "linux-x86_64";
        return out;
    }();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto offer = platform::read_update_feed(std::string_view(reinterpret_cast<const char*>(data), size), settings());
    if (!offer || !*offer) return 0;
    const auto url = platform::parse_url((*offer)->url);
    if (!url || (url->scheme != "https" && url->scheme != "http") || (*offer)->signature.empty()) std::abort();
    auto signature = platform::parse_minisign_signature((*offer)->signature);
    if (signature) (void)platform::verify_minisign(settings().key, *signature, kRelease);
    return 0;
}
