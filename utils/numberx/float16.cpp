/*
 * Converts half-precision values between two high-order-first bytes and float. Decoding splits the
 * bits into sign, a 5-bit exponent and a 10-bit fraction, then scales with ldexp. Encoding works
 * on the magnitude as a double, takes its exact binary exponent with ilogb and truncates the
 * fraction.
 */
#include "utils/numberx/float16.h"

#include <cmath>

#include <fmt/format.h>

namespace numberx {

base::Result<float> BytesToFloat16(std::span<const uint8_t> b) {
  if (b.size() != 2) return base::Fail(base::Error(fmt::format("invalid length: needed 2 bytes but got {}", b.size())));
  const unsigned bits = (unsigned{b[0]} << 8) | b[1];
  const bool neg = (bits & 0x8000) != 0;
  const unsigned exp = (bits >> 10) & 0x1F;
  const unsigned frac = bits & 0x3FF;
  float v;
  if (exp == 31) {
    v = frac == 0 ? INFINITY : NAN;
  } else if (exp == 0) {
    v = std::ldexp(static_cast<float>(frac), -24);
  } else {
    // A normal value gets its hidden bit back: 3C 00 has exp 15 and frac 0, which gives 1024 ×
    // 2^(15-25) = 1.
    v = std::ldexp(static_cast<float>(frac | 0x400), static_cast<int>(exp) - 25);
  }
  return neg ? -v : v;
}

std::array<uint8_t, 2> Float16ToBytes(float f) {
  if (std::isnan(f)) return {0x7E, 0x00};
  const unsigned sign = f < 0 ? 1 : 0;
  const double m = std::fabs(static_cast<double>(f));
  unsigned bits = 0;
  if (m == 0) {
    bits = 0;  // both zeros: f < 0 is false for -0.0
  } else {
    const int e = std::isinf(m) ? 1000 : std::ilogb(m);  // exact binary exponent
    const int biased = e + 15;
    unsigned exponent = 0, fraction = 0;
    if (biased > 30) {
      exponent = 31;
    } else if (biased <= 0) {
      // A subnormal stores m × 2^24 truncated, so 2^-24 gives 1 and anything below it gives 0.
      fraction = static_cast<unsigned>(m / 0x1p-14 * 1024) & 0x3FF;
    } else {
      exponent = static_cast<unsigned>(biased);
      fraction = static_cast<unsigned>((std::ldexp(m, -e) - 1) * 1024) & 0x3FF;
    }
    bits = (sign << 15) | (exponent << 10) | fraction;
  }
  return {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits & 0xFF)};
}

}  // namespace numberx
