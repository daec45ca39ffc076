/*
 * Checks both half-precision conversions against hand-picked bit patterns and checks the length
 * rule. It also sweeps all 16-bit patterns, decoding each one and encoding it again.
 */
#include "utils/numberx/float16.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace numberx {
namespace {

using B = std::array<uint8_t, 2>;

TEST(BytesToFloat16, KnownValues) {
  struct Case {
    B bytes;
    float want;
  } cases[] = {
      {{0x3C, 0x00}, 1.0f},
      {{0xC0, 0x00}, -2.0f},
      {{0x38, 0x00}, 0.5f},
      {{0x00, 0x01}, std::ldexp(1.0f, -24)},  // smallest subnormal
      {{0x03, 0xFF}, std::ldexp(1023.0f, -24)},  // largest subnormal
      {{0x04, 0x00}, std::ldexp(1.0f, -14)},  // smallest normal
      {{0x7B, 0xFF}, 65504.0f},
      {{0x7C, 0x00}, std::numeric_limits<float>::infinity()},
      {{0xFC, 0x00}, -std::numeric_limits<float>::infinity()},
      {{0x00, 0x00}, 0.0f},
  };
  for (const auto& c : cases) {
    auto r = BytesToFloat16(c.bytes);
    ASSERT_TRUE(r);
    // The bytes are streamed as int so that a failure shows numbers rather than uint8_t
    // characters.
    EXPECT_EQ(*r, c.want) << int(c.bytes[0]) << " " << int(c.bytes[1]);
  }
  // Negative zero compares equal to 0.0f, so its sign bit has to be checked separately.
  auto negZero = BytesToFloat16(B{0x80, 0x00});
  EXPECT_EQ(*negZero, 0.0f);
  EXPECT_TRUE(std::signbit(*negZero));
  EXPECT_TRUE(std::isnan(*BytesToFloat16(B{0x7E, 0x00})));
  // FC 01 has the sign set and a non-zero fraction under exponent 31, and it still decodes as NaN.
  EXPECT_TRUE(std::isnan(*BytesToFloat16(B{0xFC, 0x01})));
}

TEST(BytesToFloat16, RefusesOtherLengths) {
  std::vector<uint8_t> three = {1, 2, 3};
  EXPECT_EQ(BytesToFloat16(three).error().Text(), "invalid length: needed 2 bytes but got 3");
  // An empty span takes the same path and reports a length of 0.
  EXPECT_EQ(BytesToFloat16({}).error().Text(), "invalid length: needed 2 bytes but got 0");
}

TEST(Float16ToBytes, KnownValues) {
  struct Case {
    float in;
    B want;
  } cases[] = {
      {1.0f, {0x3C, 0x00}},
      {-2.0f, {0xC0, 0x00}},
      {0.1f, {0x2E, 0x66}},
      {1.0009f, {0x3C, 0x00}},  // truncated, not rounded to 3C 01
      {65504.0f, {0x7B, 0xFF}},
      {65535.99f, {0x7B, 0xFF}},
      {65536.0f, {0x7C, 0x00}},
      {70000.0f, {0x7C, 0x00}},
      {-70000.0f, {0xFC, 0x00}},
      {std::numeric_limits<float>::infinity(), {0x7C, 0x00}},
      {-std::numeric_limits<float>::infinity(), {0xFC, 0x00}},
      {-0.0f, {0x00, 0x00}},
      {std::ldexp(1.0f, -24), {0x00, 0x01}},
      {std::ldexp(1.0f, -25), {0x00, 0x00}},  // below the smallest subnormal
      {std::ldexp(1.0f, -14), {0x04, 0x00}},
      {std::nextafter(2.0f, 0.0f), {0x3F, 0xFF}},  // just below a power of two
      {std::numeric_limits<float>::quiet_NaN(), {0x7E, 0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(Float16ToBytes(c.in), c.want) << c.in;
}

// Every half value except NaN encodes back to its own bits (-0 excepted, which
// encodes as +0).
TEST(Float16, EveryHalfValueRoundTrips) {
  // All 65536 patterns are visited. Decoding cannot fail here because each span holds exactly two
  // bytes.
  for (unsigned bits = 0; bits < 0x10000; ++bits) {
    B b{static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    float f = *BytesToFloat16(b);
    // NaN patterns are skipped because every NaN encodes as 7E 00. 0x8000 is skipped because
    // negative zero encodes as 00 00.
    if (std::isnan(f) || bits == 0x8000) continue;
    // ASSERT stops at the first mismatch and prints its pattern in hexadecimal, instead of
    // reporting thousands of failures.
    ASSERT_EQ(Float16ToBytes(f), b) << std::hex << bits;
  }
}

}  // namespace
}  // namespace numberx
