#pragma once
// Floating-point values fed into a running SHA-256 digest in a canonical byte form, so that a
// digest does not change when a value is re-encoded without changing its meaning: every NaN
// is the canonical quiet NaN and -0.0 is +0.0, little-endian. The feeds never finalise.

#include "codec/sha256.hpp"

#include <cstdint>
#include <span>

namespace tillerwise::core::imports::archive_incremental {

// NaN of any sign or payload as 0x7FC00000, -0.0 as +0.0, other bits kept.
uint32_t canonical_f32_bits(uint32_t bits);
// NaN as 0x7FF8000000000000, -0.0 as +0.0, other bits kept.
uint64_t canonical_f64_bits(uint64_t bits);

void hash_canonical_f32_values(codec::Sha256& digest, std::span<const float> values);
void hash_canonical_f64_values(codec::Sha256& digest, std::span<const double> values);
// floor(size / 4) (or / 8) little-endian values at any alignment; the remaining bytes are
// ignored.
void hash_canonical_f32_bytes(codec::Sha256& digest, std::span<const uint8_t> bytes);
void hash_canonical_f64_bytes(codec::Sha256& digest, std::span<const uint8_t> bytes);

}  // namespace tillerwise::core::imports::archive_incremental
