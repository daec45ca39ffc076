// Values written with a data type read back, with the same data type, as the
// same value (half floats within their precision).
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/services/device/decode.h"
#include "internal/services/device/encode.h"
#include "utils/numberx/float16.h"

namespace services {
namespace {

using base::Value;

std::string Show(const Value& v) { return std::string(v.TypeName()) + ":" + base::FormatValue(v); }

// Writes `in` with the type, reads the bytes back with the same type.
Value RoundTrip(std::string_view type, const Value& in) {
  auto enc = writeTypeConvertFromString(type, in);
  EXPECT_TRUE(enc) << type << " " << base::FormatValue(in) << ": " << enc.error().Text();
  if (!enc) return {};
  EXPECT_EQ(enc->second, static_cast<int>(enc->first.size()));
  auto dec = buf2TypeValue(type, enc->first, std::nullopt);
  EXPECT_TRUE(dec) << type << " " << base::FormatValue(in) << ": " << dec.error().Text();
  return dec ? *dec : Value();
}

// The extremes of T, small values around zero and a seeded spread between.
template <typename T>
std::vector<T> Spread() {
  using L = std::numeric_limits<T>;
  std::vector<T> v = {L::min(), L::max(), T(0), T(1), static_cast<T>(L::max() - 1)};
  if constexpr (std::is_signed_v<T>) v.insert(v.end(), {T(-1), static_cast<T>(L::min() + 1)});
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int64_t> bits(0, 8 * sizeof(T) - 1);
  for (int i = 0; i < 200; ++i) {
    // Magnitudes of every size, not only huge ones.
    uint64_t u = rng() >> (63 - bits(rng));
    v.push_back(static_cast<T>(u));
  }
  return v;
}

template <typename T>
void CheckIntegers(std::initializer_list<std::string_view> types) {
  for (std::string_view type : types) {
    for (T x : Spread<T>()) {
      const Value in(std::in_place_type<T>, x);
      ASSERT_EQ(Show(RoundTrip(type, in)), Show(in)) << type;
    }
  }
}

TEST(RoundTrip, Integers) {
  CheckIntegers<int8_t>({"Int8", "Int8-16BE", "Int8-16LE"});
  CheckIntegers<uint8_t>({"UInt8", "UInt8-16BE", "UInt8-16LE"});
  CheckIntegers<int16_t>({"Int16BE", "Int16LE"});
  CheckIntegers<uint16_t>({"UInt16BE", "UInt16LE"});
  CheckIntegers<int32_t>({"Int32BE", "Int32LE", "Int32BE-", "Int32LE-"});
  CheckIntegers<uint32_t>({"UInt32BE", "UInt32LE", "UInt32BE-", "UInt32LE-"});
  CheckIntegers<int64_t>({"Int64BE", "Int64LE", "Int64BE-", "Int64LE-"});
  CheckIntegers<uint64_t>({"UInt64BE", "UInt64LE", "UInt64BE-", "UInt64LE-"});
}

// Configuration and request values arrive as JSON numbers, that is as doubles.
TEST(RoundTrip, IntegersGivenAsJsonNumbers) {
  for (double d : {0.0, -1.0, 32767.0, -32768.0, 9007199254740992.0, -9007199254740992.0}) {
    EXPECT_EQ(base::FormatValue(RoundTrip("Int64BE-", d)), base::FormatValue(d));
    EXPECT_EQ(base::FormatValue(RoundTrip("DoubleLE-", d)), base::FormatValue(d));
  }
  EXPECT_EQ(Show(RoundTrip("Int16LE", -32768.0)), "int16:-32768");
}

TEST(RoundTrip, Floats) {
  using F = std::numeric_limits<float>;
  using D = std::numeric_limits<double>;
  std::vector<float> floats = {0.0f, -0.0f, 1.0f, -1.0f, 12.5f, 0.1f, F::min(), F::denorm_min(),
                               -F::denorm_min(), F::max(), F::lowest(), F::infinity(), -F::infinity()};
  std::vector<double> doubles = {0.0, -0.0, 0.1, 1e21, 1e-300, D::min(), D::denorm_min(), D::max(),
                                 D::lowest(), D::infinity(), -D::infinity()};
  std::mt19937_64 rng(7);
  while (floats.size() < 300) {
    float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    if (std::isfinite(f)) floats.push_back(f);
  }
  while (doubles.size() < 300) {
    double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) doubles.push_back(d);
  }
  for (std::string_view type : {"FloatBE", "FloatLE", "FloatBE-", "FloatLE-"}) {
    for (float f : floats) {
      ASSERT_EQ(Show(RoundTrip(type, Value(f))), Show(Value(f))) << type;
      // As a JSON number: the double of the same value.
      ASSERT_EQ(Show(RoundTrip(type, Value(static_cast<double>(f)))), Show(Value(f))) << type;
    }
  }
  for (std::string_view type : {"DoubleBE", "DoubleLE", "DoubleBE-", "DoubleLE-"}) {
    for (double d : doubles) ASSERT_EQ(Show(RoundTrip(type, Value(d))), Show(Value(d))) << type;
  }
  EXPECT_TRUE(std::isnan(std::get<float>(RoundTrip("FloatBE-", Value("NaN")))));
  EXPECT_TRUE(std::isnan(std::get<double>(RoundTrip("DoubleLE", Value("nan")))));
}

TEST(RoundTrip, HalfFloats) {
  // Every half value is written and read back exactly (-0 becomes +0).
  for (unsigned bits = 0; bits < 0x10000; ++bits) {
    const uint8_t b[2] = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    const float f = *numberx::BytesToFloat16(b);
    if (std::isnan(f)) continue;
    for (std::string_view type : {"Float16", "Float16-"}) {
      const float back = std::get<float>(RoundTrip(type, Value(f)));
      ASSERT_EQ(back, f) << type << " " << bits;
    }
  }
  // Other values read back within the half precision: truncated, so never
  // larger in magnitude and less than one unit in the last place away.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> mag(-65000.0f, 65000.0f);
  for (int i = 0; i < 2000; ++i) {
    const float f = mag(rng) / static_cast<float>(1 << (i % 20));
    const float back = std::get<float>(RoundTrip("Float16-", Value(f)));
    ASSERT_LE(std::fabs(back), std::fabs(f));
    const float ulp = std::fabs(f) < 0x1p-14f ? 0x1p-24f : std::ldexp(1.0f, std::ilogb(f) - 10);
    ASSERT_LT(std::fabs(f - back), ulp) << f;
  }
}

TEST(RoundTrip, BooleansTextsHexAndBcd) {
  EXPECT_EQ(Show(RoundTrip("Boolean", true)), "uint8:1");
  EXPECT_EQ(Show(RoundTrip("Boolean", false)), "uint8:0");
  EXPECT_EQ(Show(RoundTrip("Boolean", "T")), "uint8:1");

  std::mt19937_64 rng(11);
  for (int i = 0; i < 200; ++i) {
    std::string text(static_cast<size_t>(rng() % 40), '\0');
    for (char& c : text) c = static_cast<char>(rng());
    EXPECT_EQ(Show(RoundTrip("String", text)), Show(Value(text)));

    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(2 * (rng() % 20), '0');
    for (char& c : hex) c = kHex[rng() % 16];
    EXPECT_EQ(Show(RoundTrip("HEX", hex)), Show(Value(hex)));
  }
  EXPECT_EQ(Show(RoundTrip("HEX", "0AFF")), "string:0aff");  // read back in lower case

  std::vector<int64_t> bcd = {0, 5, 10, 99, 1234, 123, INT64_MAX, 1000000000000000000};
  for (int i = 0; i < 200; ++i) bcd.push_back(static_cast<int64_t>(rng() >> (1 + rng() % 63)));
  for (int64_t n : bcd) {
    EXPECT_EQ(Show(RoundTrip("BCD", Value(n))), Show(Value(n)));
    if (n < (int64_t{1} << 53)) {
      EXPECT_EQ(Show(RoundTrip("BCD", static_cast<double>(n))), Show(Value(n)));
    }
  }
}

}  // namespace
}  // namespace services
