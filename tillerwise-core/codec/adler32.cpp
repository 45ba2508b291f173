/*
 * Computes Adler-32 with a running byte sum in the low 16 bits and the sum of those sums in the
 * high 16, so data can be fed in pieces by passing the last result back in.
 */
#include "codec/adler32.hpp"

namespace tillerwise::core::codec {
namespace {

constexpr uint32_t kModulus = 65521;
// Largest run of bytes after which the 32-bit sums cannot yet overflow.
constexpr std::size_t kMaxRun = 5552;

}  // namespace

uint32_t adler32_update(uint32_t adler, const void* data, std::size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t a = adler & 0xFFFFu;
    uint32_t b = adler >> 16;
    while (size > 0) {
        std::size_t run = size < kMaxRun ? size : kMaxRun;
        size -= run;
        while (run >= 8) {
            a += p[0]; b += a;
            a += p[1]; b += a;
            a += p[2]; b += a;
            a += p[3]; b += a;
            a += p[4]; b += a;
            a += p[5]; b += a;
            a += p[6]; b += a;
            a += p[7]; b += a;
            p += 8;
            run -= 8;
        }
        while (run--) {
            a += *p++;
            b += a;
        }
        // Reducing here, once per run, keeps both sums below the modulus before the next run adds
        // to them.
        a %= kModulus;
        b %= kModulus;
    }
    return b << 16 | a;
}

}  // namespace tillerwise::core::codec
